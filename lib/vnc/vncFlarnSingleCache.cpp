// The single (private) block cache of one screen: a clock over an LRU-ordered entry list picks
// victims among entries that no block links to; context lists keyed by the left neighbour's
// entry give short candidate positions for follow-on blocks.

#include "vncFlarnCacheInt.h"

#include "flarnCheckHash.h"
#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <memory>

using namespace flarncache;

namespace {

constexpr uint32_t kContextMask = 0x3FFF;
constexpr uint32_t kNoContext = VNC_FLARN_CACHE_CCH_CONTEXTS - 1;
constexpr uint32_t kContextSlots = VNC_FLARN_CACHE_CCH_SLOTS;
constexpr uint32_t kContextReplaceSlot = 10;
constexpr uint32_t kShortLruPositions = 128;

struct ContextList {
   uint8_t count = 0;
   uint32_t entries[kContextSlots] = {};
};

struct SingleCache : VNCFlarnCache {
   std::unique_ptr<VNCFlarnCacheStorage, void (*)(VNCFlarnCacheStorage *)> storage{
      nullptr, VNCFlarnCacheStorage_Destroy};
   VNCFlarnCacheStorage *activeStorage = nullptr; // owned or borrowed
   VNCFlarnL2Cache *sharedCache = nullptr;
   int32_t planeStride = 0;
   int32_t planeDistance = 0;
   uint8_t noTable = 0;
   uint8_t logFlag1 = 0;
   uint8_t logFlag2 = 0;
   uint32_t entryCount = 0;
   uint32_t indexBits = 0;
   VNCFlarnCacheEntry *entries = nullptr;
   uint32_t hand = 0;
   uint32_t *nextEntry = nullptr;
   std::vector<uint32_t> refCount;
   uint32_t lastInserted = 0;
   uint32_t *blockEntry = nullptr;
   uint32_t blockCols = 0;
   uint32_t blockRows = 0;
   ProbeTable table;
   std::vector<ContextList> contexts;
   std::vector<uint32_t> lruOrder;
   std::vector<uint32_t> lruPosition;
   VNCFlarnL2CacheStats stats = {};
   uint64_t insertsByChroma[3] = {};        // chroma modes 3, 2, other
   uint64_t insertFailuresByChroma[3] = {};
};

SingleCache *self(VNCFlarnCache *cache)
{
   return static_cast<SingleCache *>(cache);
}

uint32_t chromaClass(uint8_t chroma)
{
   return chroma == 3 ? 0 : chroma == 2 ? 1 : 2;
}

uint32_t blockIndex(const SingleCache *c, uint32_t column, uint32_t row)
{
   VERIFY(column < c->blockCols && row < c->blockRows);
   return row * c->blockCols + column;
}

bool validIndex(const SingleCache *c, int32_t index)
{
   return index >= 0 && static_cast<uint32_t>(index) < c->entryCount;
}

uint64_t keyOf(const SingleCache *c, uint32_t index)
{
   return c->entries[index].key;
}

ContextList &contextOf(SingleCache *c, uint32_t column, uint32_t row)
{
   uint32_t context = kNoContext;
   if (column > 0) {
      uint32_t left = c->blockEntry[blockIndex(c, column - 1, row)];
      if (left != kNone) {
         context = left & kContextMask;
      }
   }
   return c->contexts[context];
}

void moveInLru(SingleCache *c, uint32_t entry)
{
   uint32_t position = c->lruPosition[entry];
   uint32_t target = position / 4;
   uint32_t other = c->lruOrder[target];
   c->lruOrder[target] = entry;
   c->lruOrder[position] = other;
   c->lruPosition[entry] = target;
   c->lruPosition[other] = position;
}

void linkBlock(SingleCache *c, uint32_t column, uint32_t row, uint32_t entry)
{
   ContextList &list = contextOf(c, column, row);
   uint32_t *found = std::find(list.entries, list.entries + list.count, entry);
   if (found != list.entries + list.count) {
      uint32_t p = static_cast<uint32_t>(found - list.entries);
      std::swap(list.entries[p], list.entries[p / 2]);
   } else if (list.count < kContextSlots) {
      list.entries[list.count++] = entry;
   } else {
      list.entries[kContextReplaceSlot] = entry;
   }
   uint32_t &link = c->blockEntry[blockIndex(c, column, row)];
   if (link != kNone) {
      c->refCount[link]--;
   }
   link = entry;
   c->refCount[entry]++;
}

void unlinkBlock(SingleCache *c, uint32_t column, uint32_t row)
{
   uint32_t &link = c->blockEntry[blockIndex(c, column, row)];
   if (link != kNone) {
      c->refCount[link]--;
      link = kNone;
   }
}

void chain(SingleCache *c, uint32_t entry)
{
   c->nextEntry[c->lastInserted] = entry;
   c->lastInserted = entry;
}

uint32_t pickVictim(SingleCache *c)
{
   for (uint32_t step = 0; step < c->entryCount / 2; step++) {
      uint32_t entry = c->lruOrder[c->hand];
      c->hand = c->hand + 1 == c->entryCount ? c->entryCount / 2 : c->hand + 1;
      if (c->refCount[entry] != 0) {
         continue;
      }
      VNCFlarnCacheEntry &e = c->entries[entry];
      if (e.key != VNC_FLARN_CACHE_NO_KEY) {
         if (c->table.cells != nullptr) {
            c->table.remove(e.key, entry, [c](uint32_t i) { return keyOf(c, i); });
         }
         e.key = VNC_FLARN_CACHE_NO_KEY;
         c->stats.evictions++;
      }
      return entry;
   }
   return kNone;
}

// Places a block into a fresh victim; kNone (block unlinked) when there is none.
uint32_t placeBlock(SingleCache *c, uint32_t column, uint32_t row, const uint8_t *block)
{
   uint32_t entry = pickVictim(c);
   if (entry == kNone) {
      unlinkBlock(c, column, row);
      return kNone;
   }
   linkBlock(c, column, row, entry);
   moveInLru(c, entry);
   packBlock(block, c->planeStride, c->planeDistance, c->entries[entry].pixels);
   chain(c, entry);
   return entry;
}

void fillHit(const SingleCache *c, uint32_t entry, VNCFlarnCacheHit *hit)
{
   const VNCFlarnCacheEntry &e = c->entries[entry];
   hit->index = static_cast<int32_t>(entry);
   hit->quality = qualityOf(e.info);
   hit->sad = e.sad;
   hit->mad = e.mad;
   hit->chroma = chromaOf(e.info);
}

uint32_t opStateHash(VNCFlarnCache *cache)
{
   SingleCache *c = self(cache);
   uint64_t h = flarn::kCheckHashSeed;
   for (uint32_t b = 0; b < c->blockCols * c->blockRows; b++) {
      h = flarn::checkHashStep(h, static_cast<uint8_t>(c->blockEntry[b]));
   }
   return flarn::checkHashFinish(h);
}

void opPrefetch(VNCFlarnCache *cache, uint64_t hash)
{
   self(cache)->table.prefetch(hash);
}

void opPrefetchEntry(VNCFlarnCache *cache, uint64_t hash)
{
   SingleCache *c = self(cache);
   uint32_t entry = c->table.first(hash);
   if (entry != kNone) {
      prefetchEntry(&c->entries[entry]);
      // What a replay of the entry updates besides the block's link.
      __builtin_prefetch(&c->lruPosition[entry]);
      __builtin_prefetch(&c->refCount[entry]);
      __builtin_prefetch(&c->nextEntry[entry]);
   }
}

bool opLookup(VNCFlarnCache *cache, uint64_t hash, const uint8_t *block, VNCFlarnCacheHit *hit)
{
   SingleCache *c = self(cache);
   c->stats.lookups++;
   if (c->table.cells == nullptr) {
      return false;
   }
   uint32_t entry = c->table.find(hash, [c, hash](uint32_t i) { return keyOf(c, i) == hash; });
   if (entry == kNone) {
      return false;
   }
   const VNCFlarnCacheEntry &e = c->entries[entry];
   uint16_t sad = saturate16(blockSad(block, c->planeStride, c->planeDistance, e.pixels));
   if (sad != e.sad) {
      Warning("hash %x sad mismatch vs index %d, sad %d/%d, boostQuality %d\n",
              static_cast<unsigned>(hash), entry, sad, e.sad, qualityOf(e.info));
      return false;
   }
   fillHit(c, entry, hit);
   c->stats.hits++;
   // A replay of the hit makes the entry the context of the block to the right.
   __builtin_prefetch(&c->contexts[entry & kContextMask]);
   return true;
}

int32_t opNextOf(VNCFlarnCache *cache, int32_t index)
{
   SingleCache *c = self(cache);
   if (index == -1) {
      return -1;
   }
   VERIFY(validIndex(c, index));
   return static_cast<int32_t>(c->nextEntry[index]);
}

uint32_t opCchPosition(VNCFlarnCache *cache, uint32_t column, uint32_t row, int32_t index,
                       bool *isShort)
{
   SingleCache *c = self(cache);
   VERIFY(validIndex(c, index));
   const ContextList &list = contextOf(c, column, row);
   const uint32_t *found = std::find(list.entries, list.entries + list.count,
                                     static_cast<uint32_t>(index));
   if (found != list.entries + list.count) {
      *isShort = true;
      return static_cast<uint32_t>(found - list.entries);
   }
   uint32_t lru = c->lruPosition[index];
   *isShort = lru < kShortLruPositions;
   return list.count + lru;
}

int32_t opCchEntry(VNCFlarnCache *cache, uint32_t column, uint32_t row, uint32_t position)
{
   SingleCache *c = self(cache);
   const ContextList &list = contextOf(c, column, row);
   if (position < list.count) {
      return static_cast<int32_t>(list.entries[position]);
   }
   uint32_t lru = std::min(position - list.count, c->entryCount - 1);
   return static_cast<int32_t>(c->lruOrder[lru]);
}

void countInsert(SingleCache *c, uint8_t chroma)
{
   c->stats.inserts++;
   c->insertsByChroma[chromaClass(chroma)]++;
}

bool opInsert(VNCFlarnCache *cache, uint32_t column, uint32_t row, uint64_t hash,
              const uint8_t *block, uint8_t chroma, uint16_t sad, uint8_t mad, uint8_t quality)
{
   SingleCache *c = self(cache);
   uint32_t entry = placeBlock(c, column, row, block);
   if (entry == kNone) {
      c->stats.insertFailures++;
      c->insertFailuresByChroma[chromaClass(chroma)]++;
      return false;
   }
   VNCFlarnCacheEntry &e = c->entries[entry];
   e.sad = sad;
   e.info = infoOf(quality, chroma);
   e.mad = mad;
   countInsert(c, chroma);
   e.key = hash;
   if (c->table.cells != nullptr &&
       !c->table.insert(hash, entry, [c](uint32_t i) { return keyOf(c, i); })) {
      e.key = VNC_FLARN_CACHE_NO_KEY;
      c->activeStorage->insertFailures++;
   }
   return true;
}

void opBoostUpdate(VNCFlarnCache *cache, uint32_t column, uint32_t row, const uint8_t *block,
                   uint8_t chroma, uint16_t sad, uint8_t mad, uint8_t quality)
{
   SingleCache *c = self(cache);
   uint32_t entry = c->blockEntry[blockIndex(c, column, row)];
   if (entry == kNone) {
      Panic("try to boost at %d,%d, but no active block\n", column, row);
   }
   VNCFlarnCacheEntry &e = c->entries[entry];
   packBlock(block, c->planeStride, c->planeDistance, e.pixels);
   e.info = static_cast<uint8_t>(infoOf(quality, chroma) | (e.info & VNC_FLARN_CACHE_INFO_REFERENCED));
   e.sad = sad;
   e.mad = mad;
   c->stats.boosts++;
}

bool opLinkedEntry(VNCFlarnCache *cache, uint32_t column, uint32_t row, VNCFlarnCacheHit *hit)
{
   SingleCache *c = self(cache);
   uint32_t entry = c->blockEntry[blockIndex(c, column, row)];
   if (entry == kNone) {
      return false;
   }
   fillHit(c, entry, hit);
   return true;
}

void opInsertWithoutKey(VNCFlarnCache *cache, uint32_t column, uint32_t row, const uint8_t *block)
{
   SingleCache *c = self(cache);
   if (placeBlock(c, column, row, block) != kNone) {
      countInsert(c, 0);
   }
}

void opInsertOrRefresh(VNCFlarnCache *cache, uint32_t column, uint32_t row, const uint8_t *block)
{
   SingleCache *c = self(cache);
   uint32_t entry = c->blockEntry[blockIndex(c, column, row)];
   if (entry == kNone) {
      opInsertWithoutKey(cache, column, row, block);
      return;
   }
   packBlock(block, c->planeStride, c->planeDistance, c->entries[entry].pixels);
   c->stats.boosts++;
}

bool opReplay(VNCFlarnCache *cache, int32_t index, uint32_t column, uint32_t row, uint8_t *dest)
{
   SingleCache *c = self(cache);
   if (!validIndex(c, index)) {
      return false;
   }
   uint32_t entry = static_cast<uint32_t>(index);
   if (dest != nullptr) {
      unpackBlock(c->entries[entry].pixels, dest, c->planeStride, c->planeDistance);
   }
   chain(c, entry);
   linkBlock(c, column, row, entry);
   moveInLru(c, entry);
   c->stats.replays++;
   return true;
}

bool opLink(VNCFlarnCache *cache, int32_t index, uint32_t column, uint32_t row)
{
   SingleCache *c = self(cache);
   if (!validIndex(c, index)) {
      return false;
   }
   linkBlock(c, column, row, static_cast<uint32_t>(index));
   moveInLru(c, static_cast<uint32_t>(index));
   return true;
}

void opUnlink(VNCFlarnCache *cache, uint32_t column, uint32_t row)
{
   unlinkBlock(self(cache), column, row);
}

uint32_t opCursor(VNCFlarnCache *cache)
{
   return self(cache)->hand;
}

void opPrintStats(VNCFlarnCache *)
{
}

uint32_t opEntryCount(VNCFlarnCache *cache)
{
   return self(cache)->entryCount;
}

uint32_t opIndexBits(VNCFlarnCache *cache)
{
   return self(cache)->indexBits;
}

uint32_t opPendingBits(VNCFlarnCache *)
{
   NOT_REACHED();
}

bool opIsPending(VNCFlarnCache *, int32_t)
{
   return false;
}

int32_t opCheckIndex(VNCFlarnCache *cache, bool pending, uint32_t value)
{
   SingleCache *c = self(cache);
   return !pending && value < c->entryCount ? static_cast<int32_t>(value) : -1;
}

bool opNeighbourProtected(VNCFlarnCache *, uint32_t, uint32_t)
{
   return false;
}

bool opIsL1(VNCFlarnCache *)
{
   return false;
}

void opDestroy(VNCFlarnCache *cache)
{
   std::unique_ptr<SingleCache> c(self(cache));
   if (c->sharedCache == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < c->entryCount; i++) {
      c->entries[i].info &= static_cast<uint8_t>(~VNC_FLARN_CACHE_INFO_REFERENCED);
   }
   auto mark = [&](uint32_t entry) {
      c->entries[entry].info |= VNC_FLARN_CACHE_INFO_REFERENCED;
   };
   for (uint32_t b = 0; b < c->blockCols * c->blockRows; b++) {
      if (c->blockEntry[b] != kNone) {
         mark(c->blockEntry[b]);
      }
   }
   for (uint32_t p = 0; p < c->hand; p++) {
      mark(c->lruOrder[p]);
   }
   uint32_t referenced = 0;
   for (uint32_t i = 0; i < c->entryCount; i++) {
      referenced += (c->entries[i].info & VNC_FLARN_CACHE_INFO_REFERENCED) != 0;
   }
   Log("VNCFlarnCache: vncFlarnSingleCache: unregister cache with %d entries, %d referenced, "
       "cursor %d",
       c->entryCount, referenced, c->hand);
   VNCFlarnL2Cache_UnregisterSingleCache(c->sharedCache, &c->stats, cache);
}

const VNCFlarnCacheOps kSingleOps = {
    opStateHash,   opLookup,           opPrefetch,    opPrefetchEntry,
    opNextOf,      opCchPosition,      opCchEntry,    nullptr,
    opInsert,      opBoostUpdate,      opLinkedEntry, opInsertOrRefresh,
    opReplay,      opInsertWithoutKey, opLink,        opUnlink,
    opCursor,      opPrintStats,       opEntryCount,  opIndexBits,
    opPendingBits, opIsPending,        opCheckIndex,  opNeighbourProtected,
    opIsL1,        opDestroy,
};

// Registers with the shared cache and orders the entries: referenced ones first, found walking
// down from the clear cursor, then the others in index order.
void borrowSharedStorage(SingleCache *c, VNCFlarnCacheStorage **storage)
{
   uint32_t clearCursor = 0;
   VNCFlarnL2Cache_RegisterSingleCache(c->sharedCache, c, storage, &clearCursor);
   VERIFY((*storage)->entryCount == c->entryCount);
   uint32_t referenced = 0;
   std::vector<bool> placed(c->entryCount, false);
   for (uint32_t step = 0; step < c->entryCount; step++) {
      uint32_t entry = (clearCursor + c->entryCount - step) % c->entryCount;
      if ((*storage)->entries[entry].info & VNC_FLARN_CACHE_INFO_REFERENCED) {
         c->lruOrder[referenced++] = entry;
         placed[entry] = true;
      }
   }
   Log("VNCFlarnCache: vncFlarnSingleCache: registered cache with %d entries, %d referenced, "
       "clearCursor %d",
       c->entryCount, referenced, clearCursor);
   c->hand = std::min(referenced, c->entryCount - 1);
   uint32_t position = referenced;
   for (uint32_t entry = 0; entry < c->entryCount; entry++) {
      if (!placed[entry]) {
         c->lruOrder[position++] = entry;
      }
   }
}

} // namespace

