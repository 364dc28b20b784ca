// Accepted WebSockets become Klc sessions: a Klc client of the test (our WebSocket client and a
// multi-protocol client session on the server's main Klc instance) connects through the Flarn
// listener, the host hears the session id, a channel echoes through the agent side, and after
// the connection drops the reconnect cookie brings the client back into the same session. With
// UDP on, a TLS-over-Tolm connection presenting the setup message joins the session that its
// WebSocket opened and carries its data.

#include "flarnKlcClient.h"
#include "flarnSocketInt.h"
#include "flarnTestHost.h"
#include "tolmReset.h"
#include "klcAsockBackend.h"
#include "klcObject.h"
#include "klcSession.h"
#include "klcTransportSwitch.h"
#include "testEventLock.h"

#include "sslInt.h"
#include "sslState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace flarntest;

// Klc's main instance runs host events on a thread of its own: the records of both test sides
// are written under gRecords (through the event tables below) and read under it. It is the lock
// the test doubles and wait loops take too, so that there is one order.
std::recursive_mutex &gRecords = TestEventLock();
using Held = std::lock_guard<std::recursive_mutex>;

KlcChannelEvents LockedChannelEvents()
{
   return {[](KlcChannelHandle h, uint32_t a, uint32_t st, const void *d, uint32_t n, void *cd) {
              Held l(gRecords);
              KlcSide::onOpen(h, a, st, d, n, cd);
           },
           [](KlcChannelHandle h, uint32_t r, void *cd) {
              Held l(gRecords);
              KlcSide::onClose(h, r, cd);
           },
           [](KlcChannelHandle h, uint32_t st, void *buf, uint32_t n, void *cd, void *m,
              uint32_t id) {
              Held l(gRecords);
              KlcSide::onSendComplete(h, st, buf, n, cd, m, id);
           },
           nullptr,
           [](KlcChannelHandle h, uint32_t a, void *d, uint32_t n, void *cd) {
              Held l(gRecords);
              KlcSide::onRecv(h, a, d, n, cd);
           },
           [](KlcChannelHandle h, void *cd) {
              Held l(gRecords);
              KlcSide::onPause(h, cd);
           },
           [](KlcChannelHandle h, void *cd) {
              Held l(gRecords);
              KlcSide::onResume(h, cd);
           }};
}

// Accepts every channel a peer opens, recorded as KlcSide does.
KlcListenerEvents LockedListenerEvents()
{
   KlcListenerEvents ev = KlcSide::listenerEvents();
   ev.onConnect = nullptr;
   ev.onPeerOpen = [](const char *name, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t,
                      const void *, uint32_t, void *cd) {
      Held l(gRecords);
      auto *side = static_cast<KlcSide *>(cd);
      side->peerOpens.push_back(name);
      auto chan = std::make_unique<KlcSide::Channel>();
      chan->side = side;
      KlcChannelEvents events = LockedChannelEvents();
      uint32_t id = 0;
      if (KLCLIB_AcceptChannel(req, side->acceptFlags, &events, nullptr, 0, chan.get(), &id) ==
          KLC_STATUS_SUCCESS) {
         chan->id = id;
         side->channels[id] = std::move(chan);
      }
   };
   return ev;
}

// Opens a channel on side (as KlcSide::open, with the locked events).
KlcSide::Channel *OpenChannel(KlcSide &side, const char *name)
{
   auto chan = std::make_unique<KlcSide::Channel>();
   chan->side = &side;
   KlcChannelEvents ev = LockedChannelEvents();
   uint32_t id = 0;
   KlcSide::Channel *raw = chan.get();
   if (KLCLIB_OpenChannel(side.listener, name, side.session, &ev, 0x1a000002, 0, 0, nullptr, 0,
                          raw, &id) != KLC_STATUS_SUCCESS) {
      return nullptr;
   }
   Held l(gRecords);
   chan->id = id;
   side.channels[id] = std::move(chan);
   return raw;
}

