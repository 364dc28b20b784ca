// The TCP kind's blocking operations (receive, send, flush, DoOneMsg, connection waits, the
// synchronous drain), its socket options and keep-alive. Every wait in poll(2) releases the lock
// of each waiting socket and takes it again afterwards.

#include "asyncTcpSocketInt.h"

#include "log.h"
#include "userlock.h"
#include "vlkPoll.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

namespace {

// Blocking calls are built on non-blocking descriptors: an operation is tried, and when it would
// block, tcpPollWork sleeps in poll(2) until the socket is ready or the deadline passes. Because
// the locks are dropped during that sleep, callers must hold a reference and look at the socket's
// state again afterwards. Calls that take over work normally done by poll callbacks, such as
// tcpDoOneMsg and the listening part of tcpWaitForConnection, first remove the callback and later
// register it again. Timeouts become monotonic deadlines at the start, so repeated waits share one
// budget.
constexpr int kTcpLevel = 6;
// The number of SOL_SOCKET on Linux; callers pass the same literal.
constexpr int kSocketLevel = 1;
// Starting value, in microseconds, of the growing pause in AsyncSocket_TCPDrainRecv.
constexpr int kDrainBaseSleepUs = 100;

int sockId(const AsyncTCPSocket *s)
{
   return static_cast<int>(s->base.id);
}

// Gives up one level of the lock and leaves the reference count alone, unlike AsyncSocketUnlock,
// so the socket cannot be destroyed by this step. Must be followed by acquireLock.
void releaseLock(AsyncTCPSocket *s)
{
   if (s->base.pollParams.lock != nullptr) {
      MXUser_ReleaseRecLock(s->base.pollParams.lock);
   }
}

void acquireLock(AsyncTCPSocket *s)
{
   if (s->base.pollParams.lock != nullptr) {
      MXUser_AcquireRecLock(s->base.pollParams.lock);
   }
}

// Milliseconds left until deadlineMs, or -1 for no deadline.
int timeLeftMs(int64_t deadlineMs)
{
   // Both -1 here and the zero floor below follow poll(2), where a negative timeout waits without
   // limit and zero returns at once.
   if (deadlineMs < 0) {
      return -1;
   }
   return static_cast<int>(std::max<int64_t>(0, deadlineMs - tcpNowMs()));
}

// With the clock at 5000, a timeout of 250 gives 5250; timeLeftMs then yields 150 at 5100 and 0 at
// 5300. Any negative timeout becomes -1, meaning no deadline.
int64_t deadlineOf(int timeoutMs)
{
   return timeoutMs < 0 ? -1 : tcpNowMs() + timeoutMs;
}

// One blocking transfer loop shared by the receives and the send.
int blockingTransfer(AsyncTCPSocket *s, void *buf, int len, int *done, int timeoutMs, bool isRecv,
                     bool partial)
{
   // Lets the loop count progress even when the caller passes no counter.
   int dummy = 0;
   int *count = done != nullptr ? done : &dummy;
   if (buf == nullptr || len <= 0) {
      Warning("SOCKET Recv called with invalid arguments!\n");
      return ASOCKERR_INVALID;
   }
   // A receive may still run after the sending side was shut; a send needs the full connection.
   const int st = s->base.state;
   if (st != ASOCKSTATE_CONNECTED && !(isRecv && st == ASOCKSTATE_WRITE_SHUT)) {
      Warning("SOCKET %d (%d) recv called but state is not connected!\n", sockId(s), s->fd);
      return ASOCKERR_NOTCONNECTED;
   }
   *count = 0;
   // *done has been zeroed by now and then follows the progress, so after a time-out or error it
   // tells how many bytes went through. The argument and state errors above leave it untouched.
   const int64_t deadline = deadlineOf(timeoutMs);
   const char *what = isRecv ? "recv" : "send";
   // Tries the transfer before waiting, so data that is already there is taken even with a timeout
   // of 0. With len 10 and a first read of 4, the next pass asks for 6 bytes at offset 4, unless
   // partial is set, which returns at once.
   for (;;) {
      char *at = static_cast<char *>(buf) + *count;
      const size_t want = static_cast<size_t>(len - *count);
      const ssize_t n = isRecv ? SSL_Read(s->sslSock, at, want) : tcpWrite(s, at, want);
      if (n > 0) {
         *count += static_cast<int>(n);
         if (*count == len || (isRecv && partial)) {
            return ASOCKERR_SUCCESS;
         }
         continue;
      }
      if (n == 0) {
         Log("SOCKET %d (%d) blocking %s detected peer closed connection\n", sockId(s), s->fd,
             what);
         return ASOCKERR_REMOTEDISCONNECT;
      }
      // Saved at once, as the logging below could change errno.
      const int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK) {
         s->genericErrno = err;
         Warning("SOCKET %d (%d) blocking %s error %d: %s\n", sockId(s), s->fd, what, err,
                 strerror(err));
         return ASOCKERR_GENERIC;
      }
      // Checked after an attempt has failed. When the wait runs out, the loop therefore makes one
      // last attempt before reporting the time-out.
      if (deadline >= 0 && tcpNowMs() >= deadline) {
         return ASOCKERR_TIMEOUT;
      }
      const int error = tcpPoll(s, isRecv, timeLeftMs(deadline));
      if (error != ASOCKERR_SUCCESS && error != ASOCKERR_TIMEOUT) {
         return error;
      }
      // Another thread may have closed the socket while the lock was released in tcpPoll.
      if (s->base.state == ASOCKSTATE_CLOSED) {
         return ASOCKERR_CLOSED;
      }
   }
}

