// The Flarn client's pure parts: connect results, network-quality scoring, the reconnect
// schedule and connect timer, the tunnel decision, and the reading of the upgrade answer and its
// texts.

#include "flarnClientInt.h"
#include "flarnConnection.h"
#include "flarnWebSocketConnect.h"
#include "klcTestEnv.h"
#include "logOutputs.h"
#include "udpProxy.h"
#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct ResultCase {
   int httpStatus;
   int error;
   int sysErrno;
   ZNXConnectionResult expected;
};

TEST(FlarnClientResult, TableOfConnectFailures)
{
   const ResultCase cases[] = {
       {403, ASOCKERR_WEBSOCKETUPGRADEFAILED, 0, ZNXCONNECT_REJECTED},
       {404, 0, ECONNREFUSED, ZNXCONNECT_REJECTED},
       {502, 0, 0, ZNXCONNECT_GATEWAY_ERROR},
       {503, 0, 0, ZNXCONNECT_PEER_UNAVAILABLE},
       {504, 0, 0, ZNXCONNECT_GATEWAY_TIMEOUT},
       {500, 0, ECONNRESET, ZNXCONNECT_PEER_ERROR},
       {0, 0, EHOSTUNREACH, ZNXCONNECT_HOST_UNREACHABLE},
       {0, 0, ENETUNREACH, ZNXCONNECT_NETWORK_UNREACHABLE},
       {0, ASOCKERR_NETUNREACH, 0, ZNXCONNECT_NETWORK_UNREACHABLE},
       {0, ASOCKERR_ADDRUNRESV, 0, ZNXCONNECT_HOSTNAME_NOT_RESOLVABLE},
       {0, ASOCKERR_CONNECT, ECONNABORTED, ZNXCONNECT_CONN_TERMINATED},
       {0, ASOCKERR_CONNECT, ECONNRESET, ZNXCONNECT_CONN_RESET},
       {0, ASOCKERR_CONNECT, EACCES, ZNXCONNECT_CONN_ACCESS_DENIED},
       {0, ASOCKERR_CONNECT, ECONNREFUSED, ZNXCONNECT_CONN_REFUSED},
       {0, ASOCKERR_CONNECTSSL, 0, ZNXCONNECT_CONNECT_TLS},
       {0, ASOCKERR_CONNECTSSL, ECONNREFUSED, ZNXCONNECT_CONN_REFUSED},
       {0, 0, ETIMEDOUT, ZNXCONNECT_CONN_TIMEDOUT},
       {0, ASOCKERR_TIMEOUT, 0, ZNXCONNECT_CONN_TIMEDOUT},
       {0, ASOCKERR_GENERIC, 0, ZNXCONNECT_FAILURE},
       {399, 0, 0, ZNXCONNECT_FAILURE},
       {600, 0, 0, ZNXCONNECT_FAILURE},
   };
   for (const ResultCase &c : cases) {
      SCOPED_TRACE(testing::Message() << c.httpStatus << " " << c.error << " " << c.sysErrno);
      EXPECT_EQ(FlarnSocketClientConnectResult(FlarnSocketClientIsPeerRejected(c.httpStatus),
                                               FlarnSocketClientIsPeerError(c.httpStatus),
                                               c.httpStatus, c.error, c.sysErrno),
                c.expected);
   }
}

TEST(FlarnClientResult, NamesOfEveryValue)
{
   EXPECT_STREQ(FlarnSocketClientGetConnectionResultStr(-1), "ZNXCONNECT_INVALID");
   EXPECT_STREQ(FlarnSocketClientGetConnectionResultStr(23), "ZNXCONNECT_USER_INIT_DISCONNECT");
   EXPECT_STREQ(FlarnSocketClientGetConnectionResultStr(42), "ZNXCONNECT_PEER_ERROR");
   EXPECT_STREQ(FlarnSocketClientGetConnectionResultStr(100), "ZNXCONNECT_MAX");
   for (int v : {-2, 43, 99, 101}) {
      EXPECT_STREQ(FlarnSocketClientGetConnectionResultStr(v), "Unknown ZNXConnectionResult value");
   }
   for (int v = 0; v <= 42; v++) {
      EXPECT_EQ(strncmp(FlarnSocketClientGetConnectionResultStr(v), "ZNXCONNECT_", 11), 0) << v;
   }
}

