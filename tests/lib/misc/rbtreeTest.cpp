// Red-black trees against std::multimap, on the process heap and inside a movable region.

#include "rbtree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<int32_t> keysInOrder(const RbtInt32 *t)
{
   std::vector<int32_t> keys;
   for (RbtInt32Node *n = RbtInt32_First(t); n != nullptr; n = RbtInt32_Next(t, n)) {
      keys.push_back(n->key);
   }
   return keys;
}

// Checks the red-black invariants from node down; the black height, or -1 on a violation.
int blackHeight(const RbtInt32 *t, RbtLink link)
{
   const RbtTreeData *d = t->data;
   if (link == d->nil) {
      return 1;
   }
   const auto *n = reinterpret_cast<const RbtInt32Node *>(t->pool.base + link);
   const auto *l = reinterpret_cast<const RbtInt32Node *>(t->pool.base + n->left);
   const auto *r = reinterpret_cast<const RbtInt32Node *>(t->pool.base + n->right);
   if (n->color == 1 && (l->color == 1 || r->color == 1)) {
      return -1;
   }
   if ((n->left != d->nil && l->parent != link) || (n->right != d->nil && r->parent != link)) {
      return -1;
   }
   const int hl = blackHeight(t, n->left);
   const int hr = blackHeight(t, n->right);
   if (hl < 0 || hl != hr) {
      return -1;
   }
   return hl + (n->color == 0 ? 1 : 0);
}

TEST(RbtInt32, EmptyAndSmallTrees)
{
   RbtInt32 *t = RbtInt32_AllocTree();
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(RbtInt32_First(t), nullptr);
   EXPECT_EQ(RbtInt32_Prev(t, nullptr), nullptr);
   EXPECT_EQ(RbtInt32_LowerBound(t, 1), nullptr);
   for (int32_t k : {5, 1, 3}) {
      RbtInt32_Insert(t, k, nullptr);
   }
   EXPECT_EQ(RbtInt32_First(t)->key, 1);
   EXPECT_EQ(RbtInt32_Prev(t, nullptr)->key, 5);
   EXPECT_EQ(RbtInt32_GetSize(t), 3u);
   RbtInt32_FreeTree(t);
   RbtInt32_FreeTree(nullptr);
}

TEST(RbtInt32, EqualKeysKeepInsertionOrderAndBounds)
{
   RbtInt32 *t = RbtInt32_AllocTree();
   char a, b, c;
   RbtInt32_Insert(t, 7, &a);
   RbtInt32_Insert(t, 7, &b);
   RbtInt32_Insert(t, 7, &c);
   std::vector<void *> order;
   for (RbtInt32Node *n = RbtInt32_First(t); n; n = RbtInt32_Next(t, n)) {
      order.push_back(n->value);
   }
   EXPECT_EQ(order, (std::vector<void *>{&a, &b, &c}));
   EXPECT_EQ(RbtInt32_LowerBound(t, 7)->value, &a);
   RbtInt32_Clear(t);
   EXPECT_EQ(RbtInt32_GetSize(t), 0u);

   RbtInt32Node *n5 = RbtInt32_Insert(t, 5, nullptr);
   RbtInt32_Insert(t, 7, nullptr);
   RbtInt32_Insert(t, 7, nullptr);
   RbtInt32Node *n9 = RbtInt32_Insert(t, 9, nullptr);
   EXPECT_EQ(RbtInt32_UpperBound(t, 7), n9);
   EXPECT_EQ(RbtInt32_UpperBound(t, 9), nullptr);
   EXPECT_EQ(RbtInt32_LowerBound(t, 8), n9);
   EXPECT_EQ(RbtInt32_LowerBound(t, 10), nullptr);
   EXPECT_EQ(RbtInt32_LowerBound(t, -100), n5);
   RbtInt32_RemoveRange(t, n5, n9);
   EXPECT_EQ(keysInOrder(t), std::vector<int32_t>{9});
   RbtInt32_RemoveRange(t, RbtInt32_First(t), nullptr);
   EXPECT_EQ(RbtInt32_GetSize(t), 0u);
   RbtInt32_FreeTree(t);
}

