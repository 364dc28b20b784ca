// The proxy socket against a python3-websockets server that stands in for the Flarn server with
// crafted answer headers, and a TLS Tolm listener of ours as the secondary's far end: the
// secondary takes over after its setup message (options replayed, subprotocol reported without
// bandwidth estimation, data both ways); answers that refuse the secondary and secondaries that
// fail fall back to the primary; in UDP-only data mode a failed secondary restarts the primary
// over TCP; the auxiliary-flow option; and the UDP-only redirect through the UDP proxy.
#include "asyncProxySocket.h"
#include "fecAsyncSocket.h"
#include "flarnConnection.h"
#include "flarnSetup.h"
#include "logCapture.h"
#include "peerCommand.h"
#include "sslTlsFixture.h"
#include "tolmBridge.h"
#include "tolmReset.h"
#include "udpProxy.h"

#include "str.h"
#include "vthread.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#ifndef PROXY_WS_PEER
#error "PROXY_WS_PEER must name the Python websockets peer"
#endif

namespace {

using Clock = std::chrono::steady_clock;

const bool kThreadsReady = (VThread_Init("main"), true);

template <class Pred> bool pollUntil(Pred pred, int maxMs = 10000)
{
   const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
   while (!pred() && Clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
   }
   return pred();
}

// The far end of the secondary: a TLS Tolm listener that reads the setup message, then echoes.
struct TolmEnd {
   AsyncSocket *listener = nullptr;
   AsyncSocket *conn = nullptr;
   std::vector<uint8_t> setup;
   bool setupRead = false;
   std::string received;
   char buf[4096];

   static void onItems(AsyncSocket *, const uint8_t *items, uint32_t len, bool ok, void *cd,
                       uint32_t)
   {
      auto *t = static_cast<TolmEnd *>(cd);
      if (ok) {
         t->setup.assign(items, items + len);
      }
      t->setupRead = true;
      AsyncSocket_RecvPartial(t->conn, t->buf, sizeof t->buf, onRecv, t);
   }
   static void onRecv(void *b, int len, AsyncSocket *asock, void *cd)
   {
      auto *t = static_cast<TolmEnd *>(cd);
      t->received.append(static_cast<char *>(b), static_cast<size_t>(len));
      void *copy = malloc(static_cast<size_t>(len));
      memcpy(copy, b, static_cast<size_t>(len));
      AsyncSocket_Send(
          asock, copy, len, [](void *p, int, AsyncSocket *, void *) { free(p); }, nullptr);
   }
   // The peer's close is answered with a reset: nothing waits out an orderly close.
   static void onError(int, AsyncSocket *asock, void *cd)
   {
      auto *t = static_cast<TolmEnd *>(cd);
      if (asock == t->conn) {
         t->conn = nullptr;
         tolmReset(asock);
         AsyncSocket_Close(asock);
      }
   }
   static void onAccept(AsyncSocket *asock, void *cd)
   {
      auto *t = static_cast<TolmEnd *>(cd);
      t->conn = asock;
      AsyncSocket_SetErrorFn(asock, onError, t);
      FlarnSetup_GetParams(asock, onItems, t, 0);
   }
   std::string text(uint8_t type) const
   {
      const char *v = nullptr;
      return FlarnSetup_GetStringFromTLV(nullptr, setup.data(), static_cast<uint32_t>(setup.size()),
                                         type, &v)
                 ? v
                 : "";
   }
   ~TolmEnd()
   {
      if (conn != nullptr) {
         tolmReset(conn);
         AsyncSocket_Close(conn);
      }
      tolmSettle();
      if (listener != nullptr) {
         AsyncSocket_Close(listener);
      }
   }
};

struct Owner {
   int connects = 0;
   std::vector<int> errors;
   AsyncSocket *sock = nullptr;
   std::string received;
   char buf[4096];
   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Owner *>(cd);
      o->connects++;
      EXPECT_EQ(asock, o->sock);
   }
   static void onError(int error, AsyncSocket *, void *cd)
   {
      static_cast<Owner *>(cd)->errors.push_back(error);
   }
   static void onRecv(void *b, int len, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Owner *>(cd);
      EXPECT_EQ(asock, o->sock);
      o->received.append(static_cast<char *>(b), static_cast<size_t>(len));
   }
   bool send(const std::string &s)
   {
      void *copy = malloc(s.size());
      memcpy(copy, s.data(), s.size());
      return AsyncSocket_Send(
                 sock, copy, static_cast<int>(s.size()),
                 [](void *p, int, AsyncSocket *asock, void *cd) {
                    EXPECT_EQ(asock, static_cast<Owner *>(cd)->sock);
                    free(p);
                 },
                 this) == ASOCKERR_SUCCESS;
   }
};

