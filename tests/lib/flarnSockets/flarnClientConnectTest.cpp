// The Flarn client against real peers: the stand-in host program (our Flarn listener in its own
// process, echoing channels), a socat relay that is killed under a running session, a delaying
// relay for the quality report, the host's Tolm listener for the secondary, python3 HTTP servers
// that refuse the upgrade, openssl s_server with an unrelated certificate and a closed port.
// Tunnelled primaries run client -> UDP proxy (loopback TCP) -> Tolm -> a Tolm-to-TCP bridge ->
// the host.

#include "delayRelay.h"
#include "flarnClientInt.h"
#include "flarnClientPeers.h"
#include "klcSessionEnv.h"
#include "klcTestEnv.h"
#include "preference.h"
#include "sslState.h"
#include "sslVerify.h"
#include "str.h"
#include "testEventLock.h"
#include "tolmBridge.h"
#include "tolmReset.h"
#include "vlkPoll.h"

#include <gtest/gtest.h>

#include "flarnConnection.h"
#include "udpProxy.h"

#include <algorithm>
#include <fstream>
#include <sched.h>
#include <sstream>

namespace {

using namespace flarntest;

/* argv: status code. Answers every request with that status; prints its port. */
constexpr char kPyHttp[] = R"(
import http.server, sys
code = int(sys.argv[1])
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        self.send_response(code)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

class FlarnClientConnectTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      signal(SIGPIPE, SIG_IGN); // as host programs do
      Poll_InitDefault();
      SSL_Init();
      FlarnSocket_Init(false);
   }
   void TearDown() override
   {
      for (auto &side : sides_) {
         if (side->listener != nullptr) {
            KLCLIB_CloseListener(side->listener);
         }
      }
      for (uint32_t id : ids_) {
         FlarnSocket_Close(id, ZNXCONNECT_USER_INIT_DISCONNECT);
      }
      Pump(300);
      bridge_.reset();
      Pump(100);
      FlarnSocketClientSetTimeScaleForTest(1);
      FlarnSocket_Uninit();
      sides_.clear();
      KlcLentBuffers::freeAll();
      Pump(200);
      host_.Stop();
      Poll_Exit();
   }
   static void Pump(int ms)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < end) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      }
   }
   template <class Done> static bool PumpUntil(Done done, int maxMs = 15000)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      // Klc records its events from its own thread, under this lock.
      const auto holds = [&] {
         std::lock_guard<std::recursive_mutex> g(TestEventLock());
         return done();
      };
      while (!holds()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      }
      return true;
   }
   // Opens a channel on the client's session id (echoed by the host) and sends msg through.
   ::testing::AssertionResult Echo(uint32_t id, const std::vector<uint8_t> &msg)
   {
      KlcSessionHandle session = nullptr;
      {
         FlarnClientInstance *inst = FlarnClientGetInstance();
         MXUser_AcquireExclLock(inst->mapLock);
         for (FlarnClientContext *c : inst->contexts) {
            if (c->klcSessionId == id) {
               session = c->klcSession;
            }
         }
         MXUser_ReleaseExclLock(inst->mapLock);
      }
      if (session == nullptr) {
         return ::testing::AssertionFailure() << "no Klc session";
      }
      sides_.push_back(std::make_unique<KlcSide>());
      KlcSide &side = *sides_.back();
      side.session = session;
      KlcListenerEvents ev = KlcSide::listenerEvents();
      if (KLCLIB_CreateListener(0, static_cast<int32_t>(id), "test*", &ev, &side, &side.listener) !=
              KLC_STATUS_SUCCESS ||
          KLCLIB_ActivateListener(side.listener) != KLC_STATUS_SUCCESS) {
         return ::testing::AssertionFailure() << "no client listener";
      }
      KlcSide::Channel *c = side.open("test1");
      if (c == nullptr || !PumpUntil([&] { return !c->openStatus.empty(); })) {
         return ::testing::AssertionFailure() << "channel not opened";
      }
      if (c->openStatus[0] != KLC_STATUS_SUCCESS) {
         return ::testing::AssertionFailure() << "open status " << c->openStatus[0];
      }
      if (KlcSendCopy(c->handle, msg) != KLC_STATUS_SUCCESS ||
          !PumpUntil([&] { return !c->msgs.empty(); })) {
         return ::testing::AssertionFailure() << "no echo";
      }
      if (c->msgs[0] != msg) {
         return ::testing::AssertionFailure() << "echo differs";
      }
      return ::testing::AssertionSuccess();
   }
   bool StartHost(bool tls, const std::string &options = "")
   {
      if (!host_.Start(std::string(FLARN_TEST_HOST) + (tls ? "" : " --plain") + " --echo " +
                       options + " 2>/dev/null")) {
         return false;
      }
      const std::string line = host_.ReadLine();
      port_ = atoi(JsonValue(line, "port").c_str());
      vAuth_ = JsonValue(line, "vauth");
      std::ifstream f(JsonValue(line, "cert"));
      std::stringstream ss;
      ss << f.rdbuf();
      caPem_ = ss.str();
      return port_ > 0 && !vAuth_.empty() && (!tls || !caPem_.empty());
   }
   SSLVerifyParam *Verify()
   {
      verify_ = SSLVerifyParam{};
      verify_.verifyMode = SSL_VERIFY_CERT;
      Str_Strcpy(verify_.hostName, "localhost", sizeof verify_.hostName);
      cas_[0] = &caPem_[0];
      verify_.trustedCAs = cas_;
      verify_.numTrustedCAs = 1;
      return &verify_;
   }
   std::string Url(bool tls, int port) const
   {
      return std::string(tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port) +
             "/d/abc/?vauth=" + vAuth_;
   }
   FlarnSocketClientConnectParams Params(const std::string &url, bool tls, uint32_t id)
   {
      url_ = url;
      FlarnSocketClientConnectParams p{};
      p.url = url_.c_str();
      p.sslParams = tls ? Verify() : nullptr;
      p.networkContinuity = 1;
      p.klcSessionId = id;
      p.callbacks = owner_.Callbacks();
      FlarnSocket_InitQoSPolicy(&p.qosPolicy);
      ids_.push_back(id);
      return p;
   }
   // Host events (JSON lines) of kind, reading for at most ms.
   std::vector<std::string> HostEvents(const std::string &kind, size_t count, int ms = 10000)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (hostEvents_[kind].size() < count && std::chrono::steady_clock::now() < end) {
         std::string line = host_.ReadLine(50);
         if (!line.empty()) {
            hostEvents_[JsonValue(line, "event")].push_back(line);
         }
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
      }
      return hostEvents_[kind];
   }

   KlcConfigEnv env_;
   Proc host_;
   int port_ = 0;
   std::string vAuth_, caPem_, url_;
   SSLVerifyParam verify_{};
   char *cas_[1] = {nullptr};
   Owner owner_;
   std::vector<uint32_t> ids_;
   // The context of a session id (it stays in the map until FlarnSocket_Uninit).
   static FlarnClientContext *Ctx(uint32_t id)
   {
      FlarnClientInstance *inst = FlarnClientGetInstance();
      MXUser_AcquireExclLock(inst->mapLock);
      FlarnClientContext *found = nullptr;
      for (FlarnClientContext *c : inst->contexts) {
         if (c->klcSessionId == id) {
            found = c;
         }
      }
      MXUser_ReleaseExclLock(inst->mapLock);
      return found;
   }
   // The Tolm-to-TCP bridge in front of the host: the remote end of the tunnel.
   FlarnSocketProxyHostParams *Tunnel(FlarnConnectionType brokerType, uint8_t brokerUdpUsed)
   {
      bridge_ = std::make_unique<TolmBridge>(TolmBridge::Kind::TolmToTcp, port_);
      proxyHost_ = {nullptr, static_cast<uint16_t>(bridge_->port()), brokerType, brokerUdpUsed};
      return bridge_->port() > 0 ? &proxyHost_ : nullptr;
   }

   std::map<std::string, std::vector<std::string>> hostEvents_;
   std::vector<std::unique_ptr<KlcSide>> sides_;
   std::unique_ptr<TolmBridge> bridge_;
   FlarnSocketProxyHostParams proxyHost_{};
};

