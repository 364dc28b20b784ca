// Batched datagram I/O between two UDP sockets on the loopback of a private network namespace:
// what FECTxBatch hands over arrives through FECRxBatch complete, in order and unchanged, whether
// the kernel segments and coalesces or not, when it refuses segmentation at the first send, and
// when a small send buffer behind a slow queue makes it take only part of a batch.
#include "fecHostSocket.h"
#include "fecMessageHeader.h"
#include "fecPacket.h"
#include "fecRxBatch.h"
#include "fecTxBatch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxDatagram = 1200;
constexpr size_t kBufferBytes = 1216;
constexpr size_t kMaxPayload = kMaxDatagram - kFECDatagramOverhead;
constexpr int kDatagrams = 600;
// Explicit flushes come every this many datagrams, below the batch size.
constexpr int kFlushEvery = 16;

// Runs of full datagrams with a shorter last one, runs of equal middling ones, lone short and
// empty ones.
size_t payloadOf(int i)
{
   if (i % 13 == 0) {
      return 0;
   }
   const int k = i % 20;
   return k >= 10 && k < 14 ? 600 : k == 14 ? 100 : kMaxPayload;
}

uint8_t byteOf(int i, size_t k)
{
   return static_cast<uint8_t>(i * 31 + static_cast<int>(k));
}

struct Case {
   const char *name;
   bool coalescing;         // the receiver asks for coalesced runs
   bool refuseSegmentation; // the sender's segmented sends fail (no UDP checksum)
   bool throttled;          // a small send buffer behind a slow queue on the loopback
};

class FECBatchTest : public ::testing::TestWithParam<Case> {};

// Datagrams the kernel dropped by its own counts: the loopback backlogs of every CPU (shared by
// all network namespaces, so other programs' floods count) and this namespace's UDP errors.
uint64_t kernelDrops()
{
   uint64_t drops = 0;
   std::ifstream softnet("/proc/net/softnet_stat");
   for (std::string line; std::getline(softnet, line);) {
      std::istringstream fields(line);
      std::string processed, dropped;
      if (fields >> processed >> dropped) {
         drops += std::stoull(dropped, nullptr, 16);
      }
   }
   std::ifstream snmp("/proc/net/snmp");
   std::string names, values;
   while (std::getline(snmp, names) && std::getline(snmp, values)) {
      if (names.rfind("Udp:", 0) != 0) {
         continue;
      }
      std::istringstream n(names), v(values);
      std::string name, value;
      while (n >> name && v >> value) {
         if (name == "InErrors" || name == "RcvbufErrors" || name == "SndbufErrors") {
            drops += std::stoull(value);
         }
      }
   }
   return drops;
}

struct Receiver {
   std::vector<int> order;
   bool intact = true;
};

void checkArrival(void *context, const FECRxBatch::Message &, uint8_t **buffer, size_t length)
{
   auto *r = static_cast<Receiver *>(context);
   uint32_t seq;
   memcpy(&seq, *buffer, sizeof seq);
   const int i = static_cast<int>(seq);
   r->order.push_back(i);
   if (i < 0 || i >= kDatagrams || length != kFECDatagramOverhead + payloadOf(i)) {
      r->intact = false;
      return;
   }
   for (size_t k = 0; k < payloadOf(i); k++) {
      r->intact = r->intact && (*buffer)[kFECDatagramOverhead + k] == byteOf(i, k);
   }
   for (size_t k = length; k < kBufferBytes; k++) {
      r->intact = r->intact && (*buffer)[k] == 0;
   }
}

