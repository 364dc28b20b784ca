// The UDP proxy on loopback: its instance interface; TCP clients carried over Tolm to a bridge of
// the test tree (Tolm listener to TCP) in front of real TLS peers (openssl s_server and s_client
// for cipher, certificate and ALPN; Python's ssl module for byte-exact echoes of 1 B to 16 MiB);
// refused remotes; the bound on what one side holds unsent; and the same transfer through a
// loopback that drops 5 % of the datagrams.
#include "udpProxy.h"
#include "fecAsyncSocket.h"
#include "peerCommand.h"
#include "sslTlsFixture.h"
#include "tolmBridge.h"
#include "tolmReset.h"

#include "vthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#ifndef TLS_ECHO_PEER
#error "TLS_ECHO_PEER must name the Python TLS peer"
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

struct ErrorReport {
   int calls = 0;
   int32_t kind = -1;
   std::string host;
   void *context = nullptr;
};
ErrorReport gErrors;
std::vector<void *> gReleased;

void onProxyError(int32_t kind, const char *host, void *ctx)
{
   gErrors.calls++;
   gErrors.kind = kind;
   gErrors.host = host != nullptr ? host : "";
   gErrors.context = ctx;
}

void onRelease(void *ctx)
{
   gReleased.push_back(ctx);
}

std::vector<std::string> gLogLines;
void onLog(int32_t level, const char *text)
{
   if (level > UDPPROXY_LOG_TRACE) {
      gLogLines.emplace_back(text);
   }
}

// A loopback TCP connection to port, non-blocking.
int connectTo(int port)
{
   int fd = ssltest::ConnectLoopback(port);
   if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   }
   return fd;
}

// Whether the peer closed fd (read 0 or reset) within maxMs, pumping the poll loop.
bool closedByPeer(int fd, int maxMs = 10000)
{
   bool closed = false;
   pollUntil(
       [&] {
          char b[64];
          const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
          closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          return closed;
       },
       maxMs);
   return closed;
}

class UdpProxyTest : public TlsWorld {
 protected:
   void SetUp() override
   {
      TlsWorld::SetUp();
      Poll_InitDefault();
      gErrors = ErrorReport{};
      gReleased.clear();
      gLogLines.clear();
      handle_ = UDPProxy_Initialize(7, onLog);
      ASSERT_NE(handle_, 0u);
   }
   void TearDown() override
   {
      bridge_.reset(); // resets its Tolm ends: the proxy's remotes see it and close
      tolmSettle();
      for (uint32_t h : {handle_, second_}) {
         if (h != 0) {
            UDPProxy_Cleanup(h);
         }
      }
      tolmSettle();
      if (Poll_IsInitialized()) {
         Poll_Exit();
      }
      TlsWorld::TearDown();
   }
   int port() const { return static_cast<int>(UDPProxy_GetLoopbackPort(handle_)); }
   void routeTo(int tolmPort, void *ctx = nullptr)
   {
      ASSERT_TRUE(UDPProxy_SetRemoteInfo(handle_, "127.0.0.1", static_cast<uint32_t>(tolmPort), ctx,
                                         onRelease, onProxyError));
   }
   // Runs the Python TLS client through the proxy; its last line.
   std::string runTlsClient(size_t bytes, int seed, int maxMs)
   {
      ssltest::Peer client({"/usr/bin/python3", TLS_ECHO_PEER, "client", std::to_string(port()),
                            ca_->caCert(), "flarn-test", std::to_string(bytes),
                            std::to_string(seed)},
                           root_ / ("client" + std::to_string(seed) + ".out"));
      pollUntil(
          [&] {
             const std::string out = client.output();
             return out.find("OK ") != std::string::npos || out.find("FAIL") != std::string::npos ||
                    out.find("Error") != std::string::npos;
          },
          maxMs);
      return client.output();
   }
   // A Python TLS echo server behind a Tolm bridge, the proxy routed to it.
   void echoServer()
   {
      echo_ = std::make_unique<ssltest::Peer>(
          std::vector<std::string>{"/usr/bin/python3", TLS_ECHO_PEER, "server", ca_->cert("server"),
                                   ca_->key("server"), "flarn-test"},
          root_ / "echo.out");
      ASSERT_TRUE(echo_->WaitFor("PORT "));
      const std::string out = echo_->output();
      const int echoPort = atoi(out.c_str() + out.find("PORT ") + 5);
      ASSERT_GT(echoPort, 0);
      bridge_ = std::make_unique<TolmBridge>(TolmBridge::Kind::TolmToTcp, echoPort);
      ASSERT_GT(bridge_->port(), 0);
      routeTo(bridge_->port());
   }

