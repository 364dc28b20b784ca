// The estimation and the congestion controller of the bandwidth-estimating socket, driven with
// chosen times on a socket over a scripted transport: RTT smoothing and the time-out, probe
// samples, late acknowledgements, the send window, the ring, the start-up model, the gain-cycle
// offset and joining the peer's RTT probing.
#include "asyncBweSocketInt.h"
#include "bweStubTransport.h"

#include "random.h"
#include "vlkPoll.h"

#include <gtest/gtest.h>

namespace {

// Each test gets a fresh wrapped socket. Tests call the estimation functions on s directly and
// pass the time as an argument, counted from t0, so seconds of round trip cost no waiting and a
// later call may even carry an earlier time.
class BweEstimationTest : public testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      stub = BweStubTransport::create();
      sock = AsyncSocket_BweWrap(&stub->base, nullptr);
      ASSERT_NE(sock, nullptr);
      s = bweSocket(sock);
      t0 = bweNow();
      // A fatal failure here makes gtest skip the test body but still run TearDown.
      ASSERT_EQ(BweSocketEstimationStart(s, t0), 0);
   }
   void TearDown() override
   {
      AsyncSocket_Close(sock);
      Poll_Exit();
   }
   // n packets of 1210 bytes sent at time t.
   void sendPackets(uint32_t n, double t)
   {
      for (uint32_t i = 0; i < n; i++) {
         BweSocketOnPacketSent(s, kBwePacketBytes, t);
      }
   }

   BweStubTransport *stub = nullptr;
   AsyncSocket *sock = nullptr;
   AsyncBweSocket *s = nullptr;
   double t0 = 0;
};

TEST_F(BweEstimationTest, TheFirstRttSampleSetsTheTimeOutClampedToOne)
{
   sendPackets(1, t0);
   // The second argument counts the packets newly acknowledged, starting after sndUna; it is not a
   // packet number. With no earlier sample, srtt takes the 0.2 s as it is and rttvar a quarter of
   // it.
   BweSocketOnRecvAckPacket(s, 1, false, t0 + 0.2);
   EXPECT_NEAR(s->est.srtt, 0.2, 1e-9);
   EXPECT_NEAR(s->est.rttvar, 0.05, 1e-9);
   EXPECT_DOUBLE_EQ(s->est.rto, 1.0); /* 1.25 * (0.2 + 4 * 0.05) = 0.5 */
   EXPECT_EQ(s->est.packetsInFlight, 0u);
   EXPECT_EQ(s->est.sndUna, 1u);
}

struct SmoothingCase {
   const char *name;
   double cwnd;
   double srtt, var; /* after a second sample of 0.1 s following 0.2 s */
};

// gtest finds this by argument-dependent lookup and shows the case name in failures instead of a
// dump of the bytes.
void PrintTo(const SmoothingCase &c, std::ostream *os)
{
   *os << c.name;
}

class BweSmoothingTest : public BweEstimationTest,
                         public testing::WithParamInterface<SmoothingCase> {};

// Both packets leave at t0, so the samples are 0.2 s and 0.1 s whatever the order of the
// acknowledgement times. The deviation is taken from the old srtt, |0.1 - 0.2| = 0.1. A window of
// 9 gives srtt 0.19 and rttvar 0.0525; a window of 20 gives 0.195 and 0.05125.
TEST_P(BweSmoothingTest, WeightsFollowTheWindow)
{
   const SmoothingCase &c = GetParam();
   sendPackets(2, t0);
   BweSocketOnRecvAckPacket(s, 1, false, t0 + 0.2);
   // Set after the first acknowledgement and before the second, because the weights come from the
   // window in force when the second sample arrives.
   s->cc.cwnd = c.cwnd;
   BweSocketOnRecvAckPacket(s, 1, false, t0 + 0.1);
   EXPECT_NEAR(s->est.srtt, c.srtt, 1e-9);
   EXPECT_NEAR(s->est.rttvar, c.var, 1e-9);
}

