// Waits, bounded (about ten seconds), for a condition that another thread brings about.
#pragma once

#include <chrono>
#include <thread>

template <class Condition> bool Eventually(Condition condition)
{
   for (int i = 0; i < 20000; i++) {
      if (condition()) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
   }
   return condition();
}
