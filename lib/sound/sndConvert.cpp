// SndConvert's width and channel conversions and the per-stream dither.

#include "sndConvert.h"
#include "random.h"

#include <algorithm>
#include <cstring>

namespace {

// Converts whole PCM buffers between sample widths and channel counts, and adds dither to 16-bit
// samples. The conversions keep no state. The dither carries its generator seed and last two draws
// in the caller's SndConvertDither, so SndConvert_DitherInit must run before the first dithering
// pass.
constexpr int32_t kRandMax = 2147483647; // 2^31 - 1

int32_t nextRandom(SndConvertDither *d)
{
   d->seed = Random_Simple(d->seed);
   return d->seed;
}

int16_t saturate16(int32_t v)
{
   return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

} // namespace

extern "C" {

void SndConvert_8BitTo16Bit(int16_t *out, const uint8_t *in, uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      // Moves the unsigned midpoint to zero: 128 becomes 0, 0 becomes -32768 and 255 becomes
      // 32512.
      out[i] = static_cast<int16_t>((in[i] - 128) * 256);
   }
}

void SndConvert_32BitTo16Bit(int16_t *out, const int32_t *in, uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      out[i] = static_cast<int16_t>(in[i] >> 16);
   }
}

void SndConvert_MonoToStereo(int16_t *out, const int16_t *in, uint32_t inBytes)
{
   const uint32_t samples = inBytes / 2;
   for (uint32_t i = 0; i < samples; i++) {
      // out takes twice inBytes, and the writes run ahead of the reads, so out must not be the
      // same buffer as in.
      out[2 * i] = in[i];
      out[2 * i + 1] = in[i];
   }
}

void SndConvert_StereoToMono(int16_t *out, const int16_t *in, uint32_t inBytes)
{
   const uint32_t frames = inBytes / 4;
   for (uint32_t i = 0; i < frames; i++) {
      // Added as int, so two full-scale samples cannot overflow; the halving truncates toward
      // zero, so -3 and 0 give -1.
      out[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) / 2);
   }
}

void SndConvert_DitherInit(SndConvertDither *dither, uint32_t seed)
{
   // Park-Miller states lie in 1 .. 2^31 - 2.
   dither->seed = static_cast<int32_t>(seed % (kRandMax - 1)) + 1;
   dither->previous[0] = nextRandom(dither);
   dither->previous[1] = nextRandom(dither);
}

void SndConvert_Dither16Bit(SndConvertDither *dither, int16_t *samples, uint32_t stride,
                            uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      const int32_t new1 = nextRandom(dither);
      const int32_t new2 = nextRandom(dither);
      // The sum wraps in 32 bits; divided by 2^31 - 1 it is -1, 0 or +1.
      const uint32_t sum = 6u * static_cast<uint32_t>(new1) + 8u * static_cast<uint32_t>(new2) -
                           6u * static_cast<uint32_t>(dither->previous[0]) -
                           8u * static_cast<uint32_t>(dither->previous[1]);
      const int32_t d = static_cast<int32_t>(sum) / kRandMax;
      dither->previous[0] = new1;
      dither->previous[1] = new2;
      // stride picks one channel of interleaved samples: 2 visits samples 0, 2, 4 and so on.
      int16_t &s = samples[static_cast<size_t>(i) * stride];
      s = saturate16(s + d);
   }
}

} // extern "C"
