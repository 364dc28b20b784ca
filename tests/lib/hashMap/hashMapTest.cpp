// Open-addressing map: slot geometry, growth, deleted-slot reuse, iteration, and a randomized
// model test against std::unordered_map.

#include "hashMap.h"

#include "hashMapLayout.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Independent copy of the hash the map is expected to use, so that the tests can predict where a
// key starts probing: `djb2 % numEntries`. Arithmetic wraps modulo 2^32. If the map's hash
// changes, this must change with it, or the collision and corrupt-slot tests aim at the wrong
// slots.
uint32_t djb2(const void *key, size_t n)
{
   uint32_t h = 5381;
   for (size_t i = 0; i < n; i++) {
      // Bytes are read as unsigned; a signed char would sign-extend values above 127 and give
      // another hash.
      h = h * 33 + static_cast<const uint8_t *>(key)[i];
   }
   return h;
}

uint64_t load64(const void *p)
{
   // Value bytes in a slot are only 4-byte aligned.
   uint64_t v;
   // memcpy has no alignment requirement. With 41-byte keys the value starts at offset 52, which
   // is not a multiple of 8, so dereferencing a uint64_t pointer there would be undefined.
   memcpy(&v, p, sizeof v);
   return v;
}

// Reads the state word, the first four bytes of a slot. Slots lie back to back, so slot i begins
// at i * entrySize; the caller keeps slot below numEntries.
uint32_t stateOf(const HashMap *map, uint32_t slot)
{
   uint32_t s;
   memcpy(&s, map->entries + slot * map->entrySize, sizeof s);
   return s;
}

TEST(HashMapGeometry, SlotLayoutOfTicketMap)
{
   // 255 entries times the default alpha of 2 give 510 slots. The key starts at 8 and ends at 8 +
   // 41 = 49, rounded up to 52 so that the data is 4-byte aligned; 52 + 8 bytes of data make 60.
   HashMap *map = HashMap_AllocMap(255, 41, 8);
   ASSERT_NE(map, nullptr);
   EXPECT_EQ(map->numEntries, 510u);
   EXPECT_EQ(map->entrySize, 60u);
   EXPECT_EQ(map->keyOffset, 8u);
   EXPECT_EQ(map->dataOffset, 52u);
   EXPECT_EQ(map->alpha, 2u);
   HashMap_DestroyMap(map);

   // With neither key nor data only the 8 bytes before the key remain, and 3 entries at alpha 3
   // give 9 slots.
   HashMap *zero = HashMap_AllocMapAlpha(3, 3, 0, 0);
   ASSERT_NE(zero, nullptr);
   EXPECT_EQ(zero->numEntries, 9u);
   EXPECT_EQ(zero->entrySize, 8u);
   // A zero-sized key hashes to 5381: one key at most.
   EXPECT_TRUE(HashMap_Put(zero, "", ""));
   EXPECT_TRUE(HashMap_Put(zero, "", ""));
   EXPECT_EQ(HashMap_Count(zero), 1u);
   HashMap_DestroyMap(zero);
}

TEST(HashMapGeometry, UnusableSizesAreRefused)
{
   EXPECT_EQ(HashMap_AllocMap(0, 4, 4), nullptr);
   EXPECT_EQ(HashMap_AllocMap(-5, 4, 4), nullptr);
   EXPECT_EQ(HashMap_AllocMapAlpha(0, 2, 4, 4), nullptr);
   EXPECT_EQ(HashMap_AllocMapAlpha(4, 0, 4, 4), nullptr);
   // 0x80000000 * 2 is 2^32, which would wrap to 0 slots in 32 bits.
   EXPECT_EQ(HashMap_AllocMapAlpha(0x80000000u, 2, 4, 4), nullptr);
   HashMap_DestroyMap(nullptr);
}

