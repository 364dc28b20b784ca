// Information queries and the per-session policies on two multi-protocol sessions over loopback
// TCP: every query type with its size query and short buffer, the channel list, the QoS policy's
// DSCP marking read back from the socket, and the refusals of both policies.

#include "klcCapture.h"
#include "klcMpSessionEnv.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <netinet/ip.h>
#include <set>

namespace {

// Drives KLCLIB_GetInfo and the two policy setters against an agent and a client session that
// share one process and talk over loopback TCP. The tests create listeners first, then open
// sessions, set policies if they have any, push the sockets in and only then start both sides.
// After that loopUntil() runs the poll loop until both report established. Results come back
// through info records, through the TOS option of the agent's socket, or through a packet capture
// of its traffic.
const KlcDeferredAckParams kAcksAtOnce{0, 0, 0, 0};

// The result carries the address of kAcksAtOnce, which stays valid after the return because that
// constant has static storage. Fields not set here are zero.
KlcSessionOptions options(bool qos = false)
{
   KlcSessionOptions o{};
   o.deferredAckParams = &kAcksAtOnce;
   o.enableQoSPolicy = qos ? 1 : 0;
   o.mptVersion = 3;
   return o;
}

// A test starts from this and fills in just the fields it wants applied. The version has to be
// written after the memset, which would otherwise overwrite it.
KlcQoSPolicy unsetPolicy()
{
   KlcQoSPolicy p;
   memset(&p, 0xff, sizeof p); // every value -1
   p.version = 1;
   return p;
}

// Gives the whole TOS byte, not the DSCP: a DSCP of 46 reads back as 184. If getsockopt fails, the
// test goes on with -1, which matches no expected mark.
int tosOf(int fd)
{
   int tos = -1;
   socklen_t len = sizeof tos;
   EXPECT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
   return tos;
}

class KlcMpInfoTest : public KlcMpSessionTest {
 protected:
   // The property goes into the configuration environment while the fixture is constructed, so it
   // is in place before SetUp() calls KLCLIB_Init.
   KlcMpInfoTest() : KlcMpSessionTest(0, {"klc.testProperty=some value"}) {}
};

TEST_F(KlcMpInfoTest, EveryQueryTypeWithSizeQueriesAndShortBuffers)
{
   // Through a relay: the figures come from bandwidth detection (a plain TCP socket has none).
   listen(&agent_);
   listen(&client_);
   open(&agent_, kKlcMpAgentFlags, options());
   open(&client_, kKlcMpClientFlags, options());
   // Both descriptors are marked as not end-to-end. With the default of true the channel query
   // below would fail, as the next test shows.
   addTcp(false, false);
   ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
   ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
   ASSERT_TRUE(
       KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   // channel() returns the client's end first and the agent's second. The queries below all name
   // the agent's session.
   auto [c, a] = channel("test.info");
   ASSERT_NE(a, nullptr);
   int32_t agentId = kKlcMpAgentId;
   int32_t unknownId = 77;
   int32_t oddNegative = -3;
   const char prop[] = "klc.testProperty";
   const char missingProp[] = "klc.noSuchProperty";
   // The record names the channel, while the listener was created as "test*". The query therefore
   // has to match by pattern, and the name it returns is the pattern itself.
   KlcListenerInfo lq{};
   lq.sessionId = kKlcMpAgentId;
   strcpy(lq.name, "test.info");
   KlcChannelInfo cq{};
   cq.sessionId = kKlcMpAgentId;
   strcpy(cq.name, "test.info");
   KlcChannelInfo missing = cq;
   strcpy(missing.name, "test.none");
   // One row per query type that must succeed. The property row expects 11 bytes: the ten
   // characters of "some value" and a terminating NUL, although the NUL of the input name is left
   // out of inputLen.
   struct Case {
      const char *what;
      uint32_t type;
      const void *input;
      uint32_t inputLen;
      uint32_t size;    // the record size the call reports
      KlcStatus status; // with a buffer of that size
   } cases[] = {
       {"role", KLC_INFO_ROLE, nullptr, 0, 4, 0},
       {"location", KLC_INFO_LOCATION, nullptr, 0, 4, 0},
       {"max channels", KLC_INFO_MAX_CHANNELS, &agentId, 4, 4, 0},
       {"session", KLC_INFO_SESSION, &agentId, 4, sizeof(KlcSessionInfo), 0},
       {"property", KLC_INFO_PROPERTY, prop, sizeof prop - 1, 11, 0},
       {"listener", KLC_INFO_LISTENER, &lq, sizeof lq, sizeof(KlcListenerInfo), 0},
       {"channel", KLC_INFO_CHANNEL, &cq, sizeof cq, sizeof(KlcChannelInfo), 0},
   };
   // Each type goes through the same steps: no buffer, one byte too few, then more than enough.
   // For the role these are a null pointer, 3 bytes and 12 bytes, with 4 reported as the size.
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      uint32_t len = 0;
      ASSERT_EQ(KLCLIB_GetInfo(k.type, 0, k.input, k.inputLen, nullptr, &len), 0u);
      EXPECT_EQ(len, k.size) << "size query";
      // Eight guard bytes follow the record. For a 4-byte record, buf[4] is the first of them and
      // must still hold 0xcc after the successful call.
      std::vector<uint8_t> buf(k.size + 8, 0xcc);
      len = k.size - 1;
      EXPECT_EQ(KLCLIB_GetInfo(k.type, 0, k.input, k.inputLen, buf.data(), &len),
                KLC_STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(buf[0], 0xcc) << "nothing written into a short buffer";
      // The length is both input and output: capacity going in, record size coming out. It has to
      // be set again before a call that is meant to see another capacity.
      len = k.size + 8;
      EXPECT_EQ(KLCLIB_GetInfo(k.type, 0, k.input, k.inputLen, buf.data(), &len), k.status);
      EXPECT_EQ(len, k.size);
      EXPECT_EQ(buf[k.size], 0xcc) << "nothing written past the record";
      // At this point len equals the record size, so the buffer is large enough and the nonzero
      // second argument is what causes the refusal.
      EXPECT_EQ(KLCLIB_GetInfo(k.type, 1, k.input, k.inputLen, buf.data(), &len),
                KLC_STATUS_INVALID_ARG)
          << "the second argument must be 0";
      EXPECT_EQ(KLCLIB_GetInfo(k.type, 0, k.input, k.inputLen, buf.data(), nullptr),
                KLC_STATUS_INVALID_ARG);
   }
   // Each row spoils one part of a query. An id of 77 is well formed but absent, giving NOT_FOUND,
   // whereas -3 is rejected as an argument. The property name has 16 characters, so passing sizeof
   // prop, which is 17, puts the NUL inside the stated length.
   struct Refusal {
      const char *what;
      uint32_t type;
      const void *input;
      uint32_t inputLen;
      KlcStatus status;
   } refusals[] = {
       {"unknown type", 9, nullptr, 0, KLC_STATUS_INVALID_ARG},
       {"unknown session", KLC_INFO_SESSION, &unknownId, 4, KLC_STATUS_NOT_FOUND},
       {"odd negative id", KLC_INFO_SESSION, &oddNegative, 4, KLC_STATUS_INVALID_ARG},
       {"short session id", KLC_INFO_SESSION, &agentId, 3, KLC_STATUS_INVALID_ARG},
       {"unknown max channels", KLC_INFO_MAX_CHANNELS, &unknownId, 4, KLC_STATUS_NOT_FOUND},
       {"missing property", KLC_INFO_PROPERTY, missingProp, sizeof missingProp - 1,
        KLC_STATUS_NOT_FOUND},
       {"property length beyond its NUL", KLC_INFO_PROPERTY, prop, sizeof prop,
        KLC_STATUS_INVALID_ARG},
       {"empty property", KLC_INFO_PROPERTY, "", 0, KLC_STATUS_INVALID_ARG},
       {"short listener record", KLC_INFO_LISTENER, &lq, sizeof lq - 1, KLC_STATUS_INVALID_ARG},
       {"missing channel", KLC_INFO_CHANNEL, &missing, sizeof missing, KLC_STATUS_NOT_FOUND},
       {"aux flow id of 3 bytes", KLC_INFO_AUX_FLOW, &agentId, 3, KLC_STATUS_INVALID_ARG},
       {"aux flow unknown session", KLC_INFO_AUX_FLOW, &unknownId, 4, KLC_STATUS_NOT_FOUND},
       {"channel list unknown session", KLC_INFO_SESSION_CHANNELS, &unknownId, 4,
        KLC_STATUS_NOT_FOUND},
   };
   for (const Refusal &r : refusals) {
      SCOPED_TRACE(r.what);
      // The buffer is as large as two records together, so the auxiliary flow and channel rows
      // cannot be refused for lack of room.
      std::vector<uint8_t> buf(sizeof(KlcAuxiliaryFlowInfo) + sizeof(KlcChannelInfo));
      auto len = static_cast<uint32_t>(buf.size());
      EXPECT_EQ(KLCLIB_GetInfo(r.type, 0, r.input, r.inputLen, buf.data(), &len), r.status);
   }

   // The values.
   uint32_t u = 0;
   // One length serves the three queries that follow, since each of them reports a 4-byte record
   // and so leaves 4 in it.
   uint32_t len = 4;
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_ROLE, 0, nullptr, 0, &u, &len), 0u);
   EXPECT_EQ(u, 2u) << "not a client-role instance";
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_LOCATION, 0, nullptr, 0, &u, &len), 0u);
   EXPECT_EQ(u, 1u);
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_MAX_CHANNELS, 0, &agentId, 4, &u, &len), 0u);
   // The limit depends on the negotiated major version: 127 below version 3, otherwise 2147483646,
   // which is 2^31 - 2. object() gives its reference back before returning, so the pointer is good
   // only while the session lives.
   EXPECT_EQ(u, agent_.object()->negotiatedVerMajor < 3 ? 127u : 2147483646u);
   char value[32] = {};
   len = sizeof value;
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_PROPERTY, 0, prop, sizeof prop - 1, value, &len), 0u);
   EXPECT_STREQ(value, "some value");
   KlcListenerInfo li{};
   len = sizeof li;
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_LISTENER, 0, &lq, sizeof lq, &li, &len), 0u);
   EXPECT_EQ(li.state, 1u) << "active";
   EXPECT_STREQ(li.name, "test*");
   KlcChannelInfo ci{};
   len = sizeof ci;
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_CHANNEL, 0, &cq, sizeof cq, &ci, &len), 0u);
   EXPECT_STREQ(ci.name, "test.info");
   EXPECT_EQ(ci.allowedSharePct, 100.0) << "alone in its session";
   KlcSessionInfo si{};
   len = sizeof si;
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_SESSION, 0, &agentId, 4, &si, &len), 0u);
   EXPECT_EQ(si.sessionId, static_cast<uint32_t>(kKlcMpAgentId));
   EXPECT_EQ(si.activeTransport, 1u) << "TCP";
   EXPECT_EQ(si.networkContinuity, 1);
   // Setting up the session and opening the channel have already sent data, so the count cannot be
   // zero here.
   EXPECT_GT(si.sentBytes, 0u);
}

