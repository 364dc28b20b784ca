// Host-type predicates.

#include "hostType.h"
#include "hostinfoInt.h"

#include <atomic>
#include <cstring>

namespace {

// The system name that uname reports on the HYQ kernel.
constexpr char kHyqSysName[] = "HYQKernl";

enum : int { kUnknown = 0, kNotHyq = 1, kHyq = 2 };

std::atomic<int> hostTypeCache{kUnknown};

} // namespace

extern "C" {

bool HostType_OSIsHYQ(void)
{
   int cached = hostTypeCache.load(std::memory_order_relaxed);
   if (cached == kUnknown) {
      struct utsname u;
      cached = hostinfo::Uname(&u) == 0 && strcmp(u.sysname, kHyqSysName) == 0 ? kHyq : kNotHyq;
      hostTypeCache.store(cached, std::memory_order_relaxed);
   }
   return cached == kHyq;
}

bool HostType_OSIsSimulator(void)
{
   return false;
}

} // extern "C"
