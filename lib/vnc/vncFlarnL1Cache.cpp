// First-level block caches: the front end of one slice in front of the shared cache. Blocks
// inserted during a frame stay pending (index 0x80000000 | n) and point into the slice's planes;
// the commit copies them into shared entries picked by a clock over unreferenced entries.
// Candidate (CCH) positions are 5-bit codes: 16 + i for slot i of the recent ring, 8 + i for
// slot i of the left neighbour's bucket, i for slot i of the block position's bucket.

#include "vncFlarnL1CacheInt.h"

#include "flarnCheckHash.h"
#include "log.h"
#include "vlkAssert.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

using namespace flarncache;

namespace {

constexpr uint32_t kGolden = 0x9E3779B1u;
constexpr uint32_t kBucketWays = 8;
// A position bucket starts at any cell from 0 to 65535 and spans eight cells, so neighbouring
// buckets overlap. The extra cells let the one that starts at 65535 end at cell 65542 without
// wrapping.
constexpr uint32_t kPosTableCells = 65536 + kBucketWays;
constexpr uint32_t kRecentSlots = 16;
constexpr uint32_t kRecentCode = 16;
constexpr uint32_t kNeighbourCode = 8;
constexpr uint32_t kCchCodes = 32;
constexpr uint32_t kRememberedFollow = 128;
constexpr uint32_t kFillLogStep = 13653;

// One insertion or boost waiting for the commit. pixels is borrowed from the slice's planes and
// read again by lookups, replays and the commit, so the planes must keep that block unchanged
// until then. follow holds a pending or shared index, or -1 for none.
struct Record {
   uint64_t key = VNC_FLARN_CACHE_NO_KEY;
   uint16_t sad = 0;
   uint8_t info = 0;
   uint8_t mad = 0;
   int32_t follow = -1;
   const uint8_t *pixels = nullptr;
};

} // namespace

namespace flarncache {

// State of one slice. Pending numbers index this slice's own records, so a pending index means
// nothing to another slice. Shared indices are common to all slices, but the follow-on and
// candidate tables are private copies until opDestroy writes them back.
struct L1Cache : VNCFlarnCache {
   VNCFlarnCacheScreenState *screenState = nullptr;
   VNCFlarnL2Cache *shared = nullptr;
   uint32_t slot = 0;
   uint32_t sliceIndex = 0;
   uint32_t sliceCount = 1;
   int32_t planeStride = 0;
   int32_t planeDistance = 0;
   uint32_t blockCols = 0;
   uint32_t blockRows = 0;
   VNCFlarnL2CacheStats counters = {};
   // Points into the screen state's link array at the slice's first block row, so links written
   // here outlive this cache.
   uint32_t *blockEntry = nullptr;
   // finishCommit visits just the marked blocks. boostRecord therefore sets the mark too: a block
   // linked in an earlier frame and boosted now would otherwise never get its new pixels into the
   // shared entry.
   std::vector<uint8_t> cachedMask;  // blocks linked this frame
   std::vector<uint8_t> touchedMask; // blocks inserted this frame
   // Pending insertions of this frame, by insertion number, with their blocks and placements.
   std::vector<Record> records;
   std::vector<uint32_t> pendingList;
   // The shared entry each record got at commit, or -1 while it is unplaced and after it was
   // dropped.
   std::vector<int32_t> placedAt;
   uint32_t pendingCount = 0;
   // Backing memory of the local probe table, which keeps a plain pointer into it, so this vector
   // must not be resized while the table is in use.
   std::vector<uint32_t> localCells;
   ProbeTable local;
   std::vector<uint32_t> neighbourTable;
   uint32_t neighbourBits = 0;
   std::vector<uint32_t> posTable;
   uint32_t recent[kRecentSlots] = {};
   uint32_t recentCursor = 0;
   uint32_t slotCounter = 0;
   // Candidate cells that received a pending index this frame (bit 31: neighbour table).
   std::vector<uint32_t> pendingCchCells;
   // The follow-on list of the shared entries as this slice sees it.
   std::vector<uint32_t> follow;
   // Marks the links this slice changed, so that opDestroy can leave the other links of the screen
   // state to the other slices.
   std::vector<bool> followChanged;
   // Shared entries whose follow-on was set to a pending index this frame, so that the commit need
   // not walk the whole follow-on list. The count runs on past the array's end and thereby records
   // that the list is incomplete.
   uint32_t rememberedFollow[kRememberedFollow] = {};
   uint32_t rememberedCount = 0;
   // The index that the next insertion or replay is chained to. It survives the commit in resolved
   // form, so a chain can run on from one frame to the next.
   int32_t last = -1;
   // Per shared entry: the block whose boost record replaces it at commit (empty until used).
   std::vector<uint32_t> boostMap;
   // Indexed by the block that first boosted an entry; boostMap leads from the entry to that
   // block.
   std::vector<Record> boostRecords; // per block
};

} // namespace flarncache

