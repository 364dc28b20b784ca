// Timers on the framework clock.

#include "VMTimer.h"

#include "LogDefault.h"
#include "frameworkClock.h"

namespace {

// The clock's resolution in nanoseconds; 0 when it cannot be read.
uint64_t ResolutionNs()
{
   struct timespec res;
   if (!GetFrameworkClock().resolution(&res)) {
      return 0;
   }
   return uint64_t(res.tv_sec) * 1000000000 + uint64_t(res.tv_nsec);
}

} // namespace

int64_t VMElapsedTimer::GetTimerNow()
{
   struct timespec now;
   if (!GetFrameworkClock().now(&now)) {
      if (IsLogLevelEnabled(kLogError)) {
         LogDefault("static __int64 VMElapsedTimer::GetTimerNow()", kLogError,
                    "clock_gettime() failed\n");
      }
      return -1;
   }
   const uint64_t res = ResolutionNs();
   if (res == 0) {
      if (IsLogLevelEnabled(kLogError)) {
         LogDefault("static __int64 VMElapsedTimer::GetTimerNow()", kLogError,
                    "clock_getres() failed\n");
      }
      return -1;
   }
   const uint64_t ns = uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
   return int64_t(ns / res);
}

int64_t VMElapsedTimer::GetTimerFrequency()
{
   const uint64_t res = ResolutionNs();
   if (res == 0) {
      if (IsLogLevelEnabled(kLogError)) {
         LogDefault("virtual __int64 VMElapsedTimer::GetTimerFrequency()", kLogError,
                    "clock_getres() failed\n");
      }
      return -1;
   }
   return res < 1000000000 ? int64_t(1000000000 / res) : 1;
}

int64_t VMTimer::GetTimerCount(Mode mode, int64_t now)
{
   if (now == 0) {
      now = TickNow();
      if (now == -1) {
         if (IsLogLevelEnabled(kLogError)) {
            LogDefault("__int64 VMTimer::GetTimerCount(Mode, __int64)", kLogError,
                       "clock_gettime() failed\n");
         }
         return -1;
      }
   }
   const int64_t elapsed = (pause_ != 0 ? pause_ : now) - start_;
   switch (mode) {
   case kRestart:
      start_ = now;
      if (pause_ != 0) {
         pause_ = now;
      }
      break;
   case kResume:
      if (pause_ != 0) {
         start_ += now - pause_;
         pause_ = 0;
      }
      break;
   case kPause:
      if (pause_ == 0) {
         pause_ = now;
      }
      break;
   case kStartRunning:
      start_ = now;
      pause_ = 0;
      break;
   case kStartPaused:
      start_ = now;
      pause_ = now;
      break;
   default:
      break;
   }
   return elapsed;
}

double VMTimer::GetElapsedSeconds(Mode mode, int64_t now)
{
   const int64_t count = GetTimerCount(mode, now);
   return double(uint64_t(count)) / double(uint64_t(GetTimerFrequency()));
}

int64_t VMTimer::GetElapsedMS(Mode mode, int64_t now)
{
   return int64_t(uint64_t(GetTimerCount(mode, now) * 1000) / 1000000000u);
}

VMPacingTimer::VMPacingTimer(double ticksPerSecond, Mode mode)
    : VMElapsedTimer(mode), rate_(ticksPerSecond), period_(1.0 / ticksPerSecond)
{
}

int64_t VMPacingTimer::AdvanceTick()
{
   return ++tick_;
}

int64_t VMPacingTimer::GetTimeToNextTick()
{
   return int64_t(double(tick_ + 1) * period_ * 1000) - GetElapsedMS(kRead);
}

int64_t VMPacingTimer::WaitForNextTick(int32_t slackMs)
{
   tick_++;
   const int64_t target = int64_t(double(tick_) * period_ * 1000);
   if (IsPaused()) {
      return target - GetElapsedMS(kRead);
   }
   int32_t elapsed = int32_t(GetElapsedMS(kRead));
   while (int64_t(elapsed) + slackMs < target) {
      const int64_t half = (target - elapsed) / 2;
      GetFrameworkClock().sleepMs(uint32_t(half < 1 ? 1 : half));
      elapsed = int32_t(GetElapsedMS(kRead));
   }
   return target - elapsed;
}

int64_t VMPacingTimer::GetExpectedTicks()
{
   return int64_t(GetElapsedSeconds(kRead) * rate_);
}
