// The simple heap's exact geometry, a random model run, damaged regions, and the pool descriptors.

#include "memPool.h"
#include "userlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Block {
   uint64_t size, prevSize, nextFree, prevFree;
};

// Block headers may sit on 4-byte boundaries.
Block readBlock(const unsigned char *p)
{
   Block b;
   memcpy(&b, p, sizeof b);
   return b;
}

class SimpleHeap : public testing::Test {
protected:
   void reset(size_t size)
   {
      region_.assign(size, 0xEE);
      ASSERT_EQ(SH_Reset(base(), size), 0);
   }
   unsigned char *base() { return region_.data(); }
   Block blockAt(size_t off) { return readBlock(base() + off); }
   uint64_t firstFree()
   {
      uint64_t v; // the region header's second word
      memcpy(&v, base() + 8, sizeof v);
      return v;
   }
   // Offsets and sizes of the free list in list order.
   std::vector<std::pair<uint64_t, uint64_t>> freeList()
   {
      std::vector<std::pair<uint64_t, uint64_t>> list;
      for (uint64_t off = firstFree(); off != UINT64_MAX && list.size() < 1000;
           off = blockAt(off).nextFree) {
         list.emplace_back(off, blockAt(off).size);
      }
      return list;
   }
   size_t offsetOf(void *p) { return static_cast<unsigned char *>(p) - base(); }

   std::vector<unsigned char> region_;
};

TEST_F(SimpleHeap, ResetGeometry)
{
   std::vector<unsigned char> small(64, 0x11);
   EXPECT_EQ(SH_Reset(small.data(), 64), -1);
   EXPECT_EQ(small, std::vector<unsigned char>(64, 0x11)) << "nothing written";
   reset(1024);
   EXPECT_EQ(freeList(), (std::vector<std::pair<uint64_t, uint64_t>>{{32, 992}}));
}

TEST_F(SimpleHeap, AllocSplitsAndFreeMerges)
{
   reset(1024);
   void *p = SH_Alloc(base(), 10);
   EXPECT_EQ(offsetOf(p), 64u);
   EXPECT_EQ(freeList(), (std::vector<std::pair<uint64_t, uint64_t>>{{76, 948}}));
   EXPECT_EQ(blockAt(76).prevSize, 44u);
   SH_Free(base(), p);
   EXPECT_EQ(freeList(), (std::vector<std::pair<uint64_t, uint64_t>>{{32, 992}}));
   SH_Free(base(), nullptr);
}

TEST_F(SimpleHeap, SplitThreshold)
{
   // A free block of need + 64 bytes is taken whole; one of need + 68 leaves 36 behind.
   for (uint64_t extra : {64u, 68u}) {
      reset(1024);
      const uint64_t need = 992 - extra;
      void *p = SH_Alloc(base(), need);
      ASSERT_NE(p, nullptr);
      if (extra == 64) {
         EXPECT_TRUE(freeList().empty());
         EXPECT_EQ(blockAt(32).size, 992u);
      } else {
         EXPECT_EQ(freeList(), (std::vector<std::pair<uint64_t, uint64_t>>{{32 + need + 32, 36}}));
      }
   }
}

TEST_F(SimpleHeap, LowerAddressedOfTwoFittingBlocksWins)
{
   reset(4096);
   void *a = SH_Alloc(base(), 100);
   void *guard1 = SH_Alloc(base(), 4);
   void *b = SH_Alloc(base(), 100);
   void *guard2 = SH_Alloc(base(), 4);
   SH_Free(base(), a); // list: a, tail
   SH_Free(base(), b); // list: b, a, tail
   ASSERT_EQ(freeList().front().first, offsetOf(b) - 32);
   EXPECT_EQ(SH_Alloc(base(), 100), a);
   (void)guard1;
   (void)guard2;
}

TEST_F(SimpleHeap, Realloc)
{
   reset(1024);
   void *p = SH_Realloc(base(), nullptr, 12);
   ASSERT_NE(p, nullptr);
   memcpy(p, "hello world", 12);
   EXPECT_EQ(SH_Realloc(base(), p, 12), p);
   EXPECT_EQ(SH_Realloc(base(), p, 10), p) << "10 rounds to the same 12-byte payload";
   void *q = SH_Realloc(base(), p, 100);
   ASSERT_NE(q, nullptr);
   EXPECT_STREQ(static_cast<char *>(q), "hello world");
   EXPECT_EQ(SH_Realloc(base(), q, 2000), nullptr) << "too large: the old block stays";
   EXPECT_STREQ(static_cast<char *>(q), "hello world");
   EXPECT_EQ(SH_Realloc(base(), q, 0), nullptr);
   EXPECT_EQ(freeList(), (std::vector<std::pair<uint64_t, uint64_t>>{{32, 992}}));
}

TEST_F(SimpleHeap, RandomModelKeepsBlocksDisjointAndCoalesces)
{
   reset(65536);
   std::mt19937 rng(7);
   std::map<unsigned char *, size_t> live;
   for (int step = 0; step < 5000; step++) {
      if (rng() % 2 == 0 || live.empty()) {
         const size_t size = rng() % 600;
         auto *p = static_cast<unsigned char *>(SH_Alloc(base(), size));
         if (p == nullptr) {
            continue;
         }
         ASSERT_GE(p, base() + 64);
         ASSERT_LE(p + size, base() + region_.size());
         auto next = live.lower_bound(p);
         if (next != live.end()) {
            ASSERT_LE(p + size, next->first) << "overlaps a live block";
         }
         if (next != live.begin()) {
            auto prev = std::prev(next);
            ASSERT_LE(prev->first + prev->second, p) << "overlaps a live block";
         }
         memset(p, step & 0xFF, size);
         live.emplace(p, size);
      } else {
         auto it = live.begin();
         std::advance(it, static_cast<long>(rng() % live.size()));
         SH_Free(base(), it->first);
         live.erase(it);
      }
   }
   for (auto &kv : live) {
      SH_Free(base(), kv.first);
   }
   EXPECT_EQ(freeList(), (std::vector<std::pair<uint64_t, uint64_t>>{{32, 65536 - 32}}));
}

