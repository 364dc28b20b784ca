// A stop request that a thread can sleep on: waits end early when the stop is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class StopSignal {
 public:
   // Requests the stop and wakes every waiter.
   void request();
   bool requested();
   // Sleeps for the duration or until the stop is requested; true when it was requested.
   // Any duration is fine, also one that would overflow a clock's time point.
   bool waitFor(std::chrono::nanoseconds duration);

 private:
   std::mutex mutex;
   std::condition_variable cond;
   bool stop = false;
};
