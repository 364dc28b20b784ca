// Callback threads: the loop, wake-ups, stops, destruction while running; thread identifiers.

#include "VMThread.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Counter {
   // The callback's thread writes this while the test reads it, hence the atomic. `stopAfter` is
   // plain because tests change it only before Start or after the thread was joined.
   std::atomic<int> calls{0};
   int stopAfter = 0;
   VMThread *owner = nullptr;
   std::atomic<bool> sawNullOwner{false};
};

bool CountUntil(void *data, VMThread *owner)
{
   Counter *c = static_cast<Counter *>(data);
   if (owner == nullptr) {
      c->sawNullOwner = true;
   }
   // True asks for another call, so `stopAfter` 50 gives exactly 50 calls: the fiftieth compares
   // 50 < 50 and ends the loop.
   return ++c->calls < c->stopAfter;
}

TEST(VMThread, CallbackRunsAgainAtOnceWithoutInterval)
{
   Counter counter;
   counter.stopAfter = 50;
   VMThread thread("loop");
   ASSERT_TRUE(thread.Start(CountUntil, &counter, 0, false));
   EXPECT_NE(0u, thread.GetThreadId());
   // Refused even if the 50 calls are already over: the thread counts as started until WaitForStop
   // has joined it.
   EXPECT_FALSE(thread.Start(CountUntil, &counter, 0, false));
   EXPECT_TRUE(thread.WaitForStop(INFINITE));
   EXPECT_EQ(50, counter.calls.load());
   EXPECT_EQ(0u, thread.GetThreadId());
   EXPECT_TRUE(thread.IsStopped());
   // Joined: the thread may run again.
   counter.stopAfter = 52;
   ASSERT_TRUE(thread.Start(CountUntil, &counter, 0, false));
   EXPECT_TRUE(thread.WaitForStop(INFINITE));
   EXPECT_EQ(52, counter.calls.load());
   EXPECT_FALSE(thread.Start(nullptr, nullptr, 0, false));
}

TEST(VMThread, WakeCallsAgainAndStopEndsTheLoop)
{
   Counter counter;
   counter.stopAfter = 1000;
   VMThread thread("waker");
   // An interval of -1 means that the thread waits after each call until it is woken, so the count
   // stands at 1 until Wake.
   ASSERT_TRUE(thread.Start(CountUntil, &counter, -1, false));
   ASSERT_TRUE(Eventually([&] { return counter.calls.load() == 1; }));
   EXPECT_TRUE(thread.IsRunning());
   thread.Wake();
   ASSERT_TRUE(Eventually([&] { return counter.calls.load() == 2; }));
   thread.ShortenNextWait(0);
   thread.Wake();
   // Shortening the wait and waking may each bring a call, so the count can go past 3.
   ASSERT_TRUE(Eventually([&] { return counter.calls.load() >= 3; }));
   // Without time to wait, Terminate does not end a running thread; it returns false and the
   // thread goes on. Once the thread has stopped, the same call returns true.
   EXPECT_FALSE(thread.Terminate(0));
   EXPECT_TRUE(thread.IsRunning());
   EXPECT_TRUE(thread.Stop(INFINITE));
   EXPECT_FALSE(thread.IsRunning());
   EXPECT_TRUE(thread.Terminate(0));
}

TEST(VMThread, StopWithoutWaitingLetsTheThreadEndByItself)
{
   Counter counter;
   counter.stopAfter = 1000;
   VMThread thread("stopper");
   ASSERT_TRUE(thread.Start(CountUntil, &counter, -1, false));
   // The copy shares the event's state, so it stays usable whatever happens to the thread object.
   VMEvent exited = *thread.GetExitedEvent();
   // Stop(0) may return either value, depending on how fast the thread ends. Only true with the
   // exit event still unset would be wrong.
   EXPECT_FALSE(thread.Stop(0) && exited.Wait(0) != 0);
   EXPECT_EQ(0, exited.Wait(INFINITE));
   EXPECT_TRUE(thread.WaitForStop(INFINITE));
}

struct SelfStop {
   VMThread *thread = nullptr;
   // -1 means that the callback never got here, which keeps that case apart from a stored false
   // (0) or true (1).
   std::atomic<int> waitResult{-1};
   std::atomic<int> isCurrent{-1};
};

bool WaitForOwnStop(void *data, VMThread *owner)
{
   SelfStop *s = static_cast<SelfStop *>(data);
   s->isCurrent = owner->IsCurrentThread();
   // A thread that waited for its own end without limit would never return, so this call has to
   // come back with false at once.
   s->waitResult = owner->WaitForStop(INFINITE);
   return false;
}

