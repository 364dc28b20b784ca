#include "pollLoop.h"

#include "endpointSockets.h"
#include "ferryLog.h"
#include "recvWorker.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kArmFlags = EPOLLONESHOT | EPOLLET;
constexpr uint32_t kErrorMask = EPOLLERR | EPOLLHUP;
// Records always present in the event array: the control socket and the stop event.
constexpr size_t kOwnRecords = 2;

int sendCtlMsg(int pollCtlFd, int32_t op, int fd, uint32_t events, const char *opName)
{
   PollCtlMsg msg{op, events, static_cast<uint32_t>(fd)};
   ssize_t sent;
   do {
      sent = send(pollCtlFd, &msg, sizeof msg, 0);
   } while (sent < 0 && errno == EINTR);
   if (sent == static_cast<ssize_t>(sizeof msg)) {
      return 0;
   }
   int err = sent < 0 ? errno : EMSGSIZE;
   FERRY_LOG(kLogError, opName << "Error writing a control message to poll socket: "
                               << "bytes: " << sent << " Error: " << strerror(err));
   return -err;
}

// Applies one control message; returns the change of the watched count.
int applyCtlMsg(int epfd, PollThreadParam &param, const PollCtlMsg &msg)
{
   int fd = static_cast<int>(static_cast<uint32_t>(msg.data));
   epoll_event ev{};
   ev.events = msg.events;
   if (msg.op == EPOLL_CTL_ADD || msg.op == EPOLL_CTL_MOD) {
      ev.events |= kArmFlags;
   }
   ev.data.u64 = msg.data;
   if (epoll_ctl(epfd, msg.op, fd, &ev) == 0) {
      switch (msg.op) {
      case EPOLL_CTL_DEL:
         close(fd);
         param.ActiveEvtNr.fetch_sub(1, std::memory_order_relaxed);
         return -1;
      case EPOLL_CTL_ADD:
         param.ActiveEvtNr.fetch_add(1, std::memory_order_relaxed);
         return 1;
      default:
         param.ActiveEvtNr.fetch_add(1, std::memory_order_relaxed);
         return 0;
      }
   }
   int err = errno;
   if (msg.op == EPOLL_CTL_DEL && err == ENOENT) {
      // Never watched (the write duplicate of an endpoint): closing is all that is left.
      close(fd);
      return 0;
   }
   FERRY_LOG(kLogError, "epoll_ctl error: msgchanfd ctl_op " << msg.op << " fd " << fd << " errno "
                                                             << err << " (" << strerror(err)
                                                             << ")");
   return 0;
}

void readCtlMsg(int epfd, PollThreadParam &param, std::vector<epoll_event> &events)
{
   PollCtlMsg msg;
   ssize_t got = recv(param.msgchanfd, &msg, sizeof msg, 0);
   if (got < 0) {
      if (errno != EAGAIN && errno != EINTR) {
         FERRY_LOG(kLogError, "recv: msgchanfd");
      }
      return;
   }
   if (got != static_cast<ssize_t>(sizeof msg)) {
      FERRY_LOG(kLogError, "recv: msgchanfd: short read on a datagram socket!\n");
      return;
   }
   int change = applyCtlMsg(epfd, param, msg);
   // The loop's own two records always stay.
   if (change > 0 || events.size() > kOwnRecords) {
      events.resize(events.size() + change);
   }
}

int addOwnWatch(int epfd, int fd)
{
   epoll_event ev{};
   ev.events = EPOLLIN;
   ev.data.u64 = static_cast<uint32_t>(fd);
   return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

struct FdCloser {
   int fd;
   ~FdCloser()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
};

} // namespace

int makePollSocketPair(int &ctlFd, int &serverFd)
{
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) {
      int err = errno;
      FERRY_LOG(kLogError, "Failed to create socketpair for poll socket: " << strerror(err));
      return -err;
   }
   int rc = setNonBlocking(fds[1]);
   if (rc != 0) {
      FERRY_LOG(kLogError, "Failed to set serverPollSock to non-blocking mode");
      close(fds[0]);
      close(fds[1]);
      return rc;
   }
   ctlFd = fds[0];
   serverFd = fds[1];
   return 0;
}

int pollLoop_add_fd(int pollCtlFd, int fd, uint32_t events)
{
   int rc = sendCtlMsg(pollCtlFd, EPOLL_CTL_ADD, fd, events, "pollLoop_add_fd");
   if (rc == 0) {
      FERRY_LOG(kLogDebug, "Successfully sent fd " << fd << " (add, "
                                                   << (events == EPOLLIN ? "EPOLLIN" : "EPOLLOUT")
                                                   << ") to poll loop");
   }
   return rc;
}

int pollLoop_mod_fd(int pollCtlFd, int fd, uint32_t events)
{
   return sendCtlMsg(pollCtlFd, EPOLL_CTL_MOD, fd, events, "pollLoop_mod_fd");
}