// ---- Network quality ----

struct QualityCase {
   const char *name;
   uint32_t transport;
   double rttMs, rttvMs, lossPct;
   bool reported;
   uint32_t state;
   uint8_t score;
};

TEST(FlarnClientQuality, ScoresOfThePartsCases)
{
   const QualityCase cases[] = {
       {"TCP 2 ms", 1, 2, 0, 0, true, 1, 100},
       {"TCP 400 ms", 1, 400, 0, 0, true, 3, 0},
       {"TCP 201 ms", 1, 201, 0, 0, true, 2, 50},
       {"TCP 0.5 ms", 1, 0.5, 0, 0, true, 1, 100},
       {"Tolm 250 ms, no loss", 2, 250, 0, 0, true, 3, 0},
       {"Tolm 250 ms, 50 % loss", 2, 250, 5, 50, true, 3, 0},
       {"Tolm loss extreme", 2, 2, 1, 25, true, 3, 0},
       {"Tolm perfect", 2, 2, 1, 0.1, true, 1, 100},
       {"Tolm middle", 2, 201, 15.5, 7.55, true, 2, 49},
   };
   for (const QualityCase &c : cases) {
      SCOPED_TRACE(c.name);
      NetworkStatsDetectState s;
      s.enabled = true;
      EXPECT_EQ(FlarnSocketClientEvaluateNetworkStats(&s, c.transport, c.rttMs / 1000,
                                                      c.rttvMs / 1000, c.lossPct),
                c.reported);
      EXPECT_EQ(s.qualityState, c.state);
      EXPECT_EQ(s.qualityScore, c.score);
   }
}

TEST(FlarnClientQuality, ReportsOnlyChangesOfScoreOrTransport)
{
   NetworkStatsDetectState s;
   s.enabled = true;
   EXPECT_TRUE(FlarnSocketClientEvaluateNetworkStats(&s, 2, 0.002, 0.001, 0.1));
   EXPECT_EQ(s.qualityScore, 100);
   EXPECT_FALSE(FlarnSocketClientEvaluateNetworkStats(&s, 2, 0.002, 0.001, 0.1));
   // Tolm to TCP with the same total of 100.
   EXPECT_TRUE(FlarnSocketClientEvaluateNetworkStats(&s, 1, 0.002, 0, 0));
   EXPECT_EQ(s.qualityState, 1u);
   EXPECT_FALSE(FlarnSocketClientEvaluateNetworkStats(&s, 1, 0.001, 0, 0));
   // A negative value scores nothing: no report.
   EXPECT_FALSE(FlarnSocketClientEvaluateNetworkStats(&s, 1, -1, 0, 0));
}

TEST(FlarnClientQuality, AddsHalfTheVarianceWhenAsked)
{
   NetworkStatsDetectState s;
   s.addRttvToRtt = true;
   // 2 ms + 398/2 ms = 201 ms of RTT: 34 x 50 % = 17, loss 33, variance 398 ms scores 0.
   EXPECT_TRUE(FlarnSocketClientEvaluateNetworkStats(&s, 2, 0.002, 0.398, 0));
   EXPECT_EQ(s.scores[0], 50);
   EXPECT_EQ(s.qualityScore, 17 + 33);
   EXPECT_DOUBLE_EQ(s.rtt, 2.0);
}

struct WeightCase {
   int tcp, rtt, loss, rttv;
   bool enabled;
};

TEST(FlarnClientQuality, WeightsMustAddUp)
{
   const WeightCase cases[] = {
       {100, 34, 33, 33, true},
       {100, 34, 33, 34, false},
       {99, 34, 33, 33, false},
       {100, 100, 0, 0, true},
   };
   for (const WeightCase &c : cases) {
      KlcConfigEnv env({"klc.NetworkStatsTcpRttMSWeightPercent=" + std::to_string(c.tcp),
                        "klc.NetworkStatsTolmRttMSWeightPercent=" + std::to_string(c.rtt),
                        "klc.NetworkStatsTolmPkLossPercentWeightPercent=" + std::to_string(c.loss),
                        "klc.NetworkStatsTolmRttvMSWeightPercent=" + std::to_string(c.rttv)});
      NetworkStatsDetectState s;
      FlarnSocketClientNetworkStatsDetectLoadConfig(&s);
      EXPECT_EQ(s.enabled, c.enabled) << c.tcp << " " << c.rtt << " " << c.loss << " " << c.rttv;
   }
}

