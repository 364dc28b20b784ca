// Events (manual and automatic reset, waits for any or all, closing) and recursive timed locks.

#include "VMEvent.h"
#include "VMMutex.h"
#include "logTestSupport.h"
#include "virtualClock.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

TEST(VMEvent, ManualResetReleasesEveryWaiterAndStaysSet)
{
   // The first argument selects manual reset, the second the initial state.
   VMEvent event(true, false);
   std::vector<std::future<int>> waits;
   for (int i = 0; i < 3; i++) {
      waits.push_back(std::async(std::launch::async, [&event] { return event.Wait(INFINITE); }));
   }
   // Set comes only after all three threads are waiting, so the test covers the release of blocked
   // waiters and not just late arrivals finding the event set.
   ASSERT_TRUE(Eventually([&] { return event.GetWaiterCount() == 3; }));
   EXPECT_TRUE(event.Set());
   for (std::future<int> &w : waits) {
      EXPECT_EQ(0, w.get());
   }
   EXPECT_EQ(0, event.Wait(0));
   EXPECT_TRUE(event.Reset());
   EXPECT_EQ(kWaitTimeout, event.Wait(0));
}

TEST(VMEvent, AutomaticResetReleasesOneWaiterPerSet)
{
   VMEvent event(false, false);
   std::atomic<int> released{0};
   std::vector<std::thread> waiters;
   for (int i = 0; i < 3; i++) {
      waiters.emplace_back([&] {
         EXPECT_EQ(0, event.Wait(INFINITE));
         released++;
      });
   }
   ASSERT_TRUE(Eventually([&] { return event.GetWaiterCount() == 3; }));
   // Each round waits for its release before the next Set, so every signal can be matched to one
   // waiter: after the first Set two are left, then one, then none.
   for (int set = 1; set <= 3; set++) {
      EXPECT_TRUE(event.Set());
      ASSERT_TRUE(Eventually([&] { return released.load() == set; }));
      EXPECT_EQ(size_t(3 - set), event.GetWaiterCount());
   }
   for (std::thread &t : waiters) {
      t.join();
   }
   // Nobody was left to take a signal: none is pending.
   EXPECT_EQ(kWaitTimeout, event.Wait(0));
}

TEST(VMEvent, SignalWithoutWaiterWaitsForTheNextOne)
{
   VMEvent event(false, false);
   EXPECT_EQ(kWaitTimeout, event.Wait(0));
   EXPECT_TRUE(event.Set());
   // Signals are not counted. Setting an event that is already set adds nothing, so one wait takes
   // the signal and the next one times out.
   EXPECT_TRUE(event.Set());
   EXPECT_EQ(0, event.Wait(0));
   EXPECT_EQ(kWaitTimeout, event.Wait(0));
   VMEvent initially(false, true);
   EXPECT_EQ(0, initially.Wait(INFINITE));
}

TEST(VMEvent, WaitForAnyTakesTheLowestSignalledIndexOnly)
{
   VMEvent a(false, false), b(false, false), c(true, false);
   b.Set();
   c.Set();
   // a is not set, so b at index 1 is the lowest signalled event. The wait resets b alone; c keeps
   // its signal and is found at index 2 by the next call.
   EXPECT_EQ(1, VMEvent::WaitMultiple({&a, &b, &c}, false, 0));
   EXPECT_EQ(2, VMEvent::WaitMultiple({&a, &b, &c}, false, 0));
   // c is manual reset: it stays.
   EXPECT_EQ(2, VMEvent::WaitMultiple({&a, &b, &c}, false, 0));
   c.Reset();
   EXPECT_EQ(kWaitTimeout, VMEvent::WaitMultiple({&a, &b, &c}, false, 0));
   // With no events, a wait for any can never be met and times out, while a wait for all is met at
   // once.
   EXPECT_EQ(kWaitTimeout, VMEvent::WaitMultiple({}, false, 0));
   EXPECT_EQ(0, VMEvent::WaitMultiple({}, true, 0));
}

