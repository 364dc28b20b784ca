// The poll-thread scheduler: pick order, items leaving and staying, draining, the last reference
// and failing items. Timeouts run on a virtual clock, so overdue items are due at once.

#include "VMPollThread.h"
#include "virtualClock.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The order in which items ran, with their timed-out flags.
class RunLog {
 public:
   // Items run on the scheduler's thread while the test reads from its own, hence the lock. The
   // suffix is /t for a run after a time-out and /s for a run after a signal.
   void Add(const std::string &name, bool timedOut)
   {
      std::lock_guard<std::mutex> hold(mutex_);
      runs_.push_back(name + (timedOut ? "/t" : "/s"));
   }
   std::vector<std::string> Runs()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      return runs_;
   }

 private:
   std::mutex mutex_;
   std::vector<std::string> runs_;
};

// Runs `times` times (then leaves the list), logging each run; `onRun` may act from inside.
class Scripted : public VMPollItem {
 public:
   Scripted(const std::string &name, RunLog &log, int times,
            std::function<void(Scripted &, int)> onRun = nullptr)
       : VMPollItem(name), log_(log), times_(times), onRun_(std::move(onRun))
   {
   }
   bool Run(bool timedOut) override
   {
      // The run is logged before it is counted, so a test that has seen `runs` change also finds
      // the entry in the log.
      log_.Add(GetName(), timedOut);
      const int n = ++runs;
      if (onRun_) {
         onRun_(*this, n);
      }
      // True keeps the item in the list, so with `times` 1 it leaves after its first run.
      return n < times_;
   }
   std::atomic<int> runs{0};

 private:
   // Only a reference is held, so the log has to outlive the item.
   RunLog &log_;
   const int times_;
   std::function<void(Scripted &, int)> onRun_;
};

class PollThreadTest : public ::testing::Test {
 protected:
   // The order of these members matters: the clock is in place before the poll thread exists, and
   // both clock and log are destroyed after it.
   VirtualClock clock_;
   RunLog log_;
   RCPtr<VMPollThread> poll_{new VMPollThread("test")};

   RCPtr<Scripted> Item(const std::string &name, int times, int32_t timeoutMs,
                        RCPtr<VMEvent> event = nullptr,
                        std::function<void(Scripted &, int)> onRun = nullptr)
   {
      // The caller gets a reference of its own and can look at the item after the list has dropped
      // it.
      RCPtr<Scripted> item(new Scripted(name, log_, times, std::move(onRun)));
      if (event) {
         EXPECT_TRUE(poll_->AddItemWithEvent(item.Get(), event, timeoutMs));
      } else {
         EXPECT_TRUE(poll_->AddItemWithTimeout(item.Get(), timeoutMs));
      }
      return item;
   }
   // Starts the scheduler and waits until every item has left the list.
   void Drain()
   {
      ASSERT_TRUE(poll_->StartScheduler());
      // Success means that every item left the list, so a test whose items never finish would hang
      // here; tests with such an item remove it or abort the wait.
      ASSERT_TRUE(poll_->WaitForAllItems(-1, nullptr, true));
   }
   void TearDown() override
   {
      // The scheduler stops before the list is emptied, so no item is picked while the others are
      // being removed.
      poll_->StopScheduler();
      poll_->RemoveAllItems(true);
   }
};

using Runs = std::vector<std::string>;

TEST_F(PollThreadTest, MostOverdueRunsFirstAndTiesKeepListOrder)
{
   // d restarts its 80 ms timer at 200. Moving the clock to 300 makes it 20 ms overdue while c is
   // 200 ms overdue, so c goes first. Without this step d would never come due again, as virtual
   // time stands still, and Drain would not return.
   Item("a", 1, 100, nullptr, [this](Scripted &, int) { clock_.AdvanceMs(100); });
   Item("b", 1, 50);
   Item("c", 1, 100);
   Item("d", 2, 80);
   clock_.AdvanceMs(200);
   Drain();
   // Remaining: a -100, b -150, c -100, d -120. d goes to the back with a fresh timer after its
   // first run; a moves the clock on by 100 ms, so d is due again after c.
   EXPECT_EQ((Runs{"b/t", "d/t", "a/t", "c/t", "d/t"}), log_.Runs());
}

TEST_F(PollThreadTest, ItemWithoutTimeoutRunsEveryPassAfterEarlierEvents)
{
   RCPtr<VMEvent> signal(new VMEvent(false, false));
   // Declared ahead of z so that its callback can refer to it; it is filled in before Drain starts
   // the scheduler.
   RCPtr<Scripted> never;
   Item("e", 1, -1, signal);
   // A timeout of 0 is due in every pass. The third run sets the signal, and e stands earlier in
   // the list, so e runs before z's fourth turn. The sixth run removes the item that would
   // otherwise keep Drain waiting.
   Item("z", 6, 0, nullptr, [&](Scripted &, int n) {
      if (n == 3) {
         signal->Set();
      }
      if (n == 6) {
         EXPECT_TRUE(poll_->RemoveItem(never.Get(), false));
      }
   });
   // Neither an event nor a timeout: never run.
   never = Item("n", 1, -1);
   Drain();
   EXPECT_EQ((Runs{"z/t", "z/t", "z/t", "e/s", "z/t", "z/t", "z/t"}), log_.Runs());
}

