// Interval sets: the documented cases and randomized union and intersection against a
// brute-force bitset of covered points.

#include "interval.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Points run from 0 to 255; std::bitset::set throws for a larger one, so test intervals must end
// within this range.
constexpr size_t kSpan = 256;
using Cover = std::bitset<kSpan>;

// Covers the points from the smaller end up to, but not including, the larger. `first` may be
// greater than `second`, which gives the interval the opposite orientation.
struct Iv {
   uint64_t first, second;
};

// An array-form set holding the intervals and `spare` free slots, or a single slot for one
// interval and no spare.
Interval *makeSet(const std::vector<Iv> &ivs, size_t spare = 0)
{
   if (ivs.size() <= 1 && spare == 0) {
      // In the single-slot form the tag is 0 for free or 1 for in use, and calloc supplies the
      // free state.
      auto *s = static_cast<Interval *>(calloc(1, sizeof(Interval)));
      if (!ivs.empty()) {
         *s = Interval{1, ivs[0].first, ivs[0].second};
      }
      return s;
   }
   size_t elements = 1 + ivs.size() + spare;
   if (elements < 2) {
      elements = 2;
   }
   auto *s = static_cast<Interval *>(calloc(elements, sizeof(Interval)));
   // The first element is a header whose tag counts all elements, itself included. Being at least
   // 2, it can't be confused with the 0 or 1 of a single slot. Spare slots stay zeroed and
   // therefore free.
   s[0].tag = elements;
   for (size_t i = 0; i < ivs.size(); i++) {
      s[1 + i] = Interval{1, ivs[i].first, ivs[i].second};
   }
   return s;
}

std::string str(const Interval *set)
{
   char buf[512];
   return Interval_String(buf, sizeof buf, set);
}

// The header isn't a slot: a tag of 4 means 3 slots. A tag of 0 or 1 is the lone slot itself.
uint64_t slots(const Interval *s)
{
   return s->tag >= 2 ? s->tag - 1 : 1;
}

const Interval &slotAt(const Interval *s, uint64_t i)
{
   return s->tag >= 2 ? s[1 + i] : s[0];
}

// In-use slots first, sorted by smaller end and disjoint; returns the covered points.
Cover checkAndCover(const Interval *s)
{
   Cover c;
   bool seenFree = false;
   uint64_t prevHi = 0;
   for (uint64_t i = 0; i < slots(s); i++) {
      const Interval &x = slotAt(s, i);
      if (x.tag == 0) {
         seenFree = true;
         continue;
      }
      EXPECT_FALSE(seenFree) << "slot in use after a free one: " << str(s);
      uint64_t l = std::min(x.first, x.second), h = std::max(x.first, x.second);
      // Touching intervals pass, since equality is allowed; whether they should have been merged
      // is left to the tests that compare strings.
      EXPECT_GE(l, prevHi) << "overlap or disorder: " << str(s);
      prevHi = h;
      for (uint64_t p = l; p < h; p++) {
         c.set(p);
      }
   }
   return c;
}

TEST(Interval, StringForms)
{
   char buf[64];
   EXPECT_STREQ(Interval_String(buf, sizeof buf, nullptr), "0of0:");
   Interval one{1, 3, 9};
   EXPECT_STREQ(Interval_String(buf, sizeof buf, &one), "1of1: 1,3..9");
   Interval *arr = makeSet({{0, 5}, {7, 9}}, 1);
   // The text reads "used of size", then tag and ends for each slot. The size is the header's tag
   // for an array, so three slots show as 4.
   EXPECT_EQ(str(arr), "2of4: 1,0..5 1,7..9 0,0..0");
   // Only whole pieces fit.
   EXPECT_STREQ(Interval_String(buf, 18, arr), "2of4: 1,0..5");
   EXPECT_STREQ(Interval_String(buf, 3, arr), "");
   free(arr);
}

