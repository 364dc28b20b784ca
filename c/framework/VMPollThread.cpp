// The poll-thread scheduler.

#include "VMPollThread.h"

#include "FunctionTrace.h"
#include "LogDefault.h"
#include "StringUtils.h"

#include <algorithm>
#include <exception>

namespace {

// Added to the disabled count of items while a caller waits for the running one.
constexpr int32_t kWaitDisable = 1000000;
// Longest single wait for a run to finish; the run count is checked again after each.
constexpr DWORD kRunWaitSliceMs = 100;

// Maps ids to weak references, so an id kept by an item or handed to a new thread never keeps a
// poll thread alive.
UserDataMap<WkPtr<VMPollThread>> &Registry()
{
   // Never destroyed: items may look their thread up from static destructors.
   static auto *registry = new UserDataMap<WkPtr<VMPollThread>>;
   return *registry;
}

const char *Plural(size_t n)
{
   return n == 1 ? "" : "s";
}

} // namespace

void VMPollThread::Hold::Lock()
{
   // SetMutex may switch the lock while this waits for the old one: hold the one in use.
   for (;;) {
      // Example: this waits for X while SetMutex, holding X, stores Y. Once X is acquired the
      // current lock is Y, so X goes back and Y is tried.
      VMMutex *lock = &thread_.CurrentLock();
      lock->Acquire(INFINITE);
      if (lock == &thread_.CurrentLock()) {
         held_ = lock;
         return;
      }
      lock->Release();
   }
}

// Undoes one level only. The lock is recursive, so code that waits after Unlock lets others in
// only if its thread holds no further level.
void VMPollThread::Hold::Unlock()
{
   if (held_ != nullptr) {
      held_->Release();
      held_ = nullptr;
   }
}

VMPollThread::VMPollThread(const std::string &name)
    : name_(name), thread_("VMPoll-" + name), ownLock_(false), dirty_(false, false)
{
   // Items and the scheduler callback use this id instead of a pointer, and look it up again each
   // time.
   id_ = Registry().Add(this);
   if (IsLogLevelEnabled(kLogDebug)) {
      LogDefault("VMPollThread::VMPollThread(const std::string&)", kLogDebug, "%s: 0x%p",
                 name_.c_str(), reinterpret_cast<void *>(id_));
   }
}

VMPollThread::~VMPollThread()
{
   FunctionTrace trace(kLogDebug, "virtual VMPollThread::~VMPollThread()", nullptr, "%s: 0x%p",
                       name_.c_str(), reinterpret_cast<void *>(id_));
   // Comes before id_ is cleared, since unlinking compares owners with it. It clears the items'
   // owner ids, so later changes to them don't find a stale id and warn.
   RemoveAllItems(false);
   // The last reference may be the scheduler callback's own, so this can run on the scheduler
   // thread and must not wait for it to end.
   thread_.Stop(0);
   Registry().Remove(id_);
   id_ = 0;
}

RCPtr<VMPollThread> VMPollThread::Find(UserDataHandle id)
{
   return Registry().Get(id);
}

VMMutex &VMPollThread::CurrentLock()
{
   // Null means the object's own lock. The answer can be outdated at once, hence the second look
   // in Hold::Lock.
   VMMutex *override = lockOverride_.load();
   return override != nullptr ? *override : ownLock_;
}

bool VMPollThread::StartScheduler()
{
   Hold hold(*this);
   if (thread_.IsRunning()) {
      return true;
   }
   FunctionTrace trace(kLogInfo, "bool VMPollThread::StartScheduler()", nullptr, "%s",
                       name_.c_str());
   // Passes the id, not this: the callback finds nothing if the object is gone by the time it
   // runs.
   if (!thread_.Start(SchedulerThreadCB, reinterpret_cast<void *>(id_), 0, false)) {
      trace.SetExitText(kLogWarn, "%s: Failed to start scheduler thread", name_.c_str());
      return false;
   }
   return true;
}

