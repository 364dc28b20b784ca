// The single (private) block cache of one screen: a clock over an LRU-ordered entry list picks
// victims among entries that no block links to; context lists keyed by the left neighbour's
// entry give short candidate positions for follow-on blocks. In the keyed form an entry keeps
// its pixels only while its stored SAD is nonzero, as lossless plane records in pooled slots of
// 4-byte size classes (coarser for caches of millions of entries, vncFlarnRecordPools.h), and of
// planes 1 and 2 only their value when each is uniform (nothing when both hold the middle value,
// as grey text on grey does); records of text refer to rows kept once in a row dictionary shared
// by the cache's records. An exact entry keeps a check hash instead.
// Under a pixel budget a second clock over the entries holding pixels takes them from the least
// recently used, which stay in the client's model (index, links, order) but leave the lookup table.

#include "vncFlarnCacheInt.h"

#include "vncFlarnBlockRecord.h"
#include "vncFlarnContextLists.h"
#include "vncFlarnPackedIndices.h"
#include "vncFlarnPackedLinkCounts.h"
#include "vncFlarnPackedProbeTable.h"
#include "vncFlarnRecordPools.h"
#include "vncFlarnRowDictionary.h"
#include "vncFlarnZeroPages.h"

#include "flarnCheckHash.h"
#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <memory>

#include <emmintrin.h>

using namespace flarncache;

