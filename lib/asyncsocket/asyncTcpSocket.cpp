// The TCP kind over a kernel stream socket (TCP over IPv4 or IPv6, UNIX-domain, vsock): listeners,
// connect, accept, the send queue, the receive loop, peeking, descriptor passing and close.

#include "asyncSocketQuiet.h"
#include "asyncTcpSocketInt.h"

#include "log.h"
#include "sslConnect.h"
#include "sslState.h"
#include "userlock.h"
#include "util.h"
#include "vlkAssert.h"
#include "vlkPoll.h"
#include "vlkSanitizer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kPollFlagSocket = 0x10;
// Bounds the rounds of peekWork within one poll callback. After the eighth round it returns
// success with peekMode still set, and the periodic read registration brings it back, so a
// callback that keeps asking for more cannot hold the poll loop.
constexpr int kMaxPeekAttempts = 8;
// Entries one gathered write takes at most (one more for the second half of a joined pair).
constexpr size_t kMaxGatheredEntries = 64;
// Spent queue entries a socket keeps for its next sends; none under AddressSanitizer, so that a
// stale use of one is still reported.
constexpr int kSpareSendEntries = VLK_ADDRESS_SANITIZER ? 0 : 32;

int sockId(const AsyncTCPSocket *s)
{
   return tcpSockId(s);
}

int pollFlags(const AsyncTCPSocket *s, int flags)
{
   return flags | static_cast<int>(s->base.pollParams.flags);
}

// The poll parameters' own flags and kPollFlagSocket are merged in here and in removeDevice alike,
// so callers pass just the direction and periodic bits. The parameters' lock goes along with each
// registration.
int registerDevice(AsyncTCPSocket *s, PollerFunction fn, int flags)
{
   return Poll_Callback(s->base.pollParams.pollClass, pollFlags(s, flags | kPollFlagSocket), fn, s,
                        POLL_DEVICE, s->fd, s->base.pollParams.lock);
}

// A removal has to name the same callback, client data and flags as the registration did. That is
// why the flag sets are shared constants and why the TLS step keeps its current direction in
// sslPollFlags.
bool removeDevice(AsyncTCPSocket *s, PollerFunction fn, int flags)
{
   return Poll_CallbackRemove(s->base.pollParams.pollClass, pollFlags(s, flags | kPollFlagSocket),
                              fn, s, POLL_DEVICE);
}

void recvPollCb(void *clientData);
void sendPollCb(void *clientData);
void acceptPollCb(void *clientData);
void connectPollCb(void *clientData);

void drainPollCb(void *clientData);
void sslStepPollCb(void *clientData);

// The drain timer covers bytes the TLS layer holds while the descriptor stays quiet.
int registerDrain(AsyncTCPSocket *s)
{
   // One timer at most is outstanding: drainPollCb clears this flag when it fires and removeDrain
   // clears it on removal, so repeated requests in between succeed without adding a second one.
   if (s->recvImmediateRegistered) {
      return ASOCKERR_SUCCESS;
   }
   Log("SOCKET %d (%d) installing recv RTime poll callback\n", sockId(s), s->fd);
   if (Poll_Callback(s->base.pollParams.pollClass, pollFlags(s, 0), drainPollCb, s, POLL_REALTIME,
                     0, s->base.pollParams.lock) != POLL_STATUS_OK) {
      return ASOCKERR_POLL;
   }
   s->recvImmediateRegistered = true;
   return ASOCKERR_SUCCESS;
}

void removeDrain(AsyncTCPSocket *s)
{
   if (s->recvImmediateRegistered) {
      Poll_CallbackRemove(s->base.pollParams.pollClass, pollFlags(s, 0), drainPollCb, s,
                          POLL_REALTIME);
      s->recvImmediateRegistered = false;
   }
}

void removeSslStep(AsyncTCPSocket *s)
{
   // sslPollFlags doubles as the registration marker: zero means no handshake step is waiting, and
   // any other value is the direction it was registered for, which the removal must repeat.
   if (s->sslPollFlags != 0) {
      removeDevice(s, sslStepPollCb, s->sslPollFlags);
      s->sslPollFlags = 0;
   }
}

constexpr int kRecvFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
constexpr int kAcceptFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
// Unlike the receive and accept flags this set is not periodic. A send callback fires once, so
// sendPollCb clears sendCbRegistered on entry and registers again if entries are left over.
constexpr int kSendFlags = POLL_FLAG_WRITE;

int registerSend(AsyncTCPSocket *s)
{
   // There is no check for an existing registration here, unlike in tcpRegisterRecv. queueEntries
   // and sendPollCb test sendCbRegistered before they call, which keeps a socket to one pending
   // send callback.
   if (registerDevice(s, sendPollCb, kSendFlags) != POLL_STATUS_OK) {
      return ASOCKERR_POLL;
   }
   s->sendCbRegistered = true;
   return ASOCKERR_SUCCESS;
}

void removeSend(AsyncTCPSocket *s)
{
   if (s->sendCbRegistered) {
      removeDevice(s, sendPollCb, kSendFlags);
      s->sendCbRegistered = false;
   }
}

void closeFd(int *fd)
{
   // Setting the variable to -1 makes a repeated call do nothing, so the same number is not closed
   // again after the kernel has given it to another file.
   if (*fd != -1) {
      close(*fd);
      *fd = -1;
   }
}

bool isV4Mapped(const sockaddr_storage &addr)
{
   if (addr.ss_family != AF_INET6) {
      return false;
   }
   const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(addr);
   return IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr);
}

void destroyObject(AsyncTCPSocket *s)
{
   delete s;
}

// ---- Poll callbacks ----

void acceptPollCb(void *clientData)
{
   auto *s = static_cast<AsyncTCPSocket *>(clientData);
   // The accept handler or the error handler may close the listener while tcpAcceptOne is still
   // using it. The extra reference keeps the object alive until that call has returned.
   AsyncSocketAddRef(&s->base);
   tcpAcceptOne(s);
   AsyncSocketRelease(&s->base);
}

void connectPollCb(void *clientData)
{
   auto *s = static_cast<AsyncTCPSocket *>(clientData);
   AsyncSocketQuietScope quiet(&s->base);
   AsyncSocketAddRef(&s->base);
   // The registration is used up by firing, so the flag is cleared before anything else runs. If
   // the connect failed, the error handler may close the socket while it is still connecting, and
   // tcpRemoveConnect would otherwise try to remove a callback that is gone.
   s->connectCbRegistered = false;
   const int error = tcpConnectComplete(s);
   if (error != ASOCKERR_SUCCESS) {
      AsyncSocketHandleError(&s->base, error);
   }
   AsyncSocketRelease(&s->base);
}

// Runs from the poll loop, and directly from queueEntries for a low latency socket. Both ways
// write as much as the kernel takes, hand errors to the error handler and rearm for the rest, so
// the direct caller has no result to look at.
void sendPollCb(void *clientData)
{
   auto *s = static_cast<AsyncTCPSocket *>(clientData);
   AsyncSocketQuietScope quiet(&s->base);
   AsyncSocketAddRef(&s->base);
   s->sendCbRegistered = false;
   int error = ASOCKERR_SUCCESS;
   if (s->sendQueueHead != nullptr) {
      error = tcpWriteBuffers(s);
   }
   // ASOCKERR_CLOSED means the owner closed the socket from a send callback, which is no error to
   // report. On success the rearm is skipped if a send made from a callback has already registered
   // one: that happens when the callback ran with the queue empty, so that its send counted as the
   // first on an idle socket.
   if (error != ASOCKERR_SUCCESS && error != ASOCKERR_CLOSED) {
      AsyncSocketHandleError(&s->base, error);
   } else if (error == ASOCKERR_SUCCESS && s->sendQueueHead != nullptr && !s->sendCbRegistered &&
              s->base.state == ASOCKSTATE_CONNECTED) {
      VERIFY(registerSend(s) == ASOCKERR_SUCCESS);
   }
   AsyncSocketRelease(&s->base);
}

