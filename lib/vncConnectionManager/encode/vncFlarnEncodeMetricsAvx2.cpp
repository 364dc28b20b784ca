// The block SAD and maximum difference with AVX2: rows y and y + 1 share a 256-bit register.

#include "vncFlarnEncodeMetricsAvx2.h"

#include <immintrin.h>

namespace {

inline __m256i loadRows(const uint8_t *row, ptrdiff_t stride)
{
   return _mm256_inserti128_si256(
       _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row))),
       _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + stride)), 1);
}

// The sums of absolute differences (four 64-bit lanes) and the largest differences (32 byte
// lanes) of the two blocks. Packed: a's rows lie back to back, 256 bytes a plane (the block
// buffer), so a row pair is one load; b's row pointer walks down its planes.
template <bool Packed>
inline void accumulate(const uint8_t *a, ptrdiff_t strideA, ptrdiff_t planeA, const uint8_t *b,
                       ptrdiff_t strideB, ptrdiff_t planeB, __m256i *acc, __m256i *hi)
{
   for (int plane = 0; plane < 3; plane++) {
      const uint8_t *pa = a + plane * planeA, *pb = b + plane * planeB;
#pragma GCC unroll 8
      for (int y = 0; y < 16; y += 2, pb += 2 * strideB) {
         const __m256i va = Packed
                                ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pa + 16 * y))
                                : loadRows(pa + y * strideA, strideA);
         const __m256i vb = loadRows(pb, strideB);
         *acc = _mm256_add_epi64(*acc, _mm256_sad_epu8(va, vb));
         *hi = _mm256_max_epu8(*hi,
                               _mm256_or_si256(_mm256_subs_epu8(va, vb), _mm256_subs_epu8(vb, va)));
      }
   }
}

} // namespace

namespace flarnMetrics {

void sadMadAvx2(const uint8_t *a, ptrdiff_t strideA, ptrdiff_t planeA, const uint8_t *b,
                ptrdiff_t strideB, ptrdiff_t planeB, int32_t *sad, uint8_t *mad)
{
   __m256i acc = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
   if (strideA == 16 && planeA == 256) {
      accumulate<true>(a, strideA, planeA, b, strideB, planeB, &acc, &hi);
   } else {
      accumulate<false>(a, strideA, planeA, b, strideB, planeB, &acc, &hi);
   }
   __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
   sum = _mm_add_epi64(sum, _mm_srli_si128(sum, 8));
   *sad = _mm_cvtsi128_si32(sum);
   __m128i m = _mm_max_epu8(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
   m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
   m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
   m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
   m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
   *mad = static_cast<uint8_t>(_mm_cvtsi128_si32(m) & 0xFF);
}

} // namespace flarnMetrics
