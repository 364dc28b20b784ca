// Thread identifiers.

#include "threadId.h"

#include <atomic>
#include <mutex>
#include <unistd.h>

namespace {

// fetch_add returns the old value, so the first thread to ask gets n = 12.
std::atomic<uint64_t> gThreadCounter{11};

uint64_t ProcessFactor()
{
   static std::once_flag once;
   static uint64_t factor;
   std::call_once(once, [] { factor = 2 * (uint64_t(getpid()) % 65536) + 1; });
   return factor;
}

} // namespace

VMThreadId GetCurrentThreadId()
{
   // Zero marks a thread that has not asked yet. With process id 1000 the factor is 2001, so the
   // first caller gets 12 * 2001 = 24012.
   thread_local VMThreadId id = 0;
   if (id == 0) {
      id = (gThreadCounter.fetch_add(1) + 1) * ProcessFactor();
   }
   return id;
}

bool IsCurrentThreadId(VMThreadId id)
{
   return id == GetCurrentThreadId();
}
