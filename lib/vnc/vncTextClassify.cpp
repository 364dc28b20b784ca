// The block measurement and text decision of the text maps.

#include "vncTextClassify.h"

#include <algorithm>
#include <cstdlib>

#include <emmintrin.h>

namespace {

constexpr uint32_t kPositions = 225; // 15 x 15 corners of a 16x16 block
constexpr uint32_t kShareScale = 225;
constexpr uint32_t kMinShareDivisor = 10;
constexpr uint32_t kSharpSumMinimum = 600;
constexpr uint32_t kOwnSharpMinimum = 25;
constexpr uint32_t kRangeProductMinimum = 205055;
constexpr uint32_t kRangeCap = 256;

inline __m128i absDiff(__m128i p, __m128i q)
{
   return _mm_or_si128(_mm_subs_epu8(p, q), _mm_subs_epu8(q, p));
}

// Cross differences h(x, y) = | |a - d| - |b - c| | of the 15 corners of rows y and y + 1, into
// lanes 0..14 (lane 15 is garbage): a, b the first row and the same moved down one lane, c, d
// the second's.
inline __m128i crossRow(__m128i a, __m128i b, __m128i c, __m128i d)
{
   return absDiff(absDiff(a, d), absDiff(b, c));
}

inline __m128i loadRow(const uint8_t *row)
{
   return _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
}

// The one of 16 bytes that pick (a lane-wise max or min) keeps.
template <typename Pick> inline uint32_t reduceBytes(__m128i v, Pick pick)
{
   v = pick(v, _mm_srli_si128(v, 8));
   v = pick(v, _mm_srli_si128(v, 4));
   v = pick(v, _mm_srli_si128(v, 2));
   v = pick(v, _mm_srli_si128(v, 1));
   return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) & 0xFF;
}

inline uint32_t largestByte(__m128i v)
{
   return reduceBytes(v, [](__m128i a, __m128i b) { return _mm_max_epu8(a, b); });
}

inline uint32_t smallestByte(__m128i v)
{
   return reduceBytes(v, [](__m128i a, __m128i b) { return _mm_min_epu8(a, b); });
}

} // namespace

uint32_t VNCTextClassify_PlaneEntries(uint32_t blockCols, uint32_t blockRows)
{
   return (blockRows + 2) * (blockCols + 1) + 1;
}

uint32_t VNCTextClassify_PlaneIndex(uint32_t mapStride, uint32_t c, uint32_t r)
{
   return 1 + (r + 1) * mapStride + c;
}