TEST(VMThread, WaitingForItsOwnStopDoesNotDeadlock)
{
   SelfStop state;
   VMThread thread("self");
   ASSERT_TRUE(thread.Start(WaitForOwnStop, &state, 0, false));
   EXPECT_TRUE(thread.WaitForStop(INFINITE));
   EXPECT_EQ(0, state.waitResult.load());
   EXPECT_EQ(1, state.isCurrent.load());
   EXPECT_FALSE(thread.IsCurrentThread());
}

bool DestroyOwner(void *data, VMThread *owner)
{
   Counter *c = static_cast<Counter *>(data);
   // A call without an owner would mean that the loop went on after the deletion; the flag lets
   // the test notice it.
   if (owner == nullptr) {
      c->sawNullOwner = true;
      return true;
   }
   c->calls++;
   // The object goes while its own loop is still running, so the loop must not touch it after the
   // callback returns. It ends although the result is true.
   delete owner;
   return true;
}

TEST(VMThread, DestroyedFromItsOwnCallbackEndsDetached)
{
   Counter counter;
   VMThread *thread = new VMThread("doomed");
   // Taken first: once started, the thread may be gone before Start's caller looks again.
   VMEvent exited = *thread->GetExitedEvent();
   ASSERT_TRUE(thread->Start(DestroyOwner, &counter, 0, false));
   EXPECT_EQ(0, exited.Wait(INFINITE));
   EXPECT_EQ(1, counter.calls.load());
   EXPECT_FALSE(counter.sawNullOwner.load());
}

TEST(VMThread, DestroyedWhileWaitingCallsOnceMoreWithoutOwnerAndEnds)
{
   Counter counter;
   counter.stopAfter = 1000;
   // Declared outside the block so that it outlives the thread object.
   VMEvent exited;
   {
      VMThread thread("abandoned");
      ASSERT_TRUE(thread.Start(CountUntil, &counter, -1, false));
      exited = *thread.GetExitedEvent();
      ASSERT_TRUE(Eventually([&] { return counter.calls.load() == 1; }));
   }
   EXPECT_EQ(0, exited.Wait(INFINITE));
   // One call came before the object went and one after it, with a null owner. The second returned
   // true (2 < 1000), but the thread ends anyway.
   EXPECT_EQ(2, counter.calls.load());
   EXPECT_TRUE(counter.sawNullOwner.load());
}

TEST(VMThread, MovedThreadKeepsRunningUnderItsNewObject)
{
   Counter counter;
   counter.stopAfter = 1000;
   VMThread first("moved");
   ASSERT_TRUE(first.Start(CountUntil, &counter, -1, false));
   VMThread second(std::move(first));
   // The moved-from object has no thread any more, so there is nothing to wait for and even a zero
   // limit succeeds.
   EXPECT_TRUE(first.WaitForStop(0));
   EXPECT_EQ("", first.GetName());
   EXPECT_EQ("moved", second.GetName());
   second.SetName("renamed");
   EXPECT_EQ("renamed", second.GetName());
   EXPECT_TRUE(second.IsRunning());
   EXPECT_TRUE(second.Stop(INFINITE));
   // A thread created without a name gets one that contains a hexadecimal number.
   EXPECT_NE(std::string::npos, VMThread().GetName().find("0x"));
}

TEST(ThreadId, CountsThreadsTimesAnOddFactorOfTheProcessId)
{
   // Doubling and adding one makes the factor odd. For process 70000 it is 2 * 4464 + 1 = 8929,
   // and every identifier in that process is a multiple of 8929.
   const VMThreadId factor = 2 * (VMThreadId(getpid()) % 65536) + 1;
   const VMThreadId mine = GetCurrentThreadId();
   EXPECT_EQ(12 * factor, mine);
   EXPECT_EQ(mine, GetCurrentThreadId());
   EXPECT_TRUE(IsCurrentThreadId(mine));
   std::set<VMThreadId> ids{mine};
   for (int i = 0; i < 4; i++) {
      // Each thread is joined before the next one starts, so the set needs no lock. It also means
      // that an identifier must not be reused after its thread has ended, or fewer than five would
      // remain.
      std::thread([&ids] { ids.insert(GetCurrentThreadId()); }).join();
   }
   EXPECT_EQ(5u, ids.size());
   for (VMThreadId id : ids) {
      EXPECT_EQ(0u, id % factor);
      EXPECT_FALSE(id != mine && IsCurrentThreadId(id));
   }
}

} // namespace