class ProxySocketTest : public TlsWorld {
 protected:
   void SetUp() override
   {
      TlsWorld::SetUp();
      logs().clear();
      Poll_InitDefault();
      ASSERT_EQ(AsyncProxySocket_Init(), 0);
      FlarnConnection_InitConnectionTypes("Mixed-mode");
      serverCtx_ = SSL_NewServerContext();
      ASSERT_EQ(
          SSL_CTX_use_certificate_file(serverCtx_, ca_->cert("server").c_str(), SSL_FILETYPE_PEM),
          1);
      ASSERT_EQ(
          SSL_CTX_use_PrivateKey_file(serverCtx_, ca_->key("server").c_str(), SSL_FILETYPE_PEM), 1);
      const std::string fp = peerOutputTrimmed("openssl x509 -noout -fingerprint -sha256 -in " +
                                               shellQuote(ca_->cert("server")));
      thumbprint256_ = fp.substr(fp.find('=') + 1);
      verify_.verifyMode = SSL_VERIFY_THUMBPRINT;
   }
   void TearDown() override
   {
      if (HasFailure()) {
         printf("%s\n", logs().lines().c_str());
      }
      if (owner_.sock != nullptr) {
         AsyncSocket_Close(owner_.sock);
      }
      tolm_.reset();
      bridge_.reset();
      tolmSettle();
      server_.reset();
      AsyncProxySocket_Exit();
      tolmSettle();
      if (Poll_IsInitialized()) {
         Poll_Exit();
      }
      if (serverCtx_ != nullptr) {
         SSL_CTX_free(serverCtx_);
      }
      TlsWorld::TearDown();
   }
   int listenTolm()
   {
      tolm_ = std::make_unique<TolmEnd>();
      int err = 0;
      tolm_->listener = FECAsyncSocket_Listen("127.0.0.1", 0, TolmEnd::onAccept, tolm_.get(),
                                              nullptr, true, serverCtx_, nullptr, &err);
      EXPECT_NE(tolm_->listener, nullptr);
      return tolm_->listener != nullptr ? AsyncSocket_GetPort(tolm_->listener) : 0;
   }
   // The websockets server answering with the given UDP headers (JSON pairs); its port.
   int startServer(const std::string &headersJson, const std::string &subprotocols)
   {
      server_ = std::make_unique<ssltest::Peer>(
          std::vector<std::string>{"/usr/bin/python3", PROXY_WS_PEER, headersJson, subprotocols},
          root_ / ("ws" + std::to_string(++servers_) + ".out"));
      EXPECT_TRUE(server_->WaitFor("PORT ", 10000)) << server_->output();
      const std::string out = server_->output();
      return atoi(out.c_str() + out.find("PORT ") + 5);
   }
   std::string udpHeaders(const std::string &e2e, const std::string &hop) const
   {
      return "[[\"X-VLK-Flarn-UDP-E2E-Rsp\", \"" + e2e + "\"], [\"X-VLK-Flarn-UDP-Hop-Rsp\", \"" +
             hop + "\"]]";
   }
   std::string goodE2e() const
   {
      return "thumbprint256=" + thumbprint256_ + ",port=1,status=0,secondarysubprotocol=udpv2";
   }
   bool connect(int wsPort, const char *sub, const AsyncProxySocketUdpConfig *udp = nullptr,
                const std::string &host = "127.0.0.1")
   {
      const std::string url =
          "ws://" + host + ":" + std::to_string(wsPort) + "/d/route7/?vauth=T1CKET42";
      const char *protocols[] = {sub, nullptr};
      int err = -1;
      owner_.sock =
          AsyncSocket_ConnectProxySocket(url.c_str(), &verify_, nullptr, nullptr, protocols,
                                         Owner::onConnect, &owner_, 0, nullptr, udp, nullptr, &err);
      EXPECT_EQ(err, ASOCKERR_SUCCESS);
      if (owner_.sock == nullptr) {
         return false;
      }
      AsyncSocket_SetErrorFn(owner_.sock, Owner::onError, &owner_);
      return true;
   }
   bool settled(int maxMs = 20000)
   {
      return pollUntil([&] { return owner_.connects > 0 || !owner_.errors.empty(); }, maxMs) &&
             owner_.connects == 1;
   }
   // A line each way over whatever carries the data, the websockets server echoing.
   void echoOverPrimary()
   {
      ASSERT_EQ(AsyncSocket_RecvPartial(owner_.sock, owner_.buf, sizeof owner_.buf, Owner::onRecv,
                                        &owner_),
                0);
      ASSERT_TRUE(owner_.send("over the primary"));
      EXPECT_TRUE(pollUntil([&] { return owner_.received == "over the primary"; }))
          << owner_.received;
   }
   int count(const std::string &text) const
   {
      const std::string out = server_->output();
      int n = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
         n++;
      }
      return n;
   }

   // One capture for the process: the log takes an output only once.
   static LogCapture &logs()
   {
      static LogCapture *capture = new LogCapture;
      return *capture;
   }
   int servers_ = 0;
   SSL_CTX *serverCtx_ = nullptr;
   std::string thumbprint256_;
   SSLVerifyParam verify_{};
   Owner owner_;
   std::unique_ptr<TolmEnd> tolm_;
   std::unique_ptr<TolmBridge> bridge_;
   std::unique_ptr<ssltest::Peer> server_;
};