namespace {

// The measurement, inlined into a build for the baseline processor and one for AVX2 (the same
// 128-bit operations in their three-operand form, without the register copies of the two-operand
// one).
__attribute__((always_inline)) inline uint32_t measure(const uint8_t *samples, int32_t stride,
                                                       uint8_t *floorRange, uint16_t *metrics,
                                                       uint32_t mapStride,
                                                       VNCTextFeaturePoint *feature)
{
   __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(samples));
   __m128i lo = hi;
   for (int y = 1; y < 16; y++) {
      __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i *>(samples + y * stride));
      hi = _mm_max_epu8(hi, row);
      lo = _mm_min_epu8(lo, row);
   }
   uint32_t range = largestByte(hi) - smallestByte(lo);

   auto keyAt = [&](uint32_t x, uint32_t y) {
      const uint8_t *p = samples + static_cast<ptrdiff_t>(y) * stride + x;
      uint32_t top = p[0] | uint32_t{p[1]} << 8;
      uint32_t bottom = p[stride] | uint32_t{p[stride + 1]} << 8;
      return top << 16 | bottom;
   };
   if (range == 0) {
      *floorRange = VNC_TEXT_FLOOR_RANGE_START;
      *metrics = VNC_TEXT_FLAT_METRICS;
      if (feature != nullptr) {
         *feature = VNCTextFeaturePoint{0, 0, keyAt(0, 0)};
      }
      return 0;
   }
   uint32_t centre = std::max<uint32_t>(range, VNC_TEXT_FLOOR_RANGE_START);
   *floorRange = static_cast<uint8_t>(centre);
   const uint8_t *f = floorRange;
   ptrdiff_t s = mapStride;
   uint32_t diagonal = f[-s - 1] + f[-s + 1] + f[s - 1] + f[s + 1];
   uint32_t side = f[-s] + f[s] + f[-1] + f[1];
   uint32_t smoothed = (diagonal + 2 * side + 4 * centre + 8) >> 4;
   uint32_t m = std::max(centre, smoothed);
   uint32_t low = (15 * m + 128) >> 8;
   uint32_t high = (73 * m + 128) >> 8;

   // Counts over the 15 x 15 corners, 15 lanes a row; the feature is the first corner in raster
   // order with the largest difference (none above 0: the block's first corner).
   const uint32_t lanes = 0x7FFF;
   const __m128i zero = _mm_setzero_si128();
   const __m128i lowPlus = _mm_set1_epi8(static_cast<char>(low + 1));
   const __m128i highPlus = _mm_set1_epi8(static_cast<char>(high + 1));
   __m128i h[15];
   __m128i largest = zero;
   // Per-lane counts (at most 15 each): a lane that matches adds 1 (the comparison's -1 taken
   // away); lane 15 is left out at the end.
   __m128i zeroCounts = zero, lowCounts = zero, highCounts = zero;
   const __m128i corners =
       _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
   // Each row once: the second row of a pair is the first of the next.
   __m128i a = loadRow(samples);
   __m128i b = _mm_srli_si128(a, 1);
   for (uint32_t y = 0; y < 15; y++) {
      const __m128i c = loadRow(samples + static_cast<ptrdiff_t>(y + 1) * stride);
      const __m128i d = _mm_srli_si128(c, 1);
      const __m128i v = _mm_and_si128(crossRow(a, b, c, d), corners); // lane 15 to 0
      a = c;
      b = d;
      h[y] = v;
      largest = _mm_max_epu8(largest, v);
      zeroCounts = _mm_sub_epi8(zeroCounts, _mm_cmpeq_epi8(v, zero));
      lowCounts = _mm_sub_epi8(lowCounts, _mm_cmpeq_epi8(_mm_max_epu8(v, lowPlus), v));
      highCounts = _mm_sub_epi8(highCounts, _mm_cmpeq_epi8(_mm_max_epu8(v, highPlus), v));
   }
   auto total = [&](__m128i counts) {
      const __m128i sums = _mm_sad_epu8(_mm_and_si128(counts, corners), zero);
      return static_cast<uint32_t>(_mm_cvtsi128_si32(sums) +
                                   _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
   };
   const uint32_t zeros = total(zeroCounts), aboveLow = total(lowCounts);
   const uint32_t aboveHigh = total(highCounts);
   const uint32_t best = largestByte(largest); // lane 15 is 0
   uint32_t bestX = 0, bestY = 0;
   if (best > 0) {
      const __m128i wanted = _mm_set1_epi8(static_cast<char>(best));
      for (uint32_t y = 0; y < 15; y++) {
         uint32_t hits =
             static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(h[y], wanted))) & lanes;
         if (hits != 0) {
            bestX = static_cast<uint32_t>(__builtin_ctz(hits));
            bestY = y;
            break;
         }
      }
   }
   uint32_t flat = std::min(kShareScale, zeros * kShareScale /
                                             std::max(kMinShareDivisor, kPositions - aboveLow));
   uint32_t sharp =
       std::min(kShareScale, aboveHigh * kShareScale / std::max(kMinShareDivisor, aboveLow));
   *metrics = static_cast<uint16_t>(flat << 8 | sharp);
   if (feature != nullptr) {
      *feature = VNCTextFeaturePoint{bestX, bestY, keyAt(bestX, bestY)};
   }
   return range;
}

uint32_t measureBaseline(const uint8_t *samples, int32_t stride, uint8_t *floorRange,
                         uint16_t *metrics, uint32_t mapStride, VNCTextFeaturePoint *feature)
{
   return measure(samples, stride, floorRange, metrics, mapStride, feature);
}

__attribute__((target("avx2"))) uint32_t measureAvx2(const uint8_t *samples, int32_t stride,
                                                     uint8_t *floorRange, uint16_t *metrics,
                                                     uint32_t mapStride,
                                                     VNCTextFeaturePoint *feature)
{
   return measure(samples, stride, floorRange, metrics, mapStride, feature);
}

} // namespace

uint32_t VNCTextClassify_MeasureBlock(const uint8_t *samples, int32_t stride, uint8_t *floorRange,
                                      uint16_t *metrics, uint32_t mapStride,
                                      VNCTextFeaturePoint *feature)
{
   static const bool avx2 = __builtin_cpu_supports("avx2");
   return avx2 ? measureAvx2(samples, stride, floorRange, metrics, mapStride, feature)
               : measureBaseline(samples, stride, floorRange, metrics, mapStride, feature);
}

bool VNCTextClassify_IsText(const uint8_t *floorRange, const uint16_t *metrics, uint32_t mapStride)
{
   static const uint32_t kWeights[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
   uint32_t sharp = 0, flat = 0;
   for (int dy = -1; dy <= 1; dy++) {
      for (int dx = -1; dx <= 1; dx++) {
         uint16_t v = metrics[dy * static_cast<ptrdiff_t>(mapStride) + dx];
         sharp += kWeights[dy + 1][dx + 1] * (v & 0xFF);
         flat += kWeights[dy + 1][dx + 1] * (v >> 8);
      }
   }
   if (sharp <= kSharpSumMinimum || (*metrics & 0xFF) <= kOwnSharpMinimum) {
      return false;
   }
   uint32_t r = std::min<uint32_t>(3 * uint32_t{*floorRange}, kRangeCap);
   return r * flat > kRangeProductMinimum;
}

uint32_t VNCTextClassify_KeyStrength(uint32_t key)
{
   int32_t b0 = key & 0xFF, b1 = (key >> 8) & 0xFF, b2 = (key >> 16) & 0xFF, b3 = key >> 24;
   return static_cast<uint32_t>(std::abs(std::abs(b3 - b0) - std::abs(b2 - b1)));
}
