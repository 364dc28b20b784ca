// The clocks under the framework's timers, lock time-outs and pacing sleeps: the monotonic clock
// and its resolution, and a sleep. Tests replace them with virtual ones (SetFrameworkClock), so
// that time-outs of seconds or minutes pass without waiting.
#pragma once

#include <cstdint>
#include <ctime>

struct FrameworkClock {
   // clock_gettime and clock_getres of the monotonic clock; false when they fail.
   bool (*now)(struct timespec *ts);
   bool (*resolution)(struct timespec *ts);
   void (*sleepMs)(uint32_t ms);
};

// The clock in use (the system's unless a test installed another).
const FrameworkClock &GetFrameworkClock();
// Installs a clock; null restores the system's. The clock must outlive its use.
void SetFrameworkClock(const FrameworkClock *clock);
// Monotonic nanoseconds of the clock in use; -1 when it cannot be read.
int64_t FrameworkMonotonicNs();