class FlarnSessionTest : public ::testing::Test {
 protected:
   virtual FlarnSocketStartParams Params() { return DefaultParams(); }
   void SetUp() override
   {
      Poll_InitDefault();
      ASSERT_TRUE(host_.Start(false, Params()));
      sessionId_ = static_cast<uint32_t>(getpgrp()) & 0xffffu;
      // The client session lives on the server's main instance (network continuity is a main
      // instance feature), under an id of its own.
      clientId_ = static_cast<int32_t>(sessionId_ == 1 ? 2 : 1);
      client_ = std::make_unique<KlcClient>(clientId_);
      client_->side.instance = host_.Context()->klcInstance;
      client_->sessionEvents = {[](KlcSessionHandle, void *cd) {
                                   static_cast<FlarnSessionTest *>(cd)->clientEstablished_ = true;
                                },
                                nullptr, nullptr, nullptr};
      client_->sessionEventData = this;
      KlcListenerEvents ev = LockedListenerEvents();
      ASSERT_EQ(KLCLIB_CreateListenerInstance(client_->side.instance, 0, clientId_, "test*", &ev,
                                              &client_->side, &client_->side.listener),
                0u);
      ASSERT_EQ(KLCLIB_ActivateListener(client_->side.listener), 0u);
      agent_.echo = true;
      ASSERT_EQ(KLCLIB_CreateListener(0, static_cast<int32_t>(sessionId_), "test*", &ev, &agent_,
                                      &agent_.listener),
                0u);
      ASSERT_EQ(KLCLIB_ActivateListener(agent_.listener), 0u);
   }
   void TearDown() override
   {
      if (client_ != nullptr && client_->side.session != nullptr) {
         KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
         KLCLIB_CloseSession(client_->side.session, &p);
      }
      if (client_ != nullptr && client_->side.listener != nullptr) {
         KLCLIB_CloseListener(client_->side.listener);
      }
      if (agent_.listener != nullptr) {
         KLCLIB_CloseListener(agent_.listener);
      }
      if (host_.Context() != nullptr) {
         host_.PumpUntil(
             [&] {
                KlcSessionHandle h = KLCLIB_GetSessionHandle(host_.Context()->klcInstance, clientId_);
                if (h != nullptr) {
                   KLCLIB_ReleaseSession(h);
                }
                return h == nullptr;
             },
             5000);
      }
      for (int i = 0; i < 20; i++) {
         TestHost::Pump(2000);
      }
      client_.reset();
      host_.Stop();
      KlcLentBuffers::freeAll();
      Poll_Exit();
   }
   std::string Url(const std::string &extra = "") const
   {
      return "ws://127.0.0.1:" + std::to_string(host_.Port()) + "/d/abc/?vauth=" + host_.VAuth() +
             extra;
   }
   // Pumps until done() holds, read under the records' lock.
   bool WaitFor(const std::function<bool()> &done, int maxMs = 10000)
   {
      return host_.PumpUntil(
          [&] {
             Held l(gRecords);
             return done();
          },
          maxMs);
   }
   // Sends msg on the channel and waits for the agent's echo.
   bool Echo(KlcSide::Channel *c, const std::vector<uint8_t> &msg)
   {
      size_t before;
      KlcChannelHandle handle;
      {
         Held l(gRecords);
         before = c->msgs.size();
         handle = c->handle;
      }
      if (KlcSendCopy(handle, msg) != KLC_STATUS_SUCCESS) {
         return false;
      }
      if (!WaitFor([&] { return c->msgs.size() > before; })) {
         return false;
      }
      Held l(gRecords);
      return c->msgs.back() == msg;
   }
   // The channel's first open status (-1 before it came).
   int64_t OpenStatus(KlcSide::Channel *c)
   {
      WaitFor([&] { return !c->openStatus.empty(); });
      Held l(gRecords);
      return c->openStatus.empty() ? -1 : c->openStatus.front();
   }
   // The server session's information record.
   KlcSessionInfo ServerInfo() const
   {
      KlcSessionInfo info{};
      int32_t id = static_cast<int32_t>(sessionId_);
      uint32_t len = sizeof info;
      EXPECT_EQ(KLCLIB_GetInfo(KLC_INFO_SESSION, 0, &id, sizeof id, &info, &len), 0u);
      return info;
   }