std::vector<void *> freed;
void recordFree(void *v) { freed.push_back(v); }
std::vector<void *> mpFreed;
void recordMpFree(MemPool *, void *v) { mpFreed.push_back(v); }

TEST(RbtInt32, FreeFunctionsAndCallerNodes)
{
   freed.clear();
   mpFreed.clear();
   RbtInt32 *t = RbtInt32_AllocTree();
   int v1 = 1, v2 = 2;
   EXPECT_EQ(RbtInt32_SetFreeValFn(t, recordFree), nullptr);
   RbtInt32_Remove(t, RbtInt32_Insert(t, 1, &v1));
   EXPECT_EQ(freed, std::vector<void *>{&v1});
   EXPECT_EQ(RbtInt32_SetMpFreeValFn(t, recordMpFree), nullptr);
   EXPECT_EQ(t->freeValFn, nullptr);
   RbtInt32_Remove(t, RbtInt32_Insert(t, 2, &v2));
   EXPECT_EQ(freed.size(), 1u) << "the plain function was replaced";
   EXPECT_EQ(mpFreed, std::vector<void *>{&v2});

   // A caller's node is not freed and can go in again.
   RbtInt32Node mine;
   memset(&mine, 0xA5, sizeof mine);
   EXPECT_EQ(RbtInt32_InsertNoAlloc(t, &mine, 42, &v1), &mine);
   EXPECT_EQ(mine.ownedByTree, 0);
   RbtInt32_Remove(t, &mine);
   EXPECT_EQ(RbtInt32_InsertNoAlloc(t, &mine, 43, &v1), &mine);
   EXPECT_EQ(RbtInt32_Find(t, 43), &mine);
   RbtInt32_Remove(t, &mine);
   RbtInt32_FreeTree(t);
}

TEST(RbtInt32, CallerHeaderAndSentinelAreNotFreed)
{
   RbtInt32 header;
   MemPool_InitOnStdHeap(&header.pool);
   RbtInt32Node sentinel;
   ASSERT_TRUE(RbtInt32_CreateTreeData(&header, &sentinel));
   EXPECT_EQ(header.ownsHeader, 0);
   EXPECT_EQ(header.data->ownsNil, 0u);
   for (int i = 0; i < 50; i++) {
      RbtInt32_Insert(&header, i % 7, nullptr);
   }
   EXPECT_EQ(blackHeight(&header, header.data->root) > 0, true);
   RbtInt32_FreeTree(&header); // freeing either stack object would be an ASan report
   EXPECT_EQ(sentinel.parent, reinterpret_cast<RbtLink>(&sentinel));
}

