// The single cache's packed index arrays answer as plain 32-bit arrays fed the same writes, at
// every width, with the largest value of the width beside zeros, and a write never changes a
// neighbouring value; the identity-start form begins as the identity.

#include "vncFlarnPackedIndices.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

using namespace flarncache;

namespace {

TEST(FlarnPackedIndices, RandomWritesMatchAPlainArrayAtEveryWidth)
{
   constexpr uint32_t kCount = 301;
   for (uint32_t bits = 1; bits <= 32; bits++) {
      const uint64_t limit = uint64_t{1} << bits;
      std::mt19937 rng(bits);
      PackedIndices packed;
      packed.reset(kCount, bits);
      std::vector<uint32_t> model(kCount, 0);
      for (uint32_t i = 0; i < kCount; i++) {
         ASSERT_EQ(packed.get(i), 0u) << "bits " << bits;
      }
      for (int op = 0; op < 5000; op++) {
         const uint32_t i = rng() % kCount;
         const uint32_t v = rng() % 3 == 0 ? static_cast<uint32_t>(limit - 1)
                                           : static_cast<uint32_t>(rng() % limit);
         packed.set(i, v);
         model[i] = v;
      }
      for (uint32_t i = 0; i < kCount; i++) {
         ASSERT_EQ(packed.get(i), model[i]) << "bits " << bits << " at " << i;
      }
   }
}

TEST(FlarnPackedIndices, AWriteKeepsItsNeighbours)
{
   for (uint32_t bits : {1u, 3u, 8u, 13u, 17u, 25u, 31u, 32u}) {
      const auto top = static_cast<uint32_t>((uint64_t{1} << bits) - 1);
      PackedIndices packed;
      packed.reset(64, bits);
      for (uint32_t i = 0; i < 64; i++) {
         packed.set(i, top);
      }
      packed.set(20, 0);
      packed.set(63, 0);
      for (uint32_t i = 0; i < 64; i++) {
         EXPECT_EQ(packed.get(i), i == 20 || i == 63 ? 0u : top) << "bits " << bits << " " << i;
      }
   }
}

TEST(FlarnPackedIndices, TakesTheWidthNotThirtyTwoBits)
{
   PackedIndices packed;
   packed.reset(87381, 17);
   EXPECT_LE(packed.bytes(), (87381u * 17 + 7) / 8 + 64);
}

// The identity-start form (the LRU order and positions): value i at i after a reset, as many
// values as the width holds, and a plain array's answers under random writes and swaps.
TEST(FlarnPackedIndices, IdentityStartMatchesAPlainArray)
{
   struct Case {
      uint32_t count;
      uint32_t bits;
   };
   const Case cases[] = {{2, 1}, {5, 3}, {8, 3}, {300, 9}, {87381, 17}, {65536, 17}, {1000, 31}};
   for (const Case &k : cases) {
      PackedIdentityIndices packed;
      packed.reset(k.count, k.bits);
      std::vector<uint32_t> model(k.count);
      for (uint32_t i = 0; i < k.count; i++) {
         model[i] = i;
         ASSERT_EQ(packed.get(i), i) << k.count;
      }
      std::mt19937 rng(k.count);
      for (int op = 0; op < 20000; op++) {
         const uint32_t a = rng() % k.count, b = rng() % k.count;
         if (op % 2 == 0) {
            // A swap, as the LRU moves an entry forward.
            const uint32_t va = packed.get(a);
            packed.set(a, packed.get(b));
            packed.set(b, va);
            std::swap(model[a], model[b]);
         } else {
            const auto v = static_cast<uint32_t>(rng() % (uint64_t{1} << k.bits));
            packed.set(a, v);
            model[a] = v;
         }
      }
      for (uint32_t i = 0; i < k.count; i++) {
         ASSERT_EQ(packed.get(i), model[i]) << k.count << " at " << i;
      }
      // A reset starts from the identity again.
      packed.reset(k.count, k.bits);
      for (uint32_t i = 0; i < k.count; i++) {
         ASSERT_EQ(packed.get(i), i) << k.count;
      }
   }
}

} // namespace