TEST(HashMapGeometry, SecondInsertionIntoTwoSlotsDoubles)
{
   // One entry at alpha 2 gives two slots, the smallest table of this alpha, so growth comes with
   // the second key.
   HashMap *map = HashMap_AllocMap(1, sizeof(uint32_t), sizeof(uint64_t));
   ASSERT_EQ(map->numEntries, 2u);
   uint32_t k1 = 10, k2 = 20;
   uint64_t v1 = 100, v2 = 200;
   EXPECT_TRUE(HashMap_Put(map, &k1, &v1));
   EXPECT_EQ(map->numEntries, 2u);
   EXPECT_TRUE(HashMap_Put(map, &k2, &v2));
   EXPECT_EQ(map->numEntries, 4u);
   EXPECT_EQ(HashMap_Count(map), 2u);
   // Reading both values after the growth shows that the old entry was carried into the larger
   // table along with the new one.
   EXPECT_EQ(load64(HashMap_Get(map, &k1)), 100u);
   EXPECT_EQ(load64(HashMap_Get(map, &k2)), 200u);
   // Overwriting a present key neither grows nor counts.
   v1 = 111;
   EXPECT_TRUE(HashMap_Put(map, &k1, &v1));
   EXPECT_EQ(HashMap_Count(map), 2u);
   EXPECT_EQ(load64(HashMap_Get(map, &k1)), 111u);
   HashMap_DestroyMap(map);
}

// Three 4-byte keys that start probing at the same slot (that of key 0).
std::array<uint32_t, 3> collidingKeys(uint32_t slots)
{
   std::array<uint32_t, 3> keys{};
   size_t n = 0;
   uint32_t zero = 0;
   const uint32_t target = djb2(&zero, sizeof zero) % slots;
   // Key 0 matches itself, so keys[0] is 0. With 8 slots, 33 leaves remainder 1, so the start slot
   // moves with the sum of the key's bytes and the result is 0, 8 and 16.
   for (uint32_t k = 0; n < keys.size(); k++) {
      if (djb2(&k, sizeof k) % slots == target) {
         keys[n++] = k;
      }
   }
   return keys;
}

TEST(HashMap, RemovedSlotIsReusedByTheNextProbe)
{
   // Eight slots hold three keys without growing. Growth would move the entries and make the slot
   // pointers saved below useless.
   HashMap *map = HashMap_AllocMap(4, sizeof(uint32_t), sizeof(uint32_t));
   auto keys = collidingKeys(map->numEntries);
   uint32_t v = 1;
   HashMap_Put(map, &keys[0], &v);
   HashMap_Put(map, &keys[1], &v);
   auto *firstSlot = static_cast<uint8_t *>(HashMap_Get(map, &keys[0]));
   auto *secondSlot = static_cast<uint8_t *>(HashMap_Get(map, &keys[1]));
   // Probing is linear. The keys start at 5381 % 8 = 5, so they take slots 5 and 6; a start at
   // slot 7 would wrap to slot 0 and break this pointer sum.
   EXPECT_EQ(secondSlot, firstSlot + map->entrySize);

   EXPECT_TRUE(HashMap_Remove(map, &keys[0]));
   // A deleted slot must not match its former key again, so the second removal reports false.
   EXPECT_FALSE(HashMap_Remove(map, &keys[0]));
   EXPECT_EQ(HashMap_Get(map, &keys[0]), nullptr);
   EXPECT_EQ(HashMap_Count(map), 1u);
   // The second key is still found past the deleted slot.
   EXPECT_EQ(HashMap_Get(map, &keys[1]), secondSlot);
   // The third key's probe passes the deleted slot before the empty one: it lands there.
   v = 3;
   EXPECT_TRUE(HashMap_Put(map, &keys[2], &v));
   EXPECT_EQ(HashMap_Get(map, &keys[2]), firstSlot);
   HashMap_DestroyMap(map);
}

