// Chained hash table: bucket geometry, the operation contracts, a randomized model test against
// std::unordered_map, and the lock-free mode under concurrent writers.

#include "hashTable.h"

#include "hashBucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

const void *intKey(uintptr_t k)
{
   return reinterpret_cast<const void *>(k);
}

// Counts the values the table hands to its free function.
std::vector<void *> gFreed;
void recordFree(void *value)
{
   gFreed.push_back(value);
}

void *val(uintptr_t v)
{
   return reinterpret_cast<void *>(v);
}

TEST(HashTableGeometry, BucketIndexesOfTheDocumentedKeys)
{
   EXPECT_EQ(vlk::hashStringKey("a", false), 3104u);
   EXPECT_EQ(vlk::foldHash(3104, 4), 14u);
   EXPECT_EQ(vlk::hashStringKey("", false), 0u);
   EXPECT_EQ(vlk::hashIntegerKey(1), 48271u);
   EXPECT_EQ(vlk::foldHash(48271, 4), 0u);
   EXPECT_EQ(vlk::hashStringKey("KeY", true), vlk::hashStringKey("key", false));
   // The upper half of a 64-bit key takes part.
   EXPECT_EQ(vlk::hashIntegerKey(uintptr_t{1} << 32), 48271u);
   // The fold always lands inside the range.
   std::mt19937 rng(7);
   for (int i = 0; i < 1000; i++) {
      uint32_t bits = 1 + rng() % 31;
      EXPECT_LE(vlk::foldHash(rng(), bits), (1u << bits) - 1);
   }
}

TEST(HashTableGeometry, WalkOrderIsBucketThenNewestFirst)
{
   HashTable *ht = HashTable_Alloc(16, HashKeyInteger, nullptr);
   // Key 1 lies in bucket 0 (see above); find two more keys there and one in a later bucket.
   std::vector<uintptr_t> sameBucket;
   uintptr_t later = 0;
   for (uintptr_t k = 2; sameBucket.size() < 2 || later == 0; k++) {
      uint32_t b = vlk::foldHash(vlk::hashIntegerKey(k), 4);
      if (b == 0 && sameBucket.size() < 2) {
         sameBucket.push_back(k);
      } else if (b != 0 && later == 0) {
         later = k;
      }
   }
   HashTable_Insert(ht, intKey(later), val(2));
   HashTable_Insert(ht, intKey(sameBucket[0]), val(3));
   HashTable_Insert(ht, intKey(1), val(1));
   HashTable_Insert(ht, intKey(sameBucket[1]), val(4));
   const void **keys;
   size_t n;
   HashTable_KeyArray(ht, &keys, &n);
   ASSERT_EQ(n, 4u);
   EXPECT_EQ(keys[0], intKey(sameBucket[1]));
   EXPECT_EQ(keys[1], intKey(1));
   EXPECT_EQ(keys[2], intKey(sameBucket[0]));
   EXPECT_EQ(keys[3], intKey(later));
   free(keys);
   void **values;
   HashTable_ToArray(ht, &values, &n);
   ASSERT_EQ(n, 4u);
   EXPECT_EQ(values[0], val(4));
   EXPECT_EQ(values[3], val(2));
   free(values);
   HashTable_Free(ht);
}

TEST(HashTable, CaseFoldingDependsOnKeyType)
{
   HashTable *noCase = HashTable_Alloc(16, HashKeyStringNoCase | HashFlagCopyKey, nullptr);
   EXPECT_TRUE(HashTable_Insert(noCase, "Key", val(1)));
   EXPECT_FALSE(HashTable_Insert(noCase, "KEY", val(2)));
   void *v = nullptr;
   EXPECT_TRUE(HashTable_Lookup(noCase, "kEy", &v));
   EXPECT_EQ(v, val(1));
   HashTable_Free(noCase);

   HashTable *exact = HashTable_Alloc(16, HashKeyString, nullptr);
   EXPECT_TRUE(HashTable_Insert(exact, "Key", val(1)));
   EXPECT_TRUE(HashTable_Insert(exact, "KEY", val(2)));
   EXPECT_EQ(HashTable_GetNumElements(exact), 2u);
   HashTable_Free(exact);
}

