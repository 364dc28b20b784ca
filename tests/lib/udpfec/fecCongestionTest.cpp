// The congestion controllers behind the socket's operation table. The loss-based one: scripted
// loss patterns on a bare socket with the window, threshold and pacing each must leave (slow
// start, the in-flight gate, additive growth steered by the queueing delay, loss timeouts and
// recovery, idle decay, the drain), and Tolm sockets running it through the lossy link at a 20 ms
// round trip with 0, 1 and 5 % loss, carrying every byte in order. BBR: the window's allowance
// for acknowledgements that arrive aggregated.
#include "fecHost.h"
#include "fecSocket.h"
#include "fecSocketInt.h"
#include "lossyLink.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool kThreadsReady = (VThread_Init("main"), true);

// 1200-byte datagrams: the threshold starts at 65535 / 1200.
constexpr double kStartThreshold = 54;

struct Event {
   enum Op { kSend, kAck, kRtt, kTimeout, kIdle, kReorder } op;
   double at; // seconds after the socket's creation
   int n = 0; // packets sent or acknowledged
   double rtt = 0;
};

Event send(double at, int n)
{
   return {Event::kSend, at, n};
}
Event ack(double at, int n)
{
   return {Event::kAck, at, n};
}
Event rtt(double at, double seconds)
{
   return {Event::kRtt, at, 0, seconds};
}
Event timeout(double at)
{
   return {Event::kTimeout, at};
}
Event idle(double at)
{
   return {Event::kIdle, at};
}
Event reorder(double at)
{
   return {Event::kReorder, at};
}

// A bare socket whose controller the events drive, at times after its creation.
class FECControllerTest : public ::testing::Test {
 protected:
   explicit FECControllerTest(void (*installController)(FECSocket *)) : install(installController)
   {
   }
   void SetUp() override
   {
      host = FECHost_Create("fecHost");
      s = FECSocket_Create(host, false, 1, nullptr, 0, nullptr);
      FECSocketLock(s);
      s->lastPacketNumber = s->initialPacketNumber = s->highestAcked = 100;
      t0 = FECHost_GetTime();
      install(s);
   }
   void TearDown() override
   {
      FECSocketCancelTimers(s);
      FECSocketUnlock(s);
      FECSocket_Close(s);
      FECHost_Destroy(host);
   }
   // Runs the events; the answers of idle timeouts go to idleAnswers.
   void run(const std::vector<Event> &events)
   {
      for (const Event &e : events) {
         const double now = t0 + e.at;
         switch (e.op) {
         case Event::kSend:
            for (int i = 0; i < e.n; i++) {
               s->lastPacketNumber++;
               s->packets.inflight++;
               s->cc->onPacketSent(s, 1200, now, now);
            }
            break;
         case Event::kAck: {
            s->packets.inflight -= e.n;
            recvCount = (recvCount + static_cast<uint32_t>(e.n)) & 0xffff;
            FECMessageHeader h = {};
            h.recvCount = recvCount;
            h.echo = s->lastPacketNumber;
            const FECBandwidthSample none;
            s->cc->onAck(s, e.n, 0, &h, &none, now);
            break;
         }
         case Event::kRtt:
            FECSocketUpdateRtt(s, e.rtt);
            s->cc->onRttSample(s, e.rtt, now);
            break;
         case Event::kTimeout:
            s->cc->onLossTimeout(s, now);
            break;
         case Event::kIdle:
            idleAnswers.push_back(s->cc->onIdle(s, now));
            break;
         case Event::kReorder:
            s->cc->onReordering(s, now);
            break;
         }
      }
   }
   int cwnd() { return s->cc->getCwnd(s); }
   int ssthresh() { return s->cc->getSsthresh(s); }

   void (*install)(FECSocket *);
   FECHost *host = nullptr;
   FECSocket *s = nullptr;
   double t0 = 0;
   uint32_t recvCount = 0;
   std::vector<bool> idleAnswers;
};

class FECCongestionOrigTest : public FECControllerTest {
 protected:
   FECCongestionOrigTest() : FECControllerTest(FECSocketCCOrig_Init) {}
};

class FECCongestionBBRTest : public FECControllerTest {
 protected:
   FECCongestionBBRTest() : FECControllerTest(FECSocketCCBBR_Init) {}
};