TEST(Interval, CoalesceMergesTouchingNeighbours)
{
   // 0..5 and 5..9 share an end and become 0..9. The slot this frees moves behind those still in
   // use, and the array keeps its size.
   Interval *s = makeSet({{0, 5}, {5, 9}, {12, 15}});
   s = Interval_Coalesce(s);
   EXPECT_EQ(str(s), "2of4: 1,0..9 1,12..15 0,0..0");
   free(s);
   // An interval inside an earlier one keeps the larger end; other orientations stay apart.
   s = makeSet({{0, 10}, {2, 4}, {12, 11}, {12, 14}});
   s = Interval_Coalesce(s);
   EXPECT_EQ(str(s), "3of5: 1,0..10 1,12..11 1,12..14 0,0..0");
   free(s);
   EXPECT_EQ(Interval_Coalesce(nullptr), nullptr);
}

TEST(Interval, LayerDocumentedCases)
{
   const struct {
      std::vector<Iv> source, target;
      const char *expected;
   } cases[] = {
       {{{3, 7}}, {}, "1of1: 1,3..7"},
       {{{3, 10}}, {{0, 5}}, "1of1: 1,0..10"},
       {{{2, 5}}, {{0, 2}}, "1of1: 1,0..5"},
       {{{0, 2}}, {{3, 5}}, "2of3: 1,0..2 1,3..5"},
       {{{4, 8}}, {{0, 5}, {7, 9}}, "1of3: 1,0..9 0,0..0"},
       {{{6, 7}, {20, 30}}, {{0, 5}, {7, 9}}, "3of6: 1,0..5 1,6..9 1,20..30 0,0..0 0,0..0"},
   };
   for (const auto &c : cases) {
      Interval *src = makeSet(c.source);
      Interval *dst = makeSet(c.target);
      // The result replaces `dst`, because adding an interval may need a larger set: a single slot
      // holding 3..5 comes back as an array once 0..2 is added. The source remains the caller's to
      // free.
      dst = Interval_Layer(src, dst);
      // In the last case 6..7 touches 7..9 and gives 6..9, while 20..30 stands apart and needs
      // another slot. Freed or spare slots show as "0,0..0" at the end.
      EXPECT_EQ(str(dst), c.expected);
      free(src);
      free(dst);
   }
}

TEST(Interval, SiftDocumentedCases)
{
   const struct {
      std::vector<Iv> source, target;
      const char *expected;
   } cases[] = {
       // A source ending inside a target interval splits it, which needs a free slot.
       {{{3, 5}}, {{0, 10}}, "1of3: 1,3..5 0,0..0"},
       {{{3, 5}}, {{6, 9}}, "0of1: 0,0..0"},
       {{{1, 2}, {4, 6}}, {{0, 10}}, "2of6: 1,1..2 1,4..6 0,0..0 0,0..0 0,0..0"},
       {{{0, 3}},
        {{0, 1}, {2, 5}, {7, 9}},
        "2of8: 1,0..1 1,2..3 0,0..0 0,0..0 0,0..0 0,0..0 0,0..0"},
       {{{0, 3}, {7, 20}}, {{1, 3}, {9, 8}}, "2of3: 1,1..3 1,9..8"},
   };
   for (const auto &c : cases) {
      Interval *src = makeSet(c.source);
      Interval *dst = makeSet(c.target);
      // Keeps just the parts of the target that the source covers. With source 0..3, target 2..5
      // is cut to 2..3 and 7..9 disappears. An interval lying wholly inside the source, such as
      // 9..8 in 7..20, keeps its orientation.
      dst = Interval_Sift(src, dst);
      EXPECT_EQ(str(dst), c.expected);
      free(src);
      free(dst);
   }
}

TEST(Interval, LayerBitVectorRuns)
{
   BitVector *bv = BitVector_SafeAlloc(20);
   // The arguments are a start and a length: bits 2 to 4, then bits 10 to 19. At 4 points per bit
   // these runs become 8..20 and 40..80.
   BitVector_SetExtentFast(bv, 2, 3);
   BitVector_SetExtentFast(bv, 10, 10);
   Interval *dst = makeSet({{0, 4}});
   dst = Interval_LayerBitVector(bv, 4, dst);
   EXPECT_EQ(str(dst), "3of6: 1,0..4 1,8..20 1,40..80 0,0..0 0,0..0");
   BitVector_Free(bv);
   free(dst);
}