extern "C" VNCFlarnCache *VNCFlarnSingleCache_Create(bool noTable, uint8_t logFlag1,
                                                     uint8_t logFlag2,
                                                     VNCFlarnCacheScreenState *screenState,
                                                     VNCFlarnL2Cache *sharedCache)
{
   if (screenState->entryCount == 0) {
      return nullptr;
   }
   auto c = std::make_unique<SingleCache>();
   c->ops = &kSingleOps;
   c->sharedCache = sharedCache;
   c->planeStride = screenState->planeStride;
   c->planeDistance = screenState->planeDistance;
   c->noTable = noTable;
   c->logFlag1 = logFlag1;
   c->logFlag2 = logFlag2;
   c->entryCount = screenState->entryCount;
   c->indexBits = indexBitsFor(c->entryCount);
   Log("VNCFlarnCache: Creating single cache with capacity %lu MB, %d entries",
       static_cast<unsigned long>((uint64_t{c->entryCount} * kBlockBytes + 524288) / 1048576),
       c->entryCount);
   c->nextEntry = screenState->nextEntry;
   c->refCount.assign(c->entryCount, 0);
   c->blockEntry = screenState->blockEntry;
   c->blockCols = screenState->blockCols;
   c->blockRows = screenState->blockRows;
   c->contexts.resize(VNC_FLARN_CACHE_CCH_CONTEXTS);
   c->lruOrder.resize(c->entryCount);
   c->lruPosition.resize(c->entryCount);
   VNCFlarnCacheStorage *storage = nullptr;
   if (sharedCache != nullptr) {
      borrowSharedStorage(c.get(), &storage);
      for (uint32_t b = 0; b < c->blockCols * c->blockRows; b++) {
         if (c->blockEntry[b] != kNone) {
            c->refCount[c->blockEntry[b]]++;
         }
      }
   } else {
      c->storage.reset(VNCFlarnCacheStorage_Create(c->entryCount, noTable));
      storage = c->storage.get();
      for (uint32_t i = 0; i < c->entryCount; i++) {
         c->lruOrder[i] = i;
      }
   }
   for (uint32_t p = 0; p < c->entryCount; p++) {
      c->lruPosition[c->lruOrder[p]] = p;
   }
   c->activeStorage = storage;
   c->entries = storage->entries;
   if (!noTable) {
      c->table = storageTable(storage);
   }
   return c.release();
}
