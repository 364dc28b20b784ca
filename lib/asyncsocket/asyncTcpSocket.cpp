// The TCP kind over a kernel stream socket (TCP over IPv4 or IPv6, UNIX-domain, vsock): listeners,
// connect, accept, the send queue, the receive loop, peeking, descriptor passing and close.

#include "asyncTcpSocketInt.h"

#include "log.h"
#include "userlock.h"
#include "util.h"
#include "vlkAssert.h"
#include "vlkPoll.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kPollFlagSocket = 0x10;
constexpr int kListenBacklog = 5;
constexpr int kVsockFamily = 40;
constexpr unsigned long kVsockGetFamilyIoctl = 0x7b8;
constexpr int kMaxPeekAttempts = 8;
constexpr unsigned int kMaxPort = 65535;

// The 16-byte vsock address.
struct VsockAddr {
   uint16_t family;
   uint16_t reserved;
   uint32_t port;
   uint32_t cid;
   uint8_t zero[4];
};
static_assert(sizeof(VsockAddr) == 16, "vsock address layout");

int sockId(const AsyncTCPSocket *s)
{
   return static_cast<int>(s->base.id);
}

int pollFlags(const AsyncTCPSocket *s, int flags)
{
   return flags | static_cast<int>(s->base.pollParams.flags);
}

int registerDevice(AsyncTCPSocket *s, PollerFunction fn, int flags)
{
   return Poll_Callback(s->base.pollParams.pollClass, pollFlags(s, flags | kPollFlagSocket), fn, s,
                        POLL_DEVICE, s->fd, s->base.pollParams.lock);
}

bool removeDevice(AsyncTCPSocket *s, PollerFunction fn, int flags)
{
   return Poll_CallbackRemove(s->base.pollParams.pollClass, pollFlags(s, flags | kPollFlagSocket),
                              fn, s, POLL_DEVICE);
}

void recvPollCb(void *clientData);
void sendPollCb(void *clientData);
void acceptPollCb(void *clientData);
void connectPollCb(void *clientData);

constexpr int kRecvFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
constexpr int kAcceptFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
constexpr int kSendFlags = POLL_FLAG_WRITE;

int registerSend(AsyncTCPSocket *s)
{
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
   if (*fd != -1) {
      close(*fd);
      *fd = -1;
   }
}

// A new object over fd (made non-blocking), or null with *outError set; fd stays the caller's
// on failure.
AsyncTCPSocket *createOverFd(int fd, const AsyncSocketPollParams *pollParams, int *outError);

bool isV4Mapped(const sockaddr_storage &addr)
{
   if (addr.ss_family != AF_INET6) {
      return false;
   }
   const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(addr);
   return IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr);
}

// Printable "%s:%u" / "[%s]:%u" form of an address for logs.
void printAddr(const sockaddr *addr, char *out, size_t outSize)
{
   char host[INET6_ADDRSTRLEN];
   if (addr->sa_family == AF_INET) {
      const auto *a4 = reinterpret_cast<const sockaddr_in *>(addr);
      if (inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host) != nullptr) {
         snprintf(out, outSize, "%s:%u", host, ntohs(a4->sin_port));
         return;
      }
   } else if (addr->sa_family == AF_INET6) {
      const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(addr);
      if (inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host) != nullptr) {
         snprintf(out, outSize, "[%s]:%u", host, ntohs(a6->sin6_port));
         return;
      }
   }
   snprintf(out, outSize, "(Unknown)");
}

struct ResolvedAddr {
   sockaddr_storage addr{};
   socklen_t len = 0;
   char printable[INET6_ADDRSTRLEN + 10] = "(Unknown)";
};

// Host text and port to the first address of family (AF_UNSPEC: IPv4 or IPv6).
bool resolveAddr(const char *host, unsigned int port, int family, bool passive, ResolvedAddr *out)
{
   if (port > kMaxPort) {
      Warning("SOCKET port number requested (%d) is out of range.\n", static_cast<int>(port));
      return false;
   }
   char portText[8];
   snprintf(portText, sizeof portText, "%u", port);
   addrinfo hints{};
   hints.ai_family = family;
   hints.ai_socktype = SOCK_STREAM;
   hints.ai_flags = passive ? AI_PASSIVE : 0;
   addrinfo *list = nullptr;
   const int rc = getaddrinfo(host, portText, &hints, &list);
   if (rc != 0) {
      Warning("SOCKET getaddrinfo failed for host %s: %s\n", host != nullptr ? host : "(null)",
              gai_strerror(rc));
      return false;
   }
   bool found = false;
   for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
      const bool wanted = family == AF_UNSPEC
                              ? (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
                              : ai->ai_family == family;
      if (wanted && ai->ai_addrlen <= sizeof out->addr) {
         std::memcpy(&out->addr, ai->ai_addr, ai->ai_addrlen);
         out->len = ai->ai_addrlen;
         printAddr(ai->ai_addr, out->printable, sizeof out->printable);
         found = true;
         break;
      }
   }
   freeaddrinfo(list);
   return found;
}

