// Condition variables across threads: a wait releases a recursively held lock completely and
// restores its depth; misuse stops the process.

#include "userlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Checks that waiting gives a lock up and hands it back, for both the recursive and the exclusive
// kind. Shared flags are read and written under the lock, and waits that depend on a flag sit in a
// loop which tests it again after waking. Condition variables are created from a lock, must be
// waited on with that same lock, and are destroyed before it here.
TEST(CondVarTest, WaitReleasesARecursiveLockCompletelyAndRestoresIt)
{
   MXUserRecLock *lock = MXUser_CreateRecLock("cvRec", 0);
   MXUserCondVar *condVar = MXUser_CreateCondVarRecLock(lock);
   bool ready = false;   // guarded by lock
   bool otherIn = false; // guarded by lock

   MXUser_AcquireRecLock(lock);
   // The second acquisition makes the depth 2. A wait that gave up just one level would leave the
   // other thread blocked and the test hanging.
   MXUser_AcquireRecLock(lock);
   std::thread other([&] {
      MXUser_AcquireRecLock(lock); // possible only while the waiter is waiting
      otherIn = true;
      ready = true;
      MXUser_SignalCondVar(condVar);
      MXUser_ReleaseRecLock(lock);
   });
   // The lock was taken before the other thread started, so ready is still false at the first
   // check and at least one wait takes place. The loop also covers a wake without a signal.
   while (!ready) {
      MXUser_WaitCondVarRecLock(lock, condVar);
   }
   EXPECT_TRUE(otherIn);
   other.join();

   // Held twice again: one release leaves it held.
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
   // Goes from depth 2 to 1. Had the wait restored only one level, this release would free the
   // lock and the next check would fail.
   MXUser_ReleaseRecLock(lock);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
   bool acquiredByOther = true;
   // Starts from true, so the expectation holds only if the thread really stored a failed try. The
   // join ends the thread before the variable is read.
   std::thread([&] { acquiredByOther = MXUser_TryAcquireRecLock(lock); }).join();
   EXPECT_FALSE(acquiredByOther);
   MXUser_ReleaseRecLock(lock);
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));

   MXUser_DestroyCondVar(condVar);
   MXUser_DestroyRecLock(lock);
}

TEST(CondVarTest, BroadcastWakesEveryWaiterOfAnExclusiveLock)
{
   MXUserExclLock *lock = MXUser_CreateExclLock("cvExcl", 0);
   MXUserCondVar *condVar = MXUser_CreateCondVarExclLock(lock);
   constexpr int kWaiters = 4;
   int waiting = 0; // guarded by lock
   bool go = false; // guarded by lock
   std::atomic<int> woken{0};
   std::vector<std::thread> threads;
   for (int i = 0; i < kWaiters; i++) {
      threads.emplace_back([&] {
         MXUser_AcquireExclLock(lock);
         waiting++;
         while (!go) {
            MXUser_WaitCondVarExclLock(lock, condVar);
         }
         woken++;
         MXUser_ReleaseExclLock(lock);
      });
   }
   // Polls under the lock until all four have counted themselves. A waiter lets go of the lock
   // only inside its wait while go is false, so seeing 4 here means that all of them are waiting
   // and the broadcast can reach them.
   for (;;) {
      MXUser_AcquireExclLock(lock);
      // Copied to a local because waiting may be read only under the lock, while the result is
      // needed again after the release.
      const bool all = waiting == kWaiters;
      if (all) {
         go = true;
         MXUser_BroadcastCondVar(condVar);
      }
      MXUser_ReleaseExclLock(lock);
      if (all) {
         break;
      }
      std::this_thread::yield();
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // The joins above already hang if a waiter is missed; the count confirms that each passed the
   // loop once.
   EXPECT_EQ(woken.load(), kWaiters);
   MXUser_DestroyCondVar(condVar);
   MXUser_DestroyExclLock(lock);
}

TEST(CondVarTest, TimedWaitReturnsWithTheLockHeld)
{
   MXUserExclLock *lock = MXUser_CreateExclLock("cvTimed", 0);
   MXUserCondVar *condVar = MXUser_CreateCondVarExclLock(lock);
   MXUser_AcquireExclLock(lock);
   // Nobody signals, so the wait ends by its time limit. No loop is needed, since the lock must be
   // held again whatever ended the wait.
   MXUser_TimedWaitCondVarExclLock(lock, condVar, 5);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(lock));
   MXUser_ReleaseExclLock(lock);

   MXUserRecLock *rec = MXUser_CreateRecLock("cvTimedRec", 0);
   MXUserCondVar *recVar = MXUser_CreateCondVarRecLock(rec);
   MXUser_AcquireRecLock(rec);
   // A limit of zero is the edge case: the call must still come back with the lock held.
   MXUser_TimedWaitCondVarRecLock(rec, recVar, 0);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(rec));
   MXUser_ReleaseRecLock(rec);

   MXUser_DestroyCondVar(nullptr);
   MXUser_DestroyCondVar(condVar);
   MXUser_DestroyCondVar(recVar);
   MXUser_DestroyExclLock(lock);
   MXUser_DestroyRecLock(rec);
}

TEST(CondVarDeathTest, WaitWithAnotherLocksCondVarStops)
{
   // The wait compares its lock with the one the condition variable was made from. The message
   // names both, first the lock passed in and then the owner, with the varying address matched by
   // a pattern.
   EXPECT_DEATH(
       {
          MXUserExclLock *mine = MXUser_CreateExclLock("mine", 0);
          MXUserExclLock *theirs = MXUser_CreateExclLock("theirs", 0);
          MXUserCondVar *condVar = MXUser_CreateCondVarExclLock(theirs);
          MXUser_AcquireExclLock(mine);
          MXUser_WaitCondVarExclLock(mine, condVar);
       },
       "PANIC: MXUserWaitCondVar: invalid use of lock mine with condVar \\(0x.*; theirs\\)");
}

} // namespace