// Peeks straight at the descriptor with MSG_PEEK, past the TLS layer, and delivers through the
// ordinary receive callback. The buffer and length are saved before the dispatch because the
// callback may arm another request, and the two are compared afterwards to decide whether another
// round is worthwhile.
int peekWork(AsyncTCPSocket *s)
{
   for (int attempt = 0; attempt < kMaxPeekAttempts; attempt++) {
      // With no request armed, or one already full, peeking is over. Clearing peekMode makes the
      // next readable event go to tcpRecvLoop.
      if (s->base.recvBuf == nullptr || s->base.recvPos == s->base.recvLen) {
         s->peekMode = false;
         return ASOCKERR_SUCCESS;
      }
      void *buf = s->base.recvBuf;
      const int len = s->base.recvLen;
      const int want = len - s->base.recvPos;
      const ssize_t n = recv(s->fd, static_cast<char *>(buf) + s->base.recvPos, want, MSG_PEEK);
      if (n < 0) {
         const int err = errno;
         // Nothing to read yet is not a failure: the request, peekMode and the registration all
         // stay, and the next readable event tries again.
         if (err == EAGAIN || err == EWOULDBLOCK) {
            return ASOCKERR_SUCCESS;
         }
         s->genericErrno = err;
         Warning("SOCKET %d (%d) peek error %d: %s\n", sockId(s), s->fd, err, strerror(err));
         return ASOCKERR_GENERIC;
      }
      if (n == 0) {
         Log("SOCKET %d (%d) peek detected remote shutdown\n", sockId(s), s->fd);
         return ASOCKERR_REMOTEDISCONNECT;
      }
      Log("SOCKET %d (%d) peek fetched %d of %d bytes requested\n", sockId(s), s->fd,
          static_cast<int>(n), want);
      s->base.recvPos += static_cast<int>(n);
      int error = ASOCKERR_SUCCESS;
      if (AsyncSocketCheckAndDispatchRecv(&s->base, &error)) {
         return error;
      }
      // The callback answered the peek with a real receive: tcpRecv cleared peekMode. The data is
      // known to be waiting in the kernel, so it is read at once instead of on the next turn of
      // the poll loop.
      if (!s->peekMode) {
         Log("SOCKET %d (%d) recv during peek, retry recv callback\n", sockId(s), s->fd);
         return tcpRecvLoop(s);
      }
      // Peeked bytes stay in the kernel: peek again only for a larger or different request.
      if (s->base.recvBuf == buf && s->base.recvLen <= len) {
         // For example, a peek of 4 bytes that the callback rearms with 64 bytes in the same
         // buffer goes round again, as 64 is more than 4. Rearmed with 4, or with 2, it would only
         // see the same bytes, so the request is dropped here and the descriptor is no longer
         // watched.
         Log("SOCKET %d (%d) cancelling one-shot peek op", sockId(s), s->fd);
         s->peekMode = false;
         AsyncSocketCancelRecv(&s->base, nullptr, nullptr, nullptr);
         tcpRemoveRecv(s);
         return ASOCKERR_SUCCESS;
      }
   }
   return ASOCKERR_SUCCESS;
}

void recvPollCb(void *clientData)
{
   auto *s = static_cast<AsyncTCPSocket *>(clientData);
   AsyncSocketQuietScope quiet(&s->base);
   // While a blocking receive runs outside the receive loop, the bytes belong to that caller. The
   // callback returns without reading and leaves the registration and the armed request as they
   // are.
   if (s->blockingRecvCount > 0 && !s->inRecvLoop) {
      Log("SOCKET %d (%d) Skip recv because %s\n", sockId(s), s->fd,
          "blocking recv is in progress");
      return;
   }
   AsyncSocketAddRef(&s->base);
   // peekMode chooses who serves a readable event. It is set by tcpPeek and cleared by tcpRecv, so
   // the request armed last decides.
   const int error = s->peekMode ? peekWork(s) : tcpRecvLoop(s);
   if (error == ASOCKERR_GENERIC || error == ASOCKERR_REMOTEDISCONNECT) {
      AsyncSocketHandleError(&s->base, error);
   }
   // A readable descriptor with nothing armed would wake the loop on every turn.
   if (s->base.state != ASOCKSTATE_CLOSED && s->base.recvBuf == nullptr && s->recvCbRegistered) {
      tcpRemoveRecv(s);
   }
   AsyncSocketRelease(&s->base);
}

void drainPollCb(void *clientData)
{
   auto *s = static_cast<AsyncTCPSocket *>(clientData);
   // The timer has fired, so the flag goes first. Otherwise tcpRemoveRecv, reached from
   // recvPollCb, would remove a timer that no longer exists, and a receive armed from the callback
   // could not start a new one.
   s->recvImmediateRegistered = false;
   recvPollCb(clientData);
}

// Completes the pending asynchronous TLS handshake with ok.
void finishSslStep(AsyncTCPSocket *s, bool ok)
{
   // startSsl stores exactly one of the two functions, so whichever is set belongs to the
   // handshake in progress. It stays set after completion.
   AsyncSocketSslCompleteCb fn = s->sslConnectFn != nullptr ? s->sslConnectFn : s->sslAcceptFn;
   fn(ok, &s->base, s->clientData);
}

// One handshake step; re-registers itself for the direction TLS wants while it would block.
void runSslStep(AsyncTCPSocket *s)
{
   // The result of the step is read by its sign: above zero the handshake is complete, below zero
   // it failed, and zero means it would block. Only in the last case is a poll callback
   // registered, so the completion function runs once per handshake.
   const bool connecting = s->sslConnectFn != nullptr;
   const int ret =
       connecting ? SSL_TryCompleteConnect(s->sslSock) : SSL_TryCompleteAccept(s->sslSock);
   if (ret != 0) {
      finishSslStep(s, ret > 0);
      return;
   }
   s->sslPollFlags = SSL_WantRead(s->sslSock) ? POLL_FLAG_READ : POLL_FLAG_WRITE;
   if (registerDevice(s, sslStepPollCb, s->sslPollFlags) != POLL_STATUS_OK) {
      // No callback is registered after the failure, so the marker has to return to zero before
      // the completion function runs. That function may close the socket, and tcpClose calls
      // removeSslStep.
      s->sslPollFlags = 0;
      if (connecting) {
         Warning("SOCKET %d (%d) failed to reinstall ssl connect callback!\n", sockId(s), s->fd);
      } else {
         Warning("SOCKET %d (%d) failed to reinstall ssl accept callback!\n", sockId(s), s->fd);
      }
      finishSslStep(s, false);
   }
}

void sslStepPollCb(void *clientData)
{
   auto *s = static_cast<AsyncTCPSocket *>(clientData);
   AsyncSocketQuietScope quiet(&s->base);
   AsyncSocketAddRef(&s->base);
   // Cleared before the step because this one-shot registration has been used. runSslStep stores a
   // new direction if it has to wait again, and TLS may want to read after a write or the other
   // way round.
   s->sslPollFlags = 0;
   runSslStep(s);
   AsyncSocketRelease(&s->base);
}

int startSsl(AsyncTCPSocket *s, bool connect, SSLVerifyParam *verifyParam, const char *hostname,
             void *sslCtx, AsyncSocketSslCompleteCb fn, void *clientData)
{
   // Either function being set refuses the call, and neither is cleared when a handshake ends. A
   // socket therefore takes one asynchronous handshake, as client or as server, even if that one
   // failed.
   if (s->sslConnectFn != nullptr || s->sslAcceptFn != nullptr) {
      Warning("SOCKET %d (%d) An SSL operation was already initiated.\n", sockId(s), s->fd);
      return ASOCKERR_GENERIC;
   }
   if (fn == nullptr) {
      return ASOCKERR_INVALID;
   }
   auto *ctx = static_cast<ssl_ctx_st *>(sslCtx);
   if (ctx == nullptr) {
      // As for the blocking handshakes: no context means the role's default one.
      ctx = connect ? SSL_DefaultClientContext() : SSL_DefaultServerContext();
   }
   const bool ready =
       connect ? SSL_SetupConnectAndVerifyWithContext(s->sslSock, verifyParam, hostname, ctx)
               : SSL_SetupAcceptWithContext(s->sslSock, ctx);
   // A failed setup is reported twice, through fn with false and by the return value, so a caller
   // should clean up in one of the two places. fn has not been stored at this point, so the socket
   // does not count as having a handshake under way.
   if (!ready) {
      fn(false, &s->base, clientData);
      return ASOCKERR_GENERIC;
   }
   (connect ? s->sslConnectFn : s->sslAcceptFn) = fn;
   s->clientData = clientData;
   // The first step runs right here, so fn may be called before startSsl returns and may close the
   // socket. The reference keeps the object valid until the step is done.
   AsyncSocketAddRef(&s->base);
   runSslStep(s);
   AsyncSocketRelease(&s->base);
   return ASOCKERR_SUCCESS;
}

bool tcpConnectSSL(AsyncSocket *asock, SSLVerifyParam *verifyParam, const char *hostname,
                   void *sslContext)
{
   auto *ctx =
       sslContext != nullptr ? static_cast<ssl_ctx_st *>(sslContext) : SSL_DefaultClientContext();
   return SSL_ConnectAndVerifyWithContext(tcpSocket(asock)->sslSock, verifyParam, hostname, ctx);
}

int tcpStartSslConnect(AsyncSocket *asock, SSLVerifyParam *verifyParam, const char *hostname,
                       void *sslCtx, AsyncSocketSslCompleteCb sslConnectFn, void *clientData)
{
   return startSsl(tcpSocket(asock), true, verifyParam, hostname, sslCtx, sslConnectFn, clientData);
}

bool tcpAcceptSSL(AsyncSocket *asock, void *sslCtx)
{
   SSLSock sock = tcpSocket(asock)->sslSock;
   return sslCtx != nullptr ? SSL_AcceptWithContext(sock, static_cast<ssl_ctx_st *>(sslCtx))
                            : SSL_Accept(sock);
}

int tcpStartSslAccept(AsyncSocket *asock, void *sslCtx, AsyncSocketSslCompleteCb sslAcceptFn,
                      void *clientData)
{
   return startSsl(tcpSocket(asock), false, nullptr, nullptr, sslCtx, sslAcceptFn, clientData);
}

// ---- Slots ----

int tcpGetFd(AsyncSocket *asock)
{
   return tcpFdOf(tcpSocket(asock));
}

int tcpGetGenericErrno(AsyncSocket *asock)
{
   return tcpSocket(asock)->genericErrno;
}

