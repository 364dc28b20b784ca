// Two multi-protocol Klc sessions in one process, both on the main instance (network continuity
// is a main-instance feature): the agent (session 5) and the client (session 6), each with a
// listener, whose socket back ends the test pushes in and cuts like the Flarn layer would.

#pragma once

#include "klcAsockBackend.h"
#include "klcAsockEnv.h"
#include "klcChannel.h"
#include "klcInstance.h"
#include "klcObject.h"
#include "klcSession.h"
#include "klcSessionEnv.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

constexpr int32_t kKlcMpAgentId = 5;
constexpr int32_t kKlcMpClientId = 6;
constexpr uint32_t kKlcMpAgentFlags =
    KLC_TRANSPORT_BE_AGENT_SIDE | KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL |
    KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC | KLC_TRANSPORT_BE_ENABLE_CONCURRENT_TRANSPORTS;
constexpr uint32_t kKlcMpClientFlags = KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL |
                                       KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC |
                                       KLC_TRANSPORT_BE_ENABLE_CONCURRENT_TRANSPORTS;

// A side with what its socket back ends reported.
struct KlcMpSide : KlcSide {
   int32_t sessionId = 0;
   std::vector<int> asockErrors;
   std::vector<bool> activations;  // isControlSocket of each data-socket activation
   std::vector<KlcTestSocket> tcp; // every TCP socket pushed in (closed by the session)
   // Raw TCP channel connects asked of this side (the Flarn connector's stand-in): each gets a
   // loopback connection whose far end is kept here.
   struct RawConnect {
      void *channel;
      void *request;
      uint32_t nonce;
      uint8_t serialNo;
      int peerFd;
      AsyncSocket *asock; // the connecting socket handed to the session
   };
   std::vector<RawConnect> rawConnects;

   static void onAsockError(int error, int, uint32_t, void *cd)
   {
      static_cast<KlcMpSide *>(cd)->asockErrors.push_back(error);
   }
   static void onDataSock(AsyncSocket *, uint32_t, bool, bool control, void *cd)
   {
      static_cast<KlcMpSide *>(cd)->activations.push_back(control);
   }
   static AsyncSocket *onTcpConnect(void *cd, void *channel, void *request, uint32_t nonce,
                                    uint8_t serialNo)
   {
      auto *side = static_cast<KlcMpSide *>(cd);
      int fds[2];
      if (!KlcLoopbackTcpPair(fds)) {
         return nullptr;
      }
      KlcTestSocket t = KlcAttachSocket(fds[0], "klcRawTcp");
      side->tcp.push_back(t);
      side->rawConnects.push_back({channel, request, nonce, serialNo, fds[1], t.asock});
      return t.asock;
   }
   KlcAsockBackendDesc desc(AsyncSocket *asock, MXUserRecLock *lock, bool control, bool data)
   {
      KlcAsockBackendDesc d{};
      d.asock = asock;
      d.asockLock = lock;
      d.asockErrorCb = onAsockError;
      d.asockErrorClientData = this;
      d.dataSockActivatedCb = onDataSock;
      d.dataSockClientData = this;
      d.isControlAsock = control;
      d.isDataAsock = data;
      d.isEndToEndConnection = true;
      d.tcpConnect = onTcpConnect;
      d.tcpConnectClientData = this;
      return d;
   }
   KlcSession *object()
   {
      auto *s = KlcResolve<KlcSession>(session, kKlcMagicSession, kKlcTagDiag, "t");
      KlcReleaseSession(s, kKlcTagDiag, "t");
      return s;
   }
   // The session object with a reference that keeps it past its close (release with drop()).
   KlcSession *hold()
   {
      return KlcResolve<KlcSession>(session, kKlcMagicSession, kKlcTagDiag, "t");
   }
   static void drop(KlcSession *s) { KlcReleaseSession(s, kKlcTagDiag, "t"); }
};