// The list of options handed through to the operating system. Everything else is refused, so a
// caller cannot change settings this code does not expect.
bool isNativeOption(int layer, int optID)
{
   if (layer == kTcpLevel) {
      return optID == TCP_NODELAY || optID == TCP_KEEPIDLE || optID == TCP_KEEPINTVL ||
             optID == TCP_KEEPCNT;
   }
   return layer == kSocketLevel && (optID == SO_SNDBUF || optID == SO_RCVBUF);
}

} // namespace

// The monotonic clock keeps deadlines right when the wall clock is set. 12 s and 345678901 ns give
// 12345.
int64_t tcpNowMs()
{
   timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until one of the sockets is ready. The caller holds the lock of each socket and a
// reference to it, and numSock is at least 1. On success the lowest ready position goes to
// readyIdx, if given; otherwise readyIdx is not written. An error on one socket fails the whole
// wait, even if another is ready.
int tcpPollWork(AsyncTCPSocket **socks, int numSock, bool read, int timeoutMs, int *readyIdx)
{
   AsyncTCPSocket *first = socks[0];
   if (read) {
      // Bytes already decrypted will not make the descriptor readable.
      for (int i = 0; i < numSock; i++) {
         if (socks[i]->sslSock != nullptr && SSL_Pending(socks[i]->sslSock) > 0) {
            if (readyIdx != nullptr) {
               *readyIdx = i;
            }
            return ASOCKERR_SUCCESS;
         }
      }
   }
   std::vector<pollfd> fds(static_cast<size_t>(numSock));
   for (int i = 0; i < numSock; i++) {
      fds[i] = pollfd{socks[i]->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
   }
   const int64_t deadline = deadlineOf(timeoutMs);
   int ret;
   for (;;) {
      // Released in reverse and taken again in array order, the same order
      // AsyncSocket_WaitForReadMultiple uses.
      for (int i = numSock - 1; i >= 0; i--) {
         releaseLock(socks[i]);
      }
      // The remaining time is worked out anew on each pass, so signals cannot stretch the wait
      // beyond the deadline.
      ret = poll(fds.data(), static_cast<nfds_t>(numSock), timeLeftMs(deadline));
      // Taking the locks again may change errno, so it is saved here and put back before leaving
      // the loop.
      const int err = errno;
      for (int i = 0; i < numSock; i++) {
         acquireLock(socks[i]);
      }
      if (ret >= 0 || err != EINTR) {
         errno = err;
         break;
      }
      Log("SOCKET %d (%d) %s: Socket interrupted by a signal.\n", sockId(first), first->fd,
          "AsyncTCPSocketPollWork");
   }
   if (ret < 0) {
      const int err = errno;
      first->genericErrno = err;
      Warning("SOCKET %d (%d) %s: Failed with error %d: %s\n", sockId(first), first->fd,
              "AsyncTCPSocketPollWork", err, strerror(err));
      return ASOCKERR_GENERIC;
   }
   // No descriptor had an event; this is an expected outcome and so is logged without a warning.
   if (ret == 0) {
      Log("SOCKET %d (%d) %s: Timeout waiting for a ready socket.\n", sockId(first), first->fd,
          "AsyncTCPSocketPollWork");
      return ASOCKERR_TIMEOUT;
   }
   // The loop goes through the whole set before failing, so each broken socket gets its own errno
   // and log line.
   bool failed = false;
   for (int i = 0; i < numSock; i++) {
      if ((fds[i].revents & (POLLERR | POLLNVAL)) == 0) {
         continue;
      }
      failed = true;
      int soError = 0;
      socklen_t len = sizeof soError;
      // Reading SO_ERROR also clears it in the kernel, so the value is kept in genericErrno for
      // later queries.
      if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0) {
         socks[i]->genericErrno = soError;
         Warning("SOCKET %d (%d) %s: Socket error lookup returned %d: %s\n", sockId(socks[i]),
                 socks[i]->fd, "AsyncTCPSocketPollWork", soError, strerror(soError));
      } else {
         const int err = errno;
         socks[i]->genericErrno = err;
         Warning("SOCKET %d (%d) %s: Last socket error %d: %s\n", sockId(socks[i]), socks[i]->fd,
                 "AsyncTCPSocketPollWork", err, strerror(err));
      }
   }
   if (failed) {
      return ASOCKERR_GENERIC;
   }
   // A hang-up counts as readable: the read then sees the peer's close.
   const short wanted = read ? (POLLIN | POLLHUP) : POLLOUT;
   for (int i = 0; i < numSock; i++) {
      if ((fds[i].revents & wanted) != 0) {
         if (readyIdx != nullptr) {
            *readyIdx = i;
         }
         return ASOCKERR_SUCCESS;
      }
   }
   Warning("SOCKET %d (%d) %s: Failed to return a ready socket.\n", sockId(first), first->fd,
           "AsyncTCPSocketPollWork");
   return ASOCKERR_GENERIC;
}

// A listener with fd -1 is a dual-stack parent that owns no descriptor; the wait then covers its
// open IPv4 and IPv6 children. The result does not say which child was ready, so callers that need
// to know use tcpPollWork directly.
int tcpPoll(AsyncTCPSocket *s, bool read, int timeoutMs)
{
   if (s->fd != -1) {
      AsyncTCPSocket *one[] = {s};
      return tcpPollWork(one, 1, read, timeoutMs, nullptr);
   }
   AsyncTCPSocket *children[2];
   int n = 0;
   for (AsyncTCPSocket *c : {s->listenV4, s->listenV6}) {
      if (c != nullptr && c->fd != -1) {
         children[n++] = c;
      }
   }
   if (n == 0) {
      Warning("SOCKET %d (%d) %s: Failed to find listener socket.\n", sockId(s), s->fd,
              "AsyncTCPSocketPoll");
      return ASOCKERR_GENERIC;
   }
   return tcpPollWork(children, n, read, timeoutMs, nullptr);
}

int tcpRecvBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMS)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   // Raised for the whole transfer, including the times the lock is released, so other threads can
   // see that a blocking receive is under way. A count rather than a flag lets several overlap.
   s->blockingRecvCount++;
   const int ret = blockingTransfer(s, buf, len, received, timeoutMS, true, false);
   s->blockingRecvCount--;
   return ret;
}

int tcpRecvPartialBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMS)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   s->blockingRecvCount++;
   const int ret = blockingTransfer(s, buf, len, received, timeoutMS, true, true);
   s->blockingRecvCount--;
   return ret;
}

int tcpSendBlocking(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMS)
{
   return blockingTransfer(tcpSocket(asock), buf, len, sent, timeoutMS, false, false);
}

// Writes out the queue, waiting for the socket to accept more data each time. An empty queue
// succeeds without waiting, and an error from the wait or the write ends the flush with the rest
// still queued.
int tcpFlush(AsyncSocket *asock, int timeoutMS)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (asock->state != ASOCKSTATE_CONNECTED) {
      Warning("SOCKET %d (%d) flush called but state is rdonly or disconnected!\n", sockId(s),
              s->fd);
      return ASOCKERR_INVALID;
   }
   const int64_t deadline = deadlineOf(timeoutMS);
   // The head is read again on each pass, since the wait releases the lock and the queue may have
   // changed.
   while (s->sendQueueHead != nullptr) {
      int error = tcpPoll(s, false, timeLeftMs(deadline));
      if (error != ASOCKERR_SUCCESS) {
         Warning("SOCKET %d (%d) flush failed\n", sockId(s), s->fd);
         return error;
      }
      error = tcpWriteBuffers(s);
      if (error != ASOCKERR_SUCCESS) {
         return error;
      }
      if (deadline >= 0 && tcpNowMs() >= deadline) {
         // Reaching the deadline is a failure only if data remains; a queue emptied by the last
         // write still counts as flushed.
         if (s->sendQueueHead != nullptr) {
            Warning("SOCKET %d (%d) flush timed out\n", sockId(s), s->fd);
            return ASOCKERR_TIMEOUT;
         }
         break;
      }
   }
   return ASOCKERR_SUCCESS;
}