void VMPollThread::StopScheduler()
{
   {
      Hold hold(*this);
      if (!thread_.IsRunning()) {
         return;
      }
   }
   // Not under the lock: the scheduler takes it to finish its pass.
   FunctionTrace trace(kLogInfo, "void VMPollThread::StopScheduler()", nullptr, "%s",
                       name_.c_str());
   // The stop event is first in the scheduler's wait list, so it beats items that are ready; a run
   // in progress ends first. Queued items stay queued.
   thread_.Stop(INFINITE);
}

bool VMPollThread::IsSchedulerRunning()
{
   return thread_.IsRunning();
}

bool VMPollThread::AddItem(VMPollItem *item)
{
   Hold hold(*this);
   return AddItemLocked(item);
}

bool VMPollThread::AddItemLocked(VMPollItem *item)
{
   static const char kFunction[] = "bool VMPollThread::AddItem(VMPollItem*)";
   if (item == nullptr) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault(kFunction, kLogDebug, "%s: item == NULL", name_.c_str());
      }
      return false;
   }
   const UserDataHandle owner = item->ownerId_.load();
   // A stale owner (a poll thread that is gone) is forgotten by the look-up.
   if (owner != 0 && owner != id_ && item->GetPollThread()) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault(kFunction, kLogDebug, "%s: Item %s already belongs to 0x%p", name_.c_str(),
                    item->name_.c_str(), reinterpret_cast<void *>(owner));
      }
      return false;
   }
   // An item already queued here is accepted too: it moves to the back with a fresh timer. Only a
   // living other owner is refused.
   QueueItem(item, true);
   if (IsLogLevelEnabled(logLevel_)) {
      LogDefault(kFunction, logLevel_, "%s: Item %s added", name_.c_str(), item->name_.c_str());
   }
   return true;
}

bool VMPollThread::AddItemWithEvent(VMPollItem *item, VMEvent *event, int32_t timeoutMs)
{
   // One hold over all three steps, so the scheduler never sees the item with its old event or
   // timeout. Adding comes first because the setters find the thread, whose dirty event they
   // signal, through the owner id.
   Hold hold(*this);
   if (!AddItemLocked(item)) {
      return false;
   }
   item->SetEvent(event);
   item->SetTimeoutMS(timeoutMs, true);
   return true;
}

bool VMPollThread::AddItemWithEvent(VMPollItem *item, RCPtr<VMEvent> event, int32_t timeoutMs)
{
   Hold hold(*this);
   if (!AddItemLocked(item)) {
      return false;
   }
   item->SetRCEvent(event);
   item->SetTimeoutMS(timeoutMs, true);
   return true;
}

bool VMPollThread::AddItemWithTimeout(VMPollItem *item, int32_t timeoutMs)
{
   Hold hold(*this);
   if (!AddItemLocked(item)) {
      return false;
   }
   item->SetTimeoutMS(timeoutMs, true);
   return true;
}

RCPtr<VMPollTask> VMPollThread::AddTask(const std::string &name, VMEvent *event, int32_t timeoutMs,
                                        const VMPollTask::Function &function)
{
   // The list takes its own reference, so the caller may drop the returned one and the task stays
   // scheduled. event is borrowed and must outlive its use.
   RCPtr<VMPollTask> task(new VMPollTask(name, function));
   if (!AddItemWithEvent(task.Get(), event, timeoutMs)) {
      return RCPtr<VMPollTask>();
   }
   return task;
}

RCPtr<VMPollTask> VMPollThread::AddTask(const std::string &name, RCPtr<VMEvent> event,
                                        int32_t timeoutMs, const VMPollTask::Function &function)
{
   RCPtr<VMPollTask> task(new VMPollTask(name, function));
   if (!AddItemWithEvent(task.Get(), event, timeoutMs)) {
      return RCPtr<VMPollTask>();
   }
   return task;
}

