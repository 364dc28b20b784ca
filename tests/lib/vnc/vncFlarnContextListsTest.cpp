// The single cache's packed context lists answer as plain lists of 32-bit indices fed the same
// operations, at every index width, with the largest index of that width in every slot, and a
// write never changes a neighbouring index or list count.

#include "vncFlarnContextLists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace flarncache;

namespace {

constexpr uint32_t kLists = 37;
constexpr uint32_t kSlots = PackedContextLists::kSlots;

struct Model {
   std::vector<std::vector<uint32_t>> lists;
   explicit Model(uint32_t n) : lists(n) {}
   uint32_t find(uint32_t list, uint32_t v) const
   {
      const auto &l = lists[list];
      return static_cast<uint32_t>(std::find(l.begin(), l.end(), v) - l.begin());
   }
};

void expectSame(const PackedContextLists &packed, const Model &model, uint32_t bits)
{
   for (uint32_t list = 0; list < kLists; list++) {
      const auto &l = model.lists[list];
      ASSERT_EQ(packed.count(list), l.size()) << "bits " << bits << " list " << list;
      for (uint32_t i = 0; i < l.size(); i++) {
         ASSERT_EQ(packed.get(list, i), l[i]) << "bits " << bits << " list " << list << " " << i;
      }
   }
}

TEST(FlarnContextLists, RandomOperationsMatchPlainListsAtEveryWidth)
{
   for (uint32_t bits = 1; bits <= 32; bits++) {
      const uint64_t limit = uint64_t{1} << bits;
      std::mt19937 rng(bits);
      auto value = [&] {
         // Often the extremes, so that every bit of a cell is exercised.
         switch (rng() % 4) {
         case 0:
            return static_cast<uint32_t>(limit - 1);
         case 1:
            return 0u;
         default:
            return static_cast<uint32_t>(rng() % limit);
         }
      };
      PackedContextLists packed;
      packed.reset(kLists, bits);
      Model model(kLists);
      for (int op = 0; op < 4000; op++) {
         const uint32_t list = rng() % kLists;
         auto &l = model.lists[list];
         const uint32_t v = value();
         ASSERT_EQ(packed.find(list, v), model.find(list, v)) << "bits " << bits;
         if (l.size() < kSlots && rng() % 3 != 0) {
            packed.push(list, v);
            l.push_back(v);
         } else if (!l.empty()) {
            const uint32_t a = rng() % l.size(), b = rng() % l.size();
            if (rng() % 2 == 0) {
               packed.swap(list, a, b);
               std::swap(l[a], l[b]);
            } else {
               packed.set(list, a, v);
               l[a] = v;
            }
         }
      }
      expectSame(packed, model, bits);
   }
}

TEST(FlarnContextLists, FullListsOfTheLargestIndexKeepTheirNeighbours)
{
   for (uint32_t bits : {1u, 7u, 15u, 16u, 17u, 20u, 21u, 27u, 31u, 32u}) {
      const uint32_t top = static_cast<uint32_t>((uint64_t{1} << bits) - 1);
      PackedContextLists packed;
      packed.reset(kLists, bits);
      Model model(kLists);
      for (uint32_t list = 0; list < kLists; list++) {
         for (uint32_t i = 0; i < kSlots; i++) {
            packed.push(list, top);
            model.lists[list].push_back(top);
         }
      }
      // Clearing one slot leaves the slots around it, and the counts of the lists after it.
      packed.set(5, 7, 0);
      model.lists[5][7] = 0;
      packed.set(kLists - 1, kSlots - 1, 0);
      model.lists[kLists - 1][kSlots - 1] = 0;
      expectSame(packed, model, bits);
      EXPECT_EQ(packed.find(5, 0), 7u);
      EXPECT_EQ(packed.find(6, 0), kSlots);
   }
}

TEST(FlarnContextLists, RowsTakeTheIndexWidthNotThirtyTwoBits)
{
   PackedContextLists packed;
   packed.reset(16384, 17);
   // 1 count byte and 34 bytes of indices per list, against 64 bytes of 32-bit cells.
   EXPECT_LE(packed.bytes(), 16384u * 35 + 64);
   PackedContextLists narrow;
   narrow.reset(16384, 16);
   EXPECT_LE(narrow.bytes(), 16384u * 33 + 64);
}

} // namespace
