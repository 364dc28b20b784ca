// Multi-protocol sessions over loopback TCP and test Tolm sockets in one process: negotiated
// features, data both ways with and without the send thread, network continuity across a cut
// connection, the error without it, the graceful close sequence, and the back-end limits.

#include "klcMpSessionEnv.h"
#include "klcMpt.h"
#include "klcRawChannel.h"
#include "klcSend.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

// Acknowledgements at once (the deferred ones are timed by their own tests).
const KlcDeferredAckParams kAcksAtOnce{0, 0, 0, 0};

KlcSessionOptions ncOptions(bool closeSeq = true, bool pauseResume = true, uint8_t mptVersion = 3)
{
   KlcSessionOptions o{};
   o.deferredAckParams = &kAcksAtOnce;
   o.closeSeq = closeSeq ? 1 : 0;
   o.pauseResume = pauseResume ? 1 : 0;
   o.mptVersion = mptVersion;
   o.batching = 1;
   return o;
}

// Sends count messages of size bytes (pattern seeded by index) on channel.
void sendMany(KlcSide::Channel *c, int count, size_t size, int first = 0)
{
   for (int i = first; i < first + count; i++) {
      ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(size, static_cast<uint32_t>(i))), 0u) << i;
   }
}

void expectStream(const KlcSide::Channel *c, int count, size_t size)
{
   ASSERT_EQ(c->msgs.size(), static_cast<size_t>(count));
   for (int i = 0; i < count; i++) {
      ASSERT_EQ(c->msgs[static_cast<size_t>(i)], KlcPattern(size, static_cast<uint32_t>(i)))
          << "message " << i;
   }
}

class KlcMpFlagsTest : public KlcMpSessionTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
   KlcMpFlagsTest() : KlcMpSessionTest(GetParam()) {}
};

TEST_P(KlcMpFlagsTest, DataBothWaysAndFeaturesAreTheAndOfBothOffers)
{
   // The client does not offer concurrent transports: the agent's offer of it is dropped.
   establish(ncOptions(), ncOptions(true, false, 2), kKlcMpAgentFlags,
             kKlcMpClientFlags & ~KLC_TRANSPORT_BE_ENABLE_CONCURRENT_TRANSPORTS);
   for (KlcMpSide *side : {&agent_, &client_}) {
      KlcSession *s = side->object();
      EXPECT_TRUE(s->negotiated.caps.channelResync);
      EXPECT_TRUE(s->negotiated.caps.closeSeq);
      EXPECT_FALSE(s->negotiated.caps.pauseResume) << "the client did not offer it";
      EXPECT_FALSE(s->negotiated.caps.concurrentTransports);
      EXPECT_TRUE(s->negotiated.caps.heartbeats);
      EXPECT_EQ(s->negotiated.mptVersion, 2) << "the lesser of 3 and 2";
      EXPECT_EQ(KLCLIB_GetSessionIsNetworkContinuityEnabled(side->sessionId), true);
      EXPECT_EQ(KLCLIB_GetSessionIsKLCCloseSeqEnabled(side->sessionId), true);
      EXPECT_EQ(KLCLIB_GetSessionIsKLCPauseResumeEnabled(side->sessionId), false);
      KlcSessionInfo info{};
      uint32_t len = sizeof info;
      int32_t id = side->sessionId;
      ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_SESSION, 0, &id, 4, &info, &len), 0u);
      EXPECT_EQ(info.activeTransport, 1u);
      EXPECT_EQ(info.networkContinuity, 1);
   }
   auto [c, a] = channel("test.data");
   ASSERT_NE(a, nullptr);
   sendMany(c, 60, 3000);
   sendMany(a, 40, 70000);
   ASSERT_TRUE(
       KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == 60 && c->msgs.size() == 40; }));
   expectStream(a, 60, 3000);
   expectStream(c, 40, 70000);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil(
       [&] { return c->completedIds.size() == 60 && a->completedIds.size() == 40; }));
   // Everything sent was acknowledged: nothing is kept for resending.
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] {
      KlcSession *s = client_.object();
      KlcSessionLock guard(s);
      KlcChannel *ch = KlcGetChannelById(s, c->id);
      return ch != nullptr && ch->mptCount == 0;
   }));
}

