// SndConvert's volume: dB to factors and the per-channel scaling of PCM buffers.

#include "log.h"
#include "sndConvert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <vector>

namespace {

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
   memset(out, format == 8 ? 128 : 0, bytes);
   return true;
}

// A result in the range of a sample type, rounded by adding 0.5 and truncating towards minus
// infinity (so that a factor of 1 keeps negative samples too).
template <class T> T roundTo(double v, bool saturate)
{
   v = std::floor(v + 0.5);
   if (saturate) {
      v = std::clamp<double>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
   }
   return static_cast<T>(v);
}

// Scales whole samples of type T; unaligned buffers are read and written through memcpy.
template <class T>
void scaleSamples(uint8_t *out, const uint8_t *in, size_t samples, const double *factors,
                  uint32_t channels, bool saturate)
{
   uint32_t c = 0;
   for (size_t i = 0; i < samples; i++) {
      T s;
      memcpy(&s, in + i * sizeof(T), sizeof(T));
      const T v = roundTo<T>(s * factors[c], saturate);
      memcpy(out + i * sizeof(T), &v, sizeof(T));
      c = c + 1 == channels ? 0 : c + 1;
   }
}

// 8-bit samples scale around 128.
void scaleUnsigned8(uint8_t *out, const uint8_t *in, size_t samples, const double *factors,
                    uint32_t channels, bool saturate)
{
   uint32_t c = 0;
   for (size_t i = 0; i < samples; i++) {
      double v = std::floor((in[i] - 128) * factors[c] + 0.5 + 128);
      if (saturate) {
         v = std::clamp(v, 0.0, 255.0);
      }
      out[i] = static_cast<uint8_t>(v);
      c = c + 1 == channels ? 0 : c + 1;
   }
}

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
      if (!amplify && v >= 1) {
         v = 1;
      }
      f[c] = v;
      allOne = allOne && std::fabs(v - 1) < kEpsilon;
      allZero = allZero && std::fabs(v) < kEpsilon;
   }
   if (allOne) {
      memmove(out, in, bytes);
      return true;
   }
   if (allZero) {
      return silence(out, bytes, format);
   }
   auto *o = static_cast<uint8_t *>(out);
   const auto *i = static_cast<const uint8_t *>(in);
   const uint32_t period = static_cast<uint32_t>(used);
   switch (format) {
   case 8:
      scaleUnsigned8(o, i, samples, f, period, amplify);
      break;
   case 16:
      scaleSamples<int16_t>(o, i, samples, f, period, amplify);
      break;
   case 32:
      scaleSamples<int32_t>(o, i, samples, f, period, amplify);
      break;
   default:
      Warning("SNDCONVERT: %s: Error unsupported format, cannot scale PCM samples.\n",
              "SndConvertScaleDataInt");
      return false;
   }
   const size_t whole = samples * sampleBytes;
   memmove(o + whole, i + whole, bytes - whole);
   return true;
}

} // namespace

extern "C" {

double SndConvert_VolumeToScaleFactorUnclamped(int32_t volume)
{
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
   return scale(out, in, bytes, channels, format, factors, mute, true);
}

bool SndConvert_AttenuateDB(void *out, const void *in, uint32_t bytes, uint32_t format,
                            uint32_t channels, const double *attenuations,
                            const bool *channelMutes, bool mute)
{
   if (channels > kMaxAttenuateChannels) {
      Warning("SNDCONVERT: %s: Error %u channels, at most %u can be attenuated.\n", __func__,
              channels, kMaxAttenuateChannels);
      return false;
   }
   double factors[kMaxAttenuateChannels] = {};
   for (uint32_t c = 0; c < channels; c++) {
      factors[c] = channelMutes[c] ? 0 : 1 / std::pow(10.0, attenuations[c] / 20);
   }
   return SndConvert_ScaleData(out, in, bytes, channels, format, factors, mute);
}

} // extern "C"