namespace {

constexpr uint32_t kContextMask = 0x3FFF;
constexpr uint32_t kNoContext = VNC_FLARN_CACHE_CCH_CONTEXTS - 1;
constexpr uint32_t kContextSlots = VNC_FLARN_CACHE_CCH_SLOTS;
static_assert(kContextSlots == PackedContextLists::kSlots, "context lists of 16 entries");
constexpr uint32_t kContextReplaceSlot = 10;
constexpr uint32_t kShortLruPositions = 128;

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint32_t kPlaneBytes = kBlockBytes / 3;
constexpr uint32_t kMaxRecordBytes = 3 * kMaxPlaneRecordBytes;

// Per-entry flags of the keyed form.
constexpr uint8_t kRecentlyUsed = 1; // the pixel clock passes the entry over once
constexpr uint8_t kOffTable = 2;     // keyed, but its pixels were taken: not in the lookup table
constexpr uint8_t kPlaneOnly = 4;    // the record holds plane 0; planes 1 and 2 are uniform
constexpr uint8_t kHasRecord = 8;    // the entry's checkOrSlot is the slot of its record
constexpr uint8_t kNeutral = 16;     // with kPlaneOnly: planes 1 and 2 hold kNeutralValue

// The quality linkedEntry reports for an entry whose pixels the budget took: above every quality
// a replay takes (the lowest of the four bits).
constexpr uint8_t kRecodeQuality = 15;

// The values of the uniform planes 1 and 2 lead a plane-only record, plane 0's record follows;
// a neutral one (grey text on grey: both planes at the middle value) leaves them out.
constexpr uint32_t kPlaneOnlyPrefix = 2;
constexpr uint8_t kNeutralValue = 128;

// An entry of the keyed form in 16 bytes: the fields of VNCFlarnCacheEntry without the pixels,
// all zero for an entry without a key.
struct KeyedEntry {
   uint64_t keyBits; // the key XOR VNC_FLARN_CACHE_NO_KEY
   // With kHasRecord the slot of the pixels' record, else a check hash of the pixels.
   uint32_t checkOrSlot;
   uint16_t sad;
   uint8_t info;
   uint8_t mad;
};
static_assert(sizeof(KeyedEntry) == 16, "a keyed entry packs into 16 bytes");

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
   VNCFlarnCacheEntry *entries = nullptr; // null in the keyed form
   ZeroPages keyedPages;                  // the keyed form's entries, written as the cache fills
   KeyedEntry *keyed = nullptr;
   PackedProbeTable keyedTable; // the keyed form's; table has no cells then
   RecordPools records;
   RowDictionary rows; // the rows the records refer to
   // The last entry whose record was expanded (a lookup's hit is replayed next) and its pixels.
   uint32_t expandedEntry = kNone;
   alignas(16) uint8_t expanded[kBlockBytes];
   ZeroPages flagPages;
   uint8_t *entryFlags = nullptr;     // keyed form
   uint64_t pixelBudget = UINT64_MAX; // bytes of pixel slots and rows the keyed form may hold
   uint64_t pixelBytes = 0;           // bytes of pixel slots held
   uint32_t pixelHand = 0;            // the pixel clock's next entry
   uint32_t hand = 0;
   VNCFlarnCacheScreenState *screenState = nullptr; // its next-entry links
   PackedLinkCounts refCount;                       // blocks linked to the entry
   uint32_t lastInserted = 0;
   uint32_t *blockEntry = nullptr;
   uint32_t blockCols = 0;
   uint32_t blockRows = 0;
   ProbeTable table;
   PackedContextLists contexts;
   PackedIdentityIndices lruOrder;    // position -> entry
   PackedIdentityIndices lruPosition; // entry -> position
   VNCFlarnL2CacheStats stats = {};
   uint64_t keyedInsertFailures = 0; // keys that found no cell, keyed form
   uint64_t pixelDrops = 0;          // entries whose pixels the budget took
   uint64_t insertsByChroma[3] = {}; // chroma modes 3, 2, other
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

bool isKeyed(const SingleCache *c)
{
   return c->entries == nullptr;
}

// The lookup table of either form.
bool hasTable(const SingleCache *c)
{
   return c->table.cells != nullptr || c->keyedTable.present();
}

uint32_t tableFirst(const SingleCache *c, uint64_t hash)
{
   return isKeyed(c) ? c->keyedTable.first(hash) : c->table.first(hash);
}

template <typename Visit> uint32_t tableFind(const SingleCache *c, uint64_t hash, Visit visit)
{
   return isKeyed(c) ? c->keyedTable.find(hash, visit) : c->table.find(hash, visit);
}

template <typename KeyOf>
bool tableInsert(SingleCache *c, uint64_t hash, uint32_t entry, KeyOf keyOf)
{
   return isKeyed(c) ? c->keyedTable.insert(hash, entry, keyOf)
                     : c->table.insert(hash, entry, keyOf);
}

template <typename KeyOf>
void tableRemove(SingleCache *c, uint64_t key, uint32_t entry, KeyOf keyOf)
{
   if (isKeyed(c)) {
      c->keyedTable.remove(key, entry, keyOf);
   } else {
      c->table.remove(key, entry, keyOf);
   }
}

uint64_t keyOf(const SingleCache *c, uint32_t index)
{
   return isKeyed(c) ? c->keyed[index].keyBits ^ VNC_FLARN_CACHE_NO_KEY : c->entries[index].key;
}

void setKey(SingleCache *c, uint32_t index, uint64_t key)
{
   if (isKeyed(c)) {
      c->keyed[index].keyBits = key ^ VNC_FLARN_CACHE_NO_KEY;
   } else {
      c->entries[index].key = key;
   }
}

struct Fields {
   uint16_t sad;
   uint8_t info;
   uint8_t mad;
};

Fields fieldsOf(const SingleCache *c, uint32_t index)
{
   if (isKeyed(c)) {
      const KeyedEntry &k = c->keyed[index];
      return {k.sad, k.info, k.mad};
   }
   const VNCFlarnCacheEntry &e = c->entries[index];
   return {e.sad, e.info, e.mad};
}

void setFields(SingleCache *c, uint32_t index, Fields f)
{
   if (isKeyed(c)) {
      KeyedEntry &k = c->keyed[index];
      k.sad = f.sad;
      k.info = f.info;
      k.mad = f.mad;
   } else {
      VNCFlarnCacheEntry &e = c->entries[index];
      e.sad = f.sad;
      e.info = f.info;
      e.mad = f.mad;
   }
}

// A 32-bit digest of a block's pixels independent of the key's hash (other constants, rows in
// another grouping), so that key and check together (96 bits) tell exact blocks apart.
uint32_t checkHash(const uint8_t *block, int32_t stride, int32_t planeDistance)
{
   constexpr uint64_t kMul = 0x9FB21C651E98DF25ull;
   uint64_t h = 0x6A09E667F3BCC909ull;
   for (int plane = 0; plane < 3; plane++) {
      const uint8_t *row = block + plane * static_cast<ptrdiff_t>(planeDistance);
      for (int y = 0; y < 16; y++, row += stride) {
         uint64_t a, b;
         memcpy(&a, row, 8);
         memcpy(&b, row + 8, 8);
         h = (h ^ (a * kMul)) * kMul;
         h = ((h << 29) | (h >> 35)) ^ (b + 0x3C6EF372FE94F82Bull);
         h *= kMul;
      }
   }
   h ^= h >> 31;
   return static_cast<uint32_t>(h ^ (h >> 32));
}

bool hasRecord(const SingleCache *c, uint32_t index)
{
   return (c->entryFlags[index] & kHasRecord) != 0;
}

// The slot of the entry's record, kNoSlot when it has none.
uint32_t slotOf(const SingleCache *c, uint32_t index)
{
   return hasRecord(c, index) ? c->keyed[index].checkOrSlot : kNoSlot;
}

// Where plane 0's record starts in a plane-only record.
uint32_t planeZeroOffset(const SingleCache *c, uint32_t index)
{
   return (c->entryFlags[index] & kNeutral) != 0 ? 0 : kPlaneOnlyPrefix;
}

// Calls visit (a plane record's start, returning its length) with each plane record of the
// entry's record at record.
template <typename Visit>
void visitPlaneRecords(const SingleCache *c, uint32_t index, const uint8_t *record, Visit visit)
{
   if (c->entryFlags[index] & kPlaneOnly) {
      visit(record + planeZeroOffset(c, index));
      return;
   }
   const uint32_t length = visit(record);
   const uint32_t second = visit(record + length);
   visit(record + length + second);
}

// Gives back the dictionary rows the entry's record refers to.
void releaseRows(SingleCache *c, uint32_t index)
{
   visitPlaneRecords(c, index, c->records.at(c->keyed[index].checkOrSlot),
                     [c](const uint8_t *plane) { return releasePlaneRecord(plane, &c->rows); });
}

void dropPixels(SingleCache *c, uint32_t index)
{
   if (!hasRecord(c, index)) {
      return;
   }
   releaseRows(c, index);
   KeyedEntry &k = c->keyed[index];
   if (c->expandedEntry == index) {
      c->expandedEntry = kNone;
   }
   c->pixelBytes -= c->records.slotBytes(k.checkOrSlot);
   c->records.give(k.checkOrSlot);
   k.checkOrSlot = 0;
   c->entryFlags[index] &= static_cast<uint8_t>(~kHasRecord);
   if (c->records.wantsCompaction()) {
      c->records.compact([c](auto moveSlot) {
         for (uint32_t i = 0; i < c->entryCount; i++) {
            if (hasRecord(c, i)) {
               moveSlot(c->keyed[i].checkOrSlot);
            }
         }
      });
   }
}

void noteUse(SingleCache *c, uint32_t index)
{
   if (isKeyed(c)) {
      c->entryFlags[index] |= kRecentlyUsed;
   }
}

// Takes the pixels of the entry at the pixel clock: it leaves the lookup table (keeping its key
// for the eviction that will come) and is no longer reported as a hit or a linked entry.
void takePixelsOf(SingleCache *c, uint32_t index)
{
   dropPixels(c, index);
   const uint64_t key = keyOf(c, index);
   if (key != VNC_FLARN_CACHE_NO_KEY && (c->entryFlags[index] & kOffTable) == 0) {
      c->keyedTable.remove(key, index, [c](uint32_t i) { return keyOf(c, i); });
      c->entryFlags[index] |= kOffTable;
   }
   c->pixelDrops++;
}

// Frees pixel slots of other entries until bytes more fit the budget; the clock passes over an
// entry used since its last visit once. Two rounds reach every holder.
void makeRoom(SingleCache *c, uint32_t bytes, uint32_t keep)
{
   for (uint32_t step = 0;
        step < 2 * c->entryCount && c->pixelBytes + c->rows.heldBytes() + bytes > c->pixelBudget;
        step++) {
      const uint32_t entry = c->pixelHand;
      c->pixelHand = c->pixelHand + 1 == c->entryCount ? 0 : c->pixelHand + 1;
      if (entry == keep || !hasRecord(c, entry)) {
         continue;
      }
      if (c->entryFlags[entry] & kRecentlyUsed) {
         c->entryFlags[entry] &= static_cast<uint8_t>(~kRecentlyUsed);
         continue;
      }
      takePixelsOf(c, entry);
   }
}

uint32_t takeSlot(SingleCache *c, uint32_t index, uint32_t length)
{
   makeRoom(c, c->records.slotBytesFor(length), index);
   const uint32_t slot = c->records.take(length);
   c->pixelBytes += c->records.slotBytes(slot);
   return slot;
}

// Whether a plane of the block holds one value, and which.
bool uniformPlane(const uint8_t *plane, int32_t stride, uint8_t *value)
{
   const uint8_t v = plane[0];
   const __m128i wanted = _mm_set1_epi8(static_cast<char>(v));
   __m128i same = _mm_cmpeq_epi8(wanted, wanted);
   for (int32_t y = 0; y < 16; y++) {
      const __m128i row = _mm_loadu_si128(
          reinterpret_cast<const __m128i *>(plane + static_cast<ptrdiff_t>(y) * stride));
      same = _mm_and_si128(same, _mm_cmpeq_epi8(row, wanted));
   }
   if (_mm_movemask_epi8(same) != 0xFFFF) {
      return false;
   }
   *value = v;
   return true;
}

// Stores the block as the entry's pixels; the keyed form keeps a check hash instead when the
// entry is exact (its blocks are the source that its key hashes).
void storePixels(SingleCache *c, uint32_t index, const uint8_t *block, bool exact)
{
   if (!isKeyed(c)) {
      packBlock(block, c->planeStride, c->planeDistance, c->entries[index].pixels);
      return;
   }
   KeyedEntry &k = c->keyed[index];
   if (exact) {
      dropPixels(c, index);
      k.checkOrSlot = checkHash(block, c->planeStride, c->planeDistance);
      return;
   }
   uint8_t record[kMaxRecordBytes + kPlaneRecordSlack];
   const bool planeOnly = uniformPlane(block + c->planeDistance, c->planeStride, &record[0]) &&
                          uniformPlane(block + 2 * c->planeDistance, c->planeStride, &record[1]);
   const bool neutral = planeOnly && record[0] == kNeutralValue && record[1] == kNeutralValue;
   uint32_t length = planeOnly && !neutral ? kPlaneOnlyPrefix : 0;
   length += writePlaneRecord(block, c->planeStride, &c->rows, record + length);
   for (int32_t p = 1; p < 3 && !planeOnly; p++) {
      length += writePlaneRecord(block + p * static_cast<ptrdiff_t>(c->planeDistance),
                                 c->planeStride, &c->rows, record + length);
   }
   // The old record's rows are given back after the new one took its own (rows of both stay).
   if (hasRecord(c, index)) {
      if (c->records.fits(k.checkOrSlot, length)) {
         releaseRows(c, index);
      } else {
         dropPixels(c, index);
      }
   }
   uint8_t &flags = c->entryFlags[index];
   if (!hasRecord(c, index)) {
      k.checkOrSlot = takeSlot(c, index, length);
      flags |= kHasRecord;
   }
   memcpy(c->records.at(k.checkOrSlot), record, length);
   if (c->expandedEntry == index) {
      c->expandedEntry = kNone;
   }
   flags = static_cast<uint8_t>((flags & ~(kPlaneOnly | kNeutral)) | kRecentlyUsed |
                                (planeOnly ? kPlaneOnly : 0) | (neutral ? kNeutral : 0));
}

bool hasPixels(const SingleCache *c, uint32_t index)
{
   return !isKeyed(c) || hasRecord(c, index);
}

// The entry's packed pixels, in place or expanded; null when the keyed form holds only a check
// hash.
const uint8_t *pixelsOf(SingleCache *c, uint32_t index)
{
   if (!isKeyed(c)) {
      return c->entries[index].pixels;
   }
   if (!hasRecord(c, index)) {
      return nullptr;
   }
   uint8_t *out = c->expanded;
   if (c->expandedEntry == index) {
      return out;
   }
   const uint8_t *record = c->records.at(c->keyed[index].checkOrSlot);
   if (c->entryFlags[index] & kPlaneOnly) {
      const bool neutral = (c->entryFlags[index] & kNeutral) != 0;
      readPlaneRecord(record + planeZeroOffset(c, index), &c->rows, out);
      memset(out + kPlaneBytes, neutral ? kNeutralValue : record[0], kPlaneBytes);
      memset(out + 2 * kPlaneBytes, neutral ? kNeutralValue : record[1], kPlaneBytes);
   } else {
      const uint32_t length = readPlaneRecord(record, &c->rows, out);
      const uint32_t second = readPlaneRecord(record + length, &c->rows, out + kPlaneBytes);
      readPlaneRecord(record + length + second, &c->rows, out + 2 * kPlaneBytes);
   }
   c->expandedEntry = index;
   return out;
}

// A block links to the entry (a block links to one entry at most) or no longer does.
void retain(SingleCache *c, uint32_t entry)
{
   c->refCount.increment(entry);
}

void release(SingleCache *c, uint32_t entry)
{
   c->refCount.decrement(entry);
}

// The context list of a block: that of its left neighbour's entry.
uint32_t contextOf(const SingleCache *c, uint32_t column, uint32_t row)
{
   uint32_t context = kNoContext;
   if (column > 0) {
      uint32_t left = c->blockEntry[blockIndex(c, column - 1, row)];
      if (left != kNone) {
         context = left & kContextMask;
      }
   }
   return context;
}

void moveInLru(SingleCache *c, uint32_t entry)
{
   uint32_t position = c->lruPosition.get(entry);
   uint32_t target = position / 4;
   uint32_t other = c->lruOrder.get(target);
   c->lruOrder.set(target, entry);
   c->lruOrder.set(position, other);
   c->lruPosition.set(entry, target);
   c->lruPosition.set(other, position);
}

void linkBlock(SingleCache *c, uint32_t column, uint32_t row, uint32_t entry)
{
   const uint32_t list = contextOf(c, column, row);
   const uint32_t p = c->contexts.find(list, entry);
   if (p != c->contexts.count(list)) {
      c->contexts.swap(list, p, p / 2);
   } else if (p < kContextSlots) {
      c->contexts.push(list, entry);
   } else {
      c->contexts.set(list, kContextReplaceSlot, entry);
   }
   uint32_t &link = c->blockEntry[blockIndex(c, column, row)];
   if (link != kNone) {
      release(c, link);
   }
   link = entry;
   retain(c, entry);
}

void unlinkBlock(SingleCache *c, uint32_t column, uint32_t row)
{
   uint32_t &link = c->blockEntry[blockIndex(c, column, row)];
   if (link != kNone) {
      release(c, link);
      link = kNone;
   }
}

void chain(SingleCache *c, uint32_t entry)
{
   setNextEntry(c->screenState, c->lastInserted, entry);
   c->lastInserted = entry;
}

uint32_t pickVictim(SingleCache *c)
{
   for (uint32_t step = 0; step < c->entryCount / 2; step++) {
      uint32_t entry = c->lruOrder.get(c->hand);
      c->hand = c->hand + 1 == c->entryCount ? c->entryCount / 2 : c->hand + 1;
      if (c->refCount.linked(entry)) {
         continue;
      }
      const uint64_t key = keyOf(c, entry);
      const bool offTable = isKeyed(c) && (c->entryFlags[entry] & kOffTable) != 0;
      if (key != VNC_FLARN_CACHE_NO_KEY) {
         if (hasTable(c) && !offTable) {
            tableRemove(c, key, entry, [c](uint32_t i) { return keyOf(c, i); });
         }
         setKey(c, entry, VNC_FLARN_CACHE_NO_KEY);
         c->stats.evictions++;
      }
      if (offTable) {
         c->entryFlags[entry] &= static_cast<uint8_t>(~kOffTable);
      }
      return entry;
   }
   return kNone;
}

// Places a block into a fresh victim; kNone (block unlinked) when there is none.
uint32_t placeBlock(SingleCache *c, uint32_t column, uint32_t row, const uint8_t *block, bool exact)
{
   uint32_t entry = pickVictim(c);
   if (entry == kNone) {
      unlinkBlock(c, column, row);
      return kNone;
   }
   linkBlock(c, column, row, entry);
   moveInLru(c, entry);
   storePixels(c, entry, block, exact);
   chain(c, entry);
   return entry;
}

void fillHit(const SingleCache *c, uint32_t entry, VNCFlarnCacheHit *hit)
{
   const Fields e = fieldsOf(c, entry);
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
   SingleCache *c = self(cache);
   if (isKeyed(c)) {
      c->keyedTable.prefetch(hash);
   } else {
      c->table.prefetch(hash);
   }
}

void opPrefetchEntry(VNCFlarnCache *cache, uint64_t hash)
{
   SingleCache *c = self(cache);
   uint32_t entry = tableFirst(c, hash);
   if (entry != kNone) {
      if (isKeyed(c)) {
         __builtin_prefetch(&c->keyed[entry]);
      } else {
         prefetchEntry(&c->entries[entry]);
      }
      // What a replay of the entry updates besides the block's link.
      c->lruPosition.prefetch(entry);
      c->refCount.prefetch(entry);
      prefetchNextEntry(c->screenState, entry);
   }
}

// The slot of the record of the keyed form's first entry for hash (kNoSlot when there is none),
// and that entry.
uint32_t firstRecordSlot(const SingleCache *c, uint64_t hash, uint32_t *entry)
{
   if (!isKeyed(c)) {
      return kNoSlot;
   }
   *entry = c->keyedTable.first(hash);
   return *entry == kNone ? kNoSlot : slotOf(c, *entry);
}

void opPrefetchPixels(VNCFlarnCache *cache, uint64_t hash)
{
   SingleCache *c = self(cache);
   uint32_t entry = kNone;
   const uint32_t slot = firstRecordSlot(c, hash, &entry);
   if (slot == kNoSlot) {
      return;
   }
   const uint8_t *record = c->records.at(slot);
   const uint32_t bytes = c->records.slotBytes(slot);
   for (uint32_t at = 0; at < bytes; at += 64) {
      __builtin_prefetch(record + at);
   }
   __builtin_prefetch(record + bytes - 1);
}

void opPrefetchRows(VNCFlarnCache *cache, uint64_t hash)
{
   SingleCache *c = self(cache);
   uint32_t entry = kNone;
   const uint32_t slot = firstRecordSlot(c, hash, &entry);
   if (slot == kNoSlot) {
      return;
   }
   visitPlaneRecords(c, entry, c->records.at(slot),
                     [c](const uint8_t *plane) { return prefetchPlaneRecord(plane, &c->rows); });
}

bool opLookup(VNCFlarnCache *cache, uint64_t hash, const uint8_t *block, VNCFlarnCacheHit *hit)
{
   SingleCache *c = self(cache);
   c->stats.lookups++;
   if (!hasTable(c)) {
      return false;
   }
   uint32_t entry = tableFind(c, hash, [c, hash](uint32_t i) { return keyOf(c, i) == hash; });
   if (entry == kNone) {
      return false;
   }
   const Fields e = fieldsOf(c, entry);
   const uint8_t *pixels = pixelsOf(c, entry);
   if (pixels == nullptr) {
      // An exact entry: the key and the check hash stand for a SAD of 0.
      if (checkHash(block, c->planeStride, c->planeDistance) != c->keyed[entry].checkOrSlot) {
         Warning("hash %x check mismatch vs index %d\n", static_cast<unsigned>(hash), entry);
         return false;
      }
   } else {
      uint16_t sad = saturate16(blockSad(block, c->planeStride, c->planeDistance, pixels));
      if (sad != e.sad) {
         Warning("hash %x sad mismatch vs index %d, sad %d/%d, boostQuality %d\n",
                 static_cast<unsigned>(hash), entry, sad, e.sad, qualityOf(e.info));
         return false;
      }
   }
   fillHit(c, entry, hit);
   noteUse(c, entry);
   c->stats.hits++;
   // A replay of the hit makes the entry the context of the block to the right.
   c->contexts.prefetch(entry & kContextMask);
   return true;
}

bool opPeek(VNCFlarnCache *cache, uint64_t hash, VNCFlarnCacheHit *hit)
{
   SingleCache *c = self(cache);
   if (!hasTable(c)) {
      return false;
   }
   uint32_t entry = tableFind(c, hash, [c, hash](uint32_t i) { return keyOf(c, i) == hash; });
   if (entry == kNone) {
      return false;
   }
   fillHit(c, entry, hit);
   return true;
}

int32_t opNextOf(VNCFlarnCache *cache, int32_t index)
{
   SingleCache *c = self(cache);
   if (index == -1) {
      return -1;
   }
   VERIFY(validIndex(c, index));
   return static_cast<int32_t>(nextEntryOf(c->screenState, static_cast<uint32_t>(index)));
}

uint32_t opCchPosition(VNCFlarnCache *cache, uint32_t column, uint32_t row, int32_t index,
                       bool *isShort)
{
   SingleCache *c = self(cache);
   VERIFY(validIndex(c, index));
   const uint32_t list = contextOf(c, column, row);
   const uint32_t count = c->contexts.count(list);
   const uint32_t found = c->contexts.find(list, static_cast<uint32_t>(index));
   if (found != count) {
      *isShort = true;
      return found;
   }
   uint32_t lru = c->lruPosition.get(index);
   *isShort = lru < kShortLruPositions;
   return count + lru;
}

int32_t opCchEntry(VNCFlarnCache *cache, uint32_t column, uint32_t row, uint32_t position)
{
   SingleCache *c = self(cache);
   const uint32_t list = contextOf(c, column, row);
   const uint32_t count = c->contexts.count(list);
   if (position < count) {
      return static_cast<int32_t>(c->contexts.get(list, position));
   }
   uint32_t lru = std::min(position - count, c->entryCount - 1);
   return static_cast<int32_t>(c->lruOrder.get(lru));
}

void countInsert(SingleCache *c, uint8_t chroma)
{
   c->stats.inserts++;
   c->insertsByChroma[chromaClass(chroma)]++;
}

// Puts the entry's key into the lookup table; a key that finds no cell is dropped.
void enterTable(SingleCache *c, uint32_t entry, const uint8_t *block)
{
   const uint64_t hash = keyOf(c, entry);
   if (hasTable(c) && !tableInsert(c, hash, entry, [c](uint32_t i) { return keyOf(c, i); })) {
      setKey(c, entry, VNC_FLARN_CACHE_NO_KEY);
      if (c->activeStorage != nullptr) {
         c->activeStorage->insertFailures++;
      } else {
         c->keyedInsertFailures++;
      }
      if (!hasPixels(c, entry)) {
         // Without its key an exact entry is reached only through links: keep its pixels.
         storePixels(c, entry, block, false);
      }
   }
}

// A block stored again into an entry whose pixels the budget took: the entry is found again.
void reenterTable(SingleCache *c, uint32_t entry, const uint8_t *block)
{
   if (isKeyed(c) && (c->entryFlags[entry] & kOffTable) != 0) {
      c->entryFlags[entry] &= static_cast<uint8_t>(~kOffTable);
      enterTable(c, entry, block);
   }
}

bool opInsert(VNCFlarnCache *cache, uint32_t column, uint32_t row, uint64_t hash,
              const uint8_t *block, uint8_t chroma, uint16_t sad, uint8_t mad, uint8_t quality)
{
   SingleCache *c = self(cache);
   uint32_t entry = placeBlock(c, column, row, block, sad == 0 && hash != VNC_FLARN_CACHE_NO_KEY);
   if (entry == kNone) {
      c->stats.insertFailures++;
      c->insertFailuresByChroma[chromaClass(chroma)]++;
      return false;
   }
   setFields(c, entry, {sad, infoOf(quality, chroma), mad});
   countInsert(c, chroma);
   setKey(c, entry, hash);
   enterTable(c, entry, block);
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
   const Fields old = fieldsOf(c, entry);
   storePixels(c, entry, block, sad == 0 && keyOf(c, entry) != VNC_FLARN_CACHE_NO_KEY);
   reenterTable(c, entry, block);
   setFields(c, entry,
             {sad,
              static_cast<uint8_t>(infoOf(quality, chroma) |
                                   (old.info & VNC_FLARN_CACHE_INFO_REFERENCED)),
              mad});
   c->stats.boosts++;
}

bool opLinkedEntry(VNCFlarnCache *cache, uint32_t column, uint32_t row, VNCFlarnCacheHit *hit)
{
   SingleCache *c = self(cache);
   uint32_t entry = c->blockEntry[blockIndex(c, column, row)];
   if (entry == kNone) {
      return false;
   }
   if (!hasPixels(c, entry)) {
      if (!isKeyed(c) || (c->entryFlags[entry] & kOffTable) == 0) {
         return false;
      }
      // The budget took its pixels, the client still links the block to it: the block is coded
      // again and refreshes the entry (as the client's back copy does), it is never replayed.
      fillHit(c, entry, hit);
      hit->quality = kRecodeQuality;
      return true;
   }
   fillHit(c, entry, hit);
   noteUse(c, entry);
   return true;
}

void opInsertWithoutKey(VNCFlarnCache *cache, uint32_t column, uint32_t row, const uint8_t *block)
{
   SingleCache *c = self(cache);
   if (placeBlock(c, column, row, block, false) != kNone) {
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
   storePixels(c, entry, block, false);
   reenterTable(c, entry, block);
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
      const uint8_t *pixels = pixelsOf(c, entry);
      if (pixels == nullptr) {
         Panic("replay of exact cache entry %u into a block: the source is not known\n", entry);
      }
      unpackBlock(pixels, dest, c->planeStride, c->planeDistance);
   }
   chain(c, entry);
   linkBlock(c, column, row, entry);
   moveInLru(c, entry);
   noteUse(c, entry);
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
   noteUse(c, static_cast<uint32_t>(index));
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

void opPrintStats(VNCFlarnCache *) {}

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
   auto mark = [&](uint32_t entry) { c->entries[entry].info |= VNC_FLARN_CACHE_INFO_REFERENCED; };
   for (uint32_t b = 0; b < c->blockCols * c->blockRows; b++) {
      if (c->blockEntry[b] != kNone) {
         mark(c->blockEntry[b]);
      }
   }
   for (uint32_t p = 0; p < c->hand; p++) {
      mark(c->lruOrder.get(p));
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
    opStateHash,   opLookup,           opPrefetch,       opPrefetchEntry,
    opNextOf,      opCchPosition,      opCchEntry,       nullptr,
    opInsert,      opBoostUpdate,      opLinkedEntry,    opInsertOrRefresh,
    opReplay,      opInsertWithoutKey, opLink,           opUnlink,
    opCursor,      opPrintStats,       opEntryCount,     opIndexBits,
    opPendingBits, opIsPending,        opCheckIndex,     opNeighbourProtected,
    opIsL1,        opDestroy,          opPrefetchPixels, opPrefetchRows,
    opPeek,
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
         c->lruOrder.set(referenced++, entry);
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
         c->lruOrder.set(position++, entry);
      }
   }
}

