// The ICH palette tables and their update rules.

#include "flarnPalette.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace flarn {

namespace {

constexpr uint32_t kSeedCellA = 40;
constexpr uint32_t kSeedCellB = 688;

} // namespace

FlarnPalette::FlarnPalette()
{
   for (uint32_t j = 0; j < kCells; j++) {
      uint32_t d[3] = {j / 81, (j / 9) % 9, j % 9};
      for (int p = 0; p < 3; p++) {
         colours_[j][p] = static_cast<uint8_t>(std::min(32 * d[p], 255u));
      }
      colours_[j][3] = 0;
      list_[j] = static_cast<uint16_t>(j);
      positions_[j] = static_cast<uint16_t>(j);
   }
   for (uint16_t *near : near_) {
      near[0] = 0;
   }
   for (uint32_t j = 0; j < kCells; j++) {
      addToBucket(bucketKey(j, j, j, j), j);
   }
   for (uint32_t k = 0; k < kBuckets; k++) {
      addToBucket(k, kSeedCellA);
      addToBucket(k, kSeedCellB);
   }
}

void FlarnPalette::addToBucket(uint32_t key, uint32_t cell)
{
   uint32_t count = near_[key][0];
   if (count < kBucketSlots) {
      slot(key, count) = static_cast<uint16_t>(cell);
      near_[key][0] = static_cast<uint16_t>(count + 1);
   } else {
      slot(key, kBucketReplaceSlot) = static_cast<uint16_t>(cell);
   }
}

uint32_t FlarnPalette::takeListEntry(uint32_t position)
{
   uint32_t cell = list_[position];
   std::swap(list_[position], list_[position / 2]);
   positions_[list_[position]] = static_cast<uint16_t>(position);
   positions_[list_[position / 2]] = static_cast<uint16_t>(position / 2);
   return cell;
}

bool FlarnPalette::lookupSymbolFar(uint32_t key, uint64_t i, uint32_t *cell)
{
   uint32_t count = near_[key][0];
   if (i < count) {
      uint32_t k = static_cast<uint32_t>(i);
      *cell = slot(key, k);
      std::swap(slot(key, k), slot(key, k / 2));
      return true;
   }
   uint64_t g = i - count;
   if (g >= kCells) {
      return false;
   }
   *cell = list_[g];
   addToBucket(key, *cell);
   takeListEntry(static_cast<uint32_t>(g));
   return true;
}

void FlarnPalette::neighbourGrid(const uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance,
                                 bool haveTop, bool haveLeft, bool haveRight, uint16_t grid[17][18])
{
   // Only the border: every reader writes a block cell before it reads it.
   memset(grid[0], 0, sizeof grid[0]);
   for (uint32_t row = 1; row < 17; row++) {
      grid[row][0] = 0;
      grid[row][17] = 0;
   }
   auto cellAt = [planeDistance](const uint8_t *px) {
      return static_cast<uint16_t>(cellOf(px[0], px[planeDistance], px[2 * planeDistance]));
   };
   if (haveTop) {
      const uint8_t *above = block - stride;
      for (int32_t col = haveLeft ? -1 : 0; col < (haveRight ? 17 : 16); col++) {
         grid[0][col + 1] = cellAt(above + col);
      }
   }
   if (haveLeft) {
      for (uint32_t row = 0; row < 16; row++) {
         grid[row + 1][0] = cellAt(block + row * stride - 1);
      }
   }
}

bool FlarnPalette::shiftColour(uint32_t cell, const int32_t delta[3])
{
   uint32_t d[3] = {cell / 81, (cell / 9) % 9, cell % 9};
   uint8_t next[3];
   for (int p = 0; p < 3; p++) {
      next[p] = static_cast<uint8_t>(colours_[cell][p] - delta[p]);
      if (digit(next[p]) != d[p]) {
         return false;
      }
   }
   std::copy(next, next + 3, colours_[cell]);
   return true;
}

} // namespace flarn
