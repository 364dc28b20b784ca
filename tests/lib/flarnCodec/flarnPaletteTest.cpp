// The ICH palette against a plain model of its rules (each bucket a count and 16 cells in one
// array, symbol i swapped with i / 2, cells beyond a bucket taken from the global list and added
// to it, slot 10 replaced in a full bucket, a list entry moved halfway to the front): the same
// cells, slots, counts and list after every lookup, over sequences that fill buckets to all 16
// slots, and the slot search the encoder uses.

#include "flarnPalette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using flarn::FlarnPalette;

class PaletteModel {
 public:
   PaletteModel() : buckets_(FlarnPalette::kBuckets)
   {
      for (uint32_t j = 0; j < FlarnPalette::kCells; j++) {
         list_.push_back(static_cast<uint16_t>(j));
      }
      for (uint32_t j = 0; j < FlarnPalette::kCells; j++) {
         add(FlarnPalette::bucketKey(j, j, j, j), j);
      }
      for (uint32_t k = 0; k < FlarnPalette::kBuckets; k++) {
         add(k, 40);
         add(k, 688);
      }
   }

   bool lookup(uint32_t key, uint64_t i, uint32_t *cell)
   {
      Bucket &b = buckets_[key];
      if (i < b.count) {
         *cell = b.cells[i];
         std::swap(b.cells[i], b.cells[i / 2]);
         return true;
      }
      uint64_t g = i - b.count;
      if (g >= FlarnPalette::kCells) {
         return false;
      }
      *cell = list_[g];
      add(key, *cell);
      take(static_cast<uint32_t>(g));
      return true;
   }

   void take(uint32_t position) { std::swap(list_[position], list_[position / 2]); }

   uint32_t count(uint32_t key) const { return buckets_[key].count; }
   uint32_t cell(uint32_t key, uint32_t k) const { return buckets_[key].cells[k]; }
   uint32_t listEntry(uint32_t position) const { return list_[position]; }

 private:
   struct Bucket {
      uint32_t count = 0;
      uint16_t cells[FlarnPalette::kBucketSlots] = {};
   };

   void add(uint32_t key, uint32_t cell)
   {
      Bucket &b = buckets_[key];
      if (b.count < FlarnPalette::kBucketSlots) {
         b.cells[b.count++] = static_cast<uint16_t>(cell);
      } else {
         b.cells[FlarnPalette::kBucketReplaceSlot] = static_cast<uint16_t>(cell);
      }
   }

   std::vector<Bucket> buckets_;
   std::vector<uint16_t> list_;
};

// Every slot, the count and the first cell of a bucket agree; the slot search finds the first
// slot 1..count-1 of each of the bucket's cells, and none for a cell outside it or in slot 0
// only.
void expectBucket(const FlarnPalette &p, const PaletteModel &m, uint32_t key)
{
   ASSERT_EQ(p.bucketCount(key), m.count(key)) << "key " << key;
   ASSERT_EQ(p.firstCell(key), m.cell(key, 0)) << "key " << key;
   ASSERT_EQ(p.firstCells()[key], m.cell(key, 0)) << "key " << key;
   for (uint32_t k = 0; k < m.count(key); k++) {
      ASSERT_EQ(p.bucketSlot(key, k), m.cell(key, k)) << "key " << key << " slot " << k;
   }
   for (uint32_t k = 0; k < m.count(key); k++) {
      uint32_t c = m.cell(key, k), want = 0;
      for (uint32_t j = 1; j < m.count(key) && want == 0; j++) {
         want = m.cell(key, j) == c ? j : 0;
      }
      ASSERT_EQ(p.slotOf(key, c), want) << "key " << key << " cell " << c;
   }
   // A cell the bucket lacks, also one equal to the count (the search must not take the count
   // for a slot).
   for (uint32_t c : {m.count(key), FlarnPalette::kCells - 1u, 0u}) {
      bool held = false;
      for (uint32_t k = 1; k < m.count(key); k++) {
         held = held || m.cell(key, k) == c;
      }
      if (!held) {
         ASSERT_EQ(p.slotOf(key, c), 0u) << "key " << key << " cell " << c;
      }
   }
}

