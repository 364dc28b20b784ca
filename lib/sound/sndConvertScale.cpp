// SndConvert's volume: dB to factors and the per-channel scaling of PCM buffers.

#include "log.h"
#include "sndConvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Scales PCM buffers of 8, 16 or 32 bits by one factor per channel, and turns decibel volumes into
// such factors. The exported scaling calls meet in scale(), which settles muting, unity and
// silence without scaling single samples and passes the rest on to scaleAll(). That works in
// blocks with the factors repeated across them, so the kernels need no channel arithmetic. A
// kernel is chosen by sample type, by saturation and by whether the processor has AVX2. Factors
// above 1 count only on the amplifying path, which is also the one that saturates.
constexpr double kEpsilon = 1e-8;
constexpr uint32_t kMaxAttenuateChannels = 8;
constexpr uint32_t kVolumeUnitsPerDb = 65536;

bool knownFormat(uint32_t format)
{
   return format == 8 || format == 16 || format == 32;
}

bool silence(void *out, uint32_t bytes, uint32_t format)
{
   if (!knownFormat(format)) {
      Warning("SNDCONVERT: %s: Error unsupported format, cannot mute volume.\n",
              "SndConvertSilenceSamples");
      return false;
   }
   if (bytes > 0) {
      // Unsigned 8-bit samples rest at 128, the wider signed ones at 0. With no bytes, out is not
      // touched and may be null.
      memset(out, format == 8 ? 128 : 0, bytes);
   }
   return true;
}

// Factors repeat every `channels` samples. Samples move through local aligned blocks of a
// whole number of frames, at least kMinBlockSamples long, so that the inner loops run over plain
// arrays (and vectorize) whatever the buffers' alignment.
constexpr size_t kMinBlockSamples = 256;
// Enough for up to 512 channels: a block is the smallest multiple of the channel count that
// reaches 256, so it exceeds 512 only when a single frame does.
constexpr size_t kLocalBlockSamples = 2 * kMinBlockSamples;

// One sample scaled, rounded half up (0.5 added, then floored, so that a factor of 1 keeps
// negative samples too), saturated to [lo, hi] when asked.
template <bool Saturate> inline double scaled(double s, double f, double lo, double hi)
{
   const double v = std::floor(s * f + 0.5);
   // Without saturation the caller must keep f within 0 to 1; the result then lies between 0 and s
   // and fits the sample type.
   return Saturate ? std::min(hi, std::max(lo, v)) : v;
}

// Scales n signed samples of T by pattern[0..n); inlined into each target's kernel below.
template <class T, bool Saturate>
__attribute__((always_inline)) inline void scaleLoop(T *__restrict out, const T *__restrict in,
                                                     const double *__restrict pattern, size_t n)
{
   constexpr double lo = std::numeric_limits<T>::min();
   constexpr double hi = std::numeric_limits<T>::max();
   for (size_t i = 0; i < n; i++) {
      out[i] = static_cast<T>(scaled<Saturate>(in[i], pattern[i], lo, hi));
   }
}

// 8-bit samples scale around 128.
template <bool Saturate>
__attribute__((always_inline)) inline void scaleLoopU8(uint8_t *__restrict out,
                                                       const uint8_t *__restrict in,
                                                       const double *__restrict pattern, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      // With factor 0.5, 200 becomes 72 * 0.5 + 128 = 164; with factor 2 and saturation, 144 is
      // cut to 127 and gives 255.
      out[i] = static_cast<uint8_t>(scaled<Saturate>(in[i] - 128, pattern[i], -128, 127) + 128);
   }
}