// establish() pushes the sockets in as end-to-end. The channel record then fails outright, while
// the session record still succeeds and reports a packet loss of -1.0 in place of a figure.
TEST_F(KlcMpInfoTest, EndToEndSocketWithoutFiguresFailsTheChannelQuery)
{
   establish(options(), options());
   auto [c, a] = channel("test.info");
   ASSERT_NE(a, nullptr);
   KlcChannelInfo cq{};
   cq.sessionId = kKlcMpAgentId;
   strcpy(cq.name, "test.info");
   KlcChannelInfo ci{};
   uint32_t len = sizeof ci;
   EXPECT_EQ(KLCLIB_GetInfo(KLC_INFO_CHANNEL, 0, &cq, sizeof cq, &ci, &len), KLC_STATUS_FAILURE);
   KlcSessionInfo si{};
   len = sizeof si;
   int32_t id = kKlcMpAgentId;
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_SESSION, 0, &id, 4, &si, &len), 0u)
       << "the session record falls back to bandwidth detection";
   EXPECT_EQ(si.packetLoss, -1.0);
}

// Unlike the single-record queries, a list query with a short buffer succeeds: it writes the
// handles that fit and reports the bytes written, here two handles out of five.
TEST_F(KlcMpInfoTest, ChannelListWritesWhatFitsAndSizesWithoutABuffer)
{
   establish(options(), options());
   std::vector<KlcChannelHandle> opened;
   for (const char *name : {"test.l1", "test.l2", "test.l3", "test.l4", "test.l5"}) {
      auto [c, a] = channel(name);
      ASSERT_NE(a, nullptr);
      // The agent's handles are collected because the agent's session is the one queried.
      opened.push_back(a->handle);
   }
   int32_t id = kKlcMpAgentId;
   uint32_t len = 0;
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_SESSION_CHANNELS, 0, &id, 4, nullptr, &len), 0u);
   EXPECT_EQ(len, 5 * sizeof(KlcChannelHandle)) << "the control channel is not listed";
   // The array has a third slot that the call is not told about. It must stay null, which shows
   // that the stated length is respected.
   KlcChannelHandle two[3] = {};
   len = 2 * sizeof(KlcChannelHandle);
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_SESSION_CHANNELS, 0, &id, 4, two, &len), 0u);
   EXPECT_EQ(len, 2 * sizeof(KlcChannelHandle));
   EXPECT_EQ(two[2], nullptr);
   // No order is assumed for the list, so each handle is only looked up among the opened ones. The
   // comparison after the loop rules out the same handle twice.
   for (int i = 0; i < 2; i++) {
      EXPECT_NE(std::find(opened.begin(), opened.end(), two[i]), opened.end()) << i;
   }
   EXPECT_NE(two[0], two[1]);
}

