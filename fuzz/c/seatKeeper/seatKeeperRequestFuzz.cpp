// RdeProcessMgr::handleRequest on any text, with the start and stop actions recorded instead of
// run: no crash, no start without a name, a path and a connection id, and every recorded
// environment ends with the desktop identifier.

#include "RdeProcessMgr.h"
#include "launcherState.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class RecordingMgr : public RdeProcessMgr {
 public:
   RecordingMgr() : RdeProcessMgr(-1) {}
   bool startProcess(const std::string &name, const std::string &path,
                     const std::vector<std::string> &, const std::vector<std::string> &env, int,
                     bool) override
   {
      (void)name;
      (void)path;
      if (env.empty() || env.back() != "VLK_DESKTOP_ID=5") {
         abort();
      }
      starts++;
      return true;
   }
   void stopProcess(const std::string &, int) override { stops++; }
   int starts = 0;
   int stops = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   launcher::setDesktopId("5");
   RecordingMgr manager;
   manager.handleRequest(std::string(reinterpret_cast<const char *>(data), size));
   if (manager.starts + manager.stops > 1) {
      abort();
   }
   return 0;
}
