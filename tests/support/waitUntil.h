// Waiting in tests for something another thread or process brings about: polls a condition
// every 10 ms for at most a limit.
#pragma once

#include <chrono>
#include <thread>

// True once cond() holds; false when limit passed first.
template <typename Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
   const auto end = std::chrono::steady_clock::now() + limit;
   while (!cond()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return true;
}