const char *familyName(int family)
{
   return family == AF_INET6 ? "IPv6" : "IPv4";
}

int vsockFamily()
{
   // Some transports offer only stream sockets, so a failed datagram probe tries a stream one.
   for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
      const int probe = socket(kVsockFamily, type | SOCK_CLOEXEC, 0);
      if (probe >= 0) {
         close(probe);
         return kVsockFamily;
      }
   }
   const int dev = open("/dev/vsock", O_RDONLY | O_CLOEXEC);
   if (dev < 0) {
      return -1;
   }
   int family = -1;
   if (ioctl(dev, kVsockGetFamilyIoctl, &family) < 0) {
      family = -1;
   }
   close(dev);
   return family;
}

VsockAddr makeVsockAddr(int family, unsigned int cid, unsigned int port)
{
   VsockAddr addr{};
   addr.family = static_cast<uint16_t>(family);
   addr.port = port;
   addr.cid = cid;
   return addr;
}

// A UNIX-domain address for path; false when path does not fit with its NUL.
bool makeUnixAddr(const char *path, sockaddr_un *addr)
{
   *addr = sockaddr_un{};
   addr->sun_family = AF_UNIX;
   const size_t len = std::strlen(path);
   if (len + 1 > sizeof addr->sun_path) {
      return false;
   }
   std::memcpy(addr->sun_path, path, len + 1);
   return true;
}

void destroyObject(AsyncTCPSocket *s)
{
   delete s;
}

// Listening on one address. mode applies to UNIX-domain socket files (-1 otherwise).
AsyncTCPSocket *listenOnAddr(const sockaddr *addr, socklen_t addrLen, unsigned int port, int mode,
                             AsyncSocketConnectCb connectFn, void *clientData,
                             const AsyncSocketPollParams *pollParams, int *outError)
{
   const int family = addr->sa_family;
   const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      const int err = errno;
      Warning("SOCKET could not create new socket, error %d: %s\n", err, strerror(err));
      *outError = ASOCKERR_GENERIC;
      return nullptr;
   }
   AsyncTCPSocket *s = createOverFd(fd, pollParams, outError);
   if (s == nullptr) {
      close(fd);
      return nullptr;
   }
   Log("SOCKET %d (%d) creating new listening socket on port %d\n", sockId(s), fd,
       static_cast<int>(port));
   int error = ASOCKERR_SUCCESS;
   if (family == AF_INET || family == AF_INET6) {
      const int reuse = port != 0 ? 1 : 0;
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
         const int err = errno;
         Warning("SOCKET could not set SO_REUSEADDR, error %d: %s\n", err, strerror(err));
      }
      const int v6only = 1;
      if (family == AF_INET6 &&
          setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
         Warning("SOCKET Cannot set IPV6_V6ONLY socket option.\n");
      }
   }
   // The socket file takes the socket's mode at bind (less the umask), so it is never wider
   // than asked for; chmod afterwards makes it exact.
   if (family == AF_UNIX && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      Warning("SOCKET could not set the mode of a unix domain socket, error %d: %s\n", err,
              strerror(err));
      error = ASOCKERR_BIND;
   }
   if (error == ASOCKERR_SUCCESS && bind(fd, addr, addrLen) != 0) {
      const int err = errno;
      Warning("SOCKET Could not bind socket, error %d: %s\n", err, strerror(err));
      error = err == EADDRINUSE ? ASOCKERR_BINDADDRINUSE : ASOCKERR_BIND;
   }
   if (error == ASOCKERR_SUCCESS && family == AF_UNIX) {
      const auto *un = reinterpret_cast<const sockaddr_un *>(addr);
      if (chmod(un->sun_path, static_cast<mode_t>(mode)) != 0) {
         const int err = errno;
         Warning("SOCKET could not set the mode of a unix domain socket, error %d: %s\n", err,
                 strerror(err));
         unlink(un->sun_path);
         error = ASOCKERR_BIND;
      }
   }
   if (error == ASOCKERR_SUCCESS && connectFn == nullptr) {
      Warning("SOCKET invalid arguments to listen!\n");
      error = ASOCKERR_INVALID;
   }
   if (error == ASOCKERR_SUCCESS && listen(fd, kListenBacklog) != 0) {
      const int err = errno;
      Warning("SOCKET could not listen on socket, error %d: %s\n", err, strerror(err));
      error = ASOCKERR_LISTEN;
   }
   if (error == ASOCKERR_SUCCESS) {
      AsyncSocketLock(&s->base);
      if (tcpRegisterAccept(s) != ASOCKERR_SUCCESS) {
         Warning("SOCKET %d (%d) could not register accept callback!\n", sockId(s), fd);
         error = ASOCKERR_POLL;
      } else {
         s->base.state = ASOCKSTATE_LISTENING;
         s->connectFn = connectFn;
         s->clientData = clientData;
      }
      AsyncSocketUnlock(&s->base);
   }
   if (error != ASOCKERR_SUCCESS) {
      close(fd);
      destroyObject(s);
      *outError = error;
      return nullptr;
   }
   return s;
}

