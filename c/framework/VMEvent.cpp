// Events: waiter entries registered on each event's state, signals offered to them in
// registration order. Lock order: an event's mutex, then the process's waiter lock; a multi-wait
// is woken through a private event, set after the waiter lock is released.

#include "VMEvent.h"

#include "LogDefault.h"
#include "VMMutex.h"

#include <chrono>
#include <exception>
#include <string>

// Blocks threads until events are signalled; the signalling thread gives each signal to particular
// waiters instead of letting woken threads race for it. A wait puts an entry in the list of each
// event it covers, becomes active under the process-wide waiter lock and checks for a signal
// already set. Setting or closing an event walks that list under both locks and records the
// outcome in the waiter, which then reads it and unlinks itself. Single waits sleep on the event's
// condition, multi-waits on a private event that is itself waited for as a single wait.
struct VMEventMultiWaiter;

// One event of one waiting call. active, done and result are under the waiter lock (done and
// result of a single wait also under the event's mutex, which its waiter holds).
struct VMEventWaiter {
   bool active = false;
   bool done = false;
   int32_t result = kWaitTimeout;
   VMEventMultiWaiter *multi = nullptr;
   VMEventData *state = nullptr;
   std::list<VMEventWaiter *>::iterator node;
};

struct VMEventMultiWaiter {
   bool active = false;
   bool done = false;
   int32_t result = kWaitTimeout;
   VMEvent wake{true, false};
   bool waitAll = false;
   std::vector<RCPtr<VMEventData>> states;
   // Sized once before registration: the events' lists hold pointers to these elements.
   std::vector<VMEventWaiter> entries;
};

namespace {

VMMutex &WaiterLock()
{
   // Never destroyed: events may be closed from static destructors.
   static VMMutex *lock = new VMMutex;
   return *lock;
}

// A single wait takes a signal it is offered; an automatic-reset event is consumed.
void CheckSingle(VMEventWaiter *waiter)
{
   VMEventData *state = waiter->state;
   // A waiter stays in the list until its thread runs again, so done must be checked: with A and B
   // waiting, a second Set skips the served A and reaches B.
   if (waiter->active && !waiter->done && state->signalled) {
      waiter->done = true;
      waiter->result = 0;
      if (state->autoReset) {
         state->signalled = false;
      }
   }
}

// Decides a multi-wait; called with the waiter lock held once, which it lets go while it wakes
// the waiting thread.
void Evaluate(VMEventMultiWaiter *multi)
{
   // Not active means still registering or already leaving; a signal is then left in place. A
   // decided wait must not consume another one.
   if (!multi->active || multi->done) {
      return;
   }
   const size_t n = multi->states.size();
   for (const RCPtr<VMEventData> &state : multi->states) {
      if (state->openCount.load() <= 0) {
         multi->done = true;
         multi->result = kWaitFailed;
         break;
      }
   }
   if (!multi->done && !multi->waitAll) {
      for (size_t i = 0; i < n; i++) {
         VMEventData *state = multi->states[i].Get();
         if (state->signalled) {
            if (state->autoReset) {
               state->signalled = false;
            }
            multi->done = true;
            multi->result = int32_t(i);
            break;
         }
      }
   } else if (!multi->done) {
      bool all = true;
      for (const RCPtr<VMEventData> &state : multi->states) {
         all = all && state->signalled;
      }
      // Nothing is consumed until all are set at one moment: with A set and B not, A stays free
      // for other waiters.
      if (all) {
         for (const RCPtr<VMEventData> &state : multi->states) {
            if (state->autoReset) {
               state->signalled = false;
            }
         }
         multi->done = true;
         multi->result = 0;
      }
   }
   if (multi->done) {
      // Set takes the wake event's mutex, which must come before the waiter lock. done is already
      // true, so no other thread decides again in the gap. The multi-wait can't vanish either: it
      // is the caller's own, or the caller holds the mutex of an event it is still registered on.
      WaiterLock().Release();
      multi->wake.Set();
      WaiterLock().Acquire(INFINITE);
   }
}

} // namespace

VMEvent::VMEvent(bool manualReset, bool initialState, const char *)
    : state_(new VMEventData(manualReset, initialState))
{
}

VMEvent::VMEvent(const VMEvent &other) : RCObject(other), state_(other.state_)
{
   if (VMEventData *state = state_.Get()) {
      state->openCount++;
   }
}

// The open count travels with the state and stays as it is; the source must be left without a
// state, or its Close would count down again.
VMEvent::VMEvent(VMEvent &&other) noexcept : RCObject(other), state_(std::move(other.state_)) {}

VMEvent &VMEvent::operator=(const VMEvent &other)
{
   if (this != &other && state_.Get() != other.state_.Get()) {
      Close();
      state_ = other.state_;
      if (VMEventData *state = state_.Get()) {
         state->openCount++;
      }
   }
   return *this;
}

VMEvent &VMEvent::operator=(VMEvent &&other) noexcept
{
   if (this != &other) {
      Close();
      state_ = std::move(other.state_);
   }
   return *this;
}

VMEvent::~VMEvent()
{
   Close();
}

void VMEvent::Close()
{
   // Moved out first, so a second Close finds nothing. Declared before the lock guard, it outlives
   // the guard, which must still unlock the state's mutex.
   RCPtr<VMEventData> state(std::move(state_));
   if (!state) {
      return;
   }
   std::lock_guard<std::mutex> hold(state->mutex);
   if (--state->openCount > 0 || state->waiters.empty()) {
      return;
   }
   VMMutexHolder waiterLock(WaiterLock());
   for (VMEventWaiter *waiter : state->waiters) {
      if (waiter->multi != nullptr) {
         Evaluate(waiter->multi);
      } else if (waiter->active && !waiter->done) {
         waiter->done = true;
         waiter->result = kWaitFailed;
      }
   }
   state->condition.notify_all();
}