namespace {

L1Cache *self(VNCFlarnCache *cache)
{
   return static_cast<L1Cache *>(cache);
}

bool isPendingIndex(int32_t index)
{
   // Pending indices have the top bit set and are negative as signed numbers: number 0 is
   // -2147483648 and number 5 is -2147483643. -1 is left out because it means no entry.
   return index < -1;
}

uint32_t pendingNumber(int32_t index)
{
   return static_cast<uint32_t>(index) & ~kPendingBit;
}

int32_t pendingIndex(uint32_t number)
{
   return static_cast<int32_t>(number | kPendingBit);
}

bool validPending(const L1Cache *c, int32_t index)
{
   // The test against pendingCount also rejects numbers left from an earlier frame or read from a
   // stream that this frame has not reached.
   return isPendingIndex(index) && pendingNumber(index) < c->pendingCount;
}

bool validShared(const L1Cache *c, int32_t index)
{
   return index >= 0 && static_cast<uint32_t>(index) < c->shared->entryCount;
}

bool validIndex(const L1Cache *c, int32_t index)
{
   return validPending(c, index) || validShared(c, index);
}

uint32_t blockIndex(const L1Cache *c, uint32_t column, uint32_t row)
{
   // Rows count from the top of the slice, not of the screen.
   VERIFY(column < c->blockCols && row < c->blockRows);
   return row * c->blockCols + column;
}

int32_t linkOf(const L1Cache *c, uint32_t block)
{
   return static_cast<int32_t>(c->blockEntry[block]);
}

bool hasBoost(const L1Cache *c, int32_t entry)
{
   // The map is empty until the first boost of a frame, so the emptiness test must come before the
   // indexing.
   return !c->boostMap.empty() && c->boostMap[entry] != kNone;
}

const Record &boostOf(const L1Cache *c, int32_t entry)
{
   return c->boostRecords[c->boostMap[entry]];
}

uint32_t neighbourBucket(const L1Cache *c, uint32_t leftEntry)
{
   // The top neighbourBits bits of the product give the first cell of the bucket, not a bucket
   // number to be multiplied by eight. The table thus needs seven cells beyond the last start, and
   // neighbourBits must be at least 1 to keep the shift below 32.
   return (leftEntry * kGolden) >> (32 - c->neighbourBits);
}

uint32_t positionBucket(uint32_t block)
{
   // The product wraps at 32 bits and its top 16 bits are the start cell: block 1 starts at 40503,
   // block 2 at 15470.
   return (block * kGolden) >> 16;
}

// The left neighbour's link, or kNone.
uint32_t leftLink(const L1Cache *c, uint32_t column, uint32_t row)
{
   return column == 0 ? kNone : c->blockEntry[blockIndex(c, column - 1, row)];
}

void rememberCchCell(L1Cache *c, uint32_t value, uint32_t cell)
{
   if (isPendingIndex(static_cast<int32_t>(value))) {
      c->pendingCchCells.push_back(cell);
   }
}

// Records index as a candidate of the block: its neighbour bucket, its position bucket and the
// recent ring, each unless already there.
void recordCandidate(L1Cache *c, uint32_t column, uint32_t row, int32_t index)
{
   uint32_t value = static_cast<uint32_t>(index);
   // The top three bits of the product spread the replaced slots over the bucket: counters 0, 1,
   // 2, 3, 4 give slots 0, 4, 1, 6, 3. The counter advances on every call, even if nothing gets
   // stored, so two sides that must agree on candidate codes have to make the same sequence of
   // calls.
   uint32_t slot = (c->slotCounter++ * kGolden) >> 29;
   uint32_t left = leftLink(c, column, row);
   if (left != kNone) {
      uint32_t bucket = neighbourBucket(c, left);
      uint32_t *cells = &c->neighbourTable[bucket];
      if (std::find(cells, cells + kBucketWays, value) == cells + kBucketWays) {
         cells[slot] = value;
         // Bit 31 tells the commit that the cell lies in the neighbour table. Listing a cell twice
         // does no harm, because resolve leaves an index that is already shared as it is.
         rememberCchCell(c, value, kPendingBit | (bucket + slot));
      }
   }
   uint32_t bucket = positionBucket(blockIndex(c, column, row));
   uint32_t *cells = &c->posTable[bucket];
   if (std::find(cells, cells + kBucketWays, value) == cells + kBucketWays) {
      cells[slot] = value;
      rememberCchCell(c, value, bucket + slot);
   }
   // A value already in the ring keeps its slot and is not moved to the front, so the ring drops
   // values by age of entry and not by last use.
   if (std::find(c->recent, c->recent + kRecentSlots, value) == c->recent + kRecentSlots) {
      c->recent[c->recentCursor] = value;
      c->recentCursor = (c->recentCursor + 1) % kRecentSlots;
   }
}

void linkBlock(L1Cache *c, uint32_t column, uint32_t row, int32_t index)
{
   uint32_t block = blockIndex(c, column, row);
   c->blockEntry[block] = static_cast<uint32_t>(index);
   c->cachedMask[block] = 1;
   recordCandidate(c, column, row, index);
}

// Makes index the follow-on of the last inserted or replayed index.
void chain(L1Cache *c, int32_t index)
{
   // With last at -1, as at the start or after its record was dropped, neither branch runs and the
   // chain simply begins at index.
   if (validPending(c, c->last)) {
      c->records[pendingNumber(c->last)].follow = index;
   } else if (validShared(c, c->last)) {
      c->follow[c->last] = static_cast<uint32_t>(index);
      c->followChanged[c->last] = true;
      if (isPendingIndex(index)) {
         // The commit trusts the list while the count is below 128. With 127 links it resolves
         // those cells; from the 128th on it walks the whole follow-on list instead.
         if (c->rememberedCount < kRememberedFollow) {
            c->rememberedFollow[c->rememberedCount] = static_cast<uint32_t>(c->last);
         }
         c->rememberedCount++;
      }
   }
   c->last = index;
}

// A new pending insertion of the block; false (block unlinked) when the frame's records are
// used up.
bool addPending(L1Cache *c, uint32_t column, uint32_t row, const Record &record)
{
   uint32_t block = blockIndex(c, column, row);
   // There are as many records as blocks in the slice, and a block inserted twice uses two of
   // them. On failure neither the chain nor the candidate tables change.
   if (c->pendingCount == c->records.size()) {
      c->counters.insertFailures++;
      c->blockEntry[block] = kNone;
      return false;
   }
   uint32_t number = c->pendingCount++;
   c->records[number] = record;
   c->pendingList[number] = block;
   c->placedAt[number] = -1;
   int32_t index = pendingIndex(number);
   chain(c, index);
   linkBlock(c, column, row, index);
   c->touchedMask[block] = 1;
   // A record without a key stays out of the table, so a lookup cannot find it; it is still
   // reachable through links, the chain and candidate codes.
   if (c->local.cells != nullptr && record.key != VNC_FLARN_CACHE_NO_KEY) {
      c->local.insert(record.key, number, [](uint32_t) { return 0; });
   }
   c->counters.inserts++;
   return true;
}

void fillHit(const Record &r, int32_t index, VNCFlarnCacheHit *hit)
{
   hit->index = index;
   hit->quality = qualityOf(r.info);
   hit->sad = r.sad;
   hit->mad = r.mad;
   hit->chroma = chromaOf(r.info);
}

void fillEntryHit(const VNCFlarnCacheEntry &e, int32_t index, VNCFlarnCacheHit *hit)
{
   hit->index = index;
   hit->quality = qualityOf(e.info);
   hit->sad = e.sad;
   hit->mad = e.mad;
   hit->chroma = chromaOf(e.info);
}

uint32_t opStateHash(VNCFlarnCache *cache)
{
   L1Cache *c = self(cache);
   uint64_t h = flarn::kCheckHashSeed;
   for (uint32_t b = 0; b < c->blockCols * c->blockRows; b++) {
      // Just the low byte of each link enters the hash, so links 5 and 261 contribute alike.
      h = flarn::checkHashStep(h, static_cast<uint8_t>(c->blockEntry[b]));
   }
   return flarn::checkHashFinish(h);
}

void opPrefetch(VNCFlarnCache *cache, uint64_t hash)
{
   L1Cache *c = self(cache);
   c->local.prefetch(hash);
   c->shared->table.prefetch(hash);
}

void opPrefetchEntry(VNCFlarnCache *cache, uint64_t hash)
{
   L1Cache *c = self(cache);
   uint32_t entry = c->shared->table.first(hash);
   if (entry != kNone) {
      prefetchEntry(&c->shared->entries[entry]);
   }
}

bool opLookup(VNCFlarnCache *cache, uint64_t hash, const uint8_t *block, VNCFlarnCacheHit *hit)
{
   L1Cache *c = self(cache);
   c->counters.lookups++;
   // This frame's insertions are searched first. When the hash is found here but the sums differ,
   // the lookup ends as a miss without trying the shared table.
   if (c->local.cells != nullptr) {
      uint32_t number =
          c->local.find(hash, [c, hash](uint32_t n) { return c->records[n].key == hash; });
      if (number != kNone) {
         const Record &r = c->records[number];
         // The sum is recomputed from the caller's block and the stored pixels and compared with
         // the recorded one. This catches a hash that matches different content, and planes that
         // changed after the insertion.
         uint16_t sad = saturate16(blockPairSad(block, r.pixels, c->planeStride, c->planeDistance));
         if (sad != r.sad) {
            Warning("local hash 0x%lx sad mismatch vs index %d, sad %d/%d, boostQuality %d\n",
                    static_cast<unsigned long>(hash), pendingIndex(number), sad, r.sad,
                    qualityOf(r.info));
            return false;
         }
         fillHit(r, pendingIndex(number), hit);
         c->counters.hits++;
         return true;
      }
   }
   const ProbeTable &table = c->shared->table;
   if (table.cells == nullptr) {
      return false;
   }
   VNCFlarnCacheEntry *entries = c->shared->entries;
   uint32_t entry =
       table.find(hash, [entries, hash](uint32_t e) { return entries[e].key == hash; });
   if (entry == kNone) {
      return false;
   }
   int32_t index = static_cast<int32_t>(entry);
   // Until the commit a boosted entry still holds its old pixels and sum, so the comparison must
   // use the boost record, whose pixels lie in the planes. The key stays the same, which is why
   // the shared table still finds the entry.
   if (hasBoost(c, index)) {
      const Record &r = boostOf(c, index);
      uint16_t sad = saturate16(blockPairSad(block, r.pixels, c->planeStride, c->planeDistance));
      if (sad != r.sad) {
         Warning("boostTable hash 0x%lx sad mismatch vs index %d, sad %d/%d, boostQuality %d\n",
                 static_cast<unsigned long>(hash), index, sad, r.sad, qualityOf(r.info));
         return false;
      }
      fillHit(r, index, hit);
   } else {
      const VNCFlarnCacheEntry &e = entries[entry];
      uint16_t sad = saturate16(blockSad(block, c->planeStride, c->planeDistance, e.pixels));
      if (sad != e.sad) {
         Warning("global hash 0x%lx sad mismatch vs index %d, sad %d/%d, boostQuality %d ctx %d\n",
                 static_cast<unsigned long>(hash), index, sad, e.sad, qualityOf(e.info),
                 c->sliceIndex);
         return false;
      }
      fillEntryHit(e, index, hit);
   }
   c->counters.hits++;
   return true;
}

int32_t opNextOf(VNCFlarnCache *cache, int32_t index)
{
   L1Cache *c = self(cache);
   if (validPending(c, index)) {
      return c->records[pendingNumber(index)].follow;
   }
   if (validShared(c, index)) {
      return static_cast<int32_t>(c->follow[index]);
   }
   return -1;
}

uint32_t opCchPosition(VNCFlarnCache *cache, uint32_t column, uint32_t row, int32_t index,
                       bool *isShort)
{
   L1Cache *c = self(cache);
   uint32_t value = static_cast<uint32_t>(index);
   *isShort = true;
   // The search order is ring, position bucket, neighbour bucket, which is not the order of the
   // code numbers. A value in the third ring slot gives 18 even if a bucket holds it too.
   const uint32_t *found = std::find(c->recent, c->recent + kRecentSlots, value);
   if (found != c->recent + kRecentSlots) {
      return kRecentCode + static_cast<uint32_t>(found - c->recent);
   }
   const uint32_t *cells = &c->posTable[positionBucket(blockIndex(c, column, row))];
   found = std::find(cells, cells + kBucketWays, value);
   if (found != cells + kBucketWays) {
      return static_cast<uint32_t>(found - cells);
   }
   uint32_t left = leftLink(c, column, row);
   if (left != kNone) {
      cells = &c->neighbourTable[neighbourBucket(c, left)];
      found = std::find(cells, cells + kBucketWays, value);
      if (found != cells + kBucketWays) {
         return kNeighbourCode + static_cast<uint32_t>(found - cells);
      }
   }
   *isShort = false;
   return kNone;
}

// A code naming the left neighbour's bucket while the left neighbour has no link names nothing:
// the stream is refused rather than the process stopped.
int32_t opCchEntry(VNCFlarnCache *cache, uint32_t column, uint32_t row, uint32_t position)
{
   L1Cache *c = self(cache);
   uint32_t value = kNone;
   if (position >= kCchCodes) {
      return -1;
   }
   // Reverses opCchPosition: code 18 reads ring slot 2, code 11 neighbour slot 3 and code 5
   // position slot 5. Both must see the tables in the same state, so the code has to be resolved
   // before the block is linked, since linking may overwrite a slot.
   if (position >= kRecentCode) {
      value = c->recent[position - kRecentCode];
   } else if (position >= kNeighbourCode) {
      uint32_t left = leftLink(c, column, row);
      if (left == kNone) {
         return -1;
      }
      value = c->neighbourTable[neighbourBucket(c, left) + position - kNeighbourCode];
   } else {
      value = c->posTable[positionBucket(blockIndex(c, column, row)) + position];
   }
   return value == kNone ? -1 : static_cast<int32_t>(value);
}

void opReplayNote(VNCFlarnCache *cache, uint32_t column, uint32_t row, int32_t index)
{
   // Updates the candidate tables alone; the block's link and the follow-on chain stay as they
   // are.
   recordCandidate(self(cache), column, row, index);
}

bool opInsert(VNCFlarnCache *cache, uint32_t column, uint32_t row, uint64_t hash,
              const uint8_t *block, uint8_t chroma, uint16_t sad, uint8_t mad, uint8_t quality)
{
   Record r;
   r.key = hash;
   r.sad = sad;
   r.info = infoOf(quality, chroma);
   r.mad = mad;
   // The pointer is kept, not the pixels, which are packed into a shared entry at commit.
   r.pixels = block;
   return addPending(self(cache), column, row, r);
}

void opInsertWithoutKey(VNCFlarnCache *cache, uint32_t column, uint32_t row, const uint8_t *block)
{
   Record r;
   r.pixels = block;
   // The result can be ignored here: when the records are used up, addPending has already unlinked
   // the block and counted the failure.
   addPending(self(cache), column, row, r);
}

// A boost record for the shared entry linked at the block, replacing it at commit.
Record &boostRecord(L1Cache *c, uint32_t block, int32_t entry)
{
   if (c->boostMap.empty()) {
      c->boostMap.assign(c->shared->entryCount, kNone);
   }
   // The first boost of an entry in a frame starts from its present values. If blocks 5 and 9 link
   // to the same entry and 5 boosts first, 9 gets the record stored under 5, so the last boost
   // wins. A new record has null pixels, which the caller must set at once.
   if (c->boostMap[entry] == kNone) {
      const VNCFlarnCacheEntry &e = c->shared->entries[entry];
      Record r;
      r.key = e.key;
      r.sad = e.sad;
      r.info = e.info;
      r.mad = e.mad;
      c->boostRecords[block] = r;
      c->boostMap[entry] = block;
   }
   c->cachedMask[block] = 1;
   return c->boostRecords[c->boostMap[entry]];
}

void opBoostUpdate(VNCFlarnCache *cache, uint32_t column, uint32_t row, const uint8_t *block,
                   uint8_t chroma, uint16_t sad, uint8_t mad, uint8_t quality)
{
   L1Cache *c = self(cache);
   uint32_t b = blockIndex(c, column, row);
   int32_t link = linkOf(c, b);
   Record *r = nullptr;
   // A block inserted in this frame is improved in its own record, so it needs neither a second
   // record nor a boost.
   if (validPending(c, link)) {
      r = &c->records[pendingNumber(link)];
   } else if (validShared(c, link)) {
      r = &boostRecord(c, b, link);
   } else {
      Panic("try to boost at %d,%d, but no active block\n", column, row);
   }
   r->pixels = block;
   r->sad = sad;
   r->info = infoOf(quality, chroma);
   r->mad = mad;
   c->counters.boosts++;
}

bool opLinkedEntry(VNCFlarnCache *cache, uint32_t column, uint32_t row, VNCFlarnCacheHit *hit)
{
   L1Cache *c = self(cache);
   int32_t link = linkOf(c, blockIndex(c, column, row));
   if (validPending(c, link)) {
      fillHit(c->records[pendingNumber(link)], link, hit);
   } else if (validShared(c, link)) {
      if (hasBoost(c, link)) {
         fillHit(boostOf(c, link), link, hit);
      } else {
         fillEntryHit(c->shared->entries[link], link, hit);
      }
   } else {
      return false;
   }
   return true;
}

void opInsertOrRefresh(VNCFlarnCache *cache, uint32_t column, uint32_t row, const uint8_t *block)
{
   L1Cache *c = self(cache);
   uint32_t b = blockIndex(c, column, row);
   int32_t link = linkOf(c, b);
   if (validPending(c, link)) {
      // Only the pixels are replaced; sum, quality and chroma keep their earlier values.
      c->records[pendingNumber(link)].pixels = block;
   } else if (validShared(c, link)) {
      boostRecord(c, b, link).pixels = block;
   } else {
      opInsertWithoutKey(cache, column, row, block);
      return;
   }
   c->counters.boosts++;
}

bool opReplay(VNCFlarnCache *cache, int32_t index, uint32_t column, uint32_t row, uint8_t *dest)
{
   L1Cache *c = self(cache);
   bool pending = validPending(c, index);
   if (!pending && !validShared(c, index)) {
      return false;
   }
   // A null dest does the bookkeeping without copying pixels.
   if (dest != nullptr) {
      if (pending) {
         // Pending and boosted pixels are copied from plane to plane, while a shared entry is
         // stored packed and has to be unpacked.
         copyBlock(c->records[pendingNumber(index)].pixels, dest, c->planeStride, c->planeDistance);
      } else if (hasBoost(c, index)) {
         copyBlock(boostOf(c, index).pixels, dest, c->planeStride, c->planeDistance);
      } else {
         unpackBlock(c->shared->entries[index].pixels, dest, c->planeStride, c->planeDistance);
      }
   }
   // Replays extend the follow-on chain just as insertions do; opLink links the block but leaves
   // the chain alone.
   chain(c, index);
   linkBlock(c, column, row, index);
   c->counters.replays++;
   return true;
}

bool opLink(VNCFlarnCache *cache, int32_t index, uint32_t column, uint32_t row)
{
   L1Cache *c = self(cache);
   if (!validIndex(c, index)) {
      return false;
   }
   linkBlock(c, column, row, index);
   return true;
}

void opUnlink(VNCFlarnCache *cache, uint32_t column, uint32_t row)
{
   L1Cache *c = self(cache);
   // The block's mark in cachedMask may stay set, because finishCommit finds neither a pending nor
   // a shared link and does nothing more than clear it.
   c->blockEntry[blockIndex(c, column, row)] = kNone;
}

uint32_t opCursor(VNCFlarnCache *cache)
{
   L1Cache *c = self(cache);
   // An estimate of where the clock will stand after this slice's records; it counts neither
   // skipped entries nor the wrap, nor the other slices' records.
   return c->shared->cursor + c->pendingCount;
}

void opPrintStats(VNCFlarnCache *) {}

uint32_t opEntryCount(VNCFlarnCache *cache)
{
   return self(cache)->shared->entryCount;
}

uint32_t opIndexBits(VNCFlarnCache *cache)
{
   return self(cache)->shared->indexBits;
}

uint32_t opPendingBits(VNCFlarnCache *cache)
{
   return indexBitsFor(self(cache)->pendingCount);
}

bool opIsPending(VNCFlarnCache *, int32_t index)
{
   return isPendingIndex(index);
}

int32_t opCheckIndex(VNCFlarnCache *cache, bool pending, uint32_t value)
{
   L1Cache *c = self(cache);
   if (pending) {
      // Turns a flag and a number into an index. With 10 records pending, the pending value 3
      // becomes -2147483645 and the pending value 10 gives -1.
      return value < c->pendingCount ? pendingIndex(value) : -1;
   }
   return value < c->shared->entryCount ? static_cast<int32_t>(value) : -1;
}

bool opNeighbourProtected(VNCFlarnCache *cache, uint32_t column, uint32_t row)
{
   L1Cache *c = self(cache);
   // Looks at the left and upper neighbours inside the slice; the slice's top row has no upper
   // one. Only insertions set this mark, not replays or links, and the next commit clears it.
   return (column > 0 && c->touchedMask[blockIndex(c, column - 1, row)]) ||
          (row > 0 && c->touchedMask[blockIndex(c, column, row - 1)]);
}

bool opIsL1(VNCFlarnCache *)
{
   return true;
}

void opDestroy(VNCFlarnCache *cache)
{
   // Takes back the ownership that the create function released, so the cache is freed on return,
   // after it has been unregistered.
   std::unique_ptr<L1Cache> c(self(cache));
   VNCFlarnCacheScreenState *state = c->screenState;
   for (uint32_t b = 0; b < c->blockCols * c->blockRows; b++) {
      int32_t link = linkOf(c.get(), b);
      if (isPendingIndex(link)) {
         // The records disappear with this cache, so a pending link left in the screen state would
         // name nothing.
         c->blockEntry[b] = kNone;
      } else if (validShared(c.get(), link)) {
         c->shared->entries[link].info |= VNC_FLARN_CACHE_INFO_REFERENCED;
      }
   }
   for (uint32_t i = 0; i < state->cchTableSize; i++) {
      uint32_t value = c->neighbourTable[i];
      // The slices share out the cells by remainder: with four slices, slice 1 writes cells 1, 5,
      // 9 and so on, and also fills cells that are still empty. Pending values are skipped because
      // they lose their meaning with this cache.
      if ((i % c->sliceCount == c->sliceIndex || state->cchTable[i] == kNone) &&
          !isPendingIndex(static_cast<int32_t>(value))) {
         state->cchTable[i] = value;
      }
   }
   uint32_t n = std::min<uint32_t>(state->entryCount, static_cast<uint32_t>(c->follow.size()));
   for (uint32_t e = 0; e < n; e++) {
      // Links left as they are keep their pages untouched.
      if ((c->sliceIndex == 0 || c->followChanged[e]) && nextEntryOf(state, e) != c->follow[e]) {
         setNextEntry(state, e, c->follow[e]);
      }
   }
   addL2Stats(c->shared, c->counters);
   // From here on a commit no longer reaches this cache through the shared cache's list, which
   // must hold before the memory is freed.
   unregisterL1(c->shared, c.get());
}

// The entries are matched by position, so their order must follow the members of VNCFlarnCacheOps.
const VNCFlarnCacheOps kL1Ops = {
    opStateHash,   opLookup,           opPrefetch,    opPrefetchEntry,
    opNextOf,      opCchPosition,      opCchEntry,    opReplayNote,
    opInsert,      opBoostUpdate,      opLinkedEntry, opInsertOrRefresh,
    opReplay,      opInsertWithoutKey, opLink,        opUnlink,
    opCursor,      opPrintStats,       opEntryCount,  opIndexBits,
    opPendingBits, opIsPending,        opCheckIndex,  opNeighbourProtected,
    opIsL1,        opDestroy,          nullptr,       nullptr,
    nullptr,
};

// The shared entry a pending index was placed in (kNone when dropped); other values unchanged.
uint32_t resolve(const L1Cache *c, uint32_t value)
{
   int32_t index = static_cast<int32_t>(value);
   if (!isPendingIndex(index)) {
      return value;
   }
   uint32_t number = pendingNumber(index);
   // Valid only after placement and before pendingCount is reset. A record that was never placed,
   // or lost its entry to a later record, yields kNone.
   if (number >= c->pendingCount || c->placedAt[number] < 0) {
      return kNone;
   }
   return static_cast<uint32_t>(c->placedAt[number]);
}

void markReferenced(VNCFlarnL2Cache *cache)
{
   for (uint32_t i = 0; i < cache->l1Count; i++) {
      const L1Cache *c = cache->l1Caches[i];
      for (uint32_t b = 0; b < c->blockCols * c->blockRows; b++) {
         int32_t link = linkOf(c, b);
         if (validShared(c, link)) {
            cache->entries[link].info |= VNC_FLARN_CACHE_INFO_REFERENCED;
         }
      }
   }
   // The marks hold for half a turn of the clock. With 1000 entries and the cursor at 300 the
   // limit is 800; at 700 it is cut to 1000, the end of the table. The minimum of 1 lets the
   // cursor advance even with a single entry.
   uint32_t half = std::max(cache->entryCount / 2, 1u);
   cache->commitLimit = std::min<uint64_t>(uint64_t{cache->cursor} + half, cache->entryCount);
}

void logFill(VNCFlarnL2Cache *cache)
{
   // Counts placements, so an entry that is filled again counts again.
   cache->committedEntries++;
   if (cache->logFlag2 <= 2) {
      return;
   }
   if (cache->committedEntries % kFillLogStep == 0) {
      Log("VNCFlarnCache: L2 cache - %lu MB used\n",
          static_cast<unsigned long>(cache->committedEntries * kBlockBytes / 1048576));
   }
   if (!cache->filledLogged && cache->committedEntries >= cache->entryCount) {
      cache->filledLogged = true;
      Log("VNCFlarnCache: L2 cache filled to capacity\n");
   }
}

// Copies a record into the shared entry e.
void place(VNCFlarnL2Cache *cache, const L1Cache *c, const Record &r, uint32_t e)
{
   VNCFlarnCacheEntry &entry = cache->entries[e];
   VNCFlarnCacheEntry *entries = cache->entries;
   auto keyOf = [entries](uint32_t i) { return entries[i].key; };
   // The old key must leave the table before it is overwritten, because the table reads keys back
   // through the entries. For the same reason the new key is stored before the insertion.
   if (cache->table.cells != nullptr && entry.key != VNC_FLARN_CACHE_NO_KEY) {
      cache->table.remove(entry.key, e, keyOf);
   }
   entry.sad = r.sad;
   entry.info = static_cast<uint8_t>(r.info | VNC_FLARN_CACHE_INFO_REFERENCED);
   entry.mad = r.mad;
   entry.key = r.key;
   if (cache->table.cells != nullptr && r.key != VNC_FLARN_CACHE_NO_KEY &&
       !cache->table.insert(r.key, e, keyOf)) {
      // Without a place in the table the entry is kept but made keyless, so the next placement
      // does not try to remove a key that is not there. Links to the entry still work, since its
      // pixels are packed below.
      entry.key = VNC_FLARN_CACHE_NO_KEY;
      cache->stats.dropped++;
   }
   packBlock(r.pixels, c->planeStride, c->planeDistance, entry.pixels);
   cache->stats.committed++;
   logFill(cache);
}

// Finds the next unreferenced entry for one record: at most 32 referenced entries are skipped.
int32_t nextFreeEntry(VNCFlarnL2Cache *cache)
{
   uint32_t n = cache->entryCount;
   for (uint32_t skipped = 0; skipped < kProbes;) {
      // Once the limit is reached, the entries linked now are marked afresh before the clock goes
      // on; at the table's end the cursor first returns to 0.
      if (cache->cursor >= cache->commitLimit) {
         if (cache->cursor >= n) {
            cache->cursor = 0;
         }
         markReferenced(cache);
      }
      uint32_t e = cache->cursor++;
      // Clears the mark half a table ahead of the cursor: with 1000 entries, taking entry 10
      // clears entry 511. When the clock gets there, the entry is skipped only if it was marked
      // again in between, by a link found in markReferenced or by a placement.
      uint32_t ahead = static_cast<uint32_t>((uint64_t{cache->cursor} + n / 2) % n);
      cache->entries[ahead].info &= static_cast<uint8_t>(~VNC_FLARN_CACHE_INFO_REFERENCED);
      if (cache->entries[e].info & VNC_FLARN_CACHE_INFO_REFERENCED) {
         skipped++;
         continue;
      }
      return static_cast<int32_t>(e);
   }
   // The cursor keeps its progress, so the next record continues behind the skipped entries.
   return -1;
}

// Which record of the commit holds an entry so far.
using Placements = std::unordered_map<uint32_t, std::pair<L1Cache *, uint32_t>>;

// Places the pending records. A frame may bring more records than the clock keeps apart: when a
// later record takes an entry that an earlier record of the same commit got, the earlier record
// counts as dropped, so that its blocks end up unlinked instead of linked to the later content.
void placeRecords(VNCFlarnL2Cache *cache, L1Cache *c, Placements &placements)
{
   std::fill(c->touchedMask.begin(), c->touchedMask.end(), 0);
   for (uint32_t k = 0; k < c->pendingCount; k++) {
      int32_t e = nextFreeEntry(cache);
      c->placedAt[k] = e;
      if (e < 0) {
         cache->stats.dropped++;
         continue;
      }
      auto [at, fresh] = placements.try_emplace(static_cast<uint32_t>(e), c, k);
      if (!fresh) {
         // The earlier holder may belong to another slice, so the map stores the cache along with
         // the record number. If record 2 got entry 7 and record 900 now takes it, record 2 goes
         // back to -1 and resolves to kNone.
         at->second.first->placedAt[at->second.second] = -1;
         cache->stats.dropped++;
         at->second = {c, k};
      }
      place(cache, c, c->records[k], static_cast<uint32_t>(e));
   }
}

// Resolves the pending indices of the blocks, follow-on lists and candidate tables once every
// record of the commit is placed.
void finishCommit(VNCFlarnL2Cache *cache, L1Cache *c)
{
   for (uint32_t k = 0; k < c->pendingCount; k++) {
      if (c->placedAt[k] >= 0) {
         uint32_t e = static_cast<uint32_t>(c->placedAt[k]);
         // The follow-on may itself be pending, often the record inserted right after this one, so
         // it can be translated only now that the placements are final.
         c->follow[e] = resolve(c, static_cast<uint32_t>(c->records[k].follow));
         c->followChanged[e] = true;
      }
   }
   for (uint32_t b = 0; b < c->blockCols * c->blockRows; b++) {
      if (!c->cachedMask[b]) {
         continue;
      }
      c->cachedMask[b] = 0;
      int32_t link = linkOf(c, b);
      if (isPendingIndex(link)) {
         c->blockEntry[b] = resolve(c, static_cast<uint32_t>(link));
      } else if (validShared(c, link) && hasBoost(c, link)) {
         const Record &r = boostOf(c, link);
         VNCFlarnCacheEntry &entry = cache->entries[link];
         packBlock(r.pixels, c->planeStride, c->planeDistance, entry.pixels);
         if (cache->table.cells != nullptr) {
            // The referenced mark comes from the entry, not the record: the record copied its info
            // at the first boost, and the clock may have changed the mark since.
            entry.info = static_cast<uint8_t>((r.info & ~VNC_FLARN_CACHE_INFO_REFERENCED) |
                                              (entry.info & VNC_FLARN_CACHE_INFO_REFERENCED));
            entry.sad = r.sad;
            entry.mad = r.mad;
         }
         cache->stats.boosts++;
         // A second block linked to the same entry then finds no boost and does not pack the
         // pixels again.
         c->boostMap[link] = kNone;
      }
   }
   if (c->rememberedCount < kRememberedFollow) {
      for (uint32_t i = 0; i < c->rememberedCount; i++) {
         // The cell may have been given a shared index after it was remembered; resolve leaves
         // that unchanged.
         uint32_t &cell = c->follow[c->rememberedFollow[i]];
         cell = resolve(c, cell);
      }
   } else {
      for (uint32_t &cell : c->follow) {
         cell = resolve(c, cell);
      }
   }
   c->rememberedCount = 0;
   for (uint32_t cell : c->pendingCchCells) {
      uint32_t &value =
          (cell & kPendingBit) ? c->neighbourTable[cell & ~kPendingBit] : c->posTable[cell];
      // The cell keeps its place and only its value changes, so a candidate code still names the
      // same slot after the commit. A dropped record leaves the slot empty.
      value = resolve(c, value);
   }
   c->pendingCchCells.clear();
   for (uint32_t &value : c->recent) {
      value = resolve(c, value);
   }
   c->last = static_cast<int32_t>(resolve(c, static_cast<uint32_t>(c->last)));
   // Must follow the last resolve, which would otherwise treat every pending number as out of
   // range.
   c->pendingCount = 0;
   if (c->local.cells != nullptr) {
      // Record numbers start again at 0 in the next frame, so old cells would lead to the wrong
      // records.
      c->local.clear();
   }
   c->boostMap.clear();
   c->boostMap.shrink_to_fit();
   addL2Stats(cache, c->counters);
   // Cleared after being added to the shared totals, so that the next commit or opDestroy does not
   // count them twice.
   c->counters = VNCFlarnL2CacheStats{};
}

} // namespace