// One address-based listener of family (AF_UNSPEC: the first the resolver returns).
AsyncTCPSocket *listenFamily(const char *address, unsigned int port, int family,
                             AsyncSocketConnectCb connectFn, void *clientData,
                             const AsyncSocketPollParams *pollParams, int *outError)
{
   ResolvedAddr ra;
   if (!resolveAddr(address, port, family, true, &ra)) {
      Warning("SOCKET Could not resolve listener socket address.\n");
      *outError = ASOCKERR_ADDRUNRESV;
   } else {
      AsyncTCPSocket *s = listenOnAddr(reinterpret_cast<sockaddr *>(&ra.addr), ra.len, port, -1,
                                       connectFn, clientData, pollParams, outError);
      if (s != nullptr) {
         Log("SOCKET %d (%d) Created new %s %s listener for (%s)\n", sockId(s), s->fd,
             familyName(ra.addr.ss_family), "socket", ra.printable);
         return s;
      }
   }
   Warning("SOCKET Could not create %s listener socket, error %d: %s\n",
           family == AF_UNSPEC ? "IP" : familyName(family), *outError,
           AsyncSocket_Err2String(*outError));
   return nullptr;
}

void childErrorCb(int error, AsyncSocket *, void *clientData)
{
   AsyncSocketHandleError(static_cast<AsyncSocket *>(clientData), error);
}

const AsyncSocketOps &tcpOps();

// Combines two listeners into a dual-stack parent, or returns the one that exists.
AsyncSocket *combineListeners(AsyncTCPSocket *v4, AsyncTCPSocket *v6, bool forwardErrors,
                              const AsyncSocketPollParams *pollParams, int v6Error, int *outError)
{
   if (v4 == nullptr || v6 == nullptr) {
      AsyncTCPSocket *one = v4 != nullptr ? v4 : v6;
      if (one == nullptr && outError != nullptr) {
         *outError = v6Error;
      }
      return one != nullptr ? &one->base : nullptr;
   }
   auto *parent = new AsyncTCPSocket;
   AsyncSocketInitSocket(&parent->base, pollParams, &tcpOps());
   parent->base.state = ASOCKSTATE_LISTENING;
   parent->listenV4 = v4;
   parent->listenV6 = v6;
   if (forwardErrors) {
      AsyncSocket_SetErrorFn(&v4->base, childErrorCb, parent);
      AsyncSocket_SetErrorFn(&v6->base, childErrorCb, parent);
   }
   return &parent->base;
}

unsigned int localPort(AsyncTCPSocket *s)
{
   const int port = AsyncSocket_GetPort(&s->base);
   return port < 0 ? 0 : static_cast<unsigned int>(port);
}

// "localhost" (or "") on IPv6 and IPv4 loopback-resolved listeners sharing one port.
AsyncSocket *listenLocalhost(const char *address, unsigned int port, AsyncSocketConnectCb connectFn,
                             void *clientData, const AsyncSocketPollParams *pollParams,
                             int *outError)
{
   const char *host = "localhost";
   int v6Error = ASOCKERR_SUCCESS;
   int v4Error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *v6 =
       listenFamily(host, port, AF_INET6, connectFn, clientData, pollParams, &v6Error);
   unsigned int v4Port = port;
   const bool sharePort = port == 0 && address != nullptr && address[0] != '\0';
   if (sharePort && v6 != nullptr) {
      v4Port = localPort(v6);
      if (v4Port == 0) {
         Warning("SOCKET Could not resolve IPv6 listener socket port number.\n");
      }
   }
   AsyncTCPSocket *v4 =
       listenFamily(host, v4Port, AF_INET, connectFn, clientData, pollParams, &v4Error);
   if (sharePort && v6 != nullptr && v4 == nullptr && v4Error == ASOCKERR_BINDADDRINUSE) {
      Warning("SOCKET Failed to reuse IPv6 localhost port number for IPv4 listener socket.\n");
      AsyncSocket_Close(&v6->base);
      v6 = nullptr;
      v4 = listenFamily(host, 0, AF_INET, connectFn, clientData, pollParams, &v4Error);
      if (v4 != nullptr) {
         const unsigned int v6Port = localPort(v4);
         if (v6Port == 0) {
            Warning("SOCKET Could not resolve IPv4 listener socket port number.\n");
         }
         v6 = listenFamily(host, v6Port, AF_INET6, connectFn, clientData, pollParams, &v6Error);
         if (v6 == nullptr && v6Error == ASOCKERR_BINDADDRINUSE) {
            Warning("SOCKET Failed to reuse IPv4 localhost port number for IPv6 listener "
                    "socket.\n");
            AsyncSocket_Close(&v4->base);
            if (outError != nullptr) {
               *outError = ASOCKERR_BINDADDRINUSE;
            }
            return nullptr;
         }
      }
   }
   return combineListeners(v4, v6, true, pollParams, v6Error, outError);
}

