// The poll wrappers: the exact registration each makes (against a recording poll implementation),
// the fatal refusal, and their behaviour on the real default loop served by a thread.

#include "vncPoll.h"

#include "vncTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// A poll implementation that records every call and answers a chosen status.
struct Recorded {
   // Which entry of the implementation was called: "add", "remove" or "notify". Fields that a call
   // does not carry are recorded as 0 or null.
   std::string op;
   PollClassSet classSet = 0;
   int flags = 0;
   PollerFunction fn = nullptr;
   void *data = nullptr;
   int type = 0;
   int64_t info = 0;
   MXUserRecLock *lock = nullptr;
};
// Global, like gStatus, because the implementation below is a table of plain function pointers and
// its lambdas cannot capture anything.
std::vector<Recorded> gCalls;
// The status that the recorded "add" answers. Tests set it to make a registration fail.
int gStatus = POLL_STATUS_OK;

// The entries are matched to the fields of PollImpl by position, so their order must follow that
// struct.
const PollImpl kRecordingImpl = {
    [] {},
    [] {},
    [](bool, bool *, PollClass, int) {},
    [](PollClassSet cs, int flags, PollerFunction fn, void *data, PollEventType type, int64_t info,
       MXUserRecLock *lock) {
       gCalls.push_back({"add", cs, flags, fn, data, type, info, lock});
       return gStatus;
    },
    [](PollClassSet cs, int flags, PollerFunction fn, void *data, PollEventType type) {
       gCalls.push_back({"remove", cs, flags, fn, data, type, 0, nullptr});
       return true;
    },
    [](PollClassSet, int, PollerFunction, PollEventType, void **) { return false; },
    [] { return true; },
    [](PollClassSet cs) {
       gCalls.push_back({"notify", cs, 0, nullptr, nullptr, 0, 0, nullptr});
    },
};

void fnA(void *) {}

// Just its address is used, as a data pointer that is not null and easy to recognise.
int gToken;
void *const kData = &gToken;

struct WrapperCase {
   const char *name;
   std::function<void(VNCLock *)> call;
   std::vector<Recorded> expected; // lock fields: nullptr, or the case's lock (set below)
   bool usesLock;
};

class VNCPollRecording : public testing::Test {
 protected:
   void SetUp() override
   {
      // The globals outlive a test, so calls and a failing status from an earlier one must be
      // wiped before the implementation is installed.
      gCalls.clear();
      gStatus = POLL_STATUS_OK;
      Poll_InitWithImpl(&kRecordingImpl);
   }
   void TearDown() override { Poll_Exit(); }
};

