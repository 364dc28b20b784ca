// The main poll loop for seatWarden's unit tests: installed for the test's life, and pumped
// in short passes until a condition holds, as the service's main thread would run it. It is
// closed for new work before it goes, as the service closes it, so that hooks of launchers that
// end meanwhile never reach a loop that is gone.
#pragma once

#include "mainLoopTask.h"
#include "vlkPoll.h"

#include <chrono>
#include <functional>

class WardenTestLoop {
 public:
   WardenTestLoop() { Poll_InitDefault(); }
   ~WardenTestLoop()
   {
      closeMainLoop();
      Poll_Exit();
   }
   WardenTestLoop(const WardenTestLoop &) = delete;
   WardenTestLoop &operator=(const WardenTestLoop &) = delete;

   // Runs passes of at most 10 ms until the condition holds; false after the limit.
   bool pumpUntil(const std::function<bool()> &condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10))
   {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!condition()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, kPassUs);
      }
      return true;
   }
   // Runs passes for the given time.
   void pumpFor(std::chrono::milliseconds time)
   {
      pumpUntil([] { return false; }, time);
   }

 private:
   static constexpr int kPassUs = 10000;
};
