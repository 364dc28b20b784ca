// Schedulable items of a poll thread (VMPollThread.h). An item is due when its timeout has
// elapsed or the event it watches is signalled; its Run answers true to stay queued (at the back,
// with a fresh timer) or false to leave. Items keep only their poll thread's registry id, never a
// reference to it. Every change that can alter the schedule holds the poll thread's lock and
// signals its dirty event.
#pragma once

#include "RCPtr.h"
#include "UserDataMap.h"
#include "VMEvent.h"
#include "VMTimer.h"
#include "frameworkTypes.h"

#include <atomic>
#include <functional>
#include <list>
#include <string>

class VMPollThread;

class VMPollItem : public RCObject {
 public:
   explicit VMPollItem(const std::string &name);
   ~VMPollItem() override;
   VMPollItem(const VMPollItem &) = delete;
   VMPollItem &operator=(const VMPollItem &) = delete;

   // The item's work; true keeps it queued. This base version answers false.
   virtual bool Run(bool timedOut);

   // The poll thread whose list holds the item; null (and the stale id forgotten, with a warning)
   // when that thread is gone or there is none.
   RCPtr<VMPollThread> GetPollThread();
   // Undoes one Disable; true when the item takes part in scheduling again.
   bool Enable();
   // Keeps the item from being picked until Enable; with waitIfRunning, waits for a run in
   // progress first.
   void Disable(bool waitIfRunning);
   // timeoutMs -1 (INFINITE) means no timeout; resetTimer restarts the timer.
   void SetTimeoutMS(int32_t timeoutMs, bool resetTimer);
   // A borrowed event (it must outlive its use here) or an event the item holds.
   void SetEvent(VMEvent *event);
   void SetRCEvent(RCPtr<VMEvent> event);
   // Restart, pause and resume the timer (paused items are not picked; the paused span does not
   // count).
   void ResetTimer();
   void PauseTimer();
   void ResumeTimer();
   // Milliseconds left before the timeout, negative once overdue, -1 without a timeout.
   int32_t GetTimeRemainingMS();
   // Waits up to timeoutMs for the item's next run to finish; only while its poll thread's
   // scheduler runs and off that scheduler's own thread. False on a time-out, when the scheduler
   // ended, when abortEvent was signalled and in every case where it does not wait.
   bool WaitForCompletion(int32_t timeoutMs, VMEvent *abortEvent);
   bool RemoveFromPollThread(bool waitIfRunning);

   const std::string &GetName() const { return name_; }
   int32_t GetTimeout() const { return timeout_; }
   int32_t GetDisabledCount() const { return disabled_; }
   bool IsPaused() const { return timer_.IsPaused(); }
   VMEvent *GetEvent() const { return event_; }

 private:
   friend class VMPollThread;

   // Under the poll thread's lock.
   int32_t RemainingMS(int64_t now);
   void SetTimeoutLocked(int32_t timeoutMs, bool resetTimer, VMPollThread *thread);
   void LogEventSet(VMPollThread *thread);
   static std::string TimeoutToText(int32_t timeoutMs);

   const std::string name_;
   VMEvent *event_ = nullptr;
   RCPtr<VMEvent> heldEvent_;
   RCPtr<VMEvent> completion_;
   VMElapsedTimer timer_;
   int32_t timeout_ = 0;
   int32_t disabled_ = 0;
   std::string timeoutText_;
   std::atomic<UserDataHandle> ownerId_{0};
   // The node in the owner's list, valid while queued_.
   std::list<RCPtr<VMPollItem>>::iterator node_;
   bool queued_ = false;
   // Counts queue changes and finished runs, so that the scheduler and its waiters can tell what
   // happened while the lock was let go.
   uint64_t queueGeneration_ = 0;
   uint64_t runs_ = 0;
};

// An item whose work is a stored function; an empty function throws std::bad_function_call from
// Run (the scheduler catches it and drops the item).
class VMPollTask : public VMPollItem {
 public:
   using Function = std::function<bool(VMPollTask *task, bool timedOut)>;

   VMPollTask(const std::string &name, const Function &function)
       : VMPollItem(name), function_(function)
   {
   }
   bool Run(bool timedOut) override { return function_(this, timedOut); }

 private:
   Function function_;
};
