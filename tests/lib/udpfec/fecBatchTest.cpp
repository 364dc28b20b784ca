// Batched datagram I/O between two UDP sockets on the loopback of a private network namespace:
// what FECTxBatch hands over arrives through FECRxBatch complete, in order and unchanged, whether
// the kernel segments and coalesces or not, when it refuses segmentation at the first send, when
// a small send buffer behind a slow queue makes it take only part of a batch, and when a flush
// holds a run longer than one segmented message carries.
#include "fecHostSocket.h"
#include "fecMessageHeader.h"
#include "fecPacket.h"
#include "fecRxBatch.h"
#include "fecTxBatch.h"
#include "segmentedSend.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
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
// With long runs: whole batches, each a run of full datagrams with a shorter last one, more
// than one segmented message holds.
constexpr int kLongRun = 64;
static_assert(kLongRun == FECTxBatch::kMaxDatagrams, "a long run fills the batch");
static_assert(kLongRun * kMaxDatagram > 65535, "a long run exceeds one segmented message");

// Runs of full datagrams with a shorter last one, runs of equal middling ones, lone short and
// empty ones; or long runs.
size_t payloadOf(int i, bool longRuns)
{
   if (longRuns) {
      return i % kLongRun == kLongRun - 1 ? 500 : kMaxPayload;
   }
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
   bool longRuns = false;   // flushes of whole batches of long runs (kLongRun)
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
   bool longRuns = false;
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
   if (i < 0 || i >= kDatagrams || length != kFECDatagramOverhead + payloadOf(i, r->longRuns)) {
      r->intact = false;
      return;
   }
   for (size_t k = 0; k < payloadOf(i, r->longRuns); k++) {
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
   received.longRuns = c.longRuns;
   const int flushEvery = c.longRuns ? kLongRun : kFlushEvery;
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
      payloads[i].resize(payloadOf(i, c.longRuns));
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
      if (appended % flushEvery == 0 && !flush()) {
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
      EXPECT_LE(tx.SendCalls(), static_cast<uint64_t>(kDatagrams / flushEvery + 4));
   }
}

// One read of a coalescing receiver meets single datagrams and coalesced runs in any order: runs
// behind the first message pass through the spill area, runs of full datagrams, runs with a
// shorter last one and runs of a middling size all arrive whole and in order, and ten queued
// singles take one call.
class FECRxBatchMixTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      if (unshare(CLONE_NEWNET) != 0) {
         GTEST_SKIP() << "no private network namespace (needs root)";
      }
      ASSERT_EQ(system("ip link set lo up"), 0);
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rfd = FECHostSocket_Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, -1);
      sfd = FECHostSocket_Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, -1);
      ASSERT_GE(rfd, 0);
      ASSERT_GE(sfd, 0);
      ASSERT_EQ(bind(rfd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
      socklen_t length = sizeof at;
      ASSERT_EQ(getsockname(rfd, reinterpret_cast<sockaddr *>(&at), &length), 0);
      const int big = 8 << 20;
      ASSERT_EQ(setsockopt(rfd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
      ASSERT_TRUE(FECHostSocket_EnableCoalescing(rfd));
      pool = FECPacketPool_Create(kBufferBytes, 64);
      ASSERT_NE(pool, nullptr);
   }
   void TearDown() override
   {
      rx.Release(pool);
      FECPacketPool_Destroy(pool);
      close(sfd);
      close(rfd);
   }
   // Datagram i of the given payload size, its index first.
   std::vector<uint8_t> datagram(int i, size_t payload)
   {
      std::vector<uint8_t> d(kFECDatagramOverhead + payload);
      const uint32_t seq = static_cast<uint32_t>(i);
      memcpy(d.data(), &seq, sizeof seq);
      for (size_t k = 0; k < payload; k++) {
         d[kFECDatagramOverhead + k] = byteOf(i, k);
      }
      sizes[i] = d.size();
      return d;
   }
   void single(int i, size_t payload)
   {
      const std::vector<uint8_t> d = datagram(i, payload);
      ASSERT_EQ(sendto(sfd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&at), sizeof at),
                static_cast<ssize_t>(d.size()));
   }
   // One segmented send of the payloads from index first on: the loopback hands it over whole.
   void run(int first, const std::vector<size_t> &payloads)
   {
      std::vector<uint8_t> bytes;
      for (size_t j = 0; j < payloads.size(); j++) {
         const std::vector<uint8_t> d = datagram(first + static_cast<int>(j), payloads[j]);
         bytes.insert(bytes.end(), d.begin(), d.end());
      }
      iovec iov = {bytes.data(), bytes.size()};
      const auto size = static_cast<uint16_t>(kFECDatagramOverhead + payloads[0]);
      ASSERT_EQ(SegmentedSend(sfd, at, &iov, 1, size), static_cast<ssize_t>(bytes.size()));
   }
   static void check(void *context, const FECRxBatch::Message &, uint8_t **buffer, size_t length)
   {
      auto *t = static_cast<FECRxBatchMixTest *>(context);
      uint32_t seq;
      memcpy(&seq, *buffer, sizeof seq);
      const int i = static_cast<int>(seq);
      t->order.push_back(i);
      if (t->sizes.count(i) == 0 || length != t->sizes[i]) {
         t->intact = false;
         return;
      }
      for (size_t k = kFECDatagramOverhead; k < length; k++) {
         t->intact = t->intact && (*buffer)[k] == byteOf(i, k - kFECDatagramOverhead);
      }
      for (size_t k = length; k < kBufferBytes; k++) {
         t->intact = t->intact && (*buffer)[k] == 0;
      }
   }
   int read(bool *more)
   {
      pollfd p = {rfd, POLLIN, 0};
      poll(&p, 1, 1000);
      return rx.Read(rfd, pool, check, this, FECRxBatch::kMessages, more);
   }

   sockaddr_in at = {};
   int rfd = -1, sfd = -1;
   FECPacketPool *pool = nullptr;
   FECRxBatch rx{kMaxDatagram, kBufferBytes};
   std::map<int, size_t> sizes;
   std::vector<int> order;
   bool intact = true;
};

TEST_F(FECRxBatchMixTest, SinglesAndCoalescedRunsInOneRead)
{
   single(0, 50);
   single(1, kMaxPayload);
   run(2, {kMaxPayload, kMaxPayload, kMaxPayload, kMaxPayload, kMaxPayload}); // spilled
   single(7, 0);
   run(8, {kMaxPayload, kMaxPayload, 300}); // a shorter last one
   run(11, {600, 600, 600, 600});           // a middling size: copied out
   single(15, 10);
   bool more = true;
   EXPECT_EQ(read(&more), 7);
   EXPECT_FALSE(more);
   EXPECT_TRUE(intact);
   std::vector<int> all(16);
   for (int i = 0; i < 16; i++) {
      all[i] = i;
   }
   EXPECT_EQ(order, all);

   // After a coalesced message a read asks for one message; a single then restores batching.
   order.clear();
   run(16, {kMaxPayload, kMaxPayload});
   single(18, 5);
   single(19, 5);
   EXPECT_EQ(read(&more), 1);
   EXPECT_TRUE(more);
   EXPECT_EQ(read(&more), 1);
   EXPECT_TRUE(more);
   EXPECT_EQ(read(&more), 1);
   EXPECT_TRUE(intact);
   EXPECT_EQ(order, (std::vector<int>{16, 17, 18, 19}));
}

TEST_F(FECRxBatchMixTest, QueuedSinglesTakeOneCallPerBatchOfMessages)
{
   constexpr int kQueued = 2 * FECRxBatch::kMessages + 5;
   for (int i = 0; i < kQueued; i++) {
      single(i, 100 + static_cast<size_t>(i));
   }
   std::vector<int> counts;
   bool more = true;
   for (int calls = 0; more && calls < 10; calls++) {
      counts.push_back(read(&more));
   }
   EXPECT_EQ(counts, (std::vector<int>{FECRxBatch::kMessages, FECRxBatch::kMessages, 5}));
   EXPECT_TRUE(intact);
   EXPECT_EQ(order.size(), static_cast<size_t>(kQueued));
}

const Case kCases[] = {
    {"segmentedAndCoalesced", true, false, false},
    {"segmentedToSingleReads", false, false, false},
    {"segmentationRefused", true, true, false},
    {"partialBatches", true, false, true},
    {"partialBatchesUnsegmented", false, true, true},
    {"longRunsSegmentedAndCoalesced", true, false, false, true},
    {"longRunsToSingleReads", false, false, false, true},
    {"longRunsSegmentationRefused", true, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Paths, FECBatchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) {
                            return std::string(p.param.name);
                         });

} // namespace
