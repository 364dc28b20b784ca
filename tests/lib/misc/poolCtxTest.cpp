// The lock-free buffer pool: recycling, counting and concurrent use.

#include "poolCtx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Exercises a pool that keeps released buffers on a list threaded through the buffers themselves,
// with count giving its length. One thread first checks that the last buffer released is the first
// reused; then eight threads take and return buffers, and the list is walked once they have
// finished. PoolCtx_Init comes first and PoolCtx_FreeAll last, when the buffers are back.
TEST(PoolCtx, ReleasedBufferComesBack)
{
   PoolCtx pool;
   PoolCtx_Init(&pool, 64);
   void *a = PoolCtx_Get(&pool);
   memset(a, 0x5A, 64);
   EXPECT_EQ(pool.count, 0);
   PoolCtx_Release(a);
   EXPECT_EQ(pool.count, 1);
   EXPECT_EQ(PoolCtx_Get(&pool), a);
   EXPECT_EQ(pool.count, 0);
   void *b = PoolCtx_Get(&pool);
   EXPECT_NE(b, a);
   PoolCtx_Release(a);
   PoolCtx_Release(b);
   EXPECT_EQ(pool.count, 2);
   EXPECT_EQ(PoolCtx_Get(&pool), b) << "last released first";
   EXPECT_EQ(PoolCtx_Get(&pool), a);
   PoolCtx_Release(a);
   PoolCtx_Release(b);
   PoolCtx_Release(nullptr);
   PoolCtx_FreeAll(&pool);
   EXPECT_EQ(pool.count, 0);
   EXPECT_EQ(pool.freeList, nullptr);
}

TEST(PoolCtx, ConcurrentUseNeverHandsOutABufferTwice)
{
   PoolCtx pool;
   PoolCtx_Init(&pool, sizeof(int));
   constexpr int kThreads = 8;
   constexpr int kRounds = 20000;
   std::atomic<int> doubleUse{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kRounds; i++) {
            auto *p = static_cast<std::atomic<int> *>(PoolCtx_Get(&pool));
            // A buffer carries its holder's mark only while it is out; new buffers hold garbage.
            constexpr int kMark = 0x5EED0000;
            if ((p->exchange(kMark + t) & 0xFFFF0000) == kMark) {
               doubleUse++;
            }
            // The mark must go before the release; otherwise the next holder could find it and
            // count a double use.
            p->store(0);
            PoolCtx_Release(p);
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(doubleUse.load(), 0);
   std::set<void *> distinct;
   int pooled = 0;
   // The first pointer-sized word of a free buffer holds the address of the next. The walk has no
   // guard against other threads, so it must follow the joins.
   for (void *b = pool.freeList; b != nullptr; b = *static_cast<void **>(b)) {
      distinct.insert(b);
      pooled++;
   }
   EXPECT_EQ(pooled, static_cast<int>(distinct.size()));
   EXPECT_EQ(pooled, pool.count);
   PoolCtx_FreeAll(&pool);
}

} // namespace