// ---- Reconnect schedule and connect timer ----

TEST(FlarnClientReconnect, ExponentialBackOffInsideTheWindow)
{
   FlarnClientContext ctx;
   double now = 1000;
   const double expected[] = {1, 2, 4, 8, 8, 8, 8};
   for (double e : expected) {
      const double interval = FlarnSocketClientGetReconnectNextInterval(&ctx, now);
      EXPECT_DOUBLE_EQ(interval, e);
      now += interval;
   }
   // 39 s used; an attempt that would fire past 119 s fires at 119 s.
   now = 1000 + 115;
   EXPECT_DOUBLE_EQ(FlarnSocketClientGetReconnectNextInterval(&ctx, now), 4);
   now = 1000 + 118.5;
   EXPECT_DOUBLE_EQ(FlarnSocketClientGetReconnectNextInterval(&ctx, now), 0.5);
   EXPECT_DOUBLE_EQ(FlarnSocketClientGetReconnectNextInterval(&ctx, 1000 + 130), 0);
   EXPECT_EQ(ctx.reconnectCount, 10u);
}

TEST(FlarnClientReconnect, TheTestScaleShrinksTheWholeSchedule)
{
   FlarnSocketClientSetTimeScaleForTest(0.5);
   FlarnClientContext ctx;
   double now = 1000;
   for (double e : {0.5, 1.0, 2.0, 4.0, 4.0}) {
      const double interval = FlarnSocketClientGetReconnectNextInterval(&ctx, now);
      EXPECT_DOUBLE_EQ(interval, e);
      now += interval;
   }
   // The window is 59.5 s.
   EXPECT_DOUBLE_EQ(FlarnSocketClientGetReconnectNextInterval(&ctx, 1000 + 58), 1.5);
   FlarnSocketClientSetTimeScaleForTest(1);
   FlarnClientContext real;
   EXPECT_DOUBLE_EQ(FlarnSocketClientGetReconnectNextInterval(&real, 0), 1);
   EXPECT_DOUBLE_EQ(FlarnSocketClientGetReconnectNextInterval(&real, 118.5), 0.5);
}

// ---- Tunnel decision ----

TEST(FlarnClientTunnel, BrokerConnectionTypeAndNetworkIntelligenceChooseTheTunnel)
{
   const struct {
      int32_t type; // as the record carries it: any value may arrive
      bool networkIntelligence;
      uint8_t udpUsed;
      bool tunnel;
   } cases[] = {
       {CONNECTION_TYPE_TCP_ONLY, false, 0, false},
       {CONNECTION_TYPE_TCP_ONLY, true, 0, false},
       {CONNECTION_TYPE_TCP_ONLY, false, 1, false},
       {CONNECTION_TYPE_TCP_ONLY, true, 1, true},
       {CONNECTION_TYPE_UDP_ONLY, false, 0, true},
       {CONNECTION_TYPE_MIXED_MODE, false, 0, true},
       {CONNECTION_TYPE_LEGACY, false, 0, false},
       {CONNECTION_TYPE_LEGACY, true, 1, true},
       {7, false, 1, false},
       {-1, false, 1, false},
   };
   for (const auto &c : cases) {
      const FlarnSocketProxyHostParams ph{nullptr, 4172, c.type, c.udpUsed};
      EXPECT_EQ(FlarnSocketClientTunnelWanted(ph, c.networkIntelligence), c.tunnel)
          << c.type << " " << c.networkIntelligence << " " << int(c.udpUsed);
   }
}