// An outgoing connect to addr; the object in CONNECTING state, or null with *outError set.
AsyncTCPSocket *connectToAddr(const sockaddr *addr, socklen_t addrLen,
                              AsyncSocketConnectCb connectFn, void *clientData,
                              const AsyncSocketPollParams *pollParams, int *outError)
{
   const int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      const int err = errno;
      Warning("SOCKET failed to create socket, error %d: %s\n", err, strerror(err));
      *outError = ASOCKERR_CONNECT;
      return nullptr;
   }
   AsyncTCPSocket *s = createOverFd(fd, pollParams, outError);
   if (s == nullptr) {
      close(fd);
      return nullptr;
   }
   AsyncSocketLock(&s->base);
   int error = ASOCKERR_SUCCESS;
   int status = POLL_STATUS_OK;
   if (connect(fd, addr, addrLen) == 0) {
      s->connectViaTimer = true;
      status = Poll_Callback(s->base.pollParams.pollClass, pollFlags(s, 0), connectPollCb, s,
                             POLL_REALTIME, 0, s->base.pollParams.lock);
   } else if (errno == EINPROGRESS) {
      status = registerDevice(s, connectPollCb, POLL_FLAG_WRITE);
   } else {
      const int err = errno;
      Warning("SOCKET connect failed, error %d: %s\n", err, strerror(err));
      error = (err == ENETUNREACH || err == EHOSTUNREACH) ? ASOCKERR_NETUNREACH : ASOCKERR_CONNECT;
   }
   if (error == ASOCKERR_SUCCESS && status != POLL_STATUS_OK) {
      Warning("SOCKET %d (%d) failed to register callback in connect!\n", sockId(s), fd);
      error = ASOCKERR_POLL;
   }
   if (error != ASOCKERR_SUCCESS) {
      s->base.refCount--;
      if (s->base.pollParams.lock != nullptr) {
         MXUser_ReleaseRecLock(s->base.pollParams.lock);
      }
      close(fd);
      destroyObject(s);
      *outError = error;
      return nullptr;
   }
   s->connectCbRegistered = true;
   s->base.state = ASOCKSTATE_CONNECTING;
   s->connectFn = connectFn;
   s->clientData = clientData;
   std::memcpy(&s->remoteAddr, addr, addrLen);
   s->remoteAddrLen = addrLen;
   AsyncSocketUnlock(&s->base);
   return s;
}

// ---- Poll callbacks ----

void acceptPollCb(void *clientData)
{
   auto *s = static_cast<AsyncTCPSocket *>(clientData);
   AsyncSocketAddRef(&s->base);
   tcpAcceptOne(s);
   AsyncSocketRelease(&s->base);
}

void connectPollCb(void *clientData)
{
   auto *s = static_cast<AsyncTCPSocket *>(clientData);
   AsyncSocketAddRef(&s->base);
   s->connectCbRegistered = false;
   const int error = tcpConnectComplete(s);
   if (error != ASOCKERR_SUCCESS) {
      AsyncSocketHandleError(&s->base, error);
   }
   AsyncSocketRelease(&s->base);
}

void sendPollCb(void *clientData)
{
   auto *s = static_cast<AsyncTCPSocket *>(clientData);
   AsyncSocketAddRef(&s->base);
   s->sendCbRegistered = false;
   int error = ASOCKERR_SUCCESS;
   if (s->sendQueueHead != nullptr) {
      error = tcpWriteBuffers(s);
   }
   if (error != ASOCKERR_SUCCESS && error != ASOCKERR_CLOSED) {
      AsyncSocketHandleError(&s->base, error);
   } else if (error == ASOCKERR_SUCCESS && s->sendQueueHead != nullptr && !s->sendCbRegistered &&
              s->base.state == ASOCKSTATE_CONNECTED) {
      VERIFY(registerSend(s) == ASOCKERR_SUCCESS);
   }
   AsyncSocketRelease(&s->base);
}

