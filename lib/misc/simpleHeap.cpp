// The simple heap: a first-fit allocator inside one region, addressed by offsets.
//
// The region may be shared with another process, so every offset read from it is checked against
// the region before it is followed; damaged bookkeeping makes allocation fail and frees no-ops.
// Payload sizes are multiples of 4, so block headers sit on 4-byte boundaries: header words are
// read and written through memcpy.

#include "memPool.h"

#include <cstring>

namespace {

constexpr uint64_t kNone = UINT64_MAX;
constexpr uint64_t kHeaderBytes = 32;
constexpr uint64_t kMinRegionBytes = 64;

// Words of the region header (at offset 0) and of a block header, as 64-bit word indexes.
enum Word : unsigned {
   kTotalSize = 0, // region: total size of the region
   kFirstFree = 1, // region: offset of the first free block
   kSize = 0,      // block: size including the header
   kPrevSize = 1,  // block: size of the physically preceding block, 0 for the first
   kNextFree = 2,  // block: free-list links; both 0 while allocated
   kPrevFree = 3,
};

class Heap {
public:
   explicit Heap(void *region) : base_(static_cast<unsigned char *>(region)) {}

   uint64_t get(uint64_t off, Word w) const
   {
      uint64_t v;
      memcpy(&v, base_ + off + 8 * w, sizeof v);
      return v;
   }
   void set(uint64_t off, Word w, uint64_t v) { memcpy(base_ + off + 8 * w, &v, sizeof v); }

   uint64_t total() const { return get(0, kTotalSize); }

   // A block offset whose header and extent lie inside the region.
   bool validBlock(uint64_t off) const
   {
      if (total() < kMinRegionBytes || off < kHeaderBytes || off > total() - kHeaderBytes) {
         return false;
      }
      const uint64_t size = get(off, kSize);
      return size >= kHeaderBytes && size <= total() - off;
   }
   bool validLink(uint64_t off) const { return off == kNone || validBlock(off); }
   bool isFree(uint64_t off) const { return get(off, kNextFree) != 0; }

   // Both list neighbours of off are checked before anything is written.
   bool unlink(uint64_t off)
   {
      const uint64_t next = get(off, kNextFree);
      const uint64_t prev = get(off, kPrevFree);
      if (!validLink(next) || !validLink(prev)) {
         return false;
      }
      replaceInList(prev, next);
      if (next != kNone) {
         set(next, kPrevFree, prev);
      }
      set(off, kNextFree, 0);
      set(off, kPrevFree, 0);
      return true;
   }

   bool pushFront(uint64_t off)
   {
      const uint64_t first = get(0, kFirstFree);
      if (!validLink(first)) {
         return false;
      }
      set(off, kNextFree, first);
      set(off, kPrevFree, kNone);
      if (first != kNone) {
         set(first, kPrevFree, off);
      }
      set(0, kFirstFree, off);
      return true;
   }

   void setPrevSizeBehind(uint64_t off)
   {
      const uint64_t behind = off + get(off, kSize);
      if (behind <= total() - kHeaderBytes) {
         set(behind, kPrevSize, get(off, kSize));
      }
   }

   void *alloc(size_t size)
   {
      if (total() < kMinRegionBytes || size > total()) {
         return nullptr;
      }
      const uint64_t need = (static_cast<uint64_t>(size) + 3) & ~uint64_t{3};
      uint64_t chosen = kNone;
      uint64_t steps = total() / kHeaderBytes + 1; // a cycle in a damaged list ends the walk
      for (uint64_t off = get(0, kFirstFree); off != kNone && steps-- > 0;
           off = get(off, kNextFree)) {
         if (!validBlock(off)) {
            return nullptr;
         }
         if (get(off, kSize) - kHeaderBytes >= need) {
            if (chosen == kNone) {
               chosen = off;
               continue;
            }
            chosen = off < chosen ? off : chosen;
            break;
         }
      }
      if (chosen == kNone) {
         return nullptr;
      }
      const uint64_t keep = need + kHeaderBytes;
      const uint64_t size0 = get(chosen, kSize);
      if (size0 - keep > kHeaderBytes) {
         // The rest becomes a free block right behind and takes the chosen block's list place.
         const uint64_t next = get(chosen, kNextFree);
         const uint64_t prev = get(chosen, kPrevFree);
         if (!validLink(next) || !validLink(prev)) {
            return nullptr;
         }
         const uint64_t rest = chosen + keep;
         set(rest, kSize, size0 - keep);
         set(rest, kPrevSize, keep);
         set(rest, kNextFree, next);
         set(rest, kPrevFree, prev);
         replaceInList(prev, rest);
         if (next != kNone) {
            set(next, kPrevFree, rest);
         }
         set(chosen, kSize, keep);
         set(chosen, kNextFree, 0);
         set(chosen, kPrevFree, 0);
         setPrevSizeBehind(rest);
      } else if (!unlink(chosen)) {
         return nullptr;
      }
      return base_ + chosen + kHeaderBytes;
   }

