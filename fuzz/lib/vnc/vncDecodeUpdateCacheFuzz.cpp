// Fuzzes the update-cache operations over a 64 x 64 desktop. Input: records of {u8 op (values
// above 6 become a fill rectangle), u16 slot, u8 x, u8 y, u8 width, u8 height, u8 length,
// payload}; an Init of 8 slots and 64 KiB comes first unless the first byte is odd.

#include "vncDecodeFuzzOwner.h"

#include "vncProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   vncfuzz::FuzzInput in{data, size};
   const bool init = (in.byte() & 1) == 0;
   vncfuzz::FuzzStream rects;
   uint32_t count = 0;
   if (init) {
      rects.rect(0, 0, 0, 0, VNC_ENCODING_UPDATE_CACHE).u8(0).u16(0).u16(14);
      rects.u32(0).u32(0x6).u16(8).u32(64);
      count++;
   }
   while (in.n > 0 && count < 64) {
      const uint32_t op = in.byte();
      const uint32_t slot = in.u16() % 12;
      const uint32_t x = in.byte() % 80;
      const uint32_t y = in.byte() % 80;
      const uint32_t w = in.byte() % 80;
      const uint32_t h = in.byte() % 80;
      const std::vector<uint8_t> payload = in.take(in.byte());
      if (op > 6) {
         rects.rect(x, y, w, h, VNC_ENCODING_ROP_FILL_RECT).u32(op * 0x10203).u32(3);
      } else {
         rects.rect(x, y, w, h, VNC_ENCODING_UPDATE_CACHE)
             .u8(op)
             .u16(slot)
             .u16((uint32_t)payload.size());
         rects.raw(payload.data(), payload.size());
      }
      count++;
   }
   vncfuzz::FuzzStream s;
   s.connect(64, 64).update(count).raw(rects.v.data(), rects.v.size());
   vncfuzz::FuzzOwner owner;
   owner.options.updateCacheKiB = 64;
   owner.options.updateCacheMaxSlots = 8;
   owner.run(s.v, (uint32_t)size);
   return 0;
}
