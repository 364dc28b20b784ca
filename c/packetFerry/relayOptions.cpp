#include "relayOptions.h"

#include "ferryLog.h"
#include "numberParse.h"

#include <cstdio>
#include <string>

namespace {

constexpr uint64_t kNsPerSecond = 1000000000u;

void logBadVersion(const std::string &text)
{
   FERRY_LOG(kLogError, "Bad UDP version argument [" << text << "]");
}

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

const char kRelayUsage[] =
    "usage: packetFerry [VERSION [IDLE_SECONDS [MAIN_SWITCH [AUX_SWITCH]]]]\n"
    "  VERSION       udpv1 or udpv2, the datagram layout (default udpv2)\n"
    "  IDLE_SECONDS  idle time after which flows expire, above 0 (default 600)\n"
    "  MAIN_SWITCH   true or false: whether main flows expire (default true)\n"
    "  AUX_SWITCH    true or false: whether aux flows expire (default true)\n"
    "  --help        print this text and exit\n"
    "Commands come on standard input, one a line, until it ends.\n";

int checkRelayCommandLine(int argc, const char *const *argv)
{
   if (argc < 2 || argv[1][0] != '-' || argv[1][1] == '\0') {
      return -1;
   }
   if (std::string(argv[1]) == "--help") {
      fputs(kRelayUsage, stdout);
      return 0;
   }
   logBadVersion(argv[1]);
   fputs(kRelayUsage, stderr);
   return 2;
}

bool parseRelayOptions(int argc, const char *const *argv, RelayOptions &options)
{
   if (argc > 1) {
      std::string v = argv[1];
      if (v == "udpv1") {
         options.version = 1;
      } else if (v == "udpv2") {
         options.version = 2;
      } else {
         logBadVersion(v);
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
