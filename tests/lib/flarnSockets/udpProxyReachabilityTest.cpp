// The peer reachability check on loopback: socat and plain listeners on 127.0.0.1 and ::1 and
// closed ports for the TCP categories, Tolm listeners of ours that collect the probe for the Tolm
// categories, a DROP rule in a private network namespace that keeps TCP over IPv4 pending to show
// the order of preference, and openssl s_server answering the probe as the TLS 1.2 ClientHello it
// is.

#include "fecAsyncSocket.h"
#include "flarnTestHost.h"
#include "peerCommand.h"
#include "sslTestPki.h"
#include "tolmReset.h"
#include "udpProxy.h"
#include "udpProxyInt.h"

#include "vlkPoll.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using flarntest::TestHost;

const bool kThreadsReady = (VThread_Init("main"), true);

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

// A Tolm listener on addr that keeps what its connections send.
class TolmSink {
 public:
   explicit TolmSink(const char *addr)
   {
      int err = 0;
      listener_ =
          FECAsyncSocket_Listen(addr, 0, onAccept, this, nullptr, false, nullptr, nullptr, &err);
   }
   ~TolmSink()
   {
      for (AsyncSocket *s : conns_) {
         tolmReset(s);
         AsyncSocket_Close(s);
      }
      tolmSettle();
      if (listener_ != nullptr) {
         AsyncSocket_Close(listener_);
      }
   }
   uint16_t port() const
   {
      return listener_ != nullptr ? static_cast<uint16_t>(AsyncSocket_GetPort(listener_)) : 0;
   }
   std::string received;

 private:
   static void onRecv(void *b, int len, AsyncSocket *, void *cd)
   {
      auto *self = static_cast<TolmSink *>(cd);
      self->received.append(static_cast<const char *>(b), static_cast<size_t>(len));
   }
   // The probe's end: reset, so that nothing waits out an orderly close.
   static void onError(int, AsyncSocket *asock, void *cd)
   {
      auto *self = static_cast<TolmSink *>(cd);
      self->conns_.erase(std::remove(self->conns_.begin(), self->conns_.end(), asock),
                         self->conns_.end());
      tolmReset(asock);
      AsyncSocket_Close(asock);
   }
   static void onAccept(AsyncSocket *asock, void *cd)
   {
      auto *self = static_cast<TolmSink *>(cd);
      self->conns_.push_back(asock);
      AsyncSocket_SetErrorFn(asock, onError, self);
      AsyncSocket_RecvPartial(asock, self->buf_, sizeof self->buf_, onRecv, self);
   }
   AsyncSocket *listener_ = nullptr;
   std::vector<AsyncSocket *> conns_;
   char buf_[1024];
};

// socat listening on TCP at addr (as socat writes it: 127.0.0.1 or [::1]); its port.
class Socat {
 public:
   explicit Socat(int family)
   {
      port_ = closedPort(family);
      const std::string spec = family == AF_INET
                                   ? "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,fork"
                                   : "TCP6-LISTEN:" + std::to_string(port_) + ",bind=[::1],fork";
      pid_ = fork();
      if (pid_ == 0) {
         execlp("socat", "socat", spec.c_str(), "SYSTEM:cat >/dev/null",
                static_cast<char *>(nullptr));
         _exit(127);
      }
      // Ready once a connection is accepted.
      for (int i = 0; i < 100; i++) {
         int fd = socket(family, SOCK_STREAM, 0);
         sockaddr_storage ss{};
         socklen_t len = 0;
         if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port_);
            len = sizeof *a;
         } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port_);
            len = sizeof *a;
         }
         const bool up = connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0;
         close(fd);
         if (up) {
            break;
         }
         usleep(20000);
      }
   }
   ~Socat()
   {
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
      }
   }
   uint16_t port() const { return port_; }

 private:
   pid_t pid_ = -1;
   uint16_t port_ = 0;
};

class ReachabilityTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      ASSERT_TRUE(FECAsyncSocket_Init());
   }
   void TearDown() override
   {
      for (int i = 0; i < 20; i++) {
         TestHost::Pump(1000);
      }
      FECAsyncSocket_Exit();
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

   void Reset()
   {
      std::lock_guard<std::mutex> g(report_.lock);
      report_.done = false;
      report_.calls = 0;
      report_.kind = -1;
      report_.host.clear();
      report_.error = -1;
   }

   Report report_;
   std::string received_;
};

TEST_F(ReachabilityTest, TcpOverIpv4IsPreferred)
{
   Socat v4(AF_INET), v6(AF_INET6);
   TolmSink tolm("127.0.0.1");
   ASSERT_GT(tolm.port(), 0);
   Run("::1,127.0.0.1", v4.port(), tolm.port(), {2, 1});
   EXPECT_EQ(report_.kind, UDPPROXY_PEER_REACHABLE_TCP);
   EXPECT_EQ(report_.host, "127.0.0.1");
   EXPECT_EQ(report_.port, v4.port());
   EXPECT_EQ(report_.error, 0);
}

