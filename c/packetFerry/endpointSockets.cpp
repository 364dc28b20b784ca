#include "endpointSockets.h"

#include "ferryLog.h"
#include "pollLoop.h"
#include "throttledReport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char *bufOptionName(int option)
{
   return option == SO_RCVBUF ? "SO_RCVBUF" : "SO_SNDBUF";
}

bool isIpv4Peer(const IPAddrInfo &peer)
{
   if (peer.family == AF_INET) {
      return true;
   }
   if (peer.family == AF_INET6 && peer.addrLen >= sizeof(sockaddr_in6)) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(peer.addr);
      return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
   }
   return false;
}

// Appends one control message; returns the bytes it occupies.
size_t putCmsg(uint8_t *at, int level, int type, const void *data, size_t len)
{
   cmsghdr hdr{};
   hdr.cmsg_level = level;
   hdr.cmsg_type = type;
   hdr.cmsg_len = CMSG_LEN(len);
   memcpy(at, &hdr, sizeof hdr);
   memcpy(at + CMSG_LEN(0), data, len);
   return CMSG_SPACE(len);
}

void closeDirectly(const char *what, int fd, int err)
{
   if (err != 0) {
      FERRY_LOG(kLogError, "endpointSocketDestructor" << what << fd << " error: " << strerror(err));
   }
   close(fd);
}

} // namespace

int setNonBlocking(int fd)
{
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0) {
      return -errno;
   }
   if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      return -errno;
   }
   return 0;
}

int createEndpointSockets(int family, int fds[2])
{
   int fd = socket(family, SOCK_DGRAM, IPPROTO_UDP);
   if (fd < 0) {
      int err = errno;
      static ThrottledReport failed;
      FERRY_LOG_THROTTLED(failed, kLogError,
                          "socket: new endpoint socket. Error: " << strerror(err));
      return -err;
   }
   setNonBlocking(fd);
   int dupFd = dup(fd);
   if (dupFd < 0) {
      int err = errno;
      static ThrottledReport failed;
      FERRY_LOG_THROTTLED(failed, kLogError,
                          "Failed to dup sockfd " << fd << " Error: " << strerror(err));
      close(fd);
      return -err;
   }
   fds[0] = fd;
   fds[1] = dupFd;
   return 0;
}

int UFwd_setSocketBuf(int fd, int option, int size)
{
   if (option != SO_RCVBUF && option != SO_SNDBUF) {
      FERRY_LOG(kLogError, "UFwd_setSocketBuf"
                               << ": bad SO_xxxBUF value " << option);
      return -1;
   }
   const char *name = bufOptionName(option);
   if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0) {
      int err = errno;
      printf("set %s failed with error %d\n", name, err);
      fflush(stdout);
      return -err;
   }
   int granted = 0;
   socklen_t len = sizeof granted;
   if (getsockopt(fd, SOL_SOCKET, option, &granted, &len) != 0) {
      int err = errno;
      FERRY_LOG(kLogError, name << "Failed getsockopt syscall: " << strerror(err));
      return -err;
   }
   if (static_cast<int64_t>(granted) == 2 * static_cast<int64_t>(size)) {
      return 0;
   }
   FERRY_LOG(kLogWarn, name << " sized to " << granted << " wanted " << size);
   return 1;
}

void UFwd_requestLocalDestAddr(int fd, int family)
{
   int one = 1;
   if (family == AF_INET) {
      if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
         Warning("%s: IP_PKTINFO failed on socket %d, errno=%d\n", "UFwd_requestLocalDestAddr", fd,
                 errno);
      }
   } else if (family == AF_INET6) {
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) {
         Warning("%s: IPV6_RECVPKTINFO failed on socket %d, errno=%d\n",
                 "UFwd_requestLocalDestAddr", fd, errno);
      }
   } else {
      Warning("%s: unknown socket family %d\n", "UFwd_requestLocalDestAddr", family);
   }
}

void prepareRecvMsg(msghdr &msg, void *nameBuf, socklen_t nameLen, void *ctlBuf, size_t ctlLen,
                    iovec *iov, size_t iovCount)
{
   msg = msghdr{};
   msg.msg_name = nameBuf;
   msg.msg_namelen = nameLen;
   msg.msg_iov = iov;
   msg.msg_iovlen = iovCount;
   msg.msg_control = ctlBuf;
   msg.msg_controllen = ctlLen;
   msg.msg_flags = 0;
}

