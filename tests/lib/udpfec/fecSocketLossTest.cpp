// Tolm sockets through a lossy path: a private network namespace whose loopback drops a share of
// the UDP datagrams at random (nftables "numgen random"; this kernel has no netem). Both
// directions must arrive byte-exact; the table prints goodput, packets rebuilt from repairs and
// repairs sent from the retransmit timer. Then a loss placed on purpose: the acknowledgements that
// reopen a closed window.
#include "fecHost.h"
#include "fecSocket.h"
#include "fecSocketInt.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const bool kThreadsReady = (VThread_Init("main"), true);

struct LossCase {
   int percent;
   size_t bytes;
};

void PrintTo(const LossCase &c, std::ostream *os)
{
   *os << c.percent << "%";
}

// A host on the loopback of a network namespace of this test process only, and a connected pair
// of Tolm sockets on it.
class PrivateLoopback {
 protected:
   // False where this process cannot have a network namespace of its own.
   bool startHost()
   {
      if (unshare(CLONE_NEWNET) != 0) {
         return false;
      }
      // A segmented send leaves as one packet of up to 64 datagrams: the loopback splits it
      // before delivery (one segment per packet at most), and the drops come on input, one
      // datagram at a time as on a real path, not whole batches.
      EXPECT_EQ(system("ip link set lo up && ip link set dev lo gso_max_segs 1"), 0);
      host = FECHost_Create("fecHost");
      EXPECT_TRUE(FECHost_StartPollThread(host, "fecHostThread"));
      return true;
   }
   void stopHost()
   {
      if (host != nullptr) {
         FECHost_StopPollThread(host);
         FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
         FECHost_Destroy(host);
      }
   }
   // The listener, the connecting socket and the accepted one (the test fails when none comes
   // in within 60 s).
   void connectPair()
   {
      listener = FECSocket_Create(host, true, 0, nullptr, 0, nullptr);
      sockaddr_storage ss = {};
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(FECSocket_Listen(listener, &ss, 1, 0), 0);
      client = FECSocket_Create(host, false, 1, nullptr, 0, nullptr);
      ASSERT_EQ(FECSocket_Connect(client, &ss, 1, localPort(listener), -1), 0);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (FECSocket_Accept(listener, &child) != 0 &&
             std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(1ms);
      }
      ASSERT_NE(child, nullptr);
   }
   void closePair()
   {
      for (FECSocket *x : {client, child}) {
         FECSocketLock(x);
         FECSocketRSTClose(x, "test");
         FECSocketUnlock(x);
         FECSocket_Close(x);
      }
      FECSocket_Close(listener);
   }
   // Offers s what of data is not sent yet; true when it took some.
   static bool feed(FECSocket *s, const std::vector<uint8_t> &data, size_t *sent)
   {
      int err;
      const ssize_t n = *sent < data.size()
                            ? FECSocket_Send(s, data.data() + *sent, data.size() - *sent, &err)
                            : 0;
      if (n > 0) {
         *sent += static_cast<size_t>(n);
      }
      return n > 0;
   }
   // Appends what s has to read; true when it had some.
   static bool drain(FECSocket *s, std::vector<uint8_t> *got)
   {
      static uint8_t buf[1 << 16];
      bool any = false;
      for (ssize_t n; (n = FECSocket_Recv(s, buf, sizeof buf)) > 0; any = true) {
         got->insert(got->end(), buf, buf + n);
      }
      return any;
   }
   static uint16_t localPort(FECSocket *s)
   {
      sockaddr_in bound = {};
      socklen_t len = sizeof bound;
      EXPECT_EQ(FECSocket_GetLocalAddr(s, reinterpret_cast<sockaddr *>(&bound), &len), 0);
      return ntohs(bound.sin_port);
   }
   FECHost *host = nullptr;
   FECSocket *listener = nullptr, *client = nullptr, *child = nullptr;
};