class KlcMpSessionTest : public ::testing::Test {
 protected:
   explicit KlcMpSessionTest(uint32_t instanceFlags = 0, std::vector<std::string> keys = {})
       : env_(keys), instanceFlags_(instanceFlags)
   {
   }
   void SetUp() override
   {
      Poll_InitDefault();
      KlcInstanceBe be = KlcRuntimePoll::be();
      ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN | instanceFlags_, nullptr, "klc", &be, nullptr,
                            &instance_),
                0u);
      agent_.instance = client_.instance = instance_;
      agent_.sessionId = kKlcMpAgentId;
      client_.sessionId = kKlcMpClientId;
   }
   void TearDown() override
   {
      std::vector<KlcSession *> objects;
      for (KlcMpSide *side : {&client_, &agent_}) {
         if (side->session != nullptr) {
            objects.push_back(side->object());
         }
      }
      for (KlcMpSide *side : {&client_, &agent_}) {
         if (side->session != nullptr) {
            KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
            KLCLIB_CloseSession(side->session, &p);
         }
      }
      for (int i = 0; i < 30; i++) {
         KlcRuntimePoll::pass(1000);
      }
      for (KlcMpSide *side : {&client_, &agent_}) {
         if (side->listener != nullptr) {
            KLCLIB_CloseListener(side->listener);
         }
      }
      KlcRuntimePoll::loopUntil([&] { return KlcTokenMapCount(1) == 0; }, 5000);
      EXPECT_EQ(KlcTokenMapCount(1), 0u) << "sessions, channels or listeners left";
      if (KlcTokenMapCount(1) != 0) {
         // The sessions are still there: name the references that keep them.
         for (KlcSession *s : objects) {
            for (uint32_t t = 0; t < kKlcTagCount; t++) {
               if (s->tagCounts[t].load() != 0) {
                  ADD_FAILURE() << "session " << s->sessionId << " tag " << t << ": "
                                << s->tagCounts[t].load();
               }
            }
         }
      }
      EXPECT_EQ(KLCLIB_Uninit(instance_), 0u);
      for (KlcMpSide *side : {&client_, &agent_}) {
         for (KlcTestSocket &s : side->tcp) {
            MXUser_DestroyRecLock(s.lock);
         }
         for (const KlcMpSide::RawConnect &r : side->rawConnects) {
            close(r.peerFd);
         }
      }
      KlcTestTolm::freeRetiredLocks();
      KlcLentBuffers::freeAll();
      Poll_Exit();
   }

   void listen(KlcMpSide *side)
   {
      KlcListenerEvents ev = KlcSide::listenerEvents();
      ASSERT_EQ(KLCLIB_CreateListenerInstance(instance_, 0, side->sessionId, "test*", &ev, side,
                                              &side->listener),
                0u);
      ASSERT_EQ(KLCLIB_ActivateListener(side->listener), 0u);
   }
   void open(KlcMpSide *side, uint32_t flags, KlcSessionOptions options)
   {
      KlcTransportBe be{};
      be.flags = flags;
      KlcSessionEvents ev = KlcSide::sessionEvents();
      ASSERT_EQ(KLCLIB_OpenSession(instance_, &be, side->sessionId, 0, &ev, side, options,
                                   &side->session),
                0u);
   }
   // A loopback TCP connection pushed into both sessions as their control socket.
   void addTcp(bool agentEndToEnd = true, bool clientEndToEnd = true)
   {
      int fds[2];
      ASSERT_TRUE(KlcLoopbackTcpPair(fds));
      KlcTestSocket a = KlcAttachSocket(fds[0], "klcAgentTcp");
      KlcTestSocket c = KlcAttachSocket(fds[1], "klcClientTcp");
      agent_.tcp.push_back(a);
      client_.tcp.push_back(c);
      KlcAsockBackendDesc ad = agent_.desc(a.asock, a.lock, true, false);
      ad.isEndToEndConnection = agentEndToEnd;
      KlcAsockBackendDesc cd = client_.desc(c.asock, c.lock, true, true);
      cd.isEndToEndConnection = clientEndToEnd;
      ASSERT_EQ(KLCLIB_AddAsockBackend(agent_.session, &ad), 0u);
      ASSERT_EQ(KLCLIB_AddAsockBackend(client_.session, &cd), 0u);
   }
   // A test Tolm connection pushed into both sessions as their data socket.
   void addTolm(KlcTestTolm::Socket **agentSock = nullptr,
                KlcTestTolm::Socket **clientSock = nullptr, bool endToEnd = true)
   {
      KlcTestTolm::Socket *a = nullptr;
      KlcTestTolm::Socket *c = nullptr;
      KlcTestTolm::pair(&a, &c);
      KlcAsockBackendDesc ad = agent_.desc(KlcTestTolm::asock(a), a->lock, false, false);
      ad.isEndToEndConnection = endToEnd;
      KlcAsockBackendDesc cd = client_.desc(KlcTestTolm::asock(c), c->lock, false, true);
      cd.isEndToEndConnection = endToEnd;
      ASSERT_EQ(KLCLIB_AddAsockBackend(agent_.session, &ad), 0u);
      ASSERT_EQ(KLCLIB_AddAsockBackend(client_.session, &cd), 0u);
      if (agentSock != nullptr) {
         *agentSock = a;
      }
      if (clientSock != nullptr) {
         *clientSock = c;
      }
   }
   // Opens both sessions with a TCP back end and waits until both are established.
   void establish(KlcSessionOptions agentOptions = {}, KlcSessionOptions clientOptions = {},
                  uint32_t agentFlags = kKlcMpAgentFlags, uint32_t clientFlags = kKlcMpClientFlags,
                  bool withTolm = false)
   {
      listen(&agent_);
      listen(&client_);
      open(&agent_, agentFlags, agentOptions);
      open(&client_, clientFlags, clientOptions);
      addTcp();
      if (withTolm) {
         addTolm();
      }
      ASSERT_EQ(KLCLIB_StartSession(agent_.session), 0u);
      ASSERT_EQ(KLCLIB_StartSession(client_.session), 0u);
      ASSERT_TRUE(
          KlcRuntimePoll::loopUntil([&] { return agent_.established && client_.established; }));
   }
   // A channel opened by the client and accepted by the agent.
   std::pair<KlcSide::Channel *, KlcSide::Channel *> channel(const char *name, uint32_t flags = 0)
   {
      KlcSide::Channel *c = client_.open(name, 0x1a000002, flags);
      EXPECT_NE(c, nullptr);
      if (c == nullptr) {
         return {nullptr, nullptr};
      }
      EXPECT_TRUE(KlcRuntimePoll::loopUntil([&] { return !c->openStatus.empty(); }));
      KlcSide::Channel *a = agent_.byId(c->id);
      EXPECT_NE(a, nullptr);
      if (a != nullptr) {
         EXPECT_TRUE(KlcRuntimePoll::loopUntil([&] { return !a->openStatus.empty(); }));
      }
      return {c, a};
   }
   // Cuts the TCP connection pushed in last (both ends see the peer go).
   void cutTcp() { shutdown(agent_.tcp.back().fd, SHUT_RDWR); }

   KlcConfigEnv env_;
   uint32_t instanceFlags_;
   KlcInstanceHandle instance_ = nullptr;
   KlcMpSide agent_;
   KlcMpSide client_;
};