void VMPollThread::QueueItem(VMPollItem *item, bool restartTimer)
{
   if (item->ownerId_.load() != 0) {
      // Takes the item out of its old place and drops the list's reference, so the caller must
      // hold one of its own. The owner must already be this thread.
      UnlinkItem(item, false);
   }
   item->ownerId_.store(id_);
   // The back of the list: equally urgent items take turns, since the scheduler prefers the
   // earlier one.
   item->node_ = items_.insert(items_.end(), RCPtr<VMPollItem>(item));
   item->queued_ = true;
   item->queueGeneration_++;
   if (restartTimer) {
      item->timer_.GetTimerCount(VMTimer::kRestart);
   }
   // Waits already released by the last Set keep their answer; new ones wait for the next run.
   item->completion_->Reset();
   SignalDirty();
}

bool VMPollThread::UnlinkItem(VMPollItem *item, bool clearOwner)
{
   auto node = items_.end();
   if (item->ownerId_.load() == id_ && item->queued_) {
      node = item->node_;
   } else {
      node = std::find_if(items_.begin(), items_.end(),
                          [item](const RCPtr<VMPollItem> &p) { return p.Get() == item; });
   }
   if (node == items_.end()) {
      return false;
   }
   // The list's reference goes last: the caller may still use the item.
   RCPtr<VMPollItem> reference(std::move(*node));
   items_.erase(node);
   item->queued_ = false;
   item->queueGeneration_++;
   if (clearOwner) {
      item->ownerId_.store(0);
   }
   return true;
}

bool VMPollThread::RemoveItem(VMPollItem *item, bool waitIfRunning)
{
   if (item == nullptr) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault("bool VMPollThread::RemoveItem(VMPollItem*, bool)", kLogDebug,
                    "%s: item == NULL", name_.c_str());
      }
      return false;
   }
   Hold hold(*this);
   return RemoveItemLocked(hold, item, waitIfRunning);
}

bool VMPollThread::RemoveItemLocked(Hold &hold, VMPollItem *item, bool waitIfRunning)
{
   static const char kFunction[] = "bool VMPollThread::RemoveItem(VMPollItem*, bool)";
   const UserDataHandle owner = item->ownerId_.load();
   if (owner == 0) {
      return false;
   }
   if (owner != id_) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault(kFunction, kLogDebug, "%s: Item %s belongs to 0x%p", name_.c_str(),
                    item->name_.c_str(), reinterpret_cast<void *>(owner));
      }
      return false;
   }
   // The wait lets the lock go and unlinking drops the list's reference, yet the name is still
   // logged below.
   RCPtr<VMPollItem> keep(item);
   if (waitIfRunning) {
      WaitForItemToComplete(hold, item);
   }
   // After a wait this can fail: a run that answered false has already taken the item out.
   if (!UnlinkItem(item, true)) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault(kFunction, kLogDebug, "%s: Item %s not found", name_.c_str(),
                    item->name_.c_str());
      }
      return false;
   }
   if (IsLogLevelEnabled(logLevel_)) {
      LogDefault(kFunction, logLevel_, "%s: Item %s removed", name_.c_str(), item->name_.c_str());
   }
   SignalDirty();
   return true;
}

void VMPollThread::RemoveAllItems(bool waitIfRunning)
{
   static const char kFunction[] = "void VMPollThread::RemoveAllItems(bool)";
   Hold hold(*this);
   if (items_.empty()) {
      return;
   }
   if (waitIfRunning) {
      WaitForItemToComplete(hold, nullptr);
      if (items_.empty()) {
         SignalDirty();
         return;
      }
   }
   while (!items_.empty()) {
      RCPtr<VMPollItem> item = items_.front();
      if (UnlinkItem(item.Get(), true)) {
         if (IsLogLevelEnabled(logLevel_)) {
            LogDefault(kFunction, logLevel_, "%s: Item %s %s", name_.c_str(), item->name_.c_str(),
                       "removed");
         }
      } else {
         items_.pop_front();
         if (IsLogLevelEnabled(kLogWarn)) {
            LogDefault(kFunction, kLogWarn, "%s: Item %s %s", name_.c_str(), item->name_.c_str(),
                       "not found");
         }
      }
   }
   SignalDirty();
}

