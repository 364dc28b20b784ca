// The keyed single cache's lookup table: the probe discipline of ProbeTable (linear probing over
// at most 32 cells from key & mask, never wrapping, backward-shift deletion), so that it holds
// the same indices in the same cells for the same operations, but a cell keeps index + 1 (0 when
// empty) in the width of the largest index: its low 16 bits in a 16-bit cell and the bits above
// packed apart, 2.1 bytes a cell for 17-bit indices against 4. Cells start empty, in pages that
// take memory once written (vncFlarnZeroPages.h).
#pragma once

#include "vncFlarnCacheInt.h"
#include "vncFlarnPackedIndices.h"
#include "vncFlarnZeroPages.h"

#include "vlkAssert.h"

#include <cstdint>

namespace flarncache {

class PackedProbeTable {
 public:
   // capacity (a power of two) home cells and 32 cells behind them for indices of indexBits bits
   // (1 to 31).
   void reset(uint32_t capacity, uint32_t indexBits)
   {
      VERIFY(capacity > 0 && (capacity & (capacity - 1)) == 0 && indexBits > 0 && indexBits < 32);
      size_ = capacity + kProbes;
      mask_ = capacity - 1;
      maxIndex_ = (1u << indexBits) - 2;
      highBits_ = indexBits > 16 ? indexBits - 16 : 0;
      low_.reset(size_t{size_} * sizeof(uint16_t));
      if (highBits_ != 0) {
         high_.reset(size_, highBits_);
      }
   }

   bool present() const { return size_ != 0; }

   // The index in cell i, kNone when it is empty.
   uint32_t cell(uint32_t i) const
   {
      const uint32_t stored = low()[i] | (highBits_ == 0 ? 0 : high_.get(i) << 16);
      return stored - 1; // 0 (empty) becomes kNone
   }

   template <typename KeyOf> bool insert(uint64_t key, uint32_t index, KeyOf)
   {
      VERIFY(index <= maxIndex_);
      const uint32_t start = static_cast<uint32_t>(key) & mask_;
      for (uint32_t i = 0; i < kProbes; i++) {
         if (cell(start + i) == kNone) {
            set(start + i, index);
            return true;
         }
      }
      return false;
   }

   // Starts loading the first cell of key's probe run.
   void prefetch(uint64_t key) const
   {
      const uint32_t start = static_cast<uint32_t>(key) & mask_;
      __builtin_prefetch(low() + start);
      if (highBits_ != 0) {
         high_.prefetch(start);
      }
   }

   // The index in the first cell of key's probe run (kNone when empty).
   uint32_t first(uint64_t key) const { return cell(static_cast<uint32_t>(key) & mask_); }

   // Calls visit(index) for the stored indices of the probe run of key until it returns true;
   // returns that index, or kNone.
   template <typename Visit> uint32_t find(uint64_t key, Visit visit) const
   {
      const uint32_t start = static_cast<uint32_t>(key) & mask_;
      for (uint32_t i = 0; i < kProbes; i++) {
         const uint32_t index = cell(start + i);
         if (index == kNone) {
            break;
         }
         if (visit(index)) {
            return index;
         }
      }
      return kNone;
   }

   // Removes index (stored under key) when it lies within its probe run.
   template <typename KeyOf> bool remove(uint64_t key, uint32_t index, KeyOf keyOf)
   {
      const uint32_t start = static_cast<uint32_t>(key) & mask_;
      for (uint32_t i = 0; i < kProbes; i++) {
         const uint32_t at = cell(start + i);
         if (at == kNone) {
            return false;
         }
         if (at == index) {
            removeCell(start + i, keyOf);
            return true;
         }
      }
      return false;
   }

   uint64_t bytes() const { return low_.bytes() + high_.bytes(); }

 private:
   // The 16-bit cells (the pages are aligned).
   uint16_t *low() { return reinterpret_cast<uint16_t *>(low_.data()); }
   const uint16_t *low() const { return reinterpret_cast<const uint16_t *>(low_.data()); }

   void set(uint32_t i, uint32_t index)
   {
      const uint32_t stored = index + 1; // kNone becomes 0 (empty)
      low()[i] = static_cast<uint16_t>(stored);
      if (highBits_ != 0) {
         high_.set(i, stored >> 16);
      }
   }

   template <typename KeyOf> void removeCell(uint32_t hole, KeyOf keyOf)
   {
      set(hole, kNone);
      for (uint32_t next = hole + 1; next < size_ && cell(next) != kNone; next++) {
         const uint32_t index = cell(next);
         const uint32_t home = static_cast<uint32_t>(keyOf(index)) & mask_;
         if (home <= hole) {
            set(hole, index);
            set(next, kNone);
            hole = next;
         }
      }
   }

   uint32_t size_ = 0;
   uint32_t mask_ = 0;
   uint32_t maxIndex_ = 0;
   uint32_t highBits_ = 0;
   ZeroPages low_;
   PackedIndices high_;
};

} // namespace flarncache