TEST_F(ProxySocketTest, SecondaryTakesOverAfterItsSetupMessage)
{
   const int tolmPort = listenTolm();
   ASSERT_GT(tolmPort, 0);
   const std::string hop =
       "ip=127.0.0.1,port=" + std::to_string(tolmPort) +
       ",enable=1,label=00005b4b,aflabel=0000abcd,afport=" + std::to_string(tolmPort);
   const int wsPort = startServer(udpHeaders(goodE2e(), hop), "velkor-klc.2b");
   ASSERT_TRUE(connect(wsPort, "velkor-klc.2b"));
   // Options set while the primary connects are replayed on the secondary in order.
   const uint32_t dscpA = 10, dscpB = 46;
   const uint8_t lowLatency = 1;
   AsyncSocket_SetOption(owner_.sock, ASYNC_SOCKET_OPTS_LAYER_BASE, FEC_ASYNC_SOCKET_OPT_DSCP,
                         &dscpA, sizeof dscpA);
   AsyncSocket_SetOption(owner_.sock, ASYNC_SOCKET_OPTS_LAYER_BASE,
                         ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE, &lowLatency, 1);
   AsyncSocket_SetOption(owner_.sock, ASYNC_SOCKET_OPTS_LAYER_BASE, FEC_ASYNC_SOCKET_OPT_DSCP,
                         &dscpB, sizeof dscpB);
   ASSERT_TRUE(settled()) << server_->output();
   ASSERT_TRUE(pollUntil([&] { return tolm_->setupRead; }));
   EXPECT_EQ(tolm_->text(FLARN_SETUP_VAUTH), "T1CKET42");
   EXPECT_EQ(tolm_->text(FLARN_SETUP_COOKIE), "C00KIEvalue0123456789abcdefABCD");
   EXPECT_EQ(tolm_->text(FLARN_SETUP_ROUTE), "route7");
   EXPECT_EQ(tolm_->text(FLARN_SETUP_SUBPROTOCOL), "velkor-klc.2b");
   uint8_t mode = 0;
   ASSERT_TRUE(FlarnSetup_GetVal8_FromMinorTLV(nullptr, tolm_->setup.data(),
                                               static_cast<uint32_t>(tolm_->setup.size()),
                                               FLARN_CONNINFO_USERMODE, &mode));
   EXPECT_EQ(mode, FLARN_CONNINFO_USERMODE_MIXED);

   // The request offered the secondary.
   EXPECT_EQ(count("HDR X-VLK-Flarn-UDP-E2E-Req: enable=1,secondarysubprotocol=udpv2"), 1);
   EXPECT_EQ(count("HDR X-VLK-Flarn-UDP-Hop-Req: enable=1,supportedalgos=sha1:sha256:"), 1);
   EXPECT_EQ(count("HDR X-VLK-Flarn-E2E-conn-info: userMode=Mixed-mode,brokerConn=tcp,"
                   "primaryConn=tcp"),
             1);
   // The data path is the secondary, reported without bandwidth estimation.
   EXPECT_STREQ(AsyncSocket_GetWebSocketProtocol(owner_.sock), "velkor-klc.2");
   uint32_t dscp = 0;
   int len = sizeof dscp;
   ASSERT_EQ(AsyncSocket_GetOption(owner_.sock, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                   FEC_ASYNC_SOCKET_OPT_DSCP, &dscp, &len),
             0);
   EXPECT_EQ(dscp, dscpB);
   uint8_t ll = 0;
   len = 1;
   ASSERT_EQ(AsyncSocket_GetOption(owner_.sock, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                   ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE, &ll, &len),
             0);
   EXPECT_EQ(ll, 1);
   ASSERT_EQ(
       AsyncSocket_RecvPartial(owner_.sock, owner_.buf, sizeof owner_.buf, Owner::onRecv, &owner_),
       0);
   ASSERT_TRUE(owner_.send("over the secondary"));
   EXPECT_TRUE(pollUntil([&] { return owner_.received == "over the secondary"; }))
       << owner_.received;
   EXPECT_EQ(tolm_->received, "over the secondary");
   EXPECT_EQ(count("MSG "), 0) << server_->output(); // nothing went over the primary

   // The auxiliary-flow record: 336 bytes, not one less; the proxy's own layer takes no sets.
   AsyncProxySocketAuxFlowInfo af{};
   len = sizeof af;
   ASSERT_EQ(AsyncSocket_GetOption(owner_.sock, ASYNC_PROXY_SOCKET_OPTS_LAYER,
                                   ASYNC_PROXY_SOCKET_OPT_AUX_FLOW_INFO, &af, &len),
             0);
   EXPECT_EQ(len, 336);
   EXPECT_EQ(af.aflabel, 0xabcdu);
   EXPECT_EQ(af.port, tolmPort);
   EXPECT_STREQ(af.ip, "127.0.0.1");
   len = 335;
   EXPECT_EQ(AsyncSocket_GetOption(owner_.sock, ASYNC_PROXY_SOCKET_OPTS_LAYER,
                                   ASYNC_PROXY_SOCKET_OPT_AUX_FLOW_INFO, &af, &len),
             5);
   EXPECT_EQ(AsyncSocket_GetOption(owner_.sock, ASYNC_PROXY_SOCKET_OPTS_LAYER, 1, &af, &len), 5);
   EXPECT_EQ(AsyncSocket_SetOption(owner_.sock, ASYNC_PROXY_SOCKET_OPTS_LAYER,
                                   ASYNC_PROXY_SOCKET_OPT_AUX_FLOW_INFO, &af, sizeof af),
             5);
   EXPECT_GT(AsyncSocket_GetPort(owner_.sock), 0);
   EXPECT_TRUE(owner_.errors.empty());
}

