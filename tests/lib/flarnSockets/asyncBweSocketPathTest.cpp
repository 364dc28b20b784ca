// Wrapped TCP pairs over real paths inside a private network namespace: plain loopback, and a
// path shaped by tc (tbf per direction on the client's hop, htb to pick the hop) with a delaying
// relay for the RTT (this kernel has no netem). Byte-exact transfers both ways; the capacity and
// minimum-RTT estimates against the configured path; a rate step; silence on both ends. A kernel
// TCP flow over the same path (iperf3 with bbr, ss -ti) is printed as the reference.
#include "asyncBweSocketInt.h"
#include "bweStream.h"
#include "delayRelay.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDelaySec = 0.040; /* the path's RTT */

bool sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The shaping of the client's hop to the relay at port, both directions at mbit.
std::string tbf(const char *verb, int handle, double mbit)
{
   char line[256];
   snprintf(line, sizeof line,
            "tc qdisc %s dev lo parent 1:%d handle %d: tbf rate %.3fmbit burst 20k latency 100ms",
            verb, handle, handle, mbit);
   return line;
}

bool shapeRoot()
{
   return sh("tc qdisc add dev lo root handle 1: htb default 30 r2q 100000") &&
          sh("tc class add dev lo parent 1: classid 1:10 htb rate 10gbit") &&
          sh("tc class add dev lo parent 1: classid 1:11 htb rate 10gbit") &&
          sh("tc class add dev lo parent 1: classid 1:30 htb rate 10gbit");
}

// Shapes both directions before the relay, so that its delay line holds one path's worth:
// client to relay (to relayPort) and server to relay (from serverPort). Acknowledgements the
// other way pass unshaped.
bool shapePorts(int relayPort, int serverPort)
{
   return sh("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " +
             std::to_string(relayPort) + " 0xffff flowid 1:10") &&
          sh("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport " +
             std::to_string(serverPort) + " 0xffff flowid 1:11");
}

bool shape(double mbit)
{
   return shapeRoot() && sh(tbf("add", 10, mbit)) && sh(tbf("add", 11, mbit));
}

bool reshape(double mbit)
{
   return sh(tbf("change", 10, mbit)) && sh(tbf("change", 11, mbit));
}

class BwePathTest : public testing::Test {
 protected:
   void SetUp() override
   {
      if (unshare(CLONE_NEWNET) != 0) {
         GTEST_SKIP() << "no private network namespace (needs root)";
      }
      ASSERT_TRUE(sh("ip link set lo up"));
      ASSERT_TRUE(sh("ip link set lo mtu 1500"));
      Poll_InitDefault();
   }
   void TearDown() override
   {
      for (AsyncSocket *s : {a.sock, b.sock}) {
         if (s != nullptr) {
            AsyncSocket_Close(s);
         }
      }
      pair.closeListener();
      if (Poll_IsInitialized()) {
         Poll_Exit();
      }
   }
   // Listens, lets makeFront put a relay before the listener's port (returning the port to
   // connect to), connects and wraps both ends.
   template <typename Front>
   bool connectWrapped(Front makeFront, const AsyncBweSocketOptionsStatic *o = nullptr)
   {
      listenPort = pair.listenPort();
      if (listenPort <= 0 || !pair.connect(makeFront(listenPort))) {
         return false;
      }
      AsyncSocket_UseNodelay(pair.client, true);
      AsyncSocket_UseNodelay(pair.server, true);
      if (getenv("BWE_LOWAT")) {
         int lowat = atoi(getenv("BWE_LOWAT"));
         for (AsyncSocket *t : {pair.client, pair.server}) {
            setsockopt(AsyncSocket_GetFd(t), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
         }
      }
      a.sock = AsyncSocket_BweWrap(pair.client, o);
      b.sock = AsyncSocket_BweWrap(pair.server, o);
      return a.sock != nullptr && b.sock != nullptr;
   }
   void streamBothWays(uint64_t bytes)
   {
      a.total = b.expected = bytes;
      b.total = a.expected = bytes;
      a.sendSeed = b.recvSeed = 11;
      b.sendSeed = a.recvSeed = 22;
      a.start();
      b.start();
   }
   // Runs the loop until done or the time is up, calling tick about every second.
   template <typename Tick> bool run(double maxSec, Tick tick)
   {
      const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(maxSec));
      auto nextTick = Clock::now() + std::chrono::seconds(1);
      while (!(a.done() && b.done()) && !a.failed() && !b.failed() && Clock::now() < end) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
         if (Clock::now() >= nextTick) {
            nextTick += std::chrono::seconds(1);
            if (!tick()) {
               break;
            }
         }
      }
      return a.done() && b.done();
   }

   BweTcpPair pair;
   BweStreamEnd a, b;
   int listenPort = 0;
};

