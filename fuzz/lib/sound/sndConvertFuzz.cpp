// Fuzzes the SndConvert routines with odd byte counts, any channel count (more than 8 included)
// and any factors. Input: a selector, a channel count, a format selector and stride, eight
// factors as signed bytes (tenths), then the samples. Every buffer is an exact-size heap copy.

#include "sndConvert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Decodes a fixed header into a routine selector and its parameters, then runs the chosen
// conversion on the bytes that follow. An input shorter than the header is ignored, but an empty
// sample area is allowed. Cases that need typed samples copy them out with samplesOf, which drops
// a trailing partial sample. The mono to stereo and ADPCM cases also check their results by
// converting back; the others only exercise the routine.
constexpr size_t kHeader = 12;

// The first whole samples of bytes as a new vector of T.
template <class T> std::vector<T> samplesOf(const std::vector<uint8_t> &bytes)
{
   // The division rounds down: 7 bytes give three int16_t values and the last byte is left out.
   std::vector<T> v(bytes.size() / sizeof(T));
   // An empty vector's data() may be null, which memcpy must not be given.
   if (!v.empty()) {
      memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
   }
   return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < kHeader) {
      return 0;
   }
   const uint8_t selector = data[0] % 9;
   const uint32_t channels = data[1] % 20; // 0 and more than 8 included
   const uint32_t formats[] = {8, 16, 32, 24};
   const uint32_t format = formats[data[2] % 4];
   const uint32_t stride = 1 + data[3] % 4;
   std::vector<double> factors(channels > 0 ? channels : 1);
   for (size_t c = 0; c < factors.size(); c++) {
      // The eight factor bytes repeat, so channel index 8 uses data[4] again. A signed byte gives
      // factors from -12.8 to 12.7, negative ones included.
      factors[c] = static_cast<int8_t>(data[4 + c % 8]) / 10.0;
   }
   std::vector<uint8_t> in(data + kHeader, data + size);
   const uint32_t bytes = static_cast<uint32_t>(in.size());
   switch (selector) {
   case 0:
   case 1: {
      std::vector<uint8_t> out(bytes);
      auto fn = selector == 0 ? SndConvert_ScaleData : SndConvert_ScaleDataAllowAmplification;
      fn(out.data(), in.data(), bytes, channels, format, factors.data(), data[3] & 0x80);
      break;
   }
   case 2: {
      std::vector<uint8_t> out(bytes);
      // There are at most 19 channels, so 20 flags are enough; the eight mask bits repeat over
      // them.
      bool muteFlags[20] = {};
      for (size_t c = 0; c < channels; c++) {
         muteFlags[c] = ((data[3] >> (c % 8)) & 1) != 0;
      }
      SndConvert_AttenuateDB(out.data(), in.data(), bytes, format, channels, factors.data(),
                             muteFlags, false);
      break;
   }
   case 3: {
      std::vector<int16_t> out(bytes);
      SndConvert_8BitTo16Bit(out.data(), in.data(), bytes);
      break;
   }
   case 4: {
      std::vector<int32_t> samples = samplesOf<int32_t>(in);
      std::vector<int16_t> out(samples.size());
      SndConvert_32BitTo16Bit(out.data(), samples.data(), static_cast<uint32_t>(samples.size()));
      break;
   }
   case 5: {
      std::vector<int16_t> mono = samplesOf<int16_t>(in);
      std::vector<int16_t> stereo(mono.size() * 2);
      // The raw byte count is passed on purpose and may be odd: for 7 bytes the buffers hold three
      // samples, so the routine must itself ignore the last byte.
      SndConvert_MonoToStereo(stereo.data(), mono.data(), bytes);
      std::vector<int16_t> back(mono.size());
      // The vector's size counts 16-bit samples, so it is doubled to give bytes.
      SndConvert_StereoToMono(back.data(), stereo.data(), static_cast<uint32_t>(stereo.size() * 2));
      if (back != mono) {
         abort(); // averaging a duplicated sample gives it back
      }
      break;
   }
   case 6: {
      std::vector<int16_t> pcm = samplesOf<int16_t>(in);
      // Samples lie stride values apart: 10 values with a stride of 3 give 3 samples and leave one
      // value over.
      const uint32_t samples = static_cast<uint32_t>(pcm.size() / stride);
      // Two codes share a byte, so 3 samples need 2 bytes.
      std::vector<uint8_t> codes((samples + 1) / 2);
      SndConvertADPCMState enc = {static_cast<int16_t>(data[4] << 8 | data[5]),
                                  static_cast<uint8_t>(data[6])};
      // Encoding advances enc, so the initial state is kept for the decoder to start from.
      SndConvertADPCMState start = enc;
      SndConvert_PCMToADPCM(codes.data(), pcm.data(), stride, samples, &enc);
      // The decoder is given whole bytes. After an odd count it would also decode the unused half
      // of the last byte, and its state would move one step past the encoder's.
      if (samples % 2 == 0) {
         std::vector<int16_t> decoded(static_cast<size_t>(samples) * stride);
         SndConvertADPCMState dec = start;
         SndConvert_ADPCMToPCM(decoded.data(), codes.data(), stride,
                               static_cast<uint32_t>(codes.size()), &dec);
         if (dec.predictor != enc.predictor || dec.stepIndex != enc.stepIndex) {
            abort(); // the decoder tracks the encoder exactly
         }
      }
      break;
   }
   case 7: {
      // Both channels need the same length, so an odd last byte is left out: 7 bytes give 3 and 3.
      const uint32_t half = bytes / 2;
      std::vector<uint8_t> left(in.begin(), in.begin() + half);
      std::vector<uint8_t> right(in.begin() + half, in.begin() + 2 * half);
      std::vector<uint8_t> out(2 * static_cast<size_t>(half));
      SndConvert_InterleaveADPCM(out.data(), left.data(), right.data(), half);
      break;
   }
   default: {
      std::vector<int16_t> pcm = samplesOf<int16_t>(in);
      SndConvertDither d;
      SndConvert_DitherInit(&d, data[4]);
      SndConvert_Dither16Bit(&d, pcm.data(), stride, static_cast<uint32_t>(pcm.size() / stride));
      break;
   }
   }
   return 0;
}
