#include "launcherState.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <unistd.h>

// This C library's pidfd header lacks C linkage markers of its own.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

pid_t gMainPid = -1;
pthread_t gMainThread;
std::atomic<pid_t> gXServerPid{-1};
std::atomic<int> gXServerPidfd{-1};
std::string gDisplay;
std::mutex gDesktopIdLock;
std::string gDesktopId;

static_assert(std::atomic<pid_t>::is_always_lock_free, "the SIGTERM handler reads the pid");

} // namespace

namespace launcher {

void saveMainIds()
{
   gMainPid = getpid();
   gMainThread = pthread_self();
}

pid_t mainPid()
{
   return gMainPid;
}

pthread_t mainThread()
{
   return gMainThread;
}

void setXServerPid(pid_t pid)
{
   const int pidfd = pid > 0 ? pidfd_open(pid, 0) : -1;
   const int old = gXServerPidfd.exchange(pidfd);
   gXServerPid.store(pid);
   if (old >= 0) {
      close(old);
   }
}

void signalXServer(int signal)
{
   const int pidfd = gXServerPidfd.load();
   if (pidfd >= 0) {
      pidfd_send_signal(pidfd, signal, nullptr, 0);
   } else if (gXServerPid.load() > 0) {
      kill(gXServerPid.load(), signal);
   }
}

pid_t xServerPid()
{
   return gXServerPid.load();
}

bool xServerEnded()
{
   // A pidfd becomes readable when its process terminates.
   struct pollfd fd = {gXServerPidfd.load(), POLLIN, 0};
   return fd.fd >= 0 && poll(&fd, 1, 0) > 0;
}

void setDisplay(const std::string &display)
{
   gDisplay = display;
}

const std::string &display()
{
   return gDisplay;
}

void setDesktopId(const std::string &desktopId)
{
   std::lock_guard<std::mutex> hold(gDesktopIdLock);
   gDesktopId = desktopId;
}

std::string desktopId()
{
   std::lock_guard<std::mutex> hold(gDesktopIdLock);
   return gDesktopId;
}

} // namespace launcher
