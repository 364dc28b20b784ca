// The shared second-level block cache: sizing and resizing, the registration of its users and
// the per-frame commit entry point (the placement itself lives with the first-level caches).

#include "vncFlarnCacheInt.h"
#include "vncFlarnL1CacheInt.h"

#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

using namespace flarncache;

namespace {

// Owns the entry storage that a connection's caches share, and tracks who uses it: either one
// single cache or a number of first-level caches, never both at once. Users register and
// unregister under a mutex, and resizing or destroying the cache requires that none are left. The
// cache keeps its own copies of the storage's pointers and sizes, which adoptStorage refreshes
// after the storage is created or resized. Per-frame commits are passed on to commitL1Caches.
constexpr uint64_t kLargestBytes = 0x17FFFFFFFFull;

// Rounds to the nearest MiB for the log; the product is taken in 64 bits so that large counts do
// not wrap.
unsigned long capacityMB(uint32_t entries)
{
   return static_cast<unsigned long>((uint64_t{entries} * kBlockBytes + 524288) / 1048576);
}

// Must follow every storageResize, which may move the entries and frees the old table. The table
// copied here is a view; the storage still owns its cells.
void adoptStorage(VNCFlarnL2Cache *cache)
{
   VNCFlarnCacheStorage *storage = cache->storage;
   cache->entryCount = storage->entryCount;
   cache->indexBits = indexBitsFor(cache->entryCount);
   cache->entries = storage->entries;
   cache->table = storageTable(storage);
}

// A counter that is not listed here is lost when statistics are merged.
void addStats(VNCFlarnL2CacheStats *to, const VNCFlarnL2CacheStats &from)
{
   to->lookups += from.lookups;
   to->hits += from.hits;
   to->inserts += from.inserts;
   to->insertFailures += from.insertFailures;
   to->replays += from.replays;
   to->boosts += from.boosts;
   to->committed += from.committed;
   to->dropped += from.dropped;
   to->evictions += from.evictions;
}

} // namespace

// Rounds down to whole blocks: 2,000 bytes give 2 entries of 768. Less than one block fails the
// check, and sizes above the limit give the maximum count.
extern "C" uint32_t VNCFlarnL2Cache_EntryCountForBytes(uint64_t bytes)
{
   if (bytes > kLargestBytes) {
      return VNC_FLARN_L2_MAX_ENTRIES;
   }
   VERIFY(bytes >= kBlockBytes);
   return static_cast<uint32_t>(bytes / kBlockBytes);
}

namespace flarncache {

void addL2Stats(VNCFlarnL2Cache *cache, const VNCFlarnL2CacheStats &stats)
{
   addStats(&cache->stats, stats);
}

uint32_t registerL1(VNCFlarnL2Cache *cache, L1Cache *l1)
{
   std::lock_guard<std::mutex> hold(cache->registration);
   VERIFY(cache->singleOwner == nullptr && cache->l1Count < VNC_FLARN_L2_MAX_L1);
   cache->l1Caches[cache->l1Count] = l1;
   return cache->l1Count++;
}

void unregisterL1(VNCFlarnL2Cache *cache, L1Cache *l1)
{
   std::lock_guard<std::mutex> hold(cache->registration);
   L1Cache **end = cache->l1Caches + cache->l1Count;
   L1Cache **found = std::find(cache->l1Caches, end, l1);
   VERIFY(found != end);
   // Closes the gap so that the first l1Count cells stay filled and in order. Later caches move
   // down one place: removing B from A, B, C takes C from 2 to 1, no longer the index registerL1
   // returned for it.
   std::move(found + 1, end, found);
   cache->l1Caches[--cache->l1Count] = nullptr;
}

} // namespace flarncache

extern "C" VNCFlarnL2Cache *VNCFlarnL2Cache_Create(uint64_t bytes, uint64_t caps, bool noTable)
{
   (void)caps;
   uint32_t entries = VNCFlarnL2Cache_EntryCountForBytes(bytes);
   Log("VNCFlarnCache: Creating L2 cache with capacity %lu MB, %d entries", capacityMB(entries),
       entries);
   auto cache = std::make_unique<VNCFlarnL2Cache>();
   cache->noTable = noTable;
   cache->storage = VNCFlarnCacheStorage_Create(entries, noTable);
   adoptStorage(cache.get());
   cache->owner.assign(entries, kNone);
   // Ownership passes to the caller, who gives it back through VNCFlarnL2Cache_Destroy.
   return cache.release();
}

