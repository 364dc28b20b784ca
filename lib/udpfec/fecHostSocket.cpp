#include "fecHostSocket.h"

#include "fecHost.h"
#include "log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

namespace {

// Asks for wanted bytes of the receive (SO_RCVBUF) or send buffer and logs a shortfall.
void askBufferSize(int fd, int option, int wanted)
{
   const bool receive = option == SO_RCVBUF;
   const char *name = "FECHostSocket_Specialise";
   if (setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted) != 0) {
      if (receive) {
         Log("%s: setsockopt(SO_RCVBUF) failed, errno %d\n", name, errno);
      } else {
         Log("%s: setsockopt(SO_SNDBUF) failed, errno %d\n", name, errno);
      }
   }
   int got = 0;
   socklen_t len = sizeof got;
   if (getsockopt(fd, SOL_SOCKET, option, &got, &len) != 0) {
      if (receive) {
         Log("%s: failed to get receive bufsize, errno %d\n", name, errno);
      } else {
         Log("%s: failed to get send bufsize: errno %d\n", name, errno);
      }
   } else if (got < wanted) {
      Log("%s: %s buffer: wanted %d, got %d bytes\n", name, receive ? "receive" : "send", wanted,
          got);
   }
}

bool socketMatches(int fd, int family, int type, int protocol)
{
   int value = 0;
   socklen_t len = sizeof value;
   if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != family) {
      return false;
   }
   len = sizeof value;
   if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != type) {
      return false;
   }
   len = sizeof value;
   return protocol == 0 ||
          (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &len) == 0 && value == protocol);
}

} // namespace

int FECHostSocket_Specialise(int fd)
{
   const int flags = fcntl(fd, F_GETFL);
   if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      Log("%s: SetNonBlocking() failed\n", "FECHostSocket_Specialise");
      return -1;
   }
   askBufferSize(fd, SO_RCVBUF, kFECReceiveBufferBytes);
   askBufferSize(fd, SO_SNDBUF, kFECSendBufferBytes);
   return 0;
}