// (The side records are not thread-safe, so events stay on the poll thread.)
INSTANTIATE_TEST_SUITE_P(InstanceFlags, KlcMpFlagsTest,
                         ::testing::Values(0u, KLC_INSTANCE_FLAG_SEND_THREAD));

// A session's send thread starts only when a pass leaves work for it: the handshake and the
// passes that send everything at once run on the callers' threads.
struct SendThreadCase {
   const char *what;
   bool stopFirst;
   int32_t cmd;
   bool starts;
};

class KlcSendThreadTest : public KlcMpSessionTest,
                          public ::testing::WithParamInterface<SendThreadCase> {
 protected:
   KlcSendThreadTest() : KlcMpSessionTest(KLC_INSTANCE_FLAG_SEND_THREAD) {}
   static bool started(KlcSession *s)
   {
      KlcSessionLock guard(s);
      return s->sendThreadStarted;
   }
};

TEST_P(KlcSendThreadTest, StartsOnlyWhenWorkWaits)
{
   const SendThreadCase &k = GetParam();
   establish();
   auto [c, a] = channel("test.thread");
   ASSERT_NE(a, nullptr);
   for (KlcMpSide *side : {&agent_, &client_}) {
      KlcSession *s = side->object();
      {
         KlcSessionLock guard(s);
         EXPECT_TRUE(s->hasSendThread);
      }
      EXPECT_FALSE(started(s)) << "the handshakes' passes sent all they had at once";
   }
   KlcSession *s = client_.object();
   if (k.stopFirst) {
      KlcStopDispatchSendPoll(s);
   }
   EXPECT_TRUE(KlcDispatchSendPollWake(s, k.cmd));
   EXPECT_EQ(started(s), k.starts);
   if (!k.stopFirst) {
      // More than one pass sends: the thread paces the rest.
      sendMany(c, 20, 50000);
      ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == 20; }));
      expectStream(a, 20, 50000);
      EXPECT_TRUE(started(s));
   }
}

INSTANTIATE_TEST_SUITE_P(
    Wakes, KlcSendThreadTest,
    ::testing::Values(SendThreadCase{"nothing to do", false, kKlcPollCmdNoWork, false},
                      SendThreadCase{"work waits", false, kKlcPollCmdRestart, true},
                      SendThreadCase{"a pass now", false, kKlcPollCmdDispatch, true},
                      SendThreadCase{"stopped first", true, kKlcPollCmdRestart, false}),
    [](const ::testing::TestParamInfo<SendThreadCase> &i) {
       std::string n;
       for (const char *p = i.param.what; *p != '\0'; p++) {
          if (isalnum(static_cast<unsigned char>(*p))) {
             n += *p;
          }
       }
       return n;
    });

class KlcAsockTest : public KlcMpSessionTest {
 protected:
   // Both ends open with continuity options over one plain TCP back end, and established.
   void establishOverTcp()
   {
      listen(&agent_);
      listen(&client_);
      open(&agent_, kKlcMpAgentFlags, ncOptions());
      open(&client_, kKlcMpClientFlags, ncOptions());
      addTcp(false, false);
      ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
      ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
      ASSERT_TRUE(
          KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   }

   // A session without continuity and one short-id channel over which four 64 KiB messages
   // came, so the agent's reads are laid out for more like them; a null receiver on failure.
   std::pair<KlcSide::Channel *, KlcSide::Channel *> predictedChannel(const char *name)
   {
      KlcSessionOptions plain{};
      establish(plain, plain, kKlcMpAgentFlags & ~KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC,
                kKlcMpClientFlags & ~KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC);
      auto [c, a] = channel(name);
      if (a == nullptr || c->id >= 256u) {
         return {c, nullptr};
      }
      for (uint32_t i = 0; i < 4; i++) {
         if (KlcSendCopy(c->handle, KlcPattern(65536, i)) != 0u) {
            return {c, nullptr};
         }
      }
      if (!KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == 4; })) {
         return {c, nullptr};
      }
      return {c, a};
   }
};