   KlcConfigEnv env_;
   TestHost host_;
   std::unique_ptr<KlcClient> client_;
   KlcSide agent_;
   uint32_t sessionId_ = 0;
   int32_t clientId_ = 0;
   std::atomic<bool> clientEstablished_{false};
};

TEST_F(FlarnSessionTest, ConnectionBecomesTheTicketsKlcSession)
{
   ASSERT_TRUE(client_->Connect(Url()));
   ASSERT_TRUE(host_.PumpUntil([&] { return host_.Count(HostEvent::Accept) == 1; }));
   ASSERT_FALSE(client_->failed_);
   const HostEvent accept = host_.Events().back();
   EXPECT_EQ(accept.vAuth, host_.VAuth());
   EXPECT_EQ(accept.klcSessionId, sessionId_);
   EXPECT_TRUE(FlarnSocket_IsNegotiatedNCEnabled(host_.Context(), host_.VAuth().c_str()));
   EXPECT_EQ(client_->cookie_.size(), 32u);
   ASSERT_TRUE(host_.PumpUntil([&] { return clientEstablished_.load(); }));

   KlcSide::Channel *c = OpenChannel(client_->side, "test-echo");
   ASSERT_NE(c, nullptr);
   ASSERT_EQ(OpenStatus(c), 0);
   EXPECT_TRUE(Echo(c, KlcPattern(5000, 3)));
}

TEST_F(FlarnSessionTest, CookieBringsTheClientBackIntoTheSameSession)
{
   ASSERT_TRUE(client_->Connect(Url()));
   ASSERT_TRUE(host_.PumpUntil([&] { return clientEstablished_.load(); }));
   KlcSide::Channel *c = OpenChannel(client_->side, "test-echo");
   ASSERT_NE(c, nullptr);
   ASSERT_EQ(OpenStatus(c), 0);
   ASSERT_TRUE(Echo(c, KlcPattern(100, 1)));
   // A channel the agent accepted as declining network continuity does not outlive the lost
   // connection.
   {
      Held l(gRecords);
      agent_.acceptFlags = KLC_CHANNEL_FLAG_DECLINE_NC;
   }
   KlcSide::Channel *d = OpenChannel(client_->side, "test-nc-declined");
   ASSERT_NE(d, nullptr);
   ASSERT_EQ(OpenStatus(d), 0);
   KlcSide::Channel *agentSide = nullptr;
   KlcSide::Channel *agentEcho = nullptr;
   {
      Held l(gRecords);
      agentSide = agent_.byId(d->id);
      agentEcho = agent_.byId(c->id);
   }
   ASSERT_NE(agentSide, nullptr);
   ASSERT_NE(agentEcho, nullptr);
   KlcSessionHandle before =
       KLCLIB_GetSessionHandle(host_.Context()->klcInstance, static_cast<int32_t>(sessionId_));

   client_->Cut();
   // The server keeps the session (network continuity) and tells the host (..., 1, 4).
   ASSERT_TRUE(host_.PumpUntil([&] { return host_.Count(HostEvent::Closed) == 1; }));
   const HostEvent closed = host_.Events().back();
   EXPECT_TRUE(closed.abnormal);
   EXPECT_EQ(closed.reason, 4);
   EXPECT_EQ(host_.Count(HostEvent::Invalidated), 0u);
   EXPECT_TRUE(WaitFor([&] { return agentSide->closes == 1; }, 5000));
   EXPECT_TRUE(WaitFor([&] { return agentEcho->closes == 0; }));

   // Without the cookie the ticket is refused; with it the client joins again.
   KlcClient stranger{clientId_ + 2};
   stranger.side.instance = host_.Context()->klcInstance;
   ASSERT_TRUE(stranger.Connect(Url()));
   ASSERT_TRUE(host_.PumpUntil([&] { return stranger.failed_; }));
   ASSERT_TRUE(client_->Connect(Url("&session=" + client_->cookie_)));
   ASSERT_TRUE(host_.PumpUntil([&] { return client_->connected_ || client_->failed_; }));
   ASSERT_TRUE(client_->connected_);
   EXPECT_TRUE(Echo(c, KlcPattern(3000, 2)));
   ASSERT_TRUE(host_.PumpUntil([&] { return host_.Count(HostEvent::Accept) == 2; }));
   EXPECT_EQ(host_.Events().back().klcSessionId, sessionId_);
   KlcSessionHandle after =
       KLCLIB_GetSessionHandle(host_.Context()->klcInstance, static_cast<int32_t>(sessionId_));
   EXPECT_EQ(before, after);
   if (before != nullptr) {
      KLCLIB_ReleaseSession(before);
   }
   if (after != nullptr) {
      KLCLIB_ReleaseSession(after);
   }
}

