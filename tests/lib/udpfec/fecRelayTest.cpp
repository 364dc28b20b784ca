// Tolm sockets through a user-space UDP relay of the test that drops or delays datagrams by rule:
// lost repairs, a lost window of data, lost SYNs and FINs, outages, and statistics that follow the
// injected loss and delay.
#include "fecHost.h"
#include "fecSocket.h"
#include "fecSocketInt.h"
#include "loopbackV4.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool kThreadsReady = (VThread_Init("main"), true);

// One datagram as the rule sees it.
struct Seen {
   bool up; // client to server
   FECMessageHeader h;
   size_t length;
   double sinceStart;
};

// Forwards between a client-facing and a server-facing UDP socket; drop(seen) decides each
// datagram, delaySeconds holds every one back that long.
class Relay {
 public:
   Relay(uint16_t serverPort, std::function<bool(const Seen &)> drop, double delaySeconds = 0,
         double jitterSeconds = 0, bool duplicate = false)
       : dropRule(std::move(drop)), delay(delaySeconds), jitter(jitterSeconds), twice(duplicate)
   {
      front = bound(&frontAddr);
      back = bound(nullptr);
      server = LoopbackV4(serverPort);
      start = Clock::now();
      worker = std::thread([this] { run(); });
   }
   ~Relay()
   {
      stop = true;
      worker.join();
      close(front);
      close(back);
   }
   uint16_t port() const { return ntohs(frontAddr.sin_port); }
   int dropped() const { return droppedCount; }

 private:
   static int bound(sockaddr_in *out)
   {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      // Room for bursts: the relay itself should lose nothing.
      const int bytes = 8 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
      sockaddr_in a;
      BindLoopbackV4(fd, out != nullptr ? out : &a);
      return fd;
   }
   struct Pending {
      Clock::time_point at;
      bool up;
      std::vector<uint8_t> bytes;
   };
   void run()
   {
      std::deque<Pending> queue;
      // Bounded by the owner's lifetime; every wait is at most 1 ms.
      while (!stop) {
         pollfd p[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
         poll(p, 2, 1);
         for (int side = 0; side < 2; side++) {
            uint8_t buf[4096];
            sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n;
            while ((n = recvfrom(side == 0 ? front : back, buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr *>(&from), &len)) > 0) {
               const bool up = side == 0;
               if (up) {
                  client = from;
               }
               Seen seen = {up,
                            {},
                            static_cast<size_t>(n),
                            std::chrono::duration<double>(Clock::now() - start).count()};
               if (n >= static_cast<ssize_t>(kFECDatagramOverhead)) {
                  FECMessageHeader_Decode(buf + kFECTrailerBytes, kFECHeaderBytes, &seen.h);
               }
               if (dropRule(seen)) {
                  droppedCount++;
               } else {
                  for (int copy = 0; copy < (twice ? 2 : 1); copy++) {
                     const double wait = delay + jitter * (rng() % 1000) / 1000.0;
                     const Pending d = {Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(wait)),
                                        up, std::vector<uint8_t>(buf, buf + n)};
                     // Kept in due order: jitter reorders datagrams.
                     auto at = std::upper_bound(
                         queue.begin(), queue.end(), d,
                         [](const Pending &x, const Pending &y) { return x.at < y.at; });
                     queue.insert(at, d);
                  }
               }
               len = sizeof from;
            }
         }
         while (!queue.empty() && queue.front().at <= Clock::now()) {
            const Pending &d = queue.front();
            if (d.up) {
               sendto(back, d.bytes.data(), d.bytes.size(), 0,
                      reinterpret_cast<const sockaddr *>(&server), sizeof server);
            } else {
               sendto(front, d.bytes.data(), d.bytes.size(), 0,
                      reinterpret_cast<const sockaddr *>(&client), sizeof client);
            }
            queue.pop_front();
         }
      }
   }

   std::function<bool(const Seen &)> dropRule;
   double delay;
   double jitter;
   bool twice;
   std::mt19937 rng{17};
   int front = -1, back = -1;
   sockaddr_in frontAddr = {}, server = {}, client = {};
   Clock::time_point start;
   std::atomic<bool> stop{false};
   std::atomic<int> droppedCount{0};
   std::thread worker;
};

class FECRelayTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      host = FECHost_Create("fecHost");
      ASSERT_TRUE(FECHost_StartPollThread(host, "fecHostThread"));
      listener = FECSocket_Create(host, true, 0, nullptr, 0, nullptr);
      sockaddr_storage ss = loop();
      ASSERT_EQ(FECSocket_Listen(listener, &ss, 1, 0), 0);
      sockaddr_in bound;
      socklen_t len = sizeof bound;
      FECSocket_GetLocalAddr(listener, reinterpret_cast<sockaddr *>(&bound), &len);
      serverPort = ntohs(bound.sin_port);
   }
   void TearDown() override
   {
      for (FECSocket *s : {client, child}) {
         if (s != nullptr) {
            FECSocketLock(s);
            if (s->state != FEC_CLOSED) {
               FECSocketRSTClose(s, "test");
            }
            FECSocketUnlock(s);
            FECSocket_Close(s);
         }
      }
      relay.reset();
      FECSocket_Close(listener);
      FECHost_StopPollThread(host);
      FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
      FECHost_Destroy(host);
   }
   static sockaddr_storage loop()
   {
      sockaddr_storage ss = {};
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return ss;
   }
   void connect(std::function<bool(const Seen &)> drop, double delay = 0, double jitter = 0,
                bool duplicate = false)
   {
      relay = std::make_unique<Relay>(serverPort, std::move(drop), delay, jitter, duplicate);
      client = FECSocket_Create(host, false, 1, nullptr, 0, nullptr);
      sockaddr_storage ss = loop();
      ASSERT_EQ(FECSocket_Connect(client, &ss, 1, relay->port(), -1), 0);
      const auto deadline = Clock::now() + 10s;
      while (FECSocket_Accept(listener, &child) != 0 && Clock::now() < deadline) {
         std::this_thread::sleep_for(1ms);
      }
      ASSERT_NE(child, nullptr);
      while (FECSocket_GetState(client) != FEC_ESTABLISHED && Clock::now() < deadline) {
         std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(FECSocket_GetState(client), FEC_ESTABLISHED);
   }
   // Sends bytes from client to child; true when all arrived in order within the time.
   bool transfer(size_t bytes, std::chrono::seconds limit = 30s)
   {
      std::mt19937 rng(static_cast<unsigned>(bytes));
      std::vector<uint8_t> data(bytes), got;
      for (auto &b : data) {
         b = static_cast<uint8_t>(rng());
      }
      size_t sent = 0;
      static uint8_t buf[1 << 16];
      const auto deadline = Clock::now() + limit;
      while (got.size() < bytes && Clock::now() < deadline) {
         int err;
         ssize_t n;
         if (sent < bytes &&
             (n = FECSocket_Send(client, data.data() + sent, bytes - sent, &err)) > 0) {
            sent += static_cast<size_t>(n);
         }
         while ((n = FECSocket_Recv(child, buf, sizeof buf)) > 0) {
            got.insert(got.end(), buf, buf + n);
         }
         std::this_thread::sleep_for(200us);
      }
      return got == data;
   }

   FECHost *host = nullptr;
   FECSocket *listener = nullptr, *client = nullptr, *child = nullptr;
   uint16_t serverPort = 0;
   std::unique_ptr<Relay> relay;
};

TEST_F(FECRelayTest, AllRepairsLostStillExact)
{
   connect([](const Seen &s) { return s.h.count >= 2; });
   EXPECT_TRUE(transfer(2 << 20));
}

TEST_F(FECRelayTest, LostWindowOfDataIsRebuiltFromRepairs)
{
   // 5 ms each way lets the receiver grant a window wide enough for repairs over many packets.
   auto data = std::make_shared<std::atomic<int>>(0);
   connect(
       [data](const Seen &s) {
          if (s.up && s.h.count == 1) {
             const int i = (*data)++;
             return i >= 300 && i < 340;
          }
          return false;
       },
       0.005);
   EXPECT_TRUE(transfer(2 << 20));
   EXPECT_EQ(relay->dropped(), 40);
}

TEST_F(FECRelayTest, ReorderedDatagramsStillExact)
{
   connect([](const Seen &) { return false; }, 0.002, 0.004);
   EXPECT_TRUE(transfer(4 << 20));
}

