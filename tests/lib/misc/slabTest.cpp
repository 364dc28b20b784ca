// Slabs: hand-out order, exhaustion, the safe free's address check, concurrent use.

#include "slab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Slab, HandsOutInAddressOrderThenNull)
{
   Slab *slab = Slab_Create(24, 2);
   ASSERT_NE(slab, nullptr);
   auto *a = static_cast<unsigned char *>(Slab_Alloc(slab));
   auto *b = static_cast<unsigned char *>(Slab_Alloc(slab));
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(b, a + 24 + 8);
   EXPECT_EQ(Slab_Alloc(slab), nullptr);
   EXPECT_EQ(std::vector<unsigned char>(a, a + 24), std::vector<unsigned char>(24, 0));
   Slab_Free(slab, b);
   EXPECT_EQ(Slab_Alloc(slab), b);
   Slab_Destroy(slab);
}

TEST(Slab, SafeFreeTakesOnlyItsObjects)
{
   Slab *slab = Slab_Create(16, 4);
   auto *first = static_cast<unsigned char *>(Slab_Alloc(slab));
   void *outside = malloc(16);
   struct Case {
      const char *what;
      void *addr;
      bool taken;
   } const cases[] = {
      {"a heap block", outside, false},
      {"inside an object", first + 4, false},
      {"a slot link", first - 8, false},
      {"the slab header", reinterpret_cast<unsigned char *>(slab) + 8, false},
      {"one past the last slot", first + 4 * 24, false},
      {"its own object", first, true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Slab_SafeFree(slab, c.addr), c.taken) << c.what;
   }
   free(outside);
   EXPECT_EQ(Slab_Alloc(slab), first) << "the freed object is at the front again";
   Slab_Destroy(slab);
}

TEST(Slab, RefusesImpossibleGeometry)
{
   EXPECT_EQ(Slab_Create(16, 0), nullptr);
   EXPECT_EQ(Slab_Create(-1, 4), nullptr);
   EXPECT_EQ(Slab_Create(INT32_MAX, 2), nullptr);
   Slab *empty = Slab_Create(0, 1);
   ASSERT_NE(empty, nullptr);
   EXPECT_NE(Slab_Alloc(empty), nullptr);
   Slab_Destroy(empty);
}

TEST(Slab, ConcurrentAllocAndFree)
{
   Slab *slab = Slab_Create(64, 128);
   std::vector<std::thread> threads;
   std::vector<std::vector<void *>> got(8);
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < 2000; i++) {
            void *o = Slab_Alloc(slab);
            if (o == nullptr) {
               continue;
            }
            memset(o, t, 64);
            if (i % 2 == 0) {
               Slab_Free(slab, o);
            } else {
               got[t].push_back(o);
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   std::set<void *> distinct;
   size_t total = 0;
   for (auto &v : got) {
      distinct.insert(v.begin(), v.end());
      total += v.size();
   }
   EXPECT_EQ(distinct.size(), total) << "an object was handed out twice";
   EXPECT_EQ(total, 128u);
   Slab_Destroy(slab);
}

} // namespace
