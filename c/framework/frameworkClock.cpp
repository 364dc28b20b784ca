// The system clock and the replaceable clock pointer.

#include "frameworkClock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Supplies the monotonic clock and a sleep through an atomic pointer, which starts at the system
// functions and can be switched at run time.
bool SystemNow(struct timespec *ts)
{
   return clock_gettime(CLOCK_MONOTONIC, ts) == 0;
}

bool SystemResolution(struct timespec *ts)
{
   return clock_getres(CLOCK_MONOTONIC, ts) == 0;
}

void SystemSleep(uint32_t ms)
{
   std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr FrameworkClock kSystemClock = {SystemNow, SystemResolution, SystemSleep};
std::atomic<const FrameworkClock *> gClock{&kSystemClock};

} // namespace

const FrameworkClock &GetFrameworkClock()
{
   return *gClock.load(std::memory_order_acquire);
}

void SetFrameworkClock(const FrameworkClock *clock)
{
   // The release store pairs with the acquire load above, so a thread that sees the new pointer
   // also sees the fields filled in before it.
   gClock.store(clock != nullptr ? clock : &kSystemClock, std::memory_order_release);
}

int64_t FrameworkMonotonicNs()
{
   struct timespec ts;
   if (!GetFrameworkClock().now(&ts)) {
      return -1;
   }
   return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