TEST(VMEvent, WaitForAllNeedsEverySignalAtOnce)
{
   VMEvent a(false, false), b(false, false), c(false, false);
   a.Set();
   // A wait for all must not consume part of its set: a is signalled, b and c are not, and a has
   // to keep its signal.
   EXPECT_EQ(kWaitTimeout, VMEvent::WaitMultiple({&a, &b, &c}, true, 0));
   // The one signal stays pending for the next evaluation.
   EXPECT_EQ(0, a.Wait(0));
   a.Set();
   std::future<int> all = std::async(std::launch::async, [&] {
      return VMEvent::WaitMultiple({&a, &b, &c}, true, INFINITE);
   });
   // The waiter count on c shows that the other thread is already waiting before b and c are set.
   ASSERT_TRUE(Eventually([&] { return c.GetWaiterCount() == 1; }));
   b.Set();
   // a and b are set now, but c is missing, so the wait has to stay blocked.
   EXPECT_EQ(std::future_status::timeout, all.wait_for(std::chrono::milliseconds(20)));
   c.Set();
   EXPECT_EQ(0, all.get());
   // All three were consumed.
   EXPECT_EQ(kWaitTimeout, VMEvent::WaitMultiple({&a, &b, &c}, false, 0));
}

TEST(VMEvent, ClosingTheLastHandleFailsItsWaits)
{
   VMEvent *single = new VMEvent(true, false);
   std::future<int> wait =
       std::async(std::launch::async, [single] { return single->Wait(INFINITE); });
   ASSERT_TRUE(Eventually([&] { return single->GetWaiterCount() == 1; }));
   // This is the only handle, so deleting it closes the event. The waiter has to return with a
   // failure, since nobody could ever set the event again. Having seen the waiter count first
   // makes sure that Wait was entered before the object goes.
   delete single;
   EXPECT_EQ(kWaitFailed, wait.get());

   VMEvent other(false, false);
   VMEvent *closing = new VMEvent(false, false);
   std::future<int> multi = std::async(std::launch::async, [&other, closing] {
      return VMEvent::WaitMultiple({&other, closing}, false, INFINITE);
   });
   ASSERT_TRUE(Eventually([&] { return other.GetWaiterCount() == 1; }));
   // One closed event fails the whole wait, even though `other` is still valid and could be set
   // later.
   delete closing;
   EXPECT_EQ(kWaitFailed, multi.get());
}

TEST(VMEvent, CopiesShareOneStateUntilTheLastIsGone)
{
   VMEvent original(false, false);
   // A copy is a second handle to the same event, so the signal set through it is taken through
   // the original.
   VMEvent copy = original;
   EXPECT_EQ(original.GetHandle(), copy.GetHandle());
   copy.Set();
   EXPECT_EQ(0, original.Wait(0));
   // Moving leaves the source without an event. Every call on it then reports failure, also as a
   // member of a multiple wait, instead of blocking or timing out.
   VMEvent moved = std::move(copy);
   EXPECT_FALSE(copy.IsValid());
   EXPECT_EQ(kWaitFailed, copy.Wait(0));
   EXPECT_FALSE(copy.Set());
   EXPECT_EQ(kWaitFailed, VMEvent::WaitMultiple({&copy}, false, 0));
   // Assigning a handle to itself must not let go of the event it holds.
   moved = moved;
   EXPECT_TRUE(moved.IsValid());
   VMEvent assigned(true, true);
   // The assigned handle leaves its own event and joins the original's.
   assigned = original;
   EXPECT_EQ(original.GetHandle(), assigned.GetHandle());
   EXPECT_TRUE(original.IsValid());
}

TEST(VMMutex, IsRecursiveAndOnlyItsOwnerReleasesIt)
{
   VMMutex mutex;
   // The attempt needs a thread of its own because the lock is recursive: the owner's thread would
   // simply get it again. The pair tells whether that thread got the lock and whether its Release
   // was accepted; get() waits for it, so the attempts never overlap the checks.
   auto otherTries = [&mutex] {
      return std::async(std::launch::async,
                        [&mutex] {
                           const bool got = mutex.Acquire(0);
                           const bool released = mutex.Release();
                           if (got) {
                              mutex.Release();
                           }
                           return std::make_pair(got, released);
                        })
          .get();
   };
   EXPECT_TRUE(mutex.Acquire(INFINITE));
   EXPECT_TRUE(mutex.Acquire(0));
   EXPECT_EQ(std::make_pair(false, false), otherTries());
   // The lock was acquired twice, so the first Release only lowers the count and other threads
   // stay locked out.
   EXPECT_TRUE(mutex.Release());
   EXPECT_TRUE(mutex.IsOwner());
   EXPECT_EQ(std::make_pair(false, false), otherTries());
   EXPECT_TRUE(mutex.Release());
   // Both acquisitions are given back by now, so a third Release has no owner to act for and is
   // refused.
   EXPECT_FALSE(mutex.Release());
   EXPECT_EQ(std::make_pair(true, true), otherTries());

   VMMutex owned(true);
   EXPECT_TRUE(owned.IsOwner());
   // The copy shares the lock, so releasing it through `shared` also ends the ownership seen
   // through `owned`.
   VMMutex shared = owned;
   EXPECT_TRUE(shared.Release());
   EXPECT_FALSE(owned.IsOwner());
   // A moved-from mutex has no lock any more: Acquire and Release both return false.
   VMMutex empty = std::move(shared);
   EXPECT_FALSE(shared.Acquire(0));
   EXPECT_FALSE(shared.Release());
}

