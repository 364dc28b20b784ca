// Loss accounting and timing rules of the FEC socket on a bare socket object: the unexpected-loss
// table, the loss estimate and its decay, the acknowledgement scan, RTO and acknowledgement delay,
// and the controller's first window.
#include "fecHost.h"
#include "fecSocket.h"
#include "fecSocketInt.h"
#include "logCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

TEST(FECPacketListTest, UnexpectedLossThresholds)
{
   struct {
      int packets, delivered;
      double rate;
      bool unexpected;
   } const cases[] = {
       {100, 90, 0.05, false}, // 10 lost, T[100][16] = 16
       {100, 84, 0.05, false},  {100, 83, 0.05, true},  {100, 80, 0.05, true},
       {150, 140, 0.05, false}, // formula: int(7.5 + 4 * 2.669 + 0.5) = 18
       {150, 131, 0.05, true},  {1, 0, 0.1, false},     {2, 1, 0.001, false},
       {2, 0, 0.001, true},     {2, 0, 0.0075, false},  // T[2][2] = 2
       {10, 8, 0.001, false},   {10, 7, 0.001, true},   // T[10][0] = 2
       {10, 3, 0.148, false},   {10, 2, 0.148, true},   // T[10][49] = 7
       {100, 97, 0.001, false}, {100, 96, 0.001, true}, // T[100][0] = 3
       {100, 69, 0.148, false}, {100, 68, 0.148, true}, // T[100][49] = 31
   };
   for (const auto &c : cases) {
      EXPECT_EQ(FECSocketIsUnexpectedLoss(c.packets, c.delivered, c.rate), c.unexpected)
          << c.packets << "/" << c.delivered << " at " << c.rate;
   }
}

class FECBareSocketTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      host = FECHost_Create("fecHost");
      s = FECSocket_Create(host, false, 1, nullptr, 0, nullptr);
      FECSocketLock(s);
      s->lastPacketNumber = s->initialPacketNumber = s->highestAcked = 100;
      FECSocketCCBBR_Init(s);
      FECSocketInitializeLossHistory(s);
      FECSocketInitializePacketList(s);
   }
   void TearDown() override
   {
      FECSocketCancelTimers(s); // it never left CLOSED: only the statistics timer runs
      FECSocketUnlock(s);
      FECSocket_Close(s);
      FECHost_Destroy(host);
   }
   void sendPackets(int n, double at)
   {
      for (int i = 0; i < n; i++) {
         s->lastPacketNumber++;
         FECSocketNotePacketSent(s, 1200, at);
      }
   }
   FECHost *host = nullptr;
   FECSocket *s = nullptr;
};

TEST_F(FECBareSocketTest, NewSocketAssumesTenPercentLossAndDecayKeepsEstimate)
{
   EXPECT_DOUBLE_EQ(FECSocketGetLossEstimate(s), 0.1);
   FECSocketLossHistoryOnAck(s, 290, 10, 100.0); // decays: 300 > 200, long after the last decay
   EXPECT_DOUBLE_EQ(s->loss.lost, 11 * 0.75);
   EXPECT_DOUBLE_EQ(s->loss.delivered, 299 * 0.75);
   EXPECT_DOUBLE_EQ(FECSocketGetLossEstimate(s), 11.0 / 310);
}

TEST_F(FECBareSocketTest, AckCountsDeliveredThenLostWithoutReordering)
{
   sendPackets(5, 10.0);
   EXPECT_EQ(s->packets.inflight, 5);
   FECMessageHeader h = {};
   h.recvCount = 3;
   h.echo = 105;
   int acked, lost;
   double rtt;
   FECBandwidthSample sample;
   FECSocketOnAck(s, &h, &acked, &lost, &rtt, &sample, 10.05);
   EXPECT_EQ(acked, 3);
   EXPECT_EQ(lost, 2);
   EXPECT_EQ(s->packets.inflight, 0);
   EXPECT_NEAR(rtt, 0.05, 1e-9);
}

TEST_F(FECBareSocketTest, RecentReorderingKeepsYoungPacketsInFlight)
{
   s->srtt = 0.1;
   s->rttvar = 0.01;
   FECSocketPacketListNoteReordering(s, 8.0);
   sendPackets(3, 9.0);  // old: sent 1 s before the acknowledgement
   sendPackets(2, 9.95); // young
   FECMessageHeader h = {};
   h.recvCount = 1;
   h.echo = 105;
   int acked, lost;
   double rtt;
   FECBandwidthSample sample;
   FECSocketOnAck(s, &h, &acked, &lost, &rtt, &sample, 10.0);
   EXPECT_EQ(acked, 1);
   EXPECT_EQ(lost, 2);
   EXPECT_EQ(s->packets.inflight, 2);
}

TEST_F(FECBareSocketTest, RecordOverwrittenBeforeCountedIsLost)
{
   sendPackets(1, 1.0);
   sendPackets(kFECPacketListSlots, 2.0);
   EXPECT_EQ(s->packets.pendingLost, 1);
   EXPECT_EQ(s->packets.inflight, kFECPacketListSlots);
}