TEST(RbtInt32, RandomOperationsMatchMultimap)
{
   std::mt19937 rng(1234);
   RbtInt32 *t = RbtInt32_AllocTree();
   std::multimap<int32_t, RbtInt32Node *> model;
   for (int step = 0; step < 20000; step++) {
      const int op = static_cast<int>(rng() % 10);
      const int32_t key = static_cast<int32_t>(rng() % 200) - 100;
      if (op < 5) {
         RbtInt32Node *n = RbtInt32_Insert(t, key, nullptr);
         model.emplace(key, n);
      } else if (op < 7 && !model.empty()) {
         // Remove the first node, as the channel scheduler does.
         ASSERT_EQ(RbtInt32_First(t), model.begin()->second);
         RbtInt32_Remove(t, model.begin()->second);
         model.erase(model.begin());
      } else if (op < 9) {
         auto lb = model.lower_bound(key);
         RbtInt32Node *got = RbtInt32_LowerBound(t, key);
         ASSERT_EQ(got, lb == model.end() ? nullptr : lb->second);
         auto ub = model.upper_bound(key);
         ASSERT_EQ(RbtInt32_UpperBound(t, key), ub == model.end() ? nullptr : ub->second);
         RbtInt32Node *f = RbtInt32_Find(t, key);
         ASSERT_EQ(f != nullptr, model.count(key) > 0);
         if (f != nullptr) {
            ASSERT_EQ(f->key, key);
         }
      } else if (!model.empty()) {
         // Remove an arbitrary node held by the model.
         auto it = model.begin();
         std::advance(it, static_cast<long>(rng() % model.size()));
         RbtInt32_Remove(t, it->second);
         model.erase(it);
      }
      ASSERT_EQ(RbtInt32_GetSize(t), model.size());
      if (step % 500 == 0) {
         ASSERT_GT(blackHeight(t, t->data->root), 0) << "invariants broken at step " << step;
         std::vector<RbtInt32Node *> walk;
         for (RbtInt32Node *n = RbtInt32_First(t); n; n = RbtInt32_Next(t, n)) {
            walk.push_back(n);
         }
         std::vector<RbtInt32Node *> expected;
         for (auto &kv : model) {
            expected.push_back(kv.second);
         }
         ASSERT_EQ(walk, expected);
         std::vector<RbtInt32Node *> back;
         for (RbtInt32Node *n = RbtInt32_Prev(t, nullptr); n; n = RbtInt32_Prev(t, n)) {
            back.insert(back.begin(), n);
         }
         ASSERT_EQ(back, expected);
      }
   }
   RbtInt32_FreeTree(t);
}

TEST(RbtInt32, SwapExchangesContents)
{
   RbtInt32 *a = RbtInt32_AllocTree();
   RbtInt32 *b = RbtInt32_AllocTree();
   RbtInt32_Insert(a, 1, nullptr);
   RbtInt32_Insert(a, 2, nullptr);
   RbtInt32_Insert(b, 9, nullptr);
   RbtInt32_Swap(a, b);
   EXPECT_EQ(keysInOrder(a), std::vector<int32_t>{9});
   EXPECT_EQ(keysInOrder(b), (std::vector<int32_t>{1, 2}));
   RbtInt32_FreeTree(a);
   RbtInt32_FreeTree(b);
}

TEST(RbtVoidPtr, UnsignedOrder)
{
   RbtVoidPtr *t = RbtVoidPtr_AllocTree();
   for (uintptr_t k : {uintptr_t{5}, UINTPTR_MAX, uintptr_t{0}, uintptr_t{1} << 63}) {
      RbtVoidPtr_Insert(t, k, nullptr);
   }
   std::vector<uintptr_t> keys;
   for (RbtVoidPtrNode *n = RbtVoidPtr_First(t); n; n = RbtVoidPtr_Next(t, n)) {
      keys.push_back(n->key);
   }
   EXPECT_EQ(keys, (std::vector<uintptr_t>{0, 5, uintptr_t{1} << 63, UINTPTR_MAX}));
   RbtVoidPtr_FreeTree(t);
}

std::vector<std::string> stringKeys(const RBT *t)
{
   std::vector<std::string> keys;
   for (RBTNode *n = RBT_First(t); n; n = RBT_Next(t, n)) {
      keys.emplace_back(RBT_Key(t, n));
   }
   return keys;
}

TEST(RBT, SignedByteOrderAndCopiedKeys)
{
   RBT *t = RBT_AllocTree();
   std::string scratch = "b";
   RBT_Insert(t, scratch.c_str(), nullptr);
   scratch = "zzzz"; // the tree holds its own copy
   RBT_Insert(t, "a", nullptr);
   RBT_Insert(t, "ab", nullptr);
   EXPECT_EQ(stringKeys(t), (std::vector<std::string>{"a", "ab", "b"}));
   RBT_Insert(t, "\xc3\xa9", nullptr);
   RBT_Insert(t, "a\xc3", nullptr);
   EXPECT_EQ(stringKeys(t), (std::vector<std::string>{"\xc3\xa9", "a\xc3", "a", "ab", "b"}));
   EXPECT_EQ(std::string(RBT_Key(t, RBT_LowerBound(t, "aa"))), "ab");
   EXPECT_EQ(RBT_Find(t, "c"), nullptr);
   EXPECT_NE(RBT_Find(t, "a\xc3"), nullptr);
   RBT_FreeTree(t);
}

