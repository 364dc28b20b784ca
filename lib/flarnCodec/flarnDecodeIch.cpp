// The indexed-colour tool in the slice decoder: ICH_INTRA codes every pixel through the palette
// bucket of its neighbourhood, ICH_INTER copies runs of a motion-compensated reference block and
// palette-codes the rest. Both may first move palette colours (colour-map updates).

#include "flarnSliceDecoder.h"

#include "flarnAdaptive.h"

#include "log.h"

#include <cstring>

namespace flarn {

namespace {

constexpr uint32_t kMaxCell = FlarnPalette::kCells - 1;

} // namespace

bool SliceDecoder::readColourUpdates(bool intra)
{
   uint64_t count = in_.eg(0) + 1;
   if (in_.bad() || count > FlarnPalette::kMaxUpdates) {
      return false;
   }
   uint32_t cells[FlarnPalette::kMaxUpdates];
   int32_t deltas[FlarnPalette::kMaxUpdates][3];
   for (uint32_t i = 0; i < count; i++) {
      uint64_t position = in_.eg(0);
      if (in_.bad() || position > kMaxCell) {
         return false;
      }
      cells[i] = palette_->takeListEntry(static_cast<uint32_t>(position));
      for (int p = 0; p < 3; p++) {
         int64_t d = in_.se();
         if (in_.bad() || d < -FlarnPalette::kMaxDelta || d > FlarnPalette::kMaxDelta) {
            return false;
         }
         deltas[i][p] = static_cast<int32_t>(d);
      }
   }
   for (uint32_t i = 0; i < count; i++) {
      if (palette_->shiftColour(cells[i], deltas[i])) {
         continue;
      }
      Warning("ICH colormap %d out of range %d %d %d -- likely corrupted bitstream\n", cells[i],
              cells[i] / 81, (cells[i] / 9) % 9, cells[i] % 9);
      Warning("ICH colormap idx %d/%d invalid %d %d %d", i, static_cast<uint32_t>(count),
              deltas[i][0], deltas[i][1], deltas[i][2]);
      if (intra) {
         return false;
      }
      break;
   }
   return true;
}

void SliceDecoder::neighbourGrid(uint16_t grid[17][18])
{
   FlarnPalette::neighbourGrid(currentBlock(), stride_, planeSize_, y_ > 0, x_ > 0,
                               x_ + 1 < blocksPerRow_, grid);
}

bool SliceDecoder::ichIntra()
{
   if ((flagsOf(word_) & 1) && !readColourUpdates(true)) {
      return false;
   }
   uint16_t grid[17][18];
   neighbourGrid(grid);
   uint8_t *plane0 = currentBlock();
   uint8_t *plane1 = plane0 + planeSize_;
   uint8_t *plane2 = plane1 + planeSize_;
   uint32_t remaining = kBlockPositions;
   uint32_t pending = readRun(in_, ichIntraRun_, remaining);
   for (uint32_t y = 0; y < 16; y++) {
      // The row above is known: only the left neighbour chains the pixels of a row.
      uint16_t above[16];
      for (uint32_t x = 0; x < 16; x++) {
         above[x] = FlarnPalette::aboveHash(grid[y][x + 1], grid[y][x], grid[y][x + 2]);
      }
      uint32_t left = grid[y + 1][0];
      uint64_t rowAt = uint64_t{y} * stride_;
      for (uint32_t x = 0; x < 16; x++) {
         uint32_t key = FlarnPalette::keyFrom(above[x], left);
         uint32_t cell;
         if (pending > 0) {
            cell = palette_->firstCell(key);
            pending--;
         } else {
            uint64_t symbol = in_.eg(0) + 1;
            if (in_.bad() || !palette_->lookupSymbol(key, symbol, &cell)) {
               return fail("ICH residual out of range\n");
            }
            remaining--;
            pending = remaining > 0 ? readRun(in_, ichIntraRun_, remaining) : 0;
         }
         const uint8_t *colour = palette_->colour(cell);
         plane0[rowAt + x] = colour[0];
         plane1[rowAt + x] = colour[1];
         plane2[rowAt + x] = colour[2];
         grid[y + 1][x + 1] = static_cast<uint16_t>(cell);
         left = cell;
      }
   }
   return !in_.bad() && completeBlock(true);
}

bool SliceDecoder::ichInter()
{
   uint32_t flags = flagsOf(word_);
   if ((flags & 1) && !readColourUpdates(false)) {
      return false;
   }
   if ((flags & 2) && !readMotionVector(mv_)) {
      return false;
   }
   const uint8_t *reference = referenceAt(mv_);
   uint8_t *block = currentBlock();
   uint32_t remaining = kBlockPositions;
   uint32_t pending = readRun(in_, ichInterRun_, remaining);
   if (pending == kBlockPositions) {
      copyBlock(reference, block);
      return !in_.bad() && completeBlock(true);
   }
   uint16_t grid[17][18];
   neighbourGrid(grid);
   uint32_t state = ichInterIndex_;
   for (uint32_t p = 0; p < kBlockPositions; p++) {
      uint32_t x = p % 16, y = p / 16;
      uint64_t at = y * stride_ + x;
      uint32_t cell;
      if (pending > 0) {
         for (uint32_t plane = 0; plane < 3; plane++) {
            block[planeOffset(plane) + at] = reference[planeOffset(plane) + at];
         }
         cell = FlarnPalette::cellOf(block[at], block[planeOffset(1) + at],
                                     block[planeOffset(2) + at]);
         pending--;
      } else {
         uint32_t key = FlarnPalette::bucketKey(grid[y][x + 1], grid[y][x], grid[y][x + 2],
                                                grid[y + 1][x]);
         uint64_t symbol = in_.eg(floorLog2(state));
         if (in_.bad()) {
            return false;
         }
         if (symbol == 0) {
            cell = palette_->firstCell(key);
         } else if (!palette_->lookupSymbol(key, symbol, &cell)) {
            return fail("ICH residual out of range\n");
         }
         state = static_cast<uint32_t>((symbol + 3 * uint64_t{state}) / 4);
         const uint8_t *colour = palette_->colour(cell);
         for (uint32_t plane = 0; plane < 3; plane++) {
            block[planeOffset(plane) + at] = colour[plane];
         }
         remaining--;
         pending = remaining > 0 ? readRun(in_, ichInterRun_, remaining) : 0;
      }
      grid[y + 1][x + 1] = static_cast<uint16_t>(cell);
   }
   ichInterIndex_ = state;
   return !in_.bad() && completeBlock(true);
}

} // namespace flarn
