// The build time, fixed when this file is compiled (kept alone so that it is the only file a
// rebuild of the time changes).

#include "ProcessUtils.h"

std::string GetBuildTimestamp()
{
   return __DATE__ " " __TIME__;
}