// Internet peers are told by the length of the stored address, not by its family. An address of
// another family with one of these lengths gets through, so callers check ss_family as well. The
// vsock case of tcpGetRemotePort depends on this.
bool remoteIsInet(AsyncTCPSocket *s)
{
   const int st = s->base.state;
   if (st != ASOCKSTATE_CONNECTED && st != ASOCKSTATE_WRITE_SHUT) {
      return false;
   }
   return s->remoteAddrLen == sizeof(sockaddr_in) || s->remoteAddrLen == sizeof(sockaddr_in6);
}

int tcpGetRemoteIPStr(AsyncSocket *asock, char **ipStr)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (!remoteIsInet(s) || ipStr == nullptr) {
      return ASOCKERR_GENERIC;
   }
   char text[INET6_ADDRSTRLEN];
   // Stays null for a family other than IPv4 and IPv6, which the check below turns into
   // ASOCKERR_GENERIC. On success the caller receives a fresh copy of the text made by
   // Util_SafeStrdup and has to free it.
   const void *src = nullptr;
   if (s->remoteAddr.ss_family == AF_INET) {
      src = &reinterpret_cast<sockaddr_in *>(&s->remoteAddr)->sin_addr;
   } else if (s->remoteAddr.ss_family == AF_INET6) {
      src = &reinterpret_cast<sockaddr_in6 *>(&s->remoteAddr)->sin6_addr;
   }
   if (src == nullptr || inet_ntop(s->remoteAddr.ss_family, src, text, sizeof text) == nullptr) {
      return ASOCKERR_GENERIC;
   }
   *ipStr = Util_SafeStrdup(text);
   return ASOCKERR_SUCCESS;
}

int tcpGetRemotePort(AsyncSocket *asock, uint32_t *port)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (!remoteIsInet(s) || port == nullptr) {
      return ASOCKERR_GENERIC;
   }
   // Internet ports are stored in network byte order and need ntohs: port 443 is 0x01BB, which a
   // little-endian host would read as 0xBB01, or 47873. The vsock port is returned as stored.
   switch (s->remoteAddr.ss_family) {
   case AF_INET:
      *port = ntohs(reinterpret_cast<sockaddr_in *>(&s->remoteAddr)->sin_port);
      return ASOCKERR_SUCCESS;
   case AF_INET6:
      *port = ntohs(reinterpret_cast<sockaddr_in6 *>(&s->remoteAddr)->sin6_port);
      return ASOCKERR_SUCCESS;
   default:
      if (s->remoteAddr.ss_family == tcpVsockFamily()) {
         *port = reinterpret_cast<VsockAddr *>(&s->remoteAddr)->port;
         return ASOCKERR_SUCCESS;
      }
      return ASOCKERR_GENERIC;
   }
}

int tcpGetINETIPStr(AsyncSocket *asock, int socketFamily, char **ipRetStr)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   // A listener that covers two families holds no descriptor of its own and passes the question to
   // a child. AF_INET picks the IPv4 child and any other value the IPv6 one, while 0 falls back to
   // IPv4 if there is no IPv6 child. The child then checks the family itself.
   if (s->listenV4 != nullptr || s->listenV6 != nullptr) {
      AsyncTCPSocket *child = socketFamily == AF_INET ? s->listenV4 : s->listenV6;
      if (child == nullptr && socketFamily == 0) {
         child = s->listenV4;
      }
      return child == nullptr ? ASOCKERR_INVALID
                              : tcpGetINETIPStr(&child->base, socketFamily, ipRetStr);
   }
   sockaddr_storage addr{};
   socklen_t len = sizeof addr;
   if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      Warning("SOCKET %d (%d) %s: could not locate socket.\n", sockId(s), s->fd,
              "AsyncTCPSocketGetAddr");
      return ASOCKERR_GENERIC;
   }
   // A socketFamily of 0 accepts either internet family, and any other value must match the bound
   // address. UNIX-domain and vsock sockets are refused here, before inet_ntop is reached.
   if ((addr.ss_family != AF_INET && addr.ss_family != AF_INET6) ||
       (socketFamily != 0 && socketFamily != addr.ss_family)) {
      return ASOCKERR_INVALID;
   }
   if (ipRetStr == nullptr) {
      Warning("SOCKET %d (%d) %s: Output string is not usable.\n", sockId(s), s->fd,
              "AsyncTCPSocketGetINETIPStr");
      return ASOCKERR_INVALID;
   }
   char text[INET6_ADDRSTRLEN];
   const void *src =
       addr.ss_family == AF_INET
           ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&addr)->sin_addr)
           : &reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr;
   if (inet_ntop(addr.ss_family, src, text, sizeof text) == nullptr) {
      Warning("SOCKET %d (%d) %s: could not find IP address.\n", sockId(s), s->fd,
              "AsyncTCPSocketGetINETIPStr");
      return ASOCKERR_GENERIC;
   }
   *ipRetStr = Util_SafeStrdup(text);
   return ASOCKERR_SUCCESS;
}

int tcpGetPort(AsyncSocket *asock)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   // Without a descriptor this is either a listener with children or a closed socket. The IPv6
   // child is asked first, then the IPv4 one, and with neither the answer is -1.
   if (s->fd == -1) {
      AsyncTCPSocket *child = s->listenV6 != nullptr ? s->listenV6 : s->listenV4;
      return child == nullptr ? -1 : tcpGetPort(&child->base);
   }
   sockaddr_storage addr{};
   socklen_t len = sizeof addr;
   if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      return -1;
   }
   switch (addr.ss_family) {
   case AF_INET:
      return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
   case AF_INET6:
      return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
   case AF_UNIX:
      return -1;
   default:
      if (addr.ss_family == tcpVsockFamily()) {
         return static_cast<int>(reinterpret_cast<VsockAddr *>(&addr)->port);
      }
      return -1;
   }
}

int qorxAddress(const sockaddr_storage &addr, socklen_t len, uint32_t *cid, uint32_t *port)
{
   // Both the exact length and the family must match before the storage is read as a vsock
   // address. Either output pointer may be null when the caller wants just the other value.
   if (len != sizeof(VsockAddr) || addr.ss_family != tcpVsockFamily()) {
      return ASOCKERR_GENERIC;
   }
   const auto &va = reinterpret_cast<const VsockAddr &>(addr);
   if (cid != nullptr) {
      *cid = va.cid;
   }
   if (port != nullptr) {
      *port = va.port;
   }
   return ASOCKERR_SUCCESS;
}

int tcpGetLocalQorxAddress(AsyncSocket *asock, uint32_t *cid, uint32_t *port)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   return qorxAddress(s->localAddr, s->localAddrLen, cid, port);
}

int tcpGetRemoteQorxAddress(AsyncSocket *asock, uint32_t *cid, uint32_t *port)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   return qorxAddress(s->remoteAddr, s->remoteAddrLen, cid, port);
}

int tcpSetCloseOptions(AsyncSocket *asock, int flushEnabledMaxWaitMsec, AsyncSocketCloseCb closeCb)
{
   // This kind closes synchronously and has no use for a completion callback, so passing one is a
   // programming error that stops here. A wait of zero or less is stored as 0, which tcpClose and
   // tcpCloseWrite take to mean no flush.
   VERIFY(closeCb == nullptr);
   tcpSocket(asock)->flushTimeoutMs =
       flushEnabledMaxWaitMsec > 0 ? static_cast<uint32_t>(flushEnabledMaxWaitMsec) : 0;
   return ASOCKERR_SUCCESS;
}

int tcpRecv(AsyncSocket *asock, void *buf, int len, bool fireOnPartial, AsyncSocketRecvCb recvFn,
            void *clientData)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   // Once a receive is armed, failures are found in poll callbacks, where no caller can get a
   // return value. Without an error handler they would have nowhere to go, so the receive is
   // refused.
   if (asock->errorFn == nullptr) {
      Warning("SOCKET %d (%d) %s: no registered error handler!\n", sockId(s), s->fd,
              "AsyncTCPSocketRecv");
      return ASOCKERR_INVALID;
   }
   if (buf == nullptr || recvFn == nullptr || len <= 0) {
      Warning("SOCKET Recv called with invalid arguments!\n");
      return ASOCKERR_INVALID;
   }
   if (asock->state != ASOCKSTATE_CONNECTED && asock->state != ASOCKSTATE_WRITE_SHUT) {
      Warning("SOCKET %d (%d) recv called but state is not connected!\n", sockId(s), s->fd);
      return ASOCKERR_NOTCONNECTED;
   }
   if (s->blockingRecvCount > 0 && !s->inRecvLoop) {
      Warning("SOCKET %d (%d) Recv called while a blocking recv is pending.\n", sockId(s), s->fd);
      return ASOCKERR_INVALID;
   }
   // A new receive starts with nothing left from the last one: no peek, lead, spill or scatter
   // list. Callers that want one of these must therefore set it after tcpRecv has succeeded, as
   // tcpRecvPartialAround and AsyncSocket_RecvPartialScatter do. passFdPending is not touched,
   // because tcpRecvPassedFd sets it before calling.
   s->peekMode = false;
   s->leadBuf = nullptr;
   s->leadGot = 0;
   s->spillBuf = nullptr;
   s->spillGot = 0;
   s->scatterCount = 0;
   if (tcpRegisterRecv(s) != ASOCKERR_SUCCESS) {
      Warning("SOCKET %d (%d) failed to install %s callback!\n", sockId(s), s->fd, "recv");
      return ASOCKERR_POLL;
   }
   // Bytes already decrypted do not make the descriptor readable again, so waiting on it could
   // last forever. The timer delivers them. Inside the receive loop it is not needed, as the loop
   // checks SSL_Pending itself after each dispatch.
   if (!s->inRecvLoop && SSL_Pending(s->sslSock) > 0 && registerDrain(s) != ASOCKERR_SUCCESS) {
      return ASOCKERR_POLL;
   }
   return AsyncSocketSetRecvBuf(asock, buf, len, fireOnPartial, recvFn, clientData);
}