// A 1 ms path after a loss timeout puts BBR in PROBE_BW at 2.4 MB/s (2000 packets a second): BDP
// 2, a window of 6 before aggregation. Acknowledgements of `acked` packets every `everyS` add
// what each brings at once, up to the window they meet, so bursts widen the window step by step
// up to their size; at most 100 ms of the estimate counts, and STARTUP adds nothing.
TEST_F(FECCongestionBBRTest, TheWindowHoldsWhatAcknowledgementsBringAtOnce)
{
   const struct {
      const char *name;
      double rtt;
      bool probeBw;
      int acked;
      double everyS;
      int cwnd;
   } cases[] = {
       {"SteadyAcknowledgementsAddTheirOwnSize", 0.001, true, 2, 0.001, 8},
       {"BurstsOfThirtyAddThirty", 0.001, true, 30, 0.015, 36},
       // 50 ms: 40 packets a second, at most 4 packets of allowance.
       {"AtMost100msOfTheEstimate", 0.05, true, 30, 0.75, 10},
       {"StartupAddsNothing", 0.001, false, 30, 0.015, 7},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      FECSocketCCBBR_Init(s);
      s->haveRtt = false;
      run({rtt(0, c.rtt)});
      if (c.probeBw) {
         run({timeout(0.001)});
      }
      EXPECT_EQ(cwnd(), c.probeBw ? 6 : 2);
      uint32_t count = 0;
      for (int i = 0; i < 10; i++) {
         FECMessageHeader h = {};
         count += static_cast<uint32_t>(c.acked);
         h.recvCount = count & 0xffff;
         h.echo = s->lastPacketNumber;
         const FECBandwidthSample none;
         s->cc->onAck(s, c.acked, 0, &h, &none, t0 + 0.002 + i * c.everyS);
      }
      EXPECT_EQ(cwnd(), c.cwnd);
   }
}

TEST_F(FECCongestionOrigTest, NewSocketStartsWithWindowTwoAndPacesOneWindowPerRtt)
{
   EXPECT_EQ(cwnd(), 2);
   EXPECT_EQ(ssthresh(), kStartThreshold);
   // Before any sample the socket's starting srtt of 100 ms stands in.
   EXPECT_DOUBLE_EQ(s->cc->getPacingRate(s), (1200 - 48) * 2 / 0.1);
   EXPECT_DOUBLE_EQ(s->pacingRate, 20);
   EXPECT_DOUBLE_EQ(s->extraAllowance, 3); // the socket's own start: the first flight is 5
}

struct Pattern {
   const char *name;
   std::vector<Event> events;
   int cwnd, ssthresh;
   double window; // the unrounded window where it tells cases apart (0: not checked)
};

// A 20 ms path unless a case says otherwise. The first acknowledgement of a case starts the
// delivery-rate interval; cases that must not see a trend finish within its 50 ms.
const Pattern kPatterns[] = {
    {"SlowStartAddsOnePerAcknowledgedPacket",
     {rtt(0, 0.02), send(0, 2), ack(0.02, 2), send(0.02, 4), ack(0.04, 4)},
     8,
     54,
     8},
    {"AWindowTheSenderDoesNotFillStopsGrowing",
     {rtt(0, 0.02), send(0, 1), ack(0.02, 1), send(0.02, 1), ack(0.04, 1), send(0.04, 1),
      ack(0.06, 1)},
     2,
     54,
     2},
    // 53 acknowledgements take 2 past 54.6; then 1 / cwnd each.
    {"SlowStartEndsAtTheThreshold", {rtt(0, 0.02), send(0, 200), ack(0.01, 53)}, 55, 54, 55},
    {"AboveTheThresholdOnePacketPerWindow",
     {rtt(0, 0.02), send(0, 200), ack(0.01, 53), ack(0.02, 60)},
     56,
     54,
     56.0805},
    // The window takes 55 ms at 1000 packets a second, but RTT samples show no queue.
    {"ASlowRateWithoutRttGrowthIsNoQueue",
     {rtt(0, 0.02), send(0, 200), ack(0.001, 53), rtt(0.05, 0.02), ack(0.101, 100)},
     56,
     54,
     56.7894},
    // RTT samples of 47 ms, but 3000 packets a second carry the window in 18 ms.
    {"RttJitterWithoutASlowerRateIsNoQueue",
     {rtt(0, 0.02), send(0, 400), ack(0.001, 53), rtt(0.05, 0.047), ack(0.101, 300)},
     60,
     54,
     60.2087},
    // Both show a 32 ms round trip: 12 ms of queue over a 20 ms span is a trend of 0.6.
    {"AModerateQueueHoldsTheWindow",
     {rtt(0, 0.02), send(0, 200), ack(0.001, 53), rtt(0.05, 0.032), ack(0.101, 100)},
     55,
     54,
     55},
    // 27 ms of queue: the trend at 1.
    {"AQueueAboveThreeQuartersShrinksTheWindow",
     {rtt(0, 0.02), send(0, 200), ack(0.001, 53), rtt(0.05, 0.047), ack(0.101, 100)},
     53,
     54,
     53.1511},
    {"ReorderingKeepsTheQueueFromShrinkingTheWindow",
     {rtt(0, 0.02), send(0, 200), ack(0.001, 53), rtt(0.05, 0.047), reorder(0.05), ack(0.101, 100)},
     55,
     54,
     55},
    // Window 40: threshold half of min(54.6, 40); recovery sheds half a packet per
    // acknowledgement.
    {"TimeoutHalvesAndRecoveryShedsHalfAPacketPerAck",
     {rtt(0, 0.02), send(0, 100), ack(0.01, 38), timeout(0.02), ack(0.03, 10)},
     35,
     20,
     35},
    // Down at the threshold, but every acknowledgement is of packets sent before the timeout.
    {"RecoveryHoldsUntilAnAcknowledgementPassesItsPoint",
     {rtt(0, 0.02), send(0, 100), ack(0.01, 38), timeout(0.02), ack(0.03, 50), ack(0.04, 12)},
     20,
     20,
     20},
    // Past the point, at the threshold, not below the 12 in flight: growth again, 1/20 each.
    {"RecoveryEndsAndGrowthResumes",
     {rtt(0, 0.02), send(0, 100), ack(0.01, 38), timeout(0.02), ack(0.03, 50), send(0.03, 30),
      ack(0.04, 30), ack(0.05, 12)},
     20,
     20,
     20.5920},
    {"ASecondTimeoutHalvesTheThresholdAgain",
     {rtt(0, 0.02), send(0, 64), ack(0.01, 38), timeout(0.3), timeout(1.3)},
     40,
     10,
     40},
    // 200 ms: at least 8 packets after a timeout.
    {"TheThresholdKeepsOnePacketPer25msOfMinimumRtt",
     {rtt(0, 0.2), send(0, 20), ack(0.2, 8), timeout(1.2)},
     10,
     8,
     10},
    {"IdleDecaysWindowAndThresholdByAQuarter",
     {rtt(0, 0.02), send(0, 64), ack(0.01, 38), idle(1), idle(2)},
     22,
     22,
     22.5},
};

