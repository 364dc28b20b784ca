// Two Klc sessions over a socketpair inside one process (the agent on the main instance, the
// client on a second one), driven by the runtime poll loop: negotiation, channel opens and
// their answers, data in both directions, caller buffers, closes and the objects left after.

#include "klcChannel.h"
#include "klcIntf.h"
#include "klcInstance.h"
#include "klcObject.h"
#include "klcSession.h"
#include "klcSessionEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <tuple>

namespace {

// Both sides use this one id for listeners and sessions alike, so a listener made before the
// session opens still belongs to it.
constexpr int32_t kSessionId = 5;

// Fixture that builds both ends from scratch for each test. A test changes the sides' settings
// first, then calls establish(), then opens channels. TearDown closes what is left and checks that
// no object token stayed behind.
class KlcSessionTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      KlcInstanceBe be = KlcRuntimePoll::be();
      ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "agent", &be, nullptr,
                            &agent_.instance),
                0u);
      ASSERT_EQ(KLCLIB_Init(0, nullptr, "client", &be, nullptr, &client_.instance), 0u);
      // Counted after both KLCLIB_Init calls, so tokens the instances hold for themselves belong
      // to the baseline. TearDown compares before KLCLIB_Uninit for the same reason.
      for (uint32_t i = 0; i < kKlcTokenMapCount; i++) {
         baseline_[i] = KlcTokenMapCount(i);
      }
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      // writeAtOnce_ is read here, so a derived fixture has to set it before SetUp runs, which
      // means in its constructor.
      agent_.transport = std::make_unique<KlcSocketTransport>(sv[0], writeAtOnce_);
      client_.transport = std::make_unique<KlcSocketTransport>(sv[1], writeAtOnce_);
   }
   // The order matters: sessions, then poll passes, then listeners, then the token check, and only
   // then the transports, the instances and the poll loop they all run on.
   void TearDown() override
   {
      for (KlcSide *side : {&client_, &agent_}) {
         // A test that closes a session itself must set the handle to nullptr, otherwise it is
         // closed a second time here.
         if (side->session != nullptr) {
            KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
            KLCLIB_CloseSession(side->session, &p);
         }
      }
      // Lets the poll loop run what the forced closes left queued, before the listeners go.
      for (int i = 0; i < 20; i++) {
         KlcRuntimePoll::pass(1000);
      }
      for (KlcSide *side : {&client_, &agent_}) {
         if (side->listener != nullptr) {
            KLCLIB_CloseListener(side->listener);
         }
      }
      // Plug-in slots dispatch on their own threads: their last events may still be running.
      KlcRuntimePoll::loopUntil(
          [&] {
             for (uint32_t i = 0; i < kKlcTokenMapCount; i++) {
                if (KlcTokenMapCount(i) != baseline_[i]) {
                   return false;
                }
             }
             return true;
          },
          5000);
      // The wait above ignores its own result. Comparing again with EXPECT reports each map that
      // still differs after the timeout, by its index.
      for (uint32_t i = 0; i < kKlcTokenMapCount; i++) {
         EXPECT_EQ(KlcTokenMapCount(i), baseline_[i]) << "token map " << i;
      }
      client_.transport.reset();
      agent_.transport.reset();
      // The instances go in the reverse order of SetUp: the client's first, the main one last.
      EXPECT_EQ(KLCLIB_Uninit(client_.instance), 0u);
      EXPECT_EQ(KLCLIB_Uninit(agent_.instance), 0u);
      KlcLentBuffers::freeAll();
      Poll_Exit();
   }

   // Creates the listener under the session's id and stores its handle in side->listener,
   // overwriting what was there. With activate false the listener exists but takes no requests
   // yet. The helpers that use ASSERT return void because the macro needs a plain return.
   void listen(KlcSide *side, const char *name = "test*", bool activate = true,
               uint32_t pluginId = 0)
   {
      KlcListenerEvents ev = KlcSide::listenerEvents();
      ASSERT_EQ(KLCLIB_CreateListenerInstance(side->instance, pluginId, kSessionId, name, &ev,
                                              side, &side->listener),
                0u);
      if (activate) {
         ASSERT_EQ(KLCLIB_ActivateListener(side->listener), 0u);
      }
   }
   // Only opens the session. Nothing is negotiated until KLCLIB_StartSession, so both ends can be
   // opened before either starts.
   void open(KlcSide *side, uint32_t flags, KlcSessionOptions options = {})
   {
      KlcTransportBe be = side->transport->be(flags);
      KlcSessionEvents ev = KlcSide::sessionEvents();
      ASSERT_EQ(KLCLIB_OpenSession(side->instance, &be, kSessionId, 0, &ev, side, options,
                                   &side->session),
                0u);
   }
   // Both transports with transportFlags beside the agent side.
   void establish(bool agentListens = true, uint32_t agentPlugin = 0, uint32_t transportFlags = 0)
   {
      // A test passes false either to have no listener on the agent at all, as in the timeout
      // case, or because it has already made its own.
      if (agentListens) {
         listen(&agent_, "test*", true, agentPlugin);
      }
      // The client always listens too, so the agent can open channels towards it, as the parity
      // test does.
      listen(&client_);
      open(&agent_, KLC_TRANSPORT_BE_AGENT_SIDE | transportFlags);
      open(&client_, transportFlags);
      ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
      ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
      // Both ends live in this one thread's poll loop, so the wait has to run until each has
      // reported; one side may finish earlier than the other.
      ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   }
   // Turns the session handle into the object so that a test can read its fields. The token taken
   // by KlcResolve is given back before returning, which keeps it out of the token counts, so the
   // pointer may be used only while the session is open.
   KlcSession *object(KlcSide *side)
   {
      auto *s = KlcResolve<KlcSession>(side->session, kKlcMagicSession, kKlcTagDiag, "t");
      KlcReleaseSession(s, kKlcTagDiag, "t");
      return s;
   }
   // A channel opened by the client and accepted by the agent; both records.
   std::pair<KlcSide::Channel *, KlcSide::Channel *> channel(const char *name,
                                                             uint32_t priority = 0x1a000002)
   {
      // This helper returns a value and therefore cannot use ASSERT. It reports with EXPECT and
      // hands back null records, which is why callers assert on the second one before using it.
      KlcSide::Channel *c = client_.open(name, priority);
      EXPECT_NE(c, nullptr);
      if (c == nullptr) {
         return {nullptr, nullptr};
      }
      EXPECT_TRUE(KlcRuntimePoll::loopUntil([&] { return !c->openStatus.empty(); }));
      // Both sides know the channel by the same id, and once the client has its answer the agent's
      // record must exist.
      KlcSide::Channel *a = agent_.byId(c->id);
      EXPECT_NE(a, nullptr);
      if (a != nullptr) {
         EXPECT_TRUE(KlcRuntimePoll::loopUntil([&] { return !a->openStatus.empty(); }));
      }
      return {c, a};
   }

   // Declared first, so it is constructed before the two sides and destroyed after them.
   KlcConfigEnv env_;
   KlcSide agent_;
   KlcSide client_;
   uint32_t baseline_[kKlcTokenMapCount] = {};
   bool writeAtOnce_ = false; // the transports write in the send call
};