// Over a socket that cannot measure itself the statistics are the detector's, and every pass
// would carry one small budget: the passes that follow at once go to the socket together, and
// the stream arrives exact.
TEST_F(KlcAsockTest, PassesOverASocketWithoutItsOwnFiguresGoTogether)
{
   constexpr int kCount = 8;
   constexpr size_t kSize = 256 * 1024;
   ASSERT_NO_FATAL_FAILURE(establishOverTcp());
   auto [c, a] = channel("test.batch");
   ASSERT_NE(a, nullptr);
   KlcSession *s = client_.object();
   auto rounds = [s] {
      KlcSessionLock guard(s);
      return s->sendRounds;
   };
   const uint64_t before = rounds();
   sendMany(c, kCount, kSize);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == kCount; }));
   expectStream(a, kCount, kSize);
   const uint64_t used = rounds() - before;
   EXPECT_LT(used * 16384, kCount * kSize) << used << " rounds: under 16 KiB a round";
}

// A backlog on the receiving socket is taken in reads larger than one acknowledgement covers
// (64 KiB): the acknowledgements of one read leave together, fewer sends than acknowledgements.
TEST_F(KlcAsockTest, ABackloggedSocketIsReadInPiecesAboveOneAcknowledgement)
{
   constexpr int kCount = 16;
   constexpr size_t kSize = 256 * 1024;
   ASSERT_NO_FATAL_FAILURE(establishOverTcp());
   auto [c, a] = channel("test.backlog");
   ASSERT_NE(a, nullptr);
   KlcSession *s = agent_.object();
   auto counts = [s] {
      KlcSessionLock guard(s);
      return std::make_pair(s->sendRounds, s->klcAckSentNr);
   };
   // The agent's socket reports itself readable only with 1 MiB waiting, so every read meets a
   // backlog; the tail comes at the ordinary mark.
   const int fd = agent_.tcp.back().fd;
   int mark = 1 << 20;
   ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark), 0);
   const auto before = counts();
   sendMany(c, kCount, kSize);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() >= kCount / 2; }));
   const auto backlogged = counts();
   mark = 1;
   ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark), 0);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == kCount; }));
   expectStream(a, kCount, kSize);
   const uint64_t rounds = backlogged.first - before.first;
   const uint64_t acks = backlogged.second - before.second;
   EXPECT_GE(acks, kCount / 2 * kSize / 65536);
   EXPECT_LT(rounds * 2, acks) << rounds << " sends for " << acks << " acknowledgements";
}

// A receiving socket with a small kernel buffer ends its reads inside payloads, so the reads
// that follow land in the message being read and take what comes after it in the same read:
// messages of every size, just above and far above what a read holds, arrive exact and in order.
TEST_F(KlcAsockTest, ReadsThatEndInsidePayloadsDeliverEveryMessageExact)
{
   const std::vector<size_t> sizes = {9000,  65536, 1,    300000, 8191, 8193,
                                      70000, 17,    4096, 200000, 12345, 65537};
   ASSERT_NO_FATAL_FAILURE(establishOverTcp());
   auto [c, a] = channel("test.direct");
   ASSERT_NE(a, nullptr);
   const int fd = agent_.tcp.back().fd;
   int small = 16384;
   ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
   for (int round = 0; round < 2; round++) {
      for (size_t i = 0; i < sizes.size(); i++) {
         const auto seed = static_cast<uint32_t>(round * 100 + i);
         ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(sizes[i], seed)), 0u) << i;
      }
   }
   const size_t total = 2 * sizes.size();
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == total; }))
       << a->msgs.size() << " of " << total;
   for (size_t n = 0; n < total; n++) {
      const size_t i = n % sizes.size();
      const auto seed = static_cast<uint32_t>(n / sizes.size() * 100 + i);
      ASSERT_EQ(a->msgs[n], KlcPattern(sizes[i], seed)) << "message " << n;
   }
}

