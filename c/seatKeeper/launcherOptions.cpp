#include "launcherOptions.h"

#include "ssoType.h"

#include "agentLog.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxDisplayDigits = 9;
constexpr size_t kMaxIntDigits = 10;

bool allDigits(const std::string &text, size_t from)
{
   for (size_t i = from; i < text.size(); i++) {
      if (text[i] < '0' || text[i] > '9') {
         return false;
      }
   }
   return true;
}

} // namespace

const char kLauncherOptions[] = "cd:gmp:r:s:x:";
const char kLauncherUsage[] =
    "usage: seatKeeper -x SCRIPT -d :N -s ID -p FD [-c] [-g] [-m] [-r TYPE]\n"
    "  -x SCRIPT  the X server start script\n"
    "  -d :N      the X display\n"
    "  -s ID      the desktop identifier (decimal)\n"
    "  -p FD      read end of the request pipe from seatWarden\n"
    "  -c         a prelaunched desktop\n"
    "  -g         without the own login greeter\n"
    "  -m         not VDI mode (the X script gets -m, no webcam monitor)\n"
    "  -r TYPE    single sign-on type: password, doviran or smartcard\n"
    "  --help     print this text and exit\n";

bool isValidDisplay(const std::string &display)
{
   return display.size() >= 2 && display.size() <= kMaxDisplayDigits + 1 && display[0] == ':' &&
          allDigits(display, 1);
}

bool parseDecimalInt(const std::string &text, int *value)
{
   if (text.empty() || text.size() > kMaxIntDigits || !allDigits(text, 0)) {
      return false;
   }
   const long long parsed = strtoll(text.c_str(), nullptr, 10);
   if (parsed > INT_MAX) {
      return false;
   }
   *value = static_cast<int>(parsed);
   return true;
}

LauncherOptions parseLauncherOptions(int argc, char *const *argv)
{
   LauncherOptions options;
   // 0 makes glibc's getopt start afresh, also after an earlier parse in the same process.
   optind = 0;
   opterr = 0;
   int opt;
   while ((opt = getopt(argc, argv, kLauncherOptions)) != -1) {
      switch (opt) {
      case 'c':
         options.prelaunched = true;
         LogInfo("Parse parameter prelaunched: %d\n", options.prelaunched);
         break;
      case 'd':
         options.display = optarg;
         LogInfo("Parse parameter display: %s\n", options.display.c_str());
         break;
      case 'g':
         options.ownGreeter = false;
         LogInfo("Parse parameter vlk_greeter: %d\n", options.ownGreeter);
         break;
      case 'm':
         options.vdiMode = false;
         LogInfo("Parse parameter vdi_mode: %d\n", options.vdiMode);
         break;
      case 'p':
         options.pipeFdText = optarg;
         options.pipeFdValid = parseDecimalInt(options.pipeFdText, &options.pipeFd);
         if (!options.pipeFdValid) {
            options.pipeFd = -1;
         }
         LogInfo("Parse parameter pipe_fd: %d\n", options.pipeFd);
         break;
      case 'r':
         options.ssoType = mapSsoType(optarg);
         LogInfo("Parse parameter sso_type: %s\n", optarg);
         break;
      case 's':
         options.desktopId = optarg;
         LogInfo("Parse parameter desktop_id: %s\n", options.desktopId.c_str());
         break;
      case 'x':
         options.xScriptPath = optarg;
         LogInfo("Parse parameter x_server_script_path: %s\n", options.xScriptPath.c_str());
         break;
      default:
         break;
      }
   }
   return options;
}

bool checkLauncherOptions(const LauncherOptions &options, pid_t parentPid)
{
   if (!isValidDisplay(options.display)) {
      LogError("Malformed display name: %s.\n", options.display.c_str());
      return false;
   }
   if (options.desktopId.empty()) {
      LogError("Desktop ID is empty.\n");
      return false;
   }
   int desktopId;
   if (!parseDecimalInt(options.desktopId, &desktopId)) {
      LogError("Desktop ID is not a decimal number: %s.\n", options.desktopId.c_str());
      return false;
   }
   if (options.xScriptPath.empty()) {
      LogError("Xserver script path is empty.\n");
      return false;
   }
   if (!options.pipeFdValid) {
      LogError("Pipe fd is not a decimal number: %s.\n", options.pipeFdText.c_str());
      return false;
   }
   if (options.pipeFd < 0 || fcntl(options.pipeFd, F_GETFD) == -1) {
      LogError("Pipe fd is not available.\n");
      return false;
   }
   if (parentPid == 1) {
      LogError("Seat Warden seems died, exit.\n");
      return false;
   }
   return true;
}
