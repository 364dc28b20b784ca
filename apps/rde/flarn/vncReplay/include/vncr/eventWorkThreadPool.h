// Worker threads that run the work items of pushed events, oldest event first and several items
// of one event at once, and hand the events back complete in exactly the order they were
// pushed. Every operation may be called from any thread.
#pragma once

#include "vncr/event.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vncr {

class EventWorkThreadPool {
 public:
   struct QueuedEvent {
      uint64_t sequence;
      std::shared_ptr<Event> event;
   };

   // Starts threadCount workers (at least one).
   explicit EventWorkThreadPool(int threadCount);
   ~EventWorkThreadPool();
   EventWorkThreadPool(const EventWorkThreadPool &) = delete;
   EventWorkThreadPool &operator=(const EventWorkThreadPool &) = delete;

   void PushEvent(std::shared_ptr<Event> event);
   // Pushes the end marker, which WaitPopEvent answers with null.
   void PushEndEvent();
   // The next event in push order once it is complete; null for the end marker and once the
   // pool is stopped.
   std::shared_ptr<Event> WaitPopEvent();
   // Drops every queued event and restarts the sequence; items already running finish on
   // events that are then discarded.
   void Clear();
   // Ends the workers for good (joined) and wakes every waiting popper.
   void Stop();

 private:
   void threadEntry();

   bool running_ = true;
   std::vector<std::thread> threads_;
   std::shared_ptr<Event> endEvent_;
   std::mutex mutex_;
   uint64_t pushSequence_ = 0;
   uint64_t popSequence_ = 0;
   std::condition_variable workAvailable_;
   std::deque<QueuedEvent> pending_;
   std::condition_variable workFinished_;
   std::map<uint64_t, std::shared_ptr<Event>> finished_;
};

} // namespace vncr
