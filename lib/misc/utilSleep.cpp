// Sleeps on the monotonic clock.

#include "utilSleep.h"
#include "hostinfo.h"

#include <unistd.h>

extern "C" {

void Util_Usleep(long usecs)
{
   int64_t start = Hostinfo_SystemTimerNS() / 1000;
   int64_t end = start + usecs;
   int64_t now = start;
   while (now < end) {
      // usleep accepts at most a second on some systems; sleep in slices of that size.
      int64_t remaining = end - now;
      usleep(static_cast<useconds_t>(remaining < 1000000 ? remaining : 999999));
      now = Hostinfo_SystemTimerNS() / 1000;
   }
}

void Util_Sleep(unsigned int secs)
{
   Util_Usleep(static_cast<long>(secs) * 1000000);
}

} // extern "C"