// Every datagram twice: the packet-number bitmap drops the copies before they are processed.
TEST_F(FECRelayTest, DuplicatedDatagramsStillExact)
{
   connect([](const Seen &) { return false; }, 0, 0, true);
   EXPECT_TRUE(transfer(4 << 20));
}

TEST_F(FECRelayTest, FirstTwoSynsDropped)
{
   auto syns = std::make_shared<std::atomic<int>>(0);
   connect([syns](const Seen &s) { return s.up && (s.h.flags & FEC_FLAG_SYN) && (*syns)++ < 2; });
   EXPECT_GE(relay->dropped(), 2);
   EXPECT_TRUE(transfer(100000));
}

TEST_F(FECRelayTest, LostFinStillCloses)
{
   auto fins = std::make_shared<std::atomic<int>>(0);
   connect([fins](const Seen &s) { return (s.h.flags & FEC_FLAG_FIN) && (*fins)++ < 1; });
   ASSERT_TRUE(transfer(50000));
   FECSocketLock(client);
   FECSocketAddRef(client);
   FECSocketUnlock(client);
   FECSocket_Close(client);
   const auto deadline = Clock::now() + 10s;
   while (FECSocket_GetState(child) != FEC_CLOSE_WAIT && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
   }
   EXPECT_EQ(FECSocket_GetState(child), FEC_CLOSE_WAIT);
   EXPECT_GE(fins->load(), 2);
}

TEST_F(FECRelayTest, FiveSecondOutageIsSurvived)
{
   // Five seconds of silence from the 2000th upstream datagram on, in the middle of the stream.
   struct Outage {
      std::atomic<int> upCount{0};
      std::atomic<double> start{-1};
   };
   auto outage = std::make_shared<Outage>();
   connect([outage](const Seen &s) {
      if (s.up && ++outage->upCount == 2000) {
         outage->start = s.sinceStart;
      }
      return outage->start >= 0 && s.sinceStart - outage->start < 5.0;
   });
   EXPECT_TRUE(transfer(4 << 20, 60s));
   EXPECT_GT(relay->dropped(), 0);
   EXPECT_EQ(FECSocket_GetState(client), FEC_ESTABLISHED);
}

TEST_F(FECRelayTest, LastingOutageTimesOutBothEnds)
{
   auto blackout = std::make_shared<std::atomic<bool>>(false);
   connect([blackout](const Seen &) { return blackout->load(); });
   *blackout = true;
   int err;
   ASSERT_EQ(FECSocket_Send(client, "x", 1, &err), 1);
   ASSERT_EQ(FECSocket_Send(child, "y", 1, &err), 1);
   const auto start = Clock::now();
   const auto deadline = start + 30s;
   while ((FECSocket_GetState(client) != FEC_CLOSED || FECSocket_GetState(child) != FEC_CLOSED) &&
          Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
   }
   const double took = std::chrono::duration<double>(Clock::now() - start).count();
   EXPECT_EQ(FECSocket_GetState(client), FEC_CLOSED);
   EXPECT_EQ(FECSocket_GetState(child), FEC_CLOSED);
   EXPECT_EQ(FECSocket_GetErrno(client), ETIMEDOUT);
   EXPECT_EQ(FECSocket_GetErrno(child), ETIMEDOUT);
   EXPECT_LT(took, 20.0);
}

TEST_F(FECRelayTest, NetworkStatsFollowLossAndDelay)
{
   // The rule runs on the relay's thread only.
   auto rng = std::make_shared<std::mt19937>(4);
   connect([rng](const Seen &s) { return s.up && s.h.count >= 1 && (*rng)() % 100 < 5; }, 0.015);
   ASSERT_TRUE(transfer(4 << 20, 60s));
   uint32_t capacity = 0, rtt = 0, inflight = 0;
   int32_t rttVar = 0, queued = 0;
   double loss = -1;
   FECSocket_GetNetworkStats(client, &capacity, &rtt, &rttVar, &queued, &inflight, &loss);
   EXPECT_GE(rtt, 28u); // 15 ms each way
   EXPECT_LT(rtt, 200u);
   EXPECT_GT(loss, 2.0);
   EXPECT_LT(loss, 12.0);
   EXPECT_GT(capacity, 0u);
}

} // namespace
