// Block hash, entry counts, storage tables and the single cache: the hash against libxxhash's
// XXH64 with the length term taken back out, the probe-table discipline, the documented cache
// behaviours, two caches fed one operation sequence staying identical, the keyed form giving
// the answers of the full one, and under a pixel budget those of an unbounded keyed one's model.

#include "vncFlarnCacheInt.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <memory>
#include <random>
#include <vector>

using namespace flarncache;

namespace {

constexpr uint64_t kSeed = 0x1113FCACCF0Dull;

// The inverse of XXH64's final avalanche, so that a library digest can have its length term
// subtracted and be avalanched again.
uint64_t inverseOfOdd(uint64_t a)
{
   uint64_t x = a;
   for (int i = 0; i < 6; i++) {
      x *= 2 - a * x;
   }
   return x;
}

uint64_t avalanche(uint64_t h)
{
   h ^= h >> 33;
   h *= 0xC2B2AE3D27D4EB4Full;
   h ^= h >> 29;
   h *= 0x165667B19E3779F9ull;
   h ^= h >> 32;
   return h;
}

uint64_t unavalanche(uint64_t h)
{
   h ^= h >> 32;
   h *= inverseOfOdd(0x165667B19E3779F9ull);
   h ^= (h >> 29) ^ (h >> 58);
   h *= inverseOfOdd(0xC2B2AE3D27D4EB4Full);
   h ^= h >> 33;
   return h;
}

uint64_t referenceHash(const uint8_t *packed)
{
   uint64_t digest = XXH64(packed, kBlockBytes, kSeed);
   return avalanche(unavalanche(digest) - kBlockBytes);
}

// Three planes of a screen-like plane set with one 16x16 block at (bx, by).
struct Planes {
   int32_t stride;
   int32_t distance;
   std::vector<uint8_t> bytes;
   Planes(int32_t s, int32_t rows) : stride(s), distance(s * rows), bytes(3 * s * rows) {}
   uint8_t *at(int bx, int by) { return bytes.data() + by * 16 * stride + bx * 16; }
};

void fillBlock(uint8_t *block, int32_t stride, int32_t distance, uint32_t seed)
{
   std::mt19937 rng(seed);
   for (int p = 0; p < 3; p++) {
      for (int y = 0; y < 16; y++) {
         for (int x = 0; x < 16; x++) {
            block[p * distance + y * stride + x] = static_cast<uint8_t>(rng());
         }
      }
   }
}

// fillBlock, and for odd seeds planes 1 and 2 each of one value (grey text, a flat colour).
void fillContent(uint8_t *block, int32_t stride, int32_t distance, uint32_t seed)
{
   fillBlock(block, stride, distance, seed);
   // Every fourth seed grey (both planes at the middle value, which a keyed record leaves out).
   for (int p = 1; seed % 2 == 1 && p < 3; p++) {
      for (int y = 0; y < 16; y++) {
         memset(block + p * distance + y * stride,
                seed % 4 == 3 ? 128 : static_cast<int>(seed * 7 + p), 16);
      }
   }
}

TEST(VNCFlarnCacheTest, BlockHashIsXxh64WithoutTheLengthTerm)
{
   EXPECT_EQ(unavalanche(avalanche(0x0123456789ABCDEFull)), 0x0123456789ABCDEFull);
   for (uint32_t seed = 0; seed < 20; seed++) {
      std::vector<uint8_t> packed(kBlockBytes);
      fillBlock(packed.data(), 16, 256, seed);
      if (seed == 0) {
         std::fill(packed.begin(), packed.end(), 0);
      }
      uint64_t expected = referenceHash(packed.data());
      EXPECT_EQ(VNCFlarnCache_HashBlock(packed.data(), 16, 256), expected) << seed;
      // The same block inside a wider plane set hashes the same.
      Planes planes(1920, 48);
      uint8_t *block = planes.at(7, 1);
      unpackBlock(packed.data(), block, planes.stride, planes.distance);
      EXPECT_EQ(VNCFlarnCache_HashBlock(block, planes.stride, planes.distance), expected);
      // Hashed as a pair, beside the neighbour on its right, the block or the zero block before it.
      uint8_t *right = planes.at(8, 1);
      fillBlock(right, planes.stride, planes.distance, seed + 100);
      std::vector<uint8_t> rightPacked(kBlockBytes);
      packBlock(right, planes.stride, planes.distance, rightPacked.data());
      const uint64_t rightHash = referenceHash(rightPacked.data());
      uint64_t pair[2] = {};
      VNCFlarnCache_HashBlockPair(block, right, planes.stride, planes.distance, pair);
      EXPECT_EQ(pair[0], expected) << seed;
      EXPECT_EQ(pair[1], rightHash) << seed;
      VNCFlarnCache_HashBlockPair(planes.at(0, 0), block, planes.stride, planes.distance, pair);
      EXPECT_EQ(pair[0], VNCFlarnCache_HashBlock(planes.at(0, 0), planes.stride, planes.distance));
      EXPECT_EQ(pair[1], expected) << seed;
      // Packed blocks (the cache's own geometry), the pair in either order.
      VNCFlarnCache_HashBlockPair(rightPacked.data(), packed.data(), 16, 256, pair);
      EXPECT_EQ(pair[0], rightHash) << seed;
      EXPECT_EQ(pair[1], expected) << seed;
   }
}

TEST(VNCFlarnCacheTest, EntryCountsAndTableSizes)
{
   EXPECT_EQ(VNCFlarnCache_CalculateEntryCount(2, 262144, -1), 262144u);
   EXPECT_EQ(VNCFlarnCache_CalculateEntryCount(3, 262144, -1), 349525u);
   EXPECT_EQ(VNCFlarnCache_CalculateEntryCount(3, 0, 4096), 4096u);
   EXPECT_EQ(VNCFlarnCache_CalculateEntryCount(2, 0, 300000), 262144u);
   EXPECT_EQ(VNCFlarnCache_CalculateEntryCount(3, 0, int64_t{1} << 36), 134217728u);
   const struct {
      uint32_t entries;
      uint32_t tableSize;
   } cases[] = {{0, 1056}, {100, 1056}, {512, 1056}, {513, 2080}, {600, 2080}, {5000, 16416}};
   for (const auto &c : cases) {
      VNCFlarnCacheStorage *s = VNCFlarnCacheStorage_Create(c.entries, false);
      EXPECT_EQ(s->tableSize, c.tableSize) << c.entries;
      EXPECT_EQ(s->tableMask, c.tableSize - 33) << c.entries;
      for (uint32_t i = 0; i < c.entries; i++) {
         ASSERT_EQ(s->entries[i].key, VNC_FLARN_CACHE_NO_KEY);
      }
      VNCFlarnCacheStorage_Destroy(s);
   }
   VNCFlarnCacheStorage *s = VNCFlarnCacheStorage_Create(10, true);
   EXPECT_EQ(s->table, nullptr);
   VNCFlarnCacheStorage_Destroy(s);
   EXPECT_EQ(sizeof(VNCFlarnCacheEntry), 780u);
}

TEST(VNCFlarnCacheTest, ProbeTableBackwardShiftDeletion)
{
   // Keys are their own values; mask 15, 16 + 32 cells.
   std::vector<uint32_t> cells(48, kNone);
   ProbeTable t{cells.data(), 48, 15};
   auto keyOf = [](uint32_t i) { return uint64_t{i}; };
   // 3, 19, 35 share home cell 3; 4 lands behind them.
   for (uint32_t k : {3u, 19u, 35u, 4u, 5u}) {
      ASSERT_TRUE(t.insert(k, k, keyOf));
   }
   EXPECT_EQ(cells[3], 3u);
   EXPECT_EQ(cells[6], 4u);
   ASSERT_TRUE(t.remove(19, 19, keyOf));
   // 35 and 4 and 5 move back one cell each: every key stays reachable from its home.
   EXPECT_EQ(cells[4], 35u);
   EXPECT_EQ(cells[5], 4u);
   EXPECT_EQ(cells[6], 5u);
   EXPECT_EQ(cells[7], kNone);
   for (uint32_t k : {3u, 35u, 4u, 5u}) {
      EXPECT_EQ(t.find(k, [k](uint32_t i) { return i == k; }), k);
   }
   EXPECT_EQ(t.find(19, [](uint32_t i) { return i == 19; }), kNone);
   EXPECT_FALSE(t.remove(19, 19, keyOf));
   // A home run of 32 taken cells refuses the 33rd key.
   std::vector<uint32_t> full(64, kNone);
   ProbeTable f{full.data(), 64, 31};
   for (uint32_t i = 0; i < 32; i++) {
      ASSERT_TRUE(f.insert(0, i * 32, [](uint32_t) { return uint64_t{0}; }));
   }
   EXPECT_FALSE(f.insert(0, 99, [](uint32_t) { return uint64_t{0}; }));
}

struct CacheDeleter {
   void operator()(VNCFlarnCache *c) const { c->ops->destroy(c); }
};
using CachePtr = std::unique_ptr<VNCFlarnCache, CacheDeleter>;

struct StateDeleter {
   void operator()(VNCFlarnCacheScreenState *s) const
   {
      VNCFlarnCacheScreenState_Destroy(s, nullptr, 0);
   }
};
using StatePtr = std::unique_ptr<VNCFlarnCacheScreenState, StateDeleter>;

// A screen of 4 x 3 blocks with its planes and a private cache of `entries` entries.
struct SingleFixture {
   Planes planes{64, 48};
   StatePtr state;
   CachePtr cache;
   explicit SingleFixture(uint32_t entries, bool noTable = false)
       : state(VNCFlarnCacheScreenState_Create(nullptr, entries, 64, 48, 64, 64 * 48)),
         cache(VNCFlarnSingleCache_Create(noTable, 0, 0, state.get(), nullptr))
   {
   }
   uint8_t *block(int bx, int by) { return planes.at(bx, by); }
   uint64_t hash(int bx, int by)
   {
      return VNCFlarnCache_HashBlock(block(bx, by), planes.stride, planes.distance);
   }
   bool insert(int bx, int by, uint16_t sad = 0)
   {
      return cache->ops->insert(cache.get(), bx, by, hash(bx, by), block(bx, by), 1, sad, 0, 5);
   }
};

TEST(VNCFlarnCacheTest, SingleCacheWithoutEntriesIsNotCreated)
{
   SingleFixture f(0);
   EXPECT_EQ(f.cache, nullptr);
}

TEST(VNCFlarnCacheTest, SingleCacheInsertLookupReplay)
{
   SingleFixture f(64);
   const VNCFlarnCacheOps *ops = f.cache->ops;
   uint32_t unlinked = ops->stateHash(f.cache.get());
   EXPECT_FALSE(ops->isL1(f.cache.get()));
   EXPECT_EQ(ops->replayNote, nullptr);
   fillBlock(f.block(1, 1), f.planes.stride, f.planes.distance, 42);
   ASSERT_TRUE(f.insert(1, 1));
   VNCFlarnCacheHit hit;
   ASSERT_TRUE(ops->linkedEntry(f.cache.get(), 1, 1, &hit));
   int32_t entry = hit.index;
   EXPECT_EQ(hit.quality, 5);
   EXPECT_EQ(hit.chroma, 1);
   // The same pixels elsewhere are found by hash and SAD.
   std::vector<uint8_t> packed(kBlockBytes);
   packBlock(f.block(1, 1), f.planes.stride, f.planes.distance, packed.data());
   unpackBlock(packed.data(), f.block(3, 2), f.planes.stride, f.planes.distance);
   ASSERT_TRUE(ops->lookup(f.cache.get(), f.hash(3, 2), f.block(3, 2), &hit));
   EXPECT_EQ(hit.index, entry);
   // Different content under the same key: a miss, and no other candidate is tried.
   f.block(3, 2)[5] ^= 0x40;
   EXPECT_FALSE(ops->lookup(f.cache.get(), f.hash(1, 1), f.block(3, 2), &hit));
   // Replay writes the entry and links the block.
   ASSERT_TRUE(ops->replay(f.cache.get(), entry, 0, 0, f.block(0, 0)));
   packBlock(f.block(0, 0), f.planes.stride, f.planes.distance, packed.data());
   EXPECT_EQ(VNCFlarnCache_HashBlock(packed.data(), 16, 256), f.hash(1, 1));
   EXPECT_EQ(f.state->blockEntry[0], static_cast<uint32_t>(entry));
   // Without a destination a replay only links the block: its pixels stay as they are.
   fillBlock(f.block(2, 0), f.planes.stride, f.planes.distance, 7);
   const uint64_t before = f.hash(2, 0);
   ASSERT_TRUE(ops->replay(f.cache.get(), entry, 2, 0, nullptr));
   EXPECT_EQ(f.hash(2, 0), before);
   EXPECT_EQ(f.state->blockEntry[2], static_cast<uint32_t>(entry));
   EXPECT_FALSE(ops->replay(f.cache.get(), 64, 2, 0, nullptr));
   // A prefetch of any key changes nothing.
   ops->prefetch(f.cache.get(), f.hash(1, 1));
   ops->prefetchEntry(f.cache.get(), f.hash(1, 1));
   ops->prefetchEntry(f.cache.get(), 0x1234);
   EXPECT_EQ(f.state->blockEntry[2], static_cast<uint32_t>(entry));
   ops->unlink(f.cache.get(), 2, 0);
   EXPECT_FALSE(ops->replay(f.cache.get(), 64, 0, 0, f.block(0, 0)));
   EXPECT_FALSE(ops->replay(f.cache.get(), -1, 0, 0, f.block(0, 0)));
   EXPECT_FALSE(ops->link(f.cache.get(), 64, 0, 0));
   EXPECT_EQ(ops->checkIndex(f.cache.get(), false, 63), 63);
   EXPECT_EQ(ops->checkIndex(f.cache.get(), false, 64), -1);
   EXPECT_EQ(ops->checkIndex(f.cache.get(), true, 0), -1);
   EXPECT_EQ(ops->nextOf(f.cache.get(), -1), -1);
   EXPECT_NE(ops->stateHash(f.cache.get()), unlinked);
   ops->unlink(f.cache.get(), 0, 0);
   ops->unlink(f.cache.get(), 1, 1);
   EXPECT_EQ(ops->stateHash(f.cache.get()), unlinked);
   // A grid without blocks digests to the finished seed.
   StatePtr empty(VNCFlarnCacheScreenState_Create(nullptr, 8, 0, 0, 16, 256));
   CachePtr none(VNCFlarnSingleCache_Create(true, 0, 0, empty.get(), nullptr));
   EXPECT_EQ(none->ops->stateHash(none.get()), 0x8BED2645u);
}

TEST(VNCFlarnCacheTest, ContextListPromotesARelinkedEntry)
{
   SingleFixture f(64);
   const VNCFlarnCacheOps *ops = f.cache->ops;
   // Block (1, 0) has the context of its left neighbour's entry; link three entries there.
   ASSERT_TRUE(ops->link(f.cache.get(), 7, 0, 0));
   for (int32_t e : {20, 21, 22}) {
      ASSERT_TRUE(ops->link(f.cache.get(), e, 1, 0));
   }
   bool isShort = false;
   EXPECT_EQ(ops->cchPosition(f.cache.get(), 1, 0, 22, &isShort), 2u);
   EXPECT_TRUE(isShort);
   ASSERT_TRUE(ops->link(f.cache.get(), 22, 1, 0));
   EXPECT_EQ(ops->cchPosition(f.cache.get(), 1, 0, 22, &isShort), 1u);
   EXPECT_EQ(ops->cchEntry(f.cache.get(), 1, 0, 1), 22);
   EXPECT_EQ(ops->cchEntry(f.cache.get(), 1, 0, 0), 20);
   // Beyond the list the positions walk the LRU order, capped at its end.
   uint32_t beyond = ops->cchPosition(f.cache.get(), 1, 0, 40, &isShort);
   EXPECT_EQ(ops->cchEntry(f.cache.get(), 1, 0, beyond), 40);
   EXPECT_GE(ops->cchEntry(f.cache.get(), 1, 0, 0xFFFFFFF0u), 0);
}

TEST(VNCFlarnCacheTest, VictimsSkipLinkedEntriesAndRunOut)
{
   // 8 entries: a clock of at most 4 steps, cycling the second half after the first round.
   SingleFixture f(8);
   int inserted = 0;
   for (int by = 0; by < 3; by++) {
      for (int bx = 0; bx < 4; bx++) {
         fillBlock(f.block(bx, by), f.planes.stride, f.planes.distance, by * 4 + bx);
         inserted += f.insert(bx, by);
      }
   }
   // Every linked entry is protected: once half of them are linked the search finds none.
   EXPECT_LT(inserted, 12);
   std::vector<uint32_t> linked;
   for (uint32_t b = 0; b < 12; b++) {
      if (f.state->blockEntry[b] != kNone) {
         linked.push_back(f.state->blockEntry[b]);
      }
   }
   std::sort(linked.begin(), linked.end());
   EXPECT_EQ(std::adjacent_find(linked.begin(), linked.end()), linked.end());
   EXPECT_EQ(linked.size(), static_cast<size_t>(inserted));
}

TEST(VNCFlarnCacheDeathTest, BoostOfAnUnlinkedBlockStops)
{
   SingleFixture f(16);
   EXPECT_DEATH(f.cache->ops->boostUpdate(f.cache.get(), 2, 1, f.block(2, 1), 0, 0, 0, 0),
                "try to boost at 2,1, but no active block");
   EXPECT_DEATH(f.cache->ops->pendingBits(f.cache.get()),
                "NOT_REACHED lib/vnc/vncFlarnSingleCache");
}

// Applies one random operation to a cache; the mirror test feeds the same stream to two caches.
void randomOperation(std::mt19937 &rng, VNCFlarnCache *cache, Planes &planes, uint32_t cols,
                     uint32_t rows, bool encoderSide)
{
   const VNCFlarnCacheOps *ops = cache->ops;
   uint32_t bx = rng() % cols, by = rng() % rows;
   uint8_t *block = planes.at(bx, by);
   uint32_t op = rng() % 8;
   uint32_t seed = rng() % 40;
   switch (op) {
   case 0:
   case 1: {
      fillBlock(block, planes.stride, planes.distance, seed);
      // Only the encoder computes keys; the caches' placements must not depend on them.
      uint64_t hash = encoderSide ? VNCFlarnCache_HashBlock(block, planes.stride, planes.distance)
                                  : VNC_FLARN_CACHE_NO_KEY;
      ops->insert(cache, bx, by, hash, block, seed % 4, static_cast<uint16_t>(seed), 3, seed % 9);
      break;
   }
   case 2:
      fillBlock(block, planes.stride, planes.distance, seed);
      ops->insertOrRefresh(cache, bx, by, block);
      break;
   case 3:
      ops->replay(cache, static_cast<int32_t>(rng() % (ops->entryCount(cache) + 2)) - 1, bx, by,
                  block);
      break;
   case 4:
      ops->link(cache, static_cast<int32_t>(rng() % ops->entryCount(cache)), bx, by);
      break;
   case 5:
      ops->unlink(cache, bx, by);
      break;
   case 6: {
      int32_t e = ops->cchEntry(cache, bx, by, rng() % 40);
      if (e >= 0) {
         ops->replay(cache, e, bx, by, block);
      }
      break;
   }
   default:
      fillBlock(block, planes.stride, planes.distance, seed);
      ops->insertWithoutKey(cache, bx, by, block);
      break;
   }
}

TEST(VNCFlarnCacheTest, TwoSingleCachesFedOneSequenceStayIdentical)
{
   SingleFixture enc(96, false), dec(96, true);
   std::mt19937 rngEnc(17), rngDec(17);
   for (int step = 0; step < 4000; step++) {
      randomOperation(rngEnc, enc.cache.get(), enc.planes, 4, 3, true);
      randomOperation(rngDec, dec.cache.get(), dec.planes, 4, 3, false);
      ASSERT_EQ(enc.cache->ops->stateHash(enc.cache.get()),
                dec.cache->ops->stateHash(dec.cache.get()))
          << step;
      ASSERT_EQ(enc.cache->ops->cursor(enc.cache.get()), dec.cache->ops->cursor(dec.cache.get()));
      for (uint32_t b = 0; b < 12; b++) {
         ASSERT_EQ(enc.state->blockEntry[b], dec.state->blockEntry[b]) << step;
      }
      ASSERT_EQ(enc.planes.bytes, dec.planes.bytes) << step;
   }
   for (int32_t e = 0; e < 96; e++) {
      ASSERT_EQ(enc.cache->ops->nextOf(enc.cache.get(), e),
                dec.cache->ops->nextOf(dec.cache.get(), e));
   }
}

std::vector<uint8_t> packed(const Planes &planes, const uint8_t *block)
{
   std::vector<uint8_t> out(kBlockBytes);
   packBlock(block, planes.stride, planes.distance, out.data());
   return out;
}

// The keyed form next to the full one: the encoder's operations (keyed inserts, exact and lossy,
// lookups with the replays the encoder makes of their hits, links, boosts) give the same answers,
// links, cursor and pixels; only a block linked to an exact entry reads as unlinked. The lookup
// hints (prefetch, entry, pixels) change nothing.
TEST(VNCFlarnCacheTest, KeyedSingleCacheAnswersAsTheFullOne)
{
   struct Case {
      uint32_t entries;
      uint32_t seeds; // distinct block contents
      uint32_t rngSeed;
   };
   const Case cases[] = {{8, 12, 1}, {24, 40, 2}, {96, 40, 3}, {96, 300, 4}};
   for (const Case &k : cases) {
      SingleFixture full(k.entries);
      StatePtr keyedState(VNCFlarnCacheScreenState_Create(nullptr, k.entries, 64, 48, 64, 64 * 48));
      CachePtr keyed(VNCFlarnSingleCache_CreateKeyed(0, 0, keyedState.get()));
      ASSERT_NE(keyed, nullptr);
      Planes keyedPlanes{64, 48};
      VNCFlarnCache *a = full.cache.get();
      VNCFlarnCache *b = keyed.get();
      const VNCFlarnCacheOps *ops = a->ops;
      std::mt19937 rng(k.rngSeed);
      uint32_t hits = 0, exactHits = 0, unlinkedExact = 0;
      for (int step = 0; step < 6000; step++) {
         const uint32_t bx = rng() % 4, by = rng() % 3, op = rng() % 7, seed = rng() % k.seeds;
         uint8_t *blockA = full.block(bx, by);
         uint8_t *blockB = keyedPlanes.at(bx, by);
         const uint16_t sad = seed % 3 == 0 ? 0 : static_cast<uint16_t>(1 + seed % 50);
         switch (op) {
         case 0:
         case 1: {
            // The source's key; what is cached is the reconstruction, sad away from it.
            fillContent(blockA, full.planes.stride, full.planes.distance, seed);
            const uint64_t hash = full.hash(bx, by);
            blockA[0] = static_cast<uint8_t>(blockA[0] < 128 ? blockA[0] + sad : blockA[0] - sad);
            unpackBlock(packed(full.planes, blockA).data(), blockB, keyedPlanes.stride,
                        keyedPlanes.distance);
            ASSERT_EQ(ops->insert(a, bx, by, hash, blockA, seed % 4, sad, 3, seed % 9),
                      ops->insert(b, bx, by, hash, blockB, seed % 4, sad, 3, seed % 9))
                << step;
            break;
         }
         case 2: {
            // The source is new content or a block seen before; the encoder replays hits.
            std::vector<uint8_t> source(kBlockBytes);
            fillContent(source.data(), 16, 256, seed);
            const uint64_t hash = VNCFlarnCache_HashBlock(source.data(), 16, 256);
            unpackBlock(source.data(), blockA, full.planes.stride, full.planes.distance);
            unpackBlock(source.data(), blockB, keyedPlanes.stride, keyedPlanes.distance);
            // The encoder's hints before a lookup, in its order, change no answer.
            for (VNCFlarnCache *c : {a, b}) {
               ops->prefetch(c, hash);
               ops->prefetchEntry(c, hash);
               ops->prefetchPixels(c, hash);
            }
            VNCFlarnCacheHit ha = {}, hb = {};
            const bool fa = ops->lookup(a, hash, blockA, &ha);
            ASSERT_EQ(fa, ops->lookup(b, hash, blockB, &hb)) << step;
            if (fa) {
               ASSERT_EQ(ha.index, hb.index);
               ASSERT_EQ(ha.sad, hb.sad);
               ASSERT_EQ(ha.quality, hb.quality);
               ASSERT_EQ(ha.chroma, hb.chroma);
               ASSERT_EQ(ha.mad, hb.mad);
               hits++;
               exactHits += ha.sad == 0;
               uint8_t *destA = ha.sad == 0 ? nullptr : blockA;
               uint8_t *destB = ha.sad == 0 ? nullptr : blockB;
               ASSERT_TRUE(ops->replay(a, ha.index, bx, by, destA));
               ASSERT_TRUE(ops->replay(b, hb.index, bx, by, destB));
            }
            break;
         }
         case 3: {
            const auto e = static_cast<int32_t>(rng() % k.entries);
            ASSERT_TRUE(ops->link(a, e, bx, by));
            ASSERT_TRUE(ops->link(b, e, bx, by));
            break;
         }
         case 4:
            ops->unlink(a, bx, by);
            ops->unlink(b, bx, by);
            break;
         default: {
            VNCFlarnCacheHit ha = {}, hb = {};
            const bool la = ops->linkedEntry(a, bx, by, &ha);
            const bool lb = ops->linkedEntry(b, bx, by, &hb);
            if (la && !lb) {
               // Only an exact entry reads as unlinked in the keyed form.
               ASSERT_EQ(ha.sad, 0) << step;
               ASSERT_EQ(keyedState->blockEntry[by * 4 + bx], static_cast<uint32_t>(ha.index));
               unlinkedExact++;
            } else {
               ASSERT_EQ(la, lb) << step;
               if (la) {
                  ASSERT_EQ(ha.index, hb.index);
                  ASSERT_EQ(ha.sad, hb.sad);
               }
            }
            if (la && op == 6) {
               fillContent(blockA, full.planes.stride, full.planes.distance, seed);
               fillContent(blockB, keyedPlanes.stride, keyedPlanes.distance, seed);
               ops->boostUpdate(a, bx, by, blockA, 1, sad, 0, 1);
               ops->boostUpdate(b, bx, by, blockB, 1, sad, 0, 1);
            }
            break;
         }
         }
         ASSERT_EQ(ops->stateHash(a), ops->stateHash(b)) << step;
         ASSERT_EQ(ops->cursor(a), ops->cursor(b)) << step;
         ASSERT_EQ(full.planes.bytes, keyedPlanes.bytes) << step;
         for (uint32_t i = 0; i < 12; i++) {
            ASSERT_EQ(full.state->blockEntry[i], keyedState->blockEntry[i]) << step;
         }
      }
      for (uint32_t e = 0; e < k.entries; e++) {
         ASSERT_EQ(ops->nextOf(a, static_cast<int32_t>(e)),
                   ops->nextOf(b, static_cast<int32_t>(e)));
      }
      // Every kind of answer came up.
      EXPECT_GT(hits, exactHits) << k.entries;
      EXPECT_GT(exactHits, 0u) << k.entries;
      EXPECT_GT(unlinkedExact, 0u) << k.entries;
   }
}

// The keyed form holds pixels only for entries that need them: exact blocks cost their fields,
// lossy ones with uniform planes 1 and 2 a third of a block.
TEST(VNCFlarnCacheTest, KeyedSingleCacheKeepsPixelsOnlyOfLossyEntries)
{
   constexpr uint32_t kEntries = 4096;
   SingleFixture full(kEntries);
   StatePtr keyedState(VNCFlarnCacheScreenState_Create(nullptr, kEntries, 64, 48, 64, 64 * 48));
   CachePtr keyed(VNCFlarnSingleCache_CreateKeyed(0, 0, keyedState.get()));
   Planes planes{64, 48};
   auto insertAll = [&](uint32_t first, uint16_t sad, uint32_t step = 1) {
      for (uint32_t i = first; i < first + 3000 * step; i += step) {
         uint8_t *block = planes.at(i % 4, 0);
         fillContent(block, planes.stride, planes.distance, i);
         const uint64_t hash = VNCFlarnCache_HashBlock(block, planes.stride, planes.distance);
         ASSERT_TRUE(keyed->ops->insert(keyed.get(), i % 4, 0, hash, block, 1, sad, 0, 1));
      }
   };
   const uint64_t fullBytes = VNCFlarnSingleCache_GetHeapBytes(full.cache.get());
   EXPECT_GE(fullBytes, uint64_t{kEntries} * sizeof(VNCFlarnCacheEntry));
   const uint64_t empty = VNCFlarnSingleCache_GetHeapBytes(keyed.get());
   insertAll(0, 0); // flat and other blocks
   const uint64_t exact = VNCFlarnSingleCache_GetHeapBytes(keyed.get());
   EXPECT_EQ(exact, empty);
   EXPECT_GE(fullBytes - exact, uint64_t{kEntries} * (sizeof(VNCFlarnCacheEntry) - 32));
   insertAll(10001, 9, 2);
   const uint64_t flat = VNCFlarnSingleCache_GetHeapBytes(keyed.get());
   // The entries not used before (at least 1096) hold a plane each now.
   EXPECT_GE(flat - exact, 1096ull * kBlockBytes / 3);
   EXPECT_LE(flat - exact, uint64_t{kEntries} * (kBlockBytes / 3 + sizeof(uint32_t)));
   insertAll(10000, 9, 2);
   const uint64_t lossy = VNCFlarnSingleCache_GetHeapBytes(keyed.get());
   EXPECT_GE(lossy - flat, 1096ull * kBlockBytes);
   // Exact content again: evicted lossy entries give their pixel slots back for reuse.
   insertAll(20000, 0);
   insertAll(30000, 9);
   insertAll(40001, 9, 2);
   // Never more pixel slots of either size than entries.
   EXPECT_LE(VNCFlarnSingleCache_GetHeapBytes(keyed.get()),
             empty + uint64_t{kEntries} * (kBlockBytes * 4 / 3 + 2 * sizeof(uint32_t)));
   // A block that differs from an exact entry under its key is a miss.
   uint8_t *block = planes.at(0, 1);
   fillContent(block, planes.stride, planes.distance, 20000);
   const uint64_t hash = VNCFlarnCache_HashBlock(block, planes.stride, planes.distance);
   ASSERT_TRUE(keyed->ops->insert(keyed.get(), 0, 1, hash, block, 1, 0, 0, 1));
   VNCFlarnCacheHit hit;
   EXPECT_TRUE(keyed->ops->lookup(keyed.get(), hash, block, &hit));
   block[5] ^= 1;
   EXPECT_FALSE(keyed->ops->lookup(keyed.get(), hash, block, &hit));
}

// Text-like content: plane 0 a background with seed-chosen glyph pixels (kept as masked records),
// planes 1 and 2 uniform for odd seeds and text-like as well for even ones.
void textContent(uint8_t *block, int32_t stride, int32_t distance, uint32_t seed)
{
   std::mt19937 rng(seed);
   for (int p = 0; p < 3; p++) {
      const bool uniform = p > 0 && seed % 2 == 1;
      for (int y = 0; y < 16; y++) {
         uint8_t *row = block + p * distance + y * stride;
         memset(row, uniform ? static_cast<int>(seed * 7 + p) : 255, 16);
         for (int x = 0; !uniform && x < 16; x++) {
            if (rng() % 4 == 0) {
               row[x] = static_cast<uint8_t>(rng() % 160);
            }
         }
      }
   }
}

// Under a pixel budget the keyed form keeps the client's model (links, cursor, follow-on order)
// of an unbounded one fed the same operations; its hits, linked entries and replayed pixels are
// some of the unbounded one's, all of them while the budget holds every record. Every inserted
// source is new content (as the encoder inserts after a miss), so that no two entries share a key.
TEST(VNCFlarnCacheTest, KeyedSingleCacheUnderAPixelBudgetKeepsTheClientsModel)
{
   struct Case {
      uint32_t entries;
      uint32_t seeds;
      uint64_t budget;
      bool allHits; // the budget holds every record
   };
   const Case cases[] = {{24, 40, 64 * kBlockBytes, true},
                         {96, 60, 200 * kBlockBytes, true},
                         {96, 60, 6 * kBlockBytes, false},
                         {96, 300, kBlockBytes, false},
                         {256, 120, 20 * kBlockBytes, false}};
   for (const Case &k : cases) {
      StatePtr stateA(VNCFlarnCacheScreenState_Create(nullptr, k.entries, 64, 48, 64, 64 * 48));
      StatePtr stateB(VNCFlarnCacheScreenState_Create(nullptr, k.entries, 64, 48, 64, 64 * 48));
      CachePtr unbounded(VNCFlarnSingleCache_CreateKeyed(0, 0, stateA.get()));
      CachePtr bounded(VNCFlarnSingleCache_CreateKeyed(0, 0, stateB.get()));
      VNCFlarnSingleCache_SetPixelBudget(bounded.get(), k.budget);
      Planes planesA{64, 48}, planesB{64, 48};
      VNCFlarnCache *a = unbounded.get();
      VNCFlarnCache *b = bounded.get();
      const VNCFlarnCacheOps *ops = a->ops;
      std::mt19937 rng(k.entries + k.seeds);
      uint32_t hitsA = 0, hitsB = 0, linkedA = 0, linkedB = 0;
      std::vector<uint32_t> inserted;
      uint32_t nextSeed = 0;
      for (int step = 0; step < 6000; step++) {
         const uint32_t bx = rng() % 4, by = rng() % 3, op = rng() % 7;
         // Inserts and boosts take new content, lookups mostly content inserted before.
         const bool fresh = op < 2 || op == 6 || inserted.empty() || rng() % 8 == 0;
         const uint32_t seed = fresh ? nextSeed++
                                     : inserted[inserted.size() - 1 -
                                                rng() % std::min<size_t>(inserted.size(), k.seeds)];
         uint8_t *blockA = planesA.at(bx, by);
         uint8_t *blockB = planesB.at(bx, by);
         const uint16_t sad = seed % 5 == 0 ? 0 : static_cast<uint16_t>(1 + seed % 50);
         auto fill = [&](uint8_t *block, int32_t stride = 64, int32_t distance = 64 * 48) {
            (seed % 3 == 0 ? fillContent : textContent)(block, stride, distance, seed);
         };
         switch (op) {
         case 0:
         case 1: {
            fill(blockA);
            inserted.push_back(seed);
            const uint64_t hash = VNCFlarnCache_HashBlock(blockA, 64, 64 * 48);
            blockA[0] = static_cast<uint8_t>(blockA[0] < 128 ? blockA[0] + sad : blockA[0] - sad);
            memcpy(planesB.bytes.data(), planesA.bytes.data(), planesA.bytes.size());
            ASSERT_EQ(ops->insert(a, bx, by, hash, blockA, seed % 4, sad, 3, seed % 9),
                      ops->insert(b, bx, by, hash, blockB, seed % 4, sad, 3, seed % 9))
                << step;
            break;
         }
         case 2: {
            std::vector<uint8_t> source(kBlockBytes);
            fill(source.data(), 16, 256);
            const uint64_t hash = VNCFlarnCache_HashBlock(source.data(), 16, 256);
            unpackBlock(source.data(), blockA, 64, 64 * 48);
            unpackBlock(source.data(), blockB, 64, 64 * 48);
            VNCFlarnCacheHit ha = {}, hb = {};
            const bool fa = ops->lookup(a, hash, blockA, &ha);
            const bool fb = ops->lookup(b, hash, blockB, &hb);
            ASSERT_TRUE(fa || !fb) << step;
            ASSERT_TRUE(fb || !fa || !k.allHits) << step;
            hitsA += fa;
            hitsB += fb;
            if (fb) {
               // Both replay the hit; a miss of the bounded cache replays nothing in either.
               ASSERT_EQ(ha.index, hb.index);
               ASSERT_EQ(ha.sad, hb.sad);
               ASSERT_EQ(ha.quality, hb.quality);
               ASSERT_TRUE(ops->replay(a, ha.index, bx, by, ha.sad == 0 ? nullptr : blockA));
               ASSERT_TRUE(ops->replay(b, hb.index, bx, by, hb.sad == 0 ? nullptr : blockB));
            }
            break;
         }
         case 3: {
            const auto e = static_cast<int32_t>(rng() % k.entries);
            ASSERT_TRUE(ops->link(a, e, bx, by));
            ASSERT_TRUE(ops->link(b, e, bx, by));
            break;
         }
         case 4:
            ops->unlink(a, bx, by);
            ops->unlink(b, bx, by);
            break;
         default: {
            // The encoder's boost: a block linked to an entry it may replay is replayed, one
            // linked to an entry whose pixels the budget took (quality 15) is coded again.
            VNCFlarnCacheHit ha = {}, hb = {};
            const bool la = ops->linkedEntry(a, bx, by, &ha);
            const bool lb = ops->linkedEntry(b, bx, by, &hb);
            ASSERT_EQ(la, lb) << step;
            const bool taken = lb && hb.quality == 15;
            ASSERT_TRUE(!taken || !k.allHits) << step;
            linkedA += la;
            linkedB += lb && !taken;
            if (lb) {
               ASSERT_EQ(ha.index, hb.index);
               ASSERT_EQ(ha.sad, hb.sad);
            }
            if (lb && !taken) {
               // The linked entry's pixels come back as stored.
               ASSERT_TRUE(ops->replay(a, ha.index, bx, by, blockA));
               ASSERT_TRUE(ops->replay(b, hb.index, bx, by, blockB));
            }
            if (op == 6 || taken) {
               // Coded again in a back copy: a linked block refreshes its entry, as the
               // client's insertOrRefresh does (a taken entry is found once more), an unlinked
               // one is inserted; each cache decides from its own answer.
               fill(blockA);
               const uint64_t hash = VNCFlarnCache_HashBlock(blockA, 64, 64 * 48);
               memcpy(planesB.bytes.data(), planesA.bytes.data(), planesA.bytes.size());
               auto recode = [&](VNCFlarnCache *cache, bool linked, uint8_t *block) {
                  if (linked) {
                     ops->boostUpdate(cache, bx, by, block, 1, sad, 0, 1);
                  } else {
                     ops->insert(cache, bx, by, hash, block, 1, sad, 0, 1);
                  }
               };
               recode(a, la, blockA);
               recode(b, lb, blockB);
            }
            break;
         }
         }
         ASSERT_EQ(ops->stateHash(a), ops->stateHash(b)) << step;
         ASSERT_EQ(ops->cursor(a), ops->cursor(b)) << step;
         ASSERT_EQ(planesA.bytes, planesB.bytes) << step;
         for (uint32_t i = 0; i < 12; i++) {
            ASSERT_EQ(stateA->blockEntry[i], stateB->blockEntry[i]) << step;
         }
      }
      for (uint32_t e = 0; e < k.entries; e++) {
         ASSERT_EQ(ops->nextOf(a, static_cast<int32_t>(e)),
                   ops->nextOf(b, static_cast<int32_t>(e)));
      }
      EXPECT_GT(hitsB, 0u) << k.entries;
      EXPECT_GT(linkedB, 0u) << k.entries;
      if (k.allHits) {
         EXPECT_EQ(VNCFlarnSingleCache_GetPixelDrops(b), 0u);
      } else {
         EXPECT_GT(VNCFlarnSingleCache_GetPixelDrops(b), 0u) << k.entries;
         EXPECT_LT(hitsB + linkedB, hitsA + linkedA) << k.entries;
      }
      EXPECT_EQ(VNCFlarnSingleCache_GetPixelDrops(a), 0u);
   }
}

// The pixel clock: a budget of one record takes the pixels of the entry not used since its last
// visit, which then misses and reads as linked at quality 15 (to be coded again, as the client
// still holds it); storing into it again makes it a hit.
// A peek gives what a lookup's hit gives for the first entry of a key, for the full and the keyed
// single cache, lossy and exact entries alike, without measuring the block: a key whose block
// no longer matches the entry still peeks, where the lookup misses. It changes no link.
TEST(VNCFlarnCacheTest, PeekGivesTheStoredFieldsOfAKey)
{
   struct Case {
      const char *name;
      bool keyed;
      uint16_t sad;
      uint8_t mad;
      uint8_t quality;
      uint8_t chroma;
   };
   const Case cases[] = {
       {"FullExact", false, 0, 0, 1, 1},     {"FullLossy", false, 37, 6, 2, 3},
       {"KeyedExact", true, 0, 0, 1, 1},     {"KeyedLossy", true, 37, 6, 2, 3},
       {"KeyedCoarse", true, 410, 30, 7, 2},
   };
   for (const Case &c : cases) {
      StatePtr state(VNCFlarnCacheScreenState_Create(nullptr, 16, 64, 48, 64, 64 * 48));
      CachePtr cache(c.keyed ? VNCFlarnSingleCache_CreateKeyed(0, 0, state.get())
                             : VNCFlarnSingleCache_Create(false, 0, 0, state.get(), nullptr));
      VNCFlarnCache *k = cache.get();
      const VNCFlarnCacheOps *ops = k->ops;
      ASSERT_NE(ops->peek, nullptr) << c.name;
      Planes planes{64, 48};
      uint8_t *source = planes.at(0, 0), *shown = planes.at(1, 1), *other = planes.at(2, 0);
      fillBlock(source, planes.stride, planes.distance, 11);
      copyBlock(source, shown, planes.stride, planes.distance);
      for (uint32_t i = 0; i < c.sad; i++) {
         // c.sad samples one away from the source.
         uint8_t &v = shown[(i % 3) * planes.distance + (i / 3 % 16) * planes.stride + i / 48];
         v = static_cast<uint8_t>(v < 128 ? v + 1 : v - 1);
      }
      const uint64_t key = VNCFlarnCache_HashBlock(source, planes.stride, planes.distance);
      VNCFlarnCacheHit peeked{}, found{};
      EXPECT_FALSE(ops->peek(k, key, &peeked)) << c.name;
      ASSERT_TRUE(ops->insert(k, 1, 1, key, shown, c.chroma, c.sad, c.mad, c.quality)) << c.name;
      const uint32_t links = ops->stateHash(k);
      ASSERT_TRUE(ops->peek(k, key, &peeked)) << c.name;
      ASSERT_TRUE(ops->lookup(k, key, source, &found)) << c.name;
      EXPECT_EQ(peeked.index, found.index) << c.name;
      EXPECT_EQ(peeked.quality, found.quality) << c.name;
      EXPECT_EQ(peeked.sad, found.sad) << c.name;
      EXPECT_EQ(peeked.mad, found.mad) << c.name;
      EXPECT_EQ(peeked.chroma, found.chroma) << c.name;
      EXPECT_EQ(peeked.sad, c.sad) << c.name;
      EXPECT_EQ(peeked.quality, c.quality) << c.name;
      // Other pixels under the key: the lookup misses, the peek still names the entry.
      fillBlock(other, planes.stride, planes.distance, 12);
      EXPECT_FALSE(ops->lookup(k, key, other, &found)) << c.name;
      VNCFlarnCacheHit again{};
      ASSERT_TRUE(ops->peek(k, key, &again)) << c.name;
      EXPECT_EQ(again.index, peeked.index) << c.name;
      EXPECT_FALSE(ops->peek(k, key ^ 1, &again)) << c.name;
      EXPECT_EQ(ops->stateHash(k), links) << c.name;
   }
}

TEST(VNCFlarnCacheTest, KeyedPixelBudgetTakesTheLeastRecentlyUsed)
{
   StatePtr state(VNCFlarnCacheScreenState_Create(nullptr, 16, 64, 48, 64, 64 * 48));
   CachePtr keyed(VNCFlarnSingleCache_CreateKeyed(0, 0, state.get()));
   VNCFlarnCache *c = keyed.get();
   const VNCFlarnCacheOps *ops = c->ops;
   // Noise: each entry's record is one of the largest (three raw planes).
   VNCFlarnSingleCache_SetPixelBudget(c, kBlockBytes + 16);
   Planes planes{64, 48};
   uint64_t hashes[2];
   // The sources at row 0, their reconstructions (5 away) at row 1, cached at row 1.
   auto source = [&](int i) { return planes.at(i, 0); };
   auto reconstruction = [&](int i) { return planes.at(i, 1); };
   for (int i = 0; i < 2; i++) {
      fillBlock(source(i), planes.stride, planes.distance, 40 + i);
      copyBlock(source(i), reconstruction(i), planes.stride, planes.distance);
      reconstruction(i)[0] =
          static_cast<uint8_t>(source(i)[0] < 128 ? source(i)[0] + 5 : source(i)[0] - 5);
      hashes[i] = VNCFlarnCache_HashBlock(source(i), planes.stride, planes.distance);
      ASSERT_TRUE(ops->insert(c, i, 1, hashes[i], reconstruction(i), 2, 5, 5, 3));
   }
   VNCFlarnCacheHit hit;
   EXPECT_EQ(VNCFlarnSingleCache_GetPixelDrops(c), 1u);
   EXPECT_FALSE(ops->lookup(c, hashes[0], source(0), &hit));
   ASSERT_TRUE(ops->linkedEntry(c, 0, 1, &hit));
   EXPECT_EQ(hit.index, 0);
   EXPECT_EQ(hit.quality, 15);
   ASSERT_TRUE(ops->lookup(c, hashes[1], source(1), &hit));
   EXPECT_EQ(hit.sad, 5);
   EXPECT_TRUE(ops->linkedEntry(c, 1, 1, &hit));
   // The first entry keeps its place in the model.
   EXPECT_EQ(state->blockEntry[4], 0u);
   ops->boostUpdate(c, 0, 1, reconstruction(0), 2, 5, 5, 1);
   EXPECT_EQ(VNCFlarnSingleCache_GetPixelDrops(c), 2u);
   ASSERT_TRUE(ops->lookup(c, hashes[0], source(0), &hit));
   EXPECT_EQ(hit.index, 0);
   EXPECT_FALSE(ops->lookup(c, hashes[1], source(1), &hit));
   // The replay of the hit writes the reconstruction back.
   std::vector<uint8_t> expected = packed(planes, reconstruction(0));
   ASSERT_TRUE(ops->replay(c, hit.index, 3, 2, planes.at(3, 2)));
   EXPECT_EQ(packed(planes, planes.at(3, 2)), expected);
   // An entry evicted while off the table leaves the table's other keys alone.
   for (uint32_t i = 0; i < 40; i++) {
      fillBlock(planes.at(2, 1), planes.stride, planes.distance, 100 + i);
      const uint64_t h = VNCFlarnCache_HashBlock(planes.at(2, 1), planes.stride, planes.distance);
      ASSERT_TRUE(ops->insert(c, 2, 1, h, planes.at(2, 1), 2, 0, 0, 1));
      ASSERT_TRUE(ops->lookup(c, h, planes.at(2, 1), &hit)) << i;
   }
}

TEST(VNCFlarnCacheDeathTest, KeyedReplayOfAnExactEntryIntoABlockStops)
{
   StatePtr state(VNCFlarnCacheScreenState_Create(nullptr, 16, 64, 48, 64, 64 * 48));
   CachePtr keyed(VNCFlarnSingleCache_CreateKeyed(0, 0, state.get()));
   Planes planes{64, 48};
   fillBlock(planes.at(1, 1), planes.stride, planes.distance, 3);
   const uint64_t hash = VNCFlarnCache_HashBlock(planes.at(1, 1), planes.stride, planes.distance);
   ASSERT_TRUE(keyed->ops->insert(keyed.get(), 1, 1, hash, planes.at(1, 1), 1, 0, 0, 1));
   VNCFlarnCacheHit hit;
   ASSERT_TRUE(keyed->ops->lookup(keyed.get(), hash, planes.at(1, 1), &hit));
   EXPECT_TRUE(keyed->ops->replay(keyed.get(), hit.index, 2, 2, nullptr));
   EXPECT_DEATH(keyed->ops->replay(keyed.get(), hit.index, 0, 0, planes.at(0, 0)),
                "replay of exact cache entry");
}

} // namespace
