#include "launcherSignals.h"

#include "launcherState.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::atomic<bool> gSigtermReceived{false};
int gSigtermEvent = -1;

} // namespace

namespace launcher {

void blockLauncherSignals()
{
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGUSR1);
   sigaddset(&set, SIGUSR2);
   pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool installSigtermHandler()
{
   if (gSigtermEvent < 0) {
      gSigtermEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (gSigtermEvent < 0) {
         return false;
      }
   }
   struct sigaction action = {};
   action.sa_handler = onWorkerSigterm;
   sigemptyset(&action.sa_mask);
   action.sa_flags = SA_RESTART;
   return sigaction(SIGTERM, &action, nullptr) == 0;
}

bool sigtermReceived()
{
   return gSigtermReceived.load();
}

int sigtermEventFd()
{
   return gSigtermEvent;
}

void resetChildSignals()
{
   signal(SIGUSR1, SIG_DFL);
   signal(SIGUSR2, SIG_DFL);
   sigset_t none;
   sigemptyset(&none);
   sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace launcher

extern "C" void onWorkerSigterm(int signal)
{
   const int savedErrno = errno;
   if (getpid() != launcher::mainPid()) {
      ::signal(signal, SIG_DFL);
      raise(signal);
      errno = savedErrno;
      return;
   }
   launcher::signalXServer(SIGTERM);
   gSigtermReceived.store(true);
   const uint64_t one = 1;
   if (gSigtermEvent >= 0) {
      [[maybe_unused]] ssize_t n = write(gSigtermEvent, &one, sizeof one);
   }
   errno = savedErrno;
}