// The listener's Tolm port is the FEC adapter's, on loopback (the listener asks for every
// address, which the row checks).
std::string gTolmAddress;

AsyncSocket *loopbackFecListen(const char *address, uint32_t port, int32_t count,
                               const FlarnTolmListenOptions *options, AsyncSocketConnectCb fn,
                               void *cd, const AsyncSocketPollParams *poll, uint32_t *bound,
                               int *err)
{
   gTolmAddress = address;
   return kFlarnFecTolmOps.listen("127.0.0.1", port, count, options, fn, cd, poll, bound, err);
}

class FlarnTolmSessionTest : public FlarnSessionTest {
 protected:
   FlarnSocketStartParams Params() override
   {
      FlarnSocketStartParams p = DefaultParams();
      p.udpEnabled = 1;
      p.fecTls = 1;
      return p;
   }
   void SetUp() override
   {
      // The TLS module, with a scratch system root (no trust bundle needed: thumbprints).
      char root[] = "/tmp/flarnTolmXXXXXX";
      ASSERT_NE(mkdtemp(root), nullptr);
      sslRoot_ = root;
      SSLSetSystemRoot(sslRoot_.c_str());
      SSL_Init();
      static const FlarnTolmOps ops = {kFlarnFecTolmOps.init, kFlarnFecTolmOps.exit,
                                       loopbackFecListen};
      FlarnSocketSetTolmOps(&ops);
      FlarnSessionTest::SetUp();
      FlarnSocketSetTolmOps(nullptr);
      ASSERT_NE(host_.Context()->tolmListener, nullptr);
      tolmPort_ = static_cast<uint32_t>(AsyncSocket_GetPort(host_.Context()->tolmListener));
      // The client checks the listener's certificate by the thumbprint the upgrade advertises.
      sslCtx_ = SSL_NewClientContext();
      verify_.verifyMode = SSL_VERIFY_THUMBPRINT;
      snprintf(verify_.thumbprint, sizeof verify_.thumbprint, "%s", host_.Thumbprint256().c_str());
      snprintf(verify_.hostName, sizeof verify_.hostName, "%s", "localhost");
   }
   void TearDown() override
   {
      // A reset, not an orderly close that would outlive the FEC host in TIME_WAIT.
      if (client_ != nullptr && client_->tolmSocket_ != nullptr) {
         tolmReset(client_->tolmSocket_);
         host_.PumpUntil([&] { return client_->asockErrors_.size() == 1; }, 2000);
      }
      FlarnSessionTest::TearDown();
      SSL_CTX_free(sslCtx_);
      SSL_Exit();
      SSLSetSystemRoot(nullptr);
      rmdir(sslRoot_.c_str());
   }
   TolmJoin Join() const
   {
      TolmJoin j;
      j.vAuth = host_.VAuth();
      j.cookie = client_->cookie_;
      j.route = "abc";
      j.subprotocol = client_->protocol_;
      return j;
   }
   // A Tolm connection that presents join without handing itself to the session: the server's
   // answer is to close it.
   bool Refused(const TolmJoin &join)
   {
      KlcClient probe{clientId_ + 4};
      probe.side.instance = host_.Context()->klcInstance;
      return probe.JoinTolm(tolmPort_, sslCtx_, &verify_, join, false) &&
             host_.PumpUntil([&] { return probe.tolmFailed_; });
   }