TEST_P(FECBatchTest, EveryDatagramArrivesOnceInOrder)
{
   const Case &c = GetParam();
   if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no private network namespace (needs root)";
   }
   ASSERT_EQ(system("ip link set lo up"), 0);
   // One CPU sends and receives: the loopback queues per CPU, and a sender that moves between
   // CPUs can see its datagrams overtake each other there.
   cpu_set_t one;
   CPU_ZERO(&one);
   CPU_SET(sched_getcpu(), &one);
   ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
   if (c.throttled &&
       system("tc qdisc add dev lo root tbf rate 40mbit burst 16kb latency 2s") != 0) {
      GTEST_SKIP() << "no token bucket queue on this kernel";
   }
   sockaddr_in at = {};
   at.sin_family = AF_INET;
   at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   const int rfd = FECHostSocket_Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, -1);
   const int sfd = FECHostSocket_Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, -1);
   ASSERT_GE(rfd, 0);
   ASSERT_GE(sfd, 0);
   ASSERT_EQ(bind(rfd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
   socklen_t atLength = sizeof at;
   ASSERT_EQ(getsockname(rfd, reinterpret_cast<sockaddr *>(&at), &atLength), 0);
   const int big = 8 << 20;
   ASSERT_EQ(setsockopt(rfd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
   if (c.coalescing) {
      ASSERT_TRUE(FECHostSocket_EnableCoalescing(rfd));
   }
   if (c.refuseSegmentation) {
      const int on = 1;
      ASSERT_EQ(setsockopt(sfd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
   }
   if (c.throttled) {
      const int small = 4096;
      ASSERT_EQ(setsockopt(sfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
   }

   FECPacketPool *pool = FECPacketPool_Create(kBufferBytes, 64);
   ASSERT_NE(pool, nullptr);
   FECRxBatch rx(kMaxDatagram, kBufferBytes);
   struct Cleanup {
      FECRxBatch &rx;
      FECPacketPool *pool;
      int sfd, rfd;
      ~Cleanup()
      {
         rx.Release(pool);
         FECPacketPool_Destroy(pool);
         close(sfd);
         close(rfd);
      }
   } cleanup{rx, pool, sfd, rfd};
   const uint64_t dropsBefore = kernelDrops();
   Receiver received;
   auto drain = [&](int waitMs) {
      pollfd p = {rfd, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) {
         return;
      }
      while (rx.Read(rfd, pool, checkArrival, &received) >= 0) {
      }
   };

   // Each payload is borrowed and scribbled over after the flush that follows it: what the kernel
   // did not take must have been copied.
   std::vector<std::vector<uint8_t>> payloads(kDatagrams);
   FECTxBatch tx(kMaxDatagram);
   const FECTxTarget to = {sfd, reinterpret_cast<const sockaddr *>(&at), atLength, nullptr, -1};
   int appended = 0, scribbled = 0, refusals = 0;
   auto flush = [&] {
      const bool all = tx.Flush();
      for (; scribbled < appended; scribbled++) {
         std::fill(payloads[scribbled].begin(), payloads[scribbled].end(), 0xEE);
      }
      return all;
   };
   for (int tries = 0; appended < kDatagrams && tries < 100000; tries++) {
      const int i = appended;
      uint8_t head[kFECDatagramOverhead] = {};
      const uint32_t seq = static_cast<uint32_t>(i);
      memcpy(head, &seq, sizeof seq);
      payloads[i].resize(payloadOf(i));
      for (size_t k = 0; k < payloads[i].size(); k++) {
         payloads[i][k] = byteOf(i, k);
      }
      if (!tx.Append(to, head, payloads[i].data(), payloads[i].size(), true)) {
         refusals++;
         drain(5);
         flush();
         continue;
      }
      appended++;
      if (appended % kFlushEvery == 0 && !flush()) {
         refusals++;
      }
   }
   for (int tries = 0; !flush() && tries < 10000; tries++) {
      drain(5);
   }
   EXPECT_TRUE(tx.Empty());
   for (int quiet = 0; static_cast<int>(received.order.size()) < kDatagrams && quiet < 200;) {
      const size_t before = received.order.size();
      drain(10);
      quiet = received.order.size() == before ? quiet + 1 : 0;
   }

   ASSERT_EQ(appended, kDatagrams);
   EXPECT_TRUE(received.intact);
   if (static_cast<int>(received.order.size()) < kDatagrams) {
      const uint64_t drops = kernelDrops() - dropsBefore;
      if (drops > 0) {
         GTEST_SKIP() << "the kernel dropped " << drops << " datagrams on the way; "
                      << received.order.size() << " of " << kDatagrams << " arrived";
      }
   }
   ASSERT_EQ(static_cast<int>(received.order.size()), kDatagrams);
   for (int i = 0; i < kDatagrams; i++) {
      ASSERT_EQ(received.order[i], i) << "at " << i;
   }
   EXPECT_EQ(tx.DatagramsSent(), static_cast<uint64_t>(kDatagrams));
   if (c.refuseSegmentation) {
      EXPECT_FALSE(tx.SegmentationOffload());
   } else {
      EXPECT_TRUE(tx.SegmentationOffload());
   }
   if (c.throttled) {
      EXPECT_GT(refusals, 0) << "the kernel took every batch whole";
   } else {
      // Batched: about one system call per flush (a refused segmentation costs one or two more).
      EXPECT_LE(tx.SendCalls(), static_cast<uint64_t>(kDatagrams / kFlushEvery + 4));
   }
}

const Case kCases[] = {
    {"segmentedAndCoalesced", true, false, false},
    {"segmentedToSingleReads", false, false, false},
    {"segmentationRefused", true, true, false},
    {"partialBatches", true, false, true},
    {"partialBatchesUnsegmented", false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Paths, FECBatchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) {
                            return std::string(p.param.name);
                         });

} // namespace
