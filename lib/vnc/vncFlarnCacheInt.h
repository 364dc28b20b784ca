// Insides of the Flarn block caches shared by the storage, the single cache, the shared cache and
// its first-level front ends: the probe-table discipline, entry field access and the layout of
// the shared cache.
#pragma once

#include "vncFlarnCache.h"
#include "vncFlarnCacheShared.h"
#include "vncFlarnPackedIndices.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace flarncache {

constexpr uint32_t kNone = VNC_FLARN_CACHE_NO_ENTRY;

// The screen state's next-entry links hold 1 + the entry, so that kNone is 0 and a page of links
// never written reads as none.
inline uint32_t linkTo(uint32_t entry)
{
   return entry + 1;
}
inline uint32_t entryOfLink(uint32_t link)
{
   return link - 1;
}
constexpr uint32_t kProbes = VNC_FLARN_CACHE_PROBES;
constexpr uint32_t kBlockBytes = VNC_FLARN_CACHE_BLOCK_BYTES;
constexpr uint32_t kPendingBit = 0x80000000u;

inline uint8_t infoOf(uint8_t quality, uint8_t chroma)
{
   return static_cast<uint8_t>((quality & 0xF) | ((chroma & 7) << 4));
}

inline uint8_t qualityOf(uint8_t info)
{
   return info & 0xF;
}

inline uint8_t chromaOf(uint8_t info)
{
   return (info >> 4) & 7;
}

inline uint16_t saturate16(uint32_t v)
{
   return v > 65535 ? 65535 : static_cast<uint16_t>(v);
}

// floor(log2(n)) + 1, and 1 for 0.
inline uint32_t indexBitsFor(uint32_t n)
{
   return n == 0 ? 1 : 32 - static_cast<uint32_t>(__builtin_clz(n));
}

} // namespace flarncache

// A screen state's next-entry links: 1 + the entry, 0 for none, in the bits of 0 .. entryCount.
struct VNCFlarnNextLinks {
   flarncache::PackedIndices links;
};

