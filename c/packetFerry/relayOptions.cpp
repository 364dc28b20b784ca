#include "relayOptions.h"

#include "ferryLog.h"
#include "numberParse.h"

#include <string>

namespace {

constexpr uint64_t kNsPerSecond = 1000000000u;

bool parseFlag(const std::string &text, int position, bool &flag)
{
   if (text == "true" || text == "false") {
      flag = text == "true";
      return true;
   }
   FERRY_LOG(kLogError, "Bad flag argument at index [" << position << "]: [" << text << "]");
   return false;
}

} // namespace

bool parseRelayOptions(int argc, const char *const *argv, RelayOptions &options)
{
   if (argc > 1) {
      std::string v = argv[1];
      if (v == "udpv1") {
         options.version = 1;
      } else if (v == "udpv2") {
         options.version = 2;
      } else {
         FERRY_LOG(kLogError, "Bad UDP version argument [" << v << "]");
         return false;
      }
   }
   if (argc > 2) {
      uint64_t seconds = 0;
      // Above kMaxIdleSeconds the nanosecond value would overflow.
      if (!parseUnsigned(argv[2], seconds) || seconds == 0 || seconds > kMaxIdleSeconds) {
         FERRY_LOG(kLogError, "Bad duration argument [" << argv[2] << "]");
         return false;
      }
      options.flowIdleTimeNs = seconds * kNsPerSecond;
   }
   if (argc > 3 && !parseFlag(argv[3], 3, options.mainSwitch)) {
      return false;
   }
   if (argc > 4 && !parseFlag(argv[4], 4, options.auxSwitch)) {
      return false;
   }
   return true;
}
