// Audio chunks in any format, as a replayed recording can hand them to a connection's audio
// encoders: each record is a format header (rate, sample and container sizes, channels, clock
// step, audio type on the first record) followed by up to 4 KiB of samples. Every encoder type
// must drop what it cannot take and keep its messages well formed.

#include "vncEncodeAudio.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Sink {
   double clock = 10;
};

uint32_t read32(const uint8_t *&p, size_t &n)
{
   uint32_t v = 0;
   const size_t k = n < 4 ? n : 4;
   memcpy(&v, p, k);
   p += k;
   n -= k;
   return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   static const uint32_t kTypes[] = {kVNCAudioTypeOggOpus, kVNCAudioTypeOpus,
                                     kVNCAudioTypeClipsAac, 0};
   Sink sink;
   VNCEncodeAudio a{};
   a.host.ctx = &sink;
   a.host.now = [](void *ctx) { return static_cast<Sink *>(ctx)->clock; };
   a.host.writeAudioOutput = [](void *, uint8_t *m, uint32_t n) {
      // Every message states its own length.
      if (n < 4 || m[0] != 127) {
         abort();
      }
      free(m);
   };
   a.caps = {true, true, false, (data[0] & 1) != 0, true, false};
   a.incrementalAudio = true;
   a.audioType = kTypes[(data[0] >> 1) % 4];
   VNCEncodeCreateAudioEncoder(&a);
   const uint8_t *p = data + 1;
   size_t n = size - 1;
   while (n >= 8) {
      // Below 4 kHz a 4 KiB record holds minutes of audio: seconds of encoding, no new paths.
      // Rate 0 stays, as the no-rate case.
      uint32_t rate = read32(p, n) % 400000;
      rate = rate == 0 ? 0 : std::max<uint32_t>(rate, 4000);
      const uint32_t sizes = read32(p, n);
      const uint32_t sampleSize = sizes & 0x3f;
      const uint32_t containerSize = (sizes >> 8) & 0x3f;
      const uint32_t channels = (sizes >> 16) & 7;
      const uint32_t length = ((sizes >> 19) & 0xfff) < n ? (sizes >> 19) & 0xfff : n;
      sink.clock += ((sizes >> 31) != 0) ? 0.02 : 3.5;
      VNCEncodeAudio_NotifyRawAudio(&a, 0, rate, sampleSize, containerSize, channels, p, length);
      if ((sizes & 0x80) != 0) {
         VNCEncodeAudio_NotifySilence(&a, 0);
      }
      p += length;
      n -= length;
   }
   VNCEncodeDestroyAudioEncoder(&a);
   return 0;
}
