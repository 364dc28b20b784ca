// The single cache's link counts answer as a plain array fed the same increments and decrements,
// across the nibble's limit and back, for a neighbour of each count too; they take half a byte an
// entry while few entries count kMany or more.

#include "vncFlarnPackedLinkCounts.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace flarncache;

namespace {

TEST(FlarnPackedLinkCounts, IncrementsAndDecrementsMatchAPlainArray)
{
   struct Case {
      uint32_t count;
      uint32_t hot;   // entries that take most of the links, so that they pass kMany
      uint32_t links; // at most this many links held at once (a screen's blocks)
   };
   const Case cases[] = {{1, 1, 40}, {2, 1, 100}, {7, 2, 60}, {301, 3, 500}, {87381, 5, 8160}};
   for (const Case &k : cases) {
      std::mt19937 rng(k.count);
      PackedLinkCounts counts;
      counts.reset(k.count);
      std::vector<uint32_t> model(k.count, 0);
      std::vector<uint32_t> held; // one value per link
      for (uint32_t i = 0; i < k.count; i++) {
         ASSERT_EQ(counts.get(i), 0u);
         ASSERT_FALSE(counts.linked(i));
      }
      for (int op = 0; op < 40000; op++) {
         const bool add = held.empty() || (held.size() < k.links && rng() % 2 == 0);
         if (add) {
            const uint32_t i = rng() % 4 != 0 ? rng() % k.hot : rng() % k.count;
            counts.increment(i);
            model[i]++;
            held.push_back(i);
         } else {
            const size_t at = rng() % held.size();
            const uint32_t i = held[at];
            held[at] = held.back();
            held.pop_back();
            counts.decrement(i);
            model[i]--;
         }
         const uint32_t i = held.empty() ? 0 : held.back();
         for (uint32_t j : {i, i ^ 1u}) {
            if (j < k.count) {
               ASSERT_EQ(counts.get(j), model[j]) << "count " << k.count << " entry " << j;
               ASSERT_EQ(counts.linked(j), model[j] != 0) << "count " << k.count << " " << j;
            }
         }
      }
      for (uint32_t i = 0; i < k.count; i++) {
         ASSERT_EQ(counts.get(i), model[i]) << "count " << k.count << " entry " << i;
      }
      // Every link given back: all counts are 0 again, the map empty.
      for (uint32_t i : held) {
         counts.decrement(i);
      }
      for (uint32_t i = 0; i < k.count; i++) {
         ASSERT_EQ(counts.get(i), 0u) << "count " << k.count << " entry " << i;
      }
   }
}

TEST(FlarnPackedLinkCounts, EveryCountAroundTheNibblesLimit)
{
   PackedLinkCounts counts;
   counts.reset(3);
   for (uint32_t n = 1; n <= 3 * PackedLinkCounts::kMany; n++) {
      counts.increment(1);
      ASSERT_EQ(counts.get(1), n);
      ASSERT_EQ(counts.get(0), 0u);
      ASSERT_EQ(counts.get(2), 0u);
   }
   counts.increment(0);
   counts.increment(2);
   for (uint32_t n = 3 * PackedLinkCounts::kMany; n > 0; n--) {
      ASSERT_EQ(counts.get(1), n);
      counts.decrement(1);
   }
   EXPECT_EQ(counts.get(1), 0u);
   EXPECT_EQ(counts.get(0), 1u);
   EXPECT_EQ(counts.get(2), 1u);
}

TEST(FlarnPackedLinkCounts, TakesHalfAByteAnEntry)
{
   PackedLinkCounts counts;
   counts.reset(87381);
   EXPECT_LE(counts.bytes(), 87381u / 2 + 1 + 64 * sizeof(void *));
}

} // namespace