// Answers that refuse the secondary, and secondaries that fail, leave the data on the primary:
// one connect callback, the subprotocol as negotiated, an echo over the WebSocket.
TEST_F(ProxySocketTest, FailuresFallBackToThePrimary)
{
   struct Row {
      const char *what;
      bool tolm;      // a TLS Tolm listener exists at "port="
      bool wrongTp;   // the answer's thumbprint is not the listener's
      bool status1;   // the answer says status=1
      bool noHeaders; // the answer has no UDP headers
   } const rows[] = {
       {"status not 0", true, false, true, false},
       {"no UDP headers", true, false, false, true},
       {"thumbprint mismatch", true, true, false, false},
       {"nobody at the port", false, false, false, false},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      const int tolmPort = r.tolm ? listenTolm() : 9;
      const std::string tp = r.wrongTp ? std::string(95, 'A') : thumbprint256_;
      const std::string e2e = "thumbprint256=" + tp + ",status=" + (r.status1 ? "1" : "0") +
                              ",secondarysubprotocol=udpv2";
      const std::string hop = "port=" + std::to_string(tolmPort) + ",enable=1";
      const int wsPort = startServer(r.noHeaders ? "[]" : udpHeaders(e2e, hop), "velkor-klc.2");
      ASSERT_TRUE(connect(wsPort, "velkor-klc.2"));
      ASSERT_TRUE(settled(40000)) << server_->output();
      EXPECT_STREQ(AsyncSocket_GetWebSocketProtocol(owner_.sock), "velkor-klc.2");
      echoOverPrimary();
      EXPECT_EQ(count("REQ "), 1);
      EXPECT_TRUE(owner_.errors.empty());
      AsyncSocket_Close(owner_.sock);
      owner_ = Owner{};
      tolm_.reset();
      server_.reset();
   }
}