class FECSocketLossTest : public ::testing::TestWithParam<LossCase>, public PrivateLoopback {
 protected:
   void SetUp() override
   {
      if (!startHost()) {
         GTEST_SKIP() << "no private network namespace (needs root)";
      }
      const int p = GetParam().percent;
      if (p > 0) {
         const std::string rules =
             "nft add table inet loss && nft add chain inet loss in '{ type filter hook input "
             "priority 0 ; }' && nft add rule inet loss in meta l4proto udp numgen random mod "
             "100 lt " +
             std::to_string(p) + " drop";
         if (system(rules.c_str()) != 0) {
            GTEST_SKIP() << "nftables unavailable";
         }
      }
   }
   void TearDown() override { stopHost(); }
};

TEST_P(FECSocketLossTest, BothWaysExact)
{
   const LossCase &c = GetParam();
   ASSERT_NO_FATAL_FAILURE(connectPair());
   const auto deadline = std::chrono::steady_clock::now() + 60s;

   std::mt19937 rng(c.percent);
   std::vector<uint8_t> up(c.bytes), down(c.bytes);
   for (size_t i = 0; i < c.bytes; i++) {
      up[i] = static_cast<uint8_t>(rng());
      down[i] = static_cast<uint8_t>(rng() >> 8);
   }
   std::vector<uint8_t> gotUp, gotDown;
   gotUp.reserve(c.bytes);
   gotDown.reserve(c.bytes);
   size_t sentUp = 0, sentDown = 0;
   const auto began = std::chrono::steady_clock::now();
   while ((gotUp.size() < c.bytes || gotDown.size() < c.bytes) &&
          std::chrono::steady_clock::now() < deadline) {
      bool busy = feed(client, up, &sentUp);
      busy |= feed(child, down, &sentDown);
      busy |= drain(child, &gotUp);
      busy |= drain(client, &gotDown);
      if (!busy) {
         std::this_thread::sleep_for(200us);
      }
   }
   const bool incomplete = gotUp.size() != c.bytes || gotDown.size() != c.bytes;
   for (FECSocket *x : {client, child}) {
      if (!incomplete) {
         break;
      }
      FECSocketLock(x);
      printf("socket %u state %d una %u nxt %u peerHigh %u rcvNxt %u rcvBase %u readNxt %u "
             "peerUna %u rcvHigh %u rows %d inflight %d cwnd %d peerWnd %u cap %d queue %zu "
             "unsent %d rexmitCount %d\n",
             x->id, x->state, x->sndUna, x->sndNxt, x->sndPeerHigh, x->rcvNxt, x->rcvBase,
             x->readNxt, x->peerUna, x->rcvHigh,
             x->recvMatrix ? FECRecvMatrix_GetNrRows(x->recvMatrix) : -1, x->packets.inflight,
             FECSocketCwnd(x), x->peerWindow, x->windowCap, x->readBytes,
             FECSocketHaveUnsentData(x), x->rexmitCount);
      FECSocketUnlock(x);
   }
   const double seconds =
       std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
   ASSERT_EQ(gotUp.size(), c.bytes);
   ASSERT_EQ(gotDown.size(), c.bytes);
   EXPECT_TRUE(gotUp == up);
   EXPECT_TRUE(gotDown == down);
   FECSocketLock(child);
   FECRecvMatrixStats rs;
   FECRecvMatrix_GetStats(child->recvMatrix, &rs);
   const uint64_t rebuilt = rs.delivered - child->recvDataInnovative;
   FECSocketUnlock(child);
   FECSocketLock(client);
   const uint64_t timerRepairs = client->sentRepairTimeout;
   const uint64_t repairs = client->sentRepair, data = client->sentData;
   FECSocketUnlock(client);
   printf("loss %d%% (nftables numgen drop): %.1f MB/s each way, rebuilt %llu, repairs %llu of "
          "%llu data (%.1f%%), timer repairs %llu\n",
          c.percent, c.bytes / seconds / 1e6, static_cast<unsigned long long>(rebuilt),
          static_cast<unsigned long long>(repairs), static_cast<unsigned long long>(data),
          100.0 * repairs / std::max<uint64_t>(data, 1),
          static_cast<unsigned long long>(timerRepairs));
   if (c.percent > 0) {
      EXPECT_GT(rebuilt, 0u);
   }
   closePair();
}