TEST_F(KlcSessionTest, EstablishesVersionThreeAndConnectsListeners)
{
   establish();
   for (KlcSide *side : {&agent_, &client_}) {
      KlcSession *s = object(side);
      EXPECT_EQ(s->state, kKlcSessionEstablished);
      EXPECT_EQ(s->negotiatedVerMajor, 3);
      EXPECT_EQ(s->negotiatedVerMinor, 0);
      EXPECT_EQ(side->connects, 1);
      EXPECT_TRUE(side->errors.empty());
   }
   // A session that is already established refuses a second start.
   EXPECT_EQ(KLCLIB_StartSession(agent_.session), KLC_STATUS_INVALID_STATE);
}

TEST_F(KlcSessionTest, ChannelIdsKeepTheirSideParity)
{
   establish();
   std::vector<uint32_t> clientIds, agentIds;
   for (int i = 0; i < 3; i++) {
      // The id is read with no poll pass after the open, so each side hands out ids by itself
      // without asking the peer. Steps of two from 2 and from 3 keep the two sides from ever
      // choosing the same one.
      clientIds.push_back(client_.open("test.c")->id);
      agentIds.push_back(agent_.open("test.a")->id);
   }
   EXPECT_EQ(clientIds, (std::vector<uint32_t>{2, 4, 6}));
   EXPECT_EQ(agentIds, (std::vector<uint32_t>{3, 5, 7}));
}

