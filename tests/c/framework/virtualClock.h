// A virtual monotonic clock for the framework's timers, lock time-outs and pacing sleeps: time
// moves only when the test advances it (or a pacing sleep passes). One per test; installing it
// replaces the system clock until it is destroyed.
#pragma once

#include "frameworkClock.h"

#include <atomic>
#include <cstdint>

class VirtualClock {
 public:
   // resolutionNs: the tick length the timers see.
   explicit VirtualClock(int64_t resolutionNs = 1) : clock_{Now, Resolution, Sleep}
   {
      nowNs_.store(kStartNs);
      resolutionNs_.store(resolutionNs);
      failing_.store(false);
      SetFrameworkClock(&clock_);
   }
   ~VirtualClock() { SetFrameworkClock(nullptr); }
   VirtualClock(const VirtualClock &) = delete;
   VirtualClock &operator=(const VirtualClock &) = delete;

   void AdvanceMs(int64_t ms) { nowNs_ += ms * 1000000; }
   void AdvanceNs(int64_t ns) { nowNs_ += ns; }
   int64_t NowNs() const { return nowNs_.load(); }
   // Makes every read of the clock and its resolution fail.
   void SetFailing(bool failing) { failing_.store(failing); }

 private:
   // Far from 0: a paused timer stores its pause tick, and 0 means "running".
   static constexpr int64_t kStartNs = 1000LL * 1000000000;

   static bool Now(struct timespec *ts)
   {
      if (failing_.load()) {
         return false;
      }
      const int64_t ns = nowNs_.load();
      ts->tv_sec = ns / 1000000000;
      ts->tv_nsec = ns % 1000000000;
      return true;
   }
   static bool Resolution(struct timespec *ts)
   {
      if (failing_.load()) {
         return false;
      }
      ts->tv_sec = resolutionNs_.load() / 1000000000;
      ts->tv_nsec = resolutionNs_.load() % 1000000000;
      return true;
   }
   static void Sleep(uint32_t ms) { nowNs_ += int64_t(ms) * 1000000; }

   inline static std::atomic<int64_t> nowNs_{kStartNs};
   inline static std::atomic<int64_t> resolutionNs_{1};
   inline static std::atomic<bool> failing_{false};
   FrameworkClock clock_;
};
