/*
 * One row of the blit search's old-frame scan over a rectangle at most 256 pixels wide. Per
 * column the kernels keep, over the rectangle's last 16 rows, the sum of the pixels' low 24 bits
 * and the sum weighted by the row's place in those 16 (0 the oldest, 15 the newest); both wrap
 * modulo 2^32, and rows above the rectangle count as zero. A step brings them forward by a row
 * and marks the 16 x 16 windows ending on that row whose key (of the weighted sum, a function of
 * the window's content alone) is in a filter of 16-bit keys: a window equal to a block whose key
 * is in the filter is always marked, and only such windows are. The plain sum of a window is
 * formed on demand.
 */
#pragma once

#include <cstdint>

namespace blitscan {

constexpr int32_t kMaxWidth = 256;
constexpr int32_t kPad = 16; // lanes read and written past a row's width

struct Row {
   uint32_t col[kMaxWidth + kPad];
   uint32_t weighted[kMaxWidth + kPad];
   uint32_t quad[kMaxWidth + kPad]; // weighted[l] + .. + weighted[l + 3]
   uint32_t keys[kMaxWidth + kPad]; // of the windows ending on the last row (vector kernel)
   uint64_t marked[kMaxWidth / 64]; // bit l: the key of window l is in the filter
};

/*
 * A set of keys: one bit per key, and the bytes of the keys in two 256-bit sets (a key's low byte
 * in lowBytes, its high byte in highBytes) that a vector kernel tests in registers before it
 * reads the bit.
 */
struct Filter {
   uint64_t bits[65536 / 64];
   uint32_t lowBytes[8];
   uint32_t highBytes[8];
};

/* The filter bit of a window or block of the given weighted sum. */
inline uint32_t key(uint32_t weighted)
{
   return (weighted * 0x9e3779b1u) >> 16;
}

/* The sum of the window of columns l - 15 .. l ending on the last row stepped. */
inline uint32_t windowSum(const Row *row, int32_t l)
{
   uint32_t sum = 0;
   for (int32_t j = l - 15; j <= l; j++) {
      sum += row->col[j];
   }
   return sum;
}

/* Empties the filter. */
void filterClear(Filter *filter);

/* Adds a key (below 65536). */
void filterAdd(Filter *filter, uint32_t key);

inline bool filterHas(const Filter *filter, uint32_t key)
{
   return ((filter->bits[key >> 6] >> (key & 63)) & 1) != 0;
}

/* The key of the 16 x 16 block at (x, y) of a frame of 32-bit pixels. */
uint32_t blockKey(const uint8_t *pixels, int32_t stride, int32_t x, int32_t y);

/* Zeroes the column sums: the next row is the rectangle's first. */
void start(Row *row);

/*
 * Adds the w pixels of add to the columns and, when sub (the row 16 above) is not null, removes
 * its w pixels and marks the windows l in [16, w) against filter (bits past w and below 16
 * clear). With sub null nothing is marked and marked is left as it was; the first
 * 16 rows of a rectangle are stepped so. 1 <= w <= kMaxWidth.
 */
void step(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w, const Filter *filter);

/* The kernels step dispatches to; stepAvx2 needs a processor with AVX2. */
void stepSse2(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w, const Filter *filter);
void stepAvx2(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w, const Filter *filter);

} // namespace blitscan
