// The monotonic system timer and the time of day.

#include "hostinfo.h"

#include <sys/time.h>
#include <time.h>

extern "C" {

int64_t Hostinfo_SystemTimerNS(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t Hostinfo_GetTimeOfDay(uint64_t *time)
{
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   *time = static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
   return *time;
}

} // extern "C"
