// Block bitmasks: iterators over runs and blocks, destructive rectangle iteration, bounds.

#include "vncBitmaskInt.h"

#include <algorithm>
#include <climits>

using namespace bitmask;

namespace {

// Length of the run of set bits starting at bit `bit` of a word.
uint32_t onesFrom(uint32_t word, uint32_t bit)
{
   // The complement turns the end of the run into the lowest one: for word 0x70 and bit 4, ~7 has
   // 3 trailing zeros, a run of 3. It is zero only for a full word read from bit 0, where
   // __builtin_ctz would be undefined.
   uint32_t shifted = ~(word >> bit);
   return shifted == 0 ? 32 - bit : std::min<uint32_t>(__builtin_ctz(shifted), 32 - bit);
}

// The run starting at the set block of linear index first, continuing into following words of
// the same row while they lie at or before lastWord. Returns its length.
uint32_t runFrom(const VNCBitmask *bm, int32_t first, int32_t col, uint32_t lastWord)
{
   uint32_t w = static_cast<uint32_t>(first) >> 5;
   uint32_t bit = static_cast<uint32_t>(first) & 31;
   uint32_t len = onesFrom(bm->words[w], bit);
   // Goes on only while the run reaches the very end of word w: from bit 30 with length 2, 30 + 2
   // == 32. The column test keeps it in its row, since after a row's last word comes the first
   // word of the row below.
   while (bit + len == 32 * (w - (static_cast<uint32_t>(first) >> 5) + 1) &&
          static_cast<uint32_t>(col) + len < bm->cols && w + 1 <= lastWord) {
      w++;
      uint32_t more = onesFrom(bm->words[w], 0);
      if (more == 0) {
         break;
      }
      len += more;
   }
   return len;
}

Rect spanRect(const VNCBitmask *bm, int32_t col, int32_t row, int32_t n)
{
   // The size is 64-bit so that the products cannot overflow before the clip. The clip matters for
   // a partial last block: with 16-pixel blocks and a width of 100, column 6 covers pixels 96 to
   // 100, not 112.
   int64_t size = blockSize(bm);
   return Rect{static_cast<int32_t>(col * size), static_cast<int32_t>(row * size),
               static_cast<int32_t>(std::min<int64_t>((col + n) * size, bm->width)),
               static_cast<int32_t>(std::min<int64_t>((row + 1) * size, bm->height))};
}

Rect blockRect(const VNCBitmask *bm, int64_t left, int64_t top, int64_t right, int64_t bottom)
{
   int64_t size = blockSize(bm);
   return Rect{static_cast<int32_t>(left * size), static_cast<int32_t>(top * size),
               static_cast<int32_t>(std::min<int64_t>(right * size, bm->width)),
               static_cast<int32_t>(std::min<int64_t>(bottom * size, bm->height))};
}

// The first set column of a row in the scan direction, or -1.
int32_t firstInRow(const VNCBitmask *bm, uint32_t row, bool leftToRight)
{
   // Looks at whole words and never at cols, so it relies on the bits past the last column being
   // clear. For a word of 0x70 it finds bit 4 from the left and bit 6 from the right.
   const uint32_t *w = bm->words + row * bm->pitch;
   if (leftToRight) {
      for (uint32_t i = 0; i < bm->pitch; i++) {
         if (w[i] != 0) {
            return static_cast<int32_t>(i * 32 + __builtin_ctz(w[i]));
         }
      }
   } else {
      for (uint32_t i = bm->pitch; i-- > 0;) {
         if (w[i] != 0) {
            return static_cast<int32_t>(i * 32 + 31 - __builtin_clz(w[i]));
         }
      }
   }
   return -1;
}

bool allSet(const VNCBitmask *bm, uint32_t row, int64_t l, int64_t h)
{
   for (int64_t c = l; c < h; c++) {
      if (!test(bm, static_cast<uint32_t>(c), row)) {
         return false;
      }
   }
   return true;
}

} // namespace

