#include "stopSignal.h"

#include <algorithm>

namespace {
// Waits are cut into slices so that no deadline can overflow the clock.
constexpr std::chrono::hours kLongestSlice{24};
} // namespace

void StopSignal::request()
{
   {
      std::lock_guard<std::mutex> guard(mutex);
      stop = true;
   }
   cond.notify_all();
}

bool StopSignal::requested()
{
   std::lock_guard<std::mutex> guard(mutex);
   return stop;
}

bool StopSignal::waitFor(std::chrono::nanoseconds duration)
{
   std::unique_lock<std::mutex> guard(mutex);
   while (!stop && duration.count() > 0) {
      std::chrono::nanoseconds slice = std::min<std::chrono::nanoseconds>(duration, kLongestSlice);
      auto start = std::chrono::steady_clock::now();
      cond.wait_until(guard, start + slice, [this] { return stop; });
      auto spent = std::chrono::steady_clock::now() - start;
      duration -= std::min<std::chrono::nanoseconds>(duration, spent);
   }
   return stop;
}
