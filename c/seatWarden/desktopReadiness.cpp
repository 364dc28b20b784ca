// The roads to the agent's "DesktopReady" and "DesktopDestroyed": the login-screen signals,
// ready requests of desktops and the exits of their launchers, and the clean-up after every
// ended desktop.

#include "DesktopInstanceMgr.h"

#include "CommonUtils.h"
#include "IpcMsgDispatcher.h"
#include "agentLog.h"
#include "escapedProcesses.h"
#include "ipcClient.h"
#include "mainLoopTask.h"
#include "serviceOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <vector>

extern char **environ;

namespace Desktop {

namespace {

uint64_t IdOf(void *clientData)
{
   return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(clientData));
}

} // namespace

void DesktopInstanceMgr::OnDesktopReadyCb(void *clientData)
{
   instance()->onDesktopReady(IdOf(clientData));
}

void DesktopInstanceMgr::OnDesktopErrorCb(void *clientData)
{
   instance()->onDesktopError(IdOf(clientData));
}

void DesktopInstanceMgr::onDesktopReady(uint64_t id)
{
   DesktopPtr desktop = getDesktop(id);
   if (!desktop) {
      LogError("%s: The desktop %lu doesn't exist.\n", "OnDesktopReadyCb",
               static_cast<unsigned long>(id));
      return;
   }
   const std::string token =
       CommonUtils::GenerateDesktopToken(std::to_string(id), CommonUtils::GetDesktopMagic());
   IpcMsgDispatcher::instance()->NotifyDesktopReady(id, desktop->getType(),
                                                    desktop->getDisplayText(),
                                                    desktop->getXauthority(), token,
                                                    desktop->getUserName());
}

void DesktopInstanceMgr::onDesktopError(uint64_t id)
{
   if (id == 0) {
      purgeStoppedPrelaunched();
   }
   DesktopPtr desktop = getDesktop(id);
   if (!desktop) {
      LogWarn("%s: The desktop %lu already destroyed.\n", "OnDesktopErrorCb",
              static_cast<unsigned long>(id));
      return;
   }
   const std::string display = desktop->getDisplayText();
   const std::string userName = desktop->getUserName();
   destroyDesktop(id);
   try {
      std::thread(runPostLogout, display, userName).detach();
   } catch (const std::system_error &e) {
      LogError("%s: Failed to start the logout clean-up of %s: %s\n", "OnDesktopErrorCb",
               display.c_str(), e.what());
   }
}

void DesktopInstanceMgr::onGreeterStarted(const std::string &displayText)
{
   if (DesktopPtr desktop = findDesktopByDisplay(displayText)) {
      desktop->notifyDesktopReady();
   }
}

void DesktopInstanceMgr::onGreeterFailed(const std::string &displayText)
{
   if (DesktopPtr desktop = findDesktopByDisplay(displayText)) {
      destroyDesktop(desktop->getId());
   }
}

void DesktopInstanceMgr::runPostLogout(const std::string &display, const std::string &userName)
{
   scanEscapedProcesses();
   instance()->checkDisplayManager();

   // Each text is one argument of its own: no shell reads the user name.
   std::vector<std::string> args = {kPostLogoutScript};
   if (!display.empty()) {
      args.insert(args.end(), {"-d", display});
   }
   if (!userName.empty()) {
      args.insert(args.end(), {"-u", userName});
   }
   std::vector<char *> argv;
   for (std::string &arg : args) {
      argv.push_back(&arg[0]);
   }
   argv.push_back(nullptr);
   pid_t pid = -1;
   const int err = posix_spawn(&pid, kPostLogoutScript, nullptr, nullptr, argv.data(), environ);
   if (err != 0) {
      LogError("%s: Failed to run %s: %s\n", "runPostLogout", kPostLogoutScript, strerror(err));
   } else {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
   }
   scheduleOnMainLoop(PrelaunchDesktop, instance(), "PrelaunchDesktop");
}

void DesktopInstanceMgr::checkDisplayManager()
{
   if (serviceOptions().greeterEnabled) {
      return;
   }
   const int status = system(kXdmcpIsReadyScript);
   if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 1) {
      return;
   }
   uint8_t expected = 0;
   if (!displayManagerReset_.compare_exchange_strong(expected, 1)) {
      LogInfo("SeatWarden already restarted display manager.\n");
      return;
   }
   LogInfo("%s: Begin to restart desktop manager.\n", "checkDisplayManager");
   CommonUtils::ExecShell(kResetDisplayManagerScript, true);
   LogInfo("%s: End to restart desktop manager.\n", "checkDisplayManager");
   LogInfo("%s: SeatWarden exit since restart desktop manager.\n", "checkDisplayManager");
   unregisterIpcService();
}

} // namespace Desktop
