// The keyed cache's row dictionary: equal rows share one id and count their references, the last
// release frees the row and its id is reused, a bound on the rows held refuses only new rows,
// and under random acquires and releases through many table sizes every held row keeps its id
// and bytes (a model map beside it) while freed rows are found no more.

#include "vncFlarnRowDictionary.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

using namespace flarncache;

namespace {

using Row = std::array<uint8_t, 16>;

Row rowOf(uint32_t n)
{
   Row r{};
   memcpy(r.data(), &n, sizeof n);
   r[15] = static_cast<uint8_t>(n * 7);
   return r;
}

TEST(FlarnRowDictionary, EqualRowsShareAnIdUntilTheLastRelease)
{
   RowDictionary d;
   const Row a = rowOf(1), b = rowOf(2);
   const uint32_t ia = d.acquire(a.data());
   const uint32_t ib = d.acquire(b.data());
   ASSERT_NE(ia, ib);
   EXPECT_EQ(d.acquire(a.data()), ia);
   EXPECT_EQ(d.references(ia), 2u);
   EXPECT_EQ(d.references(ib), 1u);
   EXPECT_EQ(d.size(), 2u);
   EXPECT_EQ(memcmp(d.row(ia), a.data(), 16), 0);
   EXPECT_EQ(memcmp(d.row(ib), b.data(), 16), 0);
   d.release(ia);
   EXPECT_EQ(d.size(), 2u);
   EXPECT_EQ(memcmp(d.row(ia), a.data(), 16), 0);
   d.release(ia);
   EXPECT_EQ(d.size(), 1u);
   EXPECT_EQ(d.heldBytes(), 20u);
   // The freed id comes back for the next new row; the old row is new again.
   const Row c = rowOf(3);
   EXPECT_EQ(d.acquire(c.data()), ia);
   EXPECT_EQ(memcmp(d.row(ia), c.data(), 16), 0);
   const uint32_t again = d.acquire(a.data());
   EXPECT_NE(again, ia);
   EXPECT_NE(again, ib);
   EXPECT_EQ(d.references(again), 1u);
}

// A new row takes the lowest free id, whatever the order the ids were freed in, before any id
// never handed out; under random use every new row's id is the smallest one not held.
TEST(FlarnRowDictionary, NewRowsTakeTheLowestFreeId)
{
   RowDictionary d;
   for (uint32_t n = 0; n < 10; n++) {
      ASSERT_EQ(d.acquire(rowOf(n).data()), n);
   }
   for (uint32_t id : {7u, 2u, 9u, 5u}) {
      d.release(id);
   }
   for (uint32_t expected : {2u, 5u, 7u, 9u, 10u, 11u}) {
      EXPECT_EQ(d.acquire(rowOf(100 + expected).data()), expected);
   }
   std::mt19937 rng(11);
   RowDictionary r;
   std::map<uint32_t, uint32_t> held; // id -> row number
   uint32_t next = 0;                 // row numbers handed out, each row new
   for (int step = 0; step < 20000; step++) {
      if (!held.empty() && rng() % 5 < 2 + (held.size() > 3000)) {
         auto it = held.lower_bound(static_cast<uint32_t>(rng() % (held.rbegin()->first + 1)));
         r.release(it->first);
         held.erase(it);
         continue;
      }
      uint32_t lowest = 0;
      for (const auto &entry : held) {
         if (entry.first != lowest) {
            break;
         }
         lowest++;
      }
      const uint32_t id = r.acquire(rowOf(next).data());
      ASSERT_EQ(id, lowest) << "step " << step;
      held[id] = next++;
   }
}

TEST(FlarnRowDictionary, TheBoundRefusesOnlyNewRows)
{
   for (uint32_t bound : {0u, 1u, 3u, 300u}) {
      RowDictionary d(bound);
      std::vector<uint32_t> ids;
      for (uint32_t n = 0; n < bound; n++) {
         ids.push_back(d.acquire(rowOf(n).data()));
         ASSERT_NE(ids.back(), RowDictionary::kNone) << bound;
      }
      EXPECT_EQ(d.acquire(rowOf(bound).data()), RowDictionary::kNone) << bound;
      EXPECT_EQ(d.size(), bound);
      if (bound > 0) {
         EXPECT_EQ(d.acquire(rowOf(0).data()), ids[0]) << bound;
         d.release(ids[0]);
         d.release(ids.back());
         EXPECT_NE(d.acquire(rowOf(bound).data()), RowDictionary::kNone) << bound;
      }
   }
}

TEST(FlarnRowDictionary, HeldRowsKeepTheirIdsThroughRandomUse)
{
   std::mt19937 rng(5);
   RowDictionary d;
   std::map<uint32_t, std::pair<uint32_t, uint32_t>> model; // row number -> id, references
   for (int step = 0; step < 200000; step++) {
      // Rows from a range that grows and shrinks, so that the table grows and runs are cut.
      const uint32_t range = 1 + static_cast<uint32_t>(step < 100000 ? step / 4 : 50000 - step / 4);
      if (!model.empty() && rng() % 2 == 0) {
         auto it = model.lower_bound(rng() % range);
         if (it == model.end()) {
            it = model.begin();
         }
         d.release(it->second.first);
         if (--it->second.second == 0) {
            model.erase(it);
         }
      } else {
         const uint32_t n = rng() % range;
         const uint32_t id = d.acquire(rowOf(n).data());
         ASSERT_NE(id, RowDictionary::kNone);
         auto it = model.find(n);
         if (it != model.end()) {
            ASSERT_EQ(id, it->second.first) << n;
            it->second.second++;
         } else {
            model[n] = {id, 1};
         }
      }
      if (step % 10000 == 0 || step == 199999) {
         ASSERT_EQ(d.size(), model.size());
         std::map<uint32_t, bool> ids;
         for (const auto &[n, held] : model) {
            ASSERT_EQ(memcmp(d.row(held.first), rowOf(n).data(), 16), 0) << n;
            ASSERT_EQ(d.references(held.first), held.second) << n;
            ASSERT_TRUE(ids.emplace(held.first, true).second) << "two rows share id " << held.first;
         }
      }
   }
   // Releasing every reference empties the dictionary; its rows are new after that.
   for (const auto &[n, held] : model) {
      for (uint32_t r = 0; r < held.second; r++) {
         d.release(held.first);
      }
   }
   EXPECT_EQ(d.size(), 0u);
   const uint32_t id = d.acquire(rowOf(7).data());
   EXPECT_EQ(d.references(id), 1u);
}

} // namespace
