// The launcher's command line from any bytes (arguments split at NUL bytes): parsing and the
// start-up checks never crash, and an accepted display and desktop identifier are safe in paths.

#include "launcherOptions.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::vector<std::string> args{"seatKeeper"};
   std::string current;
   for (size_t i = 0; i < size && args.size() < 64; i++) {
      if (data[i] == '\0') {
         args.push_back(current);
         current.clear();
      } else {
         current += static_cast<char>(data[i]);
      }
   }
   args.push_back(current);
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(&a[0]);
   }
   argv.push_back(nullptr);
   const LauncherOptions o = parseLauncherOptions(static_cast<int>(args.size()), argv.data());
   if (checkLauncherOptions(o, 2)) {
      if (o.display.find_first_not_of(":0123456789") != std::string::npos ||
          o.display.find(':', 1) != std::string::npos ||
          o.desktopId.find_first_not_of("0123456789") != std::string::npos || o.pipeFd < 0) {
         abort();
      }
   }
   return 0;
}
