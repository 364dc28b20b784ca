#include "launcherFlow.h"

#include "KvamMonitor.h"
#include "XServerProcess.h"
#include "XSession.h"
#include "greeterAnnounce.h"
#include "launcherOptions.h"
#include "launcherSignals.h"
#include "launcherState.h"
#include "loginRoads.h"
#include "pamLogin.h"
#include "pipeReceiver.h"
#include "selinuxHooks.h"
#include "sessionWait.h"
#include "ssoType.h"
#include "xauthFile.h"

#include "LoggerWrapper.h"
#include "agentLog.h"

#include "log.h"
#include "preference.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kFailureStatus = 255;
constexpr const char kLoggerName[] = "SeatKeeper";
constexpr const char kWebcamDevice[] = "/dev/video0";
constexpr int kPipeStopWaitMs = 5000;
constexpr int kReapStepMs = 10;
constexpr int kXServerReapWaitSteps = 200;

void forkChildSkipsLogLocks()
{
   Log_SkipLocking(true);
}

// Sleeps the whole time, resuming after signals.
void sleepFully(long ms)
{
   struct timespec left = {ms / 1000, (ms % 1000) * 1000000};
   while (nanosleep(&left, &left) != 0 && errno == EINTR) {
   }
}

// Everything the flow shares between its steps and its shutdown.
struct Launcher {
   LauncherOptions options;
   std::vector<std::string> xParams;
   std::vector<std::string> greeterEnv;
   bool xdmcp = false;
   std::unique_ptr<KvamMonitor> webcam;
   PipeReceiver pipe;
   SelinuxHooks selinux;
   std::unique_ptr<XauthRecord> xauth;
   std::string xauthPath;
   std::shared_ptr<XServerProcess> xserver;
   std::shared_ptr<XSession> session;
   GreeterAnnouncement announcement;
   std::string user;
   bool loggedIn = false;

   void useXdmcp()
   {
      xParams.push_back("-c");
      xdmcp = true;
   }
   bool startX();
   void announce();
   // The steps after the X server runs; the exit status.
   int afterX(bool ssoLoggedIn, const std::string &userHint);
   void shutdown();
};

bool Launcher::startX()
{
   xserver = XServerProcess::startXServer(options.xScriptPath, launcher::desktopId(), xParams);
   if (xserver == nullptr) {
      LogError("Failed to start X server.\n");
      return false;
   }
   return true;
}

// The wait status of an X server that has ended (reaped or about to be), else -1.
int endedXServerStatus(ProcessObject &xserver)
{
   if (xserver.getPid() > 0 && !launcher::xServerEnded()) {
      return -1;
   }
   // Its monitor thread reaps it at once; the bound only guards a lost wake-up.
   for (int i = 0; i < kXServerReapWaitSteps && xserver.lastWaitStatus() == -1; i++) {
      sleepFully(kReapStepMs);
   }
   return xserver.lastWaitStatus();
}

void Launcher::announce()
{
   launcher::setXServerPid(xserver->getPid());
   umask(022);
   if (xdmcp) {
      sleepFully(1000);
   }
   announcement.announce(options.display.substr(1), xauthPath, xdmcp);
}

int Launcher::afterX(bool ssoLoggedIn, const std::string &userHint)
{
   if (!ssoLoggedIn) {
      const bool greeterRoad =
          options.ownGreeter || options.ssoType == kSsoDoviran || options.ssoType == kSsoSmartcard;
      if (greeterRoad) {
         switch (runGreeterRoad(options.display, greeterEnv, userHint, &user)) {
         case GreeterRoadResult::kGreeterFailed:
            LogError("Greeter start failed.\n");
            return kFailureStatus;
         case GreeterRoadResult::kLoginFailed:
            LogError("Login failed.\n");
            return kFailureStatus;
         case GreeterRoadResult::kLoggedIn:
            ssoLoggedIn = true;
            break;
         }
      }
   }
   if (ssoLoggedIn) {
      loggedIn = true;
      LogInfo("%s logged in.\n", user.c_str());
      writeWtmpRecord(true, user);
      session = XSession::startXSession(user, *xauth, options.ssoType == kSsoSmartcard);
      if (session == nullptr || session->pid() < 1) {
         // The X server alone would leave the user an empty screen and the agent unaware.
         LogError("Ending the desktop: the session of %s did not start.\n", user.c_str());
         writeWtmpRecord(false, user);
         return kFailureStatus;
      }
   }
   ProcessObject *awaited = session != nullptr ? session->process().get() : nullptr;
   LogInfo("Waiting for Xserver/Xsession exit, xpid: %d, spid: %d.\n", xserver->getPid(),
           session != nullptr ? session->pid() : -1);
   const int status = waitForDesktopEnd(*xserver, awaited);
   LogInfo("Xsever/Xsession exit.\n");
   if (loggedIn) {
      writeWtmpRecord(false, user);
   }
   // A session that ends because its display went away ends normally: an X server that failed
   // under it, unasked, is what the exit status reports.
   const int xstatus = launcher::sigtermReceived() ? -1 : endedXServerStatus(*xserver);
   if (xstatus != -1 && (WIFSIGNALED(xstatus) || WEXITSTATUS(xstatus) != 0)) {
      if (WIFSIGNALED(xstatus)) {
         LogError("The X server ended first: killed by signal %d.\n", WTERMSIG(xstatus));
         return xstatus & 0xff;
      }
      LogError("The X server ended first: exit status %d.\n", WEXITSTATUS(xstatus));
      return kFailureStatus;
   }
   return status < 0 ? 0 : (status & 0xff);
}

