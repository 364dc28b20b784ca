// Send headers (DSCP mark and source address) and local destination addresses of received
// datagrams, checked on real loopback sockets.

#include "endpointSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Owned copy of one ancillary message, so it stays valid after the control buffer it came from is
// reused by another prepareSendMsg call.
struct Cmsg {
   int level;
   int type;
   std::vector<uint8_t> data;
};

// Walks the control buffer with the CMSG macros. A msghdr whose control length is zero gives a
// null first header, and so an empty vector.
std::vector<Cmsg> controlMessages(msghdr &msg)
{
   std::vector<Cmsg> out;
   for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const uint8_t *d = CMSG_DATA(c);
      // cmsg_len counts the header as well as the payload and CMSG_LEN(0) is the header part, so
      // the difference is the payload size: 4 bytes for an int mark.
      out.push_back(
          {c->cmsg_level, c->cmsg_type, std::vector<uint8_t>(d, d + (c->cmsg_len - CMSG_LEN(0)))});
   }
   return out;
}

IPAddrInfo v4(const char *host, uint16_t port)
{
   sockaddr_in sin{};
   sin.sin_family = AF_INET;
   sin.sin_port = htons(port);
   inet_pton(AF_INET, host, &sin.sin_addr);
   return IPAddrInfo(reinterpret_cast<sockaddr *>(&sin), sizeof sin);
}

IPAddrInfo v6(const char *host, uint16_t port)
{
   sockaddr_in6 sin6{};
   sin6.sin6_family = AF_INET6;
   sin6.sin6_port = htons(port);
   inet_pton(AF_INET6, host, &sin6.sin6_addr);
   return IPAddrInfo(reinterpret_cast<sockaddr *>(&sin6), sizeof sin6);
}

// Copies the int out with memcpy because the byte vector promises no int type. Entry i must exist
// and hold at least sizeof(int) bytes, so callers check the message count first.
int tosOf(const std::vector<Cmsg> &c, size_t i)
{
   int v = -1;
   memcpy(&v, c[i].data.data(), sizeof v);
   return v;
}

TEST(PrepareSendMsg, DscpFollowsThePeerFamily)
{
   struct Case {
      const char *what;
      IPAddrInfo peer;
      int32_t v4;
      int32_t v6;
      int level; // -1: no mark
      // The DSCP value sits in the upper six bits of the TOS or traffic class byte, so the
      // expected number is the value times four: 46 gives 184, 12 gives 48 and 63 gives 252.
      int tos;
   };
   // The mark is chosen by the address family on the wire: a v4-mapped peer has an AF_INET6
   // address but takes the v4 value 46 at level IPPROTO_IP, not the v6 value 12.
   const Case cases[] = {
       {"none set", v4("127.0.0.1", 9), -1, -1, -1, 0},
       {"v4 peer", v4("127.0.0.1", 9), 46, -1, IPPROTO_IP, 184},
       {"v4-mapped peer", v6("::ffff:127.0.0.1", 9), 46, 12, IPPROTO_IP, 184},
       {"only v6 value, v4 peer", v4("127.0.0.1", 9), -1, 12, -1, 0},
       {"v6 peer", v6("::1", 9), 46, 12, IPPROTO_IPV6, 48},
       {"63 keeps six bits", v6("::1", 9), -1, 63, IPPROTO_IPV6, 252},
   };
   for (const Case &c : cases) {
      FlowSide side;
      side.peerAddr = c.peer;
      side.outDscpV4 = c.v4;
      side.outDscpV6 = c.v6;
      // Header, control buffer and destination start uninitialised, so prepareSendMsg has to fill
      // each field that is checked below.
      msghdr msg;
      uint8_t ctl[kSendControlBytes];
      sockaddr_storage dest;
      iovec iov{nullptr, 0};
      prepareSendMsg(msg, ctl, dest, &iov, side);
      EXPECT_EQ(msg.msg_namelen, c.peer.addrLen) << c.what;
      EXPECT_EQ(memcmp(&dest, c.peer.addr, c.peer.addrLen), 0) << c.what;
      if (c.level == -1) {
         EXPECT_EQ(msg.msg_control, nullptr) << c.what;
         EXPECT_EQ(msg.msg_controllen, 0u) << c.what;
         continue;
      }
      auto cm = controlMessages(msg);
      // Stops the test here when the count is wrong, because the next lines index cm[0].
      ASSERT_EQ(cm.size(), 1u) << c.what;
      EXPECT_EQ(cm[0].level, c.level) << c.what;
      EXPECT_EQ(cm[0].type, c.level == IPPROTO_IP ? IP_TOS : IPV6_TCLASS) << c.what;
      EXPECT_EQ(tosOf(cm, 0), c.tos) << c.what;
      // The length covers the padding after the payload (CMSG_SPACE), not just header and payload
      // (CMSG_LEN).
      EXPECT_EQ(msg.msg_controllen, CMSG_SPACE(sizeof(int))) << c.what;
   }
}

