// The event work pool.

#include "vncr/eventWorkThreadPool.h"

#include <algorithm>

namespace vncr {

// Moves events from pending_ to finished_ under one mutex, which also guards the event counters
// and running_. Workers claim items from the oldest event that has unclaimed ones, run them
// unlocked, and file complete events by sequence number. WaitPopEvent draws matching numbers, so
// push order holds however the work finishes. After Stop, workers exit and pops return null.
EventWorkThreadPool::EventWorkThreadPool(int threadCount) : endEvent_(std::make_shared<Event>())
{
   const int count = std::max(threadCount, 1);
   threads_.reserve(static_cast<size_t>(count));
   for (int i = 0; i < count; i++) {
      threads_.emplace_back([this] { threadEntry(); });
   }
}

EventWorkThreadPool::~EventWorkThreadPool()
{
   Stop();
}

void EventWorkThreadPool::threadEntry()
{
   std::unique_lock<std::mutex> lock(mutex_);
   while (running_) {
      bool worked = false;
      for (QueuedEvent &q : pending_) {
         Event &e = *q.event;
         if (e.workStarted < e.workCount) {
            const int n = e.workStarted++;
            std::shared_ptr<Event> held = q.event; // alive even if Clear drops it meanwhile
            lock.unlock();
            held->DoWork(n);
            lock.lock();
            held->workDone++;
            worked = true;
            // Other threads may have changed pending_ while the lock was off, so q and the loop's
            // iterators can't be used again.
            break;
         }
      }
      auto complete = std::find_if(pending_.begin(), pending_.end(),
                                   [](const QueuedEvent &q) { return q.event->IsComplete(); });
      if (complete != pending_.end()) {
         finished_.emplace(complete->sequence, std::move(complete->event));
         pending_.erase(complete);
         // Waiters hold different tickets, so waking just one could pick a thread whose event is
         // not ready.
         workFinished_.notify_all();
         continue;
      }
      if (!worked) {
         workAvailable_.wait(lock);
      }
   }
}

void EventWorkThreadPool::PushEvent(std::shared_ptr<Event> event)
{
   {
      std::lock_guard<std::mutex> guard(mutex_);
      pending_.push_back(QueuedEvent{pushSequence_++, std::move(event)});
   }
   workAvailable_.notify_all();
}

void EventWorkThreadPool::PushEndEvent()
{
   PushEvent(endEvent_);
}

std::shared_ptr<Event> EventWorkThreadPool::WaitPopEvent()
{
   std::unique_lock<std::mutex> lock(mutex_);
   // Tickets count like push numbers: if event 3 completes before event 2, it stays in finished_
   // until ticket 3 looks for it.
   const uint64_t ticket = popSequence_++;
   for (;;) {
      if (!running_) {
         return nullptr;
      }
      auto it = finished_.find(ticket);
      if (it != finished_.end()) {
         std::shared_ptr<Event> event = std::move(it->second);
         finished_.erase(it);
         return event == endEvent_ ? nullptr : event;
      }
      workFinished_.wait(lock);
   }
}

void EventWorkThreadPool::Clear()
{
   std::lock_guard<std::mutex> guard(mutex_);
   pending_.clear();
   finished_.clear();
   pushSequence_ = 0;
   popSequence_ = 0;
}

void EventWorkThreadPool::Stop()
{
   {
      std::lock_guard<std::mutex> guard(mutex_);
      // Set under the lock so that a thread between its running_ check and its wait can't miss the
      // wake-up.
      running_ = false;
   }
   workAvailable_.notify_all();
   workFinished_.notify_all();
   for (std::thread &t : threads_) {
      if (t.joinable()) {
         t.join();
      }
   }
}

} // namespace vncr