TEST(FlarnClientTunnel, ATunnelledPrimaryConnectsTheLoopbackProxy)
{
   KlcConfigEnv env;
   Poll_InitDefault();
   FlarnSocket_Init(false);
   const uint32_t proxy = FlarnClientGetInstance()->udpProxy;
   ASSERT_NE(proxy, 0u);
   const uint32_t loopbackPort = UDPProxy_GetLoopbackPort(proxy);
   const struct {
      const char *name;
      bool hasRecord;
      FlarnConnectionType type;
      uint8_t networkContinuity, networkIntelligence, udpUsed;
      uint16_t port;
      bool tunnelled;
      uint16_t keptPort;
   } cases[] = {
       {"no record", false, CONNECTION_TYPE_UDP_ONLY, 1, 1, 1, 0, false, 0},
       {"udp-only, port 0", true, CONNECTION_TYPE_UDP_ONLY, 1, 0, 0, 0, true, 443},
       {"mixed", true, CONNECTION_TYPE_MIXED_MODE, 0, 0, 0, 4172, true, 4172},
       {"tcp-only", true, CONNECTION_TYPE_TCP_ONLY, 1, 0, 1, 4172, false, 4172},
       {"intelligence, broker over udp", true, CONNECTION_TYPE_TCP_ONLY, 1, 1, 1, 0, true, 443},
       // Without network continuity network intelligence is off.
       {"intelligence without continuity", true, CONNECTION_TYPE_TCP_ONLY, 0, 1, 1, 0, false, 443},
   };
   uint32_t id = 760;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Nothing listens on the URL's port: only the loopback proxy can take the connect.
      const std::string url = "ws://127.0.0.1:9/d/r/?vauth=x";
      FlarnSocketProxyHostParams ph{nullptr, c.port, c.type, c.udpUsed};
      FlarnSocketClientConnectParams p{};
      p.url = url.c_str();
      p.networkContinuity = c.networkContinuity;
      p.networkIntelligence = c.networkIntelligence;
      p.proxyHostParams = c.hasRecord ? &ph : nullptr;
      p.klcSessionId = ++id;
      int32_t err = 0;
      ASSERT_EQ(FlarnSocket_Connect(&err, p), static_cast<int32_t>(id));
      FlarnClientContext *ctx = FlarnClientGetInstance()->contexts.back();
      {
         FlarnClientLock lock(ctx);
         EXPECT_EQ(ctx->tunnelled, c.tunnelled);
         EXPECT_EQ(ctx->udpProxy, c.tunnelled ? proxy : 0u);
         EXPECT_EQ(ctx->tcpPort, c.tunnelled ? loopbackPort : 9u);
         // The stored URL stays the given one: a restart over TCP goes there.
         EXPECT_EQ(ctx->url, url);
         if (c.hasRecord) {
            EXPECT_EQ(ctx->proxyHost.port, c.keptPort);
         }
      }
      EXPECT_EQ(FlarnSocket_Close(id, ZNXCONNECT_USER_INIT_DISCONNECT), 0);
   }
   FlarnSocket_Uninit();
   Poll_Exit();
}

std::mutex gConnectLinesMutex;
std::string gConnectLines;

void collectConnectLine(int32_t, const char *line)
{
   std::lock_guard<std::mutex> hold(gConnectLinesMutex);
   if (strstr(line, "AsyncSocketConnectWebSocket") != nullptr) {
      gConnectLines += line;
   }
}

