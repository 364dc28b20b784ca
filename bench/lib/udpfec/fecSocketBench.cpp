// Goodput and CPU per MB of a Tolm socket pair next to a kernel TCP pair, both over the loopback of
// a private network namespace that drops a share of the datagrams and segments at random
// (nftables "numgen random"; this kernel has no netem, so no added delay). Needs root.
// The TCP rows run first; each Tolm row then reports its ratios to the TCP row of the same loss
// ("xTCP" goodput, "cpuxTCP" CPU per MB) beside the goal without loss: 0.3 of TCP's goodput at
// no more than 5 times its CPU per MB. The connecting socket and the listener run on two hosts,
// as the Tolm adapter spreads them. With loss the device leaves segmentation to the stack, so
// that the drop rule sees datagrams rather than segmented sends; the round-trip goals at loss
// are measured through the delay relay (fecRelayBench).
#include "fecHost.h"
#include "fecSocket.h"
#include "vthread.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Per transfer: more without loss, where a transfer takes tens of milliseconds.
size_t bytesFor(int loss)
{
   return loss == 0 ? size_t{64} << 20 : size_t{16} << 20;
}

bool gNamespace = false;

struct Result {
   double mbps = 0, cpuMsPerMB = 0;
};
std::map<int, Result> gTcp; // by loss percent

bool setLoss(int percent)
{
   if (!gNamespace) {
      VThread_Init("main");
      if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
         return false;
      }
      gNamespace = true;
   }
   system("nft delete table inet benchloss 2>/dev/null");
   if (system(percent == 0 ? "ip link set lo gso_max_segs 65535"
                           : "ip link set lo gso_max_segs 1") != 0) {
      return false;
   }
   if (percent == 0) {
      return true;
   }
   const std::string rule =
       "nft add table inet benchloss && nft add chain inet benchloss in '{ type filter hook "
       "input priority 0 ; }' && nft add rule inet benchloss in meta l4proto '{ tcp, udp }' "
       "numgen random mod 100 lt " +
       std::to_string(percent) + " drop";
   return system(rule.c_str()) == 0;
}