INSTANTIATE_TEST_SUITE_P(Drops, FECSocketLossTest,
                         ::testing::Values(LossCase{0, 16 << 20}, LossCase{1, 16 << 20},
                                           LossCase{5, 8 << 20}, LossCase{10, 8 << 20},
                                           LossCase{20, 4 << 20}),
                         [](const ::testing::TestParamInfo<LossCase> &i) {
                            return "loss" + std::to_string(i.param.percent);
                         });

// A receiver that stops reading closes its window; when it reads again, the acknowledgement that
// reopens the window is lost. The sender, holding unsent data behind a window of 0 with nothing in
// flight, must probe past it rather than wait for an acknowledgement that never comes, and back
// off while the window stays closed.
class FECSocketWindowTest : public ::testing::Test, public PrivateLoopback {
 protected:
   void SetUp() override
   {
      if (!startHost()) {
         GTEST_SKIP() << "no private network namespace (needs root)";
      }
   }
   void TearDown() override { stopHost(); }
   // What read gives of s under its lock.
   template <typename Read> static auto locked(FECSocket *s, Read read)
   {
      FECSocketLock(s);
      const auto value = read(s);
      FECSocketUnlock(s);
      return value;
   }
};

TEST_F(FECSocketWindowTest, ALostWindowUpdateDoesNotStallTheSender)
{
   ASSERT_NO_FATAL_FAILURE(connectPair());
   auto deadline = std::chrono::steady_clock::now() + 10s;

   // More than the receiver's read queue, its window and the sender's buffers hold together.
   const size_t total = 6 << 20;
   std::vector<uint8_t> data(total);
   std::mt19937 rng(7);
   for (uint8_t &b : data) {
      b = static_cast<uint8_t>(rng());
   }
   size_t sent = 0;
   // The receiver does not read until both sides see its window closed.
   auto closed = [&] {
      return locked(
                 client,
                 [](FECSocket *s) { return s->peerWindow == 0 && FECSocketHaveUnsentData(s); }) &&
             locked(child, [](FECSocket *s) {
                return FECSeq_Diff(FECSeq_Add(s->readNxt, s->options.maxWindowSize), s->rcvNxt) ==
                       0;
             });
   };
   while (!closed() && std::chrono::steady_clock::now() < deadline) {
      feed(client, data, &sent);
      std::this_thread::sleep_for(1ms);
   }
   ASSERT_TRUE(closed());
   // While the window stays closed the probes that find it so back off: a handful in 300 ms, not
   // one per round trip.
   auto probes = [&] {
      return locked(client, [](FECSocket *s) { return s->sentData + s->sentRepair; });
   };
   const uint64_t before = probes();
   std::this_thread::sleep_for(300ms);
   EXPECT_LT(probes() - before, 20u);

   // Everything the receiver reads now reopens its window; the acknowledgements saying so are
   // dropped on their way to the sender.
   const std::string drop = "nft add table inet hold && nft add chain inet hold in '{ type filter "
                            "hook input priority 0 ; }' && nft add rule inet hold in udp dport " +
                            std::to_string(localPort(client)) + " drop";
   if (system(drop.c_str()) != 0) {
      GTEST_SKIP() << "nftables unavailable";
   }
   std::vector<uint8_t> got;
   got.reserve(total);
   deadline = std::chrono::steady_clock::now() + 10s;
   do {
      drain(child, &got);
   } while (!locked(child, [](FECSocket *s) { return s->readNxt == s->rcvNxt; }) &&
            std::chrono::steady_clock::now() < deadline);
   const size_t readWhileDropping = got.size();
   std::this_thread::sleep_for(100ms);
   ASSERT_EQ(system("nft delete table inet hold"), 0);

   deadline = std::chrono::steady_clock::now() + 10s;
   while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
      feed(client, data, &sent);
      if (!drain(child, &got)) {
         std::this_thread::sleep_for(200us);
      }
   }
   EXPECT_GT(readWhileDropping, size_t{1} << 20);
   ASSERT_EQ(got.size(), total);
   EXPECT_TRUE(got == data);
   closePair();
}

} // namespace