   uint32_t handle_ = 0;
   uint32_t second_ = 0;
   std::unique_ptr<TolmBridge> bridge_;
   std::unique_ptr<ssltest::Peer> echo_;
};

TEST_F(UdpProxyTest, InstanceInterface)
{
   EXPECT_TRUE(UDPProxy_Enabled(handle_));
   EXPECT_GT(port(), 0);
   second_ = UDPProxy_Initialize(8, nullptr);
   ASSERT_NE(second_, 0u);
   EXPECT_NE(second_, handle_);
   EXPECT_NE(UDPProxy_GetLoopbackPort(second_), UDPProxy_GetLoopbackPort(handle_));

   const uint32_t unknown = 0x7fff0000u;
   EXPECT_EQ(UDPProxy_GetLoopbackPort(unknown), 0u);
   EXPECT_FALSE(UDPProxy_Enabled(unknown));
   EXPECT_EQ(UDPProxy_GetRequestContext(unknown), nullptr);
   EXPECT_FALSE(UDPProxy_SetRemoteInfo(unknown, "127.0.0.1", 1, nullptr, nullptr, nullptr));
   EXPECT_FALSE(UDPProxy_UpdateRequestContext(unknown, nullptr, nullptr));
   EXPECT_NE(std::find_if(gLogLines.begin(), gLogLines.end(),
                          [](const std::string &l) {
                             return l ==
                                    "UDPProxy_Enabled: No proxy instance for handle 2147418112";
                          }),
             gLogLines.end());
   EXPECT_FALSE(UDPProxy_SetRemoteInfo(handle_, "", 1, nullptr, nullptr, nullptr));
   EXPECT_FALSE(UDPProxy_SetRemoteInfo(handle_, nullptr, 1, nullptr, nullptr, nullptr));

   int a = 0, b = 0, c = 0;
   ASSERT_TRUE(UDPProxy_SetRemoteInfo(handle_, "h1", 10, &a, onRelease, onProxyError));
   // The same values again keep everything.
   ASSERT_TRUE(UDPProxy_SetRemoteInfo(handle_, "h1", 10, &a, onRelease, onProxyError));
   EXPECT_TRUE(gReleased.empty());
   EXPECT_EQ(UDPProxy_GetRequestContext(handle_), &a);
   // A new host with the same context keeps the context.
   ASSERT_TRUE(UDPProxy_SetRemoteInfo(handle_, "h2", 10, &a, onRelease, onProxyError));
   EXPECT_TRUE(gReleased.empty());
   // A new context releases the old one.
   ASSERT_TRUE(UDPProxy_SetRemoteInfo(handle_, "h2", 10, &b, onRelease, onProxyError));
   ASSERT_EQ(gReleased, std::vector<void *>{&a});
   EXPECT_FALSE(UDPProxy_UpdateRequestContext(handle_, &a, &c));
   EXPECT_EQ(UDPProxy_GetRequestContext(handle_), &b);
   EXPECT_TRUE(UDPProxy_UpdateRequestContext(handle_, &b, &c));
   EXPECT_EQ(UDPProxy_GetRequestContext(handle_), &c);
   EXPECT_EQ(gReleased, (std::vector<void *>{&a, &b}));
   // Cleaning up one instance keeps the other; the clean-up releases the context.
   UDPProxy_Cleanup(handle_);
   handle_ = 0;
   EXPECT_EQ(gReleased, (std::vector<void *>{&a, &b, &c}));
   EXPECT_TRUE(UDPProxy_Enabled(second_));
   int fd = connectTo(static_cast<int>(UDPProxy_GetLoopbackPort(second_)));
   ASSERT_GE(fd, 0);
   EXPECT_TRUE(closedByPeer(fd)); // no remote set: closed at once
   close(fd);
}

TEST_F(UdpProxyTest, ConnectionWithoutRemoteIsClosedAtOnce)
{
   int fd = connectTo(port());
   ASSERT_GE(fd, 0);
   EXPECT_TRUE(closedByPeer(fd, 5000));
   close(fd);
   EXPECT_EQ(gErrors.calls, 0);
   EXPECT_TRUE(UDPProxy_Enabled(handle_));
}

// A remote that cannot be reached closes the local connection and reports a connect failure
// with the host once.
TEST_F(UdpProxyTest, RefusedRemoteClosesTheLocalConnection)
{
   struct Row {
      const char *host;
      int port;
   } const rows[] = {{"host.invalid.", 9}, {"::1", 0}};
   for (const Row &r : rows) {
      gErrors = ErrorReport{};
      int ctx = 0;
      ASSERT_TRUE(UDPProxy_SetRemoteInfo(handle_, r.host, static_cast<uint32_t>(r.port), &ctx,
                                         onRelease, onProxyError));
      int fd = connectTo(port());
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(closedByPeer(fd, 30000)) << r.host;
      close(fd);
      EXPECT_TRUE(pollUntil([] { return gErrors.calls > 0; }, 30000)) << r.host;
      EXPECT_EQ(gErrors.calls, 1) << r.host;
      EXPECT_EQ(gErrors.kind, UDPPROXY_ERROR_CONNECT) << r.host;
      EXPECT_EQ(gErrors.host, r.host);
      EXPECT_EQ(gErrors.context, &ctx);
   }
   EXPECT_TRUE(UDPProxy_Enabled(handle_));
}