TEST_F(VNCPollRecording, EachWrapperRegistersOnTheMainClass)
{
   VNCLock *lock = VNCLock_Create("wrapperLock", 7);
   // Delayed and periodic wrappers register as POLL_REALTIME and pass the delay on as info; flag 1
   // marks the periodic ones. The immediate wrappers use POLL_MAIN_LOOP with info 1 and then
   // notify the class. Each removal repeats the flags, function, data and type of its
   // registration.
   const std::vector<WrapperCase> cases = {
       {"DelayedClientData",
        [](VNCLock *) { VNCPoll_DelayedClientDataInt(fnA, 250, kData, "s"); },
        {{"add", 1, 0, fnA, kData, POLL_REALTIME, 250, nullptr}},
        false},
       {"DelayedCallback",
        [](VNCLock *) { VNCPoll_DelayedCallbackInt(fnA, 9, "s"); },
        {{"add", 1, 0, fnA, nullptr, POLL_REALTIME, 9, nullptr}},
        false},
       {"RemoveDelayedClientData",
        [](VNCLock *) { VNCPoll_RemoveDelayedClientData(fnA, kData); },
        {{"remove", 1, 0, fnA, kData, POLL_REALTIME, 0, nullptr}},
        false},
       {"RemoveDelayed",
        [](VNCLock *) { VNCPoll_RemoveDelayed(fnA); },
        {{"remove", 1, 0, fnA, nullptr, POLL_REALTIME, 0, nullptr}},
        false},
       {"Periodic",
        [](VNCLock *) { VNCPoll_PeriodicCallbackInt(fnA, 1000, "s"); },
        {{"add", 1, 1, fnA, nullptr, POLL_REALTIME, 1000, nullptr}},
        false},
       {"RemovePeriodic",
        [](VNCLock *) { VNCPoll_RemovePeriodic(fnA); },
        {{"remove", 1, 1, fnA, nullptr, POLL_REALTIME, 0, nullptr}},
        false},
       {"ClientData",
        [](VNCLock *) { VNCPoll_ClientDataCallbackInt(fnA, kData, "s"); },
        {{"add", 1, 0, fnA, kData, POLL_MAIN_LOOP, 1, nullptr},
         {"notify", 1, 0, nullptr, nullptr, 0, 0, nullptr}},
        false},
       {"Callback",
        [](VNCLock *) { VNCPoll_CallbackInt(fnA, "s"); },
        {{"add", 1, 0, fnA, nullptr, POLL_MAIN_LOOP, 1, nullptr},
         {"notify", 1, 0, nullptr, nullptr, 0, 0, nullptr}},
        false},
       {"RemoveClientData",
        [](VNCLock *) { VNCPoll_RemoveClientData(fnA, kData); },
        {{"remove", 1, 0, fnA, kData, POLL_MAIN_LOOP, 0, nullptr}},
        false},
       {"Remove",
        [](VNCLock *) { VNCPoll_Remove(fnA); },
        {{"remove", 1, 0, fnA, nullptr, POLL_MAIN_LOOP, 0, nullptr}},
        false},
       {"FullWithLock",
        [](VNCLock *l) { VNCPoll_FullCallbackInt(POLL_FLAG_READ, fnA, kData, POLL_DEVICE, 5, l); },
        {{"add", 1, POLL_FLAG_READ, fnA, kData, POLL_DEVICE, 5, nullptr}},
        true},
       {"FullWithoutLock",
        [](VNCLock *) { VNCPoll_FullCallbackInt(1, fnA, nullptr, POLL_REALTIME, 77, nullptr); },
        {{"add", 1, 1, fnA, nullptr, POLL_REALTIME, 77, nullptr}},
        false},
       {"RemoveFull",
        [](VNCLock *) { VNCPoll_RemoveFull(POLL_FLAG_READ, fnA, kData, POLL_DEVICE); },
        {{"remove", 1, POLL_FLAG_READ, fnA, kData, POLL_DEVICE, 0, nullptr}},
        false},
   };
   for (const WrapperCase &c : cases) {
      SCOPED_TRACE(c.name);
      gCalls.clear();
      c.call(lock);
      // Fatal on purpose: the loop below indexes expected by the number of recorded calls and
      // would run past its end if the sizes differed.
      ASSERT_EQ(gCalls.size(), c.expected.size());
      for (size_t i = 0; i < gCalls.size(); i++) {
         const Recorded &got = gCalls[i];
         const Recorded &want = c.expected[i];
         EXPECT_EQ(got.op, want.op);
         EXPECT_EQ(got.classSet, want.classSet);
         EXPECT_EQ(got.flags, want.flags);
         EXPECT_EQ(got.fn, want.fn);
         EXPECT_EQ(got.data, want.data);
         EXPECT_EQ(got.type, want.type);
         EXPECT_EQ(got.info, want.info);
         // The lock is created at run time, so the table holds null and the real one is put in
         // here, for "add" calls of cases that use it.
         EXPECT_EQ(got.lock, want.op == "add" && c.usesLock ? VNCLock_Get(lock) : nullptr);
      }
   }
   VNCLock_Destroy(lock);
}

using VNCPollRecordingDeathTest = VNCPollRecording;

TEST_F(VNCPollRecordingDeathTest, RefusedRegistrationStopsTheProcess)
{
   // The value set here is also seen inside EXPECT_DEATH, because the child that dies starts from
   // this process's state. It shows up as the 3 in the message.
   gStatus = POLL_STATUS_LIMIT;
   EXPECT_DEATH(VNCPoll_DelayedCallbackInt(fnA, 1, "s"),
                "VNCPollHandleFailure: Poll_Callback returned 3");
   // The same refusal through the immediate path, which registers with another event type.
   EXPECT_DEATH(VNCPoll_ClientDataCallbackInt(fnA, kData, "s"),
                "VNCPollHandleFailure: Poll_Callback returned 3");
}

// The wrappers on the real loop, served by another thread.
struct Hits {
   std::atomic<int> count{0};
   std::atomic<bool> onPollThread{false};
   // Must be set before the callback is registered, since the poll thread reads it without a lock.
   std::thread::id pollThread;
   static void cb(void *data)
   {
      auto *self = static_cast<Hits *>(data);
      // Stored before the count goes up, so that a test which has seen the new count also reads
      // the matching thread result.
      self->onPollThread.store(std::this_thread::get_id() == self->pollThread);
      self->count++;
   }
};
// Global because a periodic callback is registered without client data and is called with a null
// pointer.
Hits gPeriodicHits;
void periodicCb(void *)
{
   gPeriodicHits.count++;
}