namespace flarncache {

// The entry inserted after entry on the screen (kNone for none), and setting it.
inline uint32_t nextEntryOf(const VNCFlarnCacheScreenState *state, uint32_t entry)
{
   return entryOfLink(state->nextLinks->links.get(entry));
}
inline void setNextEntry(VNCFlarnCacheScreenState *state, uint32_t entry, uint32_t next)
{
   state->nextLinks->links.set(entry, linkTo(next));
}
inline void prefetchNextEntry(const VNCFlarnCacheScreenState *state, uint32_t entry)
{
   state->nextLinks->links.prefetch(entry);
}

// The sum of absolute differences of a block in a plane set against 768 packed bytes.
uint32_t blockSad(const uint8_t *block, int32_t stride, int32_t planeDistance,
                  const uint8_t *packed);
// The sum of absolute differences of two blocks of one plane geometry.
uint32_t blockPairSad(const uint8_t *a, const uint8_t *b, int32_t stride, int32_t planeDistance);
// Copies a block between a plane set and 768 packed bytes.
void packBlock(const uint8_t *block, int32_t stride, int32_t planeDistance, uint8_t *packed);
void unpackBlock(const uint8_t *packed, uint8_t *block, int32_t stride, int32_t planeDistance);
// Copies a block between two places of one plane geometry (the places may be the same).
void copyBlock(const uint8_t *from, uint8_t *to, int32_t stride, int32_t planeDistance);

// The probe discipline of the caches' tables of entry indices: linear probing over at most 32
// cells from key & mask, never wrapping, and backward-shift deletion; keyOf(index) gives the key
// of a stored index. Table keeps the cells: cell(i) (kNone when empty), set(i, index),
// runSize() (cells in all) and runMask().
template <typename Table> class ProbeRuns {
 public:
   template <typename KeyOf> bool insert(uint64_t key, uint32_t index, KeyOf)
   {
      const uint32_t start = home(key);
      for (uint32_t i = 0; i < kProbes; i++) {
         if (table().cell(start + i) == kNone) {
            table().set(start + i, index);
            return true;
         }
      }
      return false;
   }

   // Calls visit(index) for the stored indices of the probe run of key until it returns true;
   // returns that index, or kNone.
   template <typename Visit> uint32_t find(uint64_t key, Visit visit) const
   {
      const uint32_t start = home(key);
      for (uint32_t i = 0; i < kProbes; i++) {
         const uint32_t index = table().cell(start + i);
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
      const uint32_t start = home(key);
      for (uint32_t i = 0; i < kProbes; i++) {
         const uint32_t at = table().cell(start + i);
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

   template <typename KeyOf> void removeCell(uint32_t hole, KeyOf keyOf)
   {
      Table &t = table();
      t.set(hole, kNone);
      for (uint32_t next = hole + 1; next < t.runSize() && t.cell(next) != kNone; next++) {
         const uint32_t index = t.cell(next);
         if (home(keyOf(index)) <= hole) {
            t.set(hole, index);
            t.set(next, kNone);
            hole = next;
         }
      }
   }

 protected:
   uint32_t home(uint64_t key) const { return static_cast<uint32_t>(key) & table().runMask(); }

 private:
   const Table &table() const { return static_cast<const Table &>(*this); }
   Table &table() { return static_cast<Table &>(*this); }
};

// A table of entry indices in plain 32-bit cells.
struct ProbeTable : ProbeRuns<ProbeTable> {
   uint32_t *cells = nullptr;
   uint32_t size = 0;
   uint32_t mask = 0;

   ProbeTable() = default;
   ProbeTable(uint32_t *cells_, uint32_t size_, uint32_t mask_)
       : cells(cells_), size(size_), mask(mask_)
   {
   }

   uint32_t cell(uint32_t i) const { return cells[i]; }
   void set(uint32_t i, uint32_t index) { cells[i] = index; }
   uint32_t runSize() const { return size; }
   uint32_t runMask() const { return mask; }

   // Starts loading the first cell of key's probe run.
   void prefetch(uint64_t key) const
   {
      if (cells != nullptr) {
         __builtin_prefetch(cells + home(key));
      }
   }

   // The index in the first cell of key's probe run (kNone when empty or without cells).
   uint32_t first(uint64_t key) const { return cells == nullptr ? kNone : cells[home(key)]; }

   void clear()
   {
      for (uint32_t i = 0; i < size; i++) {
         cells[i] = kNone;
      }
   }
};

// Starts loading the cache lines of an entry (key, fields and pixels).
inline void prefetchEntry(const VNCFlarnCacheEntry *entry)
{
   const char *p = reinterpret_cast<const char *>(entry);
   for (size_t at = 0; at < sizeof *entry; at += 64) {
      __builtin_prefetch(p + at);
   }
   __builtin_prefetch(p + sizeof *entry - 1);
}

inline ProbeTable storageTable(VNCFlarnCacheStorage *storage)
{
   return ProbeTable{storage->table, storage->tableSize, storage->tableMask};
}

// Builds a storage's table over its entries (allocates it unless noTable).
void storageBuildTable(VNCFlarnCacheStorage *storage);
// Resizes a storage to newCount entries (new entries without key) and rebuilds its table.
void storageResize(VNCFlarnCacheStorage *storage, uint32_t newCount);

// The screen's candidate table (made, all empty, on the first call).
uint32_t *screenStateCchTable(VNCFlarnCacheScreenState *state);

struct L1Cache;

} // namespace flarncache

// The shared second-level cache of a connection.
struct VNCFlarnL2Cache {
   uint8_t noTable = 0;
   uint8_t logFlag1 = 0;
   uint8_t logFlag2 = 0;
   VNCFlarnCacheStorage *storage = nullptr;
   VNCFlarnCache *singleOwner = nullptr;
   flarncache::L1Cache *l1Caches[VNC_FLARN_L2_MAX_L1] = {};
   uint32_t l1Count = 0;
   uint32_t entryCount = 0;
   uint32_t indexBits = 0;
   VNCFlarnCacheEntry *entries = nullptr;
   uint32_t cursor = 0;
   uint32_t commitLimit = 0;
   flarncache::ProbeTable table;
   std::vector<uint32_t> owner;
   VNCFlarnL2CacheStats stats = {};
   uint64_t committedEntries = 0; // entries that ever received a record, for the fill log
   bool filledLogged = false;
   std::mutex registration;
};