// The lambda's result becomes part of the test name, so case names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BweSmoothingTest,
    testing::Values(
        // Fewer than 10 packets of cwnd: weights 0.1 and 0.05.
        SmoothingCase{"smallWindow", 9, 0.9 * 0.2 + 0.1 * 0.1, 0.95 * 0.05 + 0.05 * 0.1},
        // 20 packets: w = 0.025, weights 2w and w.
        SmoothingCase{"largeWindow", 20, 0.95 * 0.2 + 0.05 * 0.1, 0.975 * 0.05 + 0.025 * 0.1}),
    [](const testing::TestParamInfo<SmoothingCase> &i) { return std::string(i.param.name); });

// A count of 0 marks the answer to a probe rather than to data. The sample is the time since
// probeSendTime, which is then cleared so that one probe yields one sample. prevMode is set
// because it is the mode to return to.
TEST_F(BweEstimationTest, AProbeAnswerIsAnRttSampleAndEndsProbing)
{
   s->cc.mode = kBweProbeRtt;
   s->cc.prevMode = kBweGainCycle;
   s->est.probing = true;
   s->est.atDepth = true;
   s->est.probeSendTime = t0;
   BweSocketOnRecvAckPacket(s, 0, false, t0 + 0.03);
   EXPECT_NEAR(s->est.srtt, 0.03, 1e-9);
   EXPECT_NEAR(s->cc.lastRtt, 0.03, 1e-9);
   EXPECT_EQ(s->est.probeSendTime, 0);
   // Probing ended before a round at depth: back to gain cycling, a probe owed for the peer.
   EXPECT_EQ(s->cc.mode, static_cast<uint32_t>(kBweGainCycle));
   EXPECT_FALSE(s->est.probing);
   EXPECT_EQ(s->probesOwed, 1u);
}

// No probe is outstanding after the start, so the 5 s that have passed must not become a round
// trip.
TEST_F(BweEstimationTest, AnUnsolicitedProbeAnswerCarriesNoSample)
{
   const double before = s->est.srtt;
   BweSocketOnRecvAckPacket(s, 0, false, t0 + 5);
   EXPECT_EQ(s->est.srtt, before);
   EXPECT_FALSE(s->est.haveRtt);
}

// The first round trip sets srtt to 0.05 s, which puts the two limits at 0.15 s and 0.07 s. The
// next four packets are answered after 1.9 s, and each of them counts as late.
TEST_F(BweEstimationTest, LateAcknowledgementsCountAsLoss)
{
   sendPackets(1, t0);
   BweSocketOnRecvAckPacket(s, 1, false, t0 + 0.05);
   const double prompt = BweSocketGetLossEstimate(s);
   EXPECT_EQ(s->est.latePackets, 0u);
   sendPackets(4, t0 + 0.1);
   // Far beyond 3 x srtt and srtt + 20 ms.
   BweSocketOnRecvAckPacket(s, 4, false, t0 + 2.0);
   EXPECT_EQ(s->est.latePackets, 4u);
   EXPECT_GT(BweSocketGetLossEstimate(s), prompt);
}

// The window is the free part of cwnd in bytes. With the start-up cwnd of 9, eight packets in
// flight leave 1210 bytes and the ninth leaves none. Once estimation stops, the largest 32-bit
// value means no limit.
TEST_F(BweEstimationTest, TheSendWindowFollowsCwndAndTheFlight)
{
   const uint32_t cwnd = BweSocketCCGetCwnd(s);
   EXPECT_EQ(BweSocketGetSendWindow(s), cwnd * kBwePacketBytes);
   sendPackets(cwnd - 1, t0);
   // One packet of room left: with late-looking loss the window stretches; without, it is that.
   s->est.lossLate = 0;
   EXPECT_EQ(BweSocketGetSendWindow(s), kBwePacketBytes);
   sendPackets(1, t0);
   EXPECT_EQ(BweSocketGetSendWindow(s), 0u);
   BweSocketEstimationStop(s, t0);
   EXPECT_EQ(BweSocketGetSendWindow(s), 4294967295u);
}