int tcpPeek(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvCb recvFn, void *clientData)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (s->blockingRecvCount > 0 && !s->inRecvLoop) {
      Warning("SOCKET %d (%d) %s: Cannot peek due to blocking recv\n", sockId(s), s->fd,
              "AsyncTCPSocketPeek");
      return ASOCKERR_BUSY;
   }
   // A receive callback may not start a peek, because tcpRecvLoop would go on consuming bytes for
   // the new request. A callback of a peek may start another one: peekWork runs without inRecvLoop
   // set.
   if (s->inRecvLoop && !s->peekMode) {
      Warning("SOCKET %d (%d) %s: Cannot peek from recv callback\n", sockId(s), s->fd,
              "AsyncTCPSocketPeek");
      return ASOCKERR_BUSY;
   }
   if (buf == nullptr || recvFn == nullptr || len <= 0) {
      Warning("SOCKET Peek called with invalid arguments!\n");
      return ASOCKERR_INVALID;
   }
   if (asock->state != ASOCKSTATE_CONNECTED && asock->state != ASOCKSTATE_WRITE_SHUT) {
      Warning("SOCKET %d (%d) peek called but state is not connected!\n", sockId(s), s->fd);
      return ASOCKERR_NOTCONNECTED;
   }
   // Set before the registration so that a readable event finds the right mode. Both failure paths
   // below take it back, or a later event would be handled as a peek that nobody armed.
   s->peekMode = true;
   if (tcpRegisterRecv(s) != ASOCKERR_SUCCESS) {
      Warning("SOCKET %d (%d) failed to install %s callback!\n", sockId(s), s->fd, "peek");
      Warning("SOCKET %d (%d) %s: Peek failed with error %d: %s \n", sockId(s), s->fd,
              "AsyncTCPSocketPeek", ASOCKERR_POLL, AsyncSocket_Err2String(ASOCKERR_POLL));
      s->peekMode = false;
      return ASOCKERR_POLL;
   }
   const int error = AsyncSocketSetRecvBuf(asock, buf, len, true, recvFn, clientData);
   if (error != ASOCKERR_SUCCESS) {
      s->peekMode = false;
   }
   return error;
}

int tcpRecvPassedFd(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvCb recvFn,
                    void *clientData)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (asock->errorFn == nullptr) {
      Warning("SOCKET %d (%d) %s: no registered error handler!\n", sockId(s), s->fd,
              "AsyncTCPSocketRecvPassedFd");
      return ASOCKERR_INVALID;
   }
   // A descriptor that arrived earlier and was not fetched is closed, so that tcpGetReceivedFd
   // cannot return it for this request. The flag must be set before tcpRecv arms the read, and is
   // undone if that fails.
   closeFd(&s->passFd);
   s->passFdPending = true;
   const int error = tcpRecv(asock, buf, len, false, recvFn, clientData);
   if (error != ASOCKERR_SUCCESS) {
      s->passFdPending = false;
   }
   return error;
}

int tcpGetReceivedFd(AsyncSocket *asock)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (asock->state != ASOCKSTATE_CONNECTED && asock->state != ASOCKSTATE_WRITE_SHUT) {
      Warning("SOCKET Failed to receive fd on disconnected socket!\n");
      return -1;
   }
   // Ownership moves to the caller: with passFd at -1, neither close nor a later receive will
   // close this descriptor. The result is -1 if none has arrived, and the socket also stops
   // looking for one.
   const int fd = s->passFd;
   s->passFd = -1;
   s->passFdPending = false;
   return fd;
}

bool sendArgumentsValid(const void *buf, int len)
{
   // Empty sends are refused for the sake of the write loop. An entry without bytes would make a
   // write return 0, which tcpWriteBuffers treats as impossible.
   if (buf == nullptr || len <= 0) {
      Warning("SOCKET Send called with invalid arguments!buffer: %p length: %d\n", buf, len);
      return false;
   }
   return true;
}

bool sendConnected(AsyncTCPSocket *s)
{
   if (s->base.state != ASOCKSTATE_CONNECTED) {
      Warning("SOCKET %d (%d) send called but state is not connected!\n", sockId(s), s->fd);
      return false;
   }
   return true;
}

// A queue entry, a spare one when the socket has one.
SendEntry *newSendEntry(AsyncTCPSocket *s, void *buf, int len, AsyncSocketSendCb sendFn,
                        void *clientData)
{
   // A spare entry is reset to the defaults before use. Otherwise flags such as masked or
   // joinNext, a unit buffer or a passed descriptor from its former use would apply to the new
   // send.
   SendEntry *e = s->spareEntries;
   if (e != nullptr) {
      s->spareEntries = e->next;
      s->spareEntryCount--;
      *e = SendEntry{};
   } else {
      e = new SendEntry;
   }
   e->buf = buf;
   e->len = len;
   e->sendFn = sendFn;
   e->clientData = clientData;
   return e;
}

// Keeps a spent entry for the next send, or frees it.
void freeSendEntry(AsyncTCPSocket *s, SendEntry *e)
{
   // The mask stage remembers its last entry by address. It has to forget this one before the
   // memory is reused, or a new send placed in the same entry would be taken for one whose bytes
   // are already masked.
   tcpMaskStageDrop(s, e);
   if (s->spareEntryCount < kSpareSendEntries) {
      e->next = s->spareEntries;
      s->spareEntries = e;
      s->spareEntryCount++;
   } else {
      delete e;
   }
}

// Appends the linked entries from first and starts writing when the queue was idle.
int queueEntries(AsyncTCPSocket *s, SendEntry *first)
{
   // The queue is idle only with no entry in it and no callback pending. In the other cases
   // somebody is already bound to write: the pending callback, or the loop in tcpWriteBuffers that
   // is running right now and will reach the new entries.
   const bool wasIdle = s->sendQueueHead == nullptr && !s->sendCbRegistered;
   // The tail is the address of the link to fill next, so an empty queue needs no special case.
   // The old value is kept because a failed registration has to cut the new entries off at exactly
   // this link.
   SendEntry **oldTail = s->sendQueueTail;
   *s->sendQueueTail = first;
   for (SendEntry *e = first; e != nullptr; e = e->next) {
      s->sendQueueTail = &e->next;
   }
   if (!wasIdle) {
      return ASOCKERR_SUCCESS;
   }
   // The write happens before the send call returns, so the send callback may run inside it.
   // Success is returned whatever the write did, because sendPollCb reports errors through the
   // error handler.
   if (s->sendLowLatency) {
      sendPollCb(s);
      return ASOCKERR_SUCCESS;
   }
   if (registerSend(s) != ASOCKERR_SUCCESS) {
      // Undoes the append. The entries are freed without running their callbacks, so ASOCKERR_POLL
      // tells the caller that the buffers are its own again.
      for (SendEntry *e = *oldTail; e != nullptr;) {
         SendEntry *next = e->next;
         freeSendEntry(s, e);
         e = next;
      }
      *oldTail = nullptr;
      s->sendQueueTail = oldTail;
      return ASOCKERR_POLL;
   }
   return ASOCKERR_SUCCESS;
}

int sendWithFd(AsyncTCPSocket *s, void *buf, int len, int passFd, AsyncSocketSendCb sendFn,
               void *clientData)
{
   if (!sendArgumentsValid(buf, len)) {
      return ASOCKERR_INVALID;
   }
   if (!sendConnected(s)) {
      return ASOCKERR_NOTCONNECTED;
   }
   if (passFd == -1) {
      return queueEntries(s, newSendEntry(s, buf, len, sendFn, clientData));
   }
   // Passing a descriptor takes two entries: the data without a callback, then the descriptor with
   // it. The second repeats the buffer and length just so that sendFn gets the usual arguments.
   // With 100 bytes, the peer is sent those 100 and then a single zero byte that carries the
   // descriptor.
   SendEntry *data = newSendEntry(s, buf, len, nullptr, nullptr);
   data->next = newSendEntry(s, buf, len, sendFn, clientData);
   data->next->passFd = passFd;
   return queueEntries(s, data);
}

int tcpSend(AsyncSocket *asock, void *buf, int len, AsyncSocketSendCb sendFn, void *clientData)
{
   return sendWithFd(tcpSocket(asock), buf, len, -1, sendFn, clientData);
}

int tcpIsSendBufferFull(AsyncSocket *asock)
{
   return tcpSocket(asock)->sendBufFull ? 1 : 0;
}

