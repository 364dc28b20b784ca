// seatWarden: the desktop manager service. Started as root by the service manager; keeps the
// machine's desktops, one session launcher each, serves the agent's requests over the local IPC
// link and runs its deferred work on the main poll loop until SIGTERM.

#include "CommonUtils.h"
#include "DesktopInstanceMgr.h"
#include "GreeterStatusMonitor.h"
#include "IpcMsgDispatcher.h"
#include "LoggerWrapper.h"
#include "LoginMonitor.h"
#include "agentLog.h"
#include "commandLine.h"
#include "escapedProcesses.h"
#include "ipcClient.h"
#include "loginAccountDir.h"
#include "mainLoopTask.h"
#include "panicHandler.h"
#include "preference.h"
#include "productState.h"
#include "serviceOptions.h"
#include "sig.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <csignal>
#include <memory>

namespace {

constexpr uint32_t kProductId = 128;
constexpr const char *kLoggerName = "SeatWarden";
constexpr uint64_t kIpcClientId = 0;
constexpr unsigned int kIpcHeartbeatS = 60;

// Set only by the SIGTERM handler, cleared before the handler is installed: a SIGTERM that comes
// during start-up stops the service once start-up is done.
volatile sig_atomic_t gStopRequested = 0;

void onDaemonSigterm(int)
{
   gStopRequested = 1;
}

void onIpcConnected(void *)
{
   LogInfo("ipc server connected\n");
}

} // namespace

int main(int argc, char **argv)
{
   // Before anything is written or scanned: a refused command line changes nothing.
   const int usage =
       CommandLine_Check(argc, argv, kServiceOptions, kServiceUsage, kServiceInvalidOption);
   if (usage != COMMANDLINE_CONTINUE) {
      return usage;
   }
   ProductState_Set(kProductId, "Seat Warden", VLK_SEATWARDEN_VERSION, VLK_SEATWARDEN_BUILD, 0,
                    "");
   VThread_Init("SeatWard");
   Preference_Init();
   Panic_Init();
   Poll_InitDefault();
   Sig_Init();
   LoggerWrapper::Instance(kLoggerName);
   LogInfo("Start Seat Warden.\n");

   parseServiceOptions(argc, argv, serviceOptions());

   gStopRequested = 0;
   signal(SIGTERM, onDaemonSigterm);

   if (!CommonUtils::SetDesktopMagic()) {
      LogError("Failed to set desktop magic number.\n");
      return -1;
   }
   prepareLoginAccountDir(kLoginAccountDir, kLoginAccountName);
   scanEscapedProcesses();

   Desktop::DesktopInstanceMgr *manager = Desktop::DesktopInstanceMgr::instance();
   scheduleOnMainLoop(Desktop::DesktopInstanceMgr::PrelaunchDesktop, manager, "PrelaunchDesktop");

   LogInfo("Start IPC server.\n");
   if (!connectIpcServer(kIpcClientId, onIpcConnected, onIpcMessage, nullptr, kLoggerName,
                         kIpcHeartbeatS, nullptr)) {
      LogError("Failed to connect to the IPC server, exit.\n");
      return -1;
   }

   LogInfo("Start greeter monitor.\n");
   auto greeterMonitor = std::make_shared<GreeterStatusMonitor>();
   greeterMonitor->start();

   auto loginMonitor = std::make_shared<LoginMonitor>();
   if (!serviceOptions().memoryDriverEnabled) {
      LogInfo("Start login monitor.\n");
      loginMonitor->start();
   }

   LogInfo("Start poll loop.\n");
   while (gStopRequested == 0) {
      Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
   }

   LogInfo("Stop greeter monitor.\n");
   greeterMonitor->stop();
   if (!serviceOptions().memoryDriverEnabled) {
      LogInfo("Stop login monitor.\n");
      loginMonitor->stop();
   }

   LogInfo("Stopping IPC server.\n");
   unregisterIpcService();
   waitServiceTerminate();
   LogInfo("IPC server stopped.\n");

   LogInfo("Remove the magic.\n");
   CommonUtils::RemoveDesktopMagic();

   LogInfo("Stop the log system.\n");
   LoggerWrapper::DestroyInstance();

   closeMainLoop();
   Sig_Exit();
   Poll_Exit();
   Preference_Exit();
   return 0;
}