void Launcher::shutdown()
{
   if (webcam != nullptr && webcam->running()) {
      webcam->stop();
   }
   pamCloseSession();
   pipe.stop(kPipeStopWaitMs);
   session.reset();
   xserver.reset();
   launcher::setXServerPid(-1);
}

int runFlow(Launcher &l, int argc, char **argv)
{
   LoggerWrapper *logger = LoggerWrapper::Instance(kLoggerName);

   prctl(PR_SET_PDEATHSIG, SIGTERM);
   setpgid(0, 0);
   pthread_atfork(nullptr, nullptr, forkChildSkipsLogLocks);
   setlocale(LC_ALL, "");

   l.options = parseLauncherOptions(argc, argv);
   const LauncherOptions &o = l.options;
   l.webcam.reset(new KvamMonitor(kWebcamDevice, o.display));
   if (!checkLauncherOptions(o, getppid())) {
      return kFailureStatus;
   }
   // The pipe must reach no child: X servers, greeters and sessions run other users' code.
   fcntl(o.pipeFd, F_SETFD, FD_CLOEXEC);
   launcher::setDisplay(o.display);
   launcher::setDesktopId(o.desktopId);

   l.selinux.load(kSelinuxLibrary);
   // The environment changes only here, before any thread (the log redirection's included):
   // other threads read it whole when they start children, which setenv could move under them.
   l.xauthPath = xauthPathFor(o.display);
   setenv("DISPLAY", o.display.c_str(), 1);
   setenv("XAUTHORITY", l.xauthPath.c_str(), 1);
   setenv("XDG_SESSION_TYPE", "x11", 1);
   logger->StartLogRedirect();
   l.xParams = {"-d", o.display};
   if (!o.vdiMode) {
      l.xParams.push_back("-m");
   }
   l.greeterEnv = {"DISPLAY=" + o.display};

   if (!launcher::installSigtermHandler()) {
      LogError("Failed to install the SIGTERM handler.\n");
      return kFailureStatus;
   }
   if (o.vdiMode) {
      l.webcam->start();
   }
   if (!l.pipe.start(o.pipeFd, logger->GetLogPipeWriteFd())) {
      LogError("Failed to start the pipe thread.\n");
      return kFailureStatus;
   }

   l.xauth.reset(new XauthRecord(o.display));
   if (l.xauth->cookie().empty() || !writeXauthFile(*l.xauth, kXauthDir, l.xauthPath)) {
      LogError("Failed to generate Xauth.\n");
      return kFailureStatus;
   }

   if (o.prelaunched) {
      if (!o.ownGreeter) {
         l.useXdmcp();
      }
      if (!l.startX()) {
         return kFailureStatus;
      }
      launcher::setXServerPid(l.xserver->getPid());
      umask(022);
      return l.afterX(false, "");
   }
   if (o.ssoType == kSsoDoviran || o.ssoType == kSsoSmartcard) {
      if (!l.startX()) {
         return kFailureStatus;
      }
      l.announce();
      return l.afterX(false, "");
   }
   std::string userHint;
   if (o.ssoType == kSsoPassword) {
      const bool loggedIn = ssoPasswordLogin(&l.user);
      if (loggedIn) {
         l.selinux.resetExecContext();
         const bool started = l.startX();
         l.selinux.restoreExecContext();
         if (!started) {
            return kFailureStatus;
         }
         l.announce();
         return l.afterX(true, l.user);
      }
      LogError("%s SSO login failed.\n", l.user.c_str());
      userHint = l.user;
      l.user.clear();
   } else {
      LogInfo("%s No SSO info, need manual login.\n", l.user.c_str());
   }
   if (!o.ownGreeter) {
      l.useXdmcp();
   }
   if (!l.startX()) {
      return kFailureStatus;
   }
   l.announce();
   return l.afterX(false, userHint);
}

} // namespace

int runSeatKeeper(int argc, char **argv)
{
   // Before any thread: only the main thread ever collects these two.
   launcher::blockLauncherSignals();
   launcher::saveMainIds();
   Preference_Init();
   int status = kFailureStatus;
   {
      Launcher l;
      status = runFlow(l, argc, argv);
      l.shutdown();
   }
   LogInfo("Desktop exit.\n");
   delete LoggerWrapper::Instance(kLoggerName);
   Preference_Exit();
   return status;
}