void cancelSendQueue(AsyncTCPSocket *s)
{
   // The callback and the staged bytes go first, then each entry is unlinked before its owner
   // hears of it. The callers shown have left the connected state by then, so a send attempted
   // from such a callback is refused and the loop comes to an end.
   removeSend(s);
   tcpMaskStageDrop(s, nullptr);
   bool head = true;
   while (s->sendQueueHead != nullptr) {
      SendEntry *e = s->sendQueueHead;
      s->sendQueueHead = e->next;
      if (s->sendQueueHead == nullptr) {
         s->sendQueueTail = &s->sendQueueHead;
      }
      // Only the head can be partly written, and sendPos says how far. With 30 of its 100 bytes
      // sent its owner is told 30, and the owners of the later entries are told 0.
      const int written = head ? s->sendPos : 0;
      head = false;
      s->sendPos = 0;
      // Copied because freeSendEntry may recycle or delete the entry, while its callback must run
      // after that.
      const SendEntry entry = *e;
      freeSendEntry(s, e);
      if (entry.sendFn != nullptr) {
         entry.sendFn(entry.unitBuf != nullptr ? entry.unitBuf : entry.buf, written, &s->base,
                      entry.clientData);
      }
   }
   s->sendPos = 0;
}

void cancelCallbacksWork(AsyncTCPSocket *s)
{
   tcpRemoveRecv(s);
   removeDrain(s);
   AsyncSocketCancelRecv(&s->base, nullptr, nullptr, nullptr);
   cancelSendQueue(s);
}

int tcpCancelCbForClose(AsyncSocket *asock)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (asock->state == ASOCKSTATE_CONNECTED || asock->state == ASOCKSTATE_WRITE_SHUT) {
      // The state changes before the queue is cancelled, so send callbacks that try to queue more
      // data are refused. tcpClose recognises this state and does not cancel a second time.
      asock->state = ASOCKSTATE_CALLBACKS_CANCELLED;
   }
   cancelCallbacksWork(s);
   return ASOCKERR_SUCCESS;
}

int tcpCancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf, void **recvFn,
                  bool cancelOnSend)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (asock->state != ASOCKSTATE_CONNECTED && asock->state != ASOCKSTATE_WRITE_SHUT) {
      Warning("SOCKET Failed to cancel request on disconnected socket!\n");
      return ASOCKERR_INVALID;
   }
   if (s->blockingRecvCount > 0 && !s->inRecvLoop) {
      Warning("SOCKET Cannot cancel request while a blocking recv is pending.\n");
      return ASOCKERR_INVALID;
   }
   // A pending send blocks the cancel unless the caller asks for it with cancelOnSend. The sends
   // themselves go on in either case, as this function touches only the receive side.
   if ((s->sendQueueHead != nullptr || s->sendCbRegistered) && !cancelOnSend) {
      Warning("SOCKET Can't cancel request as socket has send operation pending.\n");
      return ASOCKERR_INVALID;
   }
   tcpRemoveRecv(s);
   AsyncSocketCancelRecv(asock, partialRecvd, recvBuf, recvFn);
   // A descriptor received but not yet fetched is closed, and the lead, spill and scatter pointers
   // are dropped. Those buffers belong to the caller, who may free them after the cancel, so no
   // later read may use them.
   closeFd(&s->passFd);
   s->passFdPending = false;
   s->leadBuf = nullptr;
   s->leadGot = 0;
   s->spillBuf = nullptr;
   s->spillGot = 0;
   s->scatterCount = 0;
   return ASOCKERR_SUCCESS;
}

int tcpClose(AsyncSocket *asock)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (asock->state == ASOCKSTATE_CLOSED) {
      Log("%s() called on already closed asock!\n", "AsyncTCPSocketClose");
      return ASOCKERR_CLOSED;
   }
   if (s->listenV4 != nullptr || s->listenV6 != nullptr) {
      AsyncTCPSocket *v4 = s->listenV4;
      AsyncTCPSocket *v6 = s->listenV6;
      // Both fields are cleared before the children are closed, so that this listener no longer
      // refers to them. It has no descriptor or callbacks of its own, which leaves only the state
      // and the teardown.
      s->listenV4 = nullptr;
      s->listenV6 = nullptr;
      if (v4 != nullptr) {
         AsyncSocket_Close(&v4->base);
      }
      if (v6 != nullptr) {
         AsyncSocket_Close(&v6->base);
      }
      asock->state = ASOCKSTATE_CLOSED;
      AsyncSocketTeardownSocket(asock);
      return ASOCKERR_SUCCESS;
   }
   // Queued data is flushed only on a connected socket that has seen no error. A flush that fails
   // or times out is logged and the close goes on, with the remaining entries cancelled below.
   if (s->flushTimeoutMs != 0 && asock->state == ASOCKSTATE_CONNECTED && !asock->errorSeen) {
      const int error = tcpFlush(asock, static_cast<int>(s->flushTimeoutMs));
      if (error != ASOCKERR_SUCCESS) {
         Warning("SOCKET %d (%d) AsyncTCPSocket_Flush failed: %s. Closing now.\n", sockId(s), s->fd,
                 AsyncSocket_Err2String(error));
      }
   }
   // Read after the flush, because it selects which callbacks are still registered. The state
   // becomes closed before any of them is cancelled, so owners notified by the cancel already see
   // a closed socket.
   const int prev = asock->state;
   asock->state = ASOCKSTATE_CLOSED;
   switch (prev) {
   case ASOCKSTATE_LISTENING:
      tcpRemoveAccept(s);
      break;
   case ASOCKSTATE_CONNECTING:
      tcpRemoveConnect(s);
      break;
   case ASOCKSTATE_CONNECTED:
   case ASOCKSTATE_WRITE_SHUT:
      cancelCallbacksWork(s);
      break;
   case ASOCKSTATE_CALLBACKS_CANCELLED:
      break;
   default:
      NOT_REACHED();
   }
   removeSslStep(s);
   removeDrain(s);
   // The descriptor is not closed by a call of its own: it goes with the TLS layer's socket, and
   // fd is merely forgotten. Poll callbacks have to be gone by now, since their removal still uses
   // s->fd for a live socket.
   SSL_Shutdown(s->sslSock);
   s->sslSock = nullptr;
   s->fd = -1;
   closeFd(&s->passFd);
   // Must stay last: nothing in this function uses the socket after the teardown.
   AsyncSocketTeardownSocket(asock);
   return ASOCKERR_SUCCESS;
}

int tcpCloseWrite(AsyncSocket *asock)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   // Half-closing is refused on an encrypted socket, since the shutdown below acts on the
   // descriptor and bypasses the TLS layer.
   if (asock->state != ASOCKSTATE_CONNECTED || SSL_IsEncrypted(s->sslSock)) {
      return ASOCKERR_INVALID;
   }
   if (s->flushTimeoutMs != 0) {
      const int error = tcpFlush(asock, static_cast<int>(s->flushTimeoutMs));
      if (error != ASOCKERR_SUCCESS) {
         Warning("SOCKET %d (%d) AsyncTCPSocket_Flush failed: %s. (ignored).\n", sockId(s), s->fd,
                 AsyncSocket_Err2String(error));
      }
   }
   // Set before the leftovers are cancelled so that their callbacks cannot queue new data behind
   // the shutdown. Receiving continues, as the receive functions accept this state too.
   asock->state = ASOCKSTATE_WRITE_SHUT;
   cancelSendQueue(s);
   if (shutdown(s->fd, SHUT_WR) != 0) {
      const int err = errno;
      s->genericErrno = err;
      Warning("SOCKET %d (%d) shutdown error %d: %s\n", sockId(s), s->fd, err, strerror(err));
      return ASOCKERR_GENERIC;
   }
   return ASOCKERR_SUCCESS;
}

void tcpDestroy(AsyncSocket *asock)
{
   destroyObject(tcpSocket(asock));
}

// The entries are matched to the members of AsyncSocketOps by position alone, so a new operation
// must be inserted at the same place in both. A null slot is an operation this kind does not
// offer.
constexpr AsyncSocketOps kTcpOpsTable = {
    AsyncSocketGetState,
    tcpSetOption,
    tcpGetOption,
    tcpGetGenericErrno,
    tcpGetFd,
    tcpGetRemoteIPStr,
    tcpGetRemotePort,
    tcpGetINETIPStr,
    tcpGetPort,
    tcpSetCloseOptions,
    tcpConnectSSL,
    tcpStartSslConnect,
    tcpAcceptSSL,
    tcpStartSslAccept,
    tcpFlush,
    tcpRecv,
    tcpRecvPassedFd,
    tcpGetReceivedFd,
    tcpSend,
    tcpIsSendBufferFull,
    nullptr, // getNetworkStats
    tcpClose,
    tcpCloseWrite,
    tcpCancelRecv,
    tcpCancelCbForClose,
    tcpGetLocalQorxAddress,
    tcpGetRemoteQorxAddress,
    nullptr, // getWebSocketError
    nullptr, // getWebSocketURI
    nullptr, // getWebSocketCookie
    nullptr, // getWebSocketCloseStatus
    nullptr, // getWebSocketProtocol
    nullptr, // setWebSocketCookie
    nullptr, // setDelayWebSocketUpgradeResponse
    tcpRecvBlocking,
    tcpRecvPartialBlocking,
    tcpSendBlocking,
    tcpDoOneMsg,
    tcpWaitForConnection,
    tcpWaitForReadMultiple,
    tcpPeek,
    tcpDestroy,
};

} // namespace

// The address also serves as a type tag: the entry points below compare asock->vt with it before
// they treat a socket as an AsyncTCPSocket.
const AsyncSocketOps &tcpOps = kTcpOpsTable;