// One way a channel open can end: what the agent does with the request, whether it listens at all,
// the client's time limit, and the status the client must then see.
struct OpenCase {
   const char *what;
   KlcSide::Policy policy;
   bool agentListens;
   uint32_t timeoutMs;
   uint32_t status;
};

class KlcOpenAnswerTest : public KlcSessionTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(KlcOpenAnswerTest, OnOpenCarriesThePeersAnswer)
{
   const OpenCase &c = GetParam();
   // Set before establish(), so the policy is in place before any request can arrive.
   agent_.policy = c.policy;
   agent_.acceptData = "hello";
   establish(c.agentListens);
   KlcSide::Channel *ch = client_.open("test.x", 0x1a000002, 0, "init", c.timeoutMs);
   ASSERT_NE(ch, nullptr);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return !ch->openStatus.empty(); }));
   // Comparing the whole vector also checks that the answer came once, not just that it had the
   // right value.
   EXPECT_EQ(ch->openStatus, std::vector<uint32_t>{c.status});
   // With no listener on the agent, nothing there could record the data sent along with the
   // request.
   if (c.agentListens) {
      EXPECT_EQ(agent_.peerOpenData, std::vector<std::string>{"init"});
   }
   if (c.status != 0) {
      EXPECT_EQ(KlcSendCopy(ch->handle, {1, 2, 3}), KLC_STATUS_FAILURE); // the handle is gone
   }
}

// In the timedOut case the policy plays no part: no listener ever sees the request, and the 50 ms
// limit ends it.
INSTANTIATE_TEST_SUITE_P(
    Answers, KlcOpenAnswerTest,
    ::testing::Values(OpenCase{"accepted", KlcSide::kAccept, true, 0, KLC_STATUS_SUCCESS},
                      OpenCase{"rejected", KlcSide::kReject, true, 0, KLC_STATUS_REJECTED},
                      OpenCase{"timedOut", KlcSide::kAccept, false, 50, KLC_STATUS_TIMED_OUT}),
    [](const ::testing::TestParamInfo<OpenCase> &i) { return std::string(i.param.what); });

TEST_F(KlcSessionTest, CachedRequestReachesAListenerActivatedLater)
{
   // This listener neither is active nor has a matching name, so the request cannot be delivered
   // to it. It fills the agent's place because establish(false) makes none.
   listen(&agent_, "late*", false);
   establish(false);
   KlcSide::Channel *ch = client_.open("test.late", 0x1a000002);
   ASSERT_NE(ch, nullptr);
   // The request waits in the agent's session; the client hears nothing yet.
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   EXPECT_TRUE(ch->openStatus.empty());
   // The waiting request is counted in openChanCount, and the count drops back to 0 once a
   // listener has taken it.
   EXPECT_EQ(object(&agent_)->openChanCount, 1u);
   KLCLIB_CloseListener(agent_.listener);
   // listen() stores the new handle in this field. Clearing it first also keeps TearDown from
   // closing the old listener again if that call fails.
   agent_.listener = nullptr;
   listen(&agent_, "test.l*", true); // matches "test.late"
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return !ch->openStatus.empty(); }));
   EXPECT_EQ(ch->openStatus, std::vector<uint32_t>{KLC_STATUS_SUCCESS});
   EXPECT_EQ(object(&agent_)->openChanCount, 0u);
}