// The peer goes away inside a large message while the reads are laid out for more like it: the
// messages before it arrive exact, the partial one never, and the session ends with one error.
TEST_F(KlcAsockTest, APeerThatLeavesInsideAPredictedMessageEndsTheSessionOnce)
{
   auto [c, a] = predictedChannel("test.leave");
   ASSERT_NE(a, nullptr);
   // The start of one more 64 KiB message straight from the client's socket, then its end.
   std::vector<uint8_t> part = {static_cast<uint8_t>(c->id), 0x80, 0xff, 0xff};
   std::vector<uint8_t> payload = KlcPattern(30000, 9);
   part.insert(part.end(), payload.begin(), payload.end());
   const int fd = client_.tcp.back().fd;
   ASSERT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
   shutdown(fd, SHUT_RDWR);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return agent_.errors.size() == 1; }));
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   ASSERT_EQ(agent_.errors.size(), 1u);
   ASSERT_EQ(a->msgs.size(), 4u);
   for (uint32_t i = 0; i < 4; i++) {
      EXPECT_EQ(a->msgs[i], KlcPattern(65536, i)) << i;
   }
}

// A read laid out ahead that delivers a message and then meets a malformed header fails the
// session once; the bytes that still come are not read into the buffers it handed on.
TEST_F(KlcAsockTest, AMalformedHeaderAfterAPredictedMessageStopsTheReads)
{
   auto [c, a] = predictedChannel("test.bad");
   ASSERT_NE(a, nullptr);
   // One more whole message, then a header whose multi-path extension has no value.
   const auto id = static_cast<uint8_t>(c->id);
   std::vector<uint8_t> bytes = {id, 0x80, 0xff, 0xff};
   std::vector<uint8_t> payload = KlcPattern(65536, 4);
   bytes.insert(bytes.end(), payload.begin(), payload.end());
   const std::vector<uint8_t> bad = {id, 0xa0, 0x00, 0x10, 2, 0x40, 0, 3};
   bytes.insert(bytes.end(), bad.begin(), bad.end());
   const int fd = client_.tcp.back().fd;
   ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return agent_.errors.size() == 1; }));
   std::vector<uint8_t> more = KlcPattern(200000, 5);
   (void)!write(fd, more.data(), more.size());
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   EXPECT_EQ(agent_.errors.size(), 1u);
   ASSERT_EQ(a->msgs.size(), 5u);
   EXPECT_EQ(a->msgs[4], payload);
}

TEST_F(KlcAsockTest, ResyncOffOnOneSideTurnsContinuityOffOnBoth)
{
   listen(&agent_);
   listen(&client_);
   open(&agent_, kKlcMpAgentFlags, ncOptions());
   // The client neither has the transport flag nor the setting.
   open(&client_, kKlcMpClientFlags & ~KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC, ncOptions());
   addTcp();
   ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
   ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
   ASSERT_TRUE(
       KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   for (KlcMpSide *side : {&agent_, &client_}) {
      EXPECT_FALSE(side->object()->negotiated.mpt);
      EXPECT_FALSE(KLCLIB_GetSessionIsNetworkContinuityEnabled(side->sessionId));
   }
   auto [c, a] = channel("test.plain");
   ASSERT_NE(a, nullptr);
   sendMany(c, 5, 100);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == 5; }));
   expectStream(a, 5, 100);
}

TEST_F(KlcAsockTest, ContinuityResendsEveryMessageOnceAndInOrderAfterACut)
{
   establish(ncOptions(), ncOptions());
   auto [c, a] = channel("test.keep");
   auto [cd, ad] = channel("test.decline", KLC_CHANNEL_FLAG_DECLINE_NC);
   ASSERT_NE(a, nullptr);
   ASSERT_NE(ad, nullptr);
   constexpr int kTotal = 300;
   constexpr size_t kSize = 5000;
   sendMany(c, 150, kSize);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() >= 20; }));
   cutTcp();
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] {
      return !agent_.asockErrors.empty() && !client_.asockErrors.empty() && c->pauses == 1 &&
             a->pauses == 1;
   })) << agent_.asockErrors.size()
       << " " << client_.asockErrors.size() << " " << c->pauses << " " << a->pauses << " "
       << a->msgs.size();
   EXPECT_EQ(cd->pauses, 1) << "pause goes to every channel with the callback";
   // While the transports are down the kept channel queues, the declining one refuses.
   sendMany(c, kTotal - 150, kSize, 150);
   EXPECT_EQ(KlcSendCopy(cd->handle, KlcPattern(10, 1)), 1u);
   EXPECT_TRUE(agent_.errors.empty());
   EXPECT_TRUE(client_.errors.empty());
   addTcp();
   ASSERT_TRUE(KlcRuntimePoll::loopUntil(
       [&] { return c->resumes == 1 && a->msgs.size() == kTotal; }, 30000));
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   expectStream(a, kTotal, kSize);
   EXPECT_EQ(a->resumes, 1);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return c->completedIds.size() == kTotal; }));
   EXPECT_EQ(std::count(c->completedStatus.begin(), c->completedStatus.end(), 0u), kTotal);
   // The declining channel still works on the new transport.
   ASSERT_EQ(KlcSendCopy(cd->handle, KlcPattern(10, 2)), 0u);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return ad->msgs.size() == 1; }));
   EXPECT_EQ(client_.object()->reconnectCount, 1u);
}