// Runs one round of the work the poll callbacks normally do. For a write, that is a wait and then
// the queued buffers, if there are any; for a read, one pass of the receive loop, which may call
// the owner's callback.
int tcpDoOneMsg(AsyncSocket *asock, bool read, int timeoutMS)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (!read) {
      int error = tcpPoll(s, false, timeoutMS);
      if (error != ASOCKERR_SUCCESS) {
         Warning("SOCKET %d (%d) %s: failed to poll on the socket during write.\n", sockId(s),
                 s->fd, "AsyncTCPSocketDoOneMsg");
         return error;
      }
      if (s->sendQueueHead != nullptr) {
         error = tcpWriteBuffers(s);
      }
      return error;
   }
   // A second receive loop on the same socket would compete for the same buffer and position, so
   // the call gives up.
   if (s->inRecvLoop) {
      Log("SOCKET %d (%d) busy: another thread in recv loop\n", sockId(s), s->fd);
      return ASOCKERR_BUSY;
   }
   // With the registration left in place, the poll callback could take the data while the lock is
   // released in tcpPoll.
   tcpRemoveRecv(s);
   s->blockingRecvCount++;
   int error = tcpPoll(s, true, timeoutMS);
   if (error != ASOCKERR_SUCCESS) {
      if (error != ASOCKERR_TIMEOUT) {
         Warning("SOCKET %d (%d) %s: failed to poll on the socket during read.\n", sockId(s), s->fd,
                 "AsyncTCPSocketDoOneMsg");
      }
   } else {
      error = tcpRecvLoop(s);
   }
   s->blockingRecvCount--;
   // A time-out consumed nothing, so the armed request goes back to the poll just as after
   // success. On other errors, on a closed socket, or with no buffer armed, nothing is registered.
   if (asock->state != ASOCKSTATE_CLOSED &&
       (error == ASOCKERR_SUCCESS || error == ASOCKERR_TIMEOUT) && asock->recvBuf != nullptr) {
      Log("SOCKET reregister recvCb after DoOneMsg (ref %d)\n", asock->refCount);
      const int regError = tcpRegisterRecv(s);
      if (regError != ASOCKERR_SUCCESS) {
         // An armed request without a registration would wait for data that nobody delivers, so it
         // is dropped and the error returned.
         AsyncSocketCancelRecv(asock, nullptr, nullptr, nullptr);
         error = regError;
      }
   }
   return error;
}