TEST_F(KlcSessionTest, PausedAcceptAnswersOnResume)
{
   agent_.policy = KlcSide::kAcceptPaused;
   establish();
   KlcSide::Channel *ch = client_.open("test.p");
   // byId finds nothing until the request has reached the agent, so the record has to be awaited
   // before its status can be.
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return agent_.byId(ch->id) != nullptr; }));
   KlcSide::Channel *a = agent_.byId(ch->id);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return !a->openStatus.empty(); }));
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   // The agent's own side has already reported its open status, yet the client must hear nothing
   // until the resume.
   EXPECT_TRUE(ch->openStatus.empty());
   EXPECT_EQ(KLCLIB_ResumeChannel(a->handle, "r", 1), 0u);
   // The first resume used up the pause, so there is nothing left to resume.
   EXPECT_EQ(KLCLIB_ResumeChannel(a->handle, nullptr, 0), KLC_STATUS_INVALID_STATE);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return !ch->openStatus.empty(); }));
   EXPECT_EQ(ch->openStatus, std::vector<uint32_t>{KLC_STATUS_SUCCESS});
}

// Message sizes over transports that take batches in one buffer or in pieces, and receives
// in one buffer or in pieces.
class KlcDataTest : public KlcSessionTest,
                    public ::testing::WithParamInterface<std::tuple<size_t, uint32_t>> {
 protected:
   // Shared body of both data tests; the derived fixture changes only how the transports write.
   void exchange();
};

TEST_P(KlcDataTest, MessagesArriveWholeInOrderAndEachCompletesOnce)
{
   exchange();
}

// The same over transports that write in the send call and report what completes there from
// the poll loop (or their close); no completion may find the layer's locks held.
class KlcWriteAtOnceDataTest : public KlcDataTest {
 protected:
   // Set in the constructor because the base SetUp reads the flag when it creates the transports.
   KlcWriteAtOnceDataTest() { writeAtOnce_ = true; }
   void SetUp() override
   {
      // The base has to run first, since it creates the transports the hook is attached to.
      KlcDataTest::SetUp();
      for (KlcSide *side : {&agent_, &client_}) {
         side->transport->setBeforeSendComplete([this, side] { checkCompletion(side); });
      }
   }
   // The transports outlive this part of the fixture.
   ~KlcWriteAtOnceDataTest() override
   {
      for (KlcSide *side : {&agent_, &client_}) {
         // After a normal TearDown the transports are already gone. The hook is cleared only on
         // one that remains, because it would otherwise point at counters that no longer exist.
         if (side->transport != nullptr) {
            side->transport->setBeforeSendComplete(nullptr);
         }
      }
   }
   // Counts the completions reported while their session's or instance's lock is held.
   void checkCompletion(KlcSide *side)
   {
      auto *s = KlcResolve<KlcSession>(side->session, kKlcMagicSession, kKlcTagDiag, "t");
      // A completion can also be reported when the session's handle no longer resolves. There is
      // then no lock to look at, and it is not counted.
      if (s == nullptr) {
         return;
      }
      completions_++;
      if (MXUser_IsCurThreadHoldingRecLock(s->lock) ||
          MXUser_IsCurThreadHoldingRecLock(s->instance->lock)) {
         underLayerLock_++;
      }
      KlcReleaseSession(s, kKlcTagDiag, "t");
   }
   std::atomic<int> completions_{0};
   std::atomic<int> underLayerLock_{0};
};

TEST_P(KlcWriteAtOnceDataTest, MessagesArriveWholeInOrderAndEachCompletesOnce)
{
   exchange();
   // Without this, the next check would also pass if the hook had never been called.
   EXPECT_GT(completions_.load(), 0);
   EXPECT_EQ(underLayerLock_.load(), 0);
}