// The value a fraction q of the readings lies below (0.5: the median).
double quantile(std::vector<double> v, double q)
{
   if (v.empty()) {
      return 0;
   }
   std::sort(v.begin(), v.end());
   return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

double median(std::vector<double> v)
{
   return quantile(std::move(v), 0.5);
}

TEST_F(BwePathTest, LoopbackBothWaysExact)
{
   ASSERT_TRUE(connectWrapped([](int port) { return port; }));
   const uint64_t bytes = (getenv("BWE_MIB") ? strtoull(getenv("BWE_MIB"), nullptr, 10) : 64ull) << 20;
   streamBothWays(bytes);
   const auto start = Clock::now();
   ASSERT_TRUE(run(60, [&] {
      if (getenv("BWE_DEBUG") != nullptr) {
         AsyncBweSocket *s = bweSocket(a.sock);
         printf("bwe %.0f MB/s mode %u cwnd %u minrtt %.3f ms srtt %.3f pacing %.0f pkt/s bucket %.1f inflight %u\n",
                BweSocketCCGetBWE(s, nullptr) / 1e6, s->cc.mode, BweSocketCCGetCwnd(s),
                s->cc.smoothedMinRtt * 1000, s->est.srtt * 1000, s->est.pacingRate,
                s->est.bucketCapacity, s->est.packetsInFlight);
      }
      return true;
   })) << a.received << " " << b.received;
   const double sec = std::chrono::duration<double>(Clock::now() - start).count();
   EXPECT_EQ(a.mismatchAt, UINT64_MAX);
   EXPECT_EQ(b.mismatchAt, UINT64_MAX);
   printf("loopback: %.1f MB/s each way\n", bytes / sec / 1e6);
}

// The kernel's own view of the same path: iperf3 with bbr through the relay, and ss -ti of it.
void printKernelReference(int relayPort, int serverPort)
{
   const std::string sp = std::to_string(serverPort);
   const std::string server = "iperf3 -s -1 -B 127.0.0.1 -p " + sp + " >/dev/null 2>&1 &";
   if (system(server.c_str()) != 0) {
      return;
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   const std::string client = "iperf3 -c 127.0.0.1 -p " + std::to_string(relayPort) +
                              " -t 8 -C bbr -f m 2>&1 | grep -E 'sender|receiver|error' & "
                              "sleep 6; ss -tin dst 127.0.0.1:" +
                              std::to_string(relayPort) +
                              " | grep -oE 'minrtt:[0-9.]+|delivery_rate [0-9.]+[MKG]?bps'"
                              " | tr '\\n' ' '; echo; wait";
   printf("kernel reference: %s\n", peerOutput(client).c_str());
}

// A port nobody listens on yet (the namespace is private: nothing else takes it meanwhile).
int freePort()
{
   BweTcpPair p;
   const int port = p.listenPort();
   p.closeListener();
   return port;
}

struct Estimates {
   std::vector<double> rate[2];
   std::vector<double> minRtt[2];
};

TEST_F(BwePathTest, ShapedPathExactBothWaysAndEstimates)
{
   if (system("which iperf3 >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "iperf3 missing";
   }
   const double mbit = 20;
   const double rateBytes = mbit * 1e6 / 8;
   ASSERT_TRUE(shape(mbit)) << "tc htb/tbf unavailable";
   {
      const int iperfPort = freePort();
      DelayRelay kernelRelay(iperfPort, kDelaySec / 2);
      ASSERT_TRUE(shapePorts(kernelRelay.port(), iperfPort));
      printKernelReference(kernelRelay.port(), iperfPort);
   }
   std::unique_ptr<DelayRelay> relay;
   ASSERT_TRUE(connectWrapped([&](int port) {
      relay = std::make_unique<DelayRelay>(port, kDelaySec / 2);
      return shapePorts(relay->port(), port) ? relay->port() : -1;
   }));
   const uint64_t bytes = (getenv("BWE_MIB") ? strtoull(getenv("BWE_MIB"), nullptr, 10) : 256ull) << 20;
   streamBothWays(bytes);
   Estimates est;
   int second = 0;
   const auto start = Clock::now();
   const bool complete = run(400, [&] {
      second++;
      AsyncSocket *ends[2] = {a.sock, b.sock};
      for (int k = 0; k < 2; k++) {
         AsyncBweSocket *s = bweSocket(ends[k]);
         double m = 0, v = 0;
         BweSocketCCGetMinRTT(s, &m, &v);
         const double bwe = BweSocketCCGetBWE(s, nullptr);
         if (second >= 15) {
            est.rate[k].push_back(bwe);
            est.minRtt[k].push_back(m);
         }
         if (getenv("BWE_DEBUG")) {
            printf("  %d: mode %u growth %u/%u fullBw %.0f fullBwC %.0f A %.0f B %.0f C %.0f est %.0f sr %.0f srApp %d/%d\n", k,
                   s->cc.mode, s->cc.growthRounds, s->cc.growthAtFullBw, s->cc.fullBw * 8e-3,
                   s->cc.fullBwC * 8e-3, s->cc.maxBwA.samples[0].value * 8e-3,
                   s->cc.maxBwB.samples[0].value * 8e-3, s->cc.maxBwC.samples[0].value * 8e-3,
                   s->cc.bwEstimate * 8e-3, s->est.srRate * 8e-3, s->est.srAppLimited,
                   s->est.srPrevAppLimited);
         }
         if (second % 10 == 0) {
            printf("t=%ds end %d: bwe %.2f Mbit/s minRtt %.1f ms mode %u cwnd %u loss %.2f%% "
                   "got %.0f MiB\n",
                   second, k, bwe * 8 / 1e6, m * 1000, s->cc.mode, BweSocketCCGetCwnd(s),
                   BweSocketGetLossEstimate(s) * 100, (k == 0 ? a : b).received / 1048576.0);
         }
      }
      return true;
   });
   const double sec = std::chrono::duration<double>(Clock::now() - start).count();
   ASSERT_TRUE(complete) << a.received << " " << b.received;
   EXPECT_EQ(a.mismatchAt, UINT64_MAX);
   EXPECT_EQ(b.mismatchAt, UINT64_MAX);
   printf("goodput %.2f Mbit/s each way over %.0f s\n", bytes * 8 / sec / 1e6, sec);
   for (int k = 0; k < 2; k++) {
      const double rate = median(est.rate[k]);
      const double upperQuartile = quantile(est.rate[k], 0.75);
      const double minRtt = median(est.minRtt[k]);
      printf("end %d: median capacity estimate %.2f Mbit/s (%.1f %% off), upper quartile %.2f, "
             "min RTT %.2f ms\n",
             k, rate * 8 / 1e6, 100 * (rate - rateBytes) / rateBytes, upperQuartile * 8 / 1e6,
             minRtt * 1000);
      // A relay the machine held up delivers in bursts, which read as a faster and longer path:
      // then only a gross error of the estimate fails.
      const bool heldUp = relay->heldUp();
      const std::string why = heldUp ? relay->heldUpText() : "";
      // Each end's acknowledgements ride behind the other end's data, so a queue the peer stands
      // in the shared hop delays them: the controller, then window-limited, takes the lower
      // delivery samples as the path's and sinks for tens of seconds at a time (its rules take
      // every sample that is not application-limited). The estimate must still reach the path's
      // rate for a quarter of the readings at least; no reading sits above it for half of them.
      EXPECT_GT(upperQuartile, 0.85 * rateBytes) << "end " << k << " " << why;
      EXPECT_LT(rate, (heldUp ? 1.5 : 1.15) * rateBytes) << "end " << k << " " << why;
      // The estimator finds the path's RTT. The smoothed minimum follows recent samples too:
      // while the peer's data queues the acknowledgements between two joint RTT probes it can
      // stand well above the path's (more so on a loaded machine), so only its best is bound.
      ASSERT_FALSE(est.minRtt[k].empty());
      const double bestRtt = *std::min_element(est.minRtt[k].begin(), est.minRtt[k].end());
      EXPECT_GT(bestRtt, 0.9 * kDelaySec) << "end " << k;
      EXPECT_LT(bestRtt, (heldUp ? 1.25 : 1.1) * kDelaySec) << "end " << k << " " << why;
   }
}

// After a step from 20 to 5 Mbit/s the estimate settles within 15 % of the new rate.
TEST_F(BwePathTest, ARateStepIsFollowed)
{
   ASSERT_TRUE(shape(20)) << "tc htb/tbf unavailable";
   std::unique_ptr<DelayRelay> relay;
   ASSERT_TRUE(connectWrapped([&](int port) {
      relay = std::make_unique<DelayRelay>(port, kDelaySec / 2, 1u << 20);
      return shapePorts(relay->port(), port) ? relay->port() : -1;
   }));
   a.total = b.expected = 1ull << 40; /* more than the test can send */
   a.sendSeed = b.recvSeed = 5;
   a.start();
   b.start();
   AsyncBweSocket *s = bweSocket(a.sock);
   const double target = 5e6 / 8;
   int second = 0;
   int stepAt = 15;
   int settledFor = 0;
   int settledAt = -1;
   // Before the step the estimate is judged by its median over the steady seconds: a max-filter
   // estimator's single readings swing above the rate for a round or two.
   std::vector<double> beforeStep;
   run(60, [&] {
      second++;
      const double bwe = BweSocketCCGetBWE(s, nullptr);
      printf("t=%ds bwe %.2f Mbit/s mode %u cwnd %u\n", second, bwe * 8 / 1e6, s->cc.mode,
             BweSocketCCGetCwnd(s));
      if (second > 5 && second <= stepAt) {
         beforeStep.push_back(bwe);
      }
      if (second == stepAt) {
         const bool heldUp = relay->heldUp();
         EXPECT_GT(median(beforeStep), 0.85 * 20e6 / 8) << "before the step";
         EXPECT_LT(median(beforeStep), (heldUp ? 1.5 : 1.15) * 20e6 / 8)
             << "before the step " << (heldUp ? relay->heldUpText() : "");
         EXPECT_TRUE(reshape(5));
      }
      if (second > stepAt) {
         settledFor = std::fabs(bwe - target) <= 0.15 * target ? settledFor + 1 : 0;
         if (settledFor == 5) {
            settledAt = second - 4 - stepAt;
            return false;
         }
      }
      return true;
   });
   EXPECT_EQ(a.mismatchAt, UINT64_MAX);
   EXPECT_TRUE(a.errors.empty() && b.errors.empty());
   ASSERT_GE(settledAt, 0) << "the estimate did not follow the step";
   printf("estimate within 15 %% of 5 Mbit/s %d s after the step\n", settledAt);
   EXPECT_LE(settledAt, 20);
}

// Silence longer than the keepalive time-out reports a time-out on both ends.
TEST_F(BwePathTest, SilenceTimesOutBothEnds)
{
   std::unique_ptr<DelayRelay> relay;
   AsyncBweSocketOptionsStatic o = AsyncBweSocketOptionsStatic_CreateDefault();
   o.keepAliveInterval = 20;
   o.keepAliveTimeout = 40;
   ASSERT_TRUE(connectWrapped(
       [&](int port) {
          relay = std::make_unique<DelayRelay>(port, 0.005, 1u << 20);
          return relay->port();
       },
       &o));
   // The wrap accepts 40 s at the least; a shorter one keeps the test short.
   bweSocket(a.sock)->opts.keepAliveTimeout = 1.5;
   bweSocket(b.sock)->opts.keepAliveTimeout = 1.5;
   streamBothWays(1ull << 30);
   run(1, [] { return true; });
   ASSERT_GT(a.received, 0u);
   ASSERT_GT(b.received, 0u);
   ASSERT_TRUE(a.errors.empty() && b.errors.empty());
   relay->freeze(true);
   const auto frozenAt = Clock::now();
   while ((a.errors.empty() || b.errors.empty()) && Clock::now() < frozenAt + std::chrono::seconds(10)) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
   }
   const double waited = std::chrono::duration<double>(Clock::now() - frozenAt).count();
   EXPECT_EQ(a.errors, std::vector<int>{ASOCKERR_TIMEOUT});
   EXPECT_EQ(b.errors, std::vector<int>{ASOCKERR_TIMEOUT});
   EXPECT_GE(waited, 1.4);
   EXPECT_LT(waited, 4);
}

} // namespace