extern "C" bool VNCFlarnL2Cache_Resize(VNCFlarnL2Cache *cache, uint64_t bytes)
{
   uint32_t newCount = VNCFlarnL2Cache_EntryCountForBytes(bytes);
   uint32_t oldCount = cache->entryCount;
   if (newCount == oldCount) {
      return false;
   }
   // Users may hold pointers into the storage, which the resize can move, so none may be
   // registered.
   VERIFY(cache->l1Count == 0 && cache->singleOwner == nullptr);
   Log("VNCFlarnCache: Resizing L2 cache to capacity %lu MB %d->%d entries", capacityMB(newCount),
       oldCount, newCount);
   if (cache->cursor >= newCount) {
      cache->cursor = 0;
   }
   VNCFlarnCacheEntry *entries = cache->entries;
   // Rescues referenced entries from the part to be cut off by copying them over unreferenced ones
   // below newCount. Going from 8 to 4 entries with 1, 3, 5, 6 and 7 referenced, 5 goes to 0 and 6
   // to 2, and 7 is dropped because no slot is left. This has to come before storageResize, which
   // discards the upper entries and indexes the moved ones by their keys.
   if (newCount < oldCount) {
      uint32_t freeSlot = 0;
      for (uint32_t e = newCount; e < oldCount; e++) {
         if (!(entries[e].info & VNC_FLARN_CACHE_INFO_REFERENCED)) {
            continue;
         }
         while (freeSlot < newCount && (entries[freeSlot].info & VNC_FLARN_CACHE_INFO_REFERENCED)) {
            freeSlot++;
         }
         if (freeSlot == newCount) {
            break;
         }
         entries[freeSlot++] = entries[e];
      }
   }
   storageResize(cache->storage, newCount);
   adoptStorage(cache);
   cache->owner.resize(newCount, kNone);
   for (uint32_t &cell : cache->owner) {
      // A successor past the new end names no entry, and would not fit the link width a screen
      // state derives from the smaller count.
      if (cell != kNone && cell >= newCount) {
         cell = kNone;
      }
   }
   return true;
}

extern "C" uint64_t VNCFlarnL2Cache_GetCacheSize(const VNCFlarnL2Cache *cache)
{
   return uint64_t{cache->entryCount} * kBlockBytes;
}

extern "C" uint32_t VNCFlarnL2Cache_GetEntryCount(const VNCFlarnL2Cache *cache)
{
   return cache->entryCount;
}

extern "C" void VNCFlarnL2Cache_SetLogFlags(VNCFlarnL2Cache *cache, uint8_t flag1, uint8_t flag2)
{
   cache->logFlag1 = flag1;
   cache->logFlag2 = flag2;
}

extern "C" void VNCFlarnL2Cache_Commit(VNCFlarnL2Cache *cache)
{
   commitL1Caches(cache);
}

extern "C" void VNCFlarnL2Cache_PrintStats(const VNCFlarnL2Cache *)
{
}

extern "C" void VNCFlarnL2Cache_GetStats(const VNCFlarnL2Cache *cache, VNCFlarnL2CacheStats *out)
{
   *out = cache->stats;
}

extern "C" void VNCFlarnL2Cache_Destroy(VNCFlarnL2Cache *cache)
{
   if (cache == nullptr) {
      return;
   }
   VERIFY(cache->l1Count == 0 && cache->singleOwner == nullptr);
   VNCFlarnCacheStorage_Destroy(cache->storage);
   delete cache;
}

// Lends the storage to the single cache; it still belongs to this cache. The clear cursor starts
// half the entries ahead of the shared cursor, wrapping at the end: cursor 700 of 1,000 gives 200.
// An empty cache gives 0, which avoids dividing by zero.
extern "C" void VNCFlarnL2Cache_RegisterSingleCache(VNCFlarnL2Cache *cache, VNCFlarnCache *single,
                                                    VNCFlarnCacheStorage **storage,
                                                    uint32_t *clearCursor)
{
   std::lock_guard<std::mutex> hold(cache->registration);
   VERIFY(cache->l1Count == 0 && cache->singleOwner == nullptr);
   cache->singleOwner = single;
   *storage = cache->storage;
   *clearCursor = cache->entryCount == 0
                     ? 0
                     : static_cast<uint32_t>((uint64_t{cache->cursor} + cache->entryCount / 2) %
                                             cache->entryCount);
}

extern "C" void VNCFlarnL2Cache_UnregisterSingleCache(VNCFlarnL2Cache *cache,
                                                      const VNCFlarnL2CacheStats *stats,
                                                      VNCFlarnCache *single)
{
   std::lock_guard<std::mutex> hold(cache->registration);
   VERIFY(cache->singleOwner == single);
   cache->singleOwner = nullptr;
   // The single cache's counters are merged while the lock is still held.
   addStats(&cache->stats, *stats);
}

extern "C" void VNCFlarnL2Cache_GetUsers(VNCFlarnL2Cache *cache, uint32_t *l1Count,
                                         bool *singleRegistered)
{
   // One lock covers both reads, so the two answers describe the same moment.
   std::lock_guard<std::mutex> hold(cache->registration);
   *l1Count = cache->l1Count;
   *singleRegistered = cache->singleOwner != nullptr;
}