// openssl s_client through the proxy and a bridge to openssl s_server: the handshake sees the
// server's certificate, the cipher and the ALPN protocol chosen, and a line goes each way.
TEST_F(UdpProxyTest, OpensslClientReachesOpensslServerOverTolm)
{
   ssltest::Peer server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                         ca_->cert("server"), "-key", ca_->key("server"), "-alpn", "flarn-test"},
                        root_ / "s_server.out");
   ASSERT_TRUE(server.WaitFor("ACCEPT 127.0.0.1:"));
   const std::string banner = server.output();
   const int serverPort = atoi(banner.c_str() + banner.find("ACCEPT 127.0.0.1:") + 17);
   bridge_ = std::make_unique<TolmBridge>(TolmBridge::Kind::TolmToTcp, serverPort);
   routeTo(bridge_->port());
   ssltest::Peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port()),
                         "-servername", "localhost", "-CAfile", ca_->caCert(),
                         "-verify_return_error", "-alpn", "flarn-test", "-ign_eof"},
                        root_ / "s_client.out");
   ASSERT_TRUE(pollUntil(
       [&] { return client.output().find("Verify return code") != std::string::npos; }, 20000))
       << client.output();
   client.Send("client line over tolm\n");
   EXPECT_TRUE(pollUntil(
       [&] { return server.output().find("client line over tolm") != std::string::npos; }));
   server.Send("server line over tolm\n");
   EXPECT_TRUE(pollUntil(
       [&] { return client.output().find("server line over tolm") != std::string::npos; }));
   const std::string out = client.output();
   EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
   EXPECT_NE(out.find("subject=CN = server"), std::string::npos) << out;
   EXPECT_NE(out.find("ALPN protocol: flarn-test"), std::string::npos) << out;
   EXPECT_NE(out.find("Cipher is TLS_AES_256_GCM_SHA384"), std::string::npos) << out;
   EXPECT_EQ(bridge_->connections(), 1u);
   EXPECT_EQ(gErrors.calls, 0);
}

// Python's TLS client through the proxy to its TLS echo server: every size comes back exact.
TEST_F(UdpProxyTest, TlsEchoIsByteExact)
{
   echoServer();
   const size_t sizes[] = {1, 4095, 65537, (1u << 20) + 3, 16u << 20};
   int seed = 1;
   for (size_t n : sizes) {
      const std::string out = runTlsClient(n, seed++, 120000);
      const size_t at = out.find("OK ");
      ASSERT_NE(at, std::string::npos) << n << ": " << out;
      char sent[65] = {}, got[65] = {}, cipher[64] = {}, alpn[32] = {};
      size_t count = 0;
      double sec = 0;
      ASSERT_EQ(sscanf(out.c_str() + at, "OK %zu %64s %64s %63s %31s %lf", &count, sent, got,
                       cipher, alpn, &sec),
                6);
      EXPECT_EQ(count, n);
      EXPECT_STREQ(sent, got) << n;
      EXPECT_STREQ(alpn, "flarn-test");
      if (n == (16u << 20)) {
         printf("16 MiB TLS echo through the UDP proxy: %.3f s, %.1f Mbit/s each way\n", sec,
                n * 8 / sec / 1e6);
      }
   }
   // Each client's close ends its connection: a transfer error on the local side, once each.
   EXPECT_TRUE(pollUntil([&] { return gErrors.calls == 5; }));
   EXPECT_EQ(gErrors.kind, UDPPROXY_ERROR_TRANSFER);
}