// One packet more than the ring holds overwrites the record of packet 1. Counting starts at
// sndUna, so acknowledging one packet hits only the lost record, while acknowledging two moves
// sndUna to 2 but takes just packet 2 out of flight.
TEST_F(BweEstimationTest, ReusingARingSlotDiscardsItsUnacknowledgedPacket)
{
   sendPackets(kBweRingSlots + 1, t0);
   EXPECT_EQ(s->est.packetsDiscarded, 1u);
   EXPECT_EQ(s->est.packetsInFlight, kBweRingSlots);
   EXPECT_LE(s->est.bytesSent - s->est.bytesAcked, 2049ull * kBwePacketBytes);
   // An acknowledgement of the discarded packet finds no record and changes nothing.
   BweSocketOnRecvAckPacket(s, 1, false, t0 + 0.1);
   EXPECT_EQ(s->est.sndUna, 0u);
   BweSocketOnRecvAckPacket(s, 2, false, t0 + 0.1);
   EXPECT_EQ(s->est.sndUna, 2u);
   EXPECT_EQ(s->est.packetsInFlight, kBweRingSlots - 1);
}

// The four packets were sent before the stop and are acknowledged after the restart. They must
// neither stay in flight, which would hold the window down, nor be subtracted twice.
TEST_F(BweEstimationTest, AcknowledgementsAfterARestartKeepTheTotalsConsistent)
{
   sendPackets(4, t0);
   BweSocketEstimationStop(s, t0 + 0.01);
   ASSERT_EQ(BweSocketEstimationStart(s, t0 + 0.02), 0);
   BweSocketOnRecvAckPacket(s, 4, false, t0 + 0.05);
   EXPECT_EQ(s->est.packetsInFlight, 0u);
   EXPECT_EQ(s->est.bytesAcked, s->est.bytesSent);
   AsyncSocketNetworkStats st{};
   ASSERT_EQ(BweSocketGetNetworkStats(s, &st), 0);
   EXPECT_EQ(st.inflightBytes, 0u);
   EXPECT_GT(BweSocketGetSendWindow(s), 0u);
}

TEST_F(BweEstimationTest, StartUpModelAfterInit)
{
   // A value that is no expected mode, so the check below fails if the call doesn't write it.
   uint32_t mode = 99;
   EXPECT_DOUBLE_EQ(BweSocketCCGetBWE(s, &mode), 1.25 * 7000);
   EXPECT_EQ(mode, static_cast<uint32_t>(kBweStartup));
   // h = 2 * 1210 / 0.1 = 24200 B/s; bdp 2; extra 0.5; target 2.885 * 2.5 + 2.
   EXPECT_NEAR(s->cc.targetCwnd, 2.885 * 2.5 + 2, 1e-9);
   EXPECT_EQ(BweSocketCCGetCwnd(s), 9u);
   EXPECT_NEAR(s->est.pacingRate, 24200.0 / 1210 * 2.885, 1e-9);
}

// The 0.5 ms is raised to 1 ms, giving 2,420,000 B/s, or 2000 packets per second, and 5770 after
// the gain. Without the floor the pacing rate would be double that.
TEST_F(BweEstimationTest, ATinyMinimumRttCountsAsOneMillisecond)
{
   s->cc.smoothedMinRtt = 0.0005;
   BweRateSample none{};
   BweSocketCCOnAck(s, 0, s->est.highestAcked, &none, t0);
   // h = 2 * 1210 / 0.001 bytes per second, paced at the start-up gain.
   EXPECT_NEAR(s->est.pacingRate, 2 * 1210 / 0.001 / 1210 * 2.885, 1e-6);
}

// Only seeds whose random value is 1 modulo 8 are tried, since the others could not show the
// excluded offset.
TEST_F(BweEstimationTest, ACycleOffsetIsNeverOneModEight)
{
   int checked = 0;
   for (int32_t seed = 1; seed < 200000 && checked < 50; seed++) {
      if (Random_Simple(seed) % 8 != 1) {
         continue;
      }
      checked++;
      // The state is set anew on each pass because the previous one left the mode at gain cycling.
      // Draining with nothing in flight is what triggers the change and the choice of an offset.
      s->cc.random = seed;
      s->cc.mode = kBweDrain;
      s->cc.cycleGain = 0.75;
      s->est.packetsInFlight = 0;
      BweRateSample none{};
      BweSocketCCOnAck(s, 0, s->est.highestAcked, &none, t0);
      ASSERT_EQ(s->cc.mode, static_cast<uint32_t>(kBweGainCycle));
      EXPECT_NE(s->cc.cycleOffset, 1u) << seed;
      EXPECT_EQ(s->cc.cycleIndex, 0u);
      EXPECT_EQ(s->cc.cycleGain, 0.75); /* index 0 keeps the gain */
   }
   // Guards against passing without having tested enough seeds.
   EXPECT_EQ(checked, 50);
}

