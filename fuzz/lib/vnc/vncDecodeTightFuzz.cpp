// Fuzzes the tight rectangles: control bytes, compact lengths and data. Input: records of
// {u8 kind (bit 0: JpegRect, else TightPNGRect), u8 width, u8 height, u16 length, then that many
// bytes taken as they are after the rectangle header} on a 256 x 256 desktop.

#include "vncDecodeFuzzOwner.h"

#include "vncProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   vncfuzz::FuzzInput in{data, size};
   vncfuzz::FuzzStream s;
   s.connect(256, 256);
   std::vector<uint8_t> rects;
   uint32_t count = 0;
   while (in.n > 0 && count < 64) {
      const uint32_t kind = in.byte();
      const uint32_t w = in.byte();
      const uint32_t h = in.byte();
      const std::vector<uint8_t> body = in.take(in.u16());
      vncfuzz::FuzzStream r;
      r.rect(in.byte() % 64, 0, w, h,
             (kind & 1) != 0 ? VNC_ENCODING_JPEG_RECT : VNC_ENCODING_TIGHT_PNG_RECT);
      r.raw(body.data(), body.size());
      rects.insert(rects.end(), r.v.begin(), r.v.end());
      count++;
   }
   s.update(count).raw(rects.data(), rects.size());
   vncfuzz::FuzzOwner owner;
   owner.run(s.v, (uint32_t)size);
   return 0;
}