int pollLoop_del_fd(int pollCtlFd, int fd)
{
   int rc = sendCtlMsg(pollCtlFd, EPOLL_CTL_DEL, fd, 0, "pollLoop_del_fd");
   if (rc == 0) {
      FERRY_LOG(kLogDebug, "Successfully sent fd " << fd << " (del) to poll loop");
   }
   return rc;
}

int pollLoop(PollThreadParam &param, const ReadyFdsHandler &onReadReady,
             const ReadyFdsHandler &onWriteReady, const ReadyFdsHandler &onError)
{
   FdCloser epoll{epoll_create(1)};
   if (epoll.fd < 0) {
      int err = errno;
      FERRY_LOG(kLogError, "Failed to add msgchanfd to epoll set: " << strerror(err));
      return -err;
   }
   if (addOwnWatch(epoll.fd, param.msgchanfd) != 0 || addOwnWatch(epoll.fd, param.stopFd) != 0) {
      int err = errno;
      FERRY_LOG(kLogError, "Failed to add msgchanfd to epoll set: " << strerror(err));
      return -err;
   }
   std::vector<epoll_event> events(kOwnRecords);
   std::vector<int> readReady;
   std::vector<int> writeReady;
   std::vector<int> errors;
   for (;;) {
      readReady.clear();
      writeReady.clear();
      errors.clear();
      int n = epoll_wait(epoll.fd, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         int err = errno;
         FERRY_LOG(kLogError, "Failed epoll_wait: " << strerror(err));
         return -err;
      }
      bool stop = false;
      // Control messages may resize the array: take the records first.
      std::vector<epoll_event> reported(events.begin(), events.begin() + n);
      for (const epoll_event &ev : reported) {
         int fd = static_cast<int>(static_cast<uint32_t>(ev.data.u64));
         if (fd == param.msgchanfd) {
            readCtlMsg(epoll.fd, param, events);
            continue;
         }
         if (fd == param.stopFd) {
            stop = true;
            continue;
         }
         bool handedOver = false;
         if (ev.events & EPOLLIN) {
            readReady.push_back(fd);
            handedOver = true;
            param.RdReadyNr.fetch_add(1, std::memory_order_relaxed);
            param.ActiveEvtNr.fetch_sub(1, std::memory_order_relaxed);
         }
         if (ev.events & EPOLLOUT) {
            writeReady.push_back(fd);
            param.WrReadyNr.fetch_add(1, std::memory_order_relaxed);
            param.ActiveEvtNr.fetch_sub(1, std::memory_order_relaxed);
         }
         if (ev.events & kErrorMask) {
            errors.push_back(fd);
            param.ErrorNr.fetch_add(1, std::memory_order_relaxed);
            if (!handedOver && (ev.events & EPOLLOUT) == 0) {
               // The one-shot watch is disarmed now; a worker's receive meets the error.
               readReady.push_back(fd);
               param.ActiveEvtNr.fetch_sub(1, std::memory_order_relaxed);
            }
         }
      }
      if (!readReady.empty()) {
         onReadReady(readReady);
      }
      if (!writeReady.empty()) {
         onWriteReady(writeReady);
      }
      if (!errors.empty()) {
         onError(errors);
      }
      if (stop) {
         return 0;
      }
   }
}

void reportEpollErrors(const std::vector<int> &fds)
{
   FERRY_LOG(
       kLogDebug, "Epoll got error while monitoring these sockets:" << [&fds] {
          std::string list;
          for (int fd : fds) {
             list += " fd " + std::to_string(fd);
          }
          return list;
       }());
}

void *pollLoopThread(void *arg)
{
   auto *param = static_cast<PollThreadParam *>(arg);
   PollParamList recvWorkers = *param->recvWorkersRef;
   PollParamList sendWorkers = *param->sendWorkersRef;
   uint64_t recvIndex = param->recvDispatchIndex;
   uint64_t sendIndex = param->sendDispatchIndex;
   pollLoop(
       *param, [&](const std::vector<int> &fds) { dispatchReadyFds(fds, recvWorkers, recvIndex); },
       [&](const std::vector<int> &fds) { dispatchReadyFds(fds, sendWorkers, sendIndex); },
       reportEpollErrors);
   return nullptr;
}

void runPeriodicTask(const std::function<void()> &task, std::chrono::nanoseconds interval,
                     const std::string &name, StopSignal &stop)
{
   for (;;) {
      FERRY_LOG(kLogInfo, "Task [" << name << "] will execute in ["
                                   << static_cast<uint64_t>(interval.count()) / 1000000000u
                                   << "s]");
      if (interval.count() > 0 ? stop.waitFor(interval) : stop.requested()) {
         return;
      }
      FERRY_LOG(kLogInfo, "Task [" << name << "] now executing");
      task();
   }
}