// UDP-only data: a failing secondary makes the proxy reopen the primary straight over TCP, with
// the cookie's first item added to the URL and the connection information saying so.
TEST_F(ProxySocketTest, UdpOnlyDataRestartsThePrimaryOverTcp)
{
   FlarnConnection_InitConnectionTypes("UDP-only");
   const std::string e2e =
       "thumbprint256=" + std::string(95, 'A') + ",status=0,secondarysubprotocol=udpv2";
   const int wsPort = startServer(udpHeaders(e2e, "port=9,enable=1"), "velkor-klc.2");
   ASSERT_TRUE(connect(wsPort, "velkor-klc.2"));
   ASSERT_TRUE(settled(40000)) << server_->output();
   EXPECT_TRUE(pollUntil([&] { return count("REQ ") == 2; }));
   EXPECT_EQ(count("REQ /d/route7/?vauth=T1CKET42&session=C00KIEvalue0123456789abcdefABCD"), 1)
       << server_->output();
   EXPECT_EQ(count("primaryConn=udp"), 1);
   EXPECT_EQ(count("HDR X-VLK-Flarn-E2E-conn-info: userMode=UDP-only,brokerConn=udp,"
                   "primaryConn=tcp"),
             1)
       << server_->output();
   EXPECT_EQ(count("X-VLK-Flarn-UDP-E2E-Req"), 1);
   echoOverPrimary();
   EXPECT_TRUE(owner_.errors.empty());
}

// With a UDP-only connection type the primary itself goes through the UDP proxy: the loopback
// port, Tolm, a bridge, then the websockets server, which sees the request of the real URL.
TEST_F(ProxySocketTest, UdpOnlyPrimaryGoesThroughTheUdpProxy)
{
   const int wsPort = startServer("[]", "velkor-klc.2");
   bridge_ = std::make_unique<TolmBridge>(TolmBridge::Kind::TolmToTcp, wsPort);
   ASSERT_GT(bridge_->port(), 0);
   const AsyncProxySocketUdpConfig udp{static_cast<uint16_t>(bridge_->port()),
                                       CONNECTION_TYPE_UDP_ONLY};
   ASSERT_TRUE(connect(wsPort, "velkor-klc.2", &udp));
   ASSERT_TRUE(settled(30000)) << server_->output();
   EXPECT_EQ(bridge_->connections(), 1u);
   EXPECT_EQ(count("REQ /d/route7/?vauth=T1CKET42"), 1) << server_->output();
   // The server is named as in the URL (the port is the loopback one the request went to).
   EXPECT_EQ(count("HDR Host: 127.0.0.1:"), 1) << server_->output();
   echoOverPrimary();
}

// Operations the proxy cannot forward answer as documented.
TEST_F(ProxySocketTest, RefusedConnectAndUnusableUrl)
{
   int err = 0;
   EXPECT_EQ(AsyncSocket_ConnectProxySocket("http://x/", nullptr, nullptr, nullptr, nullptr,
                                            Owner::onConnect, &owner_, 0, nullptr, nullptr, nullptr,
                                            &err),
             nullptr);
   EXPECT_NE(err, 0);
   err = 0;
   EXPECT_EQ(AsyncSocket_ConnectProxySocket(nullptr, nullptr, nullptr, nullptr, nullptr,
                                            Owner::onConnect, &owner_, 0, nullptr, nullptr, nullptr,
                                            &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
}

} // namespace