TEST(VMMutex, TimedAcquireGivesUpWhenItsTimeHasPassed)
{
   // The clock is installed before the waiter computes its deadline, and it outlives the mutex
   // because locals are destroyed in reverse order.
   VirtualClock clock;
   VMMutex mutex;
   ASSERT_TRUE(mutex.Acquire(INFINITE));
   std::future<bool> waiter = std::async(std::launch::async, [&] { return mutex.Acquire(5000); });
   // These 20 real milliseconds let the waiter start its wait before virtual time moves; otherwise
   // its 5000 ms would count from a later moment.
   EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(20)));
   clock.AdvanceMs(4999);
   EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(20)));
   // 4999 ms was one short of the limit; two more make 5001, just past it.
   clock.AdvanceMs(2);
   EXPECT_FALSE(waiter.get());
   EXPECT_TRUE(mutex.Release());
}

TEST(VMMutex, UnlimitedAcquireOutlastsThirtySeconds)
{
   VirtualClock clock;
   VMMutex mutex;
   ASSERT_TRUE(mutex.Acquire(INFINITE));
   std::future<bool> waiter = std::async(std::launch::async, [&] {
      const bool got = mutex.Acquire(INFINITE);
      // Only the owning thread can release, so the waiter gives the lock back itself.
      mutex.Release();
      return got;
   });
   clock.AdvanceMs(31000);
   EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(100)));
   EXPECT_TRUE(mutex.Release());
   EXPECT_TRUE(waiter.get());
}

TEST(VMMutex, UnlimitedAcquireWarnsOnceAfterThirtySeconds)
{
   VirtualClock clock;
   RCPtr<Logger> logger = StartProxyLogger(kLogWarn);
   VMMutex mutex;
   ASSERT_TRUE(mutex.Acquire(INFINITE));
   std::future<bool> waiter = std::async(std::launch::async, [&] {
      const bool got = mutex.Acquire(INFINITE);
      mutex.Release();
      return got;
   });
   // Virtual seconds pass until the waiter warns; it warns 30 of them after it began.
   int seconds = 0;
   // The clock moves in steps of one virtual second, and the short real sleep gives the waiter a
   // chance to wake and look at it. The bound of 200 ends the loop if no warning comes.
   for (; seconds < 200 && ProxyLines::Count() == 0; seconds++) {
      clock.AdvanceMs(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   // A waiter that starts late only raises the count, so 30 is a lower limit and not the exact
   // value.
   EXPECT_GE(seconds, 30);
   // Another 60 virtual seconds would be enough for further warnings; the single line expected
   // below shows that none is repeated.
   clock.AdvanceMs(60000);
   EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(120)));
   EXPECT_TRUE(mutex.Release());
   EXPECT_TRUE(waiter.get());
   const std::vector<std::string> lines = ProxyLines::Take();
   ASSERT_EQ(1u, lines.size());
   // Position 0 means that the line starts with this text. The match stops at 0x because the
   // address differs from run to run.
   EXPECT_EQ(0u, lines[0].find("2|VMMutex::Acquire()|Possible deadlock trying to acquire lock 0x"))
       << lines[0];
   EXPECT_NE(std::string::npos, lines[0].find(" held by thread 0x"));
}

// A thread that gets the lock may destroy it at once (it deletes the object holding it): the
// releasing thread must not touch the lock's state after handing it over. The thread sanitizer
// reports it when it does; the loop gives the hand-over many chances.
TEST(VMMutex, TheNextOwnerMayDestroyTheLockItGot)
{
   for (int i = 0; i < 2000; i++) {
      // The lock is owned from its construction by the test's thread, so the new thread has to
      // wait for the Release below.
      auto *mutex = new VMMutex(true);
      std::atomic<bool> trying{false};
      std::thread next([&] {
         trying = true;
         ASSERT_TRUE(mutex->Acquire(INFINITE));
         delete mutex;
      });
      // Waiting until the other thread is about to acquire brings its Acquire and this Release
      // close together, which is where the hand-over can go wrong.
      while (!trying) {
         std::this_thread::yield();
      }
      ASSERT_TRUE(mutex->Release());
      next.join();
   }
}

} // namespace