// Connected sockets succeed at once, a connecting one has its attempt completed here, and a
// listener waits for one accepted connection. Other states give ASOCKERR_GENERIC.
int tcpWaitForConnection(AsyncSocket *asock, int timeoutMS)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   const int st = asock->state;
   if (st == ASOCKSTATE_CONNECTED || st == ASOCKSTATE_WRITE_SHUT) {
      return ASOCKERR_SUCCESS;
   }
   if (st == ASOCKSTATE_CONNECTING) {
      // Completion is handled in this call, so the callback must not also run it while the lock is
      // released.
      tcpRemoveConnect(s);
      // A non-blocking connect reports its end by making the socket writable; tcpConnectComplete
      // then determines the outcome.
      int error = tcpPoll(s, false, timeoutMS);
      if (error == ASOCKERR_SUCCESS) {
         error = tcpConnectComplete(s);
      }
      return error;
   }
   if (st != ASOCKSTATE_LISTENING) {
      return ASOCKERR_GENERIC;
   }
   AsyncTCPSocket *listeners[2];
   int n = 0;
   // A plain listener waits on itself, a dual-stack parent on those children that have a
   // descriptor.
   if (s->fd != -1) {
      listeners[n++] = s;
   } else {
      for (AsyncTCPSocket *c : {s->listenV4, s->listenV6}) {
         if (c != nullptr && c->fd != -1) {
            listeners[n++] = c;
         }
      }
   }
   for (int i = 0; i < n; i++) {
      tcpRemoveAccept(listeners[i]);
   }
   const int64_t deadline = deadlineOf(timeoutMS);
   // The answer if the loop below does not run, as with a timeout of 0 or no open listener.
   int error = ASOCKERR_TIMEOUT;
   while (n > 0 && timeoutMS != 0) {
      const int left = timeLeftMs(deadline);
      // A negative timeout gives -1 here, which is not zero, so the wait goes on without limit.
      if (left == 0) {
         break;
      }
      int idx = 0;
      const int pollError = tcpPollWork(listeners, n, true, left, &idx);
      if (pollError == ASOCKERR_TIMEOUT) {
         break;
      }
      if (pollError != ASOCKERR_SUCCESS) {
         error = pollError;
         break;
      }
      // idx names the listener that became ready. A failed accept does not end the wait: the loop
      // tries again with the time left, unless the socket was closed meanwhile.
      if (tcpAcceptOne(listeners[idx])) {
         error = ASOCKERR_SUCCESS;
         break;
      }
      Warning("SOCKET %d (%d) wait for connection: accept failed\n", sockId(s), s->fd);
      if (asock->state == ASOCKSTATE_CLOSED) {
         return ASOCKERR_CLOSED;
      }
   }
   // Puts the accept callbacks back after success, time-out and error alike. A listener that
   // cannot be registered turns the result into ASOCKERR_POLL, even if a connection was accepted.
   for (int i = 0; i < n; i++) {
      if (listeners[i]->base.state != ASOCKSTATE_CLOSED &&
          tcpRegisterAccept(listeners[i]) != ASOCKERR_SUCCESS) {
         Warning("SOCKET %d (%d) failed to install listen accept callback!\n", sockId(s), s->fd);
         error = ASOCKERR_POLL;
      }
   }
   return error;
}

int tcpWaitForReadMultiple(AsyncSocket **asock, int numSock, int timeoutMS, int *outIdx)
{
   std::vector<AsyncTCPSocket *> socks(static_cast<size_t>(numSock));
   for (int i = 0; i < numSock; i++) {
      // The table comparison comes before tcpSocket is used, because that conversion is meaningful
      // only for the TCP kind. Dual-stack parents, with fd -1, are refused as well, since there is
      // one poll entry per array position.
      if (asock[i] == nullptr || asock[i]->vt != asock[0]->vt || tcpSocket(asock[i])->fd == -1) {
         return ASOCKERR_INVALID;
      }
      socks[i] = tcpSocket(asock[i]);
   }
   return tcpPollWork(socks.data(), numSock, true, timeoutMS, outIdx);
}

