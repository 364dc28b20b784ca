// The bitmask wire form of dense bit strings.

#include "vncBitmaskSerialize.h"

#include "vncBitmask.h"

#include "vncBitmaskRuns.h"

#include <algorithm>
#include <cstring>

using namespace bitmaskwire;

extern "C" uint32_t VNCBitmask_GetSerializedMaskSizeBound(uint32_t n)
{
   // Runs of 2 are the dearest, at 3 bits for 2 blocks, so n blocks need at most about 3n / 16
   // bytes. For n = 16 that is 25 bits with the first-value bit, and the bound is 12 bytes. The
   // 64-bit product keeps a large n from overflowing.
   return static_cast<uint32_t>(((3 * uint64_t{n} + 1) >> 4) + 9);
}

extern "C" uint32_t VNCBitmask_SerializeMask(const uint32_t *words, uint32_t n, uint8_t *out,
                                             uint32_t outSize)
{
   auto bitAt = [words](uint64_t j) { return ((words[j / 32] >> (j % 32)) & 1) != 0; };
   // bitAt(0) is evaluated even when n is 0, so words must have a readable first word.
   return writeRuns(bitAt(0), n, bitAt, out, outSize);
}

extern "C" uint32_t VNCBitmask_DeserializeMask(uint32_t *words, uint32_t n, const uint8_t *data,
                                               uint32_t length)
{
   // Needed because only runs of ones are written below. It clears whole bytes, not words: 5 bytes
   // for n = 40.
   memset(words, 0, (uint64_t{n} + 7) / 8);
   uint64_t bits = 0;
   readRuns(
      data, length, n,
      [words](uint64_t first, uint64_t count) {
         for (uint64_t j = first; j < first + count; j++) {
            words[j / 32] |= 1u << (j % 32);
         }
      },
      &bits);
   // Unlike VNCBitmask_DeserializeXYWH, a last run that goes past n is cut and not reported.
   return static_cast<uint32_t>((bits + 7) / 8);
}

namespace {

// The blocks of bm touched by a pixel rectangle, clipped to its area.
struct BlockRange {
   uint32_t col0 = 0, row0 = 0, cols = 0, rows = 0;
   uint64_t count() const { return uint64_t{cols} * rows; }
};

BlockRange touched(const VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h)
{
   const int64_t size = int64_t{1} << bm->log2BlockSize;
   auto span = [size](int64_t start, int64_t extent, uint32_t limit, uint32_t *first) {
      // Rounds down for negative starts too, where plain division would round towards zero: -20
      // with 16-pixel blocks gives -2.
      int64_t lo = start >= 0 ? start / size : -((-start + size - 1) / size);
      int64_t hi = extent > 0 ? (start + extent + size - 1) / size : lo;
      lo = std::max<int64_t>(lo, 0);
      hi = std::min<int64_t>(hi, limit);
      *first = static_cast<uint32_t>(std::min<int64_t>(lo, limit));
      return static_cast<uint32_t>(hi > lo ? hi - lo : 0);
   };
   BlockRange r;
   r.cols = span(x, w, bm->cols, &r.col0);
   r.rows = span(y, h, bm->rows, &r.row0);
   if (r.cols == 0 || r.rows == 0) {
      r.cols = r.rows = 0;
   }
   return r;
}

} // namespace

extern "C" uint32_t VNCBitmask_GetSerializedSizeBound(const VNCBitmask *bm)
{
   // Also enough for VNCBitmask_SerializeXYWH, whose clipped rectangle never holds more blocks
   // than the bitmap.
   return VNCBitmask_GetSerializedMaskSizeBound(bm->cols * bm->rows);
}

extern "C" uint32_t VNCBitmask_SerializeXYWH(const VNCBitmask *bm, int32_t x, int32_t y,
                                             int32_t w, int32_t h, uint8_t *out,
                                             uint32_t outSize)
{
   BlockRange r = touched(bm, x, y, w, h);
   // For a non-empty range this is its block 0. The two must agree, or writeRuns would end a first
   // run of length 0 and encode 0 - 1.
   uint32_t firstCol = static_cast<uint32_t>(std::max(0, x >> bm->log2BlockSize));
   uint32_t firstRow = static_cast<uint32_t>(std::max(0, y >> bm->log2BlockSize));
   bool first = firstCol < bm->cols && firstRow < bm->rows &&
                VNCBitmask_TestBlock(bm, firstCol, firstRow);
   return writeRuns(
      first, r.count(),
      [bm, &r](uint64_t i) {
         return VNCBitmask_TestBlock(bm, r.col0 + static_cast<uint32_t>(i % r.cols),
                                     r.row0 + static_cast<uint32_t>(i / r.cols));
      },
      out, outSize);
}

extern "C" uint32_t VNCBitmask_Serialize(const VNCBitmask *bm, uint8_t *out, uint32_t outSize)
{
   return VNCBitmask_SerializeXYWH(bm, 0, 0, static_cast<int32_t>(bm->width),
                                   static_cast<int32_t>(bm->height), out, outSize);
}

extern "C" uint32_t VNCBitmask_DeserializeXYWH(VNCBitmask *bm, int32_t x, int32_t y, int32_t w,
                                               int32_t h, const uint8_t *data, uint32_t length)
{
   // readRuns reports only the runs of ones, so the zeros come from this clearing. It is not
   // undone when the call fails.
   VNCBitmask_ClearXYWH(bm, x, y, w, h);
   BlockRange r = touched(bm, x, y, w, h);
   uint64_t bits = 0;
   bool exact = readRuns(
      data, length, r.count(),
      [bm, &r](uint64_t first, uint64_t count) {
         // A run may cross rows of the range, so it is set row by row: with 5 columns, 9 blocks
         // from position 3 become spans of 2, 5 and 2.
         while (count > 0) {
            uint32_t col = static_cast<uint32_t>(first % r.cols);
            uint32_t row = static_cast<uint32_t>(first / r.cols);
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, r.cols - col));
            VNCBitmask_SetBlockSpan(bm, r.col0 + col, r.row0 + row, n);
            first += n;
            count -= n;
         }
      },
      &bits);
   // A run longer than the blocks left makes the result kNoResult, although the blocks decoded so
   // far stay set.
   return exact ? static_cast<uint32_t>((bits + 7) / 8) : kNoResult;
}

extern "C" uint32_t VNCBitmask_Deserialize(VNCBitmask *bm, const uint8_t *data, uint32_t length)
{
   return VNCBitmask_DeserializeXYWH(bm, 0, 0, static_cast<int32_t>(bm->width),
                                     static_cast<int32_t>(bm->height), data, length);
}
