// Fuzzes the record stream's WAV header check. Input: the stream's format (rate u32, valid bits,
// container bytes, channels u16, all little-endian), then the file's first bytes. A header that
// is accepted must be exactly the one the writer makes for that format and size.

#include "soundWav.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   SoundStreamParams p = {48000, 16, 16, 2, SOUNDLIB_MODE_RECORD, 3, 0};
   if (size >= 8) {
      p.rate = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
      p.sampleSize = data[4];
      p.containerSize = data[5] * 8u;
      p.channels = data[6] | data[7] << 8;
      data += 8;
      size -= 8;
   }
   // An exact-size heap copy, so any read past the file's bytes is caught.
   std::vector<uint8_t> file(data, data + size);
   uint32_t dataBytes = 0;
   if (soundlib::wavHeaderMatches(file.data(), file.size(), p, &dataBytes)) {
      uint8_t again[soundlib::kWavHeaderBytes];
      soundlib::wavBuildHeader(p, dataBytes, again);
      if (memcmp(again, file.data(), sizeof again) != 0 || dataBytes > soundlib::kWavMaxDataBytes) {
         abort();
      }
   }
   return 0;
}