// A control message kept for resending while the transports are down goes with a forced close:
// the session ends instead of living on for it.
TEST_F(KlcAsockTest, AForcedCloseWhileCutEndsTheSessionWithItsKeptControlMessages)
{
   establish(ncOptions(), ncOptions());
   auto [c, a] = channel("test.cut");
   ASSERT_NE(a, nullptr);
   cutTcp();
   ASSERT_TRUE(KlcRuntimePoll::loopUntil(
       [&] { return !agent_.asockErrors.empty() && a->pauses == 1; }));
   KlcSession *as = agent_.hold();
   ASSERT_NE(as, nullptr);
   auto *payload = static_cast<uint8_t *>(calloc(1, 8));
   KlcQueueCtrlMessage(as, payload, 8, kKlcQueuePlain);
   {
      KlcSessionLock guard(as);
      EXPECT_GE(as->ctrlChannel->mptCount, 1u) << "kept for resending";
   }
   KlcMpSide::drop(as);
   KlcSessionCloseParams p{1, KLC_SESSION_CLOSE_FORCE};
   ASSERT_EQ(KLCLIB_CloseSession(agent_.session, &p), 0u);
   // Gone once the close has run: the handle no longer resolves.
   EXPECT_TRUE(KlcRuntimePoll::loopUntil(
       [&] { return KLCLIB_CloseSession(agent_.session, &p) == KLC_STATUS_FAILURE; }, 5000));
   agent_.session = nullptr;
}

TEST_F(KlcAsockTest, WithoutResyncALostSocketIsOneError)
{
   KlcSessionOptions plain{};
   establish(plain, plain, kKlcMpAgentFlags & ~KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC,
             kKlcMpClientFlags & ~KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC);
   auto [c, a] = channel("test.x");
   ASSERT_NE(a, nullptr);
   cutTcp();
   ASSERT_TRUE(KlcRuntimePoll::loopUntil(
       [&] { return agent_.errors.size() == 1 && client_.errors.size() == 1; }));
   for (int i = 0; i < 30; i++) {
      KlcRuntimePoll::pass(1000);
   }
   for (KlcMpSide *side : {&agent_, &client_}) {
      ASSERT_EQ(side->errors.size(), 1u);
      EXPECT_TRUE(side->errors[0] == KLC_STATUS_CLOSED ||
                  side->errors[0] == KLC_STATUS_TRANSPORT_ERROR)
          << side->errors[0];
      EXPECT_EQ(side->asockErrors.size(), 1u);
   }
   EXPECT_EQ(KlcSendCopy(c->handle, KlcPattern(10, 1)), KLC_STATUS_INVALID_STATE);
}

TEST_F(KlcAsockTest, GracefulCloseExchangesCloseSessionAndCompletesEverySend)
{
   establish(ncOptions(), ncOptions());
   auto [c, a] = channel("test.close");
   ASSERT_NE(a, nullptr);
   sendMany(c, 100, 20000);
   KlcSession *cs = client_.hold();
   KlcSession *as = agent_.hold();
   ASSERT_NE(cs, nullptr);
   ASSERT_NE(as, nullptr);
   KlcSessionCloseParams p{42, KLC_SESSION_CLOSE_GRACEFUL};
   ASSERT_EQ(KLCLIB_CloseSession(client_.session, &p), 0u);
   EXPECT_EQ(KLCLIB_CloseSession(client_.session, &p), KLC_STATUS_INVALID_STATE)
       << "a second graceful close is refused";
   ASSERT_TRUE(KlcRuntimePoll::loopUntil(
       [&] { return client_.sessionCloses == 1 && agent_.sessionCloses == 1; }, 30000));
   expectStream(a, 100, 20000);
   EXPECT_EQ(c->completedIds.size(), 100u);
   EXPECT_TRUE(client_.errors.empty());
   EXPECT_TRUE(agent_.errors.empty());
   EXPECT_TRUE(cs->localCloseSent && cs->peerCloseReceived);
   EXPECT_EQ(as->closeMsgReason, 42u) << "the peer's reason";
   KlcMpSide::drop(cs);
   KlcMpSide::drop(as);
   // Gone after the close event: the handle no longer resolves.
   EXPECT_EQ(KLCLIB_CloseSession(client_.session, &p), KLC_STATUS_FAILURE);
   client_.session = nullptr;
   agent_.session = nullptr;
}

