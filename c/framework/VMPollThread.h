// A named worker thread that runs a list of items (VMPollItem.h), one at a time: each pass waits
// for the first of the items' events and the most overdue timeout, runs that item with the lock
// let go, then queues it at the back again or drops it, as its Run answers. The list holds the
// only references the poll thread keeps on its items. The scheduler holds a strong reference to
// its poll thread only while it runs and ends itself at the end of a pass once it holds the last
// one. An exception from an item's Run is logged and drops that item; the thread goes on.
// Every operation takes the thread's lock (its own, or the one installed with SetMutex).
#pragma once

#include "UserDataMap.h"
#include "VMEvent.h"
#include "VMMutex.h"
#include "VMPollItem.h"
#include "VMThread.h"

#include <list>
#include <string>
#include <vector>

class VMPollThread : public RCObject {
 public:
   // Holds the thread's lock (the one in use when it was taken, see SetMutex) for a scope; the
   // waiting operations must not be called under more than one hold.
   class Hold {
    public:
      explicit Hold(VMPollThread &thread) : thread_(thread) { Lock(); }
      ~Hold() { Unlock(); }
      Hold(const Hold &) = delete;
      Hold &operator=(const Hold &) = delete;
      void Lock();
      void Unlock();

    private:
      VMPollThread &thread_;
      VMMutex *held_ = nullptr;
   };

   explicit VMPollThread(const std::string &name);
   ~VMPollThread() override;
   VMPollThread(const VMPollThread &) = delete;
   VMPollThread &operator=(const VMPollThread &) = delete;

   // The poll thread registered under id, empty when it is gone.
   static RCPtr<VMPollThread> Find(UserDataHandle id);

   // Starts the scheduler thread ("VMPoll-" and the name); true when it runs (already or now).
   bool StartScheduler();
   // Stops the scheduler thread and waits for it (from the scheduler itself: only asks).
   void StopScheduler();
   bool IsSchedulerRunning();

   // Queues the item at the back with a fresh timer; false for null and for an item of another
   // poll thread. An item of this thread moves to the back.
   bool AddItem(VMPollItem *item);
   bool AddItemWithEvent(VMPollItem *item, VMEvent *event, int32_t timeoutMs);
   bool AddItemWithEvent(VMPollItem *item, RCPtr<VMEvent> event, int32_t timeoutMs);
   bool AddItemWithTimeout(VMPollItem *item, int32_t timeoutMs);
   // A new task added with its event and timeout; null when it could not be added.
   RCPtr<VMPollTask> AddTask(const std::string &name, VMEvent *event, int32_t timeoutMs,
                             const VMPollTask::Function &function);
   RCPtr<VMPollTask> AddTask(const std::string &name, RCPtr<VMEvent> event, int32_t timeoutMs,
                             const VMPollTask::Function &function);
   // Takes the item out; with waitIfRunning, waits for its run in progress first. The waiting
   // forms must be called with the lock held at most once, or the scheduler cannot finish.
   bool RemoveItem(VMPollItem *item, bool waitIfRunning);
   void RemoveAllItems(bool waitIfRunning);
   // Waits until every queued item has run once (a kept item returns to the back), up to
   // timeoutMs (-1: no limit) or until abortEvent; then, with stopScheduler, stops the scheduler.
   bool WaitForAllItems(int32_t timeoutMs, VMEvent *abortEvent, bool stopScheduler);

   // Wakes the scheduler to look at its items again.
   void SignalDirty() { dirty_.Set(); }
   void SetAsyncAlertable(bool alertable);
   // The level of the per-item scheduler messages (default 7, NEVER).
   void SetPollLogLevel(int level);
   int GetPollLogLevel();
   // Uses mutex (null: the own lock) for every operation from now on.
   void SetMutex(VMMutex *mutex);
   size_t GetItemCount();
   bool OwnsItem(const VMPollItem *item) const;
   // One message listing the items, when level is enabled.
   void LogAllItems(int level);
   UserDataHandle GetId() const { return id_; }
   const std::string &GetName() const { return name_; }

   // The scheduler thread's callback: runs Scheduler on the poll thread registered under id.
   static bool SchedulerThreadCB(void *id, VMThread *thread);
   // The scheduler loop; false ends the scheduler thread, true has it called again.
   bool Scheduler(VMThread *thread);

 private:
   friend class VMPollItem;

   VMMutex &CurrentLock();
   // Under the lock.
   bool AddItemLocked(VMPollItem *item);
   void QueueItem(VMPollItem *item, bool restartTimer);
   bool UnlinkItem(VMPollItem *item, bool clearOwner);
   bool RemoveItemLocked(Hold &hold, VMPollItem *item, bool waitIfRunning);
   void WaitForItemToComplete(Hold &hold, VMPollItem *item);
   // Lets the lock go while waiting up to timeoutMs (INFINITE: no limit) for item's run count to
   // pass runsSeen (or a queued item to leave the list); false on a time-out, an abort or an ended
   // scheduler. Retakes the lock.
   bool WaitForRunAfter(Hold &hold, VMPollItem *item, uint64_t runsSeen, DWORD timeoutMs,
                        VMEvent *abortEvent);
   void RunItem(Hold &hold, VMPollItem *item, bool timedOut, int waitResult, int level);

   const std::string name_;
   VMThread thread_;
   VMMutex ownLock_;
   std::atomic<VMMutex *> lockOverride_{nullptr};
   VMEvent dirty_;
   VMPollItem *current_ = nullptr;
   bool asyncAlertable_ = false;
   int logLevel_ = 7;
   std::list<RCPtr<VMPollItem>> items_;
   UserDataHandle id_ = 0;
   // The scheduler's vectors, kept across passes; items are held for the pass, and so are the
   // events they hold.
   std::vector<VMEvent *> waitEvents_;
   std::vector<RCPtr<VMPollItem>> waitItems_;
   std::vector<RCPtr<VMEvent>> heldEvents_;
};
