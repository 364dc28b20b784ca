// The ICH palette tables and their update rules.

#include "flarnPalette.h"

#include "../vnc/vncFlarnZeroPages.h"
#include "vlkAssert.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace flarn {

namespace {

// Cell 40 has grid digits 0, 4, 4 and cell 688 has 8, 4, 4. A fresh bucket lists them after its
// own seeded cells, so even a bucket without any has two slots.
constexpr uint32_t kSeedCellA = 40;
constexpr uint32_t kSeedCellB = 688;

// Every cell j starts in bucket bucketKey(j, j, j, j), in ascending j, ahead of the two seed
// cells every bucket holds: (key << 16 | j) in ascending order. No bucket starts full (at most
// two cells share a key), so the seeding never replaces a slot.
const std::array<uint32_t, FlarnPalette::kCells> &seededCells()
{
   static const std::array<uint32_t, FlarnPalette::kCells> cells = [] {
      std::array<uint32_t, FlarnPalette::kCells> c{};
      for (uint32_t j = 0; j < FlarnPalette::kCells; j++) {
         // The key goes in the high half and the cell in the low half, so a plain integer sort
         // groups by bucket and then ascends by cell.
         c[j] = FlarnPalette::bucketKey(j, j, j, j) << 16 | j;
      }
      std::sort(c.begin(), c.end());
      // In sorted order, equal keys 14 places apart would mean 15 cells in one bucket, which with
      // the two seed cells would overflow its 16 slots.
      for (uint32_t j = FlarnPalette::kBucketSlots - 2; j < FlarnPalette::kCells; j++) {
         VERIFY(c[j] >> 16 != c[j - (FlarnPalette::kBucketSlots - 2)] >> 16);
      }
      return c;
   }();
   return cells;
}

// The seeded cells of a bucket: [*begin, *end) of seededCells().
std::pair<const uint32_t *, const uint32_t *> seededCellsOf(uint32_t key)
{
   const std::array<uint32_t, FlarnPalette::kCells> &cells = seededCells();
   // Comparing only the high halves makes key << 16 match each cell of that key; the range is
   // empty when the bucket has none.
   return std::equal_range(cells.data(), cells.data() + cells.size(), key << 16,
                           [](uint32_t a, uint32_t b) { return a >> 16 < b >> 16; });
}

} // namespace

std::unique_ptr<FlarnPalette> FlarnPalette::create()
{
   // The constructor is user-provided, so new does not clear the object first and the bucket pages
   // stay untouched until something writes to them.
   return std::unique_ptr<FlarnPalette>(new FlarnPalette());
}

void *FlarnPalette::operator new(size_t size)
{
   // Pages that read zero and take memory only when written: the fresh buckets' records.
   return flarncache::ZeroPages::map(size);
}

// The 64-byte alignment of the tables can make new-expressions choose this overload. The alignment
// is not passed on, since a page start already meets it.
void *FlarnPalette::operator new(size_t size, std::align_val_t)
{
   return operator new(size);
}

void FlarnPalette::operator delete(void *p, size_t size)
{
   flarncache::ZeroPages::unmap(p, size);
}

void FlarnPalette::operator delete(void *p, size_t size, std::align_val_t)
{
   operator delete(p, size);
}

FlarnPalette::FlarnPalette()
{
   for (uint32_t j = 0; j < kCells; j++) {
      // Digit d gets the value 32 * d, which maps back to d; 8 gives 256, capped to 255, still
      // digit 8. Cell 688 starts as 255, 128, 128.
      uint32_t d[3] = {j / 81, (j / 9) % 9, j % 9};
      for (int p = 0; p < 3; p++) {
         colours_[j][p] = static_cast<uint8_t>(std::min(32 * d[p], 255u));
      }
      colours_[j][3] = 0;
      list_[j] = static_cast<uint16_t>(j);
      positions_[j] = static_cast<uint16_t>(j);
   }
   // The records stay as mapped (count 0: fresh); slot 0 is read without that test.
   std::fill(first_, first_ + kBuckets, static_cast<uint16_t>(kSeedCellA));
   const std::array<uint32_t, kCells> &seeded = seededCells();
   // Walking backwards writes the smallest cell of each key last, so slot 0 ends up equal to
   // freshSlot(key, 0).
   for (auto it = seeded.rbegin(); it != seeded.rend(); ++it) {
      first_[*it >> 16] = static_cast<uint16_t>(*it & 0xFFFF);
   }
}

