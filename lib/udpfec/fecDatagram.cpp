/*
 * Converts between a socket's recorded local address and the kernel's ancillary data, and sends
 * single datagrams. On receive, the packet-information item is turned into an FECLocalAddr. On
 * send, that same address goes back out as the source, so a peer sees replies come from the
 * address it wrote to. The send path builds its control block first and passes it to sendmsg
 * together with the gathered trailer, header and payload.
 */
#include "fecDatagram.h"

#include "fecHostSocket.h"
#include "fecMessageHeader.h"
#include "vlkAssert.h"

#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

// Null, an unknown family and the wildcard address all count as not set, so a zeroed FECLocalAddr
// answers false.
bool FECLocalAddr_IsSet(const FECLocalAddr *local)
{
   if (local == nullptr) {
      return false;
   }
   if (local->addr.ss_family == AF_INET) {
      return reinterpret_cast<const sockaddr_in *>(&local->addr)->sin_addr.s_addr != INADDR_ANY;
   }
   if (local->addr.ss_family == AF_INET6) {
      const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(&local->addr);
      return !IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr);
   }
   return false;
}

size_t FECDatagram_BuildControl(const FECLocalAddr *local, int dscp, uint16_t segmentSize,
                                uint8_t *control, size_t room)
{
   msghdr msg = {};
   msg.msg_control = control;
   msg.msg_controllen = room;
   // CMSG_NXTHDR may look at the length field of the header it steps to, so stale bytes there
   // could end the walk early.
   memset(control, 0, room);
   size_t used = 0;
   cmsghdr *c = nullptr;
   auto next = [&](int level, int type, const void *data, size_t length) {
      c = c == nullptr ? CMSG_FIRSTHDR(&msg) : CMSG_NXTHDR(&msg, c);
      // On 64-bit Linux the largest mix is IPv6: 40 bytes of packet information, 24 of traffic
      // class and 24 of segment size, 88 in all against a room of 96.
      VERIFY(c != nullptr && used + CMSG_SPACE(length) <= room);
      c->cmsg_level = level;
      c->cmsg_type = type;
      c->cmsg_len = CMSG_LEN(length);
      memcpy(CMSG_DATA(c), data, length);
      used += CMSG_SPACE(length);
   };
   if (FECLocalAddr_IsSet(local)) {
      const bool v4 = local->addr.ss_family == AF_INET;
      if (v4) {
         in_pktinfo info = {};
         // For sending, ipi_spec_dst is the source address; the interface index stays 0, which
         // leaves the interface to routing.
         info.ipi_spec_dst = reinterpret_cast<const sockaddr_in *>(&local->addr)->sin_addr;
         next(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
      } else {
         in6_pktinfo info = {};
         info.ipi6_addr = reinterpret_cast<const sockaddr_in6 *>(&local->addr)->sin6_addr;
         info.ipi6_ifindex = static_cast<unsigned>(local->ifindex);
         next(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
      }
      // The DSCP sits above the two ECN bits, so 46 becomes 184. Without a set local address no
      // class is attached, whatever dscp says.
      if (dscp >= 0) {
         const int tclass = dscp << 2;
         next(v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TOS : IPV6_TCLASS, &tclass, sizeof tclass);
      }
   }
   if (segmentSize > 0) {
      next(SOL_UDP, UDP_SEGMENT, &segmentSize, sizeof segmentSize);
   }
   return used;
}

bool FECDatagram_Emit(int fd, const struct sockaddr *remote, socklen_t remoteLength,
                      const FECLocalAddr *local, int dscp, const uint8_t *trailer,
                      const uint8_t *header, const uint8_t *payload, size_t payloadLength)
{
   // The trailer leads on the wire: 16 + 28 bytes precede the payload, so 1200 payload bytes make
   // a datagram of 1244.
   iovec iov[3] = {{const_cast<uint8_t *>(trailer), kFECTrailerBytes},
                   {const_cast<uint8_t *>(header), kFECHeaderBytes},
                   {const_cast<uint8_t *>(payload), payloadLength}};
   msghdr msg = {};
   msg.msg_name = const_cast<sockaddr *>(remote);
   msg.msg_namelen = remoteLength;
   msg.msg_iov = iov;
   msg.msg_iovlen = payloadLength > 0 ? 3 : 2;
   alignas(cmsghdr) uint8_t control[kFECControlBytes];
   msg.msg_controllen = FECDatagram_BuildControl(local, dscp, 0, control, sizeof control);
   msg.msg_control = msg.msg_controllen > 0 ? control : nullptr;
   bool wouldBlock = false;
   FECHostSocket_SendMsg(fd, &msg, 0, &wouldBlock);
   return !wouldBlock;
}

void FECDatagram_ReadPacketInfo(const struct msghdr *msg, FECLocalAddr *local)
{
   memset(local, 0, sizeof *local);
   for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(msg)); c != nullptr;
        c = CMSG_NXTHDR(const_cast<msghdr *>(msg), c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
          c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
         in_pktinfo info;
         // Copied out because the item's data need not be aligned for the struct.
         memcpy(&info, CMSG_DATA(c), sizeof info);
         auto *a = reinterpret_cast<sockaddr_in *>(&local->addr);
         a->sin_family = AF_INET;
         // ipi_addr is the destination in the packet's own header, the address the peer really
         // used.
         a->sin_addr = info.ipi_addr;
         local->ifindex = info.ipi_ifindex;
         return;
      }
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
          c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
         in6_pktinfo info;
         memcpy(&info, CMSG_DATA(c), sizeof info);
         auto *a = reinterpret_cast<sockaddr_in6 *>(&local->addr);
         a->sin6_family = AF_INET6;
         a->sin6_addr = info.ipi6_addr;
         local->ifindex = static_cast<int>(info.ipi6_ifindex);
         return;
      }
   }
}
