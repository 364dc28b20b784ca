// A waitable event with manual or automatic reset. Handles share one reference-counted state;
// the event is open while at least one handle shares it, and waits on an event whose last
// handle goes away answer -2. A set automatic-reset event releases exactly one waiter (the
// oldest registration first) or stays set until the next waiter comes.
// Waits answer the index of the event that ended them, -1 (kWaitTimeout) on a time-out and -2
// (kWaitFailed) on an error; time-outs are milliseconds on the monotonic clock.
#pragma once

#include "RCPtr.h"
#include "frameworkTypes.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

struct VMEventWaiter;

class VMEventData : public RCObject {
 public:
   VMEventData(bool manualReset, bool initialState)
       : signalled(initialState), autoReset(!manualReset)
   {
   }

   std::condition_variable condition;
   std::mutex mutex;
   // Read and written under the process's waiter lock.
   bool signalled;
   const bool autoReset;
   std::atomic<int64_t> openCount{1};
   // Under the mutex.
   std::list<VMEventWaiter *> waiters;
};

class VMEvent : public RCObject {
 public:
   // A new open event; the name is not used.
   explicit VMEvent(bool manualReset = false, bool initialState = false,
                    const char *name = nullptr);
   VMEvent(const VMEvent &other);
   VMEvent(VMEvent &&other) noexcept;
   VMEvent &operator=(const VMEvent &other);
   VMEvent &operator=(VMEvent &&other) noexcept;
   ~VMEvent() override;

   // Signals the event; false for a closed event.
   bool Set();
   // Clears the signal; false for a closed event.
   bool Reset();
   // Waits up to timeoutMs for the signal: 0, -1 on a time-out, -2 on a closed event.
   int Wait(DWORD timeoutMs = INFINITE);
   // Waits up to timeoutMs for any of the events (the lowest signalled index wins and only that
   // event is consumed) or for all of them at one moment (0). An event without state gives -2 at
   // once; a closed one gives -2. The last two flags are accepted and ignored.
   static int WaitMultiple(const std::vector<VMEvent *> &events, bool waitAll, DWORD timeoutMs,
                           bool alertable = false, bool unused = false);

   bool IsValid() const;
   // The address of the shared state: the event's identity in messages.
   const void *GetHandle() const { return state_.Get(); }
   // How many waits are registered on the event now (a snapshot).
   size_t GetWaiterCount() const;

 private:
   void Close();

   RCPtr<VMEventData> state_;
};