AsyncTCPSocket *tcpCreateOverFd(int fd, const AsyncSocketPollParams *pollParams, int *outError,
                                SSLSock sslSock)
{
   // On every failure the descriptor stays with the caller, who must close it, as tcpAcceptOne
   // does. outError is written only then, so callers should give it a value beforehand.
   if (pollParams != nullptr && pollParams->altPoll != nullptr) {
      *outError = ASOCKERR_INVALID;
      return nullptr;
   }
   const int flags = fcntl(fd, F_GETFL);
   // The flags are written only if O_NONBLOCK is missing. Descriptors from accept4 in tcpAcceptOne
   // already have it and cost one fcntl call. The poll callbacks rely on it: a blocking read or
   // write would stall the loop.
   if (flags < 0 || ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
      const int err = errno;
      Warning("SOCKET failed to make fd %d non-blocking!: %d, %s\n", fd, err, strerror(err));
      *outError = ASOCKERR_GENERIC;
      return nullptr;
   }
   auto *s = new AsyncTCPSocket;
   AsyncSocketInitSocket(&s->base, pollParams, &tcpOps);
   s->fd = fd;
   s->sslSock = sslSock != nullptr ? sslSock : SSL_New(fd, true);
   s->base.state = ASOCKSTATE_CONNECTED;
   return s;
}

AsyncTCPSocket::~AsyncTCPSocket()
{
   // Frees the spare entries and nothing else. Entries still queued must have been taken off by
   // cancelSendQueue, which also tells their owners.
   while (spareEntries != nullptr) {
      SendEntry *next = spareEntries->next;
      delete spareEntries;
      spareEntries = next;
   }
}

void tcpDiscard(AsyncTCPSocket *s)
{
   // Bypasses the reference count and removes no callbacks, so it suits only a socket with nothing
   // registered and no other holder.
   SSL_Shutdown(s->sslSock);
   delete s;
}

int tcpRegisterConnect(AsyncTCPSocket *s, bool immediate)
{
   // Remembered because a timer and a device callback are removed in different ways, and
   // tcpRemoveConnect has to choose the matching one. The result is the poll library's status, not
   // an ASOCKERR code, and connectCbRegistered is not set here.
   s->connectViaTimer = immediate;
   if (immediate) {
      return Poll_Callback(s->base.pollParams.pollClass, pollFlags(s, 0), connectPollCb, s,
                           POLL_REALTIME, 0, s->base.pollParams.lock);
   }
   return registerDevice(s, connectPollCb, POLL_FLAG_WRITE);
}

// ---- Steps shared with the blocking half ----

int tcpRegisterRecv(AsyncTCPSocket *s)
{
   // The registration is periodic and outlives a single receive, so arming the next one from a
   // receive callback costs no call into the poll library.
   if (s->recvCbRegistered) {
      return ASOCKERR_SUCCESS;
   }
   if (registerDevice(s, recvPollCb, kRecvFlags) != POLL_STATUS_OK) {
      return ASOCKERR_POLL;
   }
   s->recvCbRegistered = true;
   return ASOCKERR_SUCCESS;
}

void tcpRemoveRecv(AsyncTCPSocket *s)
{
   if (s->recvCbRegistered) {
      removeDevice(s, recvPollCb, kRecvFlags);
      s->recvCbRegistered = false;
   }
   // Done even if the descriptor was not registered, because the drain timer can be pending on its
   // own and would otherwise fire for a receive that was cancelled.
   removeDrain(s);
}

int tcpRegisterAccept(AsyncTCPSocket *s)
{
   if (s->acceptCbRegistered) {
      return ASOCKERR_SUCCESS;
   }
   if (registerDevice(s, acceptPollCb, kAcceptFlags) != POLL_STATUS_OK) {
      return ASOCKERR_POLL;
   }
   s->acceptCbRegistered = true;
   return ASOCKERR_SUCCESS;
}

void tcpRemoveAccept(AsyncTCPSocket *s)
{
   if (s->acceptCbRegistered) {
      removeDevice(s, acceptPollCb, kAcceptFlags);
      s->acceptCbRegistered = false;
   }
}

void tcpRemoveConnect(AsyncTCPSocket *s)
{
   if (!s->connectCbRegistered) {
      return;
   }
   if (s->connectViaTimer) {
      Poll_CallbackRemove(s->base.pollParams.pollClass, pollFlags(s, 0), connectPollCb, s,
                          POLL_REALTIME);
   } else {
      removeDevice(s, connectPollCb, POLL_FLAG_WRITE);
   }
   s->connectCbRegistered = false;
}

namespace {

// The bytes of a read into lead, buf (want bytes) and spill that went to buf; the others are
// counted in leadGot and spillGot. A read that ended within the lead leaves buf none.
ssize_t splitAround(AsyncTCPSocket *s, ssize_t n, size_t want)
{
   // With a lead of 10, a want of 100 and room to spill 50, a read of 130 gives leadGot 10,
   // spillGot 20 and a result of 100. A read of 6 gives leadGot 6 and a result of 0. The order of
   // the steps follows the order of the pieces in readv.
   if (s->leadBuf != nullptr) {
      s->leadGot = static_cast<int>(std::min(n, static_cast<ssize_t>(s->leadLen)));
      n -= s->leadGot;
   }
   if (n > static_cast<ssize_t>(want)) {
      s->spillGot = static_cast<int>(n - static_cast<ssize_t>(want));
      n = static_cast<ssize_t>(want);
   }
   return n;
}

} // namespace

int tcpRecvLoop(AsyncTCPSocket *s)
{
   AsyncSocket *asock = &s->base;
   if (asock->recvBuf == nullptr || asock->recvPos == asock->recvLen) {
      return ASOCKERR_SUCCESS;
   }
   // Lets calls made from the receive callback be told from outside ones: tcpRecv skips the drain
   // timer, tcpPeek refuses, and the checks for a blocking receive let them through.
   s->inRecvLoop = true;
   int result = ASOCKERR_SUCCESS;
   size_t want = static_cast<size_t>(asock->recvLen - asock->recvPos);
   // The descriptor is read once; what the TLS layer already decrypted is drained after it.
   while (want > 0) {
      char *dst = static_cast<char *>(asock->recvBuf) + asock->recvPos;
      ssize_t n;
      bool split = false;
      if (s->passFdPending) {
         int fd = -1;
         n = SSL_RecvDataAndFd(s->sslSock, dst, want, &fd);
         if (fd != -1) {
            // Should a descriptor already be held, the new one replaces it and the old one is
            // closed. passFdPending stays set through reads that bring none, so the descriptor may
            // arrive with any of them.
            closeFd(&s->passFd);
            s->passFd = fd;
            s->passFdPending = false;
         }
      } else if (s->scatterCount > 0) {
         // A partial receive dispatches every read, so each one starts at the first piece.
         n = readv(s->fd, s->scatter, s->scatterCount);
      } else if ((s->leadBuf != nullptr || s->spillBuf != nullptr) && s->leadGot == 0 &&
                 s->spillGot == 0 && !SSL_IsEncrypted(s->sslSock)) {
         // Used for the first read after arming on a plain socket, since readv bypasses the TLS
         // layer. Once leadGot or spillGot holds a count, further reads go through SSL_Read until
         // tcpTakeAround or a new receive clears them, so bytes not yet collected are not
         // overwritten.
         iovec iov[3];
         int count = 0;
         if (s->leadBuf != nullptr) {
            iov[count++] = {s->leadBuf, static_cast<size_t>(s->leadLen)};
         }
         iov[count++] = {dst, want};
         if (s->spillBuf != nullptr) {
            iov[count++] = {s->spillBuf, static_cast<size_t>(s->spillRoom)};
         }
         n = readv(s->fd, iov, count);
         split = true;
      } else {
         n = SSL_Read(s->sslSock, dst, want);
      }
      // A read of zero bytes is the peer's orderly end of stream, as at least one byte was asked
      // for. A would-block error below ends the loop with success and leaves the request armed.
      if (n == 0) {
         Log("SOCKET %d (%d) recv detected remote shutdown\n", sockId(s), s->fd);
         result = ASOCKERR_REMOTEDISCONNECT;
         break;
      }
      if (n < 0) {
         const int err = errno;
         if (err != EAGAIN && err != EWOULDBLOCK) {
            s->genericErrno = err;
            Warning("SOCKET %d (%d) recv error %d: %s\n", sockId(s), s->fd, err, strerror(err));
            result = ASOCKERR_GENERIC;
         }
         break;
      }
      if (split) {
         n = splitAround(s, n, want);
      }
      asock->recvPos += static_cast<int>(n);
      int error = ASOCKERR_SUCCESS;
      if (AsyncSocketCheckAndDispatchRecv(asock, &error)) {
         result = error;
         break;
      }
      // The next pass asks for no more than is already decrypted: with 300 bytes pending and room
      // for 100 it takes 100. Zero pending ends the loop, and so does a callback that armed no new
      // buffer.
      const int pending = SSL_Pending(s->sslSock);
      want = asock->recvBuf == nullptr
                 ? 0
                 : std::min(static_cast<size_t>(pending > 0 ? pending : 0),
                            static_cast<size_t>(asock->recvLen - asock->recvPos));
   }
   s->inRecvLoop = false;
   return result;
}