namespace {

// listen() again on a listening descriptor sets its backlog; a dual-stack parent sets both.
int setListenBacklog(AsyncTCPSocket *s, const void *valuePtr, int inBufLen)
{
   int backlog = 0;
   // The value must have exactly the size of an int, and the socket must already be listening.
   if (valuePtr == nullptr || inBufLen != static_cast<int>(sizeof backlog) ||
       s->base.state != ASOCKSTATE_LISTENING) {
      return ASOCKERR_INVALID;
   }
   // Copied rather than dereferenced, as valuePtr need not be aligned for an int.
   memcpy(&backlog, valuePtr, sizeof backlog);
   if (backlog <= 0) {
      return ASOCKERR_INVALID;
   }
   // Skips entries without a descriptor, so one loop serves both kinds of listener. A failure
   // stops it, with the errno on the listener that failed and an earlier one already changed.
   for (AsyncTCPSocket *l : {s, s->listenV4, s->listenV6}) {
      if (l == nullptr || l->fd == -1) {
         continue;
      }
      if (listen(l->fd, backlog) != 0) {
         const int err = errno;
         l->genericErrno = err;
         Warning("SOCKET %d (%d) could not set the listen backlog to %d, error %d: %s\n", sockId(l),
                 l->fd, backlog, err, strerror(err));
         return ASOCKERR_LISTEN;
      }
   }
   Log("SOCKET %d (%d) listen backlog set to %d.\n", sockId(s), s->fd, backlog);
   return ASOCKERR_SUCCESS;
}

} // namespace

// Base-layer options are handled inside this class, TCP and socket-level ones go to setsockopt,
// and other layers are refused.
int tcpSetOption(AsyncSocket *asock, int layer, int optID, const void *valuePtr, int inBufLen)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   const char *fn = "AsyncTCPSocketSetOption";
   // Has to come first, since the general base-layer branch below accepts nothing but the
   // low-latency option.
   if (layer == ASYNC_SOCKET_OPTS_LAYER_BASE && optID == ASYNC_SOCKET_OPT_LISTEN_BACKLOG) {
      return setListenBacklog(s, valuePtr, inBufLen);
   }
   if (layer == ASYNC_SOCKET_OPTS_LAYER_BASE) {
      if (optID != ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE || valuePtr == nullptr || inBufLen < 1) {
         Warning("SOCKET %d (%d) %s: could not set non-native option [%d] for TCP socket -- "
                 "option not supported.\n",
                 sockId(s), s->fd, fn, optID);
         return ASOCKERR_INVALID;
      }
      s->sendLowLatency = *static_cast<const uint8_t *>(valuePtr) != 0;
      Log("SOCKET %d (%d) %s: sendLowLatencyMode set to [%d].\n", sockId(s), s->fd, fn,
          s->sendLowLatency ? 1 : 0);
      return ASOCKERR_SUCCESS;
   }
   if (layer != kTcpLevel && layer != kSocketLevel) {
      Warning("SOCKET %d (%d) %s: Option layer [%d] (option [%d]) is not supported for TCP "
              "socket.\n",
              sockId(s), s->fd, fn, layer, optID);
      return ASOCKERR_INVALID;
   }
   if (!isNativeOption(layer, optID) || valuePtr == nullptr || inBufLen <= 0) {
      Warning("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: could not set OS "
              "option for TCP socket; option not supported.\n",
              sockId(s), s->fd, fn, layer, optID);
      return ASOCKERR_INVALID;
   }
   if (setsockopt(s->fd, layer, optID, valuePtr, static_cast<socklen_t>(inBufLen)) != 0) {
      const int err = errno;
      // Kept so that the cause can still be queried after the caller sees only ASOCKERR_GENERIC.
      s->genericErrno = err;
      Warning("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: could not set OS "
              "option for TCP socket; error [%d: %s].\n",
              sockId(s), s->fd, fn, layer, optID, err, strerror(err));
      return ASOCKERR_GENERIC;
   }
   Log("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: successfully set OS "
       "option for TCP socket.\n",
       sockId(s), s->fd, fn, layer, optID);
   return ASOCKERR_SUCCESS;
}

