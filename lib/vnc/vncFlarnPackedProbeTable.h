// The keyed single cache's lookup table: the probe discipline of ProbeTable (ProbeRuns), so that
// it holds the same indices in the same cells for the same operations, but a cell keeps index + 1
// (0 when empty) in the width of the largest index: its low 16 bits in a 16-bit cell and the bits
// above packed apart, 2.1 bytes a cell for 17-bit indices against 4. Cells start empty, in pages
// that take memory once written (vncFlarnZeroPages.h).
#pragma once

#include "vncFlarnCacheInt.h"
#include "vncFlarnPackedIndices.h"
#include "vncFlarnZeroPages.h"

#include "vlkAssert.h"

#include <cstdint>

namespace flarncache {

class PackedProbeTable : public ProbeRuns<PackedProbeTable> {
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

   void set(uint32_t i, uint32_t index)
   {
      VERIFY(index == kNone || index <= maxIndex_);
      const uint32_t stored = index + 1; // kNone becomes 0 (empty)
      low()[i] = static_cast<uint16_t>(stored);
      if (highBits_ != 0) {
         high_.set(i, stored >> 16);
      }
   }

   uint32_t runSize() const { return size_; }
   uint32_t runMask() const { return mask_; }

   // Starts loading the first cell of key's probe run.
   void prefetch(uint64_t key) const
   {
      const uint32_t start = home(key);
      __builtin_prefetch(low() + start);
      if (highBits_ != 0) {
         high_.prefetch(start);
      }
   }

   // The index in the first cell of key's probe run (kNone when empty).
   uint32_t first(uint64_t key) const { return cell(home(key)); }

   uint64_t bytes() const { return low_.bytes() + high_.bytes(); }

 private:
   // The 16-bit cells (the pages are aligned).
   uint16_t *low() { return reinterpret_cast<uint16_t *>(low_.data()); }
   const uint16_t *low() const { return reinterpret_cast<const uint16_t *>(low_.data()); }

   uint32_t size_ = 0;
   uint32_t mask_ = 0;
   uint32_t maxIndex_ = 0;
   uint32_t highBits_ = 0;
   ZeroPages low_;
   PackedIndices high_;
};

} // namespace flarncache
