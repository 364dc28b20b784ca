// The single cache's count per entry of the blocks linked to it: 4 bits an entry, in pages that
// take memory once written (vncFlarnZeroPages.h), and the counts of kMany or more in a map beside
// them, since a screen's blocks link mostly to entries of their own and few entries (a
// background's) to many: half a byte an entry instead of the block count's width (13 bits at
// 1080p). Counts start at 0; decrement takes a count above 0.
#pragma once

#include "vncFlarnZeroPages.h"

#include "vlkAssert.h"

#include <cstdint>
#include <unordered_map>

namespace flarncache {

class PackedLinkCounts {
 public:
   static constexpr uint32_t kMany = 15; // the nibble of a count kept in the map

   void reset(uint32_t count)
   {
      nibbles_.reset((uint64_t{count} + 1) / 2);
      many_.clear();
   }

   uint32_t get(uint32_t i) const
   {
      const uint32_t n = nibble(i);
      return n < kMany ? n : many_.at(i);
   }

   // Whether a block links to the entry.
   bool linked(uint32_t i) const { return nibble(i) != 0; }

   void increment(uint32_t i)
   {
      const uint32_t n = nibble(i);
      if (n + 1 < kMany) {
         setNibble(i, n + 1);
      } else if (n + 1 == kMany) {
         setNibble(i, kMany);
         many_[i] = kMany;
      } else {
         many_.at(i)++;
      }
   }

   void decrement(uint32_t i)
   {
      const uint32_t n = nibble(i);
      VERIFY(n != 0);
      if (n < kMany) {
         setNibble(i, n - 1);
         return;
      }
      auto it = many_.find(i);
      VERIFY(it != many_.end());
      if (--it->second < kMany) {
         setNibble(i, it->second);
         many_.erase(it);
      }
   }

   void prefetch(uint32_t i) const { __builtin_prefetch(nibbles_.data() + i / 2); }

   // The bytes of the nibbles (pages not yet written take no memory) and of the map.
   uint64_t bytes() const
   {
      return nibbles_.bytes() + uint64_t{many_.size()} * (sizeof(void *) + 2 * sizeof(uint32_t)) +
             uint64_t{many_.bucket_count()} * sizeof(void *);
   }

 private:
   uint32_t nibble(uint32_t i) const { return nibbles_.data()[i / 2] >> (i % 2 * 4) & 0xF; }
   void setNibble(uint32_t i, uint32_t n)
   {
      uint8_t &b = nibbles_.data()[i / 2];
      const uint32_t shift = i % 2 * 4;
      b = static_cast<uint8_t>((b & ~(0xFu << shift)) | n << shift);
   }

   ZeroPages nibbles_;
   std::unordered_map<uint32_t, uint32_t> many_; // entry -> count, for counts of kMany or more
};

} // namespace flarncache
