// The TCP kind's creation: address resolution, listeners (single, dual-stack, loopback,
// UNIX-domain, vsock), outgoing connects and attaching to a connected descriptor.

#include "asyncTcpSocketInt.h"

#include "log.h"
#include "userlock.h"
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

constexpr int kVsockFamily = 40;
constexpr unsigned long kVsockGetFamilyIoctl = 0x7b8;
constexpr unsigned int kMaxPort = 65535;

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
   AsyncTCPSocket *s = tcpCreateOverFd(fd, pollParams, outError);
   if (s == nullptr) {
      close(fd);
      return nullptr;
   }
   Log("SOCKET %d (%d) creating new listening socket on port %d\n", tcpSockId(s), fd,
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
   if (error == ASOCKERR_SUCCESS && listen(fd, SOMAXCONN) != 0) {
      const int err = errno;
      Warning("SOCKET could not listen on socket, error %d: %s\n", err, strerror(err));
      error = ASOCKERR_LISTEN;
   }
   if (error == ASOCKERR_SUCCESS) {
      AsyncSocketLock(&s->base);
      if (tcpRegisterAccept(s) != ASOCKERR_SUCCESS) {
         Warning("SOCKET %d (%d) could not register accept callback!\n", tcpSockId(s), fd);
         error = ASOCKERR_POLL;
      } else {
         s->base.state = ASOCKSTATE_LISTENING;
         s->connectFn = connectFn;
         s->clientData = clientData;
      }
      AsyncSocketUnlock(&s->base);
   }
   if (error != ASOCKERR_SUCCESS) {
      tcpDiscard(s);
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
         Log("SOCKET %d (%d) Created new %s %s listener for (%s)\n", tcpSockId(s), s->fd,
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
   AsyncSocketInitSocket(&parent->base, pollParams, &tcpOps);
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
   AsyncTCPSocket *s = tcpCreateOverFd(fd, pollParams, outError);
   if (s == nullptr) {
      close(fd);
      return nullptr;
   }
   AsyncSocketLock(&s->base);
   int error = ASOCKERR_SUCCESS;
   int status = POLL_STATUS_OK;
   if (connect(fd, addr, addrLen) == 0) {
      status = tcpRegisterConnect(s, true);
   } else if (errno == EINPROGRESS) {
      status = tcpRegisterConnect(s, false);
   } else {
      const int err = errno;
      Warning("SOCKET connect failed, error %d: %s\n", err, strerror(err));
      error = (err == ENETUNREACH || err == EHOSTUNREACH) ? ASOCKERR_NETUNREACH : ASOCKERR_CONNECT;
   }
   if (error == ASOCKERR_SUCCESS && status != POLL_STATUS_OK) {
      Warning("SOCKET %d (%d) failed to register callback in connect!\n", tcpSockId(s), fd);
      error = ASOCKERR_POLL;
   }
   if (error != ASOCKERR_SUCCESS) {
      s->base.refCount--;
      if (s->base.pollParams.lock != nullptr) {
         MXUser_ReleaseRecLock(s->base.pollParams.lock);
      }
      tcpDiscard(s);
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

int setError(int *outError, int error)
{
   if (outError != nullptr) {
      *outError = error;
   }
   return error;
}

} // namespace

int tcpVsockFamily()
{
   return vsockFamily();
}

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
                    static_cast<int>(mode != 0 ? mode & 07777 : ASYNC_SOCKET_UDS_DEFAULT_MODE),
                    connectFn, clientData, pollParams, &error);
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

AsyncSocket *AsyncSocket_AttachToSSLSock(SSLSock sslSock, const AsyncSocketPollParams *pollParams,
                                         int *outError)
{
   if (sslSock == nullptr) {
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *s = tcpCreateOverFd(SSL_GetFd(sslSock), pollParams, &error, sslSock);
   if (s == nullptr) {
      setError(outError, error);
      return nullptr;
   }
   SSL_SetCloseOnShutdownFlag(sslSock);
   s->remoteAddrLen = sizeof s->remoteAddr;
   if (getpeername(s->fd, reinterpret_cast<sockaddr *>(&s->remoteAddr), &s->remoteAddrLen) != 0) {
      s->remoteAddrLen = 0;
   }
   return &s->base;
}

AsyncSocket *AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams *pollParams, int *outError)
{
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *s = tcpCreateOverFd(fd, pollParams, &error);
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

} // extern "C"