// One kernel per format and saturation, each built for AVX2 and for the baseline and chosen at
// run time (ifunc resolvers would run before a sanitizer's runtime is ready).
#define SNDCONVERT_KERNEL(name, T, loop)                                                           \
   __attribute__((target("avx2"))) void name##Avx2(T *__restrict out, const T *__restrict in,      \
                                                   const double *__restrict pattern, size_t n)     \
   {                                                                                               \
      loop(out, in, pattern, n);                                                                   \
   }                                                                                               \
   void name##Base(T *__restrict out, const T *__restrict in, const double *__restrict pattern,    \
                   size_t n)                                                                       \
   {                                                                                               \
      loop(out, in, pattern, n);                                                                   \
   }                                                                                               \
   void name(T *out, const T *in, const double *pattern, size_t n)                                 \
   {                                                                                               \
      (haveAvx2() ? name##Avx2 : name##Base)(out, in, pattern, n);                                 \
   }

bool haveAvx2()
{
   // The processor is asked once; later calls reuse the answer.
   static const bool avx2 = __builtin_cpu_supports("avx2");
   return avx2;
}

// Loop arguments with a comma in their template list need parentheses, or the preprocessor would
// split them in two.
SNDCONVERT_KERNEL(scaleU8, uint8_t, scaleLoopU8<false>)
SNDCONVERT_KERNEL(scaleU8Saturated, uint8_t, scaleLoopU8<true>)
SNDCONVERT_KERNEL(scaleS16, int16_t, (scaleLoop<int16_t, false>))
SNDCONVERT_KERNEL(scaleS16Saturated, int16_t, (scaleLoop<int16_t, true>))
SNDCONVERT_KERNEL(scaleS32, int32_t, (scaleLoop<int32_t, false>))
SNDCONVERT_KERNEL(scaleS32Saturated, int32_t, (scaleLoop<int32_t, true>))
#undef SNDCONVERT_KERNEL

void kernel(uint8_t *out, const uint8_t *in, const double *pattern, size_t n, bool saturate)
{
   (saturate ? scaleU8Saturated : scaleU8)(out, in, pattern, n);
}
void kernel(int16_t *out, const int16_t *in, const double *pattern, size_t n, bool saturate)
{
   (saturate ? scaleS16Saturated : scaleS16)(out, in, pattern, n);
}
void kernel(int32_t *out, const int32_t *in, const double *pattern, size_t n, bool saturate)
{
   (saturate ? scaleS32Saturated : scaleS32)(out, in, pattern, n);
}

// Scales samples of type T block by block. Each block starts at channel 0 because the block length
// is a multiple of channels, which must not be 0.
template <class T>
void scaleAll(uint8_t *out, const uint8_t *in, size_t samples, const double *f, size_t channels,
              bool saturate)
{
   // Six channels give 6 * ((256 + 5) / 6) = 258 samples, or 43 frames.
   const size_t block = channels * ((kMinBlockSamples + channels - 1) / channels);
   T localIn[kLocalBlockSamples], localOut[kLocalBlockSamples];
   double localPattern[kLocalBlockSamples];
   std::vector<T> heapIn, heapOut;
   std::vector<double> heapPattern;
   T *bin = localIn, *bout = localOut;
   double *pattern = localPattern;
   if (block > kLocalBlockSamples) {
      heapIn.resize(block);
      heapOut.resize(block);
      heapPattern.resize(block);
      bin = heapIn.data();
      bout = heapOut.data();
      pattern = heapPattern.data();
   }
   std::copy_n(f, channels, pattern);
   // Each entry copies the one a frame earlier, so pattern[i] is the factor of channel i %
   // channels.
   for (size_t i = channels; i < block; i++) {
      pattern[i] = pattern[i - channels];
   }
   // Aligned separate buffers (the usual case) are worked on directly; others, and a buffer
   // scaled onto itself, through the local blocks.
   const bool direct = out != in && reinterpret_cast<uintptr_t>(in) % alignof(T) == 0 &&
                       reinterpret_cast<uintptr_t>(out) % alignof(T) == 0;
   for (size_t done = 0; done < samples;) {
      const size_t n = std::min(block, samples - done);
      const T *src = reinterpret_cast<const T *>(in) + done;
      T *dst = reinterpret_cast<T *>(out) + done;
      if (!direct) {
         // Copying by bytes avoids loading T from a misaligned address, and gives the kernel two
         // separate buffers, which its __restrict parameters require.
         memcpy(bin, in + done * sizeof(T), n * sizeof(T));
         src = bin;
         dst = bout;
      }
      kernel(dst, src, pattern, n, saturate);
      if (!direct) {
         memcpy(out + done * sizeof(T), bout, n * sizeof(T));
      }
      done += n;
   }
}

// Scales whole samples of format by the prepared per-channel factors f.
void scaleSamples(uint8_t *out, const uint8_t *in, size_t samples, uint32_t format, const double *f,
                  size_t channels, bool saturate)
{
   switch (format) {
   case 8:
      scaleAll<uint8_t>(out, in, samples, f, channels, saturate);
      break;
   case 16:
      scaleAll<int16_t>(out, in, samples, f, channels, saturate);
      break;
   default:
      scaleAll<int32_t>(out, in, samples, f, channels, saturate);
      break;
   }
}

// Common path of the exported scaling calls; out may equal in. The order of the checks matters:
// mute wins before channels or factors are looked at, and the shortcuts for unity and silence come
// before any scaling.
bool scale(void *out, const void *in, uint32_t bytes, uint32_t channels, uint32_t format,
           const double *factors, bool mute, bool amplify)
{
   if (mute) {
      return silence(out, bytes, format);
   }
   if (channels == 0) {
      Warning("SNDCONVERT: %s: Error no channels, cannot scale PCM samples.\n",
              "SndConvertScaleDataInt");
      return false;
   }
   // Only the factors of channels that occur in the buffer are prepared.
   const size_t sampleBytes = knownFormat(format) ? format / 8 : 1;
   const size_t samples = bytes / sampleBytes;
   // Four bytes of 16-bit audio for six channels hold 2 samples, so only two factors are read. One
   // is read even for an empty buffer.
   const size_t used = std::max<size_t>(1, std::min<size_t>(channels, samples));
   double local[kMaxAttenuateChannels];
   std::vector<double> heap;
   double *f = local;
   if (used > kMaxAttenuateChannels) {
      heap.resize(used);
      f = heap.data();
   }
   bool allOne = true;
   bool allZero = true;
   for (size_t c = 0; c < used; c++) {
      double v = factors[c] > 0 ? factors[c] : 0; // negative (and NaN) factors mute
      // Capping here is what allows the kernels without saturation.
      if (!amplify && v >= 1) {
         v = 1;
      }
      f[c] = v;
      allOne = allOne && std::fabs(v - 1) < kEpsilon;
      allZero = allZero && std::fabs(v) < kEpsilon;
   }
   if (allOne) {
      if (bytes > 0) {
         // memmove, since out and in may overlap. The format is not checked on this path.
         memmove(out, in, bytes);
      }
      return true;
   }
   if (allZero) {
      return silence(out, bytes, format);
   }
   if (!knownFormat(format)) {
      Warning("SNDCONVERT: %s: Error unsupported format, cannot scale PCM samples.\n",
              "SndConvertScaleDataInt");
      return false;
   }
   auto *o = static_cast<uint8_t *>(out);
   const auto *i = static_cast<const uint8_t *>(in);
   // amplify doubles as the saturation flag, as only factors above 1 can leave the sample range.
   scaleSamples(o, i, samples, format, f, used, amplify);
   const size_t whole = samples * sampleBytes;
   if (bytes > whole) {
      // Bytes after the last whole sample are copied unscaled: 7 bytes of 16-bit audio scale 3
      // samples and copy 1 byte.
      memmove(o + whole, i + whole, bytes - whole);
   }
   return true;
}

} // namespace