// The fields every form shares, set from the screen state.
std::unique_ptr<SingleCache> newSingleCache(bool noTable, uint8_t logFlag1, uint8_t logFlag2,
                                            VNCFlarnCacheScreenState *screenState,
                                            VNCFlarnL2Cache *sharedCache)
{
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
   c->screenState = screenState;
   c->refCount.reset(c->entryCount);
   c->blockEntry = screenState->blockEntry;
   c->blockCols = screenState->blockCols;
   c->blockRows = screenState->blockRows;
   c->contexts.reset(VNC_FLARN_CACHE_CCH_CONTEXTS, c->indexBits);
   c->lruOrder.reset(c->entryCount, c->indexBits);
   c->lruPosition.reset(c->entryCount, c->indexBits);
   return c;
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
   auto c = newSingleCache(noTable, logFlag1, logFlag2, screenState, sharedCache);
   Log("VNCFlarnCache: Creating single cache with capacity %lu MB, %d entries",
       static_cast<unsigned long>((uint64_t{c->entryCount} * kBlockBytes + 524288) / 1048576),
       c->entryCount);
   VNCFlarnCacheStorage *storage = nullptr;
   if (sharedCache != nullptr) {
      borrowSharedStorage(c.get(), &storage);
      for (uint32_t b = 0; b < c->blockCols * c->blockRows; b++) {
         if (c->blockEntry[b] != kNone) {
            retain(c.get(), c->blockEntry[b]);
         }
      }
      for (uint32_t p = 0; p < c->entryCount; p++) {
         c->lruPosition.set(c->lruOrder.get(p), p);
      }
   } else {
      c->storage.reset(VNCFlarnCacheStorage_Create(c->entryCount, noTable));
      storage = c->storage.get();
   }
   c->activeStorage = storage;
   c->entries = storage->entries;
   if (!noTable) {
      c->table = storageTable(storage);
   }
   return c.release();
}

