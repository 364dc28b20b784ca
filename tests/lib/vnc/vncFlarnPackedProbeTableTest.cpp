// The keyed cache's packed lookup table holds what a ProbeTable of 32-bit cells holds, cell for
// cell, after the same inserts (refused ones too) and removals, at index widths below, at and
// above 16 bits up to the widest a cache takes, with the largest index of the width among them.

#include "vncFlarnPackedProbeTable.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace flarncache;

namespace {

TEST(FlarnPackedProbeTable, AnswersCellForCellAsThePlainTable)
{
   struct Case {
      uint32_t capacity;
      uint32_t indexBits;
      uint32_t keys; // distinct keys in use: more than the capacity crowds the probe runs
   };
   const Case cases[] = {{64, 1, 2},       {64, 7, 100},    {256, 15, 400},  {256, 16, 600},
                         {1024, 17, 1500}, {1024, 18, 900}, {512, 24, 2000}, {256, 27, 300},
                         {128, 28, 5000},  {2048, 31, 3000}};
   for (const Case &k : cases) {
      const uint32_t size = k.capacity + kProbes;
      std::vector<uint32_t> cells(size, kNone);
      ProbeTable plain{cells.data(), size, k.capacity - 1};
      PackedProbeTable packed;
      packed.reset(k.capacity, k.indexBits);
      const uint32_t maxIndex = (1u << k.indexBits) - 2;
      // Each index stands for one key; indices are spread over the width, its largest included.
      std::mt19937 rng(k.indexBits * 7919 + k.capacity);
      std::vector<uint64_t> keyOfIndex;
      std::vector<uint32_t> indexOf;
      for (uint32_t i = 0; i < k.keys; i++) {
         indexOf.push_back(i == 0 ? maxIndex : static_cast<uint32_t>(rng() % (maxIndex + 1)));
      }
      std::vector<uint64_t> keys(k.keys);
      for (uint64_t &key : keys) {
         key = uint64_t{rng()} << 32 | rng();
      }
      std::vector<bool> stored(k.keys, false);
      // Keys by index for the backward shift (an index may repeat: the last key given it wins
      // in both tables alike, which is all the comparison needs).
      std::vector<std::pair<uint32_t, uint64_t>> byIndex;
      auto keyOf = [&](uint32_t index) {
         for (auto it = byIndex.rbegin(); it != byIndex.rend(); ++it) {
            if (it->first == index) {
               return it->second;
            }
         }
         return uint64_t{0};
      };
      uint32_t refused = 0;
      for (int step = 0; step < 4000; step++) {
         const uint32_t n = rng() % k.keys;
         if (!stored[n]) {
            byIndex.emplace_back(indexOf[n], keys[n]);
            const bool a = plain.insert(keys[n], indexOf[n], keyOf);
            const bool b = packed.insert(keys[n], indexOf[n], keyOf);
            ASSERT_EQ(a, b) << step;
            stored[n] = a;
            refused += !a;
            if (!a) {
               byIndex.pop_back();
            }
         } else {
            ASSERT_EQ(plain.remove(keys[n], indexOf[n], keyOf),
                      packed.remove(keys[n], indexOf[n], keyOf))
                << step;
            stored[n] = false;
         }
         const uint32_t probe = rng() % k.keys;
         const auto match = [&](uint32_t index) { return index == indexOf[probe]; };
         ASSERT_EQ(plain.first(keys[probe]), packed.first(keys[probe])) << step;
         ASSERT_EQ(plain.find(keys[probe], match), packed.find(keys[probe], match)) << step;
      }
      for (uint32_t i = 0; i < size; i++) {
         ASSERT_EQ(packed.cell(i), cells[i]) << k.indexBits << " cell " << i;
      }
      if (k.keys > 2 * k.capacity) {
         EXPECT_GT(refused, 0u) << k.indexBits; // crowded runs refused keys in both
      }
   }
}

TEST(FlarnPackedProbeTable, TakesTheIndexWidthNotThirtyTwoBits)
{
   struct Case {
      uint32_t indexBits;
      uint64_t maxBytes; // for 262,144 + 32 cells
   };
   // 16-bit cells, with 1 or 11 more bits apart beyond 16 bits.
   const Case cases[] = {{16, 262176 * 2 + 64},
                         {17, 262176 * 2 + 262176 / 8 + 64},
                         {27, 262176 * 2 + 262176 * 11 / 8 + 64}};
   for (const Case &k : cases) {
      PackedProbeTable t;
      t.reset(262144, k.indexBits);
      EXPECT_LE(t.bytes(), k.maxBytes) << k.indexBits;
      EXPECT_EQ(t.first(12345), kNone);
   }
}

} // namespace
