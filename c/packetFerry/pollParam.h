// A receive worker: the descriptors handed to it by the poll loop, its handler and counters.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

struct PollParam {
   // (fd, more in/out, pollCtlFd) -> 1 when a datagram was read, else 0; clears more when the
   // worker should stop serving fd.
   using Handler = std::function<int(int fd, bool &more, int pollCtlFd)>;

   pthread_t thread{};
   std::mutex mutex;
   std::condition_variable cond;
   std::deque<int> readyFds; // guarded by mutex
   bool stopRequested = false; // guarded by mutex; the worker loop returns once it is set
   int pollCtlFd = -1;       // set before the thread starts
   Handler handler;
   std::atomic<uint64_t> DgNr{0};
   std::atomic<uint64_t> WakeNr{0};
   std::atomic<uint32_t> ReadyFdNr{0};

   explicit PollParam(Handler h) : handler(std::move(h)) {}

   // Sets stopRequested and wakes the worker.
   void requestStop()
   {
      {
         std::lock_guard<std::mutex> guard(mutex);
         stopRequested = true;
      }
      cond.notify_all();
   }
};
