// Sleeps on the monotonic clock.

#include "utilSleep.h"
#include "hostinfo.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/time.h>

namespace {

TEST(UtilSleep, SleepsAtLeastTheRequestDespiteSignals)
{
   struct sigaction sa = {};
   sa.sa_handler = [](int) {};
   struct sigaction old;
   sigaction(SIGALRM, &sa, &old);
   struct itimerval it = {{0, 2000}, {0, 2000}};
   setitimer(ITIMER_REAL, &it, nullptr);
   int64_t start = Hostinfo_SystemTimerNS();
   Util_Usleep(30000);
   int64_t elapsed = Hostinfo_SystemTimerNS() - start;
   struct itimerval off = {};
   setitimer(ITIMER_REAL, &off, nullptr);
   sigaction(SIGALRM, &old, nullptr);
   EXPECT_GE(elapsed, 30000 * 1000);

   start = Hostinfo_SystemTimerNS();
   Util_Usleep(0);
   Util_Usleep(-5);
   EXPECT_LT(Hostinfo_SystemTimerNS() - start, 1000000000);
}

} // namespace