// One line as the connect starts (descriptor and name), one more when it cannot start.
TEST(FlarnClientConnect, TheWebSocketConnectLogsItsStartAndAFailure)
{
   Poll_InitDefault();
   LogOutput *output = Log_NewCustomOutput("connectLines", collectConnectLine, VLK_LOG_INFO);
   ASSERT_TRUE(Log_AddOutput(output));
   const struct {
      const char *url;
      const char *fqdn;
      bool starts;
      const char *lines;
   } cases[] = {
       {"not a url", nullptr, false,
        "[FlarnSocket] FlarnSocketConnectWebSocketInt: Using AsyncSocketConnectWebSocket with "
        "tcpSocketFd:-1, fqdn:(null)\n"
        "[FlarnSocket] FlarnSocketConnectWebSocketInt: AsyncSocketConnectWebSocket Failed !!\n"},
       // Nothing listens on port 9: the connect starts and fails later, through the socket.
       {"ws://127.0.0.1:9/d/r/?vauth=x", "desk.example.test", true,
        "[FlarnSocket] FlarnSocketConnectWebSocketInt: Using AsyncSocketConnectWebSocket with "
        "tcpSocketFd:-1, fqdn:desk.example.test\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.url);
      {
         std::lock_guard<std::mutex> hold(gConnectLinesMutex);
         gConnectLines.clear();
      }
      int error = 0;
      AsyncSocket *asock = FlarnSocket_ConnectWebsocketWithFd(
          -1, c.fqdn, c.url, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
          FLARN_WEBSOCKET_DIRECT, nullptr, &error);
      EXPECT_EQ(asock != nullptr, c.starts) << error;
      if (asock != nullptr) {
         AsyncSocket_Close(asock);
      }
      std::lock_guard<std::mutex> hold(gConnectLinesMutex);
      EXPECT_EQ(gConnectLines, c.lines);
   }
   Log_ReplaceOutput(output, nullptr, false);
   Poll_Exit();
}

TEST(FlarnClientReconnect, ConnectTimerFollowsThePastConnects)
{
   const struct {
      double past;
      uint32_t secs;
   } cases[] = {{0, 25}, {3, 25}, {30, 30}, {44.2, 45}, {60, 45}};
   for (const auto &c : cases) {
      EXPECT_EQ(FlarnSocketClientConnectTimerSeconds(c.past), c.secs) << c.past;
   }
}

struct OwnerClose {
   int calls = 0;
   int32_t reason = 0;
   uint8_t fromTransport = 0;
   static void onClose(uint32_t, uint8_t fromTransport, int32_t reason, void *cd)
   {
      auto *self = static_cast<OwnerClose *>(cd);
      self->calls++;
      self->reason = reason;
      self->fromTransport = fromTransport;
   }
};

TEST(FlarnClientClose, AClosedContextsEndTellsTheOwner)
{
   KlcConfigEnv env;
   Poll_InitDefault();
   FlarnSocket_Init(false);
   const struct {
      uint8_t reconnectInternal;
      ZNXConnectionResult reason;
      int calls;
      int32_t told;
   } cases[] = {{0, ZNXCONNECT_TIMEOUT, 1, ZNXCONNECT_CLIENT_SHOULD_DISCONNECT},
                {1, ZNXCONNECT_TIMEOUT, 1, ZNXCONNECT_TIMEOUT},
                {0, ZNXCONNECT_USER_INIT_DISCONNECT, 0, 0},
                {0, ZNXCONNECT_NETWORK_FAILURE, 0, 0}};
   uint32_t id = 700;
   for (const auto &c : cases) {
      OwnerClose owner;
      FlarnSocketClientConnectParams p{};
      p.url = "not a url";
      p.reconnectInternal = c.reconnectInternal;
      p.klcSessionId = ++id;
      p.callbacks = {nullptr, OwnerClose::onClose, nullptr, &owner};
      int32_t err = 0;
      // The connect fails at once; the context stays, closed.
      EXPECT_EQ(FlarnSocket_Connect(&err, p), -128);
      EXPECT_NE(err, 0);
      EXPECT_EQ(FlarnSocket_IsReconnectInternalEnabled(id), c.reconnectInternal != 0);
      EXPECT_EQ(FlarnSocket_Close(id, c.reason), 0);
      EXPECT_EQ(owner.calls, c.calls) << c.reason;
      if (c.calls > 0) {
         EXPECT_EQ(owner.reason, c.told);
         EXPECT_EQ(owner.fromTransport, 1);
      }
   }
   EXPECT_EQ(FlarnSocket_Close(9999, ZNXCONNECT_USER_INIT_DISCONNECT), 1);
   EXPECT_EQ(FlarnSocket_GetCloseReason(9999), ZNXCONNECT_INVALID);
   EXPECT_TRUE(FlarnSocket_WaitForTolmNeeded(9999));
   FlarnSocket_Uninit();
   Poll_Exit();
}

// ---- Upgrade answer ----

std::string Answer(const std::string &e2e, const std::string &hop, const std::string &other = "")
{
   return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" +
          std::string(e2e.empty() ? "" : "X-VLK-Flarn-UDP-E2E-Rsp: " + e2e + "\r\n") +
          (hop.empty() ? "" : "X-VLK-Flarn-UDP-Hop-Rsp: " + hop + "\r\n") + other + "\r\n";
}

const char kGoodE2E[] = "status=0,secondarysubprotocol=udpv2,thumbprint256=ab cd ef,koruv=1";
const char kGoodHop[] = "enable=1,port=4172,akey=00112233,algo=sha256,label=0a0b";

TEST(FlarnClientAnswer, AcceptedUdpNegotiation)
{
   const FlarnClientAnswer a =
       FlarnClientParseAnswer(Answer(kGoodE2E, kGoodHop).c_str(), true, false, "10.1.2.3");
   ASSERT_TRUE(a.udpOk) << a.udpError;
   EXPECT_EQ(a.thumbprint, "AB:CD:EF");
   EXPECT_EQ(a.thumbprintType, SSL_THUMBPRINT_SHA256);
   EXPECT_TRUE(a.koruv);
   EXPECT_EQ(a.port, 4172);
   EXPECT_EQ(a.akey, "00112233");
   EXPECT_EQ(a.algo, "sha256");
   EXPECT_EQ(a.label, "0a0b");
   ASSERT_TRUE(a.afAvailable);
   EXPECT_STREQ(a.af.destination, "10.1.2.3");
   EXPECT_EQ(a.af.destinationPort, 4172);
   EXPECT_EQ(a.af.hmacKeyLength, 4u);
   EXPECT_STREQ(a.af.hmacAlgorithm, "sha256");
}

struct AnswerCase {
   const char *name;
   std::string e2e, hop;
   bool wantThumbprint;
   bool udpOk;
};

TEST(FlarnClientAnswer, RefusedUdpNegotiations)
{
   const AnswerCase cases[] = {
       {"status 1", "status=1,secondarysubprotocol=udpv2,thumbprint=aa", kGoodHop, true, false},
       {"no status", "secondarysubprotocol=udpv2,thumbprint=aa", kGoodHop, true, false},
       {"other subprotocol", "status=0,secondarysubprotocol=udpv3,thumbprint=aa", kGoodHop, true,
        false},
       {"no thumbprint", "status=0,secondarysubprotocol=udpv2", kGoodHop, true, false},
       {"no thumbprint without TLS", "status=0,secondarysubprotocol=udpv2", kGoodHop, false, true},
       {"thumbprint256 missing, thumbprint given",
        "status=0,secondarysubprotocol=udpv2,"
        "thumbprint=aa bb",
        kGoodHop, true, true},
       {"enable 0", kGoodE2E, "enable=0,port=4172", true, false},
       {"port 0", kGoodE2E, "enable=1,port=0", true, false},
       {"port 65536", kGoodE2E, "enable=1,port=65536", true, false},
       {"port text", kGoodE2E, "enable=1,port=41x", true, false},
       {"afport alone is not a port", kGoodE2E, "enable=1,afport=4172", true, false},
       {"algo sha512", kGoodE2E, "enable=1,port=4172,akey=0011,algo=sha512", true, false},
       {"algo without key is not read", kGoodE2E, "enable=1,port=4172,algo=sha512", true, true},
       {"no hop header", kGoodE2E, "", true, false},
       {"no e2e header", "", kGoodHop, true, false},
   };
   for (const AnswerCase &c : cases) {
      SCOPED_TRACE(c.name);
      const FlarnClientAnswer a =
          FlarnClientParseAnswer(Answer(c.e2e, c.hop).c_str(), c.wantThumbprint, false, "h");
      EXPECT_EQ(a.udpOk, c.udpOk) << a.udpError;
   }
   const FlarnClientAnswer sha1 = FlarnClientParseAnswer(
       Answer("status=0,secondarysubprotocol=udpv2,thumbprint=aa bb", kGoodHop).c_str(), true,
       false, "h");
   EXPECT_EQ(sha1.thumbprint, "AA:BB");
   EXPECT_EQ(sha1.thumbprintType, SSL_THUMBPRINT_SHA1);
}

TEST(FlarnClientAnswer, ThumbprintUpTo191Characters)
{
   const std::string tp191(191, 'a');
   const std::string e2e = "status=0,secondarysubprotocol=udpv2,thumbprint256=";
   FlarnClientAnswer a =
       FlarnClientParseAnswer(Answer(e2e + tp191, kGoodHop).c_str(), true, false, "h");
   ASSERT_TRUE(a.udpOk);
   EXPECT_EQ(a.thumbprint, std::string(191, 'A'));
   a = FlarnClientParseAnswer(Answer(e2e + tp191 + "a", kGoodHop).c_str(), true, false, "h");
   EXPECT_FALSE(a.udpOk);
}

TEST(FlarnClientAnswer, RouteReplacementAndAlternateForwarding)
{
   const std::string e2e = std::string(kGoodE2E) + ",rid=NEWROUTE";
   FlarnClientAnswer a = FlarnClientParseAnswer(Answer(e2e, kGoodHop).c_str(), true, true, "h");
   EXPECT_EQ(a.replacementRoute, "NEWROUTE");
   a = FlarnClientParseAnswer(Answer(e2e, kGoodHop).c_str(), true, false, "h");
   EXPECT_EQ(a.replacementRoute, "");
   // "rid=" present but empty is no token.
   a = FlarnClientParseAnswer(Answer(std::string(kGoodE2E) + ",rid=", kGoodHop).c_str(), true, true,
                              "h");
   EXPECT_EQ(a.replacementRoute, "");

   const struct {
      const char *hop;
      bool available;
      uint32_t label;
      uint16_t port;
      uint32_t keyLength;
      const char *algo;
   } cases[] = {
       {"enable=1,port=5000,aflabel=01020304,afport=6000,afakey=ffee,afalgo=sha1", true, 0x01020304,
        6000, 2, "sha1"},
       {"enable=1,port=5000", true, 0, 5000, 0, "sha1"},
       {"enable=1,port=5000,akey=0011,algo=sha256", true, 0, 5000, 2, "sha256"},
       {"enable=1,port=5000,afport=", false, 0, 0, 0, ""},
       {"enable=1,port=5000,afport=70000", false, 0, 0, 0, ""},
       {"enable=1,port=5000,aflabel=0102030405", false, 0, 0, 0, ""},
       {"enable=1,port=5000,afakey=abc", false, 0, 0, 0, ""},
       {"enable=1,port=5000,afalgo=md5", false, 0, 0, 0, ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.hop);
      a = FlarnClientParseAnswer(Answer(kGoodE2E, c.hop).c_str(), true, false, "192.0.2.1");
      ASSERT_TRUE(a.udpOk);
      EXPECT_EQ(a.afAvailable, c.available);
      if (c.available) {
         EXPECT_EQ(static_cast<uint32_t>(a.af.flowParameter), c.label);
         EXPECT_EQ(a.af.destinationPort, c.port);
         EXPECT_EQ(a.af.hmacKeyLength, c.keyLength);
         EXPECT_STREQ(a.af.hmacAlgorithm, c.algo);
      }
   }
   a = FlarnClientParseAnswer(Answer(kGoodE2E, kGoodHop).c_str(), true, false, "");
   EXPECT_FALSE(a.afAvailable);
}

TEST(FlarnClientAnswer, E2EValuesAndDeferredAcks)
{
   const std::string other =
       "X-VLK-Flarn-E2E-Rsp: dscpCOutTCPv4=46,dscpCOutUDPv4=64,dscpCOutTCPv6=-1,mptVersion=2,"
       "klcEnableDeferredAcks=1,klcMptAckQuietPeriod=30,klcMptAckSeqGap=7\r\n";
   const FlarnClientAnswer a =
       FlarnClientParseAnswer(Answer("", "", other).c_str(), false, false, "h");
   ASSERT_TRUE(a.e2ePresent);
   EXPECT_EQ(a.dscp[0], 46);
   EXPECT_EQ(a.dscp[1], -1); // 64 is out of range
   EXPECT_EQ(a.dscp[2], -1);
   EXPECT_EQ(a.peerMptVersion, 2);
   EXPECT_TRUE(a.peerDeferredAcks);
   EXPECT_TRUE(a.hasQuietPeriod);
   EXPECT_EQ(a.quietPeriod, 30);
   EXPECT_FALSE(a.hasUnackedBytes);
   EXPECT_TRUE(a.hasSeqGap);
   EXPECT_EQ(a.seqGap, 7);
}

// ---- Texts ----

TEST(FlarnClientText, HexByOneRule)
{
   uint8_t out[4];
   EXPECT_EQ(FlarnClientDecodeHex("0a0b", out, sizeof out), 2);
   EXPECT_EQ(out[0], 0x0a);
   EXPECT_EQ(out[1], 0x0b);
   EXPECT_EQ(out[2], 0);
   EXPECT_EQ(FlarnClientDecodeHex("DEADbeef", out, sizeof out), 4);
   EXPECT_EQ(out[3], 0xef);
   for (const char *bad : {"", "abc", "0a0b0c0d0e", "zz", "0x12", " 012"}) {
      EXPECT_EQ(FlarnClientDecodeHex(bad, out, sizeof out), -1) << bad;
      EXPECT_EQ(out[0], 0) << bad;
   }
   EXPECT_EQ(FlarnClientDecodeHex(nullptr, out, sizeof out), -1);
}

TEST(FlarnClientText, CookieItems)
{
   EXPECT_EQ(FlarnClientCookieItem("session=abc; Path=/d/x/; HttpOnly"), "session=abc");
   EXPECT_EQ(FlarnClientCookieItem(";;session=abc"), "session=abc");
   EXPECT_EQ(FlarnClientCookieItem(""), "");
   EXPECT_TRUE(FlarnClientCookieItemIsUrlSafe("session=AbC123-_.~"));
   for (const char *bad : {"session=", "session=a&vauth=x", "session=a b", "other=abc",
                           "session=%41", "Session=abc", "session=a\r\n"}) {
      EXPECT_FALSE(FlarnClientCookieItemIsUrlSafe(bad)) << bad;
   }
}

TEST(FlarnClientText, QueryItemsAndCookieUrls)
{
   const std::string url = "wss://h:1/d/r/?vauth=T1&x=2";
   EXPECT_EQ(FlarnClientQueryValue(url, "vauth="), "T1");
   EXPECT_EQ(FlarnClientQueryValue("?a=1&vauth=T2", "vauth="), "T2");
   EXPECT_EQ(FlarnClientQueryValue("wss://h:1/d/vauth=no/?xvauth=1", "vauth="), "");
   EXPECT_EQ(FlarnClientQueryValue("wss://h:1/d/r/", "vauth="), "");
   struct Case {
      std::string url, cookie, want;
   } cases[] = {
       {url, "session=abc", url + "&session=abc"},
       // A reconnect URL already carries the item: a restart over TCP does not add it again.
       {url + "&session=abc", "session=abc", url + "&session=abc"},
       {url + "&session=old", "session=new", url + "&session=old"},
       {url, "session=a&b", url},
       {url, "", url},
       // "session=" inside another item's value is not the item.
       {"wss://h:1/d/r/?vauth=xsession=1", "session=abc",
        "wss://h:1/d/r/?vauth=xsession=1&session=abc"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(FlarnClientUrlWithCookie(c.url, c.cookie), c.want) << c.url << " + " << c.cookie;
   }
}

TEST(FlarnClientText, UrlPortAndMasking)
{
   const struct {
      const char *url;
      uint32_t port;
   } cases[] = {{"wss://host:443/d/r/?vauth=x", 443},
                {"ws://127.0.0.1:8080/", 8080},
                {"wss://host/d/r/", 0},
                {"wss://host:/d/", 0},
                {"wss://host:443", 0},
                {"wss://host:99999/", 0},
                {"wss://host:12a/", 0},
                {"nothing", 0}};
   for (const auto &c : cases) {
      EXPECT_EQ(FlarnSocketClientGetTCPRemotePortFromURL(c.url), c.port) << c.url;
   }
   EXPECT_EQ(FlarnClientMaskUrl("wss://h:1/d/r/?vauth=ABCDEFGHIJ&session=0123456789"),
             "wss://h:1/d/r/?vauth=ABCDEF*****&session=012345*****");
   EXPECT_EQ(FlarnClientMaskUrl("ws://h:1/?vauth=abc"), "ws://h:1/?vauth=abc*****");
}

TEST(FlarnClientText, RawChannelAlpnAndHmacTypes)
{
   const std::string alpn = FlarnClientRawChannelAlpn(0x01020304, 5);
   EXPECT_EQ(alpn, "velkor-klc-AQIDBAU=");
   EXPECT_LT(alpn.size(), 21u);
   const struct {
      const char *name;
      int32_t type;
   } cases[] = {{"sha1", 0},   {"sha224", 1}, {"sha256", 2}, {"sha384", 3},
                {"sha512", 4}, {"md5", -1},   {"SHA1", -1},  {"", -1}};
   for (const auto &c : cases) {
      EXPECT_EQ(FlarnSocketClientGetTpTypeByName(c.name), c.type) << c.name;
   }
}

} // namespace
