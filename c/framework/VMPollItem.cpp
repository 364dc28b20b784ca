// Poll items: scheduling state changed under their poll thread's lock.

#include "VMPollItem.h"

#include "LogDefault.h"
#include "StringUtils.h"
#include "VMPollThread.h"

#include <optional>

namespace {

// The item's poll thread, held with its lock for one change; no thread, no lock.
class ItemChange {
 public:
   // Without an owner the change goes on unlocked; the reference taken here keeps the thread alive
   // until the change is over.
   explicit ItemChange(VMPollItem &item) : thread_(item.GetPollThread())
   {
      if (thread_) {
         hold_.emplace(*thread_.Get());
      }
   }
   VMPollThread *Thread() const { return thread_.Get(); }
   // Only valid when Thread() is not null, since hold_ is empty otherwise.
   VMPollThread::Hold &GetHold() { return *hold_; }
   const char *ThreadName() const { return thread_ ? thread_->GetName().c_str() : "---"; }
   // The thread's level for per-item messages, or the given one without a thread.
   int Level(int withoutThread) const
   {
      return thread_ ? thread_->GetPollLogLevel() : withoutThread;
   }
   void Dirty()
   {
      if (thread_) {
         thread_->SignalDirty();
      }
   }

 private:
   RCPtr<VMPollThread> thread_;
   // Declared after thread_ so that it goes first: the lock is released before the reference that
   // keeps its thread alive.
   std::optional<VMPollThread::Hold> hold_;
};

} // namespace

// completion_ is manual-reset, so one Set frees every waiting thread. The timeout starts at 0, so
// an item queued without setting one is due at once.
VMPollItem::VMPollItem(const std::string &name)
    : name_(name), completion_(new VMEvent(true, false)), timer_(VMTimer::kStartRunning),
      timeoutText_(TimeoutToText(0))
{
}

VMPollItem::~VMPollItem() = default;

bool VMPollItem::Run(bool)
{
   return false;
}

std::string VMPollItem::TimeoutToText(int32_t timeoutMs)
{
   return timeoutMs == -1 ? std::string("INFINITE")
                          : StringUtils::FormatDuration(3, timeoutMs / 1000.0);
}

RCPtr<VMPollThread> VMPollItem::GetPollThread()
{
   UserDataHandle id = ownerId_.load();
   if (id == 0) {
      return RCPtr<VMPollThread>();
   }
   RCPtr<VMPollThread> thread = VMPollThread::Find(id);
   if (!thread) {
      if (IsLogLevelEnabled(kLogWarn)) {
         LogDefault("RCPtr<VMPollThread> VMPollItem::GetPollThread()", kLogWarn,
                    "%s: VMPollThread 0x%p has been deleted", name_.c_str(),
                    reinterpret_cast<void *>(id));
      }
      // Clears only the stale id; an owner stored by another thread since the load stays.
      ownerId_.compare_exchange_strong(id, 0);
   }
   return thread;
}

bool VMPollItem::Enable()
{
   ItemChange change(*this);
   // Disables nest: after two, only the second Enable brings the count to 0 and wakes the
   // scheduler.
   if (--disabled_ == 0) {
      change.Dirty();
      const int level = change.Level(kLogDebug);
      if (IsLogLevelEnabled(level)) {
         LogDefault("bool VMPollItem::Enable()", level, "%s: Item %s enabled", change.ThreadName(),
                    name_.c_str());
      }
   }
   return disabled_ < 1;
}

void VMPollItem::Disable(bool waitIfRunning)
{
   ItemChange change(*this);
   if (waitIfRunning && change.Thread() != nullptr) {
      // Lets the lock go while waiting but returns holding it, so no new run can start before the
      // count goes up below.
      change.Thread()->WaitForItemToComplete(change.GetHold(), this);
   }
   if (disabled_++ == 0) {
      change.Dirty();
      const int level = change.Level(kLogDebug);
      if (IsLogLevelEnabled(level)) {
         LogDefault("void VMPollItem::Disable(bool)", level, "%s: Item %s disabled",
                    change.ThreadName(), name_.c_str());
      }
   }
}

void VMPollItem::SetTimeoutMS(int32_t timeoutMs, bool resetTimer)
{
   ItemChange change(*this);
   SetTimeoutLocked(timeoutMs, resetTimer, change.Thread());
}

void VMPollItem::SetTimeoutLocked(int32_t timeoutMs, bool resetTimer, VMPollThread *thread)
{
   // An unchanged timeout still goes on when resetTimer asks for a restart.
   if (timeoutMs == timeout_ && !resetTimer) {
      return;
   }
   std::string note;
   if (resetTimer) {
      timer_.GetTimerCount(VMTimer::kRestart);
      note = "timer reset";
   } else {
      // The running time is kept: a timeout of 5000 set at 3 s leaves 2000 ms.
      note = "timer at " + StringUtils::FormatDuration(3, timer_.GetElapsedSeconds());
   }
   timeout_ = timeoutMs;
   timeoutText_ = TimeoutToText(timeoutMs);
   if (thread != nullptr) {
      thread->SignalDirty();
   }
   const int level = thread != nullptr ? thread->GetPollLogLevel() : int(kLogVerbose);
   if (IsLogLevelEnabled(level)) {
      LogDefault("void VMPollItem::SetTimeoutMS(int32_t, bool)", level,
                 "%s: Item %s timeout set to %s (%s)",
                 thread != nullptr ? thread->GetName().c_str() : "---", name_.c_str(),
                 timeoutText_.c_str(), note.c_str());
   }
}