TEST_F(KlcMpInfoTest, QosPolicyMarksTheTcpSocketAndIsSetOnceBeforeStart)
{
   listen(&agent_);
   listen(&client_);
   open(&agent_, kKlcMpAgentFlags, options(true));
   open(&client_, kKlcMpClientFlags, options(false));
   KlcQoSPolicy p = unsetPolicy();
   // The policy holds separate values for the two sides. The agent's socket must end up with 46
   // and not 10, so the test also shows which field the agent uses.
   p.dscpAOutTCPv4 = 46;
   p.dscpCOutTCPv4 = 10;
   // The client was opened with enableQoSPolicy at 0, and that alone makes the setter fail.
   EXPECT_EQ(KLCLIB_SetQoSPolicy(client_.session, p), KLC_STATUS_FAILURE)
       << "not enabled on that session";
   ASSERT_EQ(KLCLIB_SetQoSPolicy(agent_.session, p), 0u);
   EXPECT_EQ(KLCLIB_SetQoSPolicy(agent_.session, p), KLC_STATUS_FAILURE) << "only once";
   addTcp();
   ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
   ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
   ASSERT_TRUE(
       KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   // The low two bits of the TOS byte are not part of the DSCP, hence the shift: 46 << 2 is 184.
   EXPECT_EQ(tosOf(agent_.tcp.back().fd), 46 << 2) << "DSCP 46 in the upper six bits";
   EXPECT_EQ(tosOf(client_.tcp.back().fd), 0) << "the client has no policy";
   EXPECT_EQ(KLCLIB_SetQoSPolicy(agent_.session, p), KLC_STATUS_FAILURE) << "after start";
}

TEST_F(KlcMpInfoTest, TsharkSeesDscp46OnTheAgentsSegments)
{
   // The shell is asked for tshark only when running as root. The skip leaves the test before any
   // session is opened, and TearDown() passes over null handles.
   if (geteuid() != 0 || peerOutputTrimmed("command -v tshark").empty()) {
      GTEST_SKIP() << "capturing on loopback needs root and tshark";
   }
   listen(&agent_);
   listen(&client_);
   open(&agent_, kKlcMpAgentFlags, options(true));
   open(&client_, kKlcMpClientFlags, options(false));
   KlcQoSPolicy p = unsetPolicy();
   p.dscpAOutTCPv4 = 46;
   ASSERT_EQ(KLCLIB_SetQoSPolicy(agent_.session, p), 0u);
   addTcp();
   // The agent's local port is picked at run time and is what tells its segments from the client's
   // in the capture. The sockets must therefore exist before the capture, and the capture must be
   // ready before the sessions start sending.
   sockaddr_in local{};
   socklen_t len = sizeof local;
   ASSERT_EQ(getsockname(agent_.tcp.back().fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
   int port = ntohs(local.sin_port);
   KlcCapture capture(env_.root(), port);
   ASSERT_TRUE(capture.ready()) << "tshark did not start";
   ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
   ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
   ASSERT_TRUE(
       KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   auto [c, a] = channel("test.dscp");
   ASSERT_NE(a, nullptr);
   ASSERT_EQ(KlcSendCopy(a->handle, KlcPattern(5000, 1)), 0u);
   // Waiting for the client to receive the message makes sure its segments have crossed the
   // loopback before the capture is stopped.
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return c->msgs.size() == 1; }));
   capture.stop();
   // The DSCP of every segment with data, per sending port.
   std::string out = peerOutputTrimmed(
       "tshark -r " + shellQuote(capture.path()) +
       " -Y 'tcp.len > 0' -T fields -e tcp.srcport -e ip.dsfield.dscp 2>/dev/null");
   // Sets keep the distinct values only. One segment with another mark adds a second element, and
   // a capture without data leaves the set empty; either way the comparison fails.
   std::set<std::string> agentSide, clientSide;
   std::istringstream lines(out);
   std::string srcPort, dscp;
   while (lines >> srcPort >> dscp) {
      (srcPort == std::to_string(port) ? agentSide : clientSide).insert(dscp);
   }
   EXPECT_EQ(agentSide, std::set<std::string>{"46"}) << out << capture.log();
   EXPECT_EQ(clientSide, std::set<std::string>{"0"}) << out;
}

class KlcMpDscpRangeTest : public KlcMpInfoTest, public ::testing::WithParamInterface<int32_t> {};

// The setter's status is left unchecked, so refusing the policy and ignoring the value both
// satisfy the test. What counts is that the socket keeps a TOS of 0.
TEST_P(KlcMpDscpRangeTest, ValueOutsideZeroToSixtyThreeIsNotApplied)
{
   listen(&agent_);
   listen(&client_);
   open(&agent_, kKlcMpAgentFlags, options(true));
   open(&client_, kKlcMpClientFlags, options(false));
   KlcQoSPolicy p = unsetPolicy();
   p.dscpAOutTCPv4 = GetParam();
   KLCLIB_SetQoSPolicy(agent_.session, p);
   addTcp();
   ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
   ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
   ASSERT_TRUE(
       KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   EXPECT_EQ(tosOf(agent_.tcp.back().fd), 0);
}

// 64 is the first value that no longer fits six bits. -2 is negative without being the -1 that
// stands for unset.
INSTANTIATE_TEST_SUITE_P(Values, KlcMpDscpRangeTest, ::testing::Values(64, -2, 1 << 20));

// The client lacks the agent-side flag and is refused. The agent accepts the policy once, although
// its options leave the QoS policy disabled, and refuses it when repeated and after the start.
TEST_F(KlcMpInfoTest, SwitchPolicyOnlyOnTheAgentOnceBeforeStart)
{
   listen(&agent_);
   listen(&client_);
   open(&agent_, kKlcMpAgentFlags, options());
   open(&client_, kKlcMpClientFlags, options());
   KlcTransportSwitchPolicy p{};
   p.dataTransportSwitchCbPeriodMS = 1000;
   p.tolmToTcpThreshold = 3;
   p.tcpToTolmThreshold = 3;
   p.switchCountMax = -1;
   EXPECT_EQ(KLCLIB_SetTransportSwitchPolicy(client_.session, p), KLC_STATUS_FAILURE);
   ASSERT_EQ(KLCLIB_SetTransportSwitchPolicy(agent_.session, p), 0u);
   EXPECT_EQ(KLCLIB_SetTransportSwitchPolicy(agent_.session, p), KLC_STATUS_FAILURE);
   addTcp();
   ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
   ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
   ASSERT_TRUE(
       KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   EXPECT_EQ(KLCLIB_SetTransportSwitchPolicy(agent_.session, p), KLC_STATUS_FAILURE);
}

} // namespace