// A loopback listener that never accepts: connects complete and then hear nothing.
class BlackHole {
 public:
   explicit BlackHole(int port)
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
   }
   ~BlackHole() { close(fd_); }
   BlackHole(const BlackHole &) = delete;
   BlackHole &operator=(const BlackHole &) = delete;
   bool ok() const { return ok_; }

 private:
   int fd_ = -1;
   bool ok_ = false;
};

TEST_F(FlarnClientConnectTest, TcpOnlyConnectReachesTheConnectCallback)
{
   ASSERT_TRUE(StartHost(true));
   FlarnSocketClientConnectParams p = Params(Url(true, port_), true, 301);
   p.tcpOnly = 1;
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), 301);
   // The same session id again, before closing.
   int32_t err2 = 0;
   EXPECT_EQ(FlarnSocket_Connect(&err2, p), -128);
   EXPECT_EQ(err2, 1);
   ASSERT_TRUE(PumpUntil([&] { return owner_.Connects() == 1 || owner_.Closes() > 0; }));
   ASSERT_EQ(owner_.Connects(), 1u) << owner_.LastClose().reason;
   {
      std::lock_guard<std::mutex> g(owner_.lock);
      EXPECT_EQ(owner_.connects[0].primaryIsData, 1);
      EXPECT_EQ(owner_.connects[0].networkContinuity, 1);
   }
   ASSERT_EQ(HostEvents("accept", 1).size(), 1u);
   EXPECT_TRUE(Echo(301, KlcPattern(70000, 1)));
   EXPECT_EQ(FlarnSocket_GetCloseReason(301), -1);
   EXPECT_FALSE(FlarnSocket_IsReconnectInternalEnabled(301));
   EXPECT_TRUE(FlarnSocket_WaitForTolmNeeded(301));
   EXPECT_EQ(FlarnSocket_Close(301, ZNXCONNECT_USER_INIT_DISCONNECT), 0);
   EXPECT_EQ(FlarnSocket_GetCloseReason(301), ZNXCONNECT_USER_INIT_DISCONNECT);
   EXPECT_EQ(FlarnSocket_Close(999, ZNXCONNECT_USER_INIT_DISCONNECT), 1);
}