void VMPollItem::LogEventSet(VMPollThread *thread)
{
   // Before the log-level check, because the scheduler must rebuild its wait list whatever is
   // logged.
   if (thread != nullptr) {
      thread->SignalDirty();
   }
   const int level = thread != nullptr ? thread->GetPollLogLevel() : int(kLogVerbose);
   if (!IsLogLevelEnabled(level)) {
      return;
   }
   const char *threadName = thread != nullptr ? thread->GetName().c_str() : "---";
   if (event_ != nullptr) {
      LogDefault("void VMPollItem::SetEvent(VMEvent*)", level, "%s: Item %s event set to 0x%lx",
                 threadName, name_.c_str(),
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(event_->GetHandle())));
   } else {
      LogDefault("void VMPollItem::SetEvent(VMEvent*)", level, "%s: Item %s event set to NULL",
                 threadName, name_.c_str());
   }
}

void VMPollItem::SetEvent(VMEvent *event)
{
   ItemChange change(*this);
   // The same event, if held so far, still has to be turned into a borrowed one.
   if (event == event_ && !heldEvent_) {
      return;
   }
   event_ = event;
   // May destroy the event held before; a scheduler wait in progress has its own reference in
   // heldEvents_.
   heldEvent_.Reset();
   LogEventSet(change.Thread());
}

void VMPollItem::SetRCEvent(RCPtr<VMEvent> event)
{
   ItemChange change(*this);
   // Both are compared, so an event that was only borrowed becomes a held one.
   if (event.Get() == event_ && event == heldEvent_) {
      return;
   }
   event_ = event.Get();
   heldEvent_ = event;
   LogEventSet(change.Thread());
}

void VMPollItem::ResetTimer()
{
   ItemChange change(*this);
   timer_.GetTimerCount(VMTimer::kRestart);
   // A restarted timer moves the due time, so the scheduler must work out its sleep anew.
   change.Dirty();
   const int level = change.Level(kLogDebug);
   if (IsLogLevelEnabled(level)) {
      LogDefault("void VMPollItem::ResetTimer()", level, "%s: Item %s reset", change.ThreadName(),
                 name_.c_str());
   }
}

void VMPollItem::PauseTimer()
{
   ItemChange change(*this);
   if (timer_.IsPaused()) {
      return;
   }
   timer_.GetTimerCount(VMTimer::kPause);
   change.Dirty();
   const int level = change.Level(kLogDebug);
   if (IsLogLevelEnabled(level)) {
      LogDefault("void VMPollItem::PauseTimer()", level, "%s: Item %s paused", change.ThreadName(),
                 name_.c_str());
   }
}

void VMPollItem::ResumeTimer()
{
   ItemChange change(*this);
   if (!timer_.IsPaused()) {
      return;
   }
   timer_.GetTimerCount(VMTimer::kResume);
   change.Dirty();
   const int level = change.Level(kLogDebug);
   if (IsLogLevelEnabled(level)) {
      LogDefault("void VMPollItem::ResumeTimer()", level, "%s: Item %s resumed",
                 change.ThreadName(), name_.c_str());
   }
}

// The scheduler passes one clock reading for a whole pass, so items are compared at the same
// moment. With a timeout of 100, 40 ms elapsed gives 60 and 150 gives -50.
int32_t VMPollItem::RemainingMS(int64_t now)
{
   if (timeout_ == -1) {
      return -1;
   }
   const int32_t remaining = timeout_ - int32_t(timer_.GetElapsedMS(VMTimer::kRead, now));
   // -1 means "no timeout": an item exactly 1 ms overdue is due now.
   return remaining == -1 ? 0 : remaining;
}

int32_t VMPollItem::GetTimeRemainingMS()
{
   ItemChange change(*this);
   return RemainingMS(VMElapsedTimer::GetTimerNow());
}

bool VMPollItem::WaitForCompletion(int32_t timeoutMs, VMEvent *abortEvent)
{
   RCPtr<VMPollThread> thread = GetPollThread();
   // On the scheduler's own thread the wait would block the run it is waiting for.
   if (!thread || !thread->thread_.IsRunning() || thread->thread_.IsCurrentThread()) {
      return false;
   }
   // Completion must come first: only index 0 is success, and it also wins when the scheduler
   // ended or abortEvent was set at the same time.
   std::vector<VMEvent *> events = {completion_.Get(), thread->thread_.GetExitedEvent()};
   if (abortEvent != nullptr) {
      events.push_back(abortEvent);
   }
   // The thread reference held above keeps the exited event alive during the wait; a timeoutMs of
   // -1 waits without limit.
   return VMEvent::WaitMultiple(events, false, DWORD(timeoutMs)) == 0;
}

bool VMPollItem::RemoveFromPollThread(bool waitIfRunning)
{
   // The reference keeps the thread alive through RemoveItem.
   RCPtr<VMPollThread> thread = GetPollThread();
   return thread && thread->RemoveItem(this, waitIfRunning);
}
