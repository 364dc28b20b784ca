// Fuzzes the JPEG rectangles' data and their deflate stream. Input: u8 mode (bits 0-1: control
// 0x90, 0xb0, 0xc0 or 0xd0; bit 2: the harness deflates the data, else it is taken as the
// deflate stream; bit 3: a second rectangle with the same data), u8 width, u8 height, then the
// data. The rectangles go into one update on a 256 x 256 desktop.

#include "vncDecodeFuzzOwner.h"

#include "vncProtocol.h"

#include <zlib.h>

namespace {

std::vector<uint8_t> deflated(z_stream &z, const std::vector<uint8_t> &in)
{
   std::vector<uint8_t> out(in.size() + in.size() / 8 + 64);
   z.next_in = const_cast<uint8_t *>(in.data());
   z.avail_in = (uInt)in.size();
   z.next_out = out.data();
   z.avail_out = (uInt)out.size();
   deflate(&z, Z_SYNC_FLUSH);
   out.resize(out.size() - z.avail_out);
   return out;
}

void rect(vncfuzz::FuzzStream &s, uint32_t w, uint32_t h, uint8_t control,
          const std::vector<uint8_t> &data)
{
   const uint32_t n = (uint32_t)data.size();
   s.rect(0, 0, w, h, VNC_ENCODING_JPEG_RECT).u8(control);
   s.u8(0x80 | (n & 0x7f)).u8(0x80 | ((n >> 7) & 0x7f)).u8(n >> 14);
   s.raw(data.data(), data.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 3) {
      return 0;
   }
   static const uint8_t controls[4] = {0x90, 0xb0, 0xc0, 0xd0};
   const uint8_t mode = data[0];
   const uint8_t control = controls[mode & 3];
   const uint32_t w = data[1];
   const uint32_t h = data[2];
   const std::vector<uint8_t> body(data + 3, data + size);
   const bool deflate = (control & 0x40) != 0 && (mode & 4) != 0;
   z_stream z = {};
   deflateInit(&z, 6);
   vncfuzz::FuzzStream s;
   s.connect(256, 256).update((mode & 8) != 0 ? 2 : 1);
   rect(s, w, h, control, deflate ? deflated(z, body) : body);
   if ((mode & 8) != 0) {
      rect(s, w, h, control, deflate ? deflated(z, body) : body);
   }
   deflateEnd(&z);
   vncfuzz::FuzzOwner owner;
   owner.run(s.v, mode);
   return 0;
}