void KlcDataTest::exchange()
{
   size_t size = std::get<0>(GetParam());
   establish(true, 0, std::get<1>(GetParam()));
   auto [c, a] = channel("test.data");
   ASSERT_NE(a, nullptr);
   // Messages of 1 MiB and more are sent twice instead of five times, which keeps the 16 MiB case
   // at 64 MiB over both directions.
   int count = size >= (1u << 20) ? 2 : 5;
   std::vector<uint32_t> ids;
   for (int i = 0; i < count; i++) {
      uint32_t id = 0;
      ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(size, static_cast<uint32_t>(i)), &id), 0u);
      ids.push_back(id);
      // Seeds from 100 up mark the agent's messages and seeds from 0 the client's, so a swapped or
      // misrouted message fails the pattern comparison.
      ASSERT_EQ(KlcSendCopy(a->handle, KlcPattern(size, 100u + static_cast<uint32_t>(i))), 0u);
   }
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] {
      return a->msgs.size() == static_cast<size_t>(count) &&
             c->msgs.size() == static_cast<size_t>(count) &&
             c->completedIds.size() == static_cast<size_t>(count) &&
             a->completedIds.size() == static_cast<size_t>(count);
   }));
   for (int i = 0; i < count; i++) {
      EXPECT_TRUE(a->msgs[i] == KlcPattern(size, static_cast<uint32_t>(i))) << "message " << i;
      EXPECT_TRUE(c->msgs[i] == KlcPattern(size, 100u + static_cast<uint32_t>(i)));
   }
   // Completions must come in the order of the sends, not merely for the same set of ids.
   EXPECT_EQ(c->completedIds, ids);
   EXPECT_EQ(c->completedStatus, std::vector<uint32_t>(count, 0u));
   // Further passes give a surplus completion the chance to show up, and the last acknowledgements
   // time to arrive.
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   EXPECT_EQ(c->completedIds.size(), static_cast<size_t>(count));
   // The peer acknowledged every payload byte the client sent.
   KlcSession *s = object(&client_);
   EXPECT_EQ(s->bweAckedBytes, s->protocolBytesSent);
   // Only payload is counted, whatever the transport does with it: five messages of 65537 bytes
   // must give exactly 327685.
   EXPECT_EQ(s->protocolBytesSent, size * count);
}

// Seven sizes with three flag sets make 21 cases. 65535, 65536 and 65537 sit just below, on and
// just above 64 KiB.
INSTANTIATE_TEST_SUITE_P(
    Sizes, KlcDataTest,
    ::testing::Combine(::testing::Values(1, 1000, 65535, 65536, 65537, 1u << 20, 16u << 20),
                       ::testing::Values(0u, KLC_TRANSPORT_BE_SEND_PIECES,
                                         KLC_TRANSPORT_BE_SEND_PIECES |
                                             KLC_TRANSPORT_BE_RECV_PIECES)));
INSTANTIATE_TEST_SUITE_P(Sizes, KlcWriteAtOnceDataTest,
                         ::testing::Combine(::testing::Values(1, 65536, 65537, 16u << 20),
                                            ::testing::Values(0u,
                                                              KLC_TRANSPORT_BE_SEND_PIECES |
                                                                  KLC_TRANSPORT_BE_RECV_PIECES)));

