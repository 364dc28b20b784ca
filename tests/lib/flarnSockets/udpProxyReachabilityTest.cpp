// The peer reachability check on loopback: listeners on 127.0.0.1 and ::1 and closed ports for
// the TCP categories, a stand-in for the Tolm connection (TCP to a listener of ours that counts
// the probe's bytes and the pieces' waits for a drained queue), and openssl s_server answering
// the probe as the TLS 1.2 ClientHello it is.

#include "flarnTestHost.h"
#include "peerCommand.h"
#include "sslTestPki.h"
#include "udpProxy.h"
#include "udpProxyInt.h"

#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

using flarntest::TestHost;

struct Report {
   std::mutex lock;
   bool done = false;
   int calls = 0;
   int32_t kind = -1;
   std::string host;
   uint16_t port = 0;
   int32_t error = -1;
};

void onResult(int32_t kind, const char *host, uint16_t port, void *cd, int32_t error)
{
   auto *r = static_cast<Report *>(cd);
   std::lock_guard<std::mutex> g(r->lock);
   r->calls++;
   r->done = true;
   r->kind = kind;
   r->host = host != nullptr ? host : "";
   r->port = port;
   r->error = error;
}

// A listening socket of the family on the loopback address; its port in *port.
int listener(int family, uint16_t *port)
{
   int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_storage ss{};
   socklen_t len;
   if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
   } else {
      int one = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
   }
   if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0 ||
       getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
      close(fd);
      return -1;
   }
   *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
   return fd;
}

// A port of the family nobody listens on (bound, then closed).
uint16_t closedPort(int family)
{
   uint16_t port = 0;
   close(listener(family, &port));
   return port;
}

// The stand-in Tolm side: TCP, with a queue that reports bytes left for the first two looks.
std::atomic<int> gQueueLooks{0};
AsyncSocket *tolmConnect(const char *host, uint16_t port, AsyncSocketConnectCb fn, void *cd,
                         const AsyncSocketPollParams *poll, int *err)
{
   return AsyncSocket_Connect(host, port, fn, cd, 0, poll, err);
}
int32_t tolmQueued(AsyncSocket *)
{
   return gQueueLooks++ < 2 ? 100 : 0;
}
const UDPProxyTolmOps kStandIn = {tolmConnect, tolmQueued};

class ReachabilityTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      gQueueLooks = 0;
   }
   void TearDown() override
   {
      UDPProxySetTolmOps(nullptr);
      for (int i = 0; i < 20; i++) {
         TestHost::Pump(1000);
      }
      Poll_Exit();
   }
   // Runs a check and pumps until it reports; accepted connections' bytes are collected.
   void Run(const std::string &hosts, uint16_t tcp, uint16_t udp, UDPProxyPeerTestCounts counts,
            uint32_t timeout = 5, std::vector<int> listeners = {})
   {
      ASSERT_TRUE(UDPProxy_CheckPeerReachability(hosts.c_str(), tcp, udp, counts, timeout, onResult,
                                                 &report_));
      TestHost host;
      std::vector<int> peers;
      ASSERT_TRUE(host.PumpUntil(
          [&] {
             for (int l : listeners) {
                pollfd p{l, POLLIN, 0};
                if (poll(&p, 1, 0) == 1) {
                   peers.push_back(accept(l, nullptr, nullptr));
                }
             }
             for (int p : peers) {
                char buf[512];
                ssize_t n = recv(p, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                   received_.append(buf, static_cast<size_t>(n));
                }
             }
             std::lock_guard<std::mutex> g(report_.lock);
             return report_.done;
          },
          15000));
      for (int p : peers) {
         close(p);
      }
      EXPECT_EQ(report_.calls, 1);
   }

   Report report_;
   std::string received_;
};

TEST_F(ReachabilityTest, TcpOverIpv4IsPreferred)
{
   uint16_t p4 = 0;
   int l4 = listener(AF_INET, &p4);
   ASSERT_GE(l4, 0);
   Run("::1,127.0.0.1", p4, 0, {2, 0});
   EXPECT_EQ(report_.kind, UDPPROXY_PEER_REACHABLE_TCP);
   EXPECT_EQ(report_.host, "127.0.0.1");
   EXPECT_EQ(report_.port, p4);
   EXPECT_EQ(report_.error, 0);
   close(l4);
}

// TCP over IPv6 wins once TCP over IPv4 has failed.
TEST_F(ReachabilityTest, TcpOverIpv6WhenIpv4Fails)
{
   uint16_t p6 = 0;
   int l6 = listener(AF_INET6, &p6);
   ASSERT_GE(l6, 0);
   Run("127.0.0.1,::1", p6, 0, {1, 0});
   EXPECT_EQ(report_.kind, UDPPROXY_PEER_REACHABLE_TCP);
   EXPECT_EQ(report_.host, "::1");
   close(l6);
}