int peekWork(AsyncTCPSocket *s)
{
   for (int attempt = 0; attempt < kMaxPeekAttempts; attempt++) {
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
      if (!s->peekMode) {
         Log("SOCKET %d (%d) recv during peek, retry recv callback\n", sockId(s), s->fd);
         return tcpRecvLoop(s);
      }
      // Peeked bytes stay in the kernel: peek again only for a larger or different request.
      if (s->base.recvBuf == buf && s->base.recvLen <= len) {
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
   if (s->blockingRecvCount > 0 && !s->inRecvLoop) {
      Log("SOCKET %d (%d) Skip recv because %s\n", sockId(s), s->fd,
          "blocking recv is in progress");
      return;
   }
   AsyncSocketAddRef(&s->base);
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

// ---- Slots ----

int tcpGetFd(AsyncSocket *asock)
{
   return tcpFdOf(tcpSocket(asock));
}

int tcpGetGenericErrno(AsyncSocket *asock)
{
   return tcpSocket(asock)->genericErrno;
}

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
   switch (s->remoteAddr.ss_family) {
   case AF_INET:
      *port = ntohs(reinterpret_cast<sockaddr_in *>(&s->remoteAddr)->sin_port);
      return ASOCKERR_SUCCESS;
   case AF_INET6:
      *port = ntohs(reinterpret_cast<sockaddr_in6 *>(&s->remoteAddr)->sin6_port);
      return ASOCKERR_SUCCESS;
   default:
      if (s->remoteAddr.ss_family == vsockFamily()) {
         *port = reinterpret_cast<VsockAddr *>(&s->remoteAddr)->port;
         return ASOCKERR_SUCCESS;
      }
      return ASOCKERR_GENERIC;
   }
}

int tcpGetINETIPStr(AsyncSocket *asock, int socketFamily, char **ipRetStr)
{
   AsyncTCPSocket *s = tcpSocket(asock);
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
      if (addr.ss_family == vsockFamily()) {
         return static_cast<int>(reinterpret_cast<VsockAddr *>(&addr)->port);
      }
      return -1;
   }
}

int qorxAddress(const sockaddr_storage &addr, socklen_t len, uint32_t *cid, uint32_t *port)
{
   if (len != sizeof(VsockAddr) || addr.ss_family != vsockFamily()) {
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
   VERIFY(closeCb == nullptr);
   tcpSocket(asock)->flushTimeoutMs =
       flushEnabledMaxWaitMsec > 0 ? static_cast<uint32_t>(flushEnabledMaxWaitMsec) : 0;
   return ASOCKERR_SUCCESS;
}

int tcpRecv(AsyncSocket *asock, void *buf, int len, bool fireOnPartial, AsyncSocketRecvCb recvFn,
            void *clientData)
{
   AsyncTCPSocket *s = tcpSocket(asock);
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
   s->peekMode = false;
   if (tcpRegisterRecv(s) != ASOCKERR_SUCCESS) {
      Warning("SOCKET %d (%d) failed to install %s callback!\n", sockId(s), s->fd, "recv");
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
   const int fd = s->passFd;
   s->passFd = -1;
   s->passFdPending = false;
   return fd;
}

int sendWithFd(AsyncTCPSocket *s, void *buf, int len, int passFd, AsyncSocketSendCb sendFn,
               void *clientData)
{
   if (buf == nullptr || len <= 0) {
      Warning("SOCKET Send called with invalid arguments!buffer: %p length: %d\n", buf, len);
      return ASOCKERR_INVALID;
   }
   if (s->base.state != ASOCKSTATE_CONNECTED) {
      Warning("SOCKET %d (%d) send called but state is not connected!\n", sockId(s), s->fd);
      return ASOCKERR_NOTCONNECTED;
   }
   const bool wasIdle = s->sendQueueHead == nullptr && !s->sendCbRegistered;
   SendEntry **oldTail = s->sendQueueTail;
   auto *data = new SendEntry;
   data->buf = buf;
   data->len = len;
   if (passFd == -1) {
      data->sendFn = sendFn;
      data->clientData = clientData;
   }
   *s->sendQueueTail = data;
   s->sendQueueTail = &data->next;
   if (passFd != -1) {
      auto *fdEntry = new SendEntry;
      fdEntry->buf = buf;
      fdEntry->len = len;
      fdEntry->passFd = passFd;
      fdEntry->sendFn = sendFn;
      fdEntry->clientData = clientData;
      *s->sendQueueTail = fdEntry;
      s->sendQueueTail = &fdEntry->next;
   }
   if (!wasIdle) {
      return ASOCKERR_SUCCESS;
   }
   if (s->sendLowLatency) {
      sendPollCb(s);
      return ASOCKERR_SUCCESS;
   }
   if (registerSend(s) != ASOCKERR_SUCCESS) {
      for (SendEntry *e = *oldTail; e != nullptr;) {
         SendEntry *next = e->next;
         delete e;
         e = next;
      }
      *oldTail = nullptr;
      s->sendQueueTail = oldTail;
      return ASOCKERR_POLL;
   }
   return ASOCKERR_SUCCESS;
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
   removeSend(s);
   bool head = true;
   while (s->sendQueueHead != nullptr) {
      SendEntry *e = s->sendQueueHead;
      s->sendQueueHead = e->next;
      if (s->sendQueueHead == nullptr) {
         s->sendQueueTail = &s->sendQueueHead;
      }
      const int written = head ? s->sendPos : 0;
      head = false;
      s->sendPos = 0;
      const SendEntry entry = *e;
      delete e;
      if (entry.sendFn != nullptr) {
         entry.sendFn(entry.buf, written, &s->base, entry.clientData);
      }
   }
   s->sendPos = 0;
}

void cancelCallbacksWork(AsyncTCPSocket *s)
{
   tcpRemoveRecv(s);
   AsyncSocketCancelRecv(&s->base, nullptr, nullptr, nullptr);
   cancelSendQueue(s);
}

int tcpCancelCbForClose(AsyncSocket *asock)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (asock->state == ASOCKSTATE_CONNECTED || asock->state == ASOCKSTATE_WRITE_SHUT) {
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
   if ((s->sendQueueHead != nullptr || s->sendCbRegistered) && !cancelOnSend) {
      Warning("SOCKET Can't cancel request as socket has send operation pending.\n");
      return ASOCKERR_INVALID;
   }
   tcpRemoveRecv(s);
   AsyncSocketCancelRecv(asock, partialRecvd, recvBuf, recvFn);
   closeFd(&s->passFd);
   s->passFdPending = false;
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
   if (s->flushTimeoutMs != 0 && asock->state == ASOCKSTATE_CONNECTED && !asock->errorSeen) {
      const int error = tcpFlush(asock, static_cast<int>(s->flushTimeoutMs));
      if (error != ASOCKERR_SUCCESS) {
         Warning("SOCKET %d (%d) AsyncTCPSocket_Flush failed: %s. Closing now.\n", sockId(s), s->fd,
                 AsyncSocket_Err2String(error));
      }
   }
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
   closeFd(&s->fd);
   closeFd(&s->passFd);
   AsyncSocketTeardownSocket(asock);
   return ASOCKERR_SUCCESS;
}

int tcpCloseWrite(AsyncSocket *asock)
{
   AsyncTCPSocket *s = tcpSocket(asock);
   if (asock->state != ASOCKSTATE_CONNECTED) {
      return ASOCKERR_INVALID;
   }
   if (s->flushTimeoutMs != 0) {
      const int error = tcpFlush(asock, static_cast<int>(s->flushTimeoutMs));
      if (error != ASOCKERR_SUCCESS) {
         Warning("SOCKET %d (%d) AsyncTCPSocket_Flush failed: %s. (ignored).\n", sockId(s), s->fd,
                 AsyncSocket_Err2String(error));
      }
   }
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

constexpr AsyncSocketOps kTcpOps = {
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
    nullptr, // connectSSL
    nullptr, // startSslConnect
    nullptr, // acceptSSL
    nullptr, // startSslAccept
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

const AsyncSocketOps &tcpOps()
{
   return kTcpOps;
}

AsyncTCPSocket *createOverFd(int fd, const AsyncSocketPollParams *pollParams, int *outError)
{
   if (pollParams != nullptr && pollParams->altPoll != nullptr) {
      *outError = ASOCKERR_INVALID;
      return nullptr;
   }
   const int flags = fcntl(fd, F_GETFL);
   if (flags < 0 || ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
      const int err = errno;
      Warning("SOCKET failed to make fd %d non-blocking!: %d, %s\n", fd, err, strerror(err));
      *outError = ASOCKERR_GENERIC;
      return nullptr;
   }
   auto *s = new AsyncTCPSocket;
   AsyncSocketInitSocket(&s->base, pollParams, &kTcpOps);
   s->fd = fd;
   s->base.state = ASOCKSTATE_CONNECTED;
   return s;
}

int setError(int *outError, int error)
{
   if (outError != nullptr) {
      *outError = error;
   }
   return error;
}

} // namespace

// ---- Steps shared with the blocking half ----

int tcpRegisterRecv(AsyncTCPSocket *s)
{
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

int tcpRecvLoop(AsyncTCPSocket *s)
{
   AsyncSocket *asock = &s->base;
   if (asock->recvBuf == nullptr || asock->recvPos == asock->recvLen) {
      return ASOCKERR_SUCCESS;
   }
   s->inRecvLoop = true;
   int result = ASOCKERR_SUCCESS;
   char *dst = static_cast<char *>(asock->recvBuf) + asock->recvPos;
   const size_t want = static_cast<size_t>(asock->recvLen - asock->recvPos);
   ssize_t n;
   if (s->passFdPending) {
      iovec iov{dst, want};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      n = recvmsg(s->fd, &msg, MSG_CMSG_CLOEXEC);
      for (cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr;
           c = CMSG_NXTHDR(&msg, c)) {
         if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
         }
         const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
         for (size_t i = 0; i < count; i++) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (s->passFdPending) {
               closeFd(&s->passFd);
               s->passFd = fd;
               s->passFdPending = false;
            } else {
               close(fd); // only one descriptor per receive is taken
            }
         }
      }
   } else {
      n = recv(s->fd, dst, want, 0);
   }
   if (n > 0) {
      asock->recvPos += static_cast<int>(n);
      int error = ASOCKERR_SUCCESS;
      if (AsyncSocketCheckAndDispatchRecv(asock, &error)) {
         result = error;
      }
   } else if (n == 0) {
      Log("SOCKET %d (%d) recv detected remote shutdown\n", sockId(s), s->fd);
      result = ASOCKERR_REMOTEDISCONNECT;
   } else {
      const int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK) {
         s->genericErrno = err;
         Warning("SOCKET %d (%d) recv error %d: %s\n", sockId(s), s->fd, err, strerror(err));
         result = ASOCKERR_GENERIC;
      }
   }
   s->inRecvLoop = false;
   return result;
}

int tcpWriteBuffers(AsyncTCPSocket *s)
{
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
      if (e->passFd == -1) {
         n = send(s->fd, static_cast<char *>(e->buf) + s->sendPos,
                  static_cast<size_t>(e->len - s->sendPos), MSG_NOSIGNAL);
      } else {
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
         if (n == 1) {
            n = e->len - s->sendPos;
         }
      }
      if (n > 0) {
         s->sendBufFull = false;
         s->sendPos += static_cast<int>(n);
         if (s->sendPos == e->len) {
            s->sendQueueHead = e->next;
            if (s->sendQueueHead == nullptr) {
               s->sendQueueTail = &s->sendQueueHead;
            }
            s->sendPos = 0;
            const SendEntry entry = *e;
            delete e;
            if (entry.sendFn != nullptr) {
               entry.sendFn(entry.buf, entry.len, &s->base, entry.clientData);
            }
            if (s->base.state == ASOCKSTATE_CLOSED) {
               Log("SOCKET %d (%d) owner closed connection in send callback\n", sockId(s), s->fd);
               result = ASOCKERR_CLOSED;
               break;
            }
         }
         continue;
      }
      VERIFY(n != 0);
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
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
   if (isV4Mapped(addr)) {
      Warning("SOCKET %d (%d) accept rejected on fd %d due to a IPv4-mapped IPv6 remote "
              "connection address.\n",
              sockId(s), s->fd, fd);
      close(fd);
      AsyncSocketHandleError(&s->base, ASOCKERR_ACCEPT);
      return false;
   }
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *child = createOverFd(fd, &s->base.pollParams, &error);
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
   s->base.state = ASOCKSTATE_CONNECTED;
   s->connectFn(&s->base, s->clientData);
   return ASOCKERR_SUCCESS;
}

// ---- Creation ----

int AsyncTCPSocket_Init()
{
   return 0;
}

extern "C" {

AsyncSocket *AsyncSocket_Listen(const char *address, unsigned int port,
                                AsyncSocketConnectCb connectFn, void *clientData,
                                const AsyncSocketPollParams *pollParams, int *outError)
{
   int error = ASOCKERR_SUCCESS;
   if (address != nullptr && address[0] != '\0' && std::strcmp(address, "localhost") != 0) {
      AsyncTCPSocket *s =
          listenFamily(address, port, AF_UNSPEC, connectFn, clientData, pollParams, &error);
      if (s == nullptr) {
         setError(outError, error);
         return nullptr;
      }
      return &s->base;
   }
   if (address != nullptr) {
      return listenLocalhost(address, port, connectFn, clientData, pollParams, outError);
   }
   int v6Error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *v6 =
       listenFamily(nullptr, port, AF_INET6, connectFn, clientData, pollParams, &v6Error);
   AsyncTCPSocket *v4 =
       listenFamily(nullptr, port, AF_INET, connectFn, clientData, pollParams, &error);
   return combineListeners(v4, v6, true, pollParams, v6Error, outError);
}

AsyncSocket *AsyncSocket_ListenLoopback(unsigned int port, AsyncSocketConnectCb connectFn,
                                        void *clientData, const AsyncSocketPollParams *pollParams,
                                        int *outError)
{
   int v6Error = ASOCKERR_SUCCESS;
   int v4Error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *v6 =
       listenFamily("::1", port, AF_INET6, connectFn, clientData, pollParams, &v6Error);
   AsyncTCPSocket *v4 =
       listenFamily("127.0.0.1", port, AF_INET, connectFn, clientData, pollParams, &v4Error);
   return combineListeners(v4, v6, false, pollParams, v6Error, outError);
}

AsyncSocket *AsyncSocket_ListenQorx(unsigned int cid, unsigned int port,
                                    AsyncSocketConnectCb connectFn, void *clientData,
                                    const AsyncSocketPollParams *pollParams, int *outError)
{
   const int family = vsockFamily();
   if (family < 0) {
      Warning("SOCKET Could not create %s listener socket, error %d: %s\n", "vsock",
              ASOCKERR_GENERIC, AsyncSocket_Err2String(ASOCKERR_GENERIC));
      setError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
   const VsockAddr addr = makeVsockAddr(family, cid, port);
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *s = listenOnAddr(reinterpret_cast<const sockaddr *>(&addr), sizeof addr, port,
                                    -1, connectFn, clientData, pollParams, &error);
   if (s == nullptr) {
      setError(outError, error);
      return nullptr;
   }
   return &s->base;
}

AsyncSocket *AsyncSocket_ListenSocketUDS(const char *path, unsigned int mode,
                                         AsyncSocketConnectCb connectFn, void *clientData,
                                         const AsyncSocketPollParams *pollParams, int *outError)
{
   sockaddr_un addr;
   if (path == nullptr || !makeUnixAddr(path, &addr)) {
      Warning("SOCKET Path '%s' is too long for a unix domain socket!\n",
              path != nullptr ? path : "(null)");
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *s =
       listenOnAddr(reinterpret_cast<const sockaddr *>(&addr), sizeof addr, 0,
                    static_cast<int>(mode & 07777), connectFn, clientData, pollParams, &error);
   if (s == nullptr) {
      setError(outError, error);
      return nullptr;
   }
   return &s->base;
}

AsyncSocket *AsyncSocket_Connect(const char *hostname, unsigned int port,
                                 AsyncSocketConnectCb connectFn, void *clientData, int flags,
                                 const AsyncSocketPollParams *pollParams, int *outError)
{
   return AsyncSocket_ConnectWithFd(hostname, port, -1, connectFn, clientData, flags, pollParams,
                                    outError);
}

AsyncSocket *AsyncSocket_ConnectWithFd(const char *hostname, unsigned int port, int fd,
                                       AsyncSocketConnectCb connectFn, void *clientData,
                                       int /* flags */, const AsyncSocketPollParams *pollParams,
                                       int *outError)
{
   if (hostname == nullptr || connectFn == nullptr) {
      Warning("SOCKET invalid arguments to connect!\n");
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   if (fd != -1) {
      Warning("SOCKET discovery of socket protocol and type is not implemented on this "
              "platform\n");
      NOT_IMPLEMENTED();
   }
   int error = ASOCKERR_CONNECT;
   for (const int family : {AF_INET, AF_INET6}) {
      ResolvedAddr ra;
      if (!resolveAddr(hostname, port, family, false, &ra)) {
         Warning("SOCKET Failed to resolve %s address '%s' and port %u\n", familyName(family),
                 hostname, port);
         error = ASOCKERR_ADDRUNRESV;
      } else {
         Log("SOCKET creating new %s socket, connecting to %s (%s)\n", familyName(family),
             ra.printable, hostname);
         AsyncTCPSocket *s = connectToAddr(reinterpret_cast<sockaddr *>(&ra.addr), ra.len,
                                           connectFn, clientData, pollParams, &error);
         if (s != nullptr) {
            return &s->base;
         }
      }
      Log("SOCKET %s connection attempt failed: %s\n", familyName(family),
          AsyncSocket_MsgError(error));
   }
   setError(outError, error);
   return nullptr;
}

AsyncSocket *AsyncSocket_ConnectQorx(unsigned int cid, unsigned int port,
                                     AsyncSocketConnectCb connectFn, void *clientData,
                                     int /* flags */, const AsyncSocketPollParams *pollParams,
                                     int *outError)
{
   if (connectFn == nullptr) {
      Warning("SOCKET invalid arguments to connect!\n");
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   const int family = vsockFamily();
   if (family < 0) {
      setError(outError, ASOCKERR_CONNECT);
      return nullptr;
   }
   Log("SOCKET creating new socket, connecting to %u:%u\n", cid, port);
   const VsockAddr addr = makeVsockAddr(family, cid, port);
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *s = connectToAddr(reinterpret_cast<const sockaddr *>(&addr), sizeof addr,
                                     connectFn, clientData, pollParams, &error);
   if (s == nullptr) {
      setError(outError, error);
      return nullptr;
   }
   return &s->base;
}

AsyncSocket *AsyncSocket_ConnectUnixDomain(const char *path, AsyncSocketConnectCb connectFn,
                                           void *clientData, int /* flags */,
                                           const AsyncSocketPollParams *pollParams, int *outError)
{
   sockaddr_un addr;
   if (path == nullptr || connectFn == nullptr) {
      Warning("SOCKET invalid arguments to connect!\n");
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   if (!makeUnixAddr(path, &addr)) {
      Warning("SOCKET Path '%s' is too long for a unix domain socket!\n", path);
      return nullptr;
   }
   Log("SOCKET creating new socket, connecting to %s\n", path);
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *s = connectToAddr(reinterpret_cast<const sockaddr *>(&addr), sizeof addr,
                                     connectFn, clientData, pollParams, &error);
   if (s == nullptr) {
      setError(outError, error);
      return nullptr;
   }
   return &s->base;
}

AsyncSocket *AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams *pollParams, int *outError)
{
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *s = createOverFd(fd, pollParams, &error);
   if (s == nullptr) {
      setError(outError, error);
      return nullptr;
   }
   s->remoteAddrLen = sizeof s->remoteAddr;
   if (getpeername(fd, reinterpret_cast<sockaddr *>(&s->remoteAddr), &s->remoteAddrLen) != 0) {
      s->remoteAddrLen = 0;
   }
   return &s->base;
}

int AsyncSocket_SendWithFd(AsyncSocket *asock, void *buf, int len, int passFd,
                           AsyncSocketSendCb sendFn, void *clientData)
{
   if (asock == nullptr || asock->vt != &kTcpOps) {
      return ASOCKERR_INVALID;
   }
   AsyncSocketLock(asock);
   const int ret = sendWithFd(tcpSocket(asock), buf, len, passFd, sendFn, clientData);
   AsyncSocketUnlock(asock);
   return ret;
}

} // extern "C"
