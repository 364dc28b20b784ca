#include "MachineIdMonitor.h"

#include "CommonUtils.h"
#include "IpcMsgDispatcher.h"
#include "agentLog.h"

#include <string>

namespace {

constexpr const char *kFindTool = "command -v velkor-rpctool";
constexpr const char *kQuery = "velkor-rpctool 'machine.id.get'";

} // namespace

MachineIdMonitor::MachineIdMonitor(std::chrono::seconds period) : period_(period) {}

bool MachineIdMonitor::start()
{
   {
      std::lock_guard<std::mutex> hold(mutex_);
      if (running_.load()) {
         return true;
      }
   }
   std::string found;
   if (!CommonUtils::ExecShell(kFindTool, found) || found.empty()) {
      LogError("%s: Quillkit not installed. Failed to monitor MachineId change.\n",
               "StartMonitor");
      return false;
   }
   startThread(&MachineIdMonitor::monitor);
   return true;
}

void MachineIdMonitor::monitor()
{
   std::string last;
   if (!CommonUtils::ExecShell(kQuery, last)) {
      LogError("%s: Failed to get initial machineId.\n", "Monitor");
      return;
   }
   while (running_.load()) {
      std::this_thread::sleep_for(period_);
      std::string current;
      if (!CommonUtils::ExecShell(kQuery, current)) {
         LogWarn("%s: Failed to get current machineId.\n", "Monitor");
         continue;
      }
      if (current != last) {
         last = current;
         LogInfo("%s: machineId changed to %s\n", "Monitor", current.c_str());
         IpcMsgDispatcher::instance()->NotifyMachineIdChanged(current);
      }
   }
}