TEST(RBT, RandomStringsMatchSignedByteModel)
{
   auto less = [](const std::string &x, const std::string &y) {
      // Signed bytes with the NUL taking part: a prefix sorts by the sign of the next byte.
      const size_t n = std::min(x.size(), y.size()) + 1;
      for (size_t i = 0; i < n; i++) {
         const auto a = static_cast<signed char>(i < x.size() ? x[i] : 0);
         const auto b = static_cast<signed char>(i < y.size() ? y[i] : 0);
         if (a != b) {
            return a < b;
         }
      }
      return false;
   };
   std::multimap<std::string, RBTNode *, decltype(less)> model(less);
   std::mt19937 rng(99);
   RBT *t = RBT_AllocTree();
   const char alphabet[] = {'a', 'b', '\x7f', '\x80', '\xc3', '\xff'};
   for (int i = 0; i < 3000; i++) {
      std::string k;
      for (size_t len = rng() % 5; len > 0; len--) {
         k.push_back(alphabet[rng() % sizeof alphabet]);
      }
      if (rng() % 3 == 0 && !model.empty()) {
         auto it = model.lower_bound(k);
         RBTNode *got = RBT_LowerBound(t, k.c_str());
         ASSERT_EQ(got, it == model.end() ? nullptr : it->second);
         if (it != model.end()) {
            RBT_Remove(t, it->second);
            model.erase(it);
         }
      } else {
         model.emplace(k, RBT_Insert(t, k.c_str(), nullptr));
      }
   }
   std::vector<std::string> expected;
   for (auto &kv : model) {
      expected.push_back(kv.first);
   }
   EXPECT_EQ(stringKeys(t), expected);
   RBT_FreeTree(t);
}

TEST(RbtInt32, TreeInsideARegionSurvivesAMove)
{
   // Links are offsets, so a copy of the region at another address is the same tree.
   std::vector<unsigned char> region(16384);
   MemPool pool;
   MemPool_InitOnSimpleHeap(&pool, region.data(), region.size());
   RbtInt32 *t = RbtInt32_AllocTreeEx(&pool);
   ASSERT_NE(t, nullptr);
   for (int32_t k = 0; k < 100; k++) {
      ASSERT_NE(RbtInt32_Insert(t, (k * 37) % 101, nullptr), nullptr);
   }
   const size_t headerOffset = reinterpret_cast<unsigned char *>(t) - region.data();
   const size_t dataOffset = reinterpret_cast<unsigned char *>(t->data) - region.data();
   std::vector<unsigned char> moved = region;
   auto *t2 = reinterpret_cast<RbtInt32 *>(moved.data() + headerOffset);
   t2->pool.base = reinterpret_cast<uintptr_t>(moved.data());
   t2->data = reinterpret_cast<RbtTreeData *>(moved.data() + dataOffset);
   EXPECT_EQ(keysInOrder(t2), keysInOrder(t));
   EXPECT_EQ(keysInOrder(t2).size(), 100u);

   // The region runs out: insertion reports it and changes nothing.
   size_t inserted = 100;
   while (RbtInt32_Insert(t, 5, nullptr) != nullptr) {
      inserted++;
      ASSERT_LT(inserted, 10000u);
   }
   EXPECT_EQ(RbtInt32_GetSize(t), inserted);
   EXPECT_GT(blackHeight(t, t->data->root), 0);
   RbtInt32_FreeTree(t);
   EXPECT_EQ(SH_Alloc(region.data(), 16384 - 96), region.data() + 64) << "everything came back";
}

} // namespace