TEST(HashTable, InsertOfPresentKeyKeepsOldValue)
{
   gFreed.clear();
   HashTable *ht = HashTable_Alloc(32, HashKeyString, recordFree);
   EXPECT_TRUE(HashTable_Insert(ht, "k", val(1)));
   EXPECT_FALSE(HashTable_Insert(ht, "k", val(2)));
   EXPECT_EQ(HashTable_LookupOrInsert(ht, "k", val(3)), val(1));
   EXPECT_EQ(HashTable_LookupOrInsert(ht, "j", val(4)), val(4));
   EXPECT_TRUE(gFreed.empty());
   void *v = nullptr;
   EXPECT_FALSE(HashTable_Lookup(ht, "absent", &v));
   EXPECT_EQ(v, nullptr);
   HashTable_Free(ht);
   EXPECT_EQ(gFreed.size(), 2u);
}

TEST(HashTable, ReplaceAndDeleteHandValuesToTheFreeFunctionOnce)
{
   gFreed.clear();
   HashTable *ht = HashTable_Alloc(16, HashKeyString | HashFlagCopyKey, recordFree);
   EXPECT_FALSE(HashTable_ReplaceOrInsert(ht, "k", val(1)));
   EXPECT_TRUE(HashTable_ReplaceOrInsert(ht, "k", val(2)));
   EXPECT_EQ(gFreed, std::vector<void *>{val(1)});

   EXPECT_FALSE(HashTable_ReplaceIfEqual(ht, "k", val(1), val(3)));
   EXPECT_TRUE(HashTable_ReplaceIfEqual(ht, "k", val(2), val(3)));
   EXPECT_FALSE(HashTable_ReplaceIfEqual(ht, "absent", val(2), val(3)));
   EXPECT_EQ(gFreed, (std::vector<void *>{val(1), val(2)}));

   void *out = nullptr;
   EXPECT_TRUE(HashTable_LookupAndDelete(ht, "k", &out));
   EXPECT_EQ(out, val(3));
   EXPECT_EQ(gFreed.size(), 2u);
   EXPECT_FALSE(HashTable_LookupAndDelete(ht, "k", &out));

   HashTable_Insert(ht, "z", val(9));
   EXPECT_TRUE(HashTable_Delete(ht, "z"));
   EXPECT_EQ(gFreed.back(), val(9));
   EXPECT_FALSE(HashTable_Delete(ht, "z"));
   EXPECT_EQ(HashTable_GetNumElements(ht), 0u);
   HashTable_Free(ht);
}

TEST(HashTable, CopyModeOwnsItsKeys)
{
   HashTable *ht = HashTable_Alloc(16, HashKeyString | HashFlagCopyKey, nullptr);
   char key[] = "volatile";
   HashTable_Insert(ht, key, val(1));
   memset(key, 'x', sizeof key - 1);
   EXPECT_TRUE(HashTable_Lookup(ht, "volatile", nullptr));
   HashTable_Clear(ht);
   EXPECT_EQ(HashTable_GetNumElements(ht), 0u);
   EXPECT_FALSE(HashTable_Lookup(ht, "volatile", nullptr));
   EXPECT_TRUE(HashTable_Insert(ht, "again", val(2)));
   HashTable_Free(ht);
}

TEST(HashTable, EmptyArraysAreNull)
{
   HashTable *ht = HashTable_Alloc(16, HashKeyInteger, nullptr);
   const void *dummy = &ht;
   const void **keys = &dummy;
   size_t n = 99;
   HashTable_KeyArray(ht, &keys, &n);
   EXPECT_EQ(keys, nullptr);
   EXPECT_EQ(n, 0u);
   void *dummyValue = &ht;
   void **values = &dummyValue;
   HashTable_ToArray(ht, &values, &n);
   EXPECT_EQ(values, nullptr);
   HashTable_Free(ht);
   HashTable_Free(nullptr);
}

TEST(HashTable, ForEachStopsAtFirstNonZeroResult)
{
   HashTable *ht = HashTable_Alloc(64, HashKeyInteger, nullptr);
   for (uintptr_t k = 0; k < 20; k++) {
      HashTable_Insert(ht, intKey(k), val(k));
   }
   int visited = 0;
   auto countAll = [](const void *, void *, void *data) {
      ++*static_cast<int *>(data);
      return 0;
   };
   EXPECT_EQ(HashTable_ForEach(ht, countAll, &visited), 0);
   EXPECT_EQ(visited, 20);
   visited = 0;
   auto stopAtThird = [](const void *, void *, void *data) {
      return ++*static_cast<int *>(data) == 3 ? -7 : 0;
   };
   EXPECT_EQ(HashTable_ForEach(ht, stopAtThird, &visited), -7);
   EXPECT_EQ(visited, 3);
   HashTable_Free(ht);
}

