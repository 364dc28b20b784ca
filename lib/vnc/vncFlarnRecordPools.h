// The keyed single cache's record storage: slots for records of 1 to maxRecordBytes bytes in size
// classes of `granularity` bytes, each class a pool of 4 KiB chunks (pages mapped apart from the
// heap, so that a chunk freed goes back to the system at once) allocated as its slots are first
// needed (with `slackBytes` readable behind the last slot) and reused once given back. A
// slot is a 32-bit value: its class in the high bits and its index in the class's pool below. The
// granularity is the finest of 4, 8, 16, ... bytes whose class count leaves the index enough bits
// for maxLive slots of one class, so that records waste at most granularity - 1 bytes each and a
// pool never runs out of indices while at most maxLive slots are held. Slots given back are
// reused first; once kCompactBytes of them lie free, compact() moves the held slots behind each
// class's held count into free ones before it and frees the chunks behind, so that records that
// change class over time do not leave their old classes' chunks held.
#pragma once

#include "vncFlarnZeroPages.h"

#include "vlkAssert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace flarncache {

class RecordPools {
 public:
   static constexpr uint32_t kChunkBytes = 4096;
   static constexpr uint64_t kCompactBytes = 16 * 1024;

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
      freeBytes_ = 0;
      pools_.clear();
      pools_.resize(classCount(maxRecordBytes));
      for (uint32_t i = 0; i < pools_.size(); i++) {
         pools_[i].slotBytes = granularity_ * (i + 1);
         pools_[i].chunkSlots =
             std::max((kChunkBytes - std::min(slack_, kChunkBytes)) / pools_[i].slotBytes, 1u);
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
         freeBytes_ -= p.slotBytes;
      } else {
         VERIFY(p.handedOut >> classShift_ == 0);
         if (p.handedOut == p.chunks.size() * p.chunkSlots) {
            p.chunks.emplace_back(chunkBytes(p));
         }
         index = p.handedOut++;
      }
      return cls << classShift_ | index;
   }

   void give(uint32_t slot)
   {
      Pool &p = pools_[slot >> classShift_];
      p.freeSlots.push_back(indexOf(slot));
      freeBytes_ += p.slotBytes;
   }

   // Whether kCompactBytes of slots lie free, which compact() would give back.
   bool wantsCompaction() const { return freeBytes_ >= kCompactBytes; }

   // Moves each held slot at or behind its class's held count into a free slot of the class
   // before it (the bytes with it), so that every pool ends at its held count, and frees the
   // chunks and free lists behind. forEachHolder(fn) calls fn(uint32_t &slot) once for every
   // held slot: the holder's reference to it, which a move rewrites.
   template <typename ForEachHolder> void compact(ForEachHolder forEachHolder)
   {
      std::vector<std::vector<uint32_t>> targets(pools_.size());
      std::vector<uint32_t> next(pools_.size(), 0);
      for (uint32_t cls = 0; cls < pools_.size(); cls++) {
         for (uint32_t index : pools_[cls].freeSlots) {
            if (index < heldIn(pools_[cls])) {
               targets[cls].push_back(index);
            }
         }
      }
      forEachHolder([&](uint32_t &slot) {
         const uint32_t cls = slot >> classShift_;
         if (indexOf(slot) < heldIn(pools_[cls])) {
            return;
         }
         VERIFY(next[cls] < targets[cls].size());
         const uint32_t moved = cls << classShift_ | targets[cls][next[cls]++];
         memcpy(at(moved), at(slot), pools_[cls].slotBytes);
         slot = moved;
      });
      for (uint32_t cls = 0; cls < pools_.size(); cls++) {
         Pool &p = pools_[cls];
         VERIFY(next[cls] == targets[cls].size());
         p.handedOut = heldIn(p);
         std::vector<uint32_t>().swap(p.freeSlots);
         p.chunks.erase(p.chunks.begin() + (p.handedOut + p.chunkSlots - 1) / p.chunkSlots,
                        p.chunks.end());
      }
      freeBytes_ = 0;
   }

   uint8_t *at(uint32_t slot) const
   {
      const Pool &p = pools_[slot >> classShift_];
      const uint32_t index = indexOf(slot);
      return p.chunks[index / p.chunkSlots].data + size_t{index % p.chunkSlots} * p.slotBytes;
   }

   // The bytes held: chunks, free lists and chunk tables.
   uint64_t bytes() const
   {
      uint64_t total = pools_.capacity() * sizeof(Pool);
      for (const Pool &p : pools_) {
         total += uint64_t{p.chunks.size()} * chunkBytes(p) +
                  uint64_t{p.freeSlots.capacity()} * sizeof(uint32_t) +
                  uint64_t{p.chunks.capacity()} * sizeof(p.chunks[0]);
      }
      return total;
   }

 private:
   // A chunk's pages, mapped for it alone.
   struct Chunk {
      explicit Chunk(size_t size) : data(ZeroPages::map(size)), bytes(size) {}
      Chunk(const Chunk &) = delete;
      Chunk &operator=(const Chunk &) = delete;
      Chunk(Chunk &&other) noexcept : data(other.data), bytes(other.bytes) { other.data = nullptr; }
      Chunk &operator=(Chunk &&other) noexcept
      {
         std::swap(data, other.data);
         std::swap(bytes, other.bytes);
         return *this;
      }
      ~Chunk() { ZeroPages::unmap(data, bytes); }

      uint8_t *data;
      size_t bytes;
   };

   struct Pool {
      uint32_t slotBytes = 0;
      uint32_t chunkSlots = 0;
      uint32_t handedOut = 0;
      std::vector<Chunk> chunks;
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
   uint32_t chunkBytes(const Pool &p) const
   {
      return std::max(p.chunkSlots * p.slotBytes + slack_, kChunkBytes);
   }
   static uint32_t heldIn(const Pool &p)
   {
      return p.handedOut - static_cast<uint32_t>(p.freeSlots.size());
   }

   uint32_t granularity_ = 4;
   uint32_t classShift_ = 0;
   uint32_t slack_ = 0;
   uint64_t freeBytes_ = 0; // bytes of the slots in the free lists
   std::vector<Pool> pools_;
};

} // namespace flarncache