double cpuSeconds()
{
   rusage u;
   getrusage(RUSAGE_SELF, &u);
   return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Result report(benchmark::State &state, size_t bytes, double seconds, double cpu)
{
   const Result r = {bytes / seconds / 1e6, cpu * 1000 / (bytes / 1e6)};
   state.SetIterationTime(seconds);
   return r;
}

// The median run by goodput stands for the row.
Result median(std::vector<Result> runs, benchmark::State &state)
{
   std::sort(runs.begin(), runs.end(),
             [](const Result &x, const Result &y) { return x.mbps < y.mbps; });
   const Result m = runs.empty() ? Result{} : runs[runs.size() / 2];
   state.counters["MBps"] = m.mbps;
   state.counters["cpuMsPerMB"] = m.cpuMsPerMB;
   return m;
}

void BM_FECSocket(benchmark::State &state)
{
   const int loss = static_cast<int>(state.range(0));
   if (!setLoss(loss)) {
      state.SkipWithError("needs root for a network namespace and nftables");
      return;
   }
   const size_t bytes = bytesFor(loss);
   FECHost *hosts[2] = {FECHost_Create("fecHost"), FECHost_Create("fecHost1")};
   FECHost_StartPollThread(hosts[0], "fecHostThread");
   FECHost_StartPollThread(hosts[1], "fecHostThread1");
   std::vector<uint8_t> data(bytes, 7);
   static uint8_t buf[1 << 16];
   std::vector<Result> runs;
   bool finished = true;
   for (auto _ : state) {
      FECSocket *l = FECSocket_Create(hosts[1], true, 0, nullptr, 0, nullptr);
      sockaddr_storage ss = {};
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      FECSocket_Listen(l, &ss, 1, 0);
      sockaddr_in bound;
      socklen_t len = sizeof bound;
      FECSocket_GetLocalAddr(l, reinterpret_cast<sockaddr *>(&bound), &len);
      FECSocket *c = FECSocket_Create(hosts[0], false, 1, nullptr, 0, nullptr);
      FECSocket_Connect(c, &ss, 1, ntohs(bound.sin_port), -1);
      FECSocket *child = nullptr;
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (FECSocket_Accept(l, &child) != 0 && Clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      size_t sent = 0, got = 0;
      while (got < bytes && child != nullptr && Clock::now() < deadline) {
         int err;
         ssize_t n;
         if (sent < bytes && (n = FECSocket_Send(c, data.data() + sent, bytes - sent, &err)) > 0) {
            sent += static_cast<size_t>(n);
         }
         bool any = false;
         while ((n = FECSocket_Recv(child, buf, sizeof buf)) > 0) {
            got += static_cast<size_t>(n);
            any = true;
         }
         if (!any) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
         }
      }
      runs.push_back(report(state, bytes, std::chrono::duration<double>(Clock::now() - t0).count(),
                            cpuSeconds() - cpu0));
      finished = finished && got == bytes;
      FECSocket_Close(c);
      if (child != nullptr) {
         FECSocket_Close(child);
      }
      FECSocket_Close(l);
   }
   const Result r = median(runs, state);
   if (gTcp.count(loss) != 0) {
      state.counters["xTCP"] = r.mbps / gTcp[loss].mbps;
      state.counters["cpuxTCP"] = r.cpuMsPerMB / gTcp[loss].cpuMsPerMB;
   }
   if (loss == 0) {
      state.counters["goalxTCP"] = 0.3;
      state.counters["goalCpuxTCP"] = 5.0;
   }
   if (!finished) {
      state.SkipWithError("transfer did not finish");
   }
   for (FECHost *host : hosts) {
      FECHost_StopPollThread(host);
      FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
      FECHost_Destroy(host);
   }
}

void BM_KernelTCP(benchmark::State &state)
{
   const int loss = static_cast<int>(state.range(0));
   if (!setLoss(loss)) {
      state.SkipWithError("needs root for a network namespace and nftables");
      return;
   }
   const size_t bytes = bytesFor(loss);
   std::vector<uint8_t> data(bytes, 7);
   std::vector<Result> runs;
   for (auto _ : state) {
      const int ls = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
      listen(ls, 1);
      socklen_t len = sizeof a;
      getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len);
      const int c = socket(AF_INET, SOCK_STREAM, 0);
      connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
      const int s = accept(ls, nullptr, nullptr);
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      std::thread writer([&] {
         size_t sent = 0;
         while (sent < bytes) {
            const ssize_t n = send(c, data.data() + sent, bytes - sent, 0);
            if (n <= 0) {
               break;
            }
            sent += static_cast<size_t>(n);
         }
      });
      static uint8_t buf[1 << 16];
      size_t got = 0;
      while (got < bytes) {
         const ssize_t n = recv(s, buf, sizeof buf, 0);
         if (n <= 0) {
            break;
         }
         got += static_cast<size_t>(n);
      }
      writer.join();
      runs.push_back(report(state, bytes, std::chrono::duration<double>(Clock::now() - t0).count(),
                            cpuSeconds() - cpu0));
      close(c);
      close(s);
      close(ls);
   }
   gTcp[loss] = median(runs, state);
}

// A connected pair on the loopback of the benchmark's namespace (no loss).
struct Pair {
   FECSocket *listener = nullptr, *client = nullptr, *child = nullptr;
};