// Random operations against std::unordered_map, per key type and copy mode.
struct ModelCase {
   uint32_t flags;
   uint32_t buckets;
};

class HashTableModel : public testing::TestWithParam<ModelCase> {};

std::string modelKey(uint32_t flags, std::mt19937 &rng)
{
   // Few distinct keys so that deletes, re-inserts and replacements hit.
   std::string k = "key" + std::to_string(rng() % 300);
   if ((flags & 7) == HashKeyStringNoCase && rng() % 2 == 0) {
      for (char &c : k) {
         c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      }
   }
   return k;
}

std::string canonical(uint32_t flags, std::string k)
{
   if ((flags & 7) == HashKeyStringNoCase) {
      for (char &c : k) {
         c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      }
   }
   return k;
}

TEST_P(HashTableModel, MatchesUnorderedMap)
{
   const ModelCase mc = GetParam();
   const bool integer = (mc.flags & 7) == HashKeyInteger;
   const bool copy = (mc.flags & HashFlagCopyKey) != 0;
   std::mt19937 rng(12345 + mc.flags);
   gFreed.clear();
   HashTable *ht = HashTable_Alloc(mc.buckets, mc.flags, recordFree);
   std::unordered_map<std::string, uintptr_t> model;
   // Without copy mode the keys must outlive their entries: intern them.
   std::map<std::string, std::string> interned;
   uintptr_t nextValue = 1;
   size_t expectedFrees = 0;
   for (int step = 0; step < 20000; step++) {
      std::string raw = integer ? std::to_string(rng() % 300) : modelKey(mc.flags, rng);
      std::string canon = canonical(mc.flags, raw);
      const void *key;
      if (integer) {
         key = intKey(std::stoul(raw));
      } else if (copy) {
         key = raw.c_str();
      } else {
         key = interned.emplace(raw, raw).first->second.c_str();
      }
      auto it = model.find(canon);
      bool present = it != model.end();
      switch (rng() % 6) {
      case 0: {
         uintptr_t v = nextValue++;
         ASSERT_EQ(HashTable_Insert(ht, key, val(v)), !present) << step;
         if (!present) {
            model[canon] = v;
         }
         break;
      }
      case 1: {
         uintptr_t v = nextValue++;
         ASSERT_EQ(HashTable_ReplaceOrInsert(ht, key, val(v)), present) << step;
         expectedFrees += present;
         model[canon] = v;
         break;
      }
      case 2:
         ASSERT_EQ(HashTable_Delete(ht, key), present) << step;
         expectedFrees += present;
         model.erase(canon);
         break;
      case 3: {
         void *out = nullptr;
         ASSERT_EQ(HashTable_LookupAndDelete(ht, key, &out), present) << step;
         if (present) {
            ASSERT_EQ(out, val(it->second));
         }
         model.erase(canon);
         break;
      }
      default: {
         void *out = nullptr;
         ASSERT_EQ(HashTable_Lookup(ht, key, &out), present) << step;
         if (present) {
            ASSERT_EQ(out, val(it->second));
         }
         break;
      }
      }
      ASSERT_EQ(HashTable_GetNumElements(ht), model.size());
      ASSERT_EQ(gFreed.size(), expectedFrees);
   }
   size_t visited = 0;
   auto count = [](const void *, void *, void *data) {
      ++*static_cast<size_t *>(data);
      return 0;
   };
   HashTable_ForEach(ht, count, &visited);
   EXPECT_EQ(visited, model.size());
   HashTable_Free(ht);
   EXPECT_EQ(gFreed.size(), expectedFrees + model.size());
}

INSTANTIATE_TEST_SUITE_P(
    KeyTypes, HashTableModel,
    testing::Values(ModelCase{HashKeyString, 16}, ModelCase{HashKeyStringNoCase, 64},
                    ModelCase{HashKeyInteger, 4096}, ModelCase{HashKeyInteger | HashFlagAtomic, 2},
                    ModelCase{HashKeyString | HashFlagCopyKey, 256},
                    ModelCase{HashKeyStringNoCase | HashFlagCopyKey, 16},
                    ModelCase{HashKeyString | HashFlagCopyKey | HashFlagAtomic, 128}));