TEST_F(KlcSessionTest, ChannelsOfDifferentPrioritiesEachKeepTheirOrder)
{
   establish();
   std::vector<std::pair<KlcSide::Channel *, KlcSide::Channel *>> chans = {
       channel("test.a", 0x1a000001), channel("test.b", 0x1a000003), channel("test.c", 7)};
   constexpr int kMsgs = 30;
   for (int i = 0; i < kMsgs; i++) {
      for (size_t k = 0; k < chans.size(); k++) {
         // Sizes vary between 1 and 5000 bytes and can be computed again when checking. For i = 1
         // and k = 2 this is 1 + (977 + 262) % 5000 = 1240.
         size_t size = 1 + (static_cast<size_t>(i) * 977 + k * 131) % 5000;
         ASSERT_EQ(KlcSendCopy(chans[k].first->handle,
                               KlcPattern(size, static_cast<uint32_t>(k * 1000 + i))),
                   0u);
      }
   }
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] {
      for (auto &p : chans) {
         if (p.second->msgs.size() != kMsgs) {
            return false;
         }
      }
      return true;
   }));
   // Order is checked within each channel only; how the three priorities interleave is left open.
   for (size_t k = 0; k < chans.size(); k++) {
      for (int i = 0; i < kMsgs; i++) {
         size_t size = 1 + (static_cast<size_t>(i) * 977 + k * 131) % 5000;
         EXPECT_TRUE(chans[k].second->msgs[i] ==
                     KlcPattern(size, static_cast<uint32_t>(k * 1000 + i)))
             << "channel " << k << " message " << i;
      }
   }
}

TEST_F(KlcSessionTest, CallerBuffersJoinMessagesUpToTheirMinimum)
{
   // Applies to the agent's end only; the client still sends ordinary messages.
   agent_.acceptFlags = KLC_CHANNEL_FLAG_CALLER_BUFFER;
   establish();
   auto [c, a] = channel("test.buf");
   ASSERT_NE(a, nullptr);
   std::vector<uint8_t> first = KlcPattern(300, 1), second = KlcPattern(500, 2);
   ASSERT_EQ(KlcSendCopy(c->handle, first), 0u);
   ASSERT_EQ(KlcSendCopy(c->handle, second), 0u);
   std::vector<uint8_t> joined = first;
   joined.insert(joined.end(), second.begin(), second.end());
   std::vector<uint8_t> buf(600);
   // 800 bytes are on their way and this buffer needs all of its 600, so it takes the first
   // message whole and 300 bytes of the second.
   ASSERT_EQ(KLCLIB_RecvBuffer(a->handle, buf.data(), 600, 600), 0u);
   // No poll pass has run since the sends, so the first buffer is still waiting, and a second one
   // is refused meanwhile.
   EXPECT_EQ(KLCLIB_RecvBuffer(a->handle, buf.data(), 600, 600), KLC_STATUS_FAILURE);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == 1; }));
   EXPECT_TRUE(a->msgs[0] == std::vector<uint8_t>(joined.begin(), joined.begin() + 600));
   std::vector<uint8_t> rest(600);
   // A minimum of 1 lets the remaining 200 bytes complete the buffer although it has room for 600.
   ASSERT_EQ(KLCLIB_RecvBuffer(a->handle, rest.data(), 600, 1), 0u);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == 2; }));
   EXPECT_TRUE(a->msgs[1] == std::vector<uint8_t>(joined.begin() + 600, joined.end()));
   // A minimum of 0 completes at once, with nothing.
   ASSERT_EQ(KLCLIB_RecvBuffer(a->handle, rest.data(), 600, 0), 0u);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return a->msgs.size() == 3; }));
   EXPECT_TRUE(a->msgs[2].empty());
}

// byClient chooses which end closes; reason is what it passes, and peerReason is what the other
// end must be told.
struct CloseCase {
   const char *what;
   bool byClient;
   uint32_t reason;
   uint32_t peerReason;
};

