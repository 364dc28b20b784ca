// Helpers shared by the bitmask sources: bit access, the linear-index division and bit scans.
#pragma once

#include "vncBitmask.h"

namespace bitmask {

inline uint32_t blockSize(const VNCBitmask *bm)
{
   return 1u << bm->log2BlockSize;
}

inline uint32_t &word(VNCBitmask *bm, uint32_t col, uint32_t row)
{
   return bm->words[row * bm->pitch + (col >> 5)];
}

inline uint32_t word(const VNCBitmask *bm, uint32_t col, uint32_t row)
{
   return bm->words[row * bm->pitch + (col >> 5)];
}

inline bool test(const VNCBitmask *bm, uint32_t col, uint32_t row)
{
   return (word(bm, col, row) >> (col & 31)) & 1;
}

// Row of a linear index with the precomputed multiply-and-shift division by rowBits.
inline uint32_t rowOf(const VNCBitmask *bm, uint32_t index)
{
   uint64_t q = (static_cast<uint64_t>(bm->divMagic) * index) >> 32;
   return static_cast<uint32_t>((q + (index & bm->divAdd)) >> bm->divShift);
}

inline void split(const VNCBitmask *bm, int32_t index, int32_t *col, int32_t *row)
{
   uint32_t r = rowOf(bm, static_cast<uint32_t>(index));
   *row = static_cast<int32_t>(r);
   *col = index - static_cast<int32_t>(r * bm->rowBits);
}

// The first set bit after cursor among the words [0, endWord); -1 when there is none. A cursor of
// 2147483647 wraps to a negative start and finds nothing.
inline int32_t nextSetBit(const VNCBitmask *bm, int32_t cursor, uint32_t endWord)
{
   int32_t start = static_cast<int32_t>(static_cast<uint32_t>(cursor) + 1);
   if (start < 0) {
      return -1;
   }
   uint32_t w = static_cast<uint32_t>(start) >> 5;
   if (w >= endWord) {
      return -1;
   }
   uint32_t bits = bm->words[w] & (~0u << (start & 31));
   while (bits == 0) {
      if (++w >= endWord) {
         return -1;
      }
      bits = bm->words[w];
   }
   return static_cast<int32_t>(w * 32 + static_cast<uint32_t>(__builtin_ctz(bits)));
}

// Bits [lo, hi) of a word, 0 <= lo < hi <= 32.
inline uint32_t bitRange(uint32_t lo, uint32_t hi)
{
   uint32_t upper = hi >= 32 ? ~0u : (1u << hi) - 1;
   return upper & ~((1u << lo) - 1);
}

// Block columns or rows [first, last) touched by pixels [p, p + len), clipped to [0, count).
struct Span {
   int64_t first;
   int64_t last;
   bool empty() const { return first >= last; }
};

inline Span touched(int64_t p, int64_t len, uint32_t log2, uint32_t count)
{
   if (len <= 0) {
      return {0, 0};
   }
   int64_t size = int64_t{1} << log2;
   int64_t first = p >> log2; // floor for negative p
   int64_t last = (p + len + size - 1) >> log2;
   if (first < 0) {
      first = 0;
   }
   if (last > count) {
      last = count;
   }
   return {first, last};
}

// Sets or clears blocks [col, col + n) of one row.
void setSpan(VNCBitmask *bm, uint32_t col, uint32_t row, uint32_t n, bool value);

} // namespace bitmask