TEST_F(FlarnClientConnectTest, WithoutUdpTheSessionRunsOverThePrimary)
{
   ASSERT_TRUE(StartHost(false));
   FlarnSocketClientConnectParams p = Params(Url(false, port_), false, 302);
   p.networkContinuity = 0;
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), 302);
   ASSERT_TRUE(PumpUntil([&] { return owner_.Connects() == 1 || owner_.Closes() > 0; }));
   ASSERT_EQ(owner_.Connects(), 1u) << owner_.LastClose().reason;
   {
      std::lock_guard<std::mutex> g(owner_.lock);
      EXPECT_EQ(owner_.connects[0].primaryIsData, 1);
      EXPECT_EQ(owner_.connects[0].networkContinuity, 0);
   }
   ASSERT_EQ(HostEvents("accept", 1).size(), 1u);
   // Without network continuity the host's session ends with the connection.
   EXPECT_EQ(FlarnSocket_Close(302, ZNXCONNECT_USER_INIT_DISCONNECT), 0);
   EXPECT_EQ(HostEvents("closed", 1).size(), 1u);
}

struct RefusalCase {
   const char *name;
   int httpStatus; // 0: no server
   ZNXConnectionResult expected;
};

TEST_F(FlarnClientConnectTest, ConnectFailuresGiveTheirResults)
{
   const RefusalCase cases[] = {
       {"closed port", 0, ZNXCONNECT_CONN_REFUSED}, {"502", 502, ZNXCONNECT_GATEWAY_ERROR},
       {"503", 503, ZNXCONNECT_PEER_UNAVAILABLE},   {"504", 504, ZNXCONNECT_GATEWAY_TIMEOUT},
       {"403", 403, ZNXCONNECT_REJECTED},
   };
   uint32_t id = 310;
   for (const RefusalCase &c : cases) {
      SCOPED_TRACE(c.name);
      Proc server;
      int port = FreeLoopbackPort();
      if (c.httpStatus != 0) {
         ASSERT_TRUE(server.Start("exec /usr/bin/python3 -c " + shellQuote(kPyHttp) + " " +
                                  std::to_string(c.httpStatus)));
         port = atoi(server.ReadLine().c_str());
         ASSERT_GT(port, 0);
      }
      const size_t before = owner_.Closes();
      vAuth_ = "T" + std::string(39, 'x');
      int32_t err = 0;
      ++id;
      ASSERT_EQ(FlarnSocket_Connect(&err, Params(Url(false, port), false, id)),
                static_cast<int32_t>(id));
      ASSERT_TRUE(PumpUntil([&] { return owner_.Closes() > before; }));
      const Owner::Close close = owner_.LastClose();
      EXPECT_TRUE(close.fromTransport);
      EXPECT_EQ(close.reason, c.expected);
      EXPECT_EQ(FlarnSocket_GetCloseReason(id), c.expected);
      EXPECT_EQ(owner_.Connects(), 0u);
   }
}