TEST_F(FECCongestionOrigTest, LossPatterns)
{
   for (const Pattern &p : kPatterns) {
      SCOPED_TRACE(p.name);
      FECSocketCCOrig_Init(s);
      s->haveRtt = false;
      s->packets.inflight = 0;
      recvCount = 0;
      run(p.events);
      EXPECT_EQ(cwnd(), p.cwnd);
      EXPECT_EQ(ssthresh(), p.ssthresh);
      // One window per smoothed RTT, with a quarter RTT (at least 10 ms) of it as allowance.
      const double window = s->cc->getPacingRate(s) / (1200 - 48) * s->srtt;
      EXPECT_NEAR(window, p.window, 1e-4);
      EXPECT_NEAR(s->pacingRate * s->srtt, window, 1e-9);
      EXPECT_NEAR(s->extraAllowance, std::max(1.0, std::max(0.01, s->srtt / 4) * s->pacingRate),
                  1e-9);
   }
}

TEST_F(FECCongestionOrigTest, IdleAnswersWhetherTheWindowIsAboveTwo)
{
   run({rtt(0, 0.02), send(0, 4), ack(0.01, 2), idle(1), idle(2), idle(3), idle(4)});
   // 4, then 3, 2.25, 2 and 2 again.
   EXPECT_EQ(idleAnswers, (std::vector<bool>{true, true, false, false}));
   EXPECT_EQ(cwnd(), 2);
   EXPECT_EQ(ssthresh(), 2);
}

TEST_F(FECCongestionOrigTest, AStandingQueueOfEightSecondsIsDrainedThenTheWindowComesBack)
{
   // A 1 s path that delivers 20 packets a second with 10 always in flight: no queue, and after
   // the first second a window the sender never fills, so only the drain changes it.
   run({rtt(0, 1.0), send(0, 63), ack(0.01, 53)});
   double drainedAt = 0;
   for (int i = 1; i < 100 && drainedAt == 0; i++) {
      const double at = i * 0.1;
      run({send(at, 2), ack(at, 2)});
      if (cwnd() == 4) {
         drainedAt = at;
      } else {
         EXPECT_EQ(cwnd(), 55) << at;
      }
   }
   EXPECT_GT(drainedAt, 7.95);
   EXPECT_LT(drainedAt, 8.25);
   run({ack(drainedAt, 5)}); // 5 in flight: still draining
   EXPECT_EQ(cwnd(), 4);
   run({ack(drainedAt + 0.1, 1)});
   EXPECT_EQ(cwnd(), 55);
}

// A count beyond what the packet ring can have in flight is taken as the ring's 2048: slow
// start to 54.6, then 1/cwnd each, about 83.7 (30000 at face value would give about 250).
TEST_F(FECCongestionOrigTest, AnAcknowledgementCountBeyondTheRingIsBounded)
{
   run({rtt(0, 0.02), send(0, 4000)});
   FECMessageHeader h = {};
   h.recvCount = 30000;
   h.echo = s->lastPacketNumber;
   const FECBandwidthSample none;
   s->cc->onAck(s, 30000, 0, &h, &none, t0 + 0.01);
   EXPECT_EQ(cwnd(), 83);
}

