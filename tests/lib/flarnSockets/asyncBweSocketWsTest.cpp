// The bandwidth-estimating socket over our WebSocket client and server with TLS (wss), as the
// Flarn connection carries it: both ends wrap their upgraded socket; the path is loopback in a
// private network namespace, shaped by tc to 20 Mbit/s per direction with a delaying relay.
#include "asyncBweSocketInt.h"
#include "bweStream.h"
#include "delayRelay.h"
#include "sslTlsFixture.h"
#include "webSocket.h"

#include "str.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sched.h>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Runs a shell command with its output discarded. system() gives the shell's wait status, which is
// 0 only when the command ran and exited with 0, so a missing tool, a refused permission and a bad
// argument all read as false.
bool sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// 20 Mbit/s to the relay's port and from the server's port; the other way is unshaped.
bool shape(int relayPort, int serverPort)
{
   // The htb classes at 10gbit only sort packets; the tbf under 1:10 and 1:11 does the limiting.
   // Packets from client to relay match dport relayPort, and those from server to relay match
   // sport serverPort. The relay's own two output hops match neither filter and fall to the
   // default class 1:30, so traffic is shaped once per direction.
   const char *tbf = " tbf rate 20mbit burst 20k latency 100ms";
   // The order matters: tc needs the root qdisc before its classes, the classes before their tbf,
   // and the filters last. The && chain stops at the first command that fails.
   return sh("tc qdisc add dev lo root handle 1: htb default 30 r2q 100000") &&
          sh("tc class add dev lo parent 1: classid 1:10 htb rate 10gbit") &&
          sh("tc class add dev lo parent 1: classid 1:11 htb rate 10gbit") &&
          sh("tc class add dev lo parent 1: classid 1:30 htb rate 10gbit") &&
          sh(std::string("tc qdisc add dev lo parent 1:10 handle 10:") + tbf) &&
          sh(std::string("tc qdisc add dev lo parent 1:11 handle 11:") + tbf) &&
          sh("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " +
             std::to_string(relayPort) + " 0xffff flowid 1:10") &&
          sh("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport " +
             std::to_string(serverPort) + " 0xffff flowid 1:11");
}

// Joins a TLS WebSocket listener and client in one event loop. The static callbacks receive the
// fixture as their cd pointer, wrap the upgraded socket and store the result in client.sock or
// server.sock; the test body polls until both are set.
class BweWssTest : public TlsWorld {
 protected:
   void SetUp() override
   {
      // This comes first because sockets belong to the namespace they are created in. Skipping
      // here also leaves the poll uninitialized, which TearDown uses to tell how far the setup
      // got.
      if (unshare(CLONE_NEWNET) != 0) {
         GTEST_SKIP() << "no private network namespace (needs root)";
      }
      // Loopback starts down in a new namespace. Its default MTU of 65536 would allow single
      // packets larger than the shaper's 20k burst, hence 1500.
      ASSERT_TRUE(sh("ip link set lo up"));
      ASSERT_TRUE(sh("ip link set lo mtu 1500"));
      TlsWorld::SetUp();
      Poll_InitDefault();
      caPem_ = ssltest::ReadFile(ca_->caCert());
   }
   void TearDown() override
   {
      for (AsyncSocket *s : {client.sock, server.sock}) {
         if (s != nullptr) {
            AsyncSocket_Close(s);
         }
      }
      if (listener != nullptr) {
         AsyncSocket_Close(listener);
      }
      // After a skip neither the poll nor the TlsWorld setup has run, so both are torn down under
      // this one condition. Sockets are closed above, while the poll still exists.
      if (Poll_IsInitialized()) {
         Poll_Exit();
         TlsWorld::TearDown();
      }
   }
   static void onServer(AsyncSocket *asock, void *cd)
   {
      auto *t = static_cast<BweWssTest *>(cd);
      // Read before wrapping, so that the test can compare it with what the wrapped socket reports
      // for the same query.
      t->serverProtocol = AsyncSocket_GetWebSocketProtocol(asock);
      t->server.sock = AsyncSocket_BweWrap(asock, &t->opts);
   }
   static void onClient(AsyncSocket *asock, void *cd)
   {
      auto *t = static_cast<BweWssTest *>(cd);
      t->client.sock = AsyncSocket_BweWrap(asock, &t->opts);
   }
   static void onEarlyError(int, AsyncSocket *, void *cd)
   {
      // Ends the connection wait at once instead of after 10 seconds; the null checks behind the
      // loop then fail the test.
      static_cast<BweWssTest *>(cd)->earlyError = true;
   }