TEST_F(FlarnClientConnectTest, UnrelatedCertificateGivesTheTlsResult)
{
   ASSERT_TRUE(StartHost(true));
   char tmpl[] = "/tmp/flarnClientCertXXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   const std::string dir = tmpl;
   ASSERT_EQ(peerOutputTrimmed("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                               "-nodes -subj /CN=localhost -days 2 -keyout " +
                               dir + "/k.pem -out " + dir + "/c.pem >/dev/null 2>&1 && echo ok"),
             "ok");
   const int port = FreeLoopbackPort();
   Proc server;
   ASSERT_TRUE(
       server.Start("exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
                    " -cert " + dir + "/c.pem -key " + dir + "/k.pem </dev/null >/dev/null 2>&1"));
   ASSERT_TRUE(PumpUntil([&] { return PortOpen(port); }, 10000));
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, Params(Url(true, port), true, 320)), 320);
   ASSERT_TRUE(PumpUntil([&] { return owner_.Closes() > 0; }));
   EXPECT_EQ(owner_.LastClose().reason, ZNXCONNECT_CONNECT_TLS);
   server.Stop();
   peerOutput("rm -rf " + shellQuote(dir));
}

TEST_F(FlarnClientConnectTest, ReconnectsThroughAKilledRelayIntoTheSameSession)
{
   ASSERT_TRUE(StartHost(true));
   const int relayPort = RestartableLoopbackPort();
   const std::string relay =
       "exec socat TCP-LISTEN:" + std::to_string(relayPort) +
       ",bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:" + std::to_string(port_) + " 2>/dev/null";
   Proc socat;
   ASSERT_TRUE(socat.Start(relay));
   ASSERT_TRUE(PumpUntil([&] { return PortOpen(relayPort); }, 10000));
   FlarnSocketClientConnectParams p = Params(Url(true, relayPort), true, 330);
   p.reconnectInternal = 1;
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), 330);
   EXPECT_TRUE(FlarnSocket_IsReconnectInternalEnabled(330));
   ASSERT_TRUE(PumpUntil([&] { return owner_.Connects() == 1 || owner_.Closes() > 0; }));
   ASSERT_EQ(owner_.Connects(), 1u);
   const std::vector<std::string> accepts = HostEvents("accept", 1);
   ASSERT_EQ(accepts.size(), 1u);
   ASSERT_TRUE(Echo(330, KlcPattern(1000, 2)));
   KlcSide::Channel *chan = sides_.back()->channels.begin()->second.get();

   socat.Stop();
   const auto cut = std::chrono::steady_clock::now();
   ASSERT_TRUE(PumpUntil([&] { return owner_.Closes() > 0; }));
   EXPECT_EQ(owner_.LastClose().reason, ZNXCONNECT_NETWORK_FAILURE);
   // Attempts at 1 s (relay still down) and 3 s: the relay is back after 2 s.
   Pump(2000);
   ASSERT_TRUE(socat.Start(relay));
   ASSERT_TRUE(PumpUntil([&] { return owner_.Connects() == 2; }, 20000));
   const double back =
       std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
   EXPECT_GT(back, 2.5);
   EXPECT_LT(back, 10.0);
   // The host saw no new session: the cookie brought the client back into the first one.
   Pump(500);
   const std::vector<std::string> later = HostEvents("accept", 1, 500);
   for (const std::string &a : later) {
      EXPECT_EQ(JsonValue(a, "klcSessionId"), JsonValue(accepts[0], "klcSessionId"));
   }
   EXPECT_EQ(HostEvents("started", 1, 200).size(), 1u);
   // The channel opened before the cut carries data again.
   const std::vector<uint8_t> after = KlcPattern(5000, 3);
   ASSERT_EQ(KlcSendCopy(chan->handle, after), KLC_STATUS_SUCCESS);
   ASSERT_TRUE(PumpUntil([&] { return chan->msgs.size() >= 2; }));
   EXPECT_EQ(chan->msgs.back(), after);
}

