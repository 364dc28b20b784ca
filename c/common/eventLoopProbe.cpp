/*
 * Walks through the system calls an event loop depends on and stops at the first that fails.
 * ProbeEventLoop hands the descriptors it makes to an FdSet, whose destructor closes them on each
 * return path, and receives the registration call as a parameter. LogEventLoopProbe supplies the
 * real one and turns the result into a single log line.
 */
#include "eventLoopProbe.h"

#include "agentLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Descriptors closed together when the probe ends.
class FdSet {
 public:
   ~FdSet()
   {
      for (int fd : fds_) {
         close(fd);
      }
   }
   // Passes a negative value through without storing it, so a call can be wrapped and its result
   // tested in one expression, with errno still intact.
   int add(int fd)
   {
      if (fd >= 0) {
         fds_.push_back(fd);
      }
      return fd;
   }

 private:
   std::vector<int> fds_;
};

EventLoopProbeResult Failed(const char *step, int error)
{
   EventLoopProbeResult r;
   r.failedStep = step;
   r.error = error;
   return r;
}

} // namespace

EventLoopProbeResult ProbeEventLoop(const EpollCtlFunc &ctl)
{
   FdSet fds;
   int epfd = fds.add(epoll_create1(EPOLL_CLOEXEC));
   // These errors mean that the newer call or its flag is unknown. The older call needs a size
   // above zero, which current kernels otherwise ignore.
   if (epfd < 0 && (errno == EINVAL || errno == ENOSYS)) {
      epfd = fds.add(epoll_create(20000));
   }
   if (epfd < 0) {
      return Failed("epoll instance", errno);
   }
   if (fds.add(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) < 0) {
      return Failed("monotonic timer", errno);
   }
   if (fds.add(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
      return Failed("wake-up descriptor", errno);
   }

   struct Probe {
      const char *name;
      int fd;
   };
   std::vector<Probe> probes;
   probes.push_back({"IPv4 TCP socket", fds.add(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))});
   probes.push_back({"UNIX stream socket", fds.add(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))});
   // Stays at -1 when pipe2 fails, so the loop below reports the pipe as the failed step.
   int pipeFds[2] = {-1, -1};
   if (pipe2(pipeFds, O_CLOEXEC) == 0) {
      fds.add(pipeFds[0]);
      fds.add(pipeFds[1]);
   }
   probes.push_back({"pipe read end", pipeFds[0]});
   probes.push_back({"pipe write end", pipeFds[1]});
   int pairFds[2] = {-1, -1};
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairFds) == 0) {
      fds.add(pairFds[0]);
      fds.add(pairFds[1]);
   }
   probes.push_back({"socket pair first end", pairFds[0]});
   probes.push_back({"socket pair second end", pairFds[1]});

   for (const Probe &probe : probes) {
      if (probe.fd < 0) {
         // errno may have been overwritten by the later creation calls, so a fixed error is
         // reported instead.
         return Failed(probe.name, EBADF);
      }
      struct epoll_event event = {};
      event.events = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLET;
      if (ctl(epfd, EPOLL_CTL_ADD, probe.fd, &event) != 0) {
         if (errno == EPERM) {
            // Nothing was registered, so there is nothing to remove.
            continue;
         }
         return Failed(probe.name, errno);
      }
      ctl(epfd, EPOLL_CTL_DEL, probe.fd, &event);
   }
   EventLoopProbeResult usable;
   usable.epollUsable = true;
   return usable;
}

void LogEventLoopProbe()
{
   static std::once_flag once;
   std::call_once(once, [] {
      const EventLoopProbeResult r = ProbeEventLoop(&epoll_ctl);
      if (r.epollUsable) {
         LogInfo("TaskExecutor->%s: epoll accepts the probe descriptors.\n", "LogEventLoopProbe");
      } else {
         LogWarn("TaskExecutor->%s: epoll refused the %s (%s); the event loop has no poll(2) "
                 "reactor to fall back on.\n",
                 "LogEventLoopProbe", r.failedStep.c_str(), strerror(r.error));
      }
   });
}