TEST(HashMap, EqualHashesDifferentBytesAreTwoKeys)
{
   const uint8_t a[2] = {1, 40};
   const uint8_t b[2] = {2, 7};
   // Both add the same amount to the common part of the hash: 1 * 33 + 40 = 73 and 2 * 33 + 7 =
   // 73. Only a comparison of the key bytes tells them apart.
   ASSERT_EQ(djb2(a, 2), djb2(b, 2));
   HashMap *map = HashMap_AllocMap(8, 2, sizeof(int));
   int va = 1, vb = 2;
   HashMap_Put(map, a, &va);
   HashMap_Put(map, b, &vb);
   EXPECT_EQ(HashMap_Count(map), 2u);
   EXPECT_EQ(*static_cast<int *>(HashMap_Get(map, a)), 1);
   EXPECT_EQ(*static_cast<int *>(HashMap_ConstTimeGet(map, b)), 2);
   // The second byte is 230, so this key adds 3 * 33 + 230 = 329, which is 256 more than 73. In 16
   // slots it starts at the same slot as the other two and has to be rejected against both.
   const uint8_t c[2] = {3, static_cast<uint8_t>(7 - 33 + 256)};
   EXPECT_EQ(HashMap_Get(map, c), nullptr);
   EXPECT_EQ(HashMap_ConstTimeGet(map, c), nullptr);
   HashMap_DestroyMap(map);
}

TEST(HashMap, IterateWithClearEmptiesEverySlot)
{
   HashMap *map = HashMap_AllocMap(16, sizeof(uint32_t), sizeof(uint32_t));
   for (uint32_t k = 0; k < 12; k++) {
      HashMap_Put(map, &k, &k);
   }
   uint32_t sum = 0;
   HashMap_Iterate(
       map,
       [](void *, void *data, void *ud) {
          *static_cast<uint32_t *>(ud) += *static_cast<uint32_t *>(data);
       },
       true, &sum);
   // 0 + 1 + ... + 11 = 66, so the callback saw each value before its slot was cleared.
   EXPECT_EQ(sum, 66u);
   EXPECT_EQ(HashMap_Count(map), 0u);
   // A zero count would not reveal leftover deleted marks; the state words do.
   for (uint32_t i = 0; i < map->numEntries; i++) {
      EXPECT_EQ(stateOf(map, i), 0u);
   }
   HashMap_DestroyMap(map);
}

TEST(HashMap, IterateCallbackMayRemoveTheVisitedKey)
{
   HashMap *map = HashMap_AllocMap(16, sizeof(uint32_t), sizeof(uint32_t));
   for (uint32_t k = 0; k < 12; k++) {
      HashMap_Put(map, &k, &k);
   }
   // The callback gets a single user pointer, so the map and the counter travel together.
   struct Sweep {
      HashMap *map;
      int visited;
   } sweep{map, 0};
   HashMap_Iterate(
       map,
       [](void *key, void *data, void *ud) {
          auto *s = static_cast<Sweep *>(ud);
          s->visited++;
          // The value is tested before the removal, while the slot still belongs to the key.
          if (*static_cast<uint32_t *>(data) % 2 == 0) {
             EXPECT_TRUE(HashMap_Remove(s->map, key));
          } else {
             *static_cast<uint32_t *>(data) += 100;
          }
       },
       false, &sweep);
   // Twelve visits show that removing the current key neither skips nor repeats an entry. The six
   // even values are gone and six odd ones stay.
   EXPECT_EQ(sweep.visited, 12);
   EXPECT_EQ(HashMap_Count(map), 6u);
   uint32_t k = 3;
   // 3 + 100: the data pointer given to the callback refers to the stored value, not to a copy.
   EXPECT_EQ(*static_cast<uint32_t *>(HashMap_Get(map, &k)), 103u);
   HashMap_Clear(map);
   EXPECT_EQ(HashMap_Count(map), 0u);
   EXPECT_EQ(HashMap_Get(map, &k), nullptr);
   HashMap_DestroyMap(map);
}

TEST(HashMap, SelfTestPasses)
{
   EXPECT_TRUE(HashMap_DoTests());
}

// The table starts with capacity * alpha slots. {1, 2} has to grow from two slots, while {4, 1}
// allows a completely full table.
struct ModelCase {
   uint32_t capacity;
   uint32_t alpha;
};