TEST_F(FlarnClientConnectTest, QualityOfADelayedPathReachesTheOwner)
{
   Preference_SetFromString("klc.NetworkStatsCheckPeriodSec=1", true);
   ASSERT_TRUE(StartHost(true, "--bwe"));
   DelayRelay relay(port_, 0.1005);
   ASSERT_GT(relay.port(), 0);
   FlarnSocketClientConnectParams p = Params(Url(true, relay.port()), true, 340);
   p.tcpOnly = 1;
   p.callbacks = owner_.Callbacks(true);
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), 340);
   ASSERT_TRUE(PumpUntil([&] { return owner_.Connects() == 1 || owner_.Closes() > 0; }));
   ASSERT_EQ(owner_.Connects(), 1u);
   EXPECT_TRUE(Echo(340, KlcPattern(100, 4)));
   ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> g(owner_.lock);
      return !owner_.reports.empty();
   }));
   std::lock_guard<std::mutex> g(owner_.lock);
   // The bandwidth-estimating primary measures the round trip: 2 x 100.5 ms scores about 50.
   EXPECT_EQ(owner_.connects[0].klcBwe, 1);
   const NetworkQualityReport r = owner_.reports.back();
   EXPECT_EQ(r.transportType, 1u);
   EXPECT_GE(r.rtt, 195.0);
   EXPECT_LE(r.rtt, 240.0);
   EXPECT_EQ(r.qualityState, 2u) << r.rtt;
}

TEST_F(FlarnClientConnectTest, WithUdpTheDataMovesOverTheTolmSecondary)
{
   ASSERT_TRUE(StartHost(true, "--udp"));
   FlarnSocketClientConnectParams p = Params(Url(true, port_), true, 350);
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), 350);
   FlarnClientContext *ctx = nullptr;
   {
      FlarnClientInstance *inst = FlarnClientGetInstance();
      MXUser_AcquireExclLock(inst->mapLock);
      ctx = inst->contexts.back();
      MXUser_ReleaseExclLock(inst->mapLock);
   }
   // The Tolm socket, kept for the reset at the end (the session owns it once pushed).
   AsyncSocket *tolm = nullptr;
   int32_t state = 0;
   ASSERT_TRUE(PumpUntil([&] {
      FlarnClientLock lock(ctx);
      if (ctx->secondarySocket != nullptr) {
         tolm = ctx->secondarySocket;
      }
      state = ctx->state;
      return owner_.Connects() == 1 || owner_.Closes() > 0;
   }));
   ASSERT_EQ(owner_.Connects(), 1u) << owner_.LastClose().reason;
   EXPECT_EQ(state, kClientSecondaryReady);
   ASSERT_NE(tolm, nullptr);
   {
      std::lock_guard<std::mutex> g(owner_.lock);
      EXPECT_EQ(owner_.connects[0].primaryIsData, 0);
   }
   EXPECT_TRUE(Echo(350, KlcPattern(200000, 5)));
   tolmReset(tolm);
   tolmSettle();
}