// *outBufLen is the buffer size on entry and the number of bytes written on success; the error
// returns leave it unchanged. The listen backlog can be set but not read back.
int tcpGetOption(AsyncSocket *asock, int layer, int optID, void *valuePtr, int *outBufLen)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   const char *fn = "AsyncTCPSocketGetOption";
   if (valuePtr == nullptr || outBufLen == nullptr || *outBufLen < 1) {
      return ASOCKERR_INVALID;
   }
   if (layer == ASYNC_SOCKET_OPTS_LAYER_BASE) {
      if (optID != ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE) {
         Warning("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: could not get "
                 "OS option for TCP socket; option not supported.\n",
                 sockId(s), s->fd, fn, layer, optID);
         return ASOCKERR_INVALID;
      }
      *static_cast<uint8_t *>(valuePtr) = s->sendLowLatency ? 1 : 0;
      *outBufLen = 1;
      Log("SOCKET %d (%d) %s: sendLowLatencyMode is [%d].\n", sockId(s), s->fd, fn,
          s->sendLowLatency ? 1 : 0);
      return ASOCKERR_SUCCESS;
   }
   if (layer != kTcpLevel && layer != kSocketLevel) {
      Warning("SOCKET %d (%d) %s: Option layer [%d] (option [%d]) is not supported for TCP "
              "socket.\n",
              sockId(s), s->fd, fn, layer, optID);
      return ASOCKERR_INVALID;
   }
   if (!isNativeOption(layer, optID)) {
      Warning("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: could not get OS "
              "option for TCP socket; option not supported.\n",
              sockId(s), s->fd, fn, layer, optID);
      return ASOCKERR_INVALID;
   }
   socklen_t len = static_cast<socklen_t>(*outBufLen);
   if (getsockopt(s->fd, layer, optID, valuePtr, &len) != 0) {
      const int err = errno;
      s->genericErrno = err;
      Warning("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: could not get OS "
              "option for TCP socket; error [%d: %s].\n",
              sockId(s), s->fd, fn, layer, optID, err, strerror(err));
      return ASOCKERR_GENERIC;
   }
   *outBufLen = static_cast<int>(len);
   Log("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: successfully got OS "
       "option for TCP socket.\n",
       sockId(s), s->fd, fn, layer, optID);
   return ASOCKERR_SUCCESS;
}

extern "C" {

// Switches keep-alive on, with idleSec 0 keeping the system's timing. A null socket ends in the fd
// check, because AsyncSocket_GetFd returns -1 for it.
bool AsyncSocket_SetKeepAlive(AsyncSocket *asock, int idleSec)
{
   const int fd = AsyncSocket_GetFd(asock);
   if (fd < 0) {
      Warning("SOCKET (%p) is not valid.\n", static_cast<void *>(asock));
      return false;
   }
   bool ok = true;
   if (idleSec != 0) {
      // One hundredth of the idle time, but at least a second: 7200 gives 72, while 60 would round
      // down to 0 and gives 1.
      const int interval = idleSec >= 100 ? idleSec / 100 : 1;
      ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSec, sizeof idleSec) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
   }
   const int on = 1;
   // Enabled last, and only if the timing was accepted. The && chain stops at the first failure,
   // so errno still belongs to the call that failed.
   ok = ok && setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
   if (!ok) {
      const int err = errno;
      Warning("SOCKET %d (%d) Could not set TCP_KEEPIDLE, error %d: %s\n", AsyncSocket_GetID(asock),
              fd, err, strerror(err));
   }
   return ok;
}

