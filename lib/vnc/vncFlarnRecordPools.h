// The keyed single cache's record storage: slots for records of 1 to maxRecordBytes bytes in size
// classes of `granularity` bytes, each class a pool of 4 KiB chunks allocated as its slots are
// first needed (with `slackBytes` readable behind the last slot) and reused once given back. A
// slot is a 32-bit value: its class in the high bits and its index in the class's pool below. The
// granularity is the finest of 4, 8, 16, ... bytes whose class count leaves the index enough bits
// for maxLive slots of one class, so that records waste at most granularity - 1 bytes each and a
// pool never runs out of indices while at most maxLive slots are held.
#pragma once

#include "vlkAssert.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace flarncache {

class RecordPools {
 public:
   static constexpr uint32_t kChunkBytes = 4096;

   void reset(uint32_t maxRecordBytes, uint32_t maxLive, uint32_t slackBytes)
   {
      VERIFY(maxRecordBytes > 0 && maxLive > 0);
      const uint32_t indexBits = bitsFor(maxLive - 1);
      VERIFY(indexBits < 32);
      granularity_ = 4;
      while (bitsFor(classCount(maxRecordBytes) - 1) + indexBits > 32) {
         granularity_ *= 2;
      }
      classShift_ = indexBits;
      slack_ = slackBytes;
      pools_.clear();
      pools_.resize(classCount(maxRecordBytes));
      for (uint32_t i = 0; i < pools_.size(); i++) {
         pools_[i].slotBytes = granularity_ * (i + 1);
         pools_[i].chunkSlots = std::max(kChunkBytes / pools_[i].slotBytes, 1u);
      }
   }

   uint32_t granularity() const { return granularity_; }

   // The bytes of the slot that take(length) hands out.
   uint32_t slotBytesFor(uint32_t length) const { return granularity_ * (classOf(length) + 1); }
   uint32_t slotBytes(uint32_t slot) const { return pools_[slot >> classShift_].slotBytes; }
   // Whether a record of length bytes would take a slot of slot's class.
   bool fits(uint32_t slot, uint32_t length) const
   {
      return slot >> classShift_ == classOf(length);
   }

   uint32_t take(uint32_t length)
   {
      const uint32_t cls = classOf(length);
      VERIFY(cls < pools_.size());
      Pool &p = pools_[cls];
      uint32_t index;
      if (!p.freeSlots.empty()) {
         index = p.freeSlots.back();
         p.freeSlots.pop_back();
      } else {
         VERIFY(p.handedOut >> classShift_ == 0);
         if (p.handedOut == p.chunks.size() * p.chunkSlots) {
            p.chunks.emplace_back(new uint8_t[size_t{p.chunkSlots} * p.slotBytes + slack_]);
         }
         index = p.handedOut++;
      }
      return cls << classShift_ | index;
   }

   void give(uint32_t slot) { pools_[slot >> classShift_].freeSlots.push_back(indexOf(slot)); }

   uint8_t *at(uint32_t slot) const
   {
      const Pool &p = pools_[slot >> classShift_];
      const uint32_t index = indexOf(slot);
      return p.chunks[index / p.chunkSlots].get() + size_t{index % p.chunkSlots} * p.slotBytes;
   }

   // The heap bytes held: chunks, free lists and chunk tables.
   uint64_t bytes() const
   {
      uint64_t total = pools_.capacity() * sizeof(Pool);
      for (const Pool &p : pools_) {
         total += uint64_t{p.chunks.size()} * (uint64_t{p.chunkSlots} * p.slotBytes + slack_) +
                  uint64_t{p.freeSlots.capacity()} * sizeof(uint32_t) +
                  uint64_t{p.chunks.capacity()} * sizeof(p.chunks[0]);
      }
      return total;
   }

 private:
   struct Pool {
      uint32_t slotBytes = 0;
      uint32_t chunkSlots = 0;
      uint32_t handedOut = 0;
      std::vector<std::unique_ptr<uint8_t[]>> chunks;
      std::vector<uint32_t> freeSlots;
   };

   // floor(log2(n)) + 1, and 1 for 0.
   static uint32_t bitsFor(uint32_t n)
   {
      return n == 0 ? 1 : 32 - static_cast<uint32_t>(__builtin_clz(n));
   }
   uint32_t classCount(uint32_t maxRecordBytes) const
   {
      return (maxRecordBytes + granularity_ - 1) / granularity_;
   }
   uint32_t classOf(uint32_t length) const
   {
      return (length + granularity_ - 1) / granularity_ - 1;
   }
   uint32_t indexOf(uint32_t slot) const { return slot & ((1u << classShift_) - 1); }

   uint32_t granularity_ = 4;
   uint32_t classShift_ = 0;
   uint32_t slack_ = 0;
   std::vector<Pool> pools_;
};

} // namespace flarncache