TEST_F(FlarnClientConnectTest, TunnelledPrimaryReachesTheHostThroughTheUdpProxy)
{
   ASSERT_TRUE(StartHost(true, "--udp"));
   FlarnSocketClientConnectParams p = Params(Url(true, port_), true, 370);
   p.proxyHostParams = Tunnel(CONNECTION_TYPE_UDP_ONLY, 0);
   ASSERT_NE(p.proxyHostParams, nullptr);
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), 370);
   FlarnClientContext *ctx = Ctx(370);
   AsyncSocket *tolm = nullptr;
   int32_t state = 0;
   ASSERT_TRUE(PumpUntil([&] {
      FlarnClientLock lock(ctx);
      if (ctx->secondarySocket != nullptr) {
         tolm = ctx->secondarySocket;
      }
      state = ctx->state;
      return owner_.Connects() == 1 || owner_.Closes() > 0;
   }));
   ASSERT_EQ(owner_.Connects(), 1u) << owner_.LastClose().reason;
   EXPECT_EQ(state, kClientSecondaryReady);
   {
      FlarnClientLock lock(ctx);
      EXPECT_TRUE(ctx->tunnelled);
      EXPECT_EQ(ctx->tcpPort, UDPProxy_GetLoopbackPort(FlarnClientGetInstance()->udpProxy));
   }
   // The primary reached the host only through the bridge.
   EXPECT_EQ(bridge_->connections(), 1u);
   ASSERT_EQ(HostEvents("accept", 1).size(), 1u);
   {
      std::lock_guard<std::mutex> g(owner_.lock);
      EXPECT_EQ(owner_.connects[0].primaryIsData, 0);
   }
   EXPECT_TRUE(Echo(370, KlcPattern(100000, 6)));
   EXPECT_TRUE(FlarnSocket_WaitForTolmNeeded(370));
   ASSERT_NE(tolm, nullptr);
   tolmReset(tolm);
   tolmSettle();
}

TEST_F(FlarnClientConnectTest, AFailedDirectConnectFallsBackToTheTunnelWithIntelligence)
{
   const struct {
      const char *name;
      uint8_t networkIntelligence;
      bool tunnelled;
   } cases[] = {{"intelligence", 1, true}, {"no intelligence", 0, false}};
   ASSERT_TRUE(StartHost(true, "--udp"));
   uint32_t id = 380;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      FlarnSocketClientConnectParams p = Params(Url(true, FreeLoopbackPort()), true, ++id);
      p.networkIntelligence = c.networkIntelligence;
      // The broker ran over TCP: the tunnel is only the fallback.
      p.proxyHostParams = Tunnel(CONNECTION_TYPE_TCP_ONLY, 0);
      ASSERT_NE(p.proxyHostParams, nullptr);
      const size_t connects = owner_.Connects();
      const size_t closes = owner_.Closes();
      int32_t err = 0;
      ASSERT_EQ(FlarnSocket_Connect(&err, p), static_cast<int32_t>(id));
      FlarnClientContext *ctx = Ctx(id);
      {
         FlarnClientLock lock(ctx);
         EXPECT_FALSE(ctx->tunnelled);
      }
      AsyncSocket *tolm = nullptr;
      ASSERT_TRUE(PumpUntil([&] {
         FlarnClientLock lock(ctx);
         if (ctx->secondarySocket != nullptr) {
            tolm = ctx->secondarySocket;
         }
         return owner_.Connects() > connects || owner_.Closes() > closes;
      }));
      if (!c.tunnelled) {
         EXPECT_EQ(owner_.Connects(), connects);
         EXPECT_EQ(owner_.LastClose().reason, ZNXCONNECT_CONN_REFUSED);
         EXPECT_EQ(bridge_->connections(), 0u);
         continue;
      }
      ASSERT_EQ(owner_.Connects(), connects + 1) << owner_.LastClose().reason;
      EXPECT_EQ(owner_.Closes(), closes);
      EXPECT_EQ(bridge_->connections(), 1u);
      {
         FlarnClientLock lock(ctx);
         EXPECT_TRUE(ctx->tunnelled);
         EXPECT_EQ(ctx->state, kClientSecondaryReady);
         // The refused direct connect is forgotten once the tunnelled primary is up.
         EXPECT_EQ(ctx->primaryResult, ZNXCONNECT_INVALID);
         EXPECT_EQ(ctx->lastErrno, 0);
      }
      EXPECT_TRUE(Echo(id, KlcPattern(3000, 7)));
      ASSERT_NE(tolm, nullptr);
      tolmReset(tolm);
      EXPECT_EQ(FlarnSocket_Close(id, ZNXCONNECT_USER_INIT_DISCONNECT), 0);
      Pump(200);
   }
   tolmSettle();
}