void VMPollThread::WaitForItemToComplete(Hold &hold, VMPollItem *item)
{
   // Nothing to wait for when another item or none is running; on the scheduler thread the wait
   // would be for itself.
   if (current_ == nullptr || (item != nullptr && item != current_) || thread_.IsCurrentThread()) {
      return;
   }
   const char *what = item != nullptr ? item->name_.c_str() : "all items";
   FunctionTrace trace(kLogDebug, "void VMPollThread::WaitForItemToComplete(VMPollItem*)", nullptr,
                       "%s: Waiting for %s to complete", name_.c_str(), what);
   std::vector<RCPtr<VMPollItem>> held;
   if (item != nullptr) {
      held.emplace_back(item);
   } else {
      held.assign(items_.begin(), items_.end());
   }
   // Keeps these items from starting again before the caller has the lock back. An offset, so
   // Enable and Disable still count meanwhile: 1 becomes 1000001, an Enable makes it 1000000, and
   // 0 remains.
   for (const RCPtr<VMPollItem> &p : held) {
      p->disabled_ += kWaitDisable;
   }
   // Keeps the item alive once the lock is let go, even if its run removes it from the list.
   RCPtr<VMPollItem> running(current_);
   const bool completed = WaitForRunAfter(hold, running.Get(), running->runs_, INFINITE, nullptr);
   for (const RCPtr<VMPollItem> &p : held) {
      p->disabled_ -= kWaitDisable;
   }
   trace.SetExitText(kLogDebug, "%s: %s %s", name_.c_str(), what,
                     completed ? "completed" : "did not complete");
}

bool VMPollThread::WaitForRunAfter(Hold &hold, VMPollItem *item, uint64_t runsSeen, DWORD timeoutMs,
                                   VMEvent *abortEvent)
{
   // The completion event is only a pulse (the scheduler queues the item again at once), so the
   // run count decides, checked under the lock after every slice of the wait. A queued item taken
   // out of the list meanwhile will not run here again: nothing is left to wait for. (A running
   // item counts its run when it ends, in the list or not.)
   VMElapsedTimer watch;
   RCPtr<VMEvent> completion = item->completion_;
   // Read once: a running item is waited for until its run counts, even if it is unlinked
   // meanwhile.
   const bool running = item == current_;
   while (item->runs_ == runsSeen && (running || (item->queued_ && item->ownerId_.load() == id_))) {
      if (!thread_.IsRunning() || thread_.IsCurrentThread()) {
         return false;
      }
      DWORD slice = kRunWaitSliceMs;
      if (timeoutMs != INFINITE) {
         const int64_t left = int64_t(timeoutMs) - watch.GetElapsedMS();
         if (left <= 0 && item->runs_ == runsSeen) {
            return false;
         }
         // With 250 ms allowed the slices are about 100, 100 and 50. Even an unlimited wait wakes
         // every 100 ms, so an item taken out of the list is noticed.
         slice = DWORD(std::min<int64_t>(left, kRunWaitSliceMs));
      }
      // Fixed order: 1 below means the scheduler ended, 2 that abortEvent was set.
      std::vector<VMEvent *> events = {completion.Get(), thread_.GetExitedEvent()};
      if (abortEvent != nullptr) {
         events.push_back(abortEvent);
      }
      hold.Unlock();
      const int result = VMEvent::WaitMultiple(events, false, slice);
      hold.Lock();
      if (result == 1 || result == 2 || result == kWaitFailed) {
         // The run may still have finished before the lock came back.
         return item->runs_ != runsSeen;
      }
   }
   // Also reached when the item was unlinked without running.
   return true;
}

