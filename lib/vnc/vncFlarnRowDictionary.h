// The keyed block cache's shared pixel rows: plane records of text keep the ids of their rows
// here instead of the rows' pixels, since a scrolling text's blocks cut the same glyph rows at
// every vertical offset. A row is held once, with a count of the references to it, and freed
// when the last is given back; a new row takes the lowest free id (a freed one before any never
// handed out), so that ids stay below the most rows held at once. At most kMaxRows rows are held at
// once (ids fit 24 bits; a smaller bound may be given): acquire reports kNone beyond that. Rows
// live in chunks of kChunkRows, found by id through an open-addressing table of at most 3/4 load
// that grows as rows are added. offer remembers a fingerprint of rows not held in a small
// direct-mapped filter (kFilterCells, made at the first offer), so that a writer can keep rows
// that never repeat (noise) out of the dictionary, where each would cost more than its bytes.
// Table and filter lie in pages of their own (vncFlarnZeroPages.h): a table outgrown goes back to
// the system at once instead of leaving a hole in the heap.
#pragma once

#include "vncFlarnZeroPages.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace flarncache {

class RowDictionary {
 public:
   static constexpr uint32_t kRowBytes = 16;
   static constexpr uint32_t kMaxRows = 1u << 24;
   static constexpr uint32_t kNone = 0xFFFFFFFFu;
   static constexpr uint32_t kChunkShift = 8;
   static constexpr uint32_t kChunkRows = 1u << kChunkShift;
   static constexpr uint32_t kFilterCells = 1u << 14;

   explicit RowDictionary(uint32_t maxRows = kMaxRows)
       : maxRows_(maxRows < kMaxRows ? maxRows : kMaxRows)
   {
   }

   // The id of a row equal to the 16 bytes at row, added when new, with one more reference;
   // kNone when the row is new and kMaxRows rows are held.
   uint32_t acquire(const uint8_t *row);
   // Whether the row is held or was offered before (a fingerprint match, so rarely a row merely
   // alike in 32 bits of hash); remembers it in the filter.
   bool offer(const uint8_t *row);
   // Gives back one reference to the row; the last frees it.
   void release(uint32_t id);
   // The 16 bytes of a held row.
   const uint8_t *row(uint32_t id) const
   {
      return chunks_[id >> kChunkShift]->rows[id & (kChunkRows - 1)];
   }
   // Start the loads that offer and acquire of the row take: its filter and table cells, then
   // (once those are in) the row its table cell holds.
   void prefetchCells(const uint8_t *row) const;
   void prefetchHeld(const uint8_t *row) const;
   // Starts loading a held row.
   void prefetch(uint32_t id) const { __builtin_prefetch(row(id)); }
   uint32_t references(uint32_t id) const
   {
      return chunks_[id >> kChunkShift]->refs[id & (kChunkRows - 1)];
   }
   // Rows held.
   uint32_t size() const { return held_; }
   // The heap bytes of the rows held, with their counts (what a budget of pixel bytes charges).
   uint64_t heldBytes() const { return uint64_t{held_} * (kRowBytes + sizeof(uint32_t)); }
   // The heap bytes of chunks, table and free list.
   uint64_t bytes() const;

 private:
   // Zero uint32_t cells in pages of their own.
   class Cells {
    public:
      void assign(size_t count)
      {
         pages_.reset(count * sizeof(uint32_t));
         size_ = count;
      }
      size_t size() const { return size_; }
      bool empty() const { return size_ == 0; }
      uint32_t &operator[](size_t i) { return reinterpret_cast<uint32_t *>(pages_.data())[i]; }
      const uint32_t &operator[](size_t i) const
      {
         return reinterpret_cast<const uint32_t *>(pages_.data())[i];
      }
      void swap(Cells &other)
      {
         std::swap(pages_, other.pages_);
         std::swap(size_, other.size_);
      }
      uint64_t bytes() const { return pages_.bytes(); }

    private:
      ZeroPages pages_;
      size_t size_ = 0;
   };

   struct Chunk {
      uint8_t rows[kChunkRows][kRowBytes];
      uint32_t refs[kChunkRows];
   };

   static uint64_t hashOf(const uint8_t *row);
   uint32_t home(const uint8_t *row) const;
   uint32_t find(const uint8_t *row, uint64_t hash) const; // the row's cell, or an empty one
   void grow();

   std::vector<std::unique_ptr<Chunk>> chunks_;
   std::vector<uint32_t> freeIds_; // a min-heap of the freed ids below nextId_
   Cells table_;                   // 1 + id, 0 for an empty cell
   Cells filter_;                  // fingerprints of rows offered, never 0
   uint32_t tableBits_ = 0;
   uint32_t maxRows_;
   uint32_t held_ = 0;
   uint32_t nextId_ = 0; // ids below were handed out once
};

} // namespace flarncache