extern "C" {

// The cursor is the linear index of the last block handed out, so -1 starts a walk. At the end it
// becomes INT32_MAX, which nextSetBit wraps to a negative start, so further calls keep returning
// false.
bool VNCBitmask_IterateBlockIndexSpan(const VNCBitmask *bm, int32_t *cursor, int32_t *col,
                                      int32_t *row, int32_t *n)
{
   int32_t first = nextSetBit(bm, *cursor, bm->wordCount);
   if (first < 0) {
      *cursor = INT32_MAX;
      return false;
   }
   split(bm, first, col, row);
   uint32_t len = runFrom(bm, first, *col, bm->wordCount - 1);
   *n = static_cast<int32_t>(len);
   *cursor = first + static_cast<int32_t>(len) - 1;
   return true;
}

// Like VNCBitmask_IterateBlockIndexSpan, but stops before the linear index end, which is
// exclusive. walk() passes the bound of a band's right edge here and may move the cursor back to
// get the rest of a run again.
bool VNCBitmask_TrailingIterateBlockIndexSpan(const VNCBitmask *bm, int32_t *cursor, int32_t end,
                                              int32_t *col, int32_t *row, int32_t *n)
{
   if (*cursor >= end || end <= 0) {
      *cursor = end;
      return false;
   }
   uint32_t stopWord = static_cast<uint32_t>(end - 1) >> 5;
   int32_t first = nextSetBit(bm, *cursor, std::min(stopWord + 1, bm->wordCount));
   if (first < 0) {
      *cursor = end;
      return false;
   }
   // The search goes by whole words, so it can find a block beyond the bound: with end 40 and
   // block 45 set, both lie in word 1.
   if (first >= end) {
      *cursor = end - 1; // a run of no blocks
      return false;
   }
   split(bm, first, col, row);
   int64_t len = runFrom(bm, first, *col, stopWord);
   // runFrom also stops only at word ends: with end 40, a run of blocks 36 to 45 is cut from 10 to
   // 4.
   len = std::min<int64_t>(len, static_cast<int64_t>(end) - first);
   *n = static_cast<int32_t>(len);
   *cursor = first + static_cast<int32_t>(len) - 1;
   return true;
}

// Serves as an exclusive end as it is, and as a starting cursor once 1 is subtracted.
int32_t VNCBitmask_GetIterBound(const VNCBitmask *bm, uint32_t col, uint32_t row)
{
   return static_cast<int32_t>(row * bm->rowBits + col);
}

// Hands out the set blocks in groups of 16: col and row are those of the group's first block, set
// or not, and bit i of bits stands for the block i columns further. At the end the cursor is left
// unchanged.
bool VNCBitmask_IterateBlockIndexSpan16(const VNCBitmask *bm, int32_t *cursor, int32_t *col,
                                        int32_t *row, uint16_t *bits)
{
   int32_t start = static_cast<int32_t>(static_cast<uint32_t>(*cursor) + 1);
   if (start < 0) {
      return false;
   }
   const auto *halves = reinterpret_cast<const uint16_t *>(bm->words);
   uint32_t count = 2 * bm->wordCount;
   uint32_t g = static_cast<uint32_t>(start) >> 4;
   // Drops the blocks up to the cursor, in the first group only: cursor 20 gives start 21, group 1
   // and mask 0xffe0, which hides blocks 16 to 20.
   uint16_t skipMask = static_cast<uint16_t>(0xffffu << (start & 15));
   for (; g < count; g++, skipMask = 0xffff) {
      uint16_t v = halves[g] & skipMask;
      if (v != 0) {
         split(bm, static_cast<int32_t>(g * 16), col, row);
         *bits = v;
         *cursor = static_cast<int32_t>(g * 16 + 15);
         return true;
      }
   }
   return false;
}

bool VNCBitmask_IterateSpans(const VNCBitmask *bm, int32_t *cursor, Rect *rect)
{
   int32_t col;
   int32_t row;
   int32_t n;
   if (!VNCBitmask_IterateBlockIndexSpan(bm, cursor, &col, &row, &n)) {
      return false;
   }
   *rect = spanRect(bm, col, row, n);
   return true;
}

bool VNCBitmask_IterateSpansR(const VNCBitmask *bm, int32_t *cursor, Rect *rect)
{
   return VNCBitmask_IterateSpans(bm, cursor, rect);
}

bool VNCBitmask_IterateSpansBounded(const VNCBitmask *bm, int32_t maxWidth, int32_t *cursor,
                                    Rect *rect)
{
   int32_t col;
   int32_t row;
   int32_t n;
   int32_t start = *cursor;
   if (!VNCBitmask_IterateBlockIndexSpan(bm, &start, &col, &row, &n)) {
      *cursor = start;
      return false;
   }
   // At least one block is returned, even when maxWidth is smaller than a block.
   int32_t limit = std::max(maxWidth >> bm->log2BlockSize, 1);
   if (n > limit) {
      // Moves the cursor back to the last block returned, so the next call resumes inside the run:
      // for blocks 0 to 4 and a limit of 2, it goes from 4 to 1.
      start -= n - limit;
      n = limit;
   }
   *cursor = start;
   *rect = spanRect(bm, col, row, n);
   return true;
}

// When nothing is left the cursor becomes -1, so another call starts over from the first block,
// unlike the span iterators, which stay at the end.
bool VNCBitmask_FindNextSetBlockIndex(const VNCBitmask *bm, int32_t *cursor, int32_t *col,
                                      int32_t *row)
{
   int32_t index = nextSetBit(bm, *cursor, bm->wordCount);
   *cursor = index;
   if (index < 0) {
      return false;
   }
   split(bm, index, col, row);
   return true;
}

bool VNCBitmask_FindNextSetBlock(const VNCBitmask *bm, int32_t *cursor, int32_t *x, int32_t *y)
{
   int32_t col;
   int32_t row;
   if (!VNCBitmask_FindNextSetBlockIndex(bm, cursor, &col, &row)) {
      return false;
   }
   *x = col << bm->log2BlockSize;
   *y = row << bm->log2BlockSize;
   return true;
}

// Finds the k-th set block after the cursor, counting from 1; k of 0 finds nothing. A failure
// resets the cursor to -1 and leaves x and y untouched.
bool VNCBitmask_FindNextNthSetBlock(const VNCBitmask *bm, uint32_t k, int32_t *cursor, int32_t *x,
                                    int32_t *y)
{
   int32_t start = static_cast<int32_t>(static_cast<uint32_t>(*cursor) + 1);
   if (k == 0 || start < 0) {
      *cursor = -1;
      return false;
   }
   uint32_t w = static_cast<uint32_t>(start) >> 5;
   uint32_t bits = w < bm->wordCount ? bm->words[w] & (~0u << (start & 31)) : 0;
   uint32_t remaining = k;
   // The step loads the next word only after checking its index, and the continue below runs it
   // too.
   for (; w < bm->wordCount; bits = ++w < bm->wordCount ? bm->words[w] : 0) {
      uint32_t count = static_cast<uint32_t>(__builtin_popcount(bits));
      if (count < remaining) {
         remaining -= count;
         continue;
      }
      // Each pass clears the lowest set bit, so the wanted one ends up lowest: for bits 0x2c and
      // remaining 3, bits 2 and 3 go and bit 5 is the answer.
      for (; remaining > 1; remaining--) {
         bits &= bits - 1;
      }
      int32_t index = static_cast<int32_t>(w * 32 + __builtin_ctz(bits));
      int32_t col;
      int32_t row;
      split(bm, index, &col, &row);
      *cursor = index;
      *x = col << bm->log2BlockSize;
      *y = row << bm->log2BlockSize;
      return true;
   }
   *cursor = -1;
   return false;
}

// The spans are added to what region already holds; it is not emptied first.
void VNCBitmask_CopyToRegion(const VNCBitmask *bm, miRegion *region)
{
   int32_t cursor = -1;
   Rect rect;
   while (VNCBitmask_IterateSpans(bm, &cursor, &rect)) {
      miApplyRect(region, region, &rect, miUnion);
   }
}

// Returns a rectangle of set blocks and clears it. The cursor stays at its top left block: blocks
// of lower rows that did not fit the shape have higher indexes, so later calls still reach them.
bool VNCBitmask_DestructiveIterateBounded(VNCBitmask *bm, int32_t *cursor, int32_t maxSize,
                                          Rect *rect)
{
   int32_t index = nextSetBit(bm, *cursor, bm->wordCount);
   *cursor = index;
   if (index < 0) {
      return false;
   }
   int32_t col;
   int32_t row;
   split(bm, index, &col, &row);
   int64_t m = maxSize >> bm->log2BlockSize;
   int64_t w = 1;
   // The width is settled before the height. Both stop below m but are at least 1: with 16-pixel
   // blocks and maxSize 64, m is 4 and the rectangle spans at most 3 blocks each way.
   while (col + w < bm->cols && test(bm, static_cast<uint32_t>(col + w), row) && w + 1 < m) {
      w++;
   }
   int64_t h = 1;
   while (row + h < bm->rows && h + 1 < m &&
          allSet(bm, static_cast<uint32_t>(row + h), col, col + w)) {
      h++;
   }
   *rect = blockRect(bm, col, row, col + w, row + h);
   VNCBitmask_ClearRectangle(bm, rect);
   return true;
}

bool VNCBitmask_DestructiveIterateBoundedR(VNCBitmask *bm, int32_t *cursor, int32_t maxSize,
                                           Rect *rect)
{
   return VNCBitmask_DestructiveIterateBounded(bm, cursor, maxSize, rect);
}

// Takes the first run of the first non-empty row in the scan direction, extends it over following
// rows and clears the result. Without the matching flags the scan goes upwards and from right to
// left.
bool VNCBitmask_DestructiveIterateDirection(VNCBitmask *bm, uint32_t flags, int32_t *cursor,
                                            Rect *rect)
{
   const bool down = (flags & VNCBITMASK_DIR_TOP_DOWN) != 0;
   const bool leftToRight = (flags & VNCBITMASK_DIR_RIGHTWARD) != 0;
   const bool horizontal = (flags & (VNCBITMASK_DIR_LEFTWARD | VNCBITMASK_DIR_RIGHTWARD)) != 0;
   const int64_t step = down ? 1 : -1;
   const int64_t rows = bm->rows;
   int64_t row;
   if (*cursor == -1) {
      row = down ? 0 : rows - 1;
   } else {
      // Resumes in the row of the last rectangle, not after it, because that row may hold further
      // runs.
      row = static_cast<uint32_t>(*cursor) / 32 / std::max(bm->pitch, 1u);
   }
   int32_t found = -1;
   for (; row >= 0 && row < rows; row += step) {
      found = firstInRow(bm, static_cast<uint32_t>(row), leftToRight);
      if (found >= 0) {
         break;
      }
   }
   if (found < 0) {
      *cursor = -1;
      return false;
   }
   *cursor = VNCBitmask_GetIterBound(bm, static_cast<uint32_t>(found), static_cast<uint32_t>(row));
   const uint32_t r = static_cast<uint32_t>(row);
   int64_t l = found;
   int64_t h = found + 1;
   // found is the end of the run met first, so the run can only grow away from it.
   if (leftToRight) {
      while (h < bm->cols && test(bm, static_cast<uint32_t>(h), r)) {
         h++;
      }
   } else {
      while (l > 0 && test(bm, static_cast<uint32_t>(l - 1), r)) {
         l--;
      }
   }
   // With a horizontal flag a row joins only if its own first set block is in this column.
   // Scanning rightward, a run at columns 2 to 4 is not extended into a row set from 1 to 4, whose
   // block 1 would otherwise be passed over.
   const int64_t leading = leftToRight ? l : h - 1;
   int64_t top = row;
   int64_t bottom = row + 1; // exclusive, in row order
   for (int64_t next = row + step; next >= 0 && next < rows; next += step) {
      uint32_t nr = static_cast<uint32_t>(next);
      if (!allSet(bm, nr, l, h) || (horizontal && firstInRow(bm, nr, leftToRight) != leading)) {
         break;
      }
      // Going up lowers top and going down raises bottom, so the rectangle is well ordered either
      // way.
      top = std::min(top, next);
      bottom = std::max(bottom, next + 1);
   }
   *rect = blockRect(bm, l, top, h, bottom);
   VNCBitmask_ClearRectangle(bm, rect);
   return true;
}

bool VNCBitmask_DestructiveIterateDirectionR(VNCBitmask *bm, uint32_t flags, int32_t *cursor,
                                             Rect *rect)
{
   return VNCBitmask_DestructiveIterateDirection(bm, flags, cursor, rect);
}

bool VNCBitmask_GetBounds(const VNCBitmask *bm, Rect *rect)
{
   int64_t firstRow = -1;
   int64_t lastRow = -1;
   int64_t minCol = INT64_MAX;
   int64_t maxEnd = -1;
   for (uint32_t r = 0; r < bm->rows; r++) {
      int32_t left = firstInRow(bm, r, true);
      if (left < 0) {
         continue;
      }
      if (firstRow < 0) {
         firstRow = r;
      }
      lastRow = r;
      minCol = std::min<int64_t>(minCol, left);
      // The last set column plus one, since blockRect takes exclusive ends.
      maxEnd = std::max<int64_t>(maxEnd, firstInRow(bm, r, false) + 1);
   }
   if (firstRow < 0) {
      *rect = Rect{0, 0, 0, 0};
      return false;
   }
   *rect = blockRect(bm, minCol, firstRow, maxEnd, lastRow + 1);
   return true;
}

bool VNCBitmask_GetBoundsR(const VNCBitmask *bm, Rect *rect)
{
   return VNCBitmask_GetBounds(bm, rect);
}

// The result is in whole blocks and can reach outside rect: with 16-pixel blocks, a rect from 20
// to 30 that touches set block 1 gives 16 to 32, clipped only to the bitmap's area.
bool VNCBitmask_GetBoundsWithinRect(const VNCBitmask *bm, const Rect *rect, Rect *out)
{
   Span cols = touched(rect->left, static_cast<int64_t>(rect->right) - rect->left,
                       bm->log2BlockSize, bm->cols);
   Span rows = touched(rect->top, static_cast<int64_t>(rect->bottom) - rect->top, bm->log2BlockSize,
                       bm->rows);
   int64_t l = INT64_MAX;
   int64_t t = -1;
   int64_t h = -1;
   int64_t b = -1;
   for (int64_t r = rows.first; r < rows.last && !cols.empty(); r++) {
      for (int64_t c = cols.first; c < cols.last; c++) {
         if (test(bm, static_cast<uint32_t>(c), static_cast<uint32_t>(r))) {
            l = std::min(l, c);
            h = std::max(h, c + 1);
            if (t < 0) {
               t = r;
            }
            b = r + 1;
         }
      }
   }
   if (t < 0) {
      *out = Rect{0, 0, 0, 0};
      return false;
   }
   *out = blockRect(bm, l, t, h, b);
   return true;
}

// Reduces the bitmap to an 8 by 8 grid, one bit per cell with the rows in successive bytes. Blocks
// count by their top left pixel, so different bitmaps can share a value.
uint64_t VNCBitmask_GetFingerprint(const VNCBitmask *bm)
{
   // Rounding up keeps cell numbers at 7 or less: a width of 100 gives cells of 13 pixels, and 99
   // / 13 is 7.
   uint32_t cellW = (bm->width + 7) / 8;
   uint32_t cellH = (bm->height + 7) / 8;
   uint64_t print = 0;
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   int32_t n;
   while (VNCBitmask_IterateBlockIndexSpan(bm, &cursor, &col, &row, &n)) {
      uint32_t size = blockSize(bm);
      uint32_t cellRow = static_cast<uint32_t>(row) * size / cellH;
      uint32_t from = static_cast<uint32_t>(col) * size / cellW;
      uint32_t to = static_cast<uint32_t>(col + n - 1) * size / cellW;
      for (uint32_t c = from; c <= to; c++) {
         print |= uint64_t{1} << (cellRow * 8 + c);
      }
   }
   return print;
}

} // extern "C"
