// The keyed cache's record pools: the granularity each cache size gets (4 bytes up to 2^24 live
// records, coarser above so that a class's index never runs out), slots that hold what was
// written while other slots come and go, reuse of given-back slots, and heap bytes that follow
// the records held rather than the largest class.

#include "vncFlarnRecordPools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

using namespace flarncache;

namespace {

constexpr uint32_t kMaxRecord = 771; // three raw plane records
constexpr uint32_t kSlack = 16;

TEST(FlarnRecordPools, GranularityLeavesTheIndexBitsForEveryLiveRecord)
{
   struct Case {
      uint32_t maxLive;
      uint32_t granularity;
   };
   // 193 classes of 4 bytes need 8 bits, 97 of 8 bytes 7, 49 of 16 bytes 6, 25 of 32 bytes 5.
   const Case cases[] = {{1, 4},         {87381, 4},           {1u << 24, 4},  {(1u << 24) + 1, 8},
                         {1u << 25, 8},  {(1u << 25) + 1, 16}, {1u << 26, 16}, {(1u << 26) + 1, 32},
                         {134217728, 32}}; // the most entries a client may announce
   for (const Case &k : cases) {
      RecordPools pools;
      pools.reset(kMaxRecord, k.maxLive, kSlack);
      EXPECT_EQ(pools.granularity(), k.granularity) << k.maxLive;
      EXPECT_EQ(pools.slotBytesFor(1), k.granularity) << k.maxLive;
      EXPECT_EQ(pools.slotBytesFor(kMaxRecord) % k.granularity, 0u) << k.maxLive;
      EXPECT_GE(pools.slotBytesFor(kMaxRecord), kMaxRecord) << k.maxLive;
      EXPECT_LT(pools.slotBytesFor(kMaxRecord), kMaxRecord + k.granularity) << k.maxLive;
   }
}

TEST(FlarnRecordPools, SlotsKeepTheirRecordsWhileOthersComeAndGo)
{
   RecordPools pools;
   pools.reset(kMaxRecord, 4000, kSlack);
   std::mt19937 rng(7);
   std::map<uint32_t, std::vector<uint8_t>> held; // slot -> its record
   for (int step = 0; step < 20000; step++) {
      if (!held.empty() && (held.size() >= 3000 || rng() % 3 == 0)) {
         auto it = held.begin();
         std::advance(it, rng() % held.size());
         ASSERT_EQ(memcmp(pools.at(it->first), it->second.data(), it->second.size()), 0);
         pools.give(it->first);
         held.erase(it);
         continue;
      }
      // Mostly text-sized records, some of every size up to the largest.
      const uint32_t length = rng() % 4 == 0 ? 1 + rng() % kMaxRecord : 20 + rng() % 180;
      const uint32_t slot = pools.take(length);
      ASSERT_EQ(held.count(slot), 0u) << "slot " << slot << " handed out twice";
      ASSERT_EQ(pools.slotBytes(slot), pools.slotBytesFor(length));
      ASSERT_TRUE(pools.fits(slot, length));
      ASSERT_FALSE(pools.fits(slot, length + 4));
      std::vector<uint8_t> record(length);
      for (uint8_t &b : record) {
         b = static_cast<uint8_t>(rng());
      }
      // A reader may touch the slack behind the record.
      memcpy(pools.at(slot), record.data(), length);
      uint8_t probe[kSlack];
      memcpy(probe, pools.at(slot) + pools.slotBytes(slot), kSlack);
      held[slot] = record;
   }
   for (const auto &[slot, record] : held) {
      ASSERT_EQ(memcmp(pools.at(slot), record.data(), record.size()), 0) << slot;
   }
}

TEST(FlarnRecordPools, GivenBackSlotsAreReusedAndBytesFollowTheRecords)
{
   RecordPools pools;
   pools.reset(kMaxRecord, 87381, kSlack);
   const uint64_t empty = pools.bytes();
   std::vector<uint32_t> slots;
   for (uint32_t i = 0; i < 10000; i++) {
      slots.push_back(pools.take(79)); // a text block's plane-0 record: an 80-byte slot
   }
   const uint64_t full = pools.bytes();
   // 10,000 slots of 80 bytes in 4 KiB chunks (51 slots each), with little beside them.
   EXPECT_GE(full - empty, 10000ull * 80);
   EXPECT_LE(full - empty, 10000ull * 80 * 102 / 100);
   for (uint32_t slot : slots) {
      pools.give(slot);
   }
   for (uint32_t i = 0; i < 10000; i++) {
      pools.take(77);
   }
   // The same class again: no new chunks.
   EXPECT_LE(pools.bytes(), full + 2 * 10000 * sizeof(uint32_t));
}

// Holders (an index each) whose records change class over time, as a cache's entries do when a
// block is stored again: with compact() called whenever the pools want it, every holder keeps its
// record's bytes through the moves, and the bytes held follow the records held.
TEST(FlarnRecordPools, CompactionKeepsEveryRecordAndFreesTheChunksOfClassesLeft)
{
   struct Case {
      uint32_t holders;
      uint32_t steps;
      uint32_t shortLength; // the records of the first phase, longer ones after it
      uint32_t longLength;
   };
   const Case cases[] = {
       {3000, 30000, 20, 90}, {8000, 40000, 28, 200}, {500, 20000, 1, kMaxRecord}};
   for (const Case &k : cases) {
      RecordPools pools;
      pools.reset(kMaxRecord, k.holders, kSlack);
      std::mt19937 rng(k.holders);
      std::vector<uint32_t> slots(k.holders);
      std::vector<std::vector<uint8_t>> records(k.holders);
      std::vector<bool> held(k.holders, false);
      uint32_t compactions = 0;
      uint64_t peak = 0;
      for (uint32_t step = 0; step < k.steps; step++) {
         const uint32_t h = rng() % k.holders;
         if (held[h]) {
            ASSERT_EQ(memcmp(pools.at(slots[h]), records[h].data(), records[h].size()), 0);
            pools.give(slots[h]);
            held[h] = false;
         }
         if (rng() % 8 != 0) {
            // Short records first, then records of other lengths take their place.
            const uint32_t base = step < k.steps / 2 ? k.shortLength : k.longLength;
            const uint32_t length = std::min<uint32_t>(base + rng() % 8, kMaxRecord);
            slots[h] = pools.take(length);
            records[h].resize(length);
            for (uint8_t &b : records[h]) {
               b = static_cast<uint8_t>(rng());
            }
            memcpy(pools.at(slots[h]), records[h].data(), length);
            held[h] = true;
         }
         peak = std::max(peak, pools.bytes());
         if (pools.wantsCompaction()) {
            pools.compact([&](auto moveSlot) {
               for (uint32_t i = 0; i < k.holders; i++) {
                  if (held[i]) {
                     moveSlot(slots[i]);
                  }
               }
            });
            compactions++;
            ASSERT_FALSE(pools.wantsCompaction());
         }
      }
      EXPECT_GT(compactions, 0u) << k.holders;
      uint64_t heldBytes = 0;
      std::vector<uint32_t> seen;
      std::vector<uint32_t> classes; // the slot sizes in use
      for (uint32_t i = 0; i < k.holders; i++) {
         if (held[i]) {
            ASSERT_EQ(memcmp(pools.at(slots[i]), records[i].data(), records[i].size()), 0) << i;
            heldBytes += pools.slotBytes(slots[i]);
            seen.push_back(slots[i]);
            classes.push_back(pools.slotBytes(slots[i]));
         }
      }
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a slot held twice";
      std::sort(classes.begin(), classes.end());
      const auto used =
          static_cast<uint64_t>(std::unique(classes.begin(), classes.end()) - classes.begin());
      // What lies free is under the compaction's threshold beside a partly used chunk of each
      // class in use, the ends of chunks that no slot fills (5 %) and the tables: the chunks of
      // the classes the records left went back.
      EXPECT_LE(pools.bytes(), heldBytes * 105 / 100 + RecordPools::kCompactBytes +
                                   used * (RecordPools::kChunkBytes + kSlack) + 16384)
          << k.holders << " held " << heldBytes << " peak " << peak;
   }
}

TEST(FlarnRecordPools, CompactionMovesTheRecordsBehindTheHeldCountForward)
{
   RecordPools pools;
   pools.reset(kMaxRecord, 87381, kSlack);
   const uint64_t empty = pools.bytes();
   std::vector<uint32_t> slots;
   for (uint32_t i = 0; i < 10000; i++) {
      slots.push_back(pools.take(79));
      memcpy(pools.at(slots.back()), &i, sizeof i);
   }
   // Every tenth record stays, spread over all 197 chunks.
   std::vector<uint32_t> kept;
   for (uint32_t i = 0; i < slots.size(); i++) {
      if (i % 10 == 0) {
         kept.push_back(i);
      } else {
         pools.give(slots[i]);
      }
   }
   ASSERT_TRUE(pools.wantsCompaction());
   uint32_t moved = 0;
   pools.compact([&](auto moveSlot) {
      for (uint32_t i : kept) {
         const uint32_t before = slots[i];
         moveSlot(slots[i]);
         moved += slots[i] != before;
      }
   });
   EXPECT_GT(moved, 0u);
   for (uint32_t i : kept) {
      uint32_t value;
      memcpy(&value, pools.at(slots[i]), sizeof value);
      EXPECT_EQ(value, i);
   }
   // 1,000 slots of 80 bytes take 20 chunks.
   EXPECT_LE(pools.bytes() - empty, 20 * (RecordPools::kChunkBytes + kSlack) + 4096);
   // New records of the class go behind the kept ones.
   const uint32_t next = pools.take(79);
   EXPECT_EQ(std::count(slots.begin(), slots.end(), next), 0);
   for (uint32_t i : kept) {
      EXPECT_NE(slots[i], next);
   }
}

} // namespace
