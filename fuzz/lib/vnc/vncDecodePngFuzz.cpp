// Fuzzes PNG decoding in tight rectangles and PNG cursors. Input: u8 mode (bit 0: cursor, else a
// TightPNGRect; bit 1: cursor form 1, else form 0), u8 width, u8 height, u16 split, then the PNG
// bytes (a form-0 cursor takes the bytes before split as its image, the rest as its mask).

#include "vncDecodeFuzzOwner.h"

#include "vncProtocol.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 5) {
      return 0;
   }
   const uint8_t mode = data[0];
   const uint32_t w = data[1];
   const uint32_t h = data[2];
   const uint32_t n = (uint32_t)(size - 5);
   const uint32_t split = std::min<uint32_t>((uint32_t)(data[3] << 8 | data[4]), n);
   const uint8_t *png = data + 5;
   vncfuzz::FuzzStream s;
   s.connect(256, 256).update(1);
   if ((mode & 1) != 0) {
      const bool alpha = (mode & 2) != 0;
      const uint32_t first = alpha ? n : split;
      s.rect(3, 4, alpha ? 1 : 0, 0, VNC_ENCODING_PNG_CURSOR).u32le(first).u32le(n - first);
      s.raw(png, n);
   } else {
      s.rect(0, 0, w, h, VNC_ENCODING_TIGHT_PNG_RECT).u8(0xa0);
      s.u8(0x80 | (n & 0x7f)).u8(0x80 | ((n >> 7) & 0x7f)).u8(n >> 14).raw(png, n);
   }
   vncfuzz::FuzzOwner owner;
   owner.run(s.v, mode);
   return 0;
}
