// The lossy link holds the round trip and the loss rate it is set to, within 10 %, for datagrams
// and for a TCP handshake.
#include "lossyLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kEchoPort = 8601;
constexpr uint16_t kSinkPort = 8602;
constexpr uint16_t kTcpPort = 8603;

struct Case {
   double oneWayS;
   double loss;
};

class LossyLinkTest : public ::testing::TestWithParam<Case> {};

sockaddr_in at(const LossyLink &link, LossyLink::End end, uint16_t port)
{
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr = link.Address(end);
   a.sin_port = htons(port);
   return a;
}

// A socket of type made inside end, bound to port there when port is not 0.
int socketAt(const LossyLink &link, LossyLink::End end, int type, uint16_t port)
{
   LossyLink::Inside inside(link, end);
   if (!inside.Entered()) {
      return -1;
   }
   const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
   if (fd >= 0 && port != 0) {
      const sockaddr_in a = at(link, end, port);
      if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
         close(fd);
         return -1;
      }
   }
   return fd;
}

bool readable(int fd, int ms)
{
   pollfd p = {fd, POLLIN, 0};
   return poll(&p, 1, ms) == 1;
}

TEST_P(LossyLinkTest, RoundTripAndLossAsSet)
{
   const Case c = GetParam();
   LossyLink::Settings settings;
   settings.oneWayDelayS = c.oneWayS;
   settings.lossRate = c.loss;
   LossyLink link(settings);
   if (!link.Ready()) {
      GTEST_SKIP() << link.Error();
   }
   const int echo = socketAt(link, LossyLink::kFar, SOCK_DGRAM, kEchoPort);
   const int sink = socketAt(link, LossyLink::kFar, SOCK_DGRAM, kSinkPort);
   const int near = socketAt(link, LossyLink::kNear, SOCK_DGRAM, 0);
   ASSERT_GE(echo, 0);
   ASSERT_GE(sink, 0);
   ASSERT_GE(near, 0);
   // Room for every datagram of the loss count, so that a reader slowed by a busy machine drops
   // none of them.
   const int big = 32 << 20;
   ASSERT_EQ(setsockopt(sink, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);

   std::atomic<bool> stop{false};
   std::thread echoer([&] {
      char b[256];
      sockaddr_in from;
      while (!stop) {
         socklen_t len = sizeof from;
         if (!readable(echo, 20)) {
            continue;
         }
         const ssize_t n =
             recvfrom(echo, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&from), &len);
         if (n > 0) {
            sendto(echo, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
         }
      }
   });

   // Round trips of single datagrams, one at a time (a lost one times out).
   const sockaddr_in echoAt = at(link, LossyLink::kFar, kEchoPort);
   std::vector<double> rtts;
   for (int i = 0; i < 60; i++) {
      const auto t0 = Clock::now();
      sendto(near, &i, sizeof i, 0, reinterpret_cast<const sockaddr *>(&echoAt), sizeof echoAt);
      int back = -1;
      while (readable(near, 200) && recv(near, &back, sizeof back, 0) > 0 && back != i) {
      }
      if (back == i) {
         rtts.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }
   }
   ASSERT_GE(rtts.size(), 40u);
   // Scheduling on a busy machine only adds to a round trip: none comes back early, and the
   // quickest tenth shows the delay as set.
   std::sort(rtts.begin(), rtts.end());
   EXPECT_GE(rtts.front(), 0.95 * 2 * c.oneWayS);
   EXPECT_NEAR(rtts[rtts.size() / 10], 2 * c.oneWayS, 0.1 * 2 * c.oneWayS);

   // One way, many datagrams, paced by what the relay has taken in, so that no queue on the way
   // (the device's, the receiving stack's backlog) overflows however busy the machine is.
   constexpr int kSent = 60000;
   constexpr int kInFlight = 400;
   std::atomic<int> got{0};
   std::thread reader([&] {
      char b[256];
      const auto end = Clock::now() + std::chrono::seconds(20);
      while (got < kSent && Clock::now() < end && readable(sink, 500)) {
         while (recv(sink, b, sizeof b, MSG_DONTWAIT) > 0) {
            got++;
         }
      }
   });
   const sockaddr_in sinkAt = at(link, LossyLink::kFar, kSinkPort);
   char payload[64] = {};
   const auto taken = [&] {
      const LossyLink::Counts n = link.Count(LossyLink::kNear);
      return n.forwarded + n.lost + n.overflowed;
   };
   const uint64_t before = taken();
   const auto sendEnd = Clock::now() + std::chrono::seconds(20);
   for (int i = 0; i < kSent && Clock::now() < sendEnd; i++) {
      while (i - static_cast<int64_t>(taken() - before) >= kInFlight && Clock::now() < sendEnd) {
         std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      sendto(near, payload, sizeof payload, 0, reinterpret_cast<const sockaddr *>(&sinkAt),
             sizeof sinkAt);
   }
   reader.join();
   const double lost = 1.0 - static_cast<double>(got) / kSent;
   EXPECT_NEAR(lost, c.loss, 0.1 * c.loss);
   EXPECT_EQ(link.Count(LossyLink::kNear).overflowed, 0u);

   // A TCP handshake takes one round trip (when its SYN is not lost).
   if (c.loss == 0) {
      const int listener = socketAt(link, LossyLink::kFar, SOCK_STREAM, kTcpPort);
      ASSERT_EQ(listen(listener, 8), 0);
      const sockaddr_in tcpAt = at(link, LossyLink::kFar, kTcpPort);
      // The quickest of a few: a busy machine only adds to a handshake's time.
      double quickest = 1e9;
      for (int k = 0; k < 5; k++) {
         const int client = socketAt(link, LossyLink::kNear, SOCK_STREAM, 0);
         const auto t0 = Clock::now();
         ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr *>(&tcpAt), sizeof tcpAt), 0);
         quickest = std::min(quickest, std::chrono::duration<double>(Clock::now() - t0).count());
         close(client);
         const int accepted = accept(listener, nullptr, nullptr);
         close(accepted);
      }
      EXPECT_NEAR(quickest, 2 * c.oneWayS, 0.1 * 2 * c.oneWayS);
      close(listener);
   }
   stop = true;
   echoer.join();
   close(echo);
   close(sink);
   close(near);
}

INSTANTIATE_TEST_SUITE_P(Settings, LossyLinkTest,
                         ::testing::Values(Case{0.010, 0}, Case{0.010, 0.01}, Case{0.010, 0.05},
                                           Case{0.025, 0.05}));

} // namespace