uint32_t FlarnPalette::freshCount(uint32_t key)
{
   auto [begin, end] = seededCellsOf(key);
   return static_cast<uint32_t>(end - begin) + 2;
}

uint32_t FlarnPalette::freshSlot(uint32_t key, uint32_t k)
{
   auto [begin, end] = seededCellsOf(key);
   const auto seeded = static_cast<uint32_t>(end - begin);
   // A bucket with one seeded cell j reads j, 40, 688.
   if (k < seeded) {
      return begin[k] & 0xFFFF;
   }
   return k == seeded ? kSeedCellA : kSeedCellB;
}

uint32_t FlarnPalette::freshSlotOf(uint32_t key, uint32_t cell)
{
   const uint32_t count = freshCount(key);
   // Slot 0 is left out of the search, which leaves 0 free to mean that the cell was not found.
   for (uint32_t k = 1; k < count; k++) {
      if (freshSlot(key, k) == cell) {
         return k;
      }
   }
   return 0;
}

uint32_t FlarnPalette::fillBucket(uint32_t key)
{
   const uint32_t count = freshCount(key);
   for (uint32_t k = 1; k < count; k++) {
      slot(key, k) = static_cast<uint16_t>(freshSlot(key, k));
   }
   // The count is at least 2, so storing it ends the fresh state. Slot 0 needs no write because
   // the constructor set it.
   near_[key][0] = static_cast<uint16_t>(count);
   return count;
}

// The bucket must have been filled in before: with a count still 0 the cell would overwrite slot 0
// and the seeded slots would be lost. A full bucket stays at 16 and gives up slot 10.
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
   // The cell at position 9 trades places with the one at 4, and position 0 trades with itself.
   // Both moved cells then get new positions_ entries, or listPosition would no longer match the
   // list.
   std::swap(list_[position], list_[position / 2]);
   positions_[list_[position]] = static_cast<uint16_t>(position);
   positions_[list_[position / 2]] = static_cast<uint16_t>(position / 2);
   return cell;
}

// The index counts through the bucket's slots first and then through the global list. With 5
// slots, index 12 means list position 7: that cell becomes slot 5 and moves to list position 3.
bool FlarnPalette::lookupSymbolFar(uint32_t key, uint64_t i, uint32_t *cell)
{
   uint32_t count = near_[key][0];
   if (count == 0) {
      count = fillBucket(key);
   }
   if (i < count) {
      uint32_t k = static_cast<uint32_t>(i);
      *cell = slot(key, k);
      // The partner may be in another table: slot 8 trades with slot 4, and slot 1 with slot 0.
      std::swap(slot(key, k), slot(key, k / 2));
      return true;
   }
   uint64_t g = i - count;
   // The test is made in 64 bits before the index is narrowed. On failure the cell is not written
   // and no order changes.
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
      // Columns -1 and 16 are the above-left and above-right neighbours; they land in grid columns
      // 0 and 17.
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
      // The difference wraps, so 5 - 10 becomes 251, whose digit 8 differs from 0 and is refused.
      // Working in a copy keeps the colour whole when a later plane fails.
      next[p] = static_cast<uint8_t>(colours_[cell][p] - delta[p]);
      if (digit(next[p]) != d[p]) {
         return false;
      }
   }
   std::copy(next, next + 3, colours_[cell]);
   return true;
}

} // namespace flarn