   std::string sslRoot_;
   uint32_t tolmPort_ = 0;
   SSL_CTX *sslCtx_ = nullptr;
   SSLVerifyParam verify_{};
};

TEST_F(FlarnTolmSessionTest, TlsTolmClientJoinsTheSessionItsWebSocketOpened)
{
   EXPECT_EQ(gTolmAddress, "0.0.0.0");
   // The WebSocket claims the ticket and opens the session; its data is to go over Tolm.
   ASSERT_TRUE(client_->Connect(Url(), true));
   ASSERT_TRUE(host_.PumpUntil([&] { return client_->connected_ || client_->failed_; }));
   ASSERT_TRUE(client_->connected_);
   ASSERT_EQ(client_->cookie_.size(), 32u);

   // Credentials the ticket does not know are refused and the connection closed.
   struct Row {
      const char *why;
      TolmJoin join;
   } rows[] = {{"wrong cookie", Join()}, {"other route", Join()}, {"no subprotocol", Join()}};
   rows[0].join.cookie = std::string(32, 'x');
   rows[1].join.route = "abd";
   rows[2].join.subprotocol = "";
   for (const Row &r : rows) {
      EXPECT_TRUE(Refused(r.join)) << r.why;
   }
   EXPECT_EQ(host_.Count(HostEvent::Accept), 0u);

   TolmJoin join = Join();
   join.generation = 0x1234abcd;
   ASSERT_TRUE(client_->JoinTolm(tolmPort_, sslCtx_, &verify_, join));
   ASSERT_TRUE(host_.PumpUntil([&] { return client_->tolmJoined_ || client_->tolmFailed_; }));
   ASSERT_TRUE(client_->tolmJoined_);
   ASSERT_TRUE(host_.PumpUntil([&] { return clientEstablished_.load(); }));
   ASSERT_TRUE(host_.PumpUntil([&] { return host_.Count(HostEvent::Accept) == 1; }));
   EXPECT_EQ(host_.Events().back().klcSessionId, sessionId_);

   KlcSide::Channel *c = OpenChannel(client_->side, "test-echo");
   ASSERT_NE(c, nullptr);
   ASSERT_EQ(OpenStatus(c), 0);
   EXPECT_TRUE(Echo(c, KlcPattern(200000, 7)));

   // The server session runs over both sockets and carries the data on Tolm.
   const KlcSessionInfo info = ServerInfo();
   EXPECT_EQ(info.activeTransport, 2u);
   FlarnSocketConnectionInfo conn{};
   ASSERT_TRUE(FlarnSocket_GetFlarnConnectionInfo(host_.Context(), host_.VAuth().c_str(), &conn));
   EXPECT_EQ(conn.userMode, uint32_t{FLARN_CONNINFO_USERMODE_MIXED});
   EXPECT_EQ(conn.brokerProto, uint32_t{FLARN_CONNINFO_PROTO_TCP});
   EXPECT_EQ(conn.primaryProto, uint32_t{FLARN_CONNINFO_PROTO_TCP});
   EXPECT_EQ(conn.secondaryProto, uint32_t{FLARN_CONNINFO_PROTO_UDP});
   EXPECT_EQ(conn.generationId, 0x1234abcdu);
   // Every presentation that reached authentication counts: the WebSocket, the two refused
   // ones and the join.
   EXPECT_EQ(FlarnSocketGetOrbAuthTokenClaimCount(host_.VAuth().c_str(), host_.Context()), 4);
}