bool VMEvent::Set()
{
   VMEventData *state = state_.Get();
   if (state == nullptr) {
      return false;
   }
   std::lock_guard<std::mutex> hold(state->mutex);
   if (state->openCount.load() <= 0) {
      return false;
   }
   VMMutexHolder waiterLock(WaiterLock());
   state->signalled = true;
   // A manual-reset event is offered to everyone, an automatic one until somebody takes it; a wait
   // for all that still lacks another event leaves it for the next.
   for (VMEventWaiter *waiter : state->waiters) {
      if (waiter->multi != nullptr) {
         Evaluate(waiter->multi);
      } else {
         CheckSingle(waiter);
      }
      if (state->autoReset && !state->signalled) {
         break;
      }
   }
   // All sleepers share this condition and each looks at its own done flag, so waking just one
   // could pick the wrong thread.
   state->condition.notify_all();
   return true;
}

bool VMEvent::Reset()
{
   VMEventData *state = state_.Get();
   if (state == nullptr) {
      return false;
   }
   std::lock_guard<std::mutex> hold(state->mutex);
   if (state->openCount.load() <= 0) {
      return false;
   }
   VMMutexHolder waiterLock(WaiterLock());
   state->signalled = false;
   return true;
}

bool VMEvent::IsValid() const
{
   VMEventData *state = state_.Get();
   return state != nullptr && state->openCount.load() > 0;
}

size_t VMEvent::GetWaiterCount() const
{
   VMEventData *state = state_.Get();
   if (state == nullptr) {
      return 0;
   }
   std::lock_guard<std::mutex> hold(state->mutex);
   return state->waiters.size();
}

int VMEvent::Wait(DWORD timeoutMs)
{
   // The wait keeps the state alive, so the last handle may go away meanwhile (the wait then
   // answers -2).
   RCPtr<VMEventData> state(state_);
   if (!state) {
      return kWaitFailed;
   }
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   std::unique_lock<std::mutex> lock(state->mutex);
   if (state->openCount.load() <= 0) {
      return kWaitFailed;
   }
   VMEventWaiter waiter;
   waiter.state = state.Get();
   waiter.node = state->waiters.insert(state->waiters.end(), &waiter);
   {
      VMMutexHolder waiterLock(WaiterLock());
      waiter.active = true;
      CheckSingle(&waiter);
   }
   int result = kWaitTimeout;
   std::string failure;
   try {
      while (!waiter.done) {
         if (timeoutMs == INFINITE) {
            state->condition.wait(lock);
         } else if (state->condition.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
         }
      }
   } catch (const std::exception &e) {
      failure = e.what();
      result = kWaitFailed;
   }
   {
      VMMutexHolder waiterLock(WaiterLock());
      waiter.active = false;
      // done beats the time-out: a signal can be given while the thread is getting the mutex back,
      // and it has then been consumed for this waiter.
      if (waiter.done) {
         result = waiter.result;
      }
   }
   state->waiters.erase(waiter.node);
   // Logged without the event's mutex: a logger's own locks come before it.
   lock.unlock();
   if (!failure.empty() && IsLogLevelEnabled(kLogError)) {
      LogDefault("int VMEvent::Wait(DWORD)", kLogError, "Exception while waiting: %s",
                 failure.c_str());
   }
   return result;
}

int VMEvent::WaitMultiple(const std::vector<VMEvent *> &events, bool waitAll, DWORD timeoutMs, bool,
                          bool)
{
   VMEventMultiWaiter multi;
   multi.waitAll = waitAll;
   multi.states.reserve(events.size());
   for (VMEvent *event : events) {
      if (event == nullptr || !event->state_) {
         return kWaitFailed;
      }
      multi.states.push_back(event->state_);
   }
   multi.entries.resize(events.size());
   // One mutex at a time, so calls listing the same events in different orders can't block each
   // other, and an event listed twice just gets two entries.
   for (size_t i = 0; i < events.size(); i++) {
      VMEventWaiter &entry = multi.entries[i];
      entry.multi = &multi;
      entry.state = multi.states[i].Get();
      std::lock_guard<std::mutex> hold(entry.state->mutex);
      entry.node = entry.state->waiters.insert(entry.state->waiters.end(), &entry);
   }
   bool done;
   {
      VMMutexHolder waiterLock(WaiterLock());
      multi.active = true;
      for (VMEventWaiter &entry : multi.entries) {
         entry.active = true;
      }
      // Picks up signals set during registration. An empty list ends at once with 0 for waitAll,
      // else it can only time out.
      Evaluate(&multi);
      done = multi.done;
   }
   if (!done) {
      multi.wake.Wait(timeoutMs);
   }
   int result;
   {
      VMMutexHolder waiterLock(WaiterLock());
      multi.active = false;
      for (VMEventWaiter &entry : multi.entries) {
         entry.active = false;
      }
      result = multi.done ? multi.result : kWaitTimeout;
   }
   // Taking each mutex also waits out a Set or Close that is still waking this call, so multi
   // isn't destroyed under it.
   for (VMEventWaiter &entry : multi.entries) {
      std::lock_guard<std::mutex> hold(entry.state->mutex);
      entry.state->waiters.erase(entry.node);
   }
   return result;
}
