#include "coreLimit.h"

#include "ferryLog.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

void allowCoreDumps()
{
   const char *who = "allowCoreDumps";
   rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
   if (setrlimit(RLIMIT_CORE, &unlimited) == 0) {
      FERRY_LOG(kLogInfo, who << ": removed core size limit");
      return;
   }
   int err = errno;
   FERRY_LOG(kLogWarn, who << ": failed to remove core size limit, " << strerror(err));
   rlimit current;
   if (getrlimit(RLIMIT_CORE, &current) != 0) {
      err = errno;
      FERRY_LOG(kLogError, who << ": failed to discover core size limit, " << strerror(err));
      return;
   }
   FERRY_LOG(kLogInfo,
             who << ": core size limit is " << current.rlim_cur << ", max is " << current.rlim_max);
   if (current.rlim_cur == current.rlim_max) {
      return;
   }
   current.rlim_cur = current.rlim_max;
   if (setrlimit(RLIMIT_CORE, &current) == 0) {
      FERRY_LOG(kLogInfo, who << ": raised core size limit to " << current.rlim_cur);
   } else {
      err = errno;
      FERRY_LOG(kLogWarn, who << ": failed to raise core size limit, " << strerror(err));
   }
}
