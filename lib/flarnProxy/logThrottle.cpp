#include "logThrottle.h"

#include <chrono>

bool LogThrottle::admit(uint64_t &suppressed)
{
   const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
   return admitAt(nowMs, suppressed);
}

bool LogThrottle::admitAt(int64_t nowMs, uint64_t &suppressed)
{
   std::lock_guard<std::mutex> hold(mutex_);
   if (!started_ || nowMs - windowStartMs_ >= kWindowMs) {
      started_ = true;
      windowStartMs_ = nowMs;
      written_ = 0;
   }
   if (written_ >= kBurst) {
      suppressed_++;
      return false;
   }
   written_++;
   suppressed = suppressed_;
   suppressed_ = 0;
   return true;
}