std::vector<Iv> randomSet(std::mt19937 &rng, bool mixed)
{
   std::vector<Iv> out;
   uint64_t pos = rng() % 10;
   while (true) {
      uint64_t len = 1 + rng() % 20;
      // Keeps both ends below kSpan so the result fits a Cover. The set may come out empty only in
      // principle, since the first start is below 10 and the first length at most 20.
      if (pos + len >= kSpan) {
         break;
      }
      // About a third of the intervals are reversed in mixed mode. In plain mode the second draw
      // is skipped, so the two modes consume the generator differently.
      bool rev = mixed && rng() % 3 == 0;
      out.push_back(rev ? Iv{pos + len, pos} : Iv{pos, pos + len});
      // Same-orientation neighbours never touch in a well-formed set.
      pos += len + 1 + rng() % 25;
      if (out.size() > 12) {
         break;
      }
   }
   return out;
}

Cover coverOf(const std::vector<Iv> &ivs)
{
   Cover c;
   for (const Iv &x : ivs) {
      for (uint64_t p = std::min(x.first, x.second); p < std::max(x.first, x.second); p++) {
         c.set(p);
      }
   }
   return c;
}

class IntervalModel : public testing::TestWithParam<bool> {};

TEST_P(IntervalModel, UnionAndIntersectionMatchBitsets)
{
   const bool mixed = GetParam();
   // Fixed seeds make a failing round repeatable; the round number is part of the failure message.
   std::mt19937 rng(mixed ? 555 : 444);
   for (int round = 0; round < 2000; round++) {
      std::vector<Iv> a = randomSet(rng, mixed);
      std::vector<Iv> b = randomSet(rng, mixed);
      // The source is used for both operations below, so Interval_Layer must leave it intact.
      // Random spare slots exercise targets with and without room to grow.
      Interval *src = makeSet(a, rng() % 2);
      Interval *dst = makeSet(b, rng() % 3);
      dst = Interval_Layer(src, dst);
      ASSERT_EQ(checkAndCover(dst), coverOf(a) | coverOf(b)) << round << " " << str(dst);
      free(dst);
      dst = makeSet(b, rng() % 3);
      dst = Interval_Sift(src, dst);
      ASSERT_EQ(checkAndCover(dst), coverOf(a) & coverOf(b)) << round << " " << str(dst);
      // Merging neighbours may change the slots but not the points they cover.
      dst = Interval_Coalesce(dst);
      ASSERT_EQ(checkAndCover(dst), coverOf(a) & coverOf(b)) << round << " " << str(dst);
      free(dst);
      free(src);
   }
}

INSTANTIATE_TEST_SUITE_P(Orientations, IntervalModel, testing::Values(false, true));

TEST(Interval, LayerBitVectorMatchesBitset)
{
   std::mt19937 rng(8);
   for (int round = 0; round < 300; round++) {
      BitVector *bv = BitVector_SafeAlloc(kSpan / 2);
      Cover expect;
      for (uint64_t i = 0; i < kSpan / 2; i++) {
         if (rng() % 3 == 0) {
            // The vector stores 32 bits per word. At 2 points per bit, bit i covers points 2i and
            // 2i + 1, so 128 bits span all 256 points.
            bv->words[i / 32] |= 1u << (i % 32);
            expect.set(2 * i);
            expect.set(2 * i + 1);
         }
      }
      std::vector<Iv> b = randomSet(rng, false);
      // The new set is passed straight in, and the returned pointer is the one to free.
      Interval *dst = Interval_LayerBitVector(bv, 2, makeSet(b));
      ASSERT_EQ(checkAndCover(dst), expect | coverOf(b)) << str(dst);
      free(dst);
      BitVector_Free(bv);
   }
}

} // namespace
