// The keyed block cache's shared pixel rows (see vncFlarnRowDictionary.h). The table probes
// linearly and deletes by moving later cells of a run back, so no cell is ever a tombstone.

#include "vncFlarnRowDictionary.h"

#include "vlkAssert.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace flarncache {

// Callers use different bits of the result: the top tableBits_ bits pick the home cell in the
// table, the low 14 the filter cell, and the upper 32 give the filter's fingerprint.
uint64_t RowDictionary::hashOf(const uint8_t *row)
{
   uint64_t a, b;
   memcpy(&a, row, 8);
   memcpy(&b, row + 8, 8);
   uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
   h ^= h >> 29;
   return h * 0x165667B19E3779F9ull;
}

uint32_t RowDictionary::home(const uint8_t *row) const
{
   // Needs tableBits_ > 0, since a shift by 64 is undefined; callers grow the table or check held_
   // first.
   return static_cast<uint32_t>(hashOf(row) >> (64 - tableBits_));
}

uint32_t RowDictionary::find(const uint8_t *row, uint64_t hash) const
{
   const uint32_t mask = static_cast<uint32_t>(table_.size() - 1);
   uint32_t at = static_cast<uint32_t>(hash >> (64 - tableBits_));
   // Ends at an equal row or the first empty cell; the load limit kept by acquire guarantees an
   // empty one.
   for (; table_[at] != 0; at = (at + 1) & mask) {
      if (memcmp(this->row(table_[at] - 1), row, kRowBytes) == 0) {
         break;
      }
   }
   return at;
}

void RowDictionary::prefetchCells(const uint8_t *row) const
{
   const uint64_t hash = hashOf(row);
   if (!filter_.empty()) {
      __builtin_prefetch(&filter_[hash & (kFilterCells - 1)]);
   }
   if (held_ > 0) {
      __builtin_prefetch(&table_[hash >> (64 - tableBits_)]);
   }
}

void RowDictionary::prefetchHeld(const uint8_t *row) const
{
   if (held_ > 0) {
      const uint32_t cell = table_[hashOf(row) >> (64 - tableBits_)];
      if (cell != 0) {
         const uint32_t id = cell - 1;
         __builtin_prefetch(this->row(id));
         __builtin_prefetch(&chunks_[id >> kChunkShift]->refs[id & (kChunkRows - 1)]);
      }
   }
}

bool RowDictionary::offer(const uint8_t *row)
{
   // The filter first: a repeating row is mostly found there, without the table's loads.
   const uint64_t hash = hashOf(row);
   if (filter_.empty()) {
      filter_.assign(kFilterCells);
   }
   // The low bit is forced on so that a fingerprint never equals the 0 of an untouched filter
   // cell.
   const uint32_t fingerprint = static_cast<uint32_t>(hash >> 32) | 1;
   uint32_t &cell = filter_[hash & (kFilterCells - 1)];
   if (cell == fingerprint) {
      return true;
   }
   // Overwrites whatever row shared this cell, so a displaced row that is not held counts as new
   // at its next offer.
   cell = fingerprint;
   return held_ > 0 && table_[find(row, hash)] != 0;
}

void RowDictionary::grow()
{
   tableBits_ = tableBits_ == 0 ? 10 : tableBits_ + 1;
   Cells old;
   old.swap(table_);
   table_.assign(size_t{1} << tableBits_);
   const uint32_t mask = static_cast<uint32_t>(table_.size() - 1);
   for (size_t i = 0; i < old.size(); i++) {
      const uint32_t cell = old[i];
      if (cell != 0) {
         // Ids and row bytes stay put; only the cells are placed again, as each home depends on
         // tableBits_. Held rows are distinct, so no comparison is needed.
         uint32_t at = home(row(cell - 1));
         while (table_[at] != 0) {
            at = (at + 1) & mask;
         }
         table_[at] = cell;
      }
   }
}

uint32_t RowDictionary::acquire(const uint8_t *row)
{
   // Runs before find, because growing would invalidate the cell index it returns, and because the
   // first call has no table yet. With 1024 cells, the 769th row triggers growth: 769 * 4 = 3076 >
   // 3072.
   if (uint64_t{held_ + 1} * 4 > uint64_t{table_.size()} * 3) {
      grow();
   }
   const uint32_t at = find(row, hashOf(row));
   if (table_[at] != 0) {
      const uint32_t id = table_[at] - 1;
      chunks_[id >> kChunkShift]->refs[id & (kChunkRows - 1)]++;
      return id;
   }
   if (held_ >= maxRows_) {
      return kNone;
   }
   uint32_t id;
   if (!freeIds_.empty()) {
      std::pop_heap(freeIds_.begin(), freeIds_.end(), std::greater<uint32_t>());
      id = freeIds_.back();
      freeIds_.pop_back();
   } else {
      id = nextId_++;
      // nextId_ rises by one at a time, so at most one chunk is missing: id 256 needs chunk 1 just
      // when one chunk exists.
      if ((id >> kChunkShift) == chunks_.size()) {
         chunks_.emplace_back(new Chunk);
      }
   }
   Chunk &c = *chunks_[id >> kChunkShift];
   memcpy(c.rows[id & (kChunkRows - 1)], row, kRowBytes);
   c.refs[id & (kChunkRows - 1)] = 1;
   table_[at] = id + 1;
   held_++;
   return id;
}

void RowDictionary::release(uint32_t id)
{
   VERIFY(id < nextId_);
   uint32_t &refs = chunks_[id >> kChunkShift]->refs[id & (kChunkRows - 1)];
   VERIFY(refs > 0);
   if (--refs > 0) {
      return;
   }
   const uint32_t mask = static_cast<uint32_t>(table_.size() - 1);
   // The freed row's bytes are still intact here, and its home is computed from them.
   uint32_t hole = home(row(id));
   while (table_[hole] != id + 1) {
      hole = (hole + 1) & mask;
   }
   // Moves back each later cell of the run whose home does not lie between the hole and it.
   for (uint32_t at = (hole + 1) & mask; table_[at] != 0; at = (at + 1) & mask) {
      const uint32_t h = home(row(table_[at] - 1));
      // Compares distances back from at, modulo the table size. With the hole at 5 and at = 7, a
      // row with home 5 moves (2 >= 2), while one with home 6 stays (1 < 2), as a probe from 6
      // never crosses the hole.
      if (((at - h) & mask) >= ((at - hole) & mask)) {
         table_[hole] = table_[at];
         hole = at;
      }
   }
   table_[hole] = 0;
   // The chunk stays allocated; only the id becomes reusable.
   freeIds_.push_back(id);
   std::push_heap(freeIds_.begin(), freeIds_.end(), std::greater<uint32_t>());
   held_--;
}

uint64_t RowDictionary::bytes() const
{
   return uint64_t{chunks_.size()} * sizeof(Chunk) + chunks_.capacity() * sizeof(chunks_[0]) +
          table_.bytes() + uint64_t{freeIds_.capacity()} * sizeof(uint32_t) + filter_.bytes();
}

} // namespace flarncache
