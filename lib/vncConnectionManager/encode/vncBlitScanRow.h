/*
 * One row of the blit search's old-frame scan over a rectangle at most 256 pixels wide: the
 * column sums of the rectangle's last 16 rows (low 24 bits of each pixel, sums wrap modulo 2^32)
 * are brought forward by a row, the 16 x 16 window sums ending on that row are formed, and the
 * windows whose sum may be a seed's are marked. A sum may be a seed's when it is not zero and
 * both of its 16-bit halves are set in the presence filter (65536 bits, bit b at word b / 64).
 * The marks are a superset for any filter holding fewer bits, so a caller may clear filter bits
 * while it walks them and test each mark again.
 */
#pragma once

#include <cstdint>

namespace blitscan {

constexpr int32_t kMaxWidth = 256;
constexpr int32_t kPad = 16; // lanes read and written past a row's width

struct Row {
   uint32_t col[kMaxWidth + kPad];
   uint32_t quad[kMaxWidth + kPad];  // col[l] + .. + col[l + 3]
   uint32_t sums[kMaxWidth + kPad];  // sums[l]: columns l - 15 .. l
   uint64_t marked[kMaxWidth / 64];               // bit l: window sums[l] may be a seed's
};

/* Zeroes the column sums: the next row is the rectangle's first. */
void start(Row *row);

/*
 * Adds the w pixels of add to the column sums and, when sub (the row 16 above) is not null,
 * subtracts its w pixels, forms sums[l] for l in [16, w) and marks them against filter. With
 * sub null nothing is marked and marked is left as it was. 1 <= w <= kMaxWidth.
 */
void step(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w, const uint64_t *filter);

/* The kernels step dispatches to; stepAvx2 needs a processor with AVX2. */
void stepSse2(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w,
              const uint64_t *filter);
void stepAvx2(Row *row, const uint32_t *add, const uint32_t *sub, int32_t w,
              const uint64_t *filter);

inline bool filterHas(const uint64_t *filter, uint32_t bit)
{
   return ((filter[bit >> 6] >> (bit & 63)) & 1) != 0;
}

inline bool mayBeSeed(const uint64_t *filter, uint32_t sum)
{
   return filterHas(filter, sum & 0xffff) && sum != 0 && filterHas(filter, sum >> 16);
}

} // namespace blitscan
