// Sparse bitmap: node geometry, collapse of uniform subtrees, and a randomized model test against
// std::set.

#include "bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

constexpr size_t kNodeBytes = 4104;

TEST(Bitmap, SetAndClearAllocateAndFreeNodes)
{
   Bitmap *bm = Bitmap_CreateEmpty();
   EXPECT_EQ(Bitmap_Size(bm), kNodeBytes);
   EXPECT_FALSE(Bitmap_Set(bm, 5, true));
   EXPECT_EQ(Bitmap_Size(bm), 3 * kNodeBytes);
   EXPECT_TRUE(Bitmap_Get(bm, 5));
   EXPECT_FALSE(Bitmap_Get(bm, 4));
   EXPECT_TRUE(Bitmap_Set(bm, 5, true));
   EXPECT_TRUE(Bitmap_Set(bm, 5, false));
   EXPECT_EQ(Bitmap_Size(bm), kNodeBytes);
   EXPECT_FALSE(Bitmap_Set(bm, 5, false));
   Bitmap_Free(&bm);
   EXPECT_EQ(bm, nullptr);
   Bitmap_Free(&bm);
}

TEST(Bitmap, FullySetRangesCollapseToMarkers)
{
   Bitmap *bm = Bitmap_CreateEmpty();
   // One second-level subtree (2^14 bits) fully set costs one slot of a second-level node.
   for (uint32_t i = 1u << 14; i < 2u << 14; i++) {
      Bitmap_Set(bm, i, true);
   }
   EXPECT_EQ(Bitmap_Size(bm), 2 * kNodeBytes);
   EXPECT_TRUE(Bitmap_Get(bm, (1u << 14) + 77));
   // Clearing one bit splits it again.
   EXPECT_TRUE(Bitmap_Set(bm, (1u << 14) + 77, false));
   EXPECT_EQ(Bitmap_Size(bm), 3 * kNodeBytes);
   EXPECT_FALSE(Bitmap_Get(bm, (1u << 14) + 77));
   EXPECT_TRUE(Bitmap_Get(bm, (1u << 14) + 78));
   EXPECT_EQ(Bitmap_Next(bm, (1u << 14) + 76, false), (1u << 14) + 77);
   EXPECT_EQ(Bitmap_Next(bm, (1u << 14) + 77, false), 2u << 14);
   Bitmap_Free(&bm);
}

TEST(Bitmap, NextWrapsOnceAndAnswersTheIndexWhenNothingFollows)
{
   Bitmap *bm = Bitmap_CreateEmpty();
   Bitmap_Set(bm, 0, true);
   EXPECT_EQ(Bitmap_Next(bm, 4294967295u, true), 0u);
   EXPECT_EQ(Bitmap_Next(bm, 0, true), 0u);
   EXPECT_EQ(Bitmap_Next(bm, 0, false), 1u);
   Bitmap_Set(bm, 4294967295u, true);
   EXPECT_EQ(Bitmap_Next(bm, 0, true), 4294967295u);
   EXPECT_EQ(Bitmap_Next(bm, 4294967294u, false), 4294967294u);
   Bitmap_Free(&bm);
}

TEST(Bitmap, RandomOperationsMatchStdSet)
{
   std::mt19937 rng(4242);
   Bitmap *bm = Bitmap_CreateEmpty();
   std::set<uint32_t> model;
   // A few dense clusters, one of them at the top of the index space, so that leaf slots, leaves
   // and second-level nodes fill up and collapse.
   const uint32_t bases[] = {0, 0x12345000u, 0xFFFFF000u, 1u << 23};
   for (int step = 0; step < 200000; step++) {
      uint32_t idx = bases[rng() % 4] + rng() % 0x1000;
      bool value = rng() % 3 != 0;
      bool had = model.count(idx) != 0;
      ASSERT_EQ(Bitmap_Set(bm, idx, value), had) << step;
      if (value) {
         model.insert(idx);
      } else {
         model.erase(idx);
      }
      if (step % 97 == 0) {
         uint32_t q = bases[rng() % 4] + rng() % 0x1000 - 8;
         auto it = model.upper_bound(q);
         uint32_t expect = it == model.end() ? q : *it;
         if (q == 0xFFFFFFFFu) {
            expect = model.empty() ? q : *model.begin();
         }
         ASSERT_EQ(Bitmap_Next(bm, q, true), expect) << q;
         ASSERT_EQ(Bitmap_Get(bm, q), model.count(q) != 0);
         uint32_t clear = Bitmap_Next(bm, q, false);
         ASSERT_TRUE(clear == q || !Bitmap_Get(bm, clear));
         for (uint32_t i = q + 1; i != clear && i != 0; i++) {
            ASSERT_TRUE(model.count(i)) << i;
         }
      }
   }
   // Fill a whole leaf (2^14 bits) and empty everything: back to the root alone.
   for (uint32_t i = 0; i < (1u << 14); i++) {
      Bitmap_Set(bm, i, true);
      model.insert(i);
   }
   for (uint32_t i : model) {
      Bitmap_Set(bm, i, false);
   }
   EXPECT_EQ(Bitmap_Size(bm), kNodeBytes);
   Bitmap_Free(&bm);
}

} // namespace