// A remote that does not read: once the Tolm side holds more than the bound unsent, the proxy
// stops reading the local client, whose writes then block; when the remote reads again every
// byte arrives in order.
TEST_F(UdpProxyTest, AStalledRemoteStopsTheLocalSide)
{
   struct Sink {
      AsyncSocket *sock = nullptr;
      std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
      uint64_t received = 0;
      uint64_t mismatchAt = UINT64_MAX;
   } sink;
   int err = 0;
   AsyncSocket *listener = FECAsyncSocket_Listen(
       "127.0.0.1", 0,
       [](AsyncSocket *asock, void *cd) {
          auto *s = static_cast<Sink *>(cd);
          s->sock = asock;
          AsyncSocket_SetErrorFn(
              asock,
              [](int, AsyncSocket *a, void *d) {
                 static_cast<Sink *>(d)->sock = nullptr;
                 tolmReset(a);
                 AsyncSocket_Close(a);
              },
              s);
       },
       &sink, nullptr, false, nullptr, nullptr, &err);
   ASSERT_NE(listener, nullptr);
   routeTo(AsyncSocket_GetPort(listener));
   int fd = connectTo(port());
   ASSERT_GE(fd, 0);
   constexpr uint64_t kOffer = 96ull << 20;
   uint64_t written = 0;
   std::vector<uint8_t> chunk(65536);
   auto pattern = [](uint64_t at) { return static_cast<uint8_t>((at * 131) >> 8); };
   auto fill = [&](uint64_t from) {
      for (size_t i = 0; i < chunk.size(); i++) {
         chunk[i] = pattern(from + i);
      }
   };
   // Write without blocking until the writes stall for a second.
   auto lastProgress = Clock::now();
   while (written < kOffer && Clock::now() - lastProgress < std::chrono::seconds(1)) {
      fill(written);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kOffer - written));
      const ssize_t n = send(fd, chunk.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
         written += static_cast<uint64_t>(n);
         lastProgress = Clock::now();
      }
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, n > 0 ? 0 : 2000);
   }
   printf("a stalled remote took %.1f MiB of the local client\n", written / 1048576.0);
   EXPECT_LT(written, 32ull << 20);
   ASSERT_NE(sink.sock, nullptr);
   ASSERT_EQ(AsyncSocket_RecvPartial(
                 sink.sock, sink.buf.data(), static_cast<int>(sink.buf.size()),
                 [](void *b, int len, AsyncSocket *, void *cd) {
                    auto *s = static_cast<Sink *>(cd);
                    const auto *p = static_cast<const uint8_t *>(b);
                    for (int i = 0; i < len; i++) {
                       if (s->mismatchAt == UINT64_MAX &&
                           p[i] != static_cast<uint8_t>(((s->received + i) * 131) >> 8)) {
                          s->mismatchAt = s->received + static_cast<uint64_t>(i);
                       }
                    }
                    s->received += static_cast<uint64_t>(len);
                 },
                 &sink),
             0);
   EXPECT_TRUE(pollUntil([&] { return sink.received >= written; }, 60000));
   EXPECT_EQ(sink.received, written);
   EXPECT_EQ(sink.mismatchAt, UINT64_MAX);
   close(fd);
   pollUntil([&] { return sink.sock == nullptr; }, 5000);
   if (sink.sock != nullptr) {
      tolmReset(sink.sock);
      AsyncSocket_Close(sink.sock);
   }
   tolmSettle();
   AsyncSocket_Close(listener);
   tolmSettle();
}

bool sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The TLS echo through a private network namespace whose nftables output hook drops every
// twentieth UDP datagram at random (both directions cross it).
class UdpProxyLossTest : public UdpProxyTest {
 protected:
   void SetUp() override
   {
      if (unshare(CLONE_NEWNET) != 0) {
         GTEST_SKIP() << "no private network namespace (needs root)";
      }
      ASSERT_TRUE(sh("ip link set lo up"));
      if (!sh("nft add table inet loss") ||
          !sh("nft add chain inet loss out '{ type filter hook output priority 0; }'") ||
          !sh("nft add rule inet loss out meta l4proto udp numgen random mod 20 == 0 counter "
              "drop")) {
         GTEST_SKIP() << "nftables unavailable";
      }
      UdpProxyTest::SetUp();
   }
};

TEST_F(UdpProxyLossTest, FivePercentLossKeepsTheEchoExact)
{
   echoServer();
   constexpr size_t kBytes = 4u << 20;
   const std::string out = runTlsClient(kBytes, 99, 180000);
   const size_t at = out.find("OK ");
   ASSERT_NE(at, std::string::npos) << out;
   char sent[65] = {}, got[65] = {}, cipher[64] = {}, alpn[32] = {};
   size_t count = 0;
   double sec = 0;
   ASSERT_EQ(sscanf(out.c_str() + at, "OK %zu %64s %64s %63s %31s %lf", &count, sent, got, cipher,
                    alpn, &sec),
             6);
   EXPECT_EQ(count, kBytes);
   EXPECT_STREQ(sent, got);
   const std::string drops = peerOutput("nft list chain inet loss out");
   printf("5%% loss: 4 MiB TLS echo in %.2f s, goodput %.2f Mbit/s each way; %s\n", sec,
          kBytes * 8 / sec / 1e6,
          drops.substr(drops.find("counter"), drops.find("drop") - drops.find("counter")).c_str());
}

} // namespace
