// The check that the agent programs' event loops (Boost.Asio) can rely on epoll: build an epoll
// instance (close-on-exec, falling back to the older creation call), a monotonic timer and a
// wake-up descriptor, then register and remove six probe descriptors in turn (an IPv4 TCP
// socket, a UNIX stream socket, both ends of a pipe, both ends of a UNIX socket pair). epoll is
// usable when every step succeeds; EPERM from a registration (epoll's answer for descriptors it
// cannot watch, such as regular files) does not count against it. The Boost.Asio of this system
// has no poll(2) reactor to fall back on, so the result is only logged.
#pragma once

#include <functional>
#include <string>

struct epoll_event;

struct EventLoopProbeResult {
   bool epollUsable = false;
   std::string failedStep; // what failed, empty when usable
   int error = 0;          // its errno
};

// The registration call, replaceable for tests: epoll_ctl's arguments and result.
using EpollCtlFunc = std::function<int(int epfd, int op, int fd, struct epoll_event *event)>;

// Runs the probe; every descriptor it made is closed again.
EventLoopProbeResult ProbeEventLoop(const EpollCtlFunc &ctl);

// Runs the probe with the system's epoll_ctl once per process and logs the result (info when
// usable, else a warning naming the step and its error).
void LogEventLoopProbe();