extern "C" {

double SndConvert_VolumeToScaleFactorUnclamped(int32_t volume)
{
   // volume counts 1/65536 dB: 0 gives 1, and -393216, which is -6 dB, gives about 0.501.
   return std::pow(10.0, static_cast<double>(volume) / kVolumeUnitsPerDb / 20);
}

double SndConvert_VolumeToScaleFactor(int32_t volume)
{
   return std::min(1.0, SndConvert_VolumeToScaleFactorUnclamped(volume));
}

bool SndConvert_ScaleData(void *out, const void *in, uint32_t bytes, uint32_t channels,
                          uint32_t format, const double *factors, bool mute)
{
   return scale(out, in, bytes, channels, format, factors, mute, false);
}

bool SndConvert_ScaleDataAllowAmplification(void *out, const void *in, uint32_t bytes,
                                            uint32_t channels, uint32_t format,
                                            const double *factors, bool mute)
{
   // Keeps factors above 1 and saturates: a 16-bit 20000 at factor 2 becomes 32767.
   return scale(out, in, bytes, channels, format, factors, mute, true);
}

bool SndConvert_AttenuateDB(void *out, const void *in, uint32_t bytes, uint32_t format,
                            uint32_t channels, const double *attenuations, const bool *channelMutes,
                            bool mute)
{
   // The factors array below has a fixed size, so more channels must be refused before the loop
   // fills it.
   if (channels > kMaxAttenuateChannels) {
      Warning("SNDCONVERT: %s: Error %u channels, at most %u can be attenuated.\n", __func__,
              channels, kMaxAttenuateChannels);
      return false;
   }
   double factors[kMaxAttenuateChannels] = {};
   for (uint32_t c = 0; c < channels; c++) {
      // An attenuation of 20 dB gives 0.1. A negative one gives a factor above 1, which
      // SndConvert_ScaleData cuts to 1.
      factors[c] = channelMutes[c] ? 0 : 1 / std::pow(10.0, attenuations[c] / 20);
   }
   return SndConvert_ScaleData(out, in, bytes, channels, format, factors, mute);
}

} // extern "C"