bool VMPollThread::WaitForAllItems(int32_t timeoutMs, VMEvent *abortEvent, bool stopScheduler)
{
   {
      Hold hold(*this);
      if (items_.empty()) {
         return true;
      }
      FunctionTrace trace(kLogDebug, "bool VMPollThread::WaitForAllItems(int32_t, VMEvent*, bool)",
                          nullptr, "%s: nItems(%zd)", name_.c_str(), items_.size());
      VMElapsedTimer watch;
      while (!items_.empty()) {
         // An item that stays queued moves to the back after its run, so this goes round until
         // each has left the list.
         RCPtr<VMPollItem> front = items_.front();
         DWORD wait = INFINITE;
         if (timeoutMs != -1) {
            // One budget for all runs: of 1000 ms, 400 used leave 600, and never less than 0.
            wait = DWORD(std::max<int64_t>(0, int64_t(timeoutMs) - watch.GetElapsedMS()));
         }
         if (!WaitForRunAfter(hold, front.Get(), front->runs_, wait, abortEvent)) {
            trace.SetExitText(kLogDebug, "%s: %zd item%s still queued", name_.c_str(),
                              items_.size(), Plural(items_.size()));
            return false;
         }
      }
   }
   // After the hold has ended, as the scheduler thread needs the lock to stop.
   if (stopScheduler) {
      StopScheduler();
   }
   return true;
}

void VMPollThread::SetAsyncAlertable(bool alertable)
{
   Hold hold(*this);
   if (asyncAlertable_ == alertable) {
      return;
   }
   asyncAlertable_ = alertable;
   SignalDirty();
   if (IsLogLevelEnabled(logLevel_)) {
      LogDefault("void VMPollThread::SetAsyncAlertable(bool)", logLevel_,
                 "%s: asyncAlertable set to %s", name_.c_str(), alertable ? "TRUE" : "FALSE");
   }
}

void VMPollThread::SetPollLogLevel(int level)
{
   Hold hold(*this);
   if (logLevel_ != level) {
      logLevel_ = level;
      SignalDirty();
   }
}

int VMPollThread::GetPollLogLevel()
{
   Hold hold(*this);
   return logLevel_;
}

void VMPollThread::SetMutex(VMMutex *mutex)
{
   // Switched under the old lock, so no other thread holds it while it changes; those waiting for
   // it notice in Hold::Lock. mutex is borrowed, and null goes back to the own lock.
   VMMutex &previous = CurrentLock();
   previous.Acquire(INFINITE);
   lockOverride_.store(mutex);
   previous.Release();
}

size_t VMPollThread::GetItemCount()
{
   Hold hold(*this);
   return items_.size();
}

bool VMPollThread::OwnsItem(const VMPollItem *item) const
{
   return item != nullptr && item->ownerId_.load() == id_;
}

void VMPollThread::LogAllItems(int level)
{
   // Checked first to spare the formatting. The scheduler calls this with the lock held, which its
   // recursion allows.
   if (!IsLogLevelEnabled(level)) {
      return;
   }
   Hold hold(*this);
   std::string text = StringUtils::Format("%s - %d item%s\n", name_.c_str(), int(items_.size()),
                                          Plural(items_.size()));
   for (const RCPtr<VMPollItem> &item : items_) {
      text += StringUtils::Format(
          "   %s - timeout(%s)  elapsed(%s)  paused(%s)  event(%s)  disabled(%d)\n",
          item->name_.c_str(), item->timeoutText_.c_str(),
          StringUtils::FormatDuration(3, item->timer_.GetElapsedSeconds()).c_str(),
          item->timer_.IsPaused() ? "TRUE" : "FALSE", item->event_ != nullptr ? "TRUE" : "FALSE",
          item->disabled_);
   }
   LogDefault("void VMPollThread::LogAllItems(int)", level, "%s\n", text.c_str());
}

bool VMPollThread::SchedulerThreadCB(void *id, VMThread *thread)
{
   // Held for the whole scheduler run, so the object can't be destroyed during a pass. It is the
   // one reference that the last-reference test allows for.
   RCPtr<VMPollThread> self = Find(reinterpret_cast<UserDataHandle>(id));
   if (!self) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault("static bool VMPollThread::SchedulerThreadCB(void*, VMThread*)", kLogDebug,
                    "VMPollThread 0x%p not found", id);
      }
      return false;
   }
   return self->Scheduler(thread);
}