TEST(VNCPollLoop, DelayedRunsOncePeriodicUntilRemovedHandOffOnThePollThread)
{
   vnctest::PollThread poll;
   // The id is empty until the poll thread has started. Without this wait, pollThread could be
   // copied too early and the thread comparison would fail.
   ASSERT_TRUE(vnctest::waitUntil([&] { return poll.id() != std::thread::id(); }));

   Hits delayed;
   delayed.pollThread = poll.id();
   VNCPoll_DelayedClientDataInt(Hits::cb, 1000, &delayed, "test");
   ASSERT_TRUE(vnctest::waitUntil([&] { return delayed.count.load() == 1; }));
   // Gives a wrongly repeated callback time to show up before the count is checked again.
   std::this_thread::sleep_for(std::chrono::milliseconds(30));
   EXPECT_EQ(delayed.count.load(), 1);
   EXPECT_TRUE(delayed.onPollThread.load());
   // A delayed callback is used up by running, so there is nothing left to remove and the answer
   // is false.
   EXPECT_FALSE(VNCPoll_RemoveDelayedClientData(Hits::cb, &delayed)) << "already ran";

   VNCPoll_PeriodicCallbackInt(periodicCb, 2000, "test");
   ASSERT_TRUE(vnctest::waitUntil([&] { return gPeriodicHits.count.load() >= 3; }));
   EXPECT_TRUE(VNCPoll_RemovePeriodic(periodicCb));
   EXPECT_FALSE(VNCPoll_RemovePeriodic(periodicCb));
   // A callback already under way when the removal returned may still count once. This pause lets
   // it finish before the reference value is taken.
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   const int after = gPeriodicHits.count.load();
   std::this_thread::sleep_for(std::chrono::milliseconds(30));
   EXPECT_EQ(gPeriodicHits.count.load(), after);

   Hits handed;
   handed.pollThread = poll.id();
   std::thread other([&] { VNCPoll_ClientDataCallbackInt(Hits::cb, &handed, "test"); });
   // The registering thread is gone before the result is awaited, so the callback cannot depend on
   // it and has to run on the poll thread.
   other.join();
   ASSERT_TRUE(vnctest::waitUntil([&] { return handed.count.load() == 1; }, 2000));
   EXPECT_TRUE(handed.onPollThread.load());

   // A delayed callback removed before it is due never runs.
   Hits removed;
   // The delay is far longer than the test takes, so the removal is sure to come first. It also
   // has to succeed because removed is a local that the loop must not touch later.
   VNCPoll_DelayedClientDataInt(Hits::cb, 10 * 1000 * 1000, &removed, "test");
   EXPECT_TRUE(VNCPoll_RemoveDelayedClientData(Hits::cb, &removed));
   EXPECT_EQ(removed.count.load(), 0);
}

TEST(VNCPollLoop, FullCallbackRunsWithItsLockHeld)
{
   VNCLock *lock = VNCLock_Create("fullCbLock", 3);
   struct Probe {
      VNCLock *lock;
      // -1 means that the callback has not run yet; it stores 1 if its thread held the lock and 0
      // if not.
      std::atomic<int> held{-1};
   } probe{lock};
   {
      vnctest::PollThread poll;
      VNCPoll_FullCallbackInt(
          0,
          [](void *data) {
             auto *p = static_cast<Probe *>(data);
             p->held.store(VNCLock_IsHoldingLock(p->lock) ? 1 : 0);
          },
          &probe, POLL_REALTIME, 0, lock);
      ASSERT_TRUE(vnctest::waitUntil([&] { return probe.held.load() != -1; }));
   } // the loop has released the lock once its thread is gone
   EXPECT_EQ(probe.held.load(), 1);
   // This asks about the calling thread, which never acquired the lock itself.
   EXPECT_FALSE(VNCLock_IsHoldingLock(lock));
   VNCLock_Destroy(lock);
}

TEST(VNCLock, RecursiveHoldingAndTimedWait)
{
   VNCLock *lock = VNCLock_Create("recursive", 1);
   // The lock and the poll loop's lock are the same pointer, which is what the recording test
   // compares against.
   EXPECT_EQ(VNCLock_Get(lock), lock);
   EXPECT_FALSE(VNCLock_IsHoldingLock(lock));
   VNCLock_Acquire(lock, "t");
   VNCLock_Acquire(lock, "t");
   VNCLock_Release(lock);
   EXPECT_TRUE(VNCLock_IsHoldingLock(lock)) << "one acquire is still outstanding";
   // Starts as true so that the check below cannot pass unless the other thread really stored its
   // answer. Holding is per thread: that thread sees false while this one still has the lock.
   std::atomic<bool> otherHolds{true};
   std::thread([&] { otherHolds.store(VNCLock_IsHoldingLock(lock)); }).join();
   EXPECT_FALSE(otherHolds.load());

   VNCCondVar *cv = VNCCondVar_Create(lock);
   const auto start = std::chrono::steady_clock::now();
   // Nobody signals, so the wait ends by its timeout. The check allows 25 ms instead of 30 to
   // leave room for timer rounding.
   VNCCondVar_TimedWait(lock, cv, 30, "t");
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
   EXPECT_TRUE(VNCLock_IsHoldingLock(lock)) << "held again after the wait";

   // A plain bool is enough because it is read and written under the lock. This thread still holds
   // one acquire, so the signaller cannot set the flag or broadcast before the wait lets go, and
   // no wake-up is lost.
   bool flag = false;
   std::thread signaller([&] {
      VNCLock_Acquire(lock, "t");
      flag = true;
      VNCCondVar_Broadcast(cv);
      VNCLock_Release(lock);
   });
   // The loop checks the flag again after each wake-up, since a condition variable may wake
   // without a signal.
   while (!flag) {
      VNCCondVar_Wait(lock, cv, "t");
   }
   VNCLock_Release(lock);
   // Joined before the destroy calls, because the signaller may still be releasing the lock.
   signaller.join();
   VNCCondVar_Destroy(cv);
   VNCLock_Destroy(lock);
   VNCCondVar_Destroy(nullptr);
   VNCLock_Destroy(nullptr);
}

} // namespace
