// The old-frame scan's row step eight lanes at a time, the filter's low-half bits gathered;
// this file is built for AVX2.

#include "vncBlitScanRow.h"

#include <cstring>
#include <immintrin.h>

namespace blitscan {

namespace {

inline __m256i load8(const uint32_t *p)
{
   return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

} // namespace

void stepAvx2(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w,
              const uint64_t *filter)
{
   const __m256i rgb = _mm256_set1_epi32(0xffffff);
   uint32_t *col = row->col;
   int32_t l = 0;
   for (; l + 8 <= w; l += 8) {
      __m256i c = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(col + l)),
                                   _mm256_and_si256(load8(add + l), rgb));
      if (sub != nullptr) {
         c = _mm256_sub_epi32(c, _mm256_and_si256(load8(sub + l), rgb));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(col + l), c);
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
   for (int32_t j = 0; j < w; j += 8) {
      const __m256i s =
          _mm256_add_epi32(_mm256_add_epi32(load8(col + j), load8(col + j + 1)),
                           _mm256_add_epi32(load8(col + j + 2), load8(col + j + 3)));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(row->quad + j), s);
   }
   memset(row->marked, 0, sizeof row->marked);
   const uint32_t *quad = row->quad;
   const auto *words = reinterpret_cast<const int *>(filter);
   const __m256i low = _mm256_set1_epi32(0xffff);
   const __m256i bitIndex = _mm256_set1_epi32(31);
   const __m256i one = _mm256_set1_epi32(1);
   for (int32_t k = 16; k < w; k += 8) {
      const __m256i s =
          _mm256_add_epi32(_mm256_add_epi32(load8(quad + k - 15), load8(quad + k - 11)),
                           _mm256_add_epi32(load8(quad + k - 7), load8(quad + k - 3)));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(row->sums + k), s);
      const __m256i lo = _mm256_and_si256(s, low);
      const __m256i word = _mm256_i32gather_epi32(words, _mm256_srli_epi32(lo, 5), 4);
      const __m256i bit = _mm256_and_si256(
          _mm256_srlv_epi32(word, _mm256_and_si256(lo, bitIndex)), one);
      uint32_t lanes = static_cast<uint32_t>(
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(bit, one))));
      while (lanes != 0) {
         const int32_t at = k + __builtin_ctz(lanes);
         lanes &= lanes - 1;
         if (at < w && mayBeSeed(filter, row->sums[at])) {
            row->marked[at >> 6] |= uint64_t{1} << (at & 63);
         }
      }
   }
}

} // namespace blitscan