TEST_F(PollThreadTest, OverdueItemWaitsAtTheFirstOverduePosition)
{
   // Both events are set from the start, so all three items are ready in the first pass and only
   // the position in the list decides.
   RCPtr<VMEvent> first(new VMEvent(true, true));
   RCPtr<VMEvent> last(new VMEvent(true, true));
   Item("before", 1, -1, first);
   Item("timed", 1, 10);
   Item("after", 1, -1, last);
   clock_.AdvanceMs(20);
   Drain();
   // The event before the overdue item wins over it; the one after it loses.
   EXPECT_EQ((Runs{"before/s", "timed/t", "after/s"}), log_.Runs());
}

TEST_F(PollThreadTest, OverdueItemWithSignalledEventRunsOnceAsSignalled)
{
   RCPtr<VMEvent> signal(new VMEvent(false, true));
   Item("both", 1, 100, signal);
   // The item is 400 ms overdue and signalled too. The signal wins, and the two reasons together
   // cause a single run.
   clock_.AdvanceMs(500);
   Drain();
   EXPECT_EQ((Runs{"both/s"}), log_.Runs());
}

TEST_F(PollThreadTest, ItemRemovedInItsOwnRunStaysOut)
{
   // The callback's own result would keep the item (1 < 100), but the removal inside the run takes
   // precedence and the scheduler must not put it back.
   RCPtr<Scripted> self = Item("self", 100, 0, nullptr, [](Scripted &item, int) {
      EXPECT_TRUE(item.RemoveFromPollThread(true));
   });
   Drain();
   EXPECT_EQ((Runs{"self/t"}), log_.Runs());
   EXPECT_FALSE(self->GetPollThread());
   EXPECT_FALSE(poll_->OwnsItem(self.Get()));
}

TEST_F(PollThreadTest, ItemMovedInItsOwnRunIsLeftWhereItWent)
{
   RCPtr<VMPollThread> other(new VMPollThread("other"));
   // The item has to leave its old thread before another one accepts it. `other` is never started,
   // so the item just sits in its list.
   RCPtr<Scripted> mover = Item("mover", 1, 0, nullptr, [&other](Scripted &item, int) {
      EXPECT_TRUE(item.RemoveFromPollThread(false));
      EXPECT_TRUE(other->AddItem(&item));
   });
   Drain();
   // Run returned false, which normally takes an item off the list. By then it belongs to `other`,
   // so the first scheduler must leave it there.
   EXPECT_EQ(1u, other->GetItemCount());
   EXPECT_TRUE(other->OwnsItem(mover.Get()));
   EXPECT_FALSE(poll_->AddItem(mover.Get()));
   other->RemoveAllItems(false);
}

TEST_F(PollThreadTest, FailingItemIsDroppedAndTheThreadGoesOn)
{
   // An exception and an empty function both count as a failed run. The item leaves the list, the
   // scheduler's thread survives, and "after" still gets its turn.
   RCPtr<VMPollTask> throws = poll_->AddTask("throws", nullptr, 0, [](VMPollTask *, bool) -> bool {
      throw std::runtime_error("broken");
   });
   RCPtr<VMPollTask> empty = poll_->AddTask("empty", nullptr, 0, VMPollTask::Function());
   ASSERT_TRUE(throws && empty);
   Item("after", 1, 0);
   Drain();
   EXPECT_EQ((Runs{"after/t"}), log_.Runs());
   EXPECT_FALSE(throws->GetPollThread());
   EXPECT_FALSE(empty->GetPollThread());
}

TEST_F(PollThreadTest, DrainingNeverEndsWhileAnItemStaysUnlessAborted)
{
   RCPtr<VMEvent> signal(new VMEvent(false, false));
   RCPtr<Scripted> stays = Item("stays", 1000000, -1, signal);
   ASSERT_TRUE(poll_->StartScheduler());
   VMEvent abort(true, false);
   // The wait has no time limit, so only an empty list or the abort event can end it.
   std::future<bool> drained =
       std::async(std::launch::async, [&] { return poll_->WaitForAllItems(-1, &abort, false); });
   for (int run = 1; run <= 3; run++) {
      signal->Set();
      // The event resets itself and does not count signals, so each run must be seen before the
      // next Set or two of them could merge into one.
      ASSERT_TRUE(Eventually([&] { return stays->runs.load() == run; }));
   }
   EXPECT_EQ(std::future_status::timeout, drained.wait_for(std::chrono::milliseconds(20)));
   abort.Set();
   EXPECT_FALSE(drained.get());
   // Aborting ends the wait only: the item is still in the list.
   EXPECT_EQ(1u, poll_->GetItemCount());
}