// All TCP closed: the Tolm test wins after the whole probe went through in pieces, each sent
// only once the queue drained.
TEST_F(ReachabilityTest, TolmWinsWhenTcpIsClosedAndCarriesTheProbe)
{
   UDPProxySetTolmOps(&kStandIn);
   uint16_t u4 = 0;
   int l4 = listener(AF_INET, &u4);
   Run("127.0.0.1", closedPort(AF_INET), u4, {1, 3}, 5, {l4});
   EXPECT_EQ(report_.kind, UDPPROXY_PEER_REACHABLE_TOLM);
   EXPECT_EQ(report_.host, "127.0.0.1");
   EXPECT_EQ(report_.port, u4);
   EXPECT_EQ(received_,
             std::string(reinterpret_cast<const char *>(UDPProxyProbe()), kUDPProxyProbeBytes));
   // Three pieces of 70 and one of 2; two looks found bytes queued and were retried.
   EXPECT_EQ(gQueueLooks.load(), 4 + 2);
   close(l4);
}

TEST_F(ReachabilityTest, NothingReachable)
{
   UDPProxySetTolmOps(&kStandIn);
   Run("127.0.0.1,::1", closedPort(AF_INET), closedPort(AF_INET), {1, 0});
   EXPECT_EQ(report_.kind, UDPPROXY_PEER_UNREACHABLE);
   EXPECT_EQ(report_.host, "");
   EXPECT_EQ(report_.error, 0);
}

// Without a Tolm transport a UDP-only check fails at once; with no TCP connections per address
// the TCP category waits for the timer (at least 2 s).
TEST_F(ReachabilityTest, TimerEndsWhatCannotFinish)
{
   uint16_t p4 = 0;
   int l4 = listener(AF_INET, &p4);
   const auto t0 = std::chrono::steady_clock::now();
   Run("127.0.0.1", p4, 0, {0, 0}, 0);
   const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   EXPECT_EQ(report_.kind, UDPPROXY_PEER_UNREACHABLE);
   EXPECT_GE(s, 1.9);
   close(l4);
}

TEST_F(ReachabilityTest, RefusedArguments)
{
   struct Row {
      const char *hosts;
      uint16_t tcp, udp;
   } const rows[] = {{"", 80, 0}, {"127.0.0.1", 0, 0}, {",,", 80, 0}};
   for (const Row &r : rows) {
      {
         std::lock_guard<std::mutex> g(report_.lock);
         report_.done = false;
         report_.calls = 0;
      }
      Run(r.hosts, r.tcp, r.udp, {1, 1});
      EXPECT_EQ(report_.kind, UDPPROXY_PEER_UNREACHABLE) << r.hosts;
      EXPECT_EQ(report_.error, UDPPROXY_PEER_ERROR_INVALID_ARGS) << r.hosts;
   }
   EXPECT_FALSE(UDPProxy_CheckPeerReachability("127.0.0.1", 80, 0, {1, 1}, 2, nullptr, nullptr));
}

// openssl s_server takes the probe for a TLS 1.2 ClientHello and answers with its ServerHello,
// choosing "http/1.1" by ALPN.
TEST(ReachabilityProbe, IsATls12ClientHelloThatOpensslAnswers)
{
   const uint8_t *p = UDPProxyProbe();
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 6),
             std::string("\x16\x03\x01\x00\xcf\x01", 6));
   Poll_InitDefault();
   TestHost host;
   ASSERT_TRUE(host.Start(false, flarntest::DefaultParams()));
   host.Stop();
   Poll_Exit();
   char dir[] = "/tmp/w49probeXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   ssltest::SServer server(std::string(dir) + "/s_server.out",
                           {"-cert", host.CertFile(), "-key",
                            host.CertFile().substr(0, host.CertFile().rfind('/')) + "/key.pem",
                            "-alpn", "http/1.1", "-tls1_2"});
   int fd = ssltest::ConnectLoopback(server.port());
   ASSERT_GE(fd, 0);
   ASSERT_EQ(send(fd, p, kUDPProxyProbeBytes, MSG_NOSIGNAL),
             static_cast<ssize_t>(kUDPProxyProbeBytes));
   std::string answer;
   for (int i = 0; i < 50 && answer.size() < 200; i++) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 100) == 1) {
         char buf[4096];
         ssize_t n = recv(fd, buf, sizeof buf, 0);
         if (n <= 0) {
            break;
         }
         answer.append(buf, static_cast<size_t>(n));
      }
   }
   close(fd);
   ASSERT_GE(answer.size(), 6u);
   EXPECT_EQ(answer.substr(0, 3), std::string("\x16\x03\x03", 3)); // handshake record, TLS 1.2
   EXPECT_EQ(answer[5], '\x02');                                   // ServerHello
   EXPECT_NE(answer.find("http/1.1"), std::string::npos);
   peerOutput("rm -rf " + shellQuote(dir));
}

} // namespace