int getLocalDestAddr(const msghdr &msg, int family, sockaddr_storage &addr, socklen_t &addrLen)
{
   addrLen = 0;
   int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
   int type = family == AF_INET6 ? IPV6_PKTINFO : IP_PKTINFO;
   for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(&msg)); c != nullptr;
        c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), c)) {
      if (c->cmsg_level != level || c->cmsg_type != type) {
         continue;
      }
      if (family == AF_INET) {
         if (c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo))) {
            return 0;
         }
         in_pktinfo info;
         memcpy(&info, CMSG_DATA(c), sizeof info);
         sockaddr_in sin{};
         sin.sin_family = AF_INET;
         sin.sin_addr = info.ipi_addr;
         memset(&addr, 0, sizeof addr);
         memcpy(&addr, &sin, sizeof sin);
         addrLen = sizeof sin;
         return info.ipi_ifindex;
      }
      if (c->cmsg_len < CMSG_LEN(sizeof(in6_pktinfo))) {
         return 0;
      }
      in6_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = info.ipi6_addr;
      memset(&addr, 0, sizeof addr);
      memcpy(&addr, &sin6, sizeof sin6);
      addrLen = sizeof sin6;
      return static_cast<int>(info.ipi6_ifindex);
   }
   return 0;
}

void prepareSendMsg(msghdr &msg, uint8_t *ctlBuf, sockaddr_storage &dest, iovec *iov,
                    const FlowSide &side)
{
   msg = msghdr{};
   const IPAddrInfo &peer = side.peerAddr;
   size_t peerLen = peer.addrLen <= sizeof dest ? peer.addrLen : 0;
   memcpy(&dest, peer.addr, peerLen);
   msg.msg_name = &dest;
   msg.msg_namelen = static_cast<socklen_t>(peerLen);
   msg.msg_iov = iov;
   msg.msg_iovlen = 1;

   memset(ctlBuf, 0, kSendControlBytes);
   size_t used = 0;
   if (side.outDscpV4 != -1 || side.outDscpV6 != -1) {
      bool v4 = isIpv4Peer(peer);
      int32_t dscp = v4 ? side.outDscpV4 : side.outDscpV6;
      if (dscp != -1) {
         int tos = (dscp << 2) & 0xff;
         used += v4 ? putCmsg(ctlBuf + used, IPPROTO_IP, IP_TOS, &tos, sizeof tos)
                    : putCmsg(ctlBuf + used, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
      }
   }
   const IPAddrInfo &local = side.localAddr;
   if (local.addrLen != 0) {
      if (local.family == AF_INET && local.addrLen >= sizeof(sockaddr_in)) {
         in_pktinfo info{};
         info.ipi_ifindex = 0;
         info.ipi_spec_dst = reinterpret_cast<const sockaddr_in *>(local.addr)->sin_addr;
         used += putCmsg(ctlBuf + used, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
      } else if (local.family == AF_INET6 && local.addrLen >= sizeof(sockaddr_in6)) {
         const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(local.addr);
         in6_pktinfo info{};
         info.ipi6_addr = sin6->sin6_addr;
         info.ipi6_ifindex = sin6->sin6_scope_id;
         used += putCmsg(ctlBuf + used, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
      }
   }
   msg.msg_control = used != 0 ? ctlBuf : nullptr;
   msg.msg_controllen = used;
}

void closeEndpointSockets(int fd1, int fd2)
{
   if (fd1 != -1) {
      close(fd1);
   }
   if (fd2 != -1 && fd2 != fd1) {
      close(fd2);
   }
}

void endpointSocketDestructor(int rdsockfd, int wrsockfd, int pollCtlFd)
{
   if (pollCtlFd < 0) {
      closeEndpointSockets(rdsockfd, wrsockfd);
      return;
   }
   int rc = pollLoop_del_fd(pollCtlFd, wrsockfd);
   if (rc != 0) {
      closeDirectly(": Failed to del wrsockfd ", wrsockfd, -rc);
   }
   rc = pollLoop_del_fd(pollCtlFd, rdsockfd);
   if (rc != 0) {
      closeDirectly(": Failed to del rdsockfd ", rdsockfd, -rc);
   }
}