TEST_F(FECBareSocketTest, RtoAndAckDelayRules)
{
   // First samples: srtt = sample, rttvar = sample / 4, rto = x + x / 4 clamped to 1..5 s.
   struct {
      double sample;
      int rto;
   } const rto[] = {{0.001, 1000}, {3.0, 5000}, {0.4, 1000}, {0.5, 1250}};
   for (const auto &c : rto) {
      s->haveRtt = false;
      FECSocketUpdateRtt(s, c.sample);
      EXPECT_EQ(s->rtoMs, c.rto) << c.sample;
   }
   s->haveRtt = false;
   FECSocketUpdateRtt(s, 0.8);
   EXPECT_EQ(s->srttMs, 800);
   EXPECT_EQ(s->rttvarMs, 200);
   EXPECT_EQ(s->rtoMs, 2000);
   struct {
      int srtt, rttvar;
      double delay;
   } const delay[] = {{30, 5, 50}, {600, 100, 200}, {300, 25, 100}};
   for (const auto &c : delay) {
      s->srttMs = c.srtt;
      s->rttvarMs = c.rttvar;
      EXPECT_DOUBLE_EQ(FECSocketAckDelayMs(s), c.delay) << c.srtt;
   }
}

TEST_F(FECBareSocketTest, ControllerStartsWithWindowTwoAndUnboundedPacing)
{
   EXPECT_EQ(FECSocketCwnd(s), 2);
   EXPECT_DOUBLE_EQ(s->cc->getPacingRate(s), 7000 * 1.25);
   EXPECT_GT(s->pacingRate, 1e5); // the first flight is bounded by cwnd, not pacing
}

TEST_F(FECBareSocketTest, AcknowledgementsBeforeTheFirstRttSampleKeepPacingOpen)
{
   // The handshake's acknowledgement carries no RTT sample: pacing at the filters' starting
   // 1.0 s (under 5 packets a second) would hold the first data back for hundreds of ms.
   const double now = FECHost_GetTime();
   const FECMessageHeader h = {};
   const FECBandwidthSample none;
   for (int i = 0; i < 3; i++) {
      s->cc->onAck(s, 1, 0, &h, &none, now);
      EXPECT_GT(s->pacingRate, 1e5) << i;
   }
   // From the first sample on, the minimum RTT rules: 1200 B / 1 ms, x 2.885 in STARTUP.
   s->cc->onRttSample(s, 0.001, now);
   s->cc->onAck(s, 1, 0, &h, &none, now);
   EXPECT_NEAR(s->pacingRate, 1000 * 2.885, 1);
}

// The lines of text that keep says to keep (other threads of the process log too).
template <class Keep> std::string linesLike(const std::string &text, Keep keep)
{
   std::istringstream in(text);
   std::string out;
   for (std::string line; std::getline(in, line);) {
      if (keep(line)) {
         out += line + "\n";
      }
   }
   return out;
}

bool sampleLine(const std::string &line)
{
   return line.rfind("ack: ", 0) == 0 || line.rfind("rto: ", 0) == 0;
}

// "slot/inflight: ..."
bool packetListLine(const std::string &line)
{
   int slot = 0;
   int inflight = 0;
   int end = 0;
   return sscanf(line.c_str(), "%d/%d: %n", &slot, &inflight, &end) == 2 && end > 0;
}

TEST(FECPrintTest, BandwidthSampleLines)
{
   LogCapture log;
   FECBandwidthSample invalid;
   FECBandwidthSample_Print("ack", &invalid);
   FECBandwidthSample sample;
   sample.valid = true;
   sample.priorDelivered = 4096 + 7;
   sample.acked = 2 * 4096 + 19;
   sample.interval = 0.0125;
   sample.sendRate = 250000;     // 2000 kbit/s
   sample.deliveryRate = 125000; // 1000 kbit/s
   FECBandwidthSample_Print("ack", &sample);
   sample.appLimited = sample.cwndLimited = sample.unexpectedLoss = true;
   FECBandwidthSample_Print("rto", &sample);
   EXPECT_EQ(linesLike(log.lines(), sampleLine),
             "ack: (invalid bw sample)\n"
             "ack: 7..19 (12.5ms) sendBw 2000.0 bw 1000.0 \n"
             "rto: 7..19 (12.5ms) sendBw 2000.0 bw 1000.0 app cwnd (UNEXPECTED LOSS) \n");
}

TEST(FECPrintTest, HeaderHooksPrintNothing)
{
   uint8_t bytes[kFECHeaderBytes] = {};
   FECMessageHeader h = {};
   h.seq = 5;
   h.count = 1;
   FECMessageHeader_Pack(bytes, sizeof bytes, &h);
   LogCapture log;
   FECMessageHeader_Print(bytes, sizeof bytes);
   FECChunkHeader_Print(bytes, kFECChunkHeaderBytes);
   FECMessageHeader_PrintFields(&h);
   EXPECT_EQ(log.lines(), "");
}

TEST_F(FECBareSocketTest, PacketListLines)
{
   {
      LogCapture log;
      FECSocketPrintPacketList(s, 10.0);
      EXPECT_EQ(linesLike(log.lines(), packetListLine), "") << "nothing sent yet";
   }
   sendPackets(3, 10.0);
   FECSocketPacketListNoteAppLimited(s);
   sendPackets(1, 10.5);
   // The first is counted as delivered, the second's slot was reused long ago.
   FECMessageHeader h = {};
   h.recvCount = 1;
   h.echo = 101;
   int acked, lost;
   double rtt;
   FECBandwidthSample sample;
   FECSocketOnAck(s, &h, &acked, &lost, &rtt, &sample, 10.25);
   s->packets.slots[102 % kFECPacketListSlots].used = false;
   LogCapture log;
   FECSocketPrintPacketList(s, 11.0);
   EXPECT_EQ(linesLike(log.lines(), packetListLine),
             "101/3: seq 101 sz 1200 sendAge 1000.0 acked softAcked \n"
             "102/3: NULL\n"
             "103/3: seq 103 sz 3600 sendAge 1000.0 INFLIGHT \n"
             "104/3: seq 104 sz 4800 sendAge 500.0 INFLIGHT appLimited \n");
}

} // namespace