int tcpWriteBuffers(AsyncTCPSocket *s)
{
   // Sends the queue from the head until it is empty, the kernel is full or an error occurs. A
   // full kernel buffer counts as success, and the caller must rearm if entries remain. After an
   // error the unsent entries stay queued until the owner closes the socket.
   if (s->base.state != ASOCKSTATE_CONNECTED) {
      Warning("SOCKET %d (%d) write buffers on a disconnected or rdonly socket!\n", sockId(s),
              s->fd);
      return ASOCKERR_GENERIC;
   }
   AsyncSocketAddRef(&s->base);
   int result = ASOCKERR_SUCCESS;
   while (s->sendQueueHead != nullptr && s->base.state == ASOCKSTATE_CONNECTED) {
      SendEntry *e = s->sendQueueHead;
      ssize_t n;
      // A gathered write pays off with more than one entry, and is used for a single masked one
      // too. It goes directly to the descriptor, so encrypted sockets take the tcpWrite branches,
      // one entry at a time.
      if (e->passFd == -1 && (e->next != nullptr || e->masked) && !SSL_IsEncrypted(s->sslSock)) {
         // The plain entries at the head go out in one gathered write; a joined pair is never
         // split by the bound, and a masked entry the stage cannot hold to its end ends it.
         iovec iov[kMaxGatheredEntries + 1];
         size_t count = 0;
         const SendEntry *prev = nullptr;
         tcpMaskStageBegin(s);
         for (SendEntry *g = e; g != nullptr && g->passFd == -1; prev = g, g = g->next) {
            // The array has one slot more than the bound for this case: when 64 slots are filled
            // and the 64th is a frame's head, its body still gets the 65th. After that the count
            // exceeds the bound and the loop ends regardless of joinNext.
            if (count > kMaxGatheredEntries ||
                (count == kMaxGatheredEntries && !prev->joinNext)) {
               break;
            }
            // Only the head can have been written in part, so the offset applies to it alone and
            // later entries start at 0.
            const int skip = g == e ? s->sendPos : 0;
            if (g->masked) {
               bool whole = false;
               iov[count++] = tcpMaskedBytes(s, g, skip, &whole);
               // The write must end here: later entries would follow directly after a masked
               // payload with its end missing. The rest is staged on the next round, when the
               // written part has made room.
               if (!whole) {
                  break;
               }
               continue;
            }
            iov[count++] = {static_cast<char *>(g->buf) + skip, static_cast<size_t>(g->len - skip)};
         }
         msghdr msg{};
         msg.msg_iov = iov;
         msg.msg_iovlen = count;
         n = sendmsg(s->fd, &msg, MSG_NOSIGNAL);
      } else if (e->passFd == -1 && e->masked) {
         // One staged piece is enough here, so whole is ignored. If the payload exceeds the stage,
         // sendPos advances by what was written and the next round stages more.
         bool whole = false;
         tcpMaskStageBegin(s);
         const iovec staged = tcpMaskedBytes(s, e, s->sendPos, &whole);
         n = tcpWrite(s, staged.iov_base, staged.iov_len);
      } else if (e->passFd == -1) {
         n = tcpWrite(s, static_cast<char *>(e->buf) + s->sendPos,
                      static_cast<size_t>(e->len - s->sendPos));
      } else {
         // On a stream socket a descriptor travels as ancillary data, and at least one byte of
         // ordinary data has to go with it. This zero byte is that carrier.
         char zero = 0;
         iovec iov{&zero, 1};
         alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
         msghdr msg{};
         msg.msg_iov = &iov;
         msg.msg_iovlen = 1;
         msg.msg_control = control;
         msg.msg_controllen = sizeof control;
         cmsghdr *c = CMSG_FIRSTHDR(&msg);
         c->cmsg_len = CMSG_LEN(sizeof(int));
         c->cmsg_level = SOL_SOCKET;
         c->cmsg_type = SCM_RIGHTS;
         std::memcpy(CMSG_DATA(c), &e->passFd, sizeof(int));
         n = sendmsg(s->fd, &msg, MSG_NOSIGNAL);
         // The one byte sent completes the entry, which is booked as its full length. The code
         // below then finishes it like any other and sendFn sees the length that the caller
         // passed.
         if (n == 1) {
            n = e->len - s->sendPos;
         }
      }
      if (n > 0) {
         s->sendBufFull = false;
         // The written bytes complete the head entry and, for a joined unit, go on into the next.
         bool closed = false;
         // Suppose 50 bytes were written with the head at 4 of 10 and the next entry 100 long. The
         // first round takes 6, finishes the head and runs its callback. The second takes the
         // other 44 and stops with sendPos at 44.
         while (n > 0 && !closed) {
            SendEntry *w = s->sendQueueHead;
            const int take = static_cast<int>(std::min<ssize_t>(n, w->len - s->sendPos));
            if (w->masked) {
               // Keeps the stage in step with the queue, as its bytes begin where the masked
               // writes stand. This has to come before freeSendEntry, which empties the stage when
               // the finished entry was its last one.
               tcpMaskStageTaken(s, take);
            }
            s->sendPos += take;
            n -= take;
            if (s->sendPos < w->len) {
               break;
            }
            // The queue is made consistent before the callback runs: the entry is unlinked,
            // sendPos is back at 0 and the entry is copied. The callback may queue another send,
            // which can reuse the very same entry.
            s->sendQueueHead = w->next;
            if (s->sendQueueHead == nullptr) {
               s->sendQueueTail = &s->sendQueueHead;
            }
            s->sendPos = 0;
            const SendEntry entry = *w;
            freeSendEntry(s, w);
            if (entry.sendFn != nullptr) {
               // The last piece of a multi-piece send reports the first buffer and the total
               // length, so the owner sees one send and not just its final piece.
               if (entry.unitBuf != nullptr) {
                  entry.sendFn(entry.unitBuf, entry.unitLen, &s->base, entry.clientData);
               } else {
                  entry.sendFn(entry.buf, entry.len, &s->base, entry.clientData);
               }
            }
            closed = s->base.state == ASOCKSTATE_CLOSED;
         }
         if (closed) {
            Log("SOCKET %d (%d) owner closed connection in send callback\n", sockId(s), s->fd);
            result = ASOCKERR_CLOSED;
            break;
         }
         continue;
      }
      // Every queued entry has at least one byte, so a write of zero cannot be a normal result.
      // What remains is a failure, with errno still from that write.
      VERIFY(n != 0);
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
         // Published through tcpIsSendBufferFull and cleared by the next write that gets any bytes
         // out.
         s->sendBufFull = true;
         break;
      }
      Warning("SOCKET %d (%d) send error %d: %s\n", sockId(s), s->fd, err, strerror(err));
      s->genericErrno = err;
      result = (err == EPIPE || err == ECONNRESET) ? ASOCKERR_REMOTEDISCONNECT : ASOCKERR_GENERIC;
      break;
   }
   AsyncSocketRelease(&s->base);
   return result;
}

bool tcpAcceptOne(AsyncTCPSocket *s)
{
   sockaddr_storage addr{};
   socklen_t addrLen = sizeof addr;
   const int fd =
       accept4(s->fd, reinterpret_cast<sockaddr *>(&addr), &addrLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
   if (fd < 0) {
      const int err = errno;
      // An empty backlog and a connection that the peer gave up before it was accepted are normal.
      // They are logged and do not reach the error handler, so the listener simply waits for the
      // next event.
      if (err == EAGAIN || err == EWOULDBLOCK) {
         Log("SOCKET %d (%d) spurious accept notification\n", sockId(s), s->fd);
      } else if (err == ECONNABORTED) {
         Log("SOCKET %d (%d) accept: new connection was canceled.\n", sockId(s), s->fd);
      } else {
         s->genericErrno = err;
         Warning("SOCKET %d (%d) accept failed on fd %d, error %d: %s\n", sockId(s), s->fd, s->fd,
                 err, strerror(err));
         AsyncSocketHandleError(&s->base, ASOCKERR_ACCEPT);
      }
      return false;
   }
   // The new descriptor has no owner yet, so this path and the failed creation below must close it
   // themselves. The listener stays open and its error handler decides what to do.
   if (isV4Mapped(addr)) {
      Warning("SOCKET %d (%d) accept rejected on fd %d due to a IPv4-mapped IPv6 remote "
              "connection address.\n",
              sockId(s), s->fd, fd);
      close(fd);
      AsyncSocketHandleError(&s->base, ASOCKERR_ACCEPT);
      return false;
   }
   int error = ASOCKERR_SUCCESS;
   // The child takes over the listener's poll parameters, so its callbacks run in the same poll
   // class and under the same lock. From connectFn on, the owner is responsible for closing it.
   AsyncTCPSocket *child = tcpCreateOverFd(fd, &s->base.pollParams, &error);
   if (child == nullptr) {
      close(fd);
      AsyncSocketHandleError(&s->base, ASOCKERR_ACCEPT);
      return false;
   }
   std::memcpy(&child->remoteAddr, &addr, addrLen);
   child->remoteAddrLen = addrLen;
   child->base.state = ASOCKSTATE_CONNECTED;
   s->connectFn(&child->base, s->clientData);
   return true;
}

int tcpConnectComplete(AsyncTCPSocket *s)
{
   // A non-blocking connect leaves its result in SO_ERROR, because becoming writable happens on
   // success and on failure alike. Zero means connected.
   int soError = 0;
   socklen_t len = sizeof soError;
   if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
      const int err = errno;
      Warning("SOCKET getsockopt for connect on fd %d failed with error %d : %s\n", s->fd, err,
              strerror(err));
      return ASOCKERR_GENERIC;
   }
   if (soError != 0) {
      s->genericErrno = soError;
      return (soError == ENETUNREACH || soError == EHOSTUNREACH) ? ASOCKERR_NETUNREACH
                                                                 : ASOCKERR_CONNECT;
   }
   s->localAddrLen = sizeof s->localAddr;
   if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&s->localAddr), &s->localAddrLen) != 0) {
      const int err = errno;
      Warning("SOCKET getsockname for connect on fd %d failed with error %d: %s\n", s->fd, err,
              strerror(err));
      return ASOCKERR_GENERIC;
   }
   // Set before the callback so that the owner can send and receive from within it. Both would be
   // refused in the connecting state.
   s->base.state = ASOCKSTATE_CONNECTED;
   s->connectFn(&s->base, s->clientData);
   return ASOCKERR_SUCCESS;
}