TEST_F(FlarnClientConnectTest, AnExpiredConnectTimerFallsBackToTheTunnel)
{
   // Connect timer 1.25 s, reconnects 0.05, 0.1, 0.2 .. 0.4 s inside 5.95 s.
   FlarnSocketClientSetTimeScaleForTest(0.05);
   ASSERT_TRUE(StartHost(true, "--udp"));
   const int relayPort = RestartableLoopbackPort();
   Proc socat;
   ASSERT_TRUE(socat.Start("exec socat TCP-LISTEN:" + std::to_string(relayPort) +
                           ",bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:" + std::to_string(port_) +
                           " 2>/dev/null"));
   ASSERT_TRUE(PumpUntil([&] { return PortOpen(relayPort); }, 10000));
   FlarnSocketClientConnectParams p = Params(Url(true, relayPort), true, 390);
   p.reconnectInternal = 1;
   p.networkIntelligence = 1;
   p.proxyHostParams = Tunnel(CONNECTION_TYPE_TCP_ONLY, 0);
   ASSERT_NE(p.proxyHostParams, nullptr);
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), 390);
   FlarnClientContext *ctx = Ctx(390);
   // Secondaries told apart by their socket ids: a new one may take a freed one's address.
   std::vector<AsyncSocket *> tolms;
   std::vector<int> tolmIds;
   const auto watch = [&] {
      FlarnClientLock lock(ctx);
      if (ctx->secondarySocket != nullptr) {
         const int id = AsyncSocket_GetID(ctx->secondarySocket);
         if (std::find(tolmIds.begin(), tolmIds.end(), id) == tolmIds.end()) {
            tolms.push_back(ctx->secondarySocket);
            tolmIds.push_back(id);
         }
      }
   };
   ASSERT_TRUE(PumpUntil([&] {
      watch();
      return owner_.Connects() == 1 || owner_.Closes() > 0;
   }));
   ASSERT_EQ(owner_.Connects(), 1u) << owner_.LastClose().reason;
   EXPECT_EQ(bridge_->connections(), 0u);
   ASSERT_TRUE(Echo(390, KlcPattern(1000, 8)));
   KlcSide::Channel *chan = sides_.back()->channels.begin()->second.get();

   // The relay dies and its port turns into a listener that never answers (the reconnect's
   // direct connect hangs until its timer gives up on it); the Tolm secondary is reset.
   ASSERT_FALSE(tolms.empty());
   socat.Stop();
   BlackHole hole(relayPort);
   ASSERT_TRUE(hole.ok());
   tolmReset(tolms.back());
   const auto cut = std::chrono::steady_clock::now();
   ASSERT_TRUE(PumpUntil(
       [&] {
          watch();
          return owner_.Connects() == 2;
       },
       20000));
   const double back =
       std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
   EXPECT_GE(back, 1.2);
   EXPECT_LT(back, 5.9);
   EXPECT_EQ(bridge_->connections(), 1u);
   {
      FlarnClientLock lock(ctx);
      EXPECT_TRUE(ctx->tunnelled);
   }
   // Back in the same session: the channel opened before the cut carries data again.
   EXPECT_EQ(HostEvents("started", 1, 200).size(), 1u);
   const std::vector<uint8_t> after = KlcPattern(4000, 9);
   ASSERT_EQ(KlcSendCopy(chan->handle, after), KLC_STATUS_SUCCESS);
   ASSERT_TRUE(PumpUntil([&] {
      watch();
      return chan->msgs.size() >= 2;
   }));
   EXPECT_EQ(chan->msgs.back(), after);
   // The first secondary was reset at the cut (and is gone); the reconnect's comes up, maybe
   // after the owner heard of the reconnect.
   ASSERT_TRUE(PumpUntil([&] {
      watch();
      return tolms.size() >= 2;
   }));
   tolmReset(tolms.back());
   tolmSettle();
}