// The host's policies reach Klc: a QoS policy (an out-of-range value is refused and the last
// valid one kept) marks the session's control socket, and a transport-switch policy goes into the
// next session that negotiates network intelligence only.
class FlarnPolicySessionTest : public FlarnTolmSessionTest {
 protected:
   FlarnSocketStartParams Params() override
   {
      FlarnSocketStartParams p = FlarnTolmSessionTest::Params();
      p.qosPolicyEnabled = 1;
      p.niEnabled = 1;
      return p;
   }
   // The server's Klc session object (valid while the session is).
   KlcSession *ServerSession() const
   {
      KlcSessionHandle h =
          KLCLIB_GetSessionHandle(host_.Context()->klcInstance, static_cast<int32_t>(sessionId_));
      if (h == nullptr) {
         return nullptr;
      }
      auto *s = KlcResolve<KlcSession>(h, kKlcMagicSession, kKlcTagDiag, "t");
      if (s != nullptr) {
         KlcReleaseSession(s, kKlcTagDiag, "t");
      }
      KLCLIB_ReleaseSession(h);
      return s;
   }
};

TEST_F(FlarnPolicySessionTest, QoSAndSwitchPoliciesReachTheSession)
{
   FlarnSocketContext *ctx = host_.Context();
   FlarnSocketQoSPolicy qos;
   FlarnSocket_InitQoSPolicy(&qos);
   qos.version = 1;
   qos.dscpAOutTCPv4 = 10;
   qos.dscpAOutUDPv4 = 12;
   EXPECT_TRUE(FlarnSocket_SetKlcQoSPolicy(ctx, nullptr, &qos));
   FlarnSocketQoSPolicy bad = qos;
   bad.dscpAOutTCPv4 = 64;
   EXPECT_FALSE(FlarnSocket_SetKlcQoSPolicy(ctx, nullptr, &bad));
   FlarnSocketTransportSwitchPolicy sw{};
   sw.dataTransportSwitchCbPeriodMS = 200; // Klc raises it to its 1000 ms floor
   sw.tolmToTcpBwKbps = 5000;
   sw.tolmToTcpThreshold = 3;
   sw.switchCountMax = 4;
   EXPECT_TRUE(FlarnSocket_SetTransportSwitchPolicy(ctx, nullptr, &sw));

   client_->requestHeaders_ = {
       {"X-VLK-Flarn-UDP-E2E-Req", "enable=1,secondarysubprotocol=udpv2,koruv=1"},
       {"X-VLK-Flarn-UDP-Hop-Req", "enable=1"}};
   ASSERT_TRUE(client_->Connect(Url()));
   ASSERT_TRUE(host_.PumpUntil([&] { return host_.Count(HostEvent::Accept) == 1; }));
   EXPECT_TRUE(FlarnSocket_IsNegotiatedKORUVEnabled(ctx, host_.VAuth().c_str()));

   KlcSession *session = ServerSession();
   ASSERT_NE(session, nullptr);
   {
      KlcSessionLock guard(session);
      EXPECT_TRUE(session->qosPolicySet);
      EXPECT_EQ(session->qosPolicy.dscpAOutTCPv4, 10);
      EXPECT_EQ(session->qosPolicy.dscpAOutUDPv4, 12);
      ASSERT_NE(session->dataTransportSwitch, nullptr);
      EXPECT_EQ(session->dataTransportSwitch->policy.dataTransportSwitchCbPeriodMS, 1000.0);
      EXPECT_EQ(session->dataTransportSwitch->policy.tolmToTcpBwKbps, 5000.0);
      EXPECT_EQ(session->dataTransportSwitch->policy.switchCountMax, 4);
   }
   // The control socket carries the agent's outbound TCP value.
   KlcAsockBackend *be = KlcGetControlAsockBackend(session);
   ASSERT_NE(be, nullptr);
   const int fd = AsyncSocket_GetFd(be->asock.load());
   KlcAsockBackendDecRef(be);
   ASSERT_GE(fd, 0);
   int tos = -1;
   socklen_t len = sizeof tos;
   ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
   EXPECT_EQ(tos, 10 << 2);
   // The switch policy served this session; the next one gets none.
   {
      FlarnSocketLockSessionMap(ctx);
      const FlarnSocketTransportSwitchPolicy left = ctx->switchPolicy;
      FlarnSocketUnlockSessionMap(ctx);
      EXPECT_EQ(left.tolmToTcpBwKbps, 0.0);
      EXPECT_EQ(left.switchCountMax, 0);
   }
}

} // namespace
