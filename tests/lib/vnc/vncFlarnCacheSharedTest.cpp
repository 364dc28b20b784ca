// The shared cache and its first-level caches: sizing and resizing, pending indices within a
// frame, the commit's placement and drop rule, and an encoder-side and a decoder-side set of
// caches (with and without hash tables) fed one operation sequence staying identical.

#include "vncFlarnCacheInt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace flarncache;

namespace {

// Three 8-bit planes stored one after another, `distance` bytes apart, starting zeroed. `at` gives
// a block's first sample in plane 0; the same sample of plane p lies p * distance further. With
// Planes(64, 64) the distance is 4096, and block (2, 3) starts at 3 * 16 * 64 + 2 * 16 = 3104.
struct Planes {
   int32_t stride;
   int32_t distance;
   std::vector<uint8_t> bytes;
   Planes(int32_t s, int32_t rows) : stride(s), distance(s * rows), bytes(3 * s * rows) {}
   uint8_t *at(int bx, int by) { return bytes.data() + by * 16 * stride + bx * 16; }
};

// The generator is drawn in plane, row, column order and never by address, so one seed gives the
// same 768 bytes in planes of any stride. The encoder and decoder comparison below depends on
// this.
void fillBlock(uint8_t *block, const Planes &p, uint32_t seed)
{
   std::mt19937 rng(seed);
   for (int plane = 0; plane < 3; plane++) {
      for (int y = 0; y < 16; y++) {
         for (int x = 0; x < 16; x++) {
            block[plane * p.distance + y * p.stride + x] = static_cast<uint8_t>(rng());
         }
      }
   }
}

struct L2Deleter {
   void operator()(VNCFlarnL2Cache *c) const { VNCFlarnL2Cache_Destroy(c); }
};
using L2Ptr = std::unique_ptr<VNCFlarnL2Cache, L2Deleter>;

TEST(VNCFlarnCacheSharedTest, Sizing)
{
   // An entry stands for 768 bytes, one 16x16 block in three planes.
   EXPECT_EQ(VNCFlarnL2Cache_EntryCountForBytes(768), 1u);
   // 100 GiB would divide into 139810133 entries, so this expects the cap of 2^27.
   EXPECT_EQ(VNCFlarnL2Cache_EntryCountForBytes(100ull << 30), 134217728u);
   // The cap is reached at exactly 768 * 2^27 = 0x1800000000 bytes; one byte less rounds down to
   // one entry fewer.
   EXPECT_EQ(VNCFlarnL2Cache_EntryCountForBytes(0x17FFFFFFFFull), 134217727u);
   // The 5 bytes beyond 1000 entries are dropped, and the size reported back is that of the whole
   // entries, not the one requested.
   L2Ptr l2(VNCFlarnL2Cache_Create(768 * 1000 + 5, 0, false));
   EXPECT_EQ(VNCFlarnL2Cache_GetEntryCount(l2.get()), 1000u);
   EXPECT_EQ(VNCFlarnL2Cache_GetCacheSize(l2.get()), 768000u);
   // 768700 bytes still make 1000 entries, so the resize has nothing to change and returns false.
   EXPECT_FALSE(VNCFlarnL2Cache_Resize(l2.get(), 768 * 1000 + 700));
}

TEST(VNCFlarnCacheSharedDeathTest, TooSmallStops)
{
   // 767 bytes are one short of a single entry. EXPECT_DEATH runs its statement in a child
   // process, so this process goes on unharmed.
   EXPECT_DEATH(VNCFlarnL2Cache_Create(767, 0, true), "VERIFY lib/vnc/vncFlarnCacheShared");
   L2Ptr l2(VNCFlarnL2Cache_Create(768 * 4, 0, true));
   EXPECT_DEATH(VNCFlarnL2Cache_Resize(l2.get(), 10), "VERIFY lib/vnc/vncFlarnCacheShared");
}

TEST(VNCFlarnCacheSharedTest, ShrinkingKeepsReferencedEntries)
{
   L2Ptr l2(VNCFlarnL2Cache_Create(768 * 100, 0, false));
   VNCFlarnCacheEntry *e = l2->entries;
   for (uint32_t i = 0; i < 100; i++) {
      // Key and first pixel both carry the old index, which lets the checks below tell where an
      // entry went: old entry 60 has key 1060 and pixel 60.
      e[i].key = 1000 + i;
      e[i].pixels[0] = static_cast<uint8_t>(i);
   }
   // The keys were written straight into the entries, past any insert, so the table knows none of
   // them until it is rebuilt.
   storageBuildTable(l2->storage);
   // Referenced: 2, 5 below the new count; 60, 70, 99 above it.
   for (uint32_t i : {2u, 5u, 60u, 70u, 99u}) {
      e[i].info |= VNC_FLARN_CACHE_INFO_REFERENCED;
   }
   // This link leads to an entry above the new count. Entry 70 itself moves to slot 1, but the
   // link is not redirected there: it is expected to read as none afterwards.
   l2->owner[3] = 70;
   // Both ends lie below the new count, so this link stays as it is, even though slot 1 then holds
   // what entry 70 held.
   l2->owner[4] = 1;
   // A clock position beyond the new count of 10, which has to go back to 0.
   l2->cursor = 80;
   ASSERT_TRUE(VNCFlarnL2Cache_Resize(l2.get(), 768 * 10));
   // Read again after the resize, since the old pointer need not be valid for the resized array.
   e = l2->entries;
   EXPECT_EQ(l2->entryCount, 10u);
   EXPECT_EQ(l2->cursor, 0u);
   // The moved entries take the lowest unreferenced slots 0, 1 and 3, keys and pixels with them.
   EXPECT_EQ(e[0].pixels[0], 60);
   EXPECT_EQ(e[1].pixels[0], 70);
   EXPECT_EQ(e[3].pixels[0], 99);
   EXPECT_EQ(e[2].pixels[0], 2);
   EXPECT_EQ(e[0].key, 1060u);
   // The rebuilt table finds every key that stayed.
   for (uint32_t i = 0; i < 10; i++) {
      uint64_t key = e[i].key;
      // The keys are all different, so slot i is the only right answer for its key; the lambda
      // confirms a candidate by its full key.
      EXPECT_EQ(l2->table.find(key, [&](uint32_t x) { return e[x].key == key; }), i);
   }
   EXPECT_EQ(l2->owner.size(), 10u);
   EXPECT_EQ(l2->owner[3], kNone);
   EXPECT_EQ(l2->owner[4], 1u);
   // Growing adds keyless entries.
   ASSERT_TRUE(VNCFlarnL2Cache_Resize(l2.get(), 768 * 20));
   EXPECT_EQ(l2->entries[15].key, VNC_FLARN_CACHE_NO_KEY);
   EXPECT_EQ(l2->owner[15], kNone);
}

// A cache is destroyed through its own operation table, so the deleter needs no knowledge of which
// kind it holds.
struct CacheDeleter {
   void operator()(VNCFlarnCache *c) const { c->ops->destroy(c); }
};
using CachePtr = std::unique_ptr<VNCFlarnCache, CacheDeleter>;

// One screen of 4 x 4 blocks in two slices of two block rows, over a shared cache.
struct Screen {
   Planes planes{64, 64};
   // Declared before `state` and `slices` because members are built in this order, and both of
   // those are created from it.
   L2Ptr l2;
   VNCFlarnCacheScreenState *state;
   CachePtr slices[2];
   Screen(uint32_t entries, bool noTable)
       : l2(VNCFlarnL2Cache_Create(768ull * entries, 0, noTable)),
         state(VNCFlarnCacheScreenState_Create(l2.get(), entries, 64, 64, 64, 64 * 64))
   {
      for (uint32_t s = 0; s < 2; s++) {
         // Slice s starts at block row 2 * s and has two rows; the next arguments are its number
         // and the slice count.
         slices[s].reset(VNCFlarnL1Cache_Create(l2.get(), 2 * s, 2, s, 2, state));
      }
   }
   // The slices have to go before the state they use. Left to the members' own destruction they
   // would outlive it, as that runs only after this body. The shared cache goes last, with its
   // member.
   ~Screen()
   {
      for (auto &s : slices) {
         s.reset();
      }
      VNCFlarnCacheScreenState_Destroy(state, l2.get(), 0);
   }
   VNCFlarnCache *slice(uint32_t s) { return slices[s].get(); }
   // `by` counts from the top of the slice: block(1, 2, 1) is block (2, 3) of the screen.
   uint8_t *block(uint32_t s, int bx, int by) { return planes.at(bx, 2 * s + by); }
};

// A screen's state starts as the shared cache's links left it (none where it holds none) and
// gets its candidate table, all empty, with the first first-level cache; an untouched screen
// gives the same links back.
TEST(VNCFlarnCacheSharedTest, AFreshScreenStateReadsTheSharedLinks)
{
   struct Case {
      const char *name;
      std::vector<std::pair<uint32_t, uint32_t>> links; // entry, next entry
   };
   // The links cover the edges: entry 0 as a target, which must not read as none, an entry that
   // follows itself, and the last entry as source and as target.
   const Case cases[] = {
       {"none", {}},
       {"some", {{0, 5}, {3, 0}, {7, 7}, {15, 1}}},
       {"lastAndZero", {{1, 0}, {14, 15}}},
   };
   for (const Case &c : cases) {
      L2Ptr l2(VNCFlarnL2Cache_Create(768ull * 16, 0, false));
      std::vector<uint32_t> want(16, kNone);
      for (auto [e, next] : c.links) {
         l2->owner[e] = next;
         want[e] = next;
      }
      VNCFlarnCacheScreenState *state =
          VNCFlarnCacheScreenState_Create(l2.get(), 16, 64, 64, 64, 64 * 64);
      // No first-level cache exists yet, so there is no candidate table either.
      EXPECT_EQ(state->cchTable, nullptr) << c.name;
      for (uint32_t e = 0; e < 16; e++) {
         EXPECT_EQ(nextEntryOf(state, e), want[e]) << c.name << " entry " << e;
      }
      CachePtr slice(VNCFlarnL1Cache_Create(l2.get(), 0, 4, 0, 1, state));
      ASSERT_NE(state->cchTable, nullptr) << c.name;
      for (uint32_t i = 0; i < state->cchTableSize; i++) {
         ASSERT_EQ(state->cchTable[i], kNone) << c.name << " cell " << i;
      }
      for (uint32_t e = 0; e < 16; e++) {
         EXPECT_EQ(slice->ops->nextOf(slice.get(), static_cast<int32_t>(e)),
                   static_cast<int32_t>(want[e]))
             << c.name << " entry " << e;
      }
      // The first-level cache is released before the state it was created with.
      slice.reset();
      VNCFlarnCacheScreenState_Destroy(state, l2.get(), 0);
      // Comparing the whole vector also shows that entries without a link did not gain one.
      EXPECT_EQ(l2->owner, want) << c.name;
   }
   // Without a shared cache no entry has a next one.
   VNCFlarnCacheScreenState *alone =
       VNCFlarnCacheScreenState_Create(nullptr, 4096, 64, 64, 64, 4096);
   for (uint32_t e = 0; e < 4096; e++) {
      ASSERT_EQ(nextEntryOf(alone, e), kNone) << "entry " << e;
   }
   VNCFlarnCacheScreenState_Destroy(alone, nullptr, 0);
}

TEST(VNCFlarnCacheSharedTest, PendingInsertionsAreFoundAndCommitted)
{
   Screen screen(64, false);
   VNCFlarnCache *c = screen.slice(1);
   const VNCFlarnCacheOps *ops = c->ops;
   EXPECT_TRUE(ops->isL1(c));
   uint8_t *b = screen.block(1, 2, 1);
   fillBlock(b, screen.planes, 9);
   uint64_t hash = VNCFlarnCache_HashBlock(b, screen.planes.stride, screen.planes.distance);
   // The last four arguments are chroma, SAD, MAD and quality; the 7 comes back in the hit below.
   ASSERT_TRUE(ops->insert(c, 2, 1, hash, b, 2, 0, 0, 7));
   EXPECT_EQ(ops->cursor(c), 1u);
   EXPECT_EQ(ops->pendingBits(c), 1u);
   // Block (3, 1) has the inserted block on its left and is protected; (1, 1) has it on its right
   // and is not.
   EXPECT_TRUE(ops->neighbourProtected(c, 3, 1));
   EXPECT_FALSE(ops->neighbourProtected(c, 1, 1));
   // The same frame, the same slice: the local table finds it with its pending index.
   uint8_t *copy = screen.block(1, 0, 0);
   // The top bit marks a pending index and the rest counts this frame's insertions, so 0x80000000
   // is the first. The replay also fills `copy`, which gives the following lookup matching pixels.
   ASSERT_TRUE(ops->replay(c, static_cast<int32_t>(0x80000000u), 0, 0, copy));
   VNCFlarnCacheHit hit;
   ASSERT_TRUE(ops->lookup(c, hash, copy, &hit));
   EXPECT_EQ(hit.index, static_cast<int32_t>(0x80000000u));
   EXPECT_TRUE(ops->isPending(c, hit.index));
   EXPECT_EQ(hit.quality, 7);
   EXPECT_EQ(ops->checkIndex(c, true, 0), static_cast<int32_t>(0x80000000u));
   // One insertion is pending, so 0 is the only valid pending value. Committed values end at 63,
   // the last of 64 entries.
   EXPECT_EQ(ops->checkIndex(c, true, 1), -1);
   EXPECT_EQ(ops->checkIndex(c, false, 63), 63);
   EXPECT_EQ(ops->checkIndex(c, false, 64), -1);
   // The other slice does not see it until the commit.
   EXPECT_FALSE(screen.slice(0)->ops->lookup(screen.slice(0), hash, copy, &hit));
   VNCFlarnL2Cache_Commit(screen.l2.get());
   // blockEntry covers the whole screen, four blocks to a row: slice 1 starts at 8, its second row
   // at 12, and column 2 makes 14.
   uint32_t entry = screen.state->blockEntry[2 * 4 + 4 + 2];
   ASSERT_LT(entry, 64u);
   // The block replayed from the pending index is linked to the same entry as the inserted one.
   EXPECT_EQ(screen.state->blockEntry[2 * 4], entry);
   EXPECT_EQ(ops->cursor(c), 1u);
   ASSERT_TRUE(screen.slice(0)->ops->lookup(screen.slice(0), hash, copy, &hit));
   EXPECT_EQ(hit.index, static_cast<int32_t>(entry));
   VNCFlarnL2CacheStats stats;
   VNCFlarnL2Cache_GetStats(screen.l2.get(), &stats);
   EXPECT_EQ(stats.committed, 1u);
   EXPECT_EQ(stats.inserts, 1u);
   EXPECT_EQ(stats.replays, 1u);
}

// Without a destination a replay, pending or committed, only links the block: its pixels stay.
TEST(VNCFlarnCacheSharedTest, ReplayWithoutDestinationOnlyLinks)
{
   Screen screen(64, false);
   VNCFlarnCache *c = screen.slice(1);
   const VNCFlarnCacheOps *ops = c->ops;
   uint8_t *b = screen.block(1, 2, 1);
   fillBlock(b, screen.planes, 9);
   uint64_t hash = VNCFlarnCache_HashBlock(b, screen.planes.stride, screen.planes.distance);
   ASSERT_TRUE(ops->insert(c, 2, 1, hash, b, 2, 0, 0, 7));
   uint8_t *other = screen.block(1, 0, 0);
   // Different pixels from the inserted block, so a replay that wrote here would change the hash
   // taken next.
   fillBlock(other, screen.planes, 3);
   const uint64_t before =
       VNCFlarnCache_HashBlock(other, screen.planes.stride, screen.planes.distance);
   // Nothing is committed yet; the hints have to cope with a key that is only pending.
   ops->prefetch(c, hash);
   ops->prefetchEntry(c, hash);
   ASSERT_TRUE(ops->replay(c, static_cast<int32_t>(0x80000000u), 0, 0, nullptr));
   VNCFlarnL2Cache_Commit(screen.l2.get());
   uint32_t entry = screen.state->blockEntry[2 * 4 + 4 + 2];
   ASSERT_LT(entry, 64u);
   EXPECT_EQ(screen.state->blockEntry[2 * 4], entry);
   ops->prefetchEntry(c, hash);
   ASSERT_TRUE(ops->replay(c, static_cast<int32_t>(entry), 1, 0, nullptr));
   // 64 is one past the last entry. The refused replay must leave the link made on the line
   // before, as the check after the commit shows.
   EXPECT_FALSE(ops->replay(c, 64, 1, 0, nullptr));
   VNCFlarnL2Cache_Commit(screen.l2.get());
   EXPECT_EQ(screen.state->blockEntry[2 * 4 + 1], entry);
   EXPECT_EQ(VNCFlarnCache_HashBlock(other, screen.planes.stride, screen.planes.distance), before);
}

TEST(VNCFlarnCacheSharedTest, ThirtyTwoReferencedEntriesInARowDropTheRecord)
{
   Screen screen(200, true);
   for (uint32_t e = 0; e < 200; e++) {
      screen.l2->entries[e].info |= VNC_FLARN_CACHE_INFO_REFERENCED;
   }
   VNCFlarnCache *c = screen.slice(0);
   uint8_t *b = screen.block(0, 1, 1);
   // Block (1, 1) of slice 0 is blockEntry[4 + 1] in the checks below.
   ASSERT_TRUE(c->ops->insert(c, 1, 1, 5, b, 0, 0, 0, 0));
   VNCFlarnL2Cache_Commit(screen.l2.get());
   EXPECT_EQ(screen.state->blockEntry[4 + 1], kNone);
   // The clock keeps the 32 steps it took although the record was dropped, so the next commit
   // searches on from entry 32 instead of meeting the same entries again.
   EXPECT_EQ(screen.l2->cursor, 32u);
   VNCFlarnL2CacheStats stats;
   VNCFlarnL2Cache_GetStats(screen.l2.get(), &stats);
   EXPECT_EQ(stats.dropped, 1u);
   EXPECT_EQ(stats.committed, 0u);
   // The passing clock clears the referenced bits half a cache ahead (entries 101, 102, ...):
   // two more commits skip 64 referenced entries, the third skips 5 and reaches entry 101.
   for (int commit = 0; commit < 3; commit++) {
      // Checked before each commit, so it sees the outcome of the previous one: still unlinked
      // after the first three. The fourth gets the entry at 32 + 32 + 32 + 5 = 101.
      EXPECT_EQ(screen.state->blockEntry[4 + 1], kNone) << commit;
      ASSERT_TRUE(c->ops->insert(c, 1, 1, 5, b, 0, 0, 0, 0));
      VNCFlarnL2Cache_Commit(screen.l2.get());
   }
   EXPECT_EQ(screen.state->blockEntry[4 + 1], 101u);
}

// A frame with more insertions than the clock keeps apart (256 blocks in two slices, 64 entries):
// later records take entries that earlier ones got, and the earlier blocks end up unlinked
// instead of linked to what replaced them. Every block left linked replays its own pixels.
TEST(VNCFlarnCacheSharedTest, AnOverfullCommitLinksNoBlockToForeignPixels)
{
   constexpr int kBlocks = 16;
   // Only the first block of `out` is used, as the target of each replay, so `planes` keeps the
   // original pixels to compare with.
   Planes planes(16 * kBlocks, 16 * kBlocks), out(16 * kBlocks, 16 * kBlocks);
   L2Ptr l2(VNCFlarnL2Cache_Create(768ull * 64, 0, true));
   VNCFlarnCacheScreenState *state = VNCFlarnCacheScreenState_Create(
       l2.get(), 64, 16 * kBlocks, 16 * kBlocks, planes.stride, planes.distance);
   CachePtr slices[2];
   for (uint32_t sl = 0; sl < 2; sl++) {
      slices[sl].reset(VNCFlarnL1Cache_Create(l2.get(), 8 * sl, 8, sl, 2, state));
      VNCFlarnCache *c = slices[sl].get();
      for (int by = 0; by < 8; by++) {
         for (int bx = 0; bx < kBlocks; bx++) {
            uint8_t *b = planes.at(bx, 8 * static_cast<int>(sl) + by);
            // Every block gets its own seed: 1000 to 1127 in slice 0 and 1256 to 1383 in slice 1.
            // No two blocks are meant to share content, so a wrong link shows up as a pixel
            // difference.
            fillBlock(b, planes, static_cast<uint32_t>(1000 + 256 * sl + kBlocks * by + bx));
            ASSERT_TRUE(c->ops->insert(c, bx, by, VNC_FLARN_CACHE_NO_KEY, b, 0, 0, 0, 1));
         }
      }
   }
   VNCFlarnL2Cache_Commit(l2.get());
   uint32_t linked = 0;
   for (uint32_t sl = 0; sl < 2; sl++) {
      VNCFlarnCache *c = slices[sl].get();
      for (int by = 0; by < 8; by++) {
         for (int bx = 0; bx < kBlocks; bx++) {
            VNCFlarnCacheHit hit;
            if (!c->ops->linkedEntry(c, bx, by, &hit)) {
               continue;
            }
            linked++;
            ASSERT_TRUE(c->ops->replay(c, hit.index, bx, by, out.at(0, 0)));
            const uint8_t *b = planes.at(bx, 8 * static_cast<int>(sl) + by);
            for (int plane = 0; plane < 3; plane++) {
               for (int y = 0; y < 16; y++) {
                  ASSERT_EQ(memcmp(out.at(0, 0) + plane * out.distance + y * out.stride,
                                   b + plane * planes.distance + y * planes.stride, 16),
                            0)
                      << "slice " << sl << " block " << bx << "," << by;
               }
            }
         }
      }
   }
   // Without this, a commit that linked nothing would pass the loop above unchecked.
   EXPECT_GT(linked, 0u);
   // With different content in each block, one entry can serve one block at most, hence no more
   // links than entries.
   EXPECT_LE(linked, 64u);
   for (auto &sl : slices) {
      sl.reset();
   }
   VNCFlarnCacheScreenState_Destroy(state, l2.get(), 0);
}

TEST(VNCFlarnCacheSharedDeathTest, RegistrationRules)
{
   Screen screen(16, true);
   VNCFlarnCacheScreenState *other =
       VNCFlarnCacheScreenState_Create(screen.l2.get(), 16, 64, 64, 64, 64 * 64);
   // The shared cache already serves the two first-level caches of `screen`, and a single cache
   // over it is refused.
   EXPECT_DEATH(VNCFlarnSingleCache_Create(true, 0, 0, other, screen.l2.get()),
                "VERIFY lib/vnc/vncFlarnCacheShared");
   VNCFlarnCacheScreenState_Destroy(other, nullptr, 0);
}

// Runs twelve random operations and one commit. Two callers with equally seeded generators stay in
// step only if the number of draws never depends on `encoderSide` or on a cache's answer, so each
// value is drawn before any result is tested.
void randomFrame(std::mt19937 &rng, Screen &screen, bool encoderSide)
{
   for (int op = 0; op < 12; op++) {
      uint32_t s = rng() % 2;
      VNCFlarnCache *c = screen.slice(s);
      const VNCFlarnCacheOps *ops = c->ops;
      uint32_t bx = rng() % 4, by = rng() % 2;
      uint8_t *b = screen.block(s, bx, by);
      // Only 30 different contents, so the same block comes up again and again. The seed is drawn
      // for each operation, also for those that ignore it.
      uint32_t seed = rng() % 30;
      switch (rng() % 7) {
      case 0:
      case 1: {
         fillBlock(b, screen.planes, seed);
         uint64_t hash =
             encoderSide ? VNCFlarnCache_HashBlock(b, screen.planes.stride, screen.planes.distance)
                         : VNC_FLARN_CACHE_NO_KEY;
         ops->insert(c, bx, by, hash, b, 1, static_cast<uint16_t>(seed), 0, 3);
         break;
      }
      case 2:
         fillBlock(b, screen.planes, seed);
         ops->insertOrRefresh(c, bx, by, b);
         break;
      case 3: {
         bool pending = rng() % 2;
         // The ranges reach past what is valid on purpose: committed values 48 and 49 exceed the
         // 48 entries, and up to 4 pending values are tried however few insertions there are.
         // checkIndex turns these into -1.
         uint32_t value = rng() % (pending ? 4 : 50);
         int32_t index = ops->checkIndex(c, pending, value);
         if (index != -1) {
            // First-level caches have this operation; a single cache leaves it null.
            ops->replayNote(c, bx, by, index);
            ops->replay(c, index, bx, by, b);
         }
         break;
      }
      case 4: {
         int32_t index = ops->cchEntry(c, bx, by, rng() % 32);
         if (index != -1) {
            ops->replay(c, index, bx, by, b);
         }
         break;
      }
      case 5: {
         int32_t index = ops->checkIndex(c, false, rng() % 50);
         if (index != -1) {
            // Changes the block's link without touching its pixels.
            ops->link(c, index, bx, by);
         }
         break;
      }
      default:
         ops->unlink(c, bx, by);
         break;
      }
   }
   VNCFlarnL2Cache_Commit(screen.l2.get());
}

TEST(VNCFlarnCacheSharedTest, EncoderAndDecoderCachesStayIdentical)
{
   // Both need the same entry count, as it decides the placement; only the encoder side has a hash
   // table.
   Screen enc(48, false), dec(48, true);
   std::mt19937 rngEnc(23), rngDec(23);
   for (int frame = 0; frame < 1500; frame++) {
      randomFrame(rngEnc, enc, true);
      randomFrame(rngDec, dec, false);
      for (uint32_t s = 0; s < 2; s++) {
         ASSERT_EQ(enc.slice(s)->ops->stateHash(enc.slice(s)),
                   dec.slice(s)->ops->stateHash(dec.slice(s)))
             << frame;
         ASSERT_EQ(enc.slice(s)->ops->cursor(enc.slice(s)),
                   dec.slice(s)->ops->cursor(dec.slice(s)));
         for (int32_t e = 0; e < 48; e++) {
            ASSERT_EQ(enc.slice(s)->ops->nextOf(enc.slice(s), e),
                      dec.slice(s)->ops->nextOf(dec.slice(s), e));
         }
      }
      ASSERT_EQ(enc.planes.bytes, dec.planes.bytes) << frame;
      for (uint32_t b = 0; b < 16; b++) {
         ASSERT_EQ(enc.state->blockEntry[b], dec.state->blockEntry[b]) << frame;
      }
      for (uint32_t e = 0; e < 48; e++) {
         // Pixels alone are compared, since the keys differ by design.
         ASSERT_EQ(0, memcmp(enc.l2->entries[e].pixels, dec.l2->entries[e].pixels, kBlockBytes));
      }
   }
   VNCFlarnL2CacheStats stats;
   VNCFlarnL2Cache_GetStats(enc.l2.get(), &stats);
   // Makes sure the 18000 operations did not mostly end in drops or refusals, which would let two
   // idle caches pass as identical.
   EXPECT_GT(stats.committed, 1000u);
   EXPECT_GT(stats.replays, 1000u);
}

} // namespace
