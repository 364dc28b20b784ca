// The single cache's count per entry of the blocks linked to it: 4 bits an entry (PackedIndices)
// and the counts of kMany or more in a map beside them, since a screen's blocks link mostly to
// entries of their own and few entries (a background's) to many: half a byte an entry instead of
// the block count's width (13 bits at 1080p). Counts start at 0; decrement takes a count above 0.
#pragma once

#include "vncFlarnPackedIndices.h"

#include "vlkAssert.h"

#include <cstdint>
#include <unordered_map>

namespace flarncache {

class PackedLinkCounts {
 public:
   static constexpr uint32_t kMany = 15; // the nibble of a count kept in the map

   void reset(uint32_t count)
   {
      nibbles_.reset(count, 4);
      many_.clear();
   }

   uint32_t get(uint32_t i) const
   {
      const uint32_t n = nibbles_.get(i);
      return n < kMany ? n : many_.at(i);
   }

   // Whether a block links to the entry.
   bool linked(uint32_t i) const { return nibbles_.get(i) != 0; }

   void increment(uint32_t i)
   {
      const uint32_t n = nibbles_.get(i);
      if (n + 1 < kMany) {
         nibbles_.set(i, n + 1);
      } else if (n + 1 == kMany) {
         nibbles_.set(i, kMany);
         many_[i] = kMany;
      } else {
         many_.at(i)++;
      }
   }

   void decrement(uint32_t i)
   {
      const uint32_t n = nibbles_.get(i);
      VERIFY(n != 0);
      if (n < kMany) {
         nibbles_.set(i, n - 1);
         return;
      }
      auto it = many_.find(i);
      VERIFY(it != many_.end());
      if (--it->second < kMany) {
         nibbles_.set(i, it->second);
         many_.erase(it);
      }
   }

   void prefetch(uint32_t i) const { nibbles_.prefetch(i); }

   // The bytes of the nibbles (pages not yet written take no memory) and of the map.
   uint64_t bytes() const
   {
      return nibbles_.bytes() + uint64_t{many_.size()} * (sizeof(void *) + 2 * sizeof(uint32_t)) +
             uint64_t{many_.bucket_count()} * sizeof(void *);
   }

 private:
   PackedIndices nibbles_;
   std::unordered_map<uint32_t, uint32_t> many_; // entry -> count, for counts of kMany or more
};

} // namespace flarncache