void VMPollThread::RunItem(Hold &hold, VMPollItem *item, bool timedOut, int waitResult, int level)
{
   static const char kFunction[] = "bool VMPollThread::Scheduler(VMThread*)";
   if (IsLogLevelEnabled(level)) {
      LogDefault(kFunction, level, "%s: Item %s %s(%d); last run %s ago", name_.c_str(),
                 item->name_.c_str(), timedOut ? "timed out" : "signaled", waitResult,
                 StringUtils::FormatDuration(3, item->timer_.GetElapsedSeconds()).c_str());
   }
   current_ = item;
   const uint64_t generation = item->queueGeneration_;
   // Run works without the lock, so it may take time and change the queue, this item included.
   hold.Unlock();
   VMElapsedTimer watch;
   bool keep = false;
   std::string failure;
   try {
      keep = item->Run(timedOut);
   } catch (const std::exception &e) {
      failure = e.what();
   } catch (...) {
      failure = "unknown exception";
   }
   const double took = watch.GetElapsedSeconds();
   // From here to the re-queue everything is one hold, so waiting threads see the count, the
   // completion and the new queue place together.
   hold.Lock();
   current_ = nullptr;
   item->runs_++;
   item->completion_->Set();
   if (IsLogLevelEnabled(level)) {
      LogDefault(kFunction, level, "%s: Item %s took %s", name_.c_str(), item->name_.c_str(),
                 StringUtils::FormatDuration(3, took).c_str());
   }
   // An item that was removed or moved during its run is left alone.
   const bool untouched = item->ownerId_.load() == id_ && item->queueGeneration_ == generation;
   if (!failure.empty()) {
      if (IsLogLevelEnabled(kLogError)) {
         LogDefault(kFunction, kLogError, "%s: Item %s failed: %s; removed", name_.c_str(),
                    item->name_.c_str(), failure.c_str());
      }
      keep = false;
   }
   if (!untouched) {
      return;
   }
   if (keep) {
      // The timer restarts after the run: with a timeout of 1000 and a run of 200, starts are
      // about 1200 ms apart.
      QueueItem(item, true);
   } else {
      RemoveItemLocked(hold, item, false);
   }
}

