// Fuzzes the audio messages: headers, Opus packets and Ogg pages. Input: records of {u8 kind
// (0 full, 1 incremental, 2 full multi-stream, 3 incremental multi-stream, 4 mixer), u8 format
// (bits 0-1: rate 48000, 16000, 8000 or 44100; bit 2: stereo; bit 3: Ogg, else raw packets;
// bits 4-6: stream), u16 length, then the payload}.

#include "vncDecodeFuzzOwner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const uint32_t rates[4] = {48000, 16000, 8000, 44100};
   vncfuzz::FuzzInput in{data, size};
   vncfuzz::FuzzStream s;
   s.connect(16, 16);
   for (int i = 0; i < 64 && in.n > 0; i++) {
      const uint32_t kind = in.byte() % 5;
      const uint32_t format = in.byte();
      const std::vector<uint8_t> payload = in.take(in.u16());
      const uint32_t n = (uint32_t)payload.size();
      const uint32_t stream = (format >> 4) & 7;
      const uint32_t codec = ((format & 8) != 0 ? 3u : 7u) << 24;
      switch (kind) {
      case 0:
      case 2:
         s.u8(127).u8(kind == 0 ? 3 : 14).u16(36).u32(n).u32(rates[format & 3]);
         s.u32((format & 4) != 0 ? 2 : 1).u32(16).u32(0).u32(i * 20000).u32(0).u32(codec);
         if (kind == 2) {
            s.u8(stream);
         }
         break;
      case 1:
         s.u8(127).u8(9).u16(4 + n);
         break;
      case 3:
         s.u8(127).u8(15).u16(5 + n).u8(stream);
         break;
      default:
         s.u8(127).u8(8).u16(20).u32(format & 3).u32(format >> 2).u32(n).u32(0);
         continue;
      }
      s.raw(payload.data(), n);
   }
   vncfuzz::FuzzOwner owner;
   owner.options.allowDynamicAudio = true;
   owner.run(s.v, (uint32_t)size);
   return 0;
}