// Delivers incoming data to the armed receive callback from the calling thread until the time is
// up, the receive ends or the socket closes. It can be called with or without the socket's lock.
int AsyncSocket_TCPDrainRecv(AsyncSocket *asock, int timeoutMS)
{
   // The recvBlocking slot identifies the TCP kind, so tcpSocket below is given the right type.
   if (asock == nullptr || asock->vt->recvBlocking != tcpRecvBlocking) {
      return ASOCKERR_INVALID;
   }
   AsyncTCPSocket *s = tcpSocket(asock);
   MXUserRecLock *lock = asock->pollParams.lock;
   // AsyncSocketIsLocked will not do here, as it also answers true when poll locking is off; in
   // that case the lock is taken.
   const bool takeLock =
       lock != nullptr && (!Poll_LockingEnabled() || !MXUser_IsCurThreadHoldingRecLock(lock));
   if (takeLock) {
      MXUser_AcquireRecLock(lock);
   }
   // The receive callback may close the socket, and this reference keeps it readable until the end
   // of the call.
   AsyncSocketAddRef(asock);
   // A negative timeout counts as 0 here, so the drain never waits without limit.
   const int64_t deadline = deadlineOf(timeoutMS < 0 ? 0 : timeoutMS);
   int result = ASOCKERR_SUCCESS;
   bool removed = false;
   bool finished = false;
   for (int attempt = 1; !finished && tcpNowMs() < deadline; attempt++) {
      // Nothing is left to drain once the socket is closed or its callback cancelled, which counts
      // as success.
      if (asock->state == ASOCKSTATE_CLOSED || asock->recvFn == nullptr) {
         result = ASOCKERR_SUCCESS;
         finished = true;
      } else if (s->inRecvLoop) {
         Log("SOCKET %d (%d) busy: another thread in recv loop\n", sockId(s), s->fd);
         int log2 = 0;
         // Finds the whole-number logarithm of attempt. For attempt 10, v runs 10, 5, 2 and log2
         // ends at 3, so the shift below is 2 and the base of 100 becomes 400. The pause thus
         // grows slowly, about with the square root of the attempts.
         for (int v = attempt; v > 1; v >>= 1) {
            log2++;
         }
         const int64_t sleepUs = std::min<int64_t>(
             static_cast<int64_t>(kDrainBaseSleepUs) << ((log2 + 1) / 2), timeLeftMs(deadline));
         // The thread inside the receive loop may need the lock to finish, so it is not held
         // during the sleep.
         releaseLock(s);
         usleep(static_cast<useconds_t>(sleepUs));
         acquireLock(s);
         result = ASOCKERR_BUSY;
      } else {
         // The registration comes off once, on the first pass that really reads, and stays off for
         // later passes.
         if (!removed) {
            tcpRemoveRecv(s);
            removed = true;
         }
         // Waiting (with the lock released) rather than spinning until the deadline.
         const int ready = tcpPoll(s, true, timeLeftMs(deadline));
         // Clears an ASOCKERR_BUSY left by an earlier pass.
         result = ASOCKERR_SUCCESS;
         if (ready == ASOCKERR_GENERIC) {
            Warning("SOCKET %d (%d) %s: failed to poll on the socket during read.\n", sockId(s),
                    s->fd, "AsyncSocket_TCPDrainRecv");
         } else if (ready == ASOCKERR_SUCCESS && asock->state != ASOCKSTATE_CLOSED) {
            const int error = tcpRecvLoop(s);
            // The peer's close is the natural end of a drain, so it returns success; cancelling
            // the receive keeps it from being armed again.
            if (error == ASOCKERR_REMOTEDISCONNECT) {
               AsyncSocketCancelRecv(asock, nullptr, nullptr, nullptr);
               finished = true;
            } else if (error == ASOCKERR_CLOSED) {
               finished = true;
            } else if (error == ASOCKERR_GENERIC) {
               result = error;
               finished = true;
            }
         }
      }
   }
   // The time ran out with a request still armed, so it is handed back to the poll.
   if (!finished && asock->state != ASOCKSTATE_CLOSED && asock->recvFn != nullptr) {
      Log("SOCKET reregister recvCb after DrainRecv (ref %d)\n", asock->refCount);
      result = tcpRegisterRecv(s);
   }
   // May destroy the socket, which is why the lock is released below through the local pointer and
   // not through asock.
   AsyncSocketRelease(asock);
   if (takeLock) {
      MXUser_ReleaseRecLock(lock);
   }
   return result;
}

} // extern "C"