   AsyncSocket *listener = nullptr;
   BweStreamEnd client, server;
   AsyncBweSocketOptionsStatic opts = [] {
      AsyncBweSocketOptionsStatic o = AsyncBweSocketOptionsStatic_CreateDefault();
      o.keepAliveInterval = 20;
      o.keepAliveTimeout = 40;
      return o;
   }();
   // Keeps the CA text alive for the test, which passes a pointer into this string instead of a
   // copy.
   std::string caPem_;
   std::string serverProtocol;
   bool earlyError = false;
};

TEST_F(BweWssTest, ShapedWssPathExactBothWaysAndServerEstimates)
{
   listener = AsyncSocket_PrepareListenWebSocket(true, nullptr, onServer, this, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
   ASSERT_NE(listener, nullptr);
   // Port 0 lets the system choose a free port, read back below. The steps then depend on one
   // another: the relay needs the server's port, the filters need both ports, and the client
   // connects last so that its handshake already crosses the shaped path.
   int err = -1;
   ASSERT_EQ(AsyncSocket_RegisterListenWebSocket(listener, "127.0.0.1", 0, nullptr, &err),
             listener);
   AsyncSocket_SetErrorFn(listener, onEarlyError, this);
   const int serverPort = AsyncSocket_GetPort(listener);
   DelayRelay relay(serverPort, 0.020, 1u << 20);
   ASSERT_TRUE(shape(relay.port(), serverPort)) << "tc htb/tbf unavailable";

   SSLVerifyParam p{};
   p.verifyMode = SSL_VERIFY_CERT;
   // The name to verify is given here separately, since the URL addresses the relay by its IP
   // address.
   Str_Strcpy(p.hostName, "localhost", sizeof p.hostName);
   char *cas[1] = {&caPem_[0]};
   p.trustedCAs = cas;
   p.numTrustedCAs = 1;
   const std::string url = "wss://127.0.0.1:" + std::to_string(relay.port()) + "/flarn";
   AsyncSocket *ws = AsyncSocket_ConnectWebSocket(url.c_str(), &p, nullptr, nullptr, nullptr,
                                                  onClient, this, 0, nullptr, &err);
   ASSERT_NE(ws, nullptr);
   AsyncSocket_SetErrorFn(ws, onEarlyError, this);
   const auto upBy = Clock::now() + std::chrono::seconds(10);
   // The two upgrade callbacks may come in either order, so the loop waits for both wrapped
   // sockets, an early error or the deadline.
   while ((client.sock == nullptr || server.sock == nullptr) && !earlyError &&
          Clock::now() < upBy) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
   }
   ASSERT_NE(client.sock, nullptr);
   ASSERT_NE(server.sock, nullptr);
   EXPECT_FALSE(serverProtocol.empty());
   EXPECT_EQ(AsyncSocket_GetWebSocketProtocol(server.sock), serverProtocol);
   EXPECT_STREQ(AsyncSocket_GetWebSocketURI(server.sock), "/flarn");

   // As a display connection: the server sends the bulk, the client a little.
   const uint64_t bytes = 40ull << 20;
   // The server sends 41943040 bytes, which take at least 16.8 s at 2.5e6 bytes per second. That
   // leaves several one-second samples after the warm-up skipped below.
   client.total = server.expected = bytes / 10;
   server.total = client.expected = bytes;
   // Different seeds per direction make the two byte streams distinct, so data delivered to the
   // wrong end shows up as a mismatch.
   client.sendSeed = server.recvSeed = 3;
   server.sendSeed = client.recvSeed = 4;
   client.start();
   server.start();
   std::vector<double> rates[2], minRtts[2];
   const auto start = Clock::now();
   auto nextTick = start + std::chrono::seconds(1);
   int second = 0;
   while (!(client.done() && server.done()) && !client.failed() && !server.failed() &&
          Clock::now() < start + std::chrono::seconds(120)) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
      if (Clock::now() >= nextTick) {
         nextTick += std::chrono::seconds(1);
         // Ticks 1 to 7 are dropped, so sampling starts in the eighth second, once the estimator
         // has had time to settle.
         if (++second < 8) {
            continue;
         }
         AsyncSocket *ends[2] = {client.sock, server.sock};
         for (int k = 0; k < 2; k++) {
            uint32_t rttMs = 0;
            rates[k].push_back(bweRateOf(ends[k], &rttMs));
            minRtts[k].push_back(rttMs);
            if (getenv("BWE_DEBUG") != nullptr) {
               AsyncBweSocket *b = bweSocket(ends[k]);
               printf("t=%d end %d: %.2f Mbit/s rtt %u mode %u cwnd %u inflight %u loss %.2f%% "
                      "sr %.2f\n",
                      second, k, rates[k].back() * 8 / 1e6, rttMs, b->cc.mode,
                      BweSocketCCGetCwnd(b), b->est.packetsInFlight,
                      BweSocketGetLossEstimate(b) * 100, b->est.srRate * 8 / 1e6);
            }
         }
      }
   }
   const double sec = std::chrono::duration<double>(Clock::now() - start).count();
   ASSERT_TRUE(client.done() && server.done()) << client.received << " " << server.received;
   EXPECT_EQ(client.mismatchAt, UINT64_MAX);
   EXPECT_EQ(server.mismatchAt, UINT64_MAX);
   printf("wss goodput %.2f Mbit/s from the server over %.0f s\n", bytes * 8 / sec / 1e6, sec);
   // Starts at 1, so only the server's estimate is judged: it sends the bulk, while the client's
   // tenth may be finished before sampling begins. The client's samples serve the debug output.
   for (int k = 1; k < 2; k++) {
      // A transfer that ended before the eighth tick would leave no samples, and the median lookup
      // below would index an empty vector.
      ASSERT_FALSE(rates[k].empty());
      std::sort(rates[k].begin(), rates[k].end());
      std::sort(minRtts[k].begin(), minRtts[k].end());
      const double rate = rates[k][rates[k].size() / 2];
      const double rtt = minRtts[k][minRtts[k].size() / 2];
      printf("wss server: capacity estimate %.2f Mbit/s, min RTT %.0f ms\n", rate * 8 / 1e6, rtt);
      // A relay the machine held up delivers in bursts, which read as a faster and longer path:
      // then only a gross error of the estimate fails.
      const bool heldUp = relay.heldUp();
      const std::string why = heldUp ? relay.heldUpText() : "";
      // Rates are in bytes per second: 2.5e6 is 20 Mbit/s, so the median must lie between 17 and
      // 23 Mbit/s, or below 30 when the relay was held up.
      EXPECT_GT(rate, 0.85 * 2.5e6) << why;
      EXPECT_LT(rate, (heldUp ? 1.5 : 1.15) * 2.5e6) << why;
      // The smoothed minimum also follows recent samples (queueing, a loaded machine): its
      // best value is bound to the path's RTT, within a tenth of its 40 ms (the readings are
      // whole milliseconds).
      EXPECT_GT(minRtts[k].front(), 36) << "median " << rtt;
      EXPECT_LE(minRtts[k].front(), heldUp ? 50 : 44) << "median " << rtt << "; " << why;
   }
}

} // namespace