int tcpRecvPartialAround(AsyncSocket *asock, void *lead, int leadLen, void *buf, int len,
                         void *spill, int spillRoom, AsyncSocketRecvCb recvFn, void *clientData)
{
   // The lock spans arming and setting the extra buffers. tcpRecv clears the lead and spill
   // fields, so they can only be filled in afterwards, and a read in between would put lead bytes
   // into the main buffer.
   AsyncSocketLock(asock);
   int err = tcpRecv(asock, buf, len, true, recvFn, clientData);
   if (err == ASOCKERR_SUCCESS) {
      AsyncTCPSocket *s = tcpSocket(asock);
      if (lead != nullptr && leadLen > 0) {
         s->leadBuf = lead;
         s->leadLen = leadLen;
      }
      if (spill != nullptr && spillRoom > 0) {
         s->spillBuf = spill;
         s->spillRoom = spillRoom;
      }
   }
   AsyncSocketUnlock(asock);
   return err;
}

int tcpTakeAround(AsyncSocket *asock, int *leadGot)
{
   // Meant to be called after a receive has been delivered: it returns the spill count, gives the
   // lead count through the pointer and clears both. The buffers are forgotten as well, so later
   // reads do not write into them.
   AsyncTCPSocket *s = tcpSocket(asock);
   *leadGot = s->leadGot;
   const int got = s->spillGot;
   s->leadBuf = nullptr;
   s->leadGot = 0;
   s->spillBuf = nullptr;
   s->spillGot = 0;
   return got;
}

bool tcpIsPlain(AsyncSocket *asock)
{
   // The order matters: null and the kind are checked before tcpSocket treats the pointer as a TCP
   // socket.
   return asock != nullptr && asock->vt == &tcpOps && !SSL_IsEncrypted(tcpSocket(asock)->sslSock);
}

int tcpSendJoined(AsyncSocket *asock, void *head, int headLen, AsyncSocketSendCb headFn,
                  void *headData, void *body, int bodyLen, AsyncSocketSendCb bodyFn, void *bodyData,
                  const uint8_t *bodyMask)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   // Masking needs a plain socket at the time of queueing. Nothing is queued and no callback runs
   // when the arguments are refused, so both buffers remain the caller's.
   if (!sendArgumentsValid(head, headLen) || !sendArgumentsValid(body, bodyLen) ||
       (bodyMask != nullptr && !tcpIsPlain(asock))) {
      return ASOCKERR_INVALID;
   }
   AsyncSocketLock(asock);
   int ret = ASOCKERR_NOTCONNECTED;
   if (sendConnected(s)) {
      SendEntry *first = newSendEntry(s, head, headLen, headFn, headData);
      // Marks the pair as a unit, so the bound on gathered entries cannot part the head from its
      // body. Each entry still has its own callback, and the head's runs first.
      first->joinNext = true;
      first->next = newSendEntry(s, body, bodyLen, bodyFn, bodyData);
      if (bodyMask != nullptr) {
         first->next->masked = true;
         // The key is copied, so the caller may discard it on return. The body is not: it is
         // masked only shortly before it is written and has to stay unchanged until bodyFn runs.
         std::memcpy(first->next->maskKey, bodyMask, sizeof first->next->maskKey);
      }
      ret = queueEntries(s, first);
   }
   AsyncSocketUnlock(asock);
   return ret;
}

extern "C" {

int AsyncSocket_SendPieces(AsyncSocket *asock, const iovec *pieces, int count,
                           AsyncSocketSendCb sendFn, void *clientData)
{
   if (asock == nullptr || asock->vt != &tcpOps || pieces == nullptr || count <= 0) {
      return ASOCKERR_INVALID;
   }
   int64_t total = 0;
   for (int i = 0; i < count; i++) {
      const auto len = static_cast<int64_t>(pieces[i].iov_len);
      total += len;
      // The sum is kept in 64 bits because pieces can be valid alone and too large together: two
      // of 1,500,000,000 bytes each fit an int, but their total of 3,000,000,000 exceeds INT_MAX.
      // All pieces are checked before any is queued.
      if (len > INT_MAX || total > INT_MAX ||
          !sendArgumentsValid(pieces[i].iov_base, static_cast<int>(len))) {
         return ASOCKERR_INVALID;
      }
   }
   AsyncSocketLock(asock);
   int ret = ASOCKERR_NOTCONNECTED;
   AsyncTCPSocket *s = tcpSocket(asock);
   if (sendConnected(s)) {
      SendEntry *first = nullptr;
      SendEntry **tail = &first;
      for (int i = 0; i < count; i++) {
         // The last entry alone carries the callback, since the pieces leave in order and its
         // completion implies that of the others. All buffers must stay valid until then.
         const bool last = i == count - 1;
         SendEntry *e = newSendEntry(s, pieces[i].iov_base, static_cast<int>(pieces[i].iov_len),
                                     last ? sendFn : nullptr, last ? clientData : nullptr);
         if (last) {
            e->unitBuf = pieces[0].iov_base;
            e->unitLen = static_cast<int>(total);
         }
         *tail = e;
         tail = &e->next;
      }
      ret = queueEntries(s, first);
   }
   AsyncSocketUnlock(asock);
   return ret;
}

int AsyncSocket_RecvPartialWithSpill(AsyncSocket *asock, void *buf, int len, void *spill,
                                     int spillRoom, AsyncSocketRecvCb recvFn, void *clientData)
{
   if (asock == nullptr || asock->vt != &tcpOps) {
      return ASOCKERR_INVALID;
   }
   return tcpRecvPartialAround(asock, nullptr, 0, buf, len, spill, spillRoom, recvFn, clientData);
}

int AsyncSocket_RecvPartialScatter(AsyncSocket *asock, const iovec *pieces, int count,
                                   AsyncSocketRecvCb recvFn, void *clientData)
{
   // Scattered receives use readv on the descriptor itself, so an encrypted socket is refused. The
   // count is limited by the fixed array in the socket.
   if (!tcpIsPlain(asock) || pieces == nullptr || count <= 0 ||
       count > kAsyncSocketMaxScatterPieces) {
      return ASOCKERR_INVALID;
   }
   int64_t total = 0;
   for (int i = 0; i < count; i++) {
      if (pieces[i].iov_base == nullptr || pieces[i].iov_len == 0) {
         return ASOCKERR_INVALID;
      }
      total += static_cast<int64_t>(pieces[i].iov_len);
      if (total > INT_MAX) {
         return ASOCKERR_INVALID;
      }
   }
   AsyncSocketLock(asock);
   // The pieces are armed as if they were one buffer of the total length, which sets the limit and
   // the count reported. The first piece is only a placeholder for the address: the read goes by
   // the scatter list, stored under the same lock before a callback can run.
   int err = tcpRecv(asock, pieces[0].iov_base, static_cast<int>(total), true, recvFn, clientData);
   if (err == ASOCKERR_SUCCESS) {
      AsyncTCPSocket *s = tcpSocket(asock);
      // The list itself is copied and may be temporary, while the memory it points to must last
      // until the receive completes or is cancelled.
      std::copy(pieces, pieces + count, s->scatter);
      s->scatterCount = count;
   }
   AsyncSocketUnlock(asock);
   return err;
}

int AsyncSocket_TakeSpill(AsyncSocket *asock)
{
   if (asock == nullptr || asock->vt != &tcpOps) {
      return 0;
   }
   int leadGot = 0; // no lead was given
   return tcpTakeAround(asock, &leadGot);
}

int AsyncSocket_SendWithFd(AsyncSocket *asock, void *buf, int len, int passFd,
                           AsyncSocketSendCb sendFn, void *clientData)
{
   if (asock == nullptr || asock->vt != &tcpOps) {
      return ASOCKERR_INVALID;
   }
   AsyncSocketLock(asock);
   // The descriptor is stored by number and is not closed by the queue, so the caller has to keep
   // it open until sendFn has run. A passFd of -1 makes this an ordinary send.
   const int ret = sendWithFd(tcpSocket(asock), buf, len, passFd, sendFn, clientData);
   AsyncSocketUnlock(asock);
   return ret;
}

} // extern "C"