Pair connectPair(FECHost *host)
{
   Pair p;
   p.listener = FECSocket_Create(host, true, 0, nullptr, 0, nullptr);
   sockaddr_storage ss = {};
   auto *a = reinterpret_cast<sockaddr_in *>(&ss);
   a->sin_family = AF_INET;
   a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   FECSocket_Listen(p.listener, &ss, 1, 0);
   sockaddr_in bound;
   socklen_t len = sizeof bound;
   FECSocket_GetLocalAddr(p.listener, reinterpret_cast<sockaddr *>(&bound), &len);
   p.client = FECSocket_Create(host, false, 1, nullptr, 0, nullptr);
   FECSocket_Connect(p.client, &ss, 1, ntohs(bound.sin_port), -1);
   const auto deadline = Clock::now() + std::chrono::seconds(10);
   while (FECSocket_Accept(p.listener, &p.child) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return p;
}

void closePair(Pair &p)
{
   FECSocket_Close(p.client);
   if (p.child != nullptr) {
      FECSocket_Close(p.child);
   }
   FECSocket_Close(p.listener);
}

// Round trips of 64-byte messages: p50 and p99 in microseconds.
void BM_FECSocketSmallMessageLatency(benchmark::State &state)
{
   if (!setLoss(0)) {
      state.SkipWithError("needs root for a network namespace and nftables");
      return;
   }
   FECHost *host = FECHost_Create("fecHost");
   FECHost_StartPollThread(host, "fecHostThread");
   Pair p = connectPair(host);
   std::vector<double> rtts;
   uint8_t msg[64] = {1}, buf[64];
   for (auto _ : state) {
      const auto t0 = Clock::now();
      int err;
      FECSocket_Send(p.client, msg, sizeof msg, &err);
      size_t got = 0;
      while (got < sizeof msg && Clock::now() - t0 < std::chrono::seconds(2)) {
         const ssize_t n = FECSocket_Recv(p.child, buf, sizeof buf - got);
         got += n > 0 ? static_cast<size_t>(n) : 0;
      }
      FECSocket_Send(p.child, msg, sizeof msg, &err);
      got = 0;
      while (got < sizeof msg && Clock::now() - t0 < std::chrono::seconds(2)) {
         const ssize_t n = FECSocket_Recv(p.client, buf, sizeof buf - got);
         got += n > 0 ? static_cast<size_t>(n) : 0;
      }
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
   }
   std::sort(rtts.begin(), rtts.end());
   if (!rtts.empty()) {
      state.counters["p50us"] = rtts[rtts.size() / 2];
      state.counters["p99us"] = rtts[rtts.size() * 99 / 100];
   }
   closePair(p);
   FECHost_StopPollThread(host);
   FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
   FECHost_Destroy(host);
}

// One host thread serving 40 connected sockets (20 pairs), each pair moving 1 MiB.
void BM_FECHostServing40Sockets(benchmark::State &state)
{
   if (!setLoss(0)) {
      state.SkipWithError("needs root for a network namespace and nftables");
      return;
   }
   FECHost *host = FECHost_Create("fecHost");
   FECHost_StartPollThread(host, "fecHostThread");
   constexpr size_t kEach = 1 << 20;
   std::vector<uint8_t> data(kEach, 3);
   static uint8_t buf[1 << 16];
   for (auto _ : state) {
      std::vector<Pair> pairs;
      for (int i = 0; i < 20; i++) {
         pairs.push_back(connectPair(host));
      }
      std::vector<size_t> sent(pairs.size()), got(pairs.size());
      const auto t0 = Clock::now();
      bool done = false;
      while (!done && Clock::now() - t0 < std::chrono::seconds(60)) {
         done = true;
         for (size_t i = 0; i < pairs.size(); i++) {
            int err;
            ssize_t n;
            if (sent[i] < kEach && (n = FECSocket_Send(pairs[i].client, data.data() + sent[i],
                                                       kEach - sent[i], &err)) > 0) {
               sent[i] += static_cast<size_t>(n);
            }
            while (pairs[i].child != nullptr &&
                   (n = FECSocket_Recv(pairs[i].child, buf, sizeof buf)) > 0) {
               got[i] += static_cast<size_t>(n);
            }
            done = done && got[i] == kEach;
         }
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      state.SetIterationTime(seconds);
      state.counters["aggregateMBps"] = pairs.size() * kEach / seconds / 1e6;
      for (Pair &p : pairs) {
         closePair(p);
      }
   }
   FECHost_StopPollThread(host);
   FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
   FECHost_Destroy(host);
}

BENCHMARK(BM_FECSocketSmallMessageLatency)->Iterations(2000);
BENCHMARK(BM_FECHostServing40Sockets)->Iterations(1)->UseManualTime();
BENCHMARK(BM_KernelTCP)->Arg(0)->Arg(1)->Arg(5)->Arg(10)->Iterations(5)->UseManualTime();
BENCHMARK(BM_FECSocket)->Arg(0)->Arg(1)->Arg(5)->Arg(10)->Iterations(3)->UseManualTime();

} // namespace