TEST_F(KlcAsockTest, AThirdSocketIsRefusedAndANewControlSocketReplacesBoth)
{
   listen(&agent_);
   open(&agent_, kKlcMpAgentFlags, ncOptions());
   EXPECT_EQ(KLCLIB_StartSession(agent_.session), KLC_STATUS_INVALID_STATE) << "no back end yet";
   KlcTestTolm::Socket *t1[2];
   KlcTestTolm::Socket *t2[2];
   KlcTestTolm::pair(&t1[0], &t1[1]);
   KlcTestTolm::pair(&t2[0], &t2[1]);
   int fds[2];
   ASSERT_TRUE(KlcLoopbackTcpPair(fds));
   KlcTestSocket tcp = KlcAttachSocket(fds[0], "klcTcp");
   agent_.tcp.push_back(tcp);
   KlcAsockBackendDesc d1 = agent_.desc(tcp.asock, tcp.lock, true, false);
   KlcAsockBackendDesc d2 = agent_.desc(KlcTestTolm::asock(t1[0]), t1[0]->lock, false, false);
   KlcAsockBackendDesc d3 = agent_.desc(KlcTestTolm::asock(t2[0]), t2[0]->lock, false, false);
   EXPECT_EQ(KLCLIB_AddAsockBackend(agent_.session, nullptr), KLC_STATUS_INVALID_ARG);
   ASSERT_EQ(KLCLIB_AddAsockBackend(agent_.session, &d1), 0u);
   ASSERT_EQ(KLCLIB_AddAsockBackend(agent_.session, &d2), 0u);
   EXPECT_EQ(KlcGetNumAsockBackends(agent_.object()), 2u);
   EXPECT_EQ(KLCLIB_AddAsockBackend(agent_.session, &d3), KLC_STATUS_FAILURE);
   AsyncSocket_Close(KlcTestTolm::asock(t2[0]));
   // A second control socket removes both and takes their place.
   int fds2[2];
   ASSERT_TRUE(KlcLoopbackTcpPair(fds2));
   KlcTestSocket tcp2 = KlcAttachSocket(fds2[0], "klcTcp2");
   agent_.tcp.push_back(tcp2);
   KlcAsockBackendDesc d4 = agent_.desc(tcp2.asock, tcp2.lock, true, false);
   ASSERT_EQ(KLCLIB_AddAsockBackend(agent_.session, &d4), 0u);
   KlcSession *s = agent_.object();
   EXPECT_EQ(KlcGetNumAsockBackends(s), 1u);
   KlcAsockBackend *be = KlcGetControlAsockBackend(s);
   ASSERT_NE(be, nullptr);
   EXPECT_EQ(be->asock.load(), tcp2.asock);
   KlcAsockBackendDecRef(be);
   EXPECT_EQ(agent_.asockErrors, std::vector<int>{ASOCKERR_REMOTEDISCONNECT});
   // A session without the multi-protocol flag refuses sockets.
   KlcMpSide plain;
   plain.sessionId = 9;
   plain.instance = instance_;
   KlcTransportBe tb{};
   tb.flags = KLC_TRANSPORT_BE_AGENT_SIDE;
   tb.send = [](void *, uint64_t, KlcSendBatch *, void *) { return KLC_STATUS_FAILURE; };
   tb.recv = [](void *, uint64_t, KlcRecvCompletionContext *, void *) {
      return KLC_STATUS_SUCCESS;
   };
   KlcSessionEvents ev = KlcSide::sessionEvents();
   ASSERT_EQ(KLCLIB_OpenSession(instance_, &tb, 9, 0, &ev, &plain, {}, &plain.session), 0u);
   KlcAsockBackendDesc d5 = plain.desc(KlcTestTolm::asock(t1[1]), t1[1]->lock, false, false);
   EXPECT_EQ(KLCLIB_AddAsockBackend(plain.session, &d5), KLC_STATUS_FAILURE);
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   KLCLIB_CloseSession(plain.session, &p);
   for (KlcTestTolm::Socket *sock : {t1[1], t2[1]}) {
      AsyncSocket_Close(KlcTestTolm::asock(sock));
   }
   close(fds[1]);
   close(fds2[1]);
}

