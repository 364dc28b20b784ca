// The decisions of network continuity and the transport switch on established multi-protocol
// sessions: when a deferred acknowledgement goes out, and when the switch moves data between TCP
// and Tolm (thresholds of consecutive readings, the switch count limit, the shortest period).

#include "klcKeepAlive.h"
#include "klcMpSessionEnv.h"
#include "klcMpt.h"
#include "klcTransportSwitch.h"

#include <gtest/gtest.h>

namespace {

// Brings up pairs of agent and client sessions and asks the library's decision functions about
// chosen situations. The acknowledgement test overwrites a channel's counters, the switch test
// feeds in made-up network readings, and the keep-alive test varies the transports between the two
// sides. Counters and readings are set while the session lock is held, so the answers follow from
// the numbers given. Readings are counted across calls, so the order of the switch steps matters.
const KlcDeferredAckParams kDeferred{1, 5000, 32768, 4};

KlcSessionOptions options()
{
   KlcSessionOptions o{};
   // Only the address is stored, so the parameters need static storage to outlive every session
   // opened with them.
   o.deferredAckParams = &kDeferred;
   o.mptVersion = 3;
   return o;
}

class KlcMpDecisionTest : public KlcMpSessionTest {};

TEST_F(KlcMpDecisionTest, DeferredAcknowledgementRules)
{
   establish(options(), options());
   auto [c, a] = channel("test.acks");
   auto [cd, ad] = channel("test.decline", KLC_CHANNEL_FLAG_DECLINE_NC);
   ASSERT_NE(a, nullptr);
   ASSERT_NE(ad, nullptr);
   KlcSession *s = agent_.object();
   // Held to the end of the test, so nothing else that takes this lock can change the channel
   // between setting its counters and asking for the decision.
   KlcSessionLock guard(s);
   KlcChannel *ch = KlcGetChannelById(s, a->id);
   ASSERT_NE(ch, nullptr);
   ASSERT_EQ(s->deferredAcks.mptAckQuietPeriod, 5000);
   ASSERT_EQ(s->deferredAcks.mptAckUnackedBytes, 32768);
   ASSERT_EQ(s->deferredAcks.mptAckSeqGap, 4);
   // Each limit must be exceeded, not just reached: a gap of 4 waits and 5 goes. The gap is
   // counted in 16 bits, so 65534 to 3 is also 5. Forcing skips the limits but still needs
   // something newer than the last acknowledgement, so 10 to 9 sends nothing.
   struct Case {
      const char *what;
      uint16_t lastAckSent, rcvAckSeq;
      uint64_t bytesSinceAck;
      uint64_t msSinceAck;
      bool force;
      bool expected;
   } cases[] = {
       {"nothing new", 10, 10, 0, 0, false, false},
       {"nothing new even when forced", 10, 10, 40000, 9000, true, false},
       {"older than the last sent", 10, 9, 0, 9000, true, false},
       {"gap of 4 waits", 10, 14, 100, 0, false, false},
       {"gap of 5 goes", 10, 15, 100, 0, false, true},
       {"gap across the wrap", 65534, 3, 100, 0, false, true},
       {"32768 bytes wait", 10, 11, 32768, 0, false, false},
       {"32769 bytes go", 10, 11, 32769, 0, false, true},
       {"quiet 4.9 s waits", 10, 11, 100, 4900, false, false},
       {"quiet 5.1 s goes", 10, 11, 100, 5100, false, true},
       {"forced goes", 10, 11, 1, 0, true, true},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      ch->lastAckSent = k.lastAckSent;
      ch->rcvAckSeq = k.rcvAckSeq;
      ch->bytesSinceAck = k.bytesSinceAck;
      // Backdates the last acknowledgement, turning milliseconds into microseconds. The cases at
      // 4900 and 5100 ms stay 100 ms off the limit, which leaves room for the time the test itself
      // takes.
      ch->lastAckUs = KlcNowUs() - k.msSinceAck * 1000;
      EXPECT_EQ(KlcShouldSendMptAck(ch, k.force), k.expected);
   }
   // The opener of a channel that declines continuity never acknowledges at version 3.
   {
      KlcSession *cs = client_.object();
      KlcSessionLock clientGuard(cs);
      KlcChannel *decl = KlcGetChannelById(cs, cd->id);
      ASSERT_NE(decl, nullptr);
      // A gap of 19 together with force would send on an ordinary channel, so the refusal can only
      // come from the declined continuity.
      decl->lastAckSent = 1;
      decl->rcvAckSeq = 20;
      EXPECT_FALSE(KlcShouldSendMptAck(decl, true));
   }
   // Acknowledging the newest clears the byte count; an older one does not count.
   ch->lastAckSent = 1;
   ch->rcvAckSeq = 7;
   ch->bytesSinceAck = 500;
   // Sequence 6 is older than the newest received, 7, so neither the last acknowledgement nor the
   // byte count may change.
   KlcMptAckSent(ch, 6);
   EXPECT_EQ(ch->lastAckSent, 1);
   EXPECT_EQ(ch->bytesSinceAck, 500u);
   KlcMptAckSent(ch, 7);
   EXPECT_EQ(ch->lastAckSent, 7);
   EXPECT_EQ(ch->bytesSinceAck, 0u);
}

TEST_F(KlcMpDecisionTest, SwitchNeedsConsecutiveReadingsAndKeepsItsLimits)
{
   listen(&agent_);
   listen(&client_);
   open(&agent_, kKlcMpAgentFlags, options());
   open(&client_, kKlcMpClientFlags, options());
   // The readings below are built around these limits. Bandwidth limits are in kilobits, the
   // readings in bytes per second, so 1000 becomes 125000.
   KlcTransportSwitchPolicy p{};
   p.dataTransportSwitchCbPeriodMS = 200;
   p.tcpToTolmBwKbps = 1000; // 125000 B/s
   p.tcpToTolmRttMS = 100;
   p.tcpToTolmRttVarPercentage = 30;
   p.tcpToTolmThreshold = 3;
   p.tolmToTcpBwKbps = 2000; // 250000 B/s
   p.tolmToTcpRttMS = 50;
   p.tolmToTcpPktLossPercentage = 1;
   p.tolmToTcpRttVarPercentage = 20;
   p.tolmToTcpThreshold = 2;
   p.switchCountMax = 2;
   // Set before the sessions start, and only on the agent, whose session the decisions are asked
   // of.
   ASSERT_EQ(KLCLIB_SetTransportSwitchPolicy(agent_.session, p), 0u);
   addTcp();
   ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
   ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
   ASSERT_TRUE(
       KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   KlcSession *s = agent_.object();
   KlcTransportSwitchPolicy stored{};
   ASSERT_TRUE(KlcDataTransportSwitch_GetSwitchingPolicy(s, &stored));
   EXPECT_EQ(stored.dataTransportSwitchCbPeriodMS, 1000) << "200 ms is raised to the shortest";

   KlcSessionLock guard(s);
   // The fields used are bandwidth, round trip in seconds, its variance and loss in percent. This
   // reading misses both TCP limits: 100000 is below 125000 B/s, and 200 ms is above 100 ms.
   const KlcNetworkStats slow{100000, 0.2, 0, 0, 0, 0, 0}; // TCP too slow: go to Tolm
   // The round trip is as long as in the slow reading, but the bandwidth is sufficient, and a long
   // round trip alone does not count against TCP.
   const KlcNetworkStats fast{200000, 0.2, 0, 0, 0, 0, 0}; // TCP fine
   const KlcNetworkStats jittery{200000, 0.05, 0.02, 3,
                                 0,      0,    0};           // 40 % variance, 3 % loss: TCP lossy
   const KlcNetworkStats good{300000, 0.03, 0, 0, 0, 0, 0};  // Tolm could go back to TCP
   const KlcNetworkStats lossy{300000, 0.03, 0, 2, 0, 0, 0}; // too much loss to go back
   // Towards Tolm three bad readings in a row are needed: the fast one clears the first two, and
   // slow, jittery, slow then completes a run. The count restarts after a positive answer, so the
   // next slow reading is refused. Back to TCP takes two good readings in a row, and each lossy
   // one clears the count.
   struct Step {
      bool tcpToTolm; // which decision
      const KlcNetworkStats *stats;
      bool expected;
   } steps[] = {
       {true, &slow, false},   {true, &slow, false},    {true, &fast, false}, // reset
       {true, &slow, false},   {true, &jittery, false}, {true, &slow, true},  // third in a row
       {true, &slow, false},                                                  // counting again
       {false, &lossy, false},                                                // reset
       {false, &good, false},  {false, &lossy, false},  {false, &good, false}, {false, &good, true},
   };
   int i = 0;
   for (const Step &st : steps) {
      SCOPED_TRACE(i++);
      bool got = st.tcpToTolm ? KlcDataTransportTcpToTolmSwitchNeeded(s, *st.stats)
                              : KlcDataTransportTolmToTcpSwitchNeeded(s, *st.stats);
      EXPECT_EQ(got, st.expected);
   }
   // A variance of 0.02 over a round trip of 0.05 is 40 percent.
   EXPECT_DOUBLE_EQ(KlcGetRttVariancePercentage(jittery), 40);
   EXPECT_EQ(KlcGetRttVariancePercentage(KlcNetworkStats{1, 0, 5, 0, 0, 0, 0}), 0)
       << "no division by a zero round trip";
   // Forced switches go regardless; always-on switching stops at the count limit.
   EXPECT_TRUE(KlcDataTransportsSwitch_ForceSwitch(s));
   // The fast reading gives no reason to switch, so a positive answer here comes from the force
   // alone.
   EXPECT_TRUE(KlcDataTransportSwitchNeeded(s, fast));
   EXPECT_FALSE(KlcDataTransportSwitchNeeded(s, fast)) << "a force is used once";
}

// The text names the test case, and endToEnd set to false stands for a relayed connection.
struct KeepAliveCase {
   const char *what;
   bool concurrent;
   bool endToEnd;
   bool withTolm;
   bool needed;
};

class KlcMpKeepAliveTest : public KlcMpSessionTest,
                           public ::testing::WithParamInterface<KeepAliveCase> {};

// The agent's control keep-alive runs only for a relayed control socket beside a Tolm socket
// without concurrent transports; it stops with the back ends.
TEST_P(KlcMpKeepAliveTest, RunsOnlyForARelayedControlSocketBesideTolm)
{
   const KeepAliveCase &k = GetParam();
   uint32_t agentFlags = kKlcMpAgentFlags;
   uint32_t clientFlags = kKlcMpClientFlags;
   // The flag is cleared on both sides, so agent and client agree on whether transports run
   // concurrently.
   if (!k.concurrent) {
      agentFlags &= ~KLC_TRANSPORT_BE_ENABLE_CONCURRENT_TRANSPORTS;
      clientFlags &= ~KLC_TRANSPORT_BE_ENABLE_CONCURRENT_TRANSPORTS;
   }
   listen(&agent_);
   listen(&client_);
   open(&agent_, agentFlags, options());
   open(&client_, clientFlags, options());
   addTcp(k.endToEnd, k.endToEnd);
   if (k.withTolm) {
      addTolm(nullptr, nullptr, k.endToEnd);
   }
   ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
   ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
   ASSERT_TRUE(
       KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   auto [c, a] = channel("test.keepalive");
   ASSERT_NE(a, nullptr);
   // One message has to arrive before the check, which shows that the chosen transports really
   // carry data.
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(100, 1)), 0u);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == 1; }));
   KlcSession *s = agent_.object();
   EXPECT_EQ(KlcIsCtrlKeepAliveNeeded(s), k.needed);
   KlcStartCtrlKeepAliveIfNeeded(s);
   {
      KlcSessionLock guard(s);
      EXPECT_EQ(s->ctrlKeepAliveRunning, k.needed);
   }
   EXPECT_FALSE(KlcIsCtrlKeepAliveNeeded(client_.object())) << "an agent-side task";
   // A keep-alive pass with nothing to keep alive leaves the session as it is.
   KlcDispatchCtrlKeepAlive(s);
   for (int i = 0; i < 10; i++) {
      KlcRuntimePoll::pass(1000);
   }
   EXPECT_TRUE(agent_.errors.empty());
   EXPECT_TRUE(client_.errors.empty());
   // Also runs where the keep-alive was never started, so stopping has to accept that.
   KlcStopCtrlKeepAlive(s);
   KlcSessionLock guard(s);
   EXPECT_FALSE(s->ctrlKeepAliveRunning);
}

// The first row is the one that needs the keep-alive. Each other row changes exactly one of its
// conditions, and that alone must turn the answer to false.
INSTANTIATE_TEST_SUITE_P(
    Configurations, KlcMpKeepAliveTest,
    ::testing::Values(KeepAliveCase{"relayed TCP beside Tolm", false, false, true, true},
                      KeepAliveCase{"end-to-end TCP beside Tolm", false, true, true, false},
                      KeepAliveCase{"relayed TCP alone", false, false, false, false},
                      KeepAliveCase{"concurrent transports", true, false, true, false}),
    [](const ::testing::TestParamInfo<KeepAliveCase> &param) {
       // Test names may not contain spaces or hyphens, so only letters and digits are kept:
       // "relayed TCP alone" becomes "relayedTCPalone". The shortened names must still differ from
       // each other.
       std::string name;
       for (const char *p = param.param.what; *p != '\0'; p++) {
          // isalnum is undefined for negative values other than EOF, hence the cast.
          if (isalnum(static_cast<unsigned char>(*p))) {
             name += *p;
          }
       }
       return name;
    });

} // namespace
