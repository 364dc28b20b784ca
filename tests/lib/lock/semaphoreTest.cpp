// Semaphores across threads: counts, timed and non-blocking downs, destroy while in use.

#include "userlock.h"

#include "log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Checks that a semaphore refuses a down at zero, lets each up satisfy one down, gives racing
// creators one object and panics when destroyed under a waiter. Try and timed downs return whether
// they took a count, while the plain down blocks until it can. The tests therefore supply enough
// ups before or alongside the blocking downs, except where a stuck waiter is the point.
TEST(SemaphoreTest, EmptySemaphoreRefusesWithoutBlocking)
{
   MXUserSemaphore *sema = MXUser_CreateSemaphore("empty", 0);
   EXPECT_FALSE(MXUser_TryDownSemaphore(sema));
   EXPECT_FALSE(MXUser_TimedDownSemaphore(sema, 0));
   EXPECT_FALSE(MXUser_TimedDownSemaphoreNS(sema, 1000));
   MXUser_UpSemaphore(sema);
   EXPECT_TRUE(MXUser_TimedDownSemaphore(sema, 0));
   // Two ups make the count 2: the try takes one, the blocking down takes the other without
   // waiting, and the last try finds 0.
   MXUser_UpSemaphore(sema);
   MXUser_UpSemaphore(sema);
   EXPECT_TRUE(MXUser_TryDownSemaphore(sema));
   MXUser_DownSemaphore(sema);
   EXPECT_FALSE(MXUser_TryDownSemaphore(sema));
   MXUser_DestroySemaphore(sema);
   MXUser_DestroySemaphore(nullptr);
}

TEST(SemaphoreTest, EveryUpIsTakenOnceAcrossThreads)
{
   MXUserSemaphore *sema = MXUser_CreateSemaphore(nullptr, 0);
   constexpr int kConsumers = 4;
   constexpr int kPerConsumer = 500;
   std::atomic<int> taken{0};
   std::vector<std::thread> consumers;
   for (int i = 0; i < kConsumers; i++) {
      consumers.emplace_back([&, i] {
         for (int n = 0; n < kPerConsumer; n++) {
            // Even consumers block and odd ones retry timed downs, so both kinds compete for the
            // same ups. A timeout must take nothing, or the totals below would not match.
            if (i % 2 == 0) {
               MXUser_DownSemaphore(sema);
            } else {
               while (!MXUser_TimedDownSemaphore(sema, 1000)) {
               }
            }
            taken++;
         }
      });
   }
   // 4 consumers times 500 downs need exactly 2000 ups; one lost up would leave a consumer waiting
   // and the join hanging.
   for (int n = 0; n < kConsumers * kPerConsumer; n++) {
      MXUser_UpSemaphore(sema);
   }
   for (std::thread &consumer : consumers) {
      consumer.join();
   }
   EXPECT_EQ(taken.load(), kConsumers * kPerConsumer);
   EXPECT_FALSE(MXUser_TryDownSemaphore(sema));
   MXUser_DestroySemaphore(sema);
}

TEST(SemaphoreTest, RacingSingletonCreatorsGetOneSemaphore)
{
   MXUserSemaphore *slot = nullptr;
   std::vector<MXUserSemaphore *> got(6);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < got.size(); i++) {
      threads.emplace_back([&, i] { got[i] = MXUser_CreateSingletonSemaphore(&slot, "one", 0); });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   for (MXUserSemaphore *sema : got) {
      EXPECT_EQ(sema, slot);
   }
   MXUser_DestroySemaphore(slot);
}

TEST(SemaphoreDeathTest, DestroyWhileAThreadWaitsStops)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
       {
          Log_SetStderrLevel(0, VLK_LOG_WARNING);
          MXUserSemaphore *sema = MXUser_CreateSemaphore("busy", 0);
          std::thread waiter([&] { MXUser_DownSemaphore(sema); });
          waiter.detach();
          // Give the waiter time to enter its down; the process ends in the destroy.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          MXUser_DestroySemaphore(sema);
       },
       "semaphore @.*name busy.*reference count 1.*"
       "PANIC: MXUser_DestroySemaphore: Attempted destroy on semaphore while in use");
}

} // namespace