extern "C" VNCFlarnCache *VNCFlarnSingleCache_CreateKeyed(uint8_t logFlag1, uint8_t logFlag2,
                                                          VNCFlarnCacheScreenState *screenState)
{
   if (screenState->entryCount == 0) {
      return nullptr;
   }
   auto c = newSingleCache(false, logFlag1, logFlag2, screenState, nullptr);
   Log("VNCFlarnCache: Creating keyed single cache with %d entries", c->entryCount);
   c->keyedPages.reset(size_t{c->entryCount} * sizeof(KeyedEntry));
   c->keyed = reinterpret_cast<KeyedEntry *>(c->keyedPages.data());
   c->flagPages.reset(c->entryCount);
   c->entryFlags = c->flagPages.data();
   c->records.reset(kMaxRecordBytes, c->entryCount, kPlaneRecordSlack);
   const uint32_t capacity = VNCFlarnCacheStorage_TableCapacity(c->entryCount);
   c->keyedTable.reset(capacity, c->indexBits);
   return c.release();
}

extern "C" uint64_t VNCFlarnSingleCache_GetHeapBytes(const VNCFlarnCache *cache)
{
   VERIFY(cache->ops == &kSingleOps);
   const auto *c = static_cast<const SingleCache *>(cache);
   uint64_t bytes = sizeof *c + c->refCount.bytes() + c->contexts.bytes() + c->lruOrder.bytes() +
                    c->lruPosition.bytes();
   if (c->storage != nullptr) {
      bytes += sizeof(VNCFlarnCacheStorage) +
               uint64_t{c->storage->entryCount} * sizeof(VNCFlarnCacheEntry) +
               uint64_t{c->storage->tableSize} * sizeof(uint32_t);
   }
   bytes += c->keyedPages.bytes() + c->keyedTable.bytes() + c->flagPages.bytes() +
            c->records.bytes() + c->rows.bytes();
   return bytes;
}

extern "C" void VNCFlarnSingleCache_SetPixelBudget(VNCFlarnCache *cache, uint64_t bytes)
{
   VERIFY(cache->ops == &kSingleOps);
   SingleCache *c = self(cache);
   VERIFY(isKeyed(c) && bytes >= kBlockBytes);
   c->pixelBudget = bytes;
   makeRoom(c, 0, kNone);
}

extern "C" uint64_t VNCFlarnSingleCache_GetPixelDrops(const VNCFlarnCache *cache)
{
   VERIFY(cache->ops == &kSingleOps);
   return static_cast<const SingleCache *>(cache)->pixelDrops;
}