// Tolm through the lossy link with the loss-based controller on the sending side.
class FECCongestionOrigLinkTest : public ::testing::TestWithParam<double> {};

TEST_P(FECCongestionOrigLinkTest, CarriesEveryByteInOrder)
{
   LossyLink::Settings settings;
   settings.oneWayDelayS = 0.010;
   settings.lossRate = GetParam();
   LossyLink link(settings);
   if (!link.Ready()) {
      GTEST_SKIP() << link.Error();
   }
   FECHost *host = FECHost_Create("fecHost");
   ASSERT_TRUE(FECHost_StartPollThread(host, "fecHostThread"));
   sockaddr_storage ss = {};
   auto *a = reinterpret_cast<sockaddr_in *>(&ss);
   a->sin_family = AF_INET;
   a->sin_addr = link.Address(LossyLink::kFar);
   FECSocket *listener = FECSocket_Create(host, true, 0, nullptr, 0, nullptr);
   sockaddr_in bound = {};
   {
      LossyLink::Inside far(link, LossyLink::kFar);
      ASSERT_TRUE(far.Entered());
      ASSERT_EQ(FECSocket_Listen(listener, &ss, 1, 0), 0);
      socklen_t len = sizeof bound;
      ASSERT_EQ(FECSocket_GetLocalAddr(listener, reinterpret_cast<sockaddr *>(&bound), &len), 0);
   }
   FECSocket *client = FECSocket_Create(host, false, 1, nullptr, 0, nullptr);
   {
      LossyLink::Inside near(link, LossyLink::kNear);
      ASSERT_TRUE(near.Entered());
      ASSERT_EQ(FECSocket_Connect(client, &ss, 1, ntohs(bound.sin_port), -1), 0);
   }
   FECSocketLock(client);
   FECSocketCCOrig_Init(client);
   FECSocketUnlock(client);
   FECSocket *child = nullptr;
   const auto acceptBy = Clock::now() + 10s;
   while (FECSocket_Accept(listener, &child) != 0 && Clock::now() < acceptBy) {
      std::this_thread::sleep_for(1ms);
   }
   ASSERT_NE(child, nullptr);

   constexpr size_t kBytes = 2 << 20;
   std::mt19937 rng(static_cast<unsigned>(GetParam() * 1000));
   std::vector<uint8_t> data(kBytes), got;
   for (auto &b : data) {
      b = static_cast<uint8_t>(rng());
   }
   static uint8_t buf[1 << 16];
   size_t sent = 0;
   const auto deadline = Clock::now() + 60s;
   while (got.size() < kBytes && Clock::now() < deadline) {
      int err;
      ssize_t n;
      if (sent < kBytes &&
          (n = FECSocket_Send(client, data.data() + sent, kBytes - sent, &err)) > 0) {
         sent += static_cast<size_t>(n);
      }
      bool any = false;
      while ((n = FECSocket_Recv(child, buf, sizeof buf)) > 0) {
         got.insert(got.end(), buf, buf + n);
         any = true;
      }
      if (!any) {
         std::this_thread::sleep_for(200us);
      }
   }
   EXPECT_TRUE(got == data) << got.size() << " of " << kBytes;

   FECSocketLock(client);
   const int window = client->cc->getCwnd(client);
   const int threshold = client->cc->getSsthresh(client);
   EXPECT_GE(client->srtt, 0.019);
   // The window left slow start and paces one window per smoothed RTT.
   EXPECT_GT(window, 2);
   EXPECT_LE(window, 2048);
   EXPECT_LE(threshold, kStartThreshold);
   // The pacing rate was set at the last acknowledgement, before its RTT sample moved srtt.
   const double unrounded = client->cc->getPacingRate(client) / 1152 * client->srtt;
   EXPECT_NEAR(client->pacingRate * client->srtt / unrounded, 1.0, 0.1);
   if (GetParam() == 0) {
      // Nothing lost: no timeout, the threshold is where it started and slow start went past it.
      EXPECT_EQ(threshold, kStartThreshold);
      EXPECT_GE(window, kStartThreshold);
   }
   FECSocketUnlock(client);

   FECSocket_Close(client);
   FECSocket_Close(child);
   FECSocket_Close(listener);
   FECHost_StopPollThread(host);
   FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
   FECHost_Destroy(host);
}

INSTANTIATE_TEST_SUITE_P(Loss, FECCongestionOrigLinkTest, ::testing::Values(0.0, 0.01, 0.05));

} // namespace
