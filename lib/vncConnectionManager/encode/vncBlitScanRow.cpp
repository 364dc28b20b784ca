// The old-frame scan's row step four lanes at a time, and the choice of kernel.

#include "vncBlitScanRow.h"

#include <cstring>
#include <emmintrin.h>

namespace blitscan {

namespace {

inline __m128i load4(const uint32_t *p)
{
   return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

} // namespace

void start(Row *row)
{
   memset(row->col, 0, sizeof row->col);
}

void stepSse2(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w,
              const uint64_t *filter)
{
   const __m128i rgb = _mm_set1_epi32(0xffffff);
   uint32_t *col = row->col;
   int32_t l = 0;
   for (; l + 4 <= w; l += 4) {
      __m128i c = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(col + l)),
                                _mm_and_si128(load4(add + l), rgb));
      if (sub != nullptr) {
         c = _mm_sub_epi32(c, _mm_and_si128(load4(sub + l), rgb));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i *>(col + l), c);
   }
   for (; l < w; l++) {
      col[l] += add[l] & 0xffffff;
      if (sub != nullptr) {
         col[l] -= sub[l] & 0xffffff;
      }
   }
   if (sub == nullptr) {
      return;
   }
   for (int32_t j = 0; j < w; j += 4) {
      const __m128i s = _mm_add_epi32(_mm_add_epi32(load4(col + j), load4(col + j + 1)),
                                      _mm_add_epi32(load4(col + j + 2), load4(col + j + 3)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(row->quad + j), s);
   }
   const uint32_t *quad = row->quad;
   for (int32_t k = 16; k < w; k += 4) {
      const __m128i s = _mm_add_epi32(_mm_add_epi32(load4(quad + k - 15), load4(quad + k - 11)),
                                      _mm_add_epi32(load4(quad + k - 7), load4(quad + k - 3)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(row->sums + k), s);
   }
   memset(row->marked, 0, sizeof row->marked);
   for (int32_t k = 16; k < w; k++) {
      if (mayBeSeed(filter, row->sums[k])) {
         row->marked[k >> 6] |= uint64_t{1} << (k & 63);
      }
   }
}

void step(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w, const uint64_t *filter)
{
   static const bool avx2 = __builtin_cpu_supports("avx2");
   if (avx2) {
      stepAvx2(row, add, sub, w, filter);
   } else {
      stepSse2(row, add, sub, w, filter);
   }
}

} // namespace blitscan
