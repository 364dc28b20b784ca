// The fast generators: PCG streams, Park-Miller and the TT800 variant.

#include "random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

// Checks the generators against published sequences or against their formulas worked out again
// here. pcgOut recomputes a PCG output from the state before the step: mixed high bits, rotated
// right by the top five bits of the state.
uint32_t pcgOut(uint64_t s)
{
   uint32_t x = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
   uint32_t r = static_cast<uint32_t>(s >> 59);
   // The mask matters when r is 0: a shift by 32 would be undefined, while a shift by 0 leaves x
   // unchanged.
   return (x >> r) | (x << ((32 - r) & 31));
}

TEST(RandomFastStream, MatchesThePcgReferenceSequence)
{
   // pcg32 reference: seed 42, sequence 54 gives 0xa15c02b7 0x7b47f409 0xba1d3330 ...
   RandomFastStreamState rs;
   Random_FastStreamSeed(&rs, 42, 54);
   const uint32_t expected[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330,
                                0x83d2f293, 0xbfa4784b, 0xcbed606e};
   for (uint32_t e : expected) {
      EXPECT_EQ(Random_FastStream(&rs), e);
   }
}

TEST(RandomFastStream, SixtyFourBitFormPutsTheFirstOutputHigh)
{
   RandomFastStreamState a;
   RandomFastStreamState b;
   Random_FastStreamSeed(&a, 7, 3);
   b = a;
   uint64_t hi = Random_FastStream(&a);
   uint64_t lo = Random_FastStream(&a);
   EXPECT_EQ(Random_FastStream64(&b), (hi << 32) | lo);
}

TEST(RandomFast, EachStateVariableRunsItsOwnStream)
{
   uint64_t s = 0x853c49e6748fea9bULL;
   uint64_t old = s;
   uint32_t out = Random_Fast(&s);
   EXPECT_EQ(out, pcgOut(old));
   // The increment comes from the address of the state variable, with the low bit set to keep it
   // odd, so equal start values in two variables part after one step.
   EXPECT_EQ(s, old * 6364136223846793005ULL + (reinterpret_cast<uintptr_t>(&s) | 1));

   uint64_t t = old;
   uint64_t copy = t;
   uint64_t hi = Random_Fast(&t);
   uint64_t lo = Random_Fast(&t);
   // Only the high half can be compared: the first output depends on the shared start value, the
   // second already on the variable's address.
   EXPECT_EQ(Random_Fast64(&copy) >> 32, hi);
   (void)lo;
}

TEST(RandomSimple, IsTheMinimalStandardGenerator)
{
   EXPECT_EQ(Random_Simple(1), 16807);
   // The 10000th value from seed 1 is the published check value 1043618065.
   int32_t v = 1;
   for (int k = 0; k < 10000; k++) {
      v = Random_Simple(v);
   }
   EXPECT_EQ(v, 1043618065);
   // 127773 is the largest seed whose product, 2147480811, stays below the modulus; 127774 gives
   // 2147497618 and wraps to 13971.
   for (int32_t seed : {2147483646, 1, 127773, 127774, 1000000000}) {
      int32_t r = Random_Simple(seed);
      EXPECT_GE(r, 1) << seed;
      EXPECT_LE(r, 2147483646) << seed;
      EXPECT_EQ(r, static_cast<int32_t>((16807LL * seed) % 2147483647)) << seed;
   }
}

TEST(RandomQuick, FirstStepUsesWordsZeroAndSevenAndWritesWordOne)
{
   RandomQuickState *rs = Random_QuickSeed(0);
   EXPECT_EQ(rs->x[0], 0x95f24dabu);
   EXPECT_EQ(rs->x[24], 0xa6b7aadbu);
   uint32_t z = rs->x[0];
   uint32_t y = rs->x[7] ^ (z >> 1) ^ ((z & 1) ? 0x8ebfd028u : 0);
   uint32_t out = Random_Quick(rs);
   EXPECT_EQ(rs->x[1], y);
   EXPECT_EQ(rs->i, 0u);
   EXPECT_EQ(rs->j, 7u);
   y ^= (y << 7) & 0x2b5b2500;
   y ^= (y << 15) & 0xdb8b0000;
   y ^= y >> 16;
   EXPECT_EQ(out, y);
   free(rs);

   RandomQuickState *seeded = Random_QuickSeed(0xFFFFFFFF);
   // The seed is XORed into the built-in table, which is why seed 0 above showed the table itself.
   EXPECT_EQ(seeded->x[0], 0x95f24dabu ^ 0xFFFFFFFF);
   std::set<uint32_t> outs;
   for (int k = 0; k < 1000; k++) {
      outs.insert(Random_Quick(seeded));
   }
   EXPECT_GT(outs.size(), 990u);
   free(seeded);
}

} // namespace