TEST(FlarnPalette, StartsAsTheModel)
{
   auto p = FlarnPalette::create();
   auto m = std::make_unique<PaletteModel>();
   for (uint32_t key = 0; key < FlarnPalette::kBuckets; key++) {
      expectBucket(*p, *m, key);
   }
   for (uint32_t pos = 0; pos < FlarnPalette::kCells; pos++) {
      ASSERT_EQ(p->listEntry(pos), m->listEntry(pos));
      ASSERT_EQ(p->listPosition(p->listEntry(pos)), pos);
   }
}

// Buckets are filled in by their first reordering: symbol 1 twice swaps slots 0 and 1 there and
// back, and every bucket then reads as the initial state it read before.
TEST(FlarnPalette, FilledBucketsReadAsFreshOnes)
{
   auto p = FlarnPalette::create();
   auto m = std::make_unique<PaletteModel>();
   for (uint32_t key = 0; key < FlarnPalette::kBuckets; key++) {
      for (int twice = 0; twice < 2; twice++) {
         uint32_t got = 0, want = 0;
         ASSERT_TRUE(p->lookupSymbol(key, 1, &got));
         ASSERT_TRUE(m->lookup(key, 1, &want));
         ASSERT_EQ(got, want) << "key " << key;
      }
   }
   for (uint32_t key = 0; key < FlarnPalette::kBuckets; key++) {
      expectBucket(*p, *m, key);
   }
   // A palette made where a used one was freed starts fresh.
   p.reset();
   auto r = FlarnPalette::create();
   auto fresh = std::make_unique<PaletteModel>();
   for (uint32_t key = 0; key < FlarnPalette::kBuckets; key++) {
      expectBucket(*r, *fresh, key);
   }
}

struct LookupCase {
   const char *name;
   uint32_t keys;      // lookups spread over this many buckets
   uint32_t maxSymbol; // symbol indices 1..maxSymbol
   uint32_t steps;
};

class FlarnPaletteLookups : public testing::TestWithParam<LookupCase> {};

TEST_P(FlarnPaletteLookups, ReorderAsTheModel)
{
   const LookupCase &c = GetParam();
   auto p = FlarnPalette::create();
   auto m = std::make_unique<PaletteModel>();
   std::mt19937 rng(c.keys * 7919 + c.maxSymbol);
   std::vector<uint32_t> keys;
   for (uint32_t i = 0; i < c.keys; i++) {
      keys.push_back(rng() % FlarnPalette::kBuckets);
   }
   // The seeded buckets of cells 0 and 728 hold three cells from the start.
   keys.push_back(FlarnPalette::bucketKey(0, 0, 0, 0));
   uint32_t full = 0;
   for (uint32_t step = 0; step < c.steps; step++) {
      uint32_t key = keys[rng() % keys.size()];
      if (rng() % 16 == 0) {
         uint32_t position = rng() % FlarnPalette::kCells;
         ASSERT_EQ(p->takeListEntry(position), m->listEntry(position));
         m->take(position);
      } else {
         uint64_t i = 1 + rng() % c.maxSymbol;
         uint32_t got = 0, want = 0;
         bool ok = p->lookupSymbol(key, i, &got);
         ASSERT_EQ(ok, m->lookup(key, i, &want)) << "step " << step;
         if (ok) {
            ASSERT_EQ(got, want) << "step " << step << " key " << key << " index " << i;
         }
      }
      expectBucket(*p, *m, key);
      full += m->count(key) == FlarnPalette::kBucketSlots ? 1 : 0;
   }
   for (uint32_t pos = 0; pos < FlarnPalette::kCells; pos++) {
      ASSERT_EQ(p->listEntry(pos), m->listEntry(pos));
      ASSERT_EQ(p->listPosition(p->listEntry(pos)), pos);
   }
   if (c.keys <= 4) {
      EXPECT_GT(full, 0u) << "the sequence never filled a bucket";
   }
}

const LookupCase kLookupCases[] = {
    {"FewKeysAllSlots", 2, 20, 4000},       // buckets fill, slot 10 replaced, far slots swap
    {"FewKeysBeyondTheList", 3, 800, 3000}, // indices past bucket and list are refused
    {"ManyKeysSmallIndices", 5000, 3, 30000},
    {"ManyKeysNearSlots", 200, 8, 20000},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlarnPaletteLookups, testing::ValuesIn(kLookupCases),
                         [](const testing::TestParamInfo<LookupCase> &param) {
                            return std::string(param.param.name);
                         });

} // namespace
