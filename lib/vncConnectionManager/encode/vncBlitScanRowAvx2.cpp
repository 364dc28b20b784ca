// The old-frame scan's row step eight lanes at a time: the keys are tested against the filter's
// byte sets in registers, and only the few that pass both read the filter's bit; this file is
// built for AVX2.

#include "vncBlitScanRow.h"

#include <cstring>
#include <immintrin.h>

namespace blitscan {

namespace {

inline __m256i load8(const uint32_t *p)
{
   return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

inline void store8(uint32_t *p, __m256i v)
{
   _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

void quadSums(const uint32_t *in, uint32_t *out, int32_t w)
{
   for (int32_t j = 0; j < w; j += 8) {
      store8(out + j, _mm256_add_epi32(_mm256_add_epi32(load8(in + j), load8(in + j + 1)),
                                       _mm256_add_epi32(load8(in + j + 2), load8(in + j + 3))));
   }
}

inline __m256i windowOf(const uint32_t *quad, int32_t k)
{
   return _mm256_add_epi32(_mm256_add_epi32(load8(quad + k - 15), load8(quad + k - 11)),
                           _mm256_add_epi32(load8(quad + k - 7), load8(quad + k - 3)));
}

// The windows of the lanes from k whose key's low and high bytes are both in the filter's sets;
// the keys are stored at keys + k.
inline uint32_t bytePass(const uint32_t *quad, int32_t k, __m256i lowSet, __m256i highSet,
                         uint32_t *keys)
{
   const __m256i golden = _mm256_set1_epi32(static_cast<int32_t>(0x9e3779b1u));
   const __m256i c31 = _mm256_set1_epi32(31);
   const __m256i key = _mm256_srli_epi32(_mm256_mullo_epi32(windowOf(quad, k), golden), 16);
   store8(keys + k, key);
   // The set's word (the byte's top three bits, which permutevar takes from the index's low
   // three) shifted so that the byte's bit lands in the sign.
   const __m256i low =
       _mm256_sllv_epi32(_mm256_permutevar8x32_epi32(lowSet, _mm256_srli_epi32(key, 5)),
                         _mm256_sub_epi32(c31, _mm256_and_si256(key, c31)));
   const __m256i high =
       _mm256_sllv_epi32(_mm256_permutevar8x32_epi32(highSet, _mm256_srli_epi32(key, 13)),
                         _mm256_sub_epi32(c31, _mm256_and_si256(_mm256_srli_epi32(key, 8), c31)));
   return static_cast<uint32_t>(
       _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(low, high))));
}

} // namespace

void stepAvx2(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w, const Filter *filter)
{
   const __m256i rgb = _mm256_set1_epi32(0xffffff);
   uint32_t *col = row->col;
   uint32_t *weighted = row->weighted;
   int32_t l = 0;
   for (; l + 8 <= w; l += 8) {
      const __m256i p = _mm256_and_si256(load8(add + l), rgb);
      __m256i c = _mm256_add_epi32(load8(col + l), p);
      if (sub != nullptr) {
         c = _mm256_sub_epi32(c, _mm256_and_si256(load8(sub + l), rgb));
      }
      store8(col + l, c);
      store8(weighted + l,
             _mm256_sub_epi32(_mm256_add_epi32(load8(weighted + l), _mm256_slli_epi32(p, 4)), c));
   }
   for (; l < w; l++) {
      const uint32_t p = add[l] & 0xffffff;
      col[l] += p;
      if (sub != nullptr) {
         col[l] -= sub[l] & 0xffffff;
      }
      weighted[l] += 16 * p - col[l];
   }
   if (sub == nullptr) {
      return;
   }
   quadSums(weighted, row->quad, w);
   memset(row->marked, 0, sizeof row->marked);
   const __m256i lowSet = load8(filter->lowBytes);
   const __m256i highSet = load8(filter->highBytes);
   for (int32_t k = 16; k < w; k += 8) {
      uint32_t lanes = bytePass(row->quad, k, lowSet, highSet, row->keys);
      if (k + 8 > w) {
         lanes &= (1u << (w - k)) - 1;
      }
      // k is a multiple of 8: the lanes stay within one word.
      row->marked[k >> 6] |= static_cast<uint64_t>(lanes) << (k & 63);
   }
   // The few windows that passed keep their mark only when the key itself is in the filter.
   for (uint64_t &word : row->marked) {
      const int32_t base = static_cast<int32_t>(&word - row->marked) * 64;
      uint64_t kept = 0;
      for (uint64_t bits = word; bits != 0; bits &= bits - 1) {
         const int32_t at = __builtin_ctzll(bits);
         kept |= static_cast<uint64_t>(filterHas(filter, row->keys[base + at])) << at;
      }
      word = kept;
   }
}

} // namespace blitscan