// One situation in which the peer reports probing. The bdp is fixed at 8 packets, so 2 in flight
// is nearly idle and 10 is more than a full pipe.
struct JoinCase {
   const char *name;
   uint32_t inflight;
   // Seconds since this side last probed, turned into lastProbeRtt relative to the call's time.
   double sinceProbing;
   bool peerAtDepth;
   bool joins;
};

void PrintTo(const JoinCase &c, std::ostream *os)
{
   *os << c.name;
}

class BweJoinTest : public BweEstimationTest, public testing::WithParamInterface<JoinCase> {};

TEST_P(BweJoinTest, JoiningThePeersProbing)
{
   const JoinCase &c = GetParam();
   s->cc.mode = kBweGainCycle;
   s->cc.bdp = 8;
   s->est.packetsInFlight = c.inflight;
   const double now = t0 + 100;
   s->cc.lastProbeRtt = now - c.sinceProbing;
   BweSocketCCNotePeerProbeRttState(s, true, c.peerAtDepth, now);
   EXPECT_EQ(s->cc.mode == kBweProbeRtt, c.joins);
}

// The first four cases bracket the two waiting times, 1 s when idle and 9 s when busy. The last
// two have waited long enough, so only the flight decides while the peer isn't at depth.
INSTANTIATE_TEST_SUITE_P(
    Table, BweJoinTest,
    testing::Values(JoinCase{"idleTooSoon", 2, 0.5, true, false},
                    JoinCase{"idleAfterOneSecond", 2, 1.5, true, true},
                    JoinCase{"busyTooSoon", 10, 8.5, true, false},
                    JoinCase{"busyAfterNineSeconds", 10, 9.5, true, true},
                    JoinCase{"notAtDepthWithAFullPipe", 10, 9.5, false, false},
                    JoinCase{"notAtDepthWithALightPipe", 4, 9.5, false, true}),
    [](const testing::TestParamInfo<JoinCase> &i) { return std::string(i.param.name); });

// rttMs is cut to whole milliseconds, and the capacity is computed from that cut value, so the
// expectation uses st.rttMs and not m. Three packets sent and one acknowledged leave 2420 bytes in
// flight.
TEST_F(BweEstimationTest, StatisticsAgreeWithTheEstimates)
{
   sendPackets(3, t0);
   BweSocketOnRecvAckPacket(s, 1, false, t0 + 0.05);
   AsyncSocketNetworkStats st{};
   ASSERT_EQ(BweSocketGetNetworkStats(s, &st), 0);
   double m = 0, v = 0;
   BweSocketCCGetMinRTT(s, &m, &v);
   EXPECT_EQ(st.rttMs, static_cast<uint32_t>(m * 1000));
   EXPECT_EQ(st.inflightBytes, 2 * kBwePacketBytes);
   EXPECT_EQ(st.capacityBytes,
             static_cast<uint32_t>(st.rttMs * BweSocketCCGetBWE(s, nullptr) / 1000));
   EXPECT_DOUBLE_EQ(st.lossPercent, BweSocketGetLossEstimate(s) * 100);
   char line[160];
   BweRateSample rs{};
   BweSocketBandwidthSample_Print("x", &rs, line, sizeof line);
   EXPECT_STREQ(line, "x: (invalid bw sample)\n");
   // Filled by position, so the values depend on the member order of BweRateSample. The output
   // drops the 4096 from both packet numbers and turns 1e6 bytes per second into 8000 kilobits.
   rs = {4096 + 3, 4096 + 9, 1, 1, 0, 0, 1, 6, 7260, 0.01, 1e6, 1e6};
   BweSocketBandwidthSample_Print("x", &rs, line, sizeof line);
   EXPECT_STREQ(line, "x: 3..9 (10.0ms) sendBw 8000.0 bw 8000.0 app loss \n");
}

} // namespace