TEST_F(SimpleHeap, DamagedOffsetsAreNeverFollowed)
{
   struct Case {
      const char *what;
      size_t field; // byte offset in the region to overwrite
      uint64_t value;
   } const cases[] = {
      {"first free beyond the region", 8, 1u << 30},
      {"first free inside the header", 8, 8},
      {"block size beyond the region", 32, 1u << 30},
      {"block size below a header", 32, 8},
      {"next free beyond the region", 48, 1u << 30},
      {"next free pointing at itself", 48, 32},
   };
   for (const Case &c : cases) {
      reset(1024);
      memcpy(base() + c.field, &c.value, sizeof c.value);
      void *p = SH_Alloc(base(), 2000);
      EXPECT_EQ(p, nullptr) << c.what;
      p = SH_Alloc(base(), 16);
      if (p != nullptr) {
         EXPECT_GE(static_cast<unsigned char *>(p), base() + 64) << c.what;
         EXPECT_LE(static_cast<unsigned char *>(p) + 16, base() + 1024) << c.what;
         SH_Free(base(), p);
      }
   }
   // A pointer that is not one of the heap's blocks is ignored.
   reset(1024);
   unsigned char outside[64] = {};
   SH_Free(base(), outside + 40);
   SH_Free(base(), base() + 1000);
   EXPECT_EQ(freeList(), (std::vector<std::pair<uint64_t, uint64_t>>{{32, 992}}));
}

TEST(MemPool, SimpleHeapDescriptorReportsExhaustion)
{
   std::vector<unsigned char> region(256);
   MemPool pool;
   ASSERT_TRUE(MemPool_InitOnSimpleHeap(&pool, region.data(), region.size()));
   EXPECT_EQ(pool.base, reinterpret_cast<uintptr_t>(region.data()));
   EXPECT_EQ(pool.context, nullptr);
   auto *z = static_cast<unsigned char *>(pool.calloc(&pool, 4, 8));
   ASSERT_NE(z, nullptr);
   EXPECT_EQ(std::vector<unsigned char>(z, z + 32), std::vector<unsigned char>(32, 0));
   EXPECT_EQ(pool.alloc(&pool, 1000), nullptr);
   EXPECT_EQ(pool.calloc(&pool, SIZE_MAX, 2), nullptr);
   pool.free(&pool, z);
   // Size 0 attaches to the heap already laid out.
   MemPool again;
   MemPool_InitOnSimpleHeap(&again, region.data(), 0);
   EXPECT_NE(again.alloc(&again, 150), nullptr);
}

TEST(MemPoolDeathTest, StdHeapStopsOnExhaustion)
{
   MemPool pool;
   ASSERT_TRUE(MemPool_InitOnStdHeap(&pool));
   EXPECT_EQ(pool.base, 0u);
   pool.free(&pool, pool.alloc(&pool, 16));
   EXPECT_DEATH(pool.alloc(&pool, SIZE_MAX / 2), "Out of memory trying to allocate 9223372036854775807 bytes\\.");
   EXPECT_DEATH(pool.calloc(&pool, SIZE_MAX / 2, 4),
                "MemPoolStdHeapCalloc: integer overflow \\(9223372036854775807, 4");
   EXPECT_DEATH(pool.realloc(&pool, nullptr, SIZE_MAX / 2), "Out of memory");
}

TEST(MemPool, SharedHeapSerializesThreads)
{
   std::vector<unsigned char> region(1 << 20);
   MXUserExclLock *lock = MXUser_CreateExclLock("sharedHeapTest", 0xff000000);
   MemPool pool;
   ASSERT_TRUE(MemPool_InitOnSharedHeap(&pool, region.data(), region.size(), lock));
   EXPECT_EQ(pool.context, lock);
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&pool, t] {
         std::vector<unsigned char *> mine;
         for (int i = 0; i < 500; i++) {
            auto *p = static_cast<unsigned char *>(pool.calloc(&pool, 1, 40));
            memset(p, t, 40);
            mine.push_back(p);
            if (i % 3 == 0) {
               p = mine.front();
               for (int k = 0; k < 40; k++) {
                  ASSERT_EQ(p[k], t) << "another thread wrote into this block";
               }
               pool.free(&pool, p);
               mine.erase(mine.begin());
            }
         }
         for (unsigned char *p : mine) {
            pool.free(&pool, p);
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(SH_Alloc(region.data(), region.size() - 64), region.data() + 64)
      << "every block came back and merged";
   MXUser_DestroyExclLock(lock);
}

TEST(MemPoolDeathTest, SharedHeapStopsOnExhaustion)
{
   std::vector<unsigned char> region(256);
   MXUserExclLock *lock = MXUser_CreateExclLock("sharedHeapTest", 0xff000000);
   MemPool pool;
   MemPool_InitOnSharedHeap(&pool, region.data(), region.size(), lock);
   EXPECT_DEATH(pool.alloc(&pool, 1000), "Out of memory trying to allocate 1000 bytes\\.");
   EXPECT_DEATH(pool.realloc(&pool, nullptr, 1000), "Out of memory");
   EXPECT_EQ(pool.realloc(&pool, pool.alloc(&pool, 8), 0), nullptr);
   MXUser_DestroyExclLock(lock);
}

} // namespace
