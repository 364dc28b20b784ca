// Fuzzes the Flarn codec rectangles: kinds, region indices and payload lengths over a 64 x 32
// desktop. Input: u8 options (bit 0: decode on the region pool), then records of {u8 kind, u8
// region, u8 x, u8 width / 4, u8 height / 4, u16 length, payload}.

#include "vncDecodeFuzzOwner.h"

#include "vncProtocol.h"
#include "vthread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool threads = [] {
      VThread_Init("regionsFuzz");
      return true;
   }();
   (void)threads;
   vncfuzz::FuzzInput in{data, size};
   const uint32_t options = in.byte();
   vncfuzz::FuzzStream s;
   s.connect(64, 32);
   // Unified capabilities with the exchange bit, so that the slice capabilities are offered.
   s.u8(127).u8(10).u16(16).u32(1).u64(0x8);
   std::vector<uint8_t> rects;
   uint32_t count = 0;
   while (in.n > 0 && count < 32) {
      const uint32_t kind = in.byte() % 9;
      const uint32_t region = in.byte() % 18;
      const uint32_t x = in.byte() % 64;
      const uint32_t w = in.byte() * 4 % 68;
      const uint32_t h = in.byte() * 4 % 36;
      const std::vector<uint8_t> payload = in.take(in.u16());
      vncfuzz::FuzzStream r;
      r.rect(x, 0, w, h, VNC_ENCODING_FLARN_CODEC_RECT).u16(kind).u16(region);
      r.u32((uint32_t)payload.size()).raw(payload.data(), payload.size());
      rects.insert(rects.end(), r.v.begin(), r.v.end());
      count++;
   }
   s.update(count).raw(rects.data(), rects.size());
   vncfuzz::FuzzOwner owner;
   owner.options.allowFlarnCodec = true;
   owner.options.flarnMaxProtocolVersion = 3;
   owner.options.updateCacheKiB = 1024;
   owner.options.asyncFlarnDecode = (options & 1) != 0;
   owner.options.poolFixedThreads = 2;
   owner.run(s.v, options);
   return 0;
}