   // The block offset of an allocated payload, or kNone.
   uint64_t blockOf(const void *ptr) const
   {
      const auto *p = static_cast<const unsigned char *>(ptr);
      if (total() < kMinRegionBytes || p < base_ + 2 * kHeaderBytes || p >= base_ + total()) {
         return kNone;
      }
      const uint64_t off = static_cast<uint64_t>(p - base_) - kHeaderBytes;
      return validBlock(off) && !isFree(off) ? off : kNone;
   }

   void free(void *ptr)
   {
      const uint64_t off = ptr == nullptr ? kNone : blockOf(ptr);
      if (off == kNone || !pushFront(off)) {
         return;
      }
      const uint64_t next = off + get(off, kSize);
      if (next <= total() - kHeaderBytes && validBlock(next) && isFree(next) && unlink(next)) {
         set(off, kSize, get(off, kSize) + get(next, kSize));
         setPrevSizeBehind(off);
      }
      const uint64_t prevSize = get(off, kPrevSize);
      if (prevSize != 0 && prevSize <= off - kHeaderBytes) {
         const uint64_t prev = off - prevSize;
         if (validBlock(prev) && isFree(prev) && get(prev, kSize) == prevSize && unlink(off)) {
            set(prev, kSize, get(prev, kSize) + get(off, kSize));
            setPrevSizeBehind(prev);
         }
      }
   }

   size_t payloadSize(uint64_t off) const { return get(off, kSize) - kHeaderBytes; }

private:
   // Points prev's forward link (or the list head) at target.
   void replaceInList(uint64_t prev, uint64_t target)
   {
      if (prev != kNone) {
         set(prev, kNextFree, target);
      } else {
         set(0, kFirstFree, target);
      }
   }

   unsigned char *base_;
};

} // namespace

extern "C" {

int SH_Reset(void *region, size_t size)
{
   if (size <= kMinRegionBytes) {
      return -1;
   }
   memset(region, 0, kHeaderBytes);
   Heap heap(region);
   heap.set(0, kTotalSize, size);
   heap.set(0, kFirstFree, kHeaderBytes);
   heap.set(kHeaderBytes, kSize, size - kHeaderBytes);
   heap.set(kHeaderBytes, kPrevSize, 0);
   heap.set(kHeaderBytes, kNextFree, kNone);
   heap.set(kHeaderBytes, kPrevFree, kNone);
   return 0;
}

void *SH_Alloc(void *region, size_t size) { return Heap(region).alloc(size); }

void SH_Free(void *region, void *ptr) { Heap(region).free(ptr); }

void *SH_Realloc(void *region, void *ptr, size_t size)
{
   Heap heap(region);
   if (ptr == nullptr) {
      return heap.alloc(size);
   }
   if (size == 0) {
      heap.free(ptr);
      return nullptr;
   }
   const uint64_t off = heap.blockOf(ptr);
   if (off == kNone) {
      return nullptr;
   }
   const size_t current = heap.payloadSize(off);
   if (((size + 3) & ~size_t{3}) == current) {
      return ptr;
   }
   void *fresh = heap.alloc(size);
   if (fresh == nullptr) {
      return nullptr;
   }
   memcpy(fresh, ptr, size < current ? size : current);
   heap.free(ptr);
   return fresh;
}

} // extern "C"