TEST_F(FlarnClientConnectTest, PastTheReconnectWindowTheOwnerGetsReasonTwo)
{
   // Reconnects 0.05, 0.1, 0.2, 0.4, 0.4 .. s inside a window of 5.95 s.
   FlarnSocketClientSetTimeScaleForTest(0.05);
   ASSERT_TRUE(StartHost(true));
   const int relayPort = FreeLoopbackPort();
   Proc socat;
   ASSERT_TRUE(socat.Start("exec socat TCP-LISTEN:" + std::to_string(relayPort) +
                           ",bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:" + std::to_string(port_) +
                           " 2>/dev/null"));
   ASSERT_TRUE(PumpUntil([&] { return PortOpen(relayPort); }, 10000));
   FlarnSocketClientConnectParams p = Params(Url(true, relayPort), true, 395);
   p.reconnectInternal = 1;
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), 395);
   ASSERT_TRUE(PumpUntil([&] { return owner_.Connects() == 1 || owner_.Closes() > 0; }));
   ASSERT_EQ(owner_.Connects(), 1u) << owner_.LastClose().reason;

   socat.Stop();
   const auto cut = std::chrono::steady_clock::now();
   ASSERT_TRUE(PumpUntil([&] { return owner_.LastClose().reason == ZNXCONNECT_TIMEOUT; }, 20000))
       << owner_.LastClose().reason;
   const double end = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
   EXPECT_GE(end, 5.9);
   EXPECT_LT(end, 9.0);
   std::lock_guard<std::mutex> g(owner_.lock);
   // The network failure, then the end of the window, both from the transport; no reconnect
   // got through.
   ASSERT_EQ(owner_.closes.size(), 2u);
   EXPECT_EQ(owner_.closes[0].reason, ZNXCONNECT_NETWORK_FAILURE);
   EXPECT_TRUE(owner_.closes[1].fromTransport);
   EXPECT_EQ(owner_.closes[1].id, 395u);
   EXPECT_EQ(owner_.connects.size(), 1u);
}

// The secondary through a lossy loopback: a private network namespace whose nftables output hook
// drops every twentieth UDP datagram at random (the kernel has no netem).
class FlarnClientLossTest : public FlarnClientConnectTest {
 protected:
   static bool Sh(const std::string &cmd)
   {
      return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
   }
   void SetUp() override
   {
      if (unshare(CLONE_NEWNET) != 0) {
         GTEST_SKIP() << "no private network namespace (needs root)";
      }
      ASSERT_TRUE(Sh("ip link set lo up"));
      if (!Sh("nft add table inet loss") ||
          !Sh("nft add chain inet loss out '{ type filter hook output priority 0; }'") ||
          !Sh("nft add rule inet loss out meta l4proto udp numgen random mod 20 == 0 drop")) {
         GTEST_SKIP() << "nftables unavailable";
      }
      FlarnClientConnectTest::SetUp();
   }
};

TEST_F(FlarnClientLossTest, EveryKlcMessageArrivesOverTheLossySecondary)
{
   ASSERT_TRUE(StartHost(true, "--udp"));
   FlarnSocketClientConnectParams p = Params(Url(true, port_), true, 360);
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), 360);
   FlarnClientContext *ctx = nullptr;
   {
      FlarnClientInstance *inst = FlarnClientGetInstance();
      MXUser_AcquireExclLock(inst->mapLock);
      ctx = inst->contexts.back();
      MXUser_ReleaseExclLock(inst->mapLock);
   }
   AsyncSocket *tolm = nullptr;
   ASSERT_TRUE(PumpUntil(
       [&] {
          FlarnClientLock lock(ctx);
          if (ctx->secondarySocket != nullptr) {
             tolm = ctx->secondarySocket;
          }
          return owner_.Connects() == 1 || owner_.Closes() > 0;
       },
       30000));
   ASSERT_EQ(owner_.Connects(), 1u) << owner_.LastClose().reason;
   {
      std::lock_guard<std::mutex> g(owner_.lock);
      ASSERT_EQ(owner_.connects[0].primaryIsData, 0);
   }
   ASSERT_TRUE(Echo(360, KlcPattern(1000, 10)));
   KlcSide::Channel *chan = sides_.back()->channels.begin()->second.get();
   constexpr int kMessages = 200;
   std::vector<std::vector<uint8_t>> sent;
   for (int i = 0; i < kMessages; i++) {
      sent.push_back(KlcPattern(static_cast<size_t>(1 + (i * 7919) % 20000), 100 + i));
      ASSERT_EQ(KlcSendCopy(chan->handle, sent.back()), KLC_STATUS_SUCCESS);
   }
   ASSERT_TRUE(PumpUntil([&] { return chan->msgs.size() >= kMessages + 1u; }, 120000))
       << chan->msgs.size();
   for (int i = 0; i < kMessages; i++) {
      EXPECT_EQ(chan->msgs[static_cast<size_t>(i) + 1], sent[static_cast<size_t>(i)]) << i;
   }
   if (tolm != nullptr) {
      tolmReset(tolm);
   }
   tolmSettle();
}

} // namespace