int FECHostSocket_Create(int family, int type, int protocol, int existingFd)
{
   int fd = existingFd;
   if (fd >= 0) {
      if (!socketMatches(fd, family, type, protocol)) {
         Log("%s: socketFd %d given by application does not match family %d, socktype %d, "
             "protocol %d\n",
             "FECHostSocketIsSocketFdValid", fd, family, type, protocol);
         return -1;
      }
      Log("%s: Using socketFd: %d given by application, family, socktype & protocol match\n",
          "FECHostSocketIsSocketFdValid", fd);
   } else {
      fd = socket(family, type | SOCK_CLOEXEC, protocol);
      if (fd < 0) {
         Log("%s: socket() failed, errno %d\n", "FECHostSocket_Create", errno);
         return -1;
      }
   }
   if (FECHostSocket_Specialise(fd) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

int FECHostSocket_Bind(int fd, const struct sockaddr *addr, socklen_t length)
{
   return bind(fd, addr, length);
}

int FECHostSocket_BindInPortRange(int fd, struct sockaddr *addr, socklen_t length,
                                  uint16_t firstPort, uint32_t count)
{
   in_port_t *port = nullptr;
   if (addr->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
      port = &reinterpret_cast<sockaddr_in *>(addr)->sin_port;
   } else if (addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
      port = &reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port;
   } else {
      Log("%s: unknown socket family %d\n", "FECHostSocket_BindInPortRange", addr->sa_family);
      errno = EAFNOSUPPORT;
      return -1;
   }
   errno = EINVAL;
   for (uint32_t i = 0; i < count && firstPort + i <= 65535; i++) {
      *port = htons(static_cast<uint16_t>(firstPort + i));
      if (bind(fd, addr, length) == 0) {
         return 0;
      }
      if (errno != EADDRINUSE && errno != EACCES) {
         break;
      }
   }
   return -1;
}

int FECHostCreateOutboundSocket()
{
   return -1;
}

int FECHostSocket_SetOptPacketInfo(int fd, int family)
{
   const int on = 1;
   if (family == AF_INET) {
      return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 ? 0 : -1;
   }
   if (family == AF_INET6) {
      return setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0 ? 0 : -1;
   }
   Log("%s: unknown socket family %d\n", "FECHostSocket_SetOptPacketInfo", family);
   return -1;
}

bool FECHost_SetDscpValue(FECHost *host, int fd, const struct sockaddr * /*remote*/, int family,
                          int dscp)
{
   const int tos = dscp << 2;
   int level, option;
   if (family == AF_INET) {
      level = IPPROTO_IP;
      option = IP_TOS;
   } else if (family == AF_INET6) {
      level = IPPROTO_IPV6;
      option = IPV6_TCLASS;
   } else {
      Log("%s: unknown socket family %d\n", "FECHostSetDscpWithSetSockOpt", family);
      return false;
   }
   FECHost_Lock(host);
   const bool ok = setsockopt(fd, level, option, &tos, sizeof tos) == 0;
   const int err = errno;
   FECHost_Unlock(host);
   if (!ok) {
      Log("%s: setsockopt(IP_TOS) failed, errno %d\n", "FECHostSetDscpWithSetSockOpt", err);
   }
   return ok;
}

ssize_t FECHostSocket_SendMsg(int fd, const struct msghdr *msg, int flags, bool *wouldBlock)
{
   const ssize_t n = sendmsg(fd, msg, flags | MSG_NOSIGNAL);
   *wouldBlock = n < 0 && errno == EAGAIN;
   return n < 0 ? -1 : n;
}

int FECHostSocket_SendMMsg(int fd, struct mmsghdr *msgs, unsigned count)
{
   for (;;) {
      const int n = sendmmsg(fd, msgs, count, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 || errno != EINTR) {
         return n;
      }
   }
}

bool FECHostSocket_CanSegment(int fd)
{
   const int off = 0;
   return setsockopt(fd, SOL_UDP, UDP_SEGMENT, &off, sizeof off) == 0;
}

bool FECHostSocket_EnableCoalescing(int fd)
{
   const int on = 1;
   return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

size_t FECHostSocket_CoalescedSize(const struct msghdr *msg)
{
   for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(msg)); c != nullptr;
        c = CMSG_NXTHDR(const_cast<msghdr *>(msg), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(2)) {
         uint16_t size16;
         int size32 = 0;
         if (c->cmsg_len >= CMSG_LEN(sizeof size32)) {
            memcpy(&size32, CMSG_DATA(c), sizeof size32);
            return size32 > 0 ? static_cast<size_t>(size32) : 0;
         }
         memcpy(&size16, CMSG_DATA(c), sizeof size16);
         return size16;
      }
   }
   return 0;
}

ssize_t FECHostSocket_RecvFrom(int fd, void *buffer, size_t length, int flags,
                               struct sockaddr *from, socklen_t *fromLength)
{
   return recvfrom(fd, buffer, length, flags, from, fromLength);
}

ssize_t FECHostSocket_RecvMsg(int fd, struct msghdr *msg)
{
   return recvmsg(fd, msg, 0);
}

int FECHostSocket_RecvMMsg(int fd, struct mmsghdr *msgs, unsigned count)
{
   for (;;) {
      const int n = recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr);
      if (n >= 0 || errno != EINTR) {
         return n;
      }
   }
}

int FECHostSocket_GetLocalAddr(int fd, struct sockaddr *addr, socklen_t *length)
{
   if (getsockname(fd, addr, length) != 0) {
      const int err = errno;
      Log("%s: could not find name for fd: %d. getsockname returned ERROR %d\n",
          "FECHostSocket_GetLocalAddr", fd, err);
      return err;
   }
   return 0;
}

int FECHostSocketClose(int fd)
{
   return close(fd);
}