// TCP over IPv6 (socat on [::1]) wins once TCP over IPv4 has failed.
TEST_F(ReachabilityTest, TcpOverIpv6WhenIpv4Fails)
{
   Socat v6(AF_INET6);
   Run("127.0.0.1,::1", v6.port(), 0, {1, 0});
   EXPECT_EQ(report_.kind, UDPPROXY_PEER_REACHABLE_TCP);
   EXPECT_EQ(report_.host, "::1");
   EXPECT_EQ(report_.port, v6.port());
}

// All TCP closed: the Tolm test wins once the whole probe went through it (in pieces of 70, 70,
// 70 and 2 bytes, or one of 212), on IPv4 and on IPv6 alone.
TEST_F(ReachabilityTest, TolmWinsWhenTcpIsClosedAndCarriesTheProbe)
{
   struct Row {
      const char *listenAddr;
      const char *hosts;
      uint32_t pieces;
   } const rows[] = {
       {"127.0.0.1", "127.0.0.1", 3}, {"127.0.0.1", "127.0.0.1", 1}, {"::1", "::1", 3}};
   const std::string probe(reinterpret_cast<const char *>(UDPProxyProbe()), kUDPProxyProbeBytes);
   for (const Row &r : rows) {
      // The check resets its connection once the transport has acknowledged the probe; a sink
      // whose accept ran after that reset never sees the bytes (as with TCP, a reset drops what
      // the reader has not taken). Only such an empty sink is tried again, at most twice.
      for (int attempt = 0; attempt < 3; attempt++) {
         TolmSink tolm(r.listenAddr);
         ASSERT_GT(tolm.port(), 0) << r.listenAddr;
         Reset();
         const bool six = strchr(r.hosts, ':') != nullptr;
         Run(r.hosts, closedPort(six ? AF_INET6 : AF_INET), tolm.port(), {1, r.pieces});
         EXPECT_EQ(report_.kind, UDPPROXY_PEER_REACHABLE_TOLM) << r.hosts;
         EXPECT_EQ(report_.host, r.hosts);
         EXPECT_EQ(report_.port, tolm.port());
         TestHost host;
         host.PumpUntil([&] { return tolm.received.size() >= kUDPProxyProbeBytes; }, 5000);
         if (tolm.received.empty() && attempt < 2) {
            continue;
         }
         EXPECT_EQ(tolm.received, probe) << r.hosts << " in " << r.pieces;
         break;
      }
   }
}

// A category succeeds with the first of its addresses that does: a silent IPv6 address does not
// hold back the one that answers.
TEST_F(ReachabilityTest, OneSilentAddressDoesNotHoldBackTheOther)
{
   TolmSink tolm("::1");
   ASSERT_GT(tolm.port(), 0);
   Run("::ffff:127.0.0.2,::1", 0, tolm.port(), {0, 0});
   EXPECT_EQ(report_.kind, UDPPROXY_PEER_REACHABLE_TOLM);
   EXPECT_EQ(report_.host, "::1");
}

TEST_F(ReachabilityTest, NothingReachable)
{
   Run("127.0.0.1,::1", closedPort(AF_INET), closedPort(AF_INET), {1, 0}, 2);
   EXPECT_EQ(report_.kind, UDPPROXY_PEER_UNREACHABLE);
   EXPECT_EQ(report_.host, "");
   EXPECT_EQ(report_.error, 0);
}

// With no TCP connections per address the TCP category waits for the timer (at least 2 s).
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

bool sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// In a private network namespace a DROP rule keeps TCP over IPv4 pending while TCP over IPv6 and
// Tolm over IPv4 succeed: the check waits for TCP over IPv4 until its timer, then TCP over IPv6
// wins over Tolm.
TEST_F(ReachabilityTest, PreferenceOrderWithIpv4TcpHeldBack)
{
   TearDown();
   if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no private network namespace (needs root)";
   }
   ASSERT_TRUE(sh("ip link set lo up"));
   SetUp();
   Socat v6(AF_INET6);
   const std::string rule = "nft add rule inet hold out ip daddr 127.0.0.1 tcp dport " +
                            std::to_string(v6.port()) + " drop";
   if (!sh("nft add table inet hold") ||
       !sh("nft add chain inet hold out '{ type filter hook output priority 0; }'") || !sh(rule)) {
      GTEST_SKIP() << "nftables unavailable";
   }
   TolmSink tolm("127.0.0.1");
   ASSERT_GT(tolm.port(), 0);
   const auto t0 = std::chrono::steady_clock::now();
   Run("127.0.0.1,::1", v6.port(), tolm.port(), {1, 1}, 3);
   const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   EXPECT_EQ(report_.kind, UDPPROXY_PEER_REACHABLE_TCP);
   EXPECT_EQ(report_.host, "::1");
   EXPECT_EQ(report_.port, v6.port());
   EXPECT_GE(s, 2.9);
   EXPECT_EQ(tolm.received.size(), kUDPProxyProbeBytes);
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
