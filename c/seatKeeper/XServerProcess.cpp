#include "XServerProcess.h"

#include "launcherSignals.h"

#include "LoggerWrapper.h"
#include "agentLog.h"
#include "utilSleep.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

// This C library's pidfd header lacks C linkage markers of its own.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

constexpr int kAttempts = 3;
constexpr int kFirstWaitMs = 10000;
constexpr int kWaitStepMs = 10000;
constexpr int kPauseBetweenAttemptsMs = 1000;

enum class ReadyWait { kReady, kSigterm, kTimeout, kExited, kError };

int64_t nowMs()
{
   return std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch())
       .count();
}

// Waits up to waitMs for SIGUSR1 from child (earlier ones from other senders are dropped), for
// the launcher's SIGTERM, or for the child's end: an X server that cannot listen on its display
// (another process holds its socket names) ends at once, and is not waited for. *error receives
// errno for kError and ETIMEDOUT for kTimeout.
ReadyWait waitReady(int child, int waitMs, int *error)
{
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGUSR1);
   const int signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
   if (signals < 0) {
      *error = errno;
      return ReadyWait::kError;
   }
   // The child is not reaped before its monitor thread sees it end: its pid is still its own.
   const int exited = child > 0 ? pidfd_open(child, 0) : -1;
   const int64_t deadline = nowMs() + waitMs;
   ReadyWait result = ReadyWait::kTimeout;
   *error = ETIMEDOUT;
   for (;;) {
      if (launcher::sigtermReceived()) {
         result = ReadyWait::kSigterm;
         break;
      }
      const int64_t left = deadline - nowMs();
      if (left <= 0) {
         break;
      }
      struct pollfd fds[3] = {
          {signals, POLLIN, 0}, {exited, POLLIN, 0}, {launcher::sigtermEventFd(), POLLIN, 0}};
      const int n = poll(fds, launcher::sigtermEventFd() >= 0 ? 3 : 2, static_cast<int>(left));
      if (n < 0 && errno != EINTR) {
         *error = errno;
         result = ReadyWait::kError;
         break;
      }
      struct signalfd_siginfo info;
      bool ready = false;
      while (read(signals, &info, sizeof info) == sizeof info) {
         if (static_cast<int>(info.ssi_pid) == child) {
            LogInfo("Got SIGUSR1: %d.\n", static_cast<int>(info.ssi_signo));
            ready = true;
         }
      }
      if (ready) {
         result = ReadyWait::kReady;
         break;
      }
      if (exited < 0 || (fds[1].revents & POLLIN) != 0) {
         result = ReadyWait::kExited;
         break;
      }
   }
   close(signals);
   if (exited >= 0) {
      close(exited);
   }
   return result;
}

} // namespace

XServerProcess::XServerProcess(int desktopId, int outputFd)
    : ProcessObject("xserver", -1, 0, outputFd), desktopId_(desktopId)
{
}

XServerProcess::~XServerProcess()
{
   shutdown();
}

std::shared_ptr<XServerProcess> XServerProcess::startXServer(const std::string &script,
                                                             const std::string &desktopId,
                                                             const std::vector<std::string> &params)
{
   int waitMs = kFirstWaitMs;
   for (int attempt = 1; attempt <= kAttempts; attempt++) {
      const int id = std::stoi(desktopId);
      const int logFd = LoggerWrapper::Instance("SeatKeeper")->GetLogPipeWriteFd();
      auto server = std::make_shared<XServerProcess>(id, logFd);
      server->setPreExecHook([] {
         launcher::resetChildSignals();
         signal(SIGUSR1, SIG_IGN);
         prctl(PR_SET_PDEATHSIG, SIGTERM);
      });
      // The fork's child cannot report a failed exec; a script that cannot run fails here.
      if (access(script.c_str(), X_OK) != 0 || !server->start(script, params, {}, 0)) {
         LogError("Failed to execute X server at round %d, error: %s\n", attempt, strerror(errno));
      } else {
         int error = 0;
         switch (waitReady(server->getPid(), waitMs, &error)) {
         case ReadyWait::kReady:
            signal(SIGUSR1, SIG_IGN);
            LogInfo("Xserver(%d) is ready.\n", server->getPid());
            return server;
         case ReadyWait::kSigterm:
            LogInfo("Stop waiting for SIGUSR1 cause of SIGTERM.\n");
            return nullptr;
         case ReadyWait::kExited:
            LogError("The X server ended before it was ready at round %d.\n", attempt);
            break;
         case ReadyWait::kTimeout:
         case ReadyWait::kError:
            LogError("Failed to wait for SIGUSR1 at round %d, error: %s.\n", attempt,
                     strerror(error));
            break;
         }
      }
      server.reset();
      if (attempt == kAttempts) {
         break;
      }
      Util_Usleep(kPauseBetweenAttemptsMs * 1000);
      waitMs += kWaitStepMs;
   }
   LogError("Failed to start X server after %d times.\n", kAttempts);
   return nullptr;
}
