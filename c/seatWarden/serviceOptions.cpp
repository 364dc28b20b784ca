#include "serviceOptions.h"

#include "agentLog.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

// Reads a decimal int (optional sign) at text; false when there is none or it overflows.
bool ReadInt(const char *&text, int &value)
{
   char *end = nullptr;
   errno = 0;
   const long n = strtol(text, &end, 10);
   if (end == text || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
      return false;
   }
   // strtol skips leading blanks, as the "%d" conversion does.
   text = end;
   value = static_cast<int>(n);
   return true;
}

// "%d:%d" with both numbers present and in range.
bool ScanBufferAndMax(const char *text, int &buffer, int &max)
{
   int first = 0;
   int second = 0;
   if (!ReadInt(text, first) || *text != ':') {
      return false;
   }
   text++;
   if (!ReadInt(text, second)) {
      return false;
   }
   buffer = first;
   max = second;
   return true;
}

} // namespace

const char kServiceOptions[] = "egm:s";
const char kServiceUsage[] =
    "usage: seatWarden [-e] [-g] [-m BUFFER:MAX] [-s]\n"
    "  -e             no memory-framebuffer driver: watch console logins\n"
    "  -g             run desktops without the login greeter\n"
    "  -m BUFFER:MAX  more than one desktop: BUFFER spare desktops ahead of requests\n"
    "                 (default 1), at most MAX desktops (default 50)\n"
    "  -s             single sign-on requests launch no desktops of their own\n"
    "  --help         print this text and exit\n";
const char kServiceInvalidOption[] = "Invalid option: -?.\n";

ServiceOptions &serviceOptions()
{
   static ServiceOptions options;
   return options;
}

void parseServiceOptions(int argc, char **argv, ServiceOptions &options)
{
   int c;
   while ((c = getopt(argc, argv, kServiceOptions)) != -1) {
      switch (c) {
      case 'e':
         options.memoryDriverEnabled = false;
         LogInfo("Parse parameter: not using VLK memory driver.\n");
         break;
      case 'g':
         options.greeterEnabled = false;
         LogInfo("Parse parameter: not using VLK greeter.\n");
         break;
      case 'm':
         options.vdiMode = false;
         if (ScanBufferAndMax(optarg, options.prelaunchBuffer, options.sessionMax)) {
            LogInfo("Parse parameter: not singleton mode. Buffer/Max: %d/%d.\n",
                    options.prelaunchBuffer, options.sessionMax);
         }
         break;
      case 's':
         options.ssoEnabled = false;
         LogInfo("Parse parameter: Single-Singn-On disabled.\n");
         break;
      default:
         LogError("Invalid option: -%c.\n", c);
         break;
      }
   }
}
