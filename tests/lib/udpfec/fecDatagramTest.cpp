// Handing datagrams to the kernel: one datagram of trailer, header and payload, the source address
// from packet information and the traffic class item, and reading the arrival address back.
#include "fecDatagram.h"
#include "fecHostSocket.h"
#include "fecMessageHeader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Sends datagrams over loopback UDP sockets and checks payload, sender address, traffic class and
// arrival address on the receiving side. Each table case fills a local address, emits one datagram
// through the sending socket, and reads it back with its control messages into an Arrival. The
// helpers build addresses, bind sockets on ports the kernel picks, and wait for one datagram. A
// last datagram without payload closes the test.
sockaddr_in v4(const char *ip, uint16_t port)
{
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   inet_pton(AF_INET, ip, &a.sin_addr);
   a.sin_port = htons(port);
   return a;
}

// Port 0 in `at` lets the kernel choose, so the port to send to has to be read back into `actual`.
int bound(const sockaddr_in &at, sockaddr_in *actual)
{
   const int fd = FECHostSocket_Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, -1);
   EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
   socklen_t len = sizeof *actual;
   getsockname(fd, reinterpret_cast<sockaddr *>(actual), &len);
   return fd;
}

// The -1 defaults tell "nothing arrived" from an empty datagram, and "no traffic class item" from
// a class of 0.
struct Arrival {
   ssize_t length = -1;
   uint8_t bytes[256];
   sockaddr_in from;
   int tos = -1;
   FECLocalAddr local;
};

// Waits up to 3 seconds; on a timeout the length stays -1, which fails the caller's length check
// instead of hanging the test.
Arrival receive(int fd)
{
   Arrival a;
   pollfd p = {fd, POLLIN, 0};
   if (poll(&p, 1, 3000) != 1) {
      return a;
   }
   iovec iov = {a.bytes, sizeof a.bytes};
   // The CMSG macros read cmsghdr structures in place, hence the alignment; the 64 extra bytes
   // make room for the traffic class item beside the packet information.
   alignas(cmsghdr) uint8_t control[kFECPacketInfoControlBytes + 64];
   msghdr msg = {};
   msg.msg_name = &a.from;
   msg.msg_namelen = sizeof a.from;
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control;
   msg.msg_controllen = sizeof control;
   a.length = FECHostSocket_RecvMsg(fd, &msg);
   FECDatagram_ReadPacketInfo(&msg, &a.local);
   for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
         a.tos = *CMSG_DATA(c);
      }
   }
   return a;
}

TEST(FECDatagramTest, OneDatagramWithSourceAddressAndTrafficClass)
{
   sockaddr_in rxAddr;
   const int rx = bound(v4("0.0.0.0", 0), &rxAddr);
   ASSERT_EQ(FECHostSocket_SetOptPacketInfo(rx, AF_INET), 0);
   const int on = 1;
   ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
   sockaddr_in txAddr;
   const int tx = bound(v4("0.0.0.0", 0), &txAddr);
   const sockaddr_in to = v4("127.0.0.3", ntohs(rxAddr.sin_port));

   uint8_t trailer[16], header[kFECHeaderBytes], payload[5] = {1, 2, 3, 4, 5};
   memset(trailer, 0xab, sizeof trailer);
   FECMessageHeader h = {};
   h.seq = 9;
   FECMessageHeader_Pack(header, sizeof header, &h);

   // The class fills the upper six bits of the TOS byte: 46 << 2 is 184. A dscp of -1 asks for
   // none, and the receiver then still reports an item with 0, not the -1 of a missing one.
   struct {
      const char *source; // null: no packet information
      int dscp;
      const char *seenFrom;
      int seenTos;
   } const cases[] = {
       {nullptr, 46, "127.0.0.1", 0}, // traffic class only travels with a source
       {"127.0.0.2", -1, "127.0.0.2", 0},
       {"127.0.0.5", 46, "127.0.0.5", 46 << 2},
       {"0.0.0.0", 10, "127.0.0.1", 0}, // all-zero: nothing recorded
   };
   for (const auto &c : cases) {
      FECLocalAddr local = {};
      if (c.source != nullptr) {
         const sockaddr_in s = v4(c.source, 0);
         memcpy(&local.addr, &s, sizeof s);
      }
      ASSERT_TRUE(FECDatagram_Emit(tx, reinterpret_cast<const sockaddr *>(&to), sizeof to, &local,
                                   c.dscp, trailer, header, payload, sizeof payload));
      const Arrival a = receive(rx);
      // Asserted first, because the comparisons below read that many bytes.
      ASSERT_EQ(a.length, static_cast<ssize_t>(kFECDatagramOverhead + sizeof payload));
      EXPECT_EQ(0, memcmp(a.bytes, trailer, 16));
      EXPECT_EQ(0, memcmp(a.bytes + 16, header, kFECHeaderBytes));
      EXPECT_EQ(0, memcmp(a.bytes + kFECDatagramOverhead, payload, sizeof payload));
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a.from.sin_addr, ip, sizeof ip);
      EXPECT_STREQ(ip, c.seenFrom);
      EXPECT_EQ(a.tos, c.seenTos) << c.seenFrom;
      // The arrival address the receiver records is the one the datagram was sent to.
      ASSERT_TRUE(FECLocalAddr_IsSet(&a.local));
      const auto *la = reinterpret_cast<const sockaddr_in *>(&a.local.addr);
      inet_ntop(AF_INET, &la->sin_addr, ip, sizeof ip);
      EXPECT_STREQ(ip, "127.0.0.3");
      EXPECT_GT(a.local.ifindex, 0);
   }
   // Without a payload only trailer and header go out.
   ASSERT_TRUE(FECDatagram_Emit(tx, reinterpret_cast<const sockaddr *>(&to), sizeof to, nullptr, -1,
                                trailer, header, nullptr, 0));
   EXPECT_EQ(receive(rx).length, static_cast<ssize_t>(kFECDatagramOverhead));
   close(rx);
   close(tx);
}

} // namespace
