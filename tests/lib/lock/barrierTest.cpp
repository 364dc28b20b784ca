// Barriers across threads: nobody leaves a generation before all have entered, and the same
// threads pass again at once.

#include "userlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Runs real threads against one barrier and checks what they see on the far side. In the first
// test every thread adds itself to a per-generation counter before entering, so a smaller count
// after leaving means the barrier opened early. The second test lets several threads race to fill
// one slot and then meet at the barrier they got. The last destroys a barrier with a thread still
// inside and expects a panic.
TEST(BarrierTest, ThreadsPassTogetherGenerationAfterGeneration)
{
   constexpr int kThreads = 3;
   constexpr int kGenerations = 200;
   MXUserBarrier *barrier = MXUser_CreateBarrier("three", 0, kThreads);
   std::vector<std::atomic<int>> arrived(kGenerations);
   std::atomic<int> early{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
         for (int g = 0; g < kGenerations; g++) {
            // Must come before the enter call: only then does a count of 3 after leaving prove
            // that the other two had arrived.
            arrived[g]++;
            MXUser_EnterBarrier(barrier);
            if (arrived[g].load() != kThreads) {
               early++;
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(early.load(), 0);
   MXUser_DestroyBarrier(barrier);
   MXUser_DestroyBarrier(nullptr);
}

TEST(BarrierTest, RacingSingletonCreatorsGetOneBarrier)
{
   MXUserBarrier *slot = nullptr;
   std::vector<MXUserBarrier *> got(4);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < got.size(); i++) {
      threads.emplace_back([&, i] {
         got[i] = MXUser_CreateSingletonBarrier(&slot, "single", 0, 4);
         // The barrier is made for 4, so this returns only when all four threads entered the same
         // one; a thread given a different barrier would hang here.
         MXUser_EnterBarrier(got[i]);
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   for (MXUserBarrier *barrier : got) {
      EXPECT_EQ(barrier, slot);
   }
   MXUser_DestroyBarrier(slot);
}

TEST(BarrierDeathTest, DestroyWhileAThreadWaitsStops)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The barrier needs two threads and gets one, so the waiter stays inside. It is detached
   // because a join would block, and the sleep gives it time to enter before the destroy.
   EXPECT_DEATH(
       {
          MXUserBarrier *barrier = MXUser_CreateBarrier("waiting", 0, 2);
          std::thread waiter([&] { MXUser_EnterBarrier(barrier); });
          waiter.detach();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          MXUser_DestroyBarrier(barrier);
       },
       "PANIC: MXUser_DestroyBarrier: Attempted destroy on barrier while in use");
}

} // namespace
