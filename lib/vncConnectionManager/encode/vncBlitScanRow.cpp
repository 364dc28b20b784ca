// The old-frame scan's row step four lanes at a time, the block key, and the choice of kernel.

#include "vncBlitScanRow.h"

#include <cstddef>
#include <cstring>
#include <emmintrin.h>

namespace blitscan {

namespace {

inline __m128i load4(const uint32_t *p)
{
   return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void store4(uint32_t *p, __m128i v)
{
   _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// out[j] = in[j] + .. + in[j + 3] for j in [0, w), four at a time.
void quadSums(const uint32_t *in, uint32_t *out, int32_t w)
{
   for (int32_t j = 0; j < w; j += 4) {
      store4(out + j, _mm_add_epi32(_mm_add_epi32(load4(in + j), load4(in + j + 1)),
                                    _mm_add_epi32(load4(in + j + 2), load4(in + j + 3))));
   }
}

// The sum of the 16 columns ending at each of the four lanes from k.
inline __m128i windowOf(const uint32_t *quad, int32_t k)
{
   return _mm_add_epi32(_mm_add_epi32(load4(quad + k - 15), load4(quad + k - 11)),
                        _mm_add_epi32(load4(quad + k - 7), load4(quad + k - 3)));
}

} // namespace

uint32_t blockKey(const uint8_t *pixels, int32_t stride, int32_t x, int32_t y)
{
   uint32_t weighted = 0;
   for (uint32_t r = 0; r < 16; r++) {
      const auto *row = reinterpret_cast<const uint32_t *>(
          pixels + static_cast<ptrdiff_t>(y + static_cast<int32_t>(r)) * stride +
          static_cast<ptrdiff_t>(x) * 4);
      uint32_t rowSum = 0;
      for (int32_t c = 0; c < 16; c++) {
         rowSum += row[c] & 0xffffff;
      }
      weighted += r * rowSum;
   }
   return key(weighted);
}

void filterClear(Filter *filter)
{
   memset(filter, 0, sizeof *filter);
}

void filterAdd(Filter *filter, uint32_t key)
{
   filter->bits[key >> 6] |= uint64_t{1} << (key & 63);
   const uint32_t low = key & 0xff;
   const uint32_t high = key >> 8;
   filter->lowBytes[low >> 5] |= 1u << (low & 31);
   filter->highBytes[high >> 5] |= 1u << (high & 31);
}

void start(Row *row)
{
   memset(row->col, 0, sizeof row->col);
   memset(row->weighted, 0, sizeof row->weighted);
}

// A new row of weight 15 joins, the others lose one each, the row of weight 0 leaves: the
// weighted sum gains 16 times the new pixel and loses the new column sum.
void stepSse2(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w, const Filter *filter)
{
   const __m128i rgb = _mm_set1_epi32(0xffffff);
   uint32_t *col = row->col;
   uint32_t *weighted = row->weighted;
   int32_t l = 0;
   for (; l + 4 <= w; l += 4) {
      const __m128i p = _mm_and_si128(load4(add + l), rgb);
      __m128i c = _mm_add_epi32(load4(col + l), p);
      if (sub != nullptr) {
         c = _mm_sub_epi32(c, _mm_and_si128(load4(sub + l), rgb));
      }
      store4(col + l, c);
      store4(weighted + l,
             _mm_sub_epi32(_mm_add_epi32(load4(weighted + l), _mm_slli_epi32(p, 4)), c));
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
   alignas(16) uint32_t keys[4];
   for (int32_t k = 16; k < w; k += 4) {
      const __m128i t = windowOf(row->quad, k);
      // key(): the low half of t * 0x9e3779b1 from 16-bit partial products.
      const __m128i m = _mm_set1_epi32(static_cast<int32_t>(0x9e3779b1u));
      const __m128i even = _mm_mul_epu32(t, m);
      const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(t, 32), m);
      const __m128i prod =
          _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
      _mm_store_si128(reinterpret_cast<__m128i *>(keys), _mm_srli_epi32(prod, 16));
      for (int32_t i = 0; i < 4 && k + i < w; i++) {
         if (filterHas(filter, keys[i])) {
            row->marked[(k + i) >> 6] |= uint64_t{1} << ((k + i) & 63);
         }
      }
   }
}

void step(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w, const Filter *filter)
{
   static const bool avx2 = __builtin_cpu_supports("avx2");
   if (avx2) {
      stepAvx2(row, add, sub, w, filter);
   } else {
      stepSse2(row, add, sub, w, filter);
   }
}

} // namespace blitscan