TEST_F(PollThreadTest, DisabledAndPausedItemsAreNotPicked)
{
   RCPtr<Scripted> disabled = Item("disabled", 1, 0);
   RCPtr<Scripted> paused = Item("paused", 1, 0);
   disabled->Disable(false);
   paused->PauseTimer();
   RCPtr<Scripted> free = Item("free", 1, 0);
   ASSERT_TRUE(poll_->StartScheduler());
   // All three items are due, and the first two stand ahead of this one, so they would have run
   // before it if the scheduler had picked them.
   ASSERT_TRUE(Eventually([&] { return free->runs.load() == 1; }));
   EXPECT_EQ((Runs{"free/t"}), log_.Runs());
   // Disabling is counted. This is the second call, so the first Enable still leaves the item
   // disabled and returns false; the second one frees it.
   disabled->Disable(true);
   EXPECT_FALSE(disabled->Enable());
   EXPECT_TRUE(disabled->Enable());
   paused->ResumeTimer();
   Drain();
   EXPECT_EQ((Runs{"free/t", "disabled/t", "paused/t"}), log_.Runs());
}

TEST_F(PollThreadTest, RemainingTimeOfMinusOneIsReportedAsZero)
{
   RCPtr<Scripted> item = Item("due", 1, 100);
   EXPECT_EQ(100, item->GetTimeRemainingMS());
   // 100 - 101 is -1, the value that stands for "no timeout", so it is reported as 0. One
   // millisecond later the result is -2 and passes unchanged.
   clock_.AdvanceMs(101);
   EXPECT_EQ(0, item->GetTimeRemainingMS());
   clock_.AdvanceMs(1);
   EXPECT_EQ(-2, item->GetTimeRemainingMS());
   item->SetTimeoutMS(-1, false);
   EXPECT_EQ(-1, item->GetTimeRemainingMS());
   // Here the timer starts afresh: counted from the old start, 50 - 102 would give -52.
   item->SetTimeoutMS(50, true);
   EXPECT_EQ(50, item->GetTimeRemainingMS());
}

TEST_F(PollThreadTest, ItemsOfAnotherThreadAndNullAreRefused)
{
   RCPtr<VMPollThread> other(new VMPollThread("other"));
   RCPtr<Scripted> item = Item("mine", 1, 0);
   EXPECT_FALSE(other->AddItem(item.Get()));
   EXPECT_FALSE(other->RemoveItem(item.Get(), false));
   EXPECT_FALSE(other->AddItem(nullptr));
   EXPECT_FALSE(other->RemoveItem(nullptr, false));
   // Adding an item again to the thread that already holds it succeeds without a second entry, so
   // the count stays 1.
   EXPECT_TRUE(poll_->AddItem(item.Get()));
   EXPECT_EQ(1u, poll_->GetItemCount());
   EXPECT_TRUE(poll_->RemoveItem(item.Get(), true));
   EXPECT_FALSE(poll_->RemoveItem(item.Get(), false));
   EXPECT_NE(poll_->GetId(), other->GetId());
}

TEST(PollThread, LastReferenceEndsTheSchedulerAtTheEndOfItsPass)
{
   RCPtr<VMEvent> signal(new VMEvent(false, false));
   RunLog log;
   // The item would stay for 1000 runs, so the scheduler ends because its last reference is gone
   // and not because its list is empty.
   RCPtr<Scripted> item(new Scripted("wake", log, 1000, nullptr));
   RCPtr<VMPollThread> poll(new VMPollThread("dropped"));
   const UserDataHandle id = poll->GetId();
   ASSERT_TRUE(poll->AddItemWithEvent(item.Get(), signal, -1));
   ASSERT_TRUE(poll->StartScheduler());
   // Once the scheduler waits in its first pass.
   ASSERT_TRUE(Eventually([&] { return signal->GetWaiterCount() == 1; }));
   // A weak pointer lets the test see the object go without keeping it alive.
   const WkPtr<VMPollThread> weak(poll);
   poll.Reset();
   // Idle with nothing to wait for but the event: the thread lives on until its pass ends.
   EXPECT_TRUE(VMPollThread::Find(id));
   // The signal ends the wait. The item runs once more, and only at the end of that pass does the
   // scheduler give itself up.
   signal->Set();
   ASSERT_TRUE(Eventually([&] { return !weak.Lock(); }));
   EXPECT_EQ(1, item->runs.load());
   EXPECT_FALSE(VMPollThread::Find(id));
   EXPECT_FALSE(item->GetPollThread());
}

TEST(PollThread, ItemOfADestroyedThreadForgetsIt)
{
   RunLog log;
   RCPtr<Scripted> item(new Scripted("orphan", log, 1, nullptr));
   {
      RCPtr<VMPollThread> poll(new VMPollThread("short"));
      ASSERT_TRUE(poll->AddItem(item.Get()));
      EXPECT_EQ(poll.Get(), item->GetPollThread().Get());
   }
   EXPECT_FALSE(item->GetPollThread());
   EXPECT_FALSE(item->RemoveFromPollThread(false));
   EXPECT_FALSE(item->WaitForCompletion(0, nullptr));
   // The destroyed thread has given back its reference, so only the one held by this test is left.
   EXPECT_EQ(1, item->GetRefCount());
}

} // namespace