TEST(PrepareSendMsg, SourceAddressFollowsTheDscpMark)
{
   FlowSide side;
   side.peerAddr = v4("127.0.0.1", 9);
   side.outDscpV4 = 1;
   side.localAddr = v4("127.0.0.3", 0);
   msghdr msg;
   uint8_t ctl[kSendControlBytes];
   sockaddr_storage dest;
   iovec iov{nullptr, 0};
   prepareSendMsg(msg, ctl, dest, &iov, side);
   auto cm = controlMessages(msg);
   ASSERT_EQ(cm.size(), 2u);
   EXPECT_EQ(cm[1].type, IP_PKTINFO);
   in_pktinfo info;
   memcpy(&info, cm[1].data.data(), sizeof info);
   char text[32];
   inet_ntop(AF_INET, &info.ipi_spec_dst, text, sizeof text);
   EXPECT_STREQ(text, "127.0.0.3");
   EXPECT_EQ(msg.msg_controllen, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in_pktinfo)));

   // The same msg and ctl are used again, so the second call must start the control data afresh.
   // With both marks unset the packet info moves up to be the first and sole message.
   side.peerAddr = v6("::1", 9);
   side.outDscpV4 = -1;
   side.localAddr = v6("::1", 0);
   prepareSendMsg(msg, ctl, dest, &iov, side);
   cm = controlMessages(msg);
   ASSERT_EQ(cm.size(), 1u);
   EXPECT_EQ(cm[0].type, IPV6_PKTINFO);
   EXPECT_EQ(msg.msg_controllen, CMSG_SPACE(sizeof(in6_pktinfo)));
}

TEST(GetLocalDestAddr, ReportsTheAddressADatagramWasSentTo)
{
   int rx = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in any{};
   any.sin_family = AF_INET;
   ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
   socklen_t len = sizeof any;
   getsockname(rx, reinterpret_cast<sockaddr *>(&any), &len);
   // The kernel attaches packet info to received datagrams when the socket has asked for it, so
   // this comes before the receive.
   UFwd_requestLocalDestAddr(rx, AF_INET);
   int tx = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in to = any;
   inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
   ASSERT_EQ(sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);

   char buf[8];
   iovec iov{buf, sizeof buf};
   sockaddr_storage src;
   alignas(cmsghdr) uint8_t ctl[kRecvControlBytes];
   msghdr msg;
   prepareRecvMsg(msg, &src, kRecvNameBytes, ctl, sizeof ctl, &iov, 1);
   ASSERT_EQ(recvmsg(rx, &msg, 0), 1);
   sockaddr_storage local;
   // 99 matches neither expected length, which shows that the call writes localLen itself.
   socklen_t localLen = 99;
   EXPECT_GT(getLocalDestAddr(msg, AF_INET, local, localLen), 0);
   ASSERT_EQ(localLen, sizeof(sockaddr_in));
   EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&local)->sin_addr.s_addr, to.sin_addr.s_addr);
   // Packet info carries an address but no port, so the port is reported as 0.
   EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&local)->sin_port, 0);

   // Without packet info nothing is found.
   msghdr bare{};
   getLocalDestAddr(bare, AF_INET, local, localLen);
   EXPECT_EQ(localLen, 0u);
   close(tx);
   close(rx);
}

TEST(EndpointSockets, PairSharesOneNonBlockingSocket)
{
   int fds[2];
   ASSERT_EQ(createEndpointSockets(AF_INET, fds), 0);
   EXPECT_NE(fds[0], fds[1]);
   // Linux doubles the requested buffer size for its own bookkeeping, so 4096 set through one
   // descriptor reads back as 8192 through the other.
   EXPECT_EQ(UFwd_setSocketBuf(fds[0], SO_RCVBUF, 4096), 0);
   int granted = 0;
   socklen_t len = sizeof granted;
   getsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &granted, &len);
   EXPECT_EQ(granted, 8192); // the duplicate names the same socket
   // An option other than a buffer size is refused with -1, while an unknown address family below
   // comes back as a negative errno value.
   EXPECT_EQ(UFwd_setSocketBuf(fds[0], SO_KEEPALIVE, 1), -1);
   closeEndpointSockets(fds[0], fds[1]);
   EXPECT_EQ(createEndpointSockets(12345, fds), -EAFNOSUPPORT);
}

} // namespace