TEST(HashTableAtomic, ConcurrentWritersAgree)
{
   constexpr int kThreads = 8;
   constexpr uintptr_t kKeys = 2000;
   HashTable *ht = HashTable_Alloc(64, HashKeyInteger | HashFlagAtomic, nullptr);
   std::atomic<int> inserted{0};
   std::vector<std::vector<uintptr_t>> seen(kThreads, std::vector<uintptr_t>(kKeys));
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (uintptr_t k = 0; k < kKeys; k++) {
            // Every thread offers its own value; all must see the single winner.
            uintptr_t mine = k * 16 + static_cast<uintptr_t>(t) + 1;
            void *now = HashTable_LookupOrInsert(ht, intKey(k), val(mine));
            if (now == val(mine)) {
               inserted++;
            }
            seen[t][k] = reinterpret_cast<uintptr_t>(now);
            void *v = nullptr;
            EXPECT_TRUE(HashTable_Lookup(ht, intKey(k), &v));
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(inserted.load(), static_cast<int>(kKeys));
   EXPECT_EQ(HashTable_GetNumElements(ht), kKeys);
   for (uintptr_t k = 0; k < kKeys; k++) {
      for (int t = 1; t < kThreads; t++) {
         ASSERT_EQ(seen[t][k], seen[0][k]) << k;
      }
   }
   HashTable_FreeUnsafe(ht);
}

// A counter bumped by compare-and-swap through ReplaceIfEqual never loses an increment.
TEST(HashTableAtomic, ReplaceIfEqualIsACompareAndSwap)
{
   constexpr int kThreads = 8;
   constexpr int kIncrements = 2000;
   HashTable *ht = HashTable_Alloc(16, HashKeyString | HashFlagCopyKey | HashFlagAtomic, nullptr);
   HashTable_Insert(ht, "counter", val(0));
   std::vector<std::thread> threads;
   std::atomic<int> replaced{0};
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < kIncrements; i++) {
            for (;;) {
               void *cur = nullptr;
               HashTable_Lookup(ht, "counter", &cur);
               auto n = reinterpret_cast<uintptr_t>(cur);
               if (HashTable_ReplaceIfEqual(ht, "counter", cur, val(n + 1))) {
                  break;
               }
            }
            // Independent keys exercise concurrent head swaps.
            char key[32];
            snprintf(key, sizeof key, "k%d", i);
            if (!HashTable_ReplaceOrInsert(ht, key, val(1))) {
               replaced++;
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   void *v = nullptr;
   ASSERT_TRUE(HashTable_Lookup(ht, "counter", &v));
   EXPECT_EQ(reinterpret_cast<uintptr_t>(v), uintptr_t{kThreads * kIncrements});
   EXPECT_EQ(replaced.load(), kIncrements);
   EXPECT_EQ(HashTable_GetNumElements(ht), size_t{kIncrements + 1});
   HashTable_FreeUnsafe(ht);
}

TEST(HashTableAtomic, AllocOnceInstallsOneTable)
{
   constexpr int kThreads = 8;
   HashTable *slot = nullptr;
   std::vector<HashTable *> got(kThreads);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         got[t] = HashTable_AllocOnce(&slot, 16, HashKeyInteger | HashFlagAtomic, nullptr);
         HashTable_Insert(got[t], intKey(static_cast<uintptr_t>(t)), val(1));
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   for (HashTable *h : got) {
      EXPECT_EQ(h, slot);
   }
   EXPECT_EQ(HashTable_GetNumElements(slot), size_t{kThreads});
   EXPECT_EQ(HashTable_AllocOnce(&slot, 16, HashKeyInteger, nullptr), slot);
   HashTable_FreeUnsafe(slot);
}

TEST(HashTableDeathTest, BucketCountMustBeAPowerOfTwoAboveOne)
{
   for (uint32_t n : {48u, 0u, 1u, 3u}) {
      EXPECT_DEATH(HashTable_Alloc(n, HashKeyString, nullptr),
                   "PANIC: HashTable_Alloc only takes powers of 2 \n")
          << n;
   }
}

TEST(HashTableDeathTest, UnknownKeyTypeStops)
{
   HashTable *ht = HashTable_Alloc(16, 5, nullptr);
   EXPECT_DEATH(HashTable_Lookup(ht, "x", nullptr), "NOT_REACHED lib/misc/hashTable\\.cpp:");
   HashTable_Free(ht);
}

} // namespace