class KlcCloseTest : public KlcSessionTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(KlcCloseTest, BothSidesHearTheClose)
{
   const CloseCase &cc = GetParam();
   establish();
   auto [c, a] = channel("test.close");
   ASSERT_NE(a, nullptr);
   KlcSide::Channel *closer = cc.byClient ? c : a;
   KlcSide::Channel *peer = cc.byClient ? a : c;
   ASSERT_EQ(KlcSendCopy(closer->handle, KlcPattern(70000, 3)), 0u);
   // Called with no poll pass after the send, so the 70000 bytes are still queued when the close
   // is asked for.
   ASSERT_EQ(KLCLIB_CloseChannel(closer->handle, cc.reason), 0u);
   EXPECT_EQ(KLCLIB_CloseChannel(closer->handle, 3), KLC_STATUS_INVALID_ARG);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return closer->closes == 1 && peer->closes == 1; }));
   EXPECT_EQ(closer->closeReason, cc.reason);
   EXPECT_EQ(peer->closeReason, cc.peerReason);
   // The data queued before the close arrived before it.
   ASSERT_EQ(peer->msgs.size(), 1u);
   EXPECT_TRUE(peer->msgs[0] == KlcPattern(70000, 3));
   EXPECT_EQ(closer->completedIds.size(), 1u);
   // Gives a repeated close event time to appear before the counts are checked again.
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   EXPECT_EQ(closer->closes, 1);
   EXPECT_EQ(peer->closes, 1);
   // Closing a channel must not count as an error of the session that carries it.
   EXPECT_TRUE(agent_.errors.empty());
   EXPECT_TRUE(client_.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Closes, KlcCloseTest,
                         ::testing::Values(CloseCase{"clientNormal", true, 0, 0},
                                           CloseCase{"agentNormal", false, 0, 0},
                                           CloseCase{"clientError", true, 1, 1}),
                         [](const ::testing::TestParamInfo<CloseCase> &i) {
                            return std::string(i.param.what);
                         });

TEST_F(KlcSessionTest, ClosingTheSessionEndsItsChannelsAndThePeerSeesTheTransportGo)
{
   establish();
   auto [c, a] = channel("test.end");
   ASSERT_NE(a, nullptr);
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   ASSERT_EQ(KLCLIB_CloseSession(client_.session, &p), 0u);
   EXPECT_NE(KLCLIB_CloseSession(client_.session, &p), KLC_STATUS_SUCCESS);
   // The handle is spent; TearDown would otherwise close it again.
   client_.session = nullptr;
   // Checked without a poll pass in between: the channel's close event is delivered before
   // KLCLIB_CloseSession returns.
   EXPECT_EQ(c->closes, 1);
   EXPECT_EQ(c->closeReason, 2u);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return !agent_.errors.empty(); }));
   EXPECT_EQ(agent_.errors, std::vector<uint32_t>{KLC_STATUS_CLOSED});
}

// The agent's listener belongs to a plug-in: its callbacks (accept, echo sends, receive
// completions) run on the plug-in's dispatch thread while this thread runs the poll loop and
// the transport completions.
TEST_F(KlcSessionTest, PluginThreadEchoesWhileThePollLoopRuns)
{
   KLCLIB_ResetPluginId();
   int32_t plugin = KLCLIB_GetNextPluginId();
   // Id 0 is what listen() passes for listeners outside any plug-in, so a real plug-in id has to
   // be above it.
   ASSERT_GT(plugin, 0);
   agent_.echo = true;
   establish(true, static_cast<uint32_t>(plugin));
   KlcSide::Channel *c = client_.open("test.echo");
   // Waits on the client's record alone, because the agent's records are filled on the plug-in's
   // thread.
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return !c->openStatus.empty(); }));
   ASSERT_EQ(c->openStatus, std::vector<uint32_t>{0});
   constexpr int kMsgs = 200;
   for (int i = 0; i < kMsgs; i++) {
      // Sizes jump about between 1 and 70000 bytes, some of them above 64 KiB: i = 8 gives 63353
      // and i = 9 gives 1272.
      ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(1 + (i * 7919) % 70000, i)), 0u);
   }
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return c->msgs.size() == kMsgs; }));
   for (int i = 0; i < kMsgs; i++) {
      // The echoes must come back in the order of the sends, although they pass through a second
      // thread.
      EXPECT_TRUE(c->msgs[i] == KlcPattern(1 + (i * 7919) % 70000, i)) << i;
   }
   ASSERT_EQ(KLCLIB_CloseChannel(c->handle, 0), 0u);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return c->closes == 1; }));
}

} // namespace