class HashMapModel : public testing::TestWithParam<ModelCase> {};

TEST_P(HashMapModel, MatchesUnorderedMapWith41ByteKeys)
{
   constexpr size_t kKeyBytes = 41;
   const ModelCase mc = GetParam();
   // The seed depends on the parameters, so each case has its own sequence and a failing step can
   // be repeated; {1, 2} gives 99 + 7 + 2 = 108.
   std::mt19937 rng(99 + mc.capacity * 7 + mc.alpha);
   HashMap *map = HashMap_AllocMapAlpha(mc.capacity, mc.alpha, kKeyBytes, sizeof(uint64_t));
   std::unordered_map<std::string, uint64_t> model;
   for (int step = 0; step < 20000; step++) {
      // Zero-padded text keys, as the ticket map uses.
      char key[kKeyBytes] = {};
      // Only 500 different keys over 20000 steps, so overwrites, removals of present keys and
      // reuse of deleted slots happen often.
      snprintf(key, sizeof key, "ticket-%u", static_cast<unsigned>(rng() % 500));
      // The explicit length keeps the zero padding, so model keys equal the 41-byte keys read back
      // from the slots.
      std::string k(key, kKeyBytes);
      uint64_t v = rng();
      // Half of the steps insert or overwrite, a quarter remove and a quarter look up.
      switch (rng() % 4) {
      case 0:
      case 1:
         ASSERT_TRUE(HashMap_Put(map, key, &v));
         model[k] = v;
         break;
      case 2:
         ASSERT_EQ(HashMap_Remove(map, key), model.erase(k) == 1) << step;
         break;
      default: {
         auto it = model.find(k);
         void *got = rng() % 2 ? HashMap_Get(map, key) : HashMap_ConstTimeGet(map, key);
         if (it == model.end()) {
            ASSERT_EQ(got, nullptr) << step;
         } else {
            ASSERT_NE(got, nullptr) << step;
            ASSERT_EQ(load64(got), it->second);
         }
      }
      }
      ASSERT_EQ(HashMap_Count(map), model.size());
      // The count may exceed numEntries / alpha by at most one: with 510 slots and alpha 2, 256
      // entries pass (512 <= 512) and 257 fail. The product is taken in 64 bits so that it cannot
      // wrap.
      ASSERT_LE(static_cast<uint64_t>(HashMap_Count(map)) * mc.alpha, map->numEntries + mc.alpha);
   }
   std::map<std::string, uint64_t> walked;
   HashMap_Iterate(
       map,
       [](void *key, void *data, void *ud) {
          (*static_cast<std::map<std::string, uint64_t> *>(
              ud))[std::string(static_cast<char *>(key), kKeyBytes)] = load64(data);
       },
       false, &walked);
   // The model is copied into an ordered map because the walk follows slot order; equality then
   // ignores the order of visits.
   EXPECT_EQ(walked, (std::map<std::string, uint64_t>(model.begin(), model.end())));
   HashMap_DestroyMap(map);
}

INSTANTIATE_TEST_SUITE_P(Loads, HashMapModel,
                         testing::Values(ModelCase{1, 2}, ModelCase{255, 2}, ModelCase{4, 1},
                                         ModelCase{16, 4}));

TEST(HashMapDeathTest, CorruptSlotStateStops)
{
   HashMap *map = HashMap_AllocMap(4, sizeof(uint32_t), sizeof(uint32_t));
   uint32_t k = 1;
   uint32_t bad = 7;
   // The bad state goes into the slot where the probe for k begins, so the lookup meets it first.
   memcpy(map->entries + (djb2(&k, sizeof k) % map->numEntries) * map->entrySize, &bad, sizeof bad);
   EXPECT_DEATH(HashMap_Get(map, &k), "NOT_REACHED lib/hashMap/hashMap\\.cpp:");
   // The death happens in a child process, so the map is still intact here and has to be freed.
   HashMap_DestroyMap(map);
}

} // namespace