// The back end a session sends on is the active one, else the last added, and the network
// statistics follow it: the detector's figures for a socket that does not measure itself, the
// socket's own otherwise, with the back end's tag either way; nothing without a back end.
TEST_F(KlcAsockTest, TheCurrentBackEndIsTheActiveOneElseTheLastAndTheStatisticsFollowIt)
{
   listen(&agent_);
   open(&agent_, kKlcMpAgentFlags, ncOptions());
   KlcSession *s = agent_.object();
   KlcNetworkStats stats{};
   EXPECT_EQ(KlcGetAsockBackend(s), nullptr);
   EXPECT_EQ(KlcMultiAsockBackendGetNwStats(s, &stats), KLC_STATUS_NOT_FOUND);
   EXPECT_FALSE(KlcAsockBackendStatsFromDetector(s));
   KlcTestTolm::Socket *tolm[2];
   KlcTestTolm::pair(&tolm[0], &tolm[1]);
   int fds[2];
   ASSERT_TRUE(KlcLoopbackTcpPair(fds));
   KlcTestSocket tcp = KlcAttachSocket(fds[0], "klcTcp");
   agent_.tcp.push_back(tcp);
   KlcAsockBackendDesc control = agent_.desc(tcp.asock, tcp.lock, true, false);
   control.transportTag = 11;
   control.isEndToEndConnection = false;
   KlcAsockBackendDesc data = agent_.desc(KlcTestTolm::asock(tolm[0]), tolm[0]->lock, false, false);
   data.transportTag = 22;
   ASSERT_EQ(KLCLIB_AddAsockBackend(agent_.session, &control), 0u);
   ASSERT_EQ(KLCLIB_AddAsockBackend(agent_.session, &data), 0u);
   auto tagOf = [](KlcAsockBackend *be) -> uint32_t {
      if (be == nullptr) {
         return 0;
      }
      uint32_t tag = be->desc.transportTag;
      KlcAsockBackendDecRef(be);
      return tag;
   };
   auto currentTag = [&] { return tagOf(KlcGetAsockBackend(s)); };
   EXPECT_EQ(tagOf(KlcGetActiveAsockBackend(s)), 0u);
   EXPECT_EQ(tagOf(KlcGetDefaultDataAsockBackend(s)), 22u);
   EXPECT_EQ(currentTag(), 22u) << "none active: the last added";
   KlcMultiAsockBackendGetNwStats(s, &stats);
   EXPECT_EQ(stats.transportTag, 22u);
   EXPECT_FALSE(KlcAsockBackendStatsFromDetector(s));

   KlcSetActiveAsockBackend(s, tcp.asock);
   EXPECT_EQ(tagOf(KlcGetActiveAsockBackend(s)), 11u);
   EXPECT_EQ(tagOf(KlcGetDefaultDataAsockBackend(s)), 22u);
   EXPECT_EQ(currentTag(), 11u);
   stats = KlcNetworkStats{};
   stats.inFlight1 = 7;
   EXPECT_EQ(KlcMultiAsockBackendGetNwStats(s, &stats), KLC_STATUS_SUCCESS);
   EXPECT_EQ(stats.transportTag, 11u);
   EXPECT_EQ(stats.inFlight1, 0u) << "the detector has no in-flight figures";
   EXPECT_TRUE(KlcAsockBackendStatsFromDetector(s));
   AsyncSocket_Close(KlcTestTolm::asock(tolm[1]));
   close(fds[1]);
}

} // namespace