bool VMPollThread::Scheduler(VMThread *thread)
{
   static const char kFunction[] = "bool VMPollThread::Scheduler(VMThread*)";
   FunctionTrace trace(kLogInfo, kFunction, nullptr, "%s: 0x%p", name_.c_str(),
                       reinterpret_cast<void *>(id_));
   Hold hold(*this);
   // Always signalled: stands for "the best timed item is due".
   VMEvent due(true, true);
   VMEvent *const stop = thread->GetStopEvent();
   if (GetRefCount() < 2) {
      trace.SetExitText(kLogInfo, "%s: I'm the last reference", name_.c_str());
      return true;
   }
   for (;;) {
      const int level = logLevel_;
      const int64_t now = VMElapsedTimer::GetTimerNow();
      // Room for stop, dirty, the reserved pair and one event per item.
      const size_t capacity = items_.size() + 4;
      waitEvents_.assign(capacity, nullptr);
      waitItems_.resize(capacity);
      heldEvents_.clear();
      waitEvents_[0] = stop;
      waitEvents_[1] = &dirty_;
      size_t count = 2;
      RCPtr<VMPollItem> best;
      int32_t bestRemaining = -1;
      long reserved = -1;
      for (const RCPtr<VMPollItem> &p : items_) {
         VMPollItem *item = p.Get();
         if (item->disabled_ > 0) {
            continue;
         }
         if (!item->timer_.IsPaused() && item->timeout_ != -1) {
            const int32_t remaining = item->RemainingMS(now);
            if (!best || remaining < bestRemaining) {
               best = p;
               bestRemaining = remaining;
               // Slots kept once, at the first item found due, and filled after the loop with the
               // most overdue one. Since the lowest index wins, it beats events of items behind
               // this place but not of those before it.
               if (remaining <= 0 && reserved < 0) {
                  reserved = long(count);
                  count += 2;
               }
            }
         }
         if (item->event_ != nullptr) {
            waitEvents_[count] = item->event_;
            waitItems_[count] = p;
            if (item->heldEvent_) {
               // SetEvent may drop the item's reference during the unlocked wait; this copy keeps
               // the event alive.
               heldEvents_.push_back(item->heldEvent_);
            }
            count++;
         }
      }
      if (reserved >= 0) {
         const size_t s = size_t(reserved);
         waitItems_[s] = best;
         waitItems_[s + 1] = best;
         // If its event is also set, that is consumed and the run counts as signalled; else due
         // ends the wait at the next slot as timed out.
         waitEvents_[s] = best->event_ != nullptr ? best->event_ : &due;
         waitEvents_[s + 1] = &due;
         if (IsLogLevelEnabled(level)) {
            LogDefault(kFunction, level, "%s: Prioritized timed item %s @ %d", name_.c_str(),
                       best->name_.c_str(), int(s));
         }
      }
      // Unused slots are null and would make WaitMultiple fail.
      waitEvents_.resize(count);
      waitItems_.resize(count);
      // The changes so far are in the lists just built; later ones need the lock and signal again
      // after it is let go.
      dirty_.Reset();

      DWORD waitMs = 0;
      // -1 can only mean no timed item, as RemainingMS turns a real -1 into 0.
      if (bestRemaining == -1) {
         waitMs = INFINITE;
      } else if (bestRemaining > 0) {
         // Measured again, as building the lists took time. Without the max, a negative value
         // would become a huge unsigned wait.
         waitMs = DWORD(std::max(0, best->RemainingMS(VMElapsedTimer::GetTimerNow())));
      }
      if (IsLogLevelEnabled(level)) {
         const std::string waitText = waitMs == INFINITE
                                          ? std::string("INFINITE")
                                          : StringUtils::FormatDuration(3, waitMs / 1000.0);
         if (best) {
            LogDefault(kFunction, level, "%s: Waiting for %s (%s)", name_.c_str(),
                       best->name_.c_str(), waitText.c_str());
         } else {
            LogDefault(kFunction, level, "%s: Waiting for %s", name_.c_str(), waitText.c_str());
         }
         LogAllItems(level);
      }
      const bool alertable = asyncAlertable_;
      hold.Unlock();
      const int result = VMEvent::WaitMultiple(waitEvents_, false, waitMs, alertable);
      hold.Lock();

      if (result == 0) {
         trace.SetExitText(kLogInfo, "%s: Exit event signaled", name_.c_str());
         return false;
      }
      // Closing the last handle of a watched event also ends the scheduler this way.
      if (result == kWaitFailed) {
         trace.SetExitText(kLogError, "%s: Error while waiting", name_.c_str());
         return false;
      }
      RCPtr<VMPollItem> candidate;
      bool timedOut = false;
      if (result == 1) {
         if (IsLogLevelEnabled(level)) {
            LogDefault(kFunction, level, "%s: Dirty event signaled", name_.c_str());
         }
      } else if (result == kWaitTimeout || waitEvents_[size_t(result)] == &due) {
         candidate = best;
         timedOut = true;
      } else if (size_t(result) < waitItems_.size()) {
         candidate = waitItems_[size_t(result)];
      }
      best.Reset();
      // Dropped now, so that during the run just the candidate is kept alive by the scheduler.
      for (RCPtr<VMPollItem> &p : waitItems_) {
         p.Reset();
      }
      heldEvents_.clear();
      // The item may have been disabled, paused, removed or moved during the unlocked wait.
      if (candidate && candidate->disabled_ <= 0 && !candidate->timer_.IsPaused() &&
          candidate->ownerId_.load() == id_) {
         RunItem(hold, candidate.Get(), timedOut, result, level);
      }
      // Before the count is read, since destroying the item may release a reference to this
      // thread.
      candidate.Reset();
      if (GetRefCount() < 2) {
         trace.SetExitText(kLogInfo, "%s: I'm the last reference", name_.c_str());
         return true;
      }
   }
}
