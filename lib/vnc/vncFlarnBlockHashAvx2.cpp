// The block hash's stripe rounds of two blocks with 256-bit lanes; this file is built for AVX2 and
// gives the accumulators of the scalar rounds.

#include "vncFlarnBlockHashAvx2.h"

#include <cstddef>
#include <immintrin.h>

namespace {

struct Prime {
   __m256i low;  // the low 32 bits in every lane's low half
   __m256i high; // the high 32 bits likewise
};

Prime prime(uint64_t p)
{
   return {_mm256_set1_epi64x(static_cast<int64_t>(p & 0xFFFFFFFFu)),
           _mm256_set1_epi64x(static_cast<int64_t>(p >> 32))};
}

// x * p modulo 2^64 in every lane, from three 32 x 32-bit products.
inline __m256i times(__m256i x, const Prime &p)
{
   const __m256i low = _mm256_mul_epu32(x, p.low);
   const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), p.low),
                                          _mm256_mul_epu32(x, p.high));
   return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

inline __m256i round(__m256i acc, __m256i input, const Prime &p1, const Prime &p2)
{
   acc = _mm256_add_epi64(acc, times(input, p2));
   acc = _mm256_or_si256(_mm256_slli_epi64(acc, 31), _mm256_srli_epi64(acc, 33));
   return times(acc, p1);
}

// Rows y and y + 1 of a plane: lanes 0 and 1 the first row's halves, 2 and 3 the second's.
inline __m256i stripe(const uint8_t *row, int32_t stride)
{
   const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
   const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + stride));
   return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
}

} // namespace

void flarncache::hashLanesPairAvx2(const uint8_t *a, const uint8_t *b, int32_t stride,
                                   int32_t planeDistance, const uint64_t seeds[4], uint64_t p1,
                                   uint64_t p2, uint64_t lanesA[4], uint64_t lanesB[4])
{
   const Prime q1 = prime(p1), q2 = prime(p2);
   __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(seeds));
   __m256i vb = va;
   for (int plane = 0; plane < 3; plane++) {
      const uint8_t *ra = a + plane * static_cast<ptrdiff_t>(planeDistance);
      const uint8_t *rb = b + plane * static_cast<ptrdiff_t>(planeDistance);
      for (int y = 0; y < 16; y += 2) {
         va = round(va, stripe(ra, stride), q1, q2);
         vb = round(vb, stripe(rb, stride), q1, q2);
         ra += 2 * static_cast<ptrdiff_t>(stride);
         rb += 2 * static_cast<ptrdiff_t>(stride);
      }
   }
   _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanesA), va);
   _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanesB), vb);
}
