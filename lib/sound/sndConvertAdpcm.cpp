// IMA ADPCM coding of 16-bit samples, four bits a sample.

#include "sndConvert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Encodes 16-bit samples to four-bit codes and back, and interleaves two coded channels. Both
// directions advance a predictor and a step index with the same helpers, so the decoder follows
// the encoder as long as both start from equal state. That state lives in the caller's
// SndConvertADPCMState and is written back at the end, which lets a stream be coded in consecutive
// blocks. Codes are packed low nibble first.
const int32_t kStepSizes[] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};

static_assert(sizeof kStepSizes / sizeof kStepSizes[0] == 89, "IMA ADPCM has 89 step sizes");

const int32_t kIndexAdjust[] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr uint8_t kSignBit = 8;
constexpr int32_t kMaxStepIndex = 88;

int32_t clampIndex(int32_t index)
{
   return std::clamp(index, 0, kMaxStepIndex);
}

int16_t saturate16(int32_t v)
{
   return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

// The difference a code stands for at a step size.
int32_t codeDelta(uint8_t code, int32_t step)
{
   // At step 7, code 3 gives 7 * 7 / 8 = 6 and code 11 gives -6; negating after the division keeps
   // both signs symmetric.
   const int32_t delta = step * (2 * (code & 7) + 1) / 8;
   return (code & kSignBit) != 0 ? -delta : delta;
}

} // namespace

extern "C" {

void SndConvert_PCMToADPCM(uint8_t *out, const int16_t *in, uint32_t stride, uint32_t samples,
                           SndConvertADPCMState *state)
{
   if (samples > 0) { // out may be null otherwise
      // The codes are ORed into place below, so the bytes must start at zero; an odd count leaves
      // the last high nibble 0.
      memset(out, 0, (static_cast<size_t>(samples) + 1) / 2);
   }
   int32_t predictor = state->predictor;
   // The stored index is a byte and could lie past the table's end.
   int32_t index = clampIndex(state->stepIndex);
   for (uint32_t i = 0; i < samples; i++) {
      const int32_t step = kStepSizes[index];
      const int32_t diff = in[static_cast<size_t>(i) * stride] - predictor;
      // From predictor 0 and index 0, sample 10 gives 40 / 7 = 5; the predictor then becomes 7 *
      // 11 / 8 = 9 and the index 4.
      uint8_t code = static_cast<uint8_t>(std::min(4 * std::abs(diff) / step, 7));
      if (diff < 0) {
         code |= kSignBit;
      }
      // Follows the decoder's rebuilt value, not the input, so that rounding errors do not pile
      // up.
      predictor = saturate16(predictor + codeDelta(code, step));
      index = clampIndex(index + kIndexAdjust[code]);
      out[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? code : code << 4);
   }
   state->predictor = static_cast<int16_t>(predictor);
   state->stepIndex = static_cast<uint8_t>(index);
}

void SndConvert_ADPCMToPCM(int16_t *out, const uint8_t *in, uint32_t stride, uint32_t bytes,
                           SndConvertADPCMState *state)
{
   int32_t predictor = state->predictor;
   int32_t index = clampIndex(state->stepIndex);
   for (size_t i = 0; i < static_cast<size_t>(bytes) * 2; i++) {
      const uint8_t code = i % 2 == 0 ? in[i / 2] & 0x0F : in[i / 2] >> 4;
      // The step is taken before the index moves, as in the encoder.
      const int32_t step = kStepSizes[index];
      index = clampIndex(index + kIndexAdjust[code]);
      predictor = saturate16(predictor + codeDelta(code, step));
      out[i * stride] = static_cast<int16_t>(predictor);
   }
   state->predictor = static_cast<int16_t>(predictor);
   state->stepIndex = static_cast<uint8_t>(index);
}

void SndConvert_InterleaveADPCM(uint8_t *out, const uint8_t *left, const uint8_t *right,
                                uint32_t bytes)
{
   for (uint32_t off = 0; off < bytes; off += 4) {
      // With 6 bytes a channel the output runs 4 left, 4 right, 2 left, 2 right.
      const uint32_t n = std::min<uint32_t>(4, bytes - off);
      memcpy(out, left + off, n);
      memcpy(out + n, right + off, n);
      out += 2 * n;
   }
}

} // extern "C"