namespace flarncache {

void commitL1Caches(VNCFlarnL2Cache *cache)
{
   if (cache->l1Count == 0 || cache->entryCount == 0) {
      return;
   }
   markReferenced(cache);
   // One map serves all slices, because they draw entries from the same clock and can take them
   // from one another.
   Placements placements;
   for (uint32_t i = 0; i < cache->l1Count; i++) {
      placeRecords(cache, cache->l1Caches[i], placements);
   }
   // A separate pass is needed because placing a later slice may still drop a record of an earlier
   // one. Resolving slice by slice could leave a block linked to content that was then
   // overwritten.
   for (uint32_t i = 0; i < cache->l1Count; i++) {
      finishCommit(cache, cache->l1Caches[i]);
   }
}

} // namespace flarncache

extern "C" VNCFlarnCache *VNCFlarnL1Cache_Create(VNCFlarnL2Cache *sharedCache,
                                                 uint32_t firstBlockRow, uint32_t blockRows,
                                                 uint32_t sliceIndex, uint32_t sliceCount,
                                                 VNCFlarnCacheScreenState *screenState)
{
   VERIFY(sharedCache != nullptr && firstBlockRow + blockRows <= screenState->blockRows);
   auto c = std::make_unique<L1Cache>();
   c->ops = &kL1Ops;
   c->screenState = screenState;
   c->shared = sharedCache;
   c->sliceIndex = sliceIndex;
   c->sliceCount = std::max(sliceCount, 1u);
   c->planeStride = screenState->planeStride;
   c->planeDistance = screenState->planeDistance;
   c->blockCols = screenState->blockCols;
   c->blockRows = blockRows;
   uint32_t blocks = c->blockCols * blockRows;
   // With 120 block columns and a first row of 10, the slice's links start at element 1200.
   c->blockEntry = screenState->blockEntry + firstBlockRow * screenState->blockCols;
   c->cachedMask.assign(blocks, 0);
   c->touchedMask.assign(blocks, 0);
   // One record per block is the limit for insertions in a frame; the parallel arrays use the same
   // numbering.
   c->records.resize(blocks);
   c->pendingList.resize(blocks);
   c->placedAt.assign(blocks, -1);
   c->boostRecords.resize(blocks);
   // Without a shared table the local one stays unset too, and opLookup then reports a miss for
   // every hash.
   if (sharedCache->table.cells != nullptr) {
      uint32_t capacity = VNCFlarnCacheStorage_TableCapacity(blocks);
      c->localCells.assign(capacity + kProbes, kNone);
      c->local = ProbeTable{c->localCells.data(), capacity + kProbes, capacity - 1};
   }
   const uint32_t *cchTable = screenStateCchTable(screenState);
   // A private copy, so that slices do not disturb each other's candidates during a frame. The
   // position table and the ring below are not taken from the screen state and start empty.
   c->neighbourTable.assign(cchTable, cchTable + screenState->cchTableSize);
   c->neighbourBits = screenState->cchBits;
   c->posTable.assign(kPosTableCells, kNone);
   std::fill(c->recent, c->recent + kRecentSlots, kNone);
   uint32_t n = sharedCache->entryCount;
   c->follow.assign(n, kNone);
   // The screen state may cover fewer entries than the shared cache; those beyond it start without
   // a follow-on.
   for (uint32_t e = 0; e < std::min(n, screenState->entryCount); e++) {
      c->follow[e] = nextEntryOf(screenState, e);
   }
   c->followChanged.assign(n, false);
   // Registration comes last, so that a commit going through the list meets only fully set up
   // caches.
   c->slot = registerL1(sharedCache, c.get());
   return c.release();
}

extern "C" void VNCFlarnL1Cache_PrintStats(const VNCFlarnCache *) {}
