// Throughput and CPU per MB of a bandwidth-estimating pair against a plain AsyncSocket TCP pair
// on loopback, one direction, on one poll loop in this process; the goal is the wrapped pair
// within 15 % of the plain one. Each Bwe row runs right after the Plain row and carries the
// ratios vs_plain (bytes per second) and cpu_vs_plain (CPU seconds per MB). The pacing row
// reports how late the send timer fires against the 0.25 ms pacing granularity.
#include "asyncBweSocketInt.h"
#include "bweStream.h"

#include <vector>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <sys/resource.h>

namespace {

constexpr uint64_t kBytesPerIteration = 256ull << 20;

double gPlainRate = 0;
double gPlainCpuPerMB = 0;

double cpuSeconds()
{
   rusage u{};
   getrusage(RUSAGE_SELF, &u);
   return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Keeps a few fixed buffers queued on the sender; the receiver only counts.
struct Flow {
   AsyncSocket *tx = nullptr;
   AsyncSocket *rx = nullptr;
   std::vector<uint8_t> out = std::vector<uint8_t>(65536, 0x5a);
   std::vector<uint8_t> in = std::vector<uint8_t>(65536);
   int inFlight = 0;
   uint64_t received = 0;
   bool failed = false;

   static void sent(void *, int len, AsyncSocket *, void *cd)
   {
      auto *f = static_cast<Flow *>(cd);
      f->inFlight--;
      if (len > 0) {
         f->topUp();
      }
   }
   static void got(void *, int len, AsyncSocket *, void *cd)
   {
      static_cast<Flow *>(cd)->received += static_cast<uint64_t>(len);
   }
   static void error(int, AsyncSocket *, void *cd) { static_cast<Flow *>(cd)->failed = true; }
   void topUp()
   {
      while (inFlight < 8 && !failed) {
         inFlight++;
         if (AsyncSocket_Send(tx, out.data(), static_cast<int>(out.size()), sent, this) != 0) {
            inFlight--;
            failed = true;
         }
      }
   }
   void start()
   {
      AsyncSocket_SetErrorFn(tx, error, this);
      AsyncSocket_SetErrorFn(rx, error, this);
      AsyncSocket_RecvPartial(rx, in.data(), static_cast<int>(in.size()), got, this);
      topUp();
   }
};

struct Result {
   double rate = 0;
   double cpuPerMB = 0;
   double timerLateMs = 0;
};

Result run(benchmark::State &state, bool wrap)
{
   signal(SIGPIPE, SIG_IGN);
   Poll_InitDefault();
   Result r;
   BweTcpPair pair;
   Flow f;
   if (pair.listenPort() <= 0 || !pair.connect(AsyncSocket_GetPort(pair.listener))) {
      state.SkipWithError("no connection");
   } else {
      AsyncSocket_UseNodelay(pair.client, true);
      f.tx = wrap ? AsyncSocket_BweWrap(pair.client, nullptr) : pair.client;
      f.rx = wrap ? AsyncSocket_BweWrap(pair.server, nullptr) : pair.server;
      f.start();
      // Past the start-up of the estimation.
      const auto warm = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (std::chrono::steady_clock::now() < warm) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
      }
      const auto begin = std::chrono::steady_clock::now();
      const double cpu0 = cpuSeconds();
      const uint64_t got0 = f.received;
      for (auto _ : state) {
         const uint64_t target = f.received + kBytesPerIteration;
         while (f.received < target && !f.failed) {
            Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
         }
      }
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      const double bytes = static_cast<double>(f.received - got0);
      state.SetBytesProcessed(static_cast<int64_t>(bytes));
      r.rate = bytes / took;
      r.cpuPerMB = (cpuSeconds() - cpu0) / (bytes / 1e6);
      if (wrap) {
         r.timerLateMs = bweSocket(f.tx)->timerLateness * 1000;
      }
      if (f.failed) {
         state.SkipWithError("transfer failed");
      }
      AsyncSocket_Close(f.tx);
      AsyncSocket_Close(f.rx);
   }
   pair.closeListener();
   for (int i = 0; i < 10; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
   }
   Poll_Exit();
   state.counters["cpu_us_per_MB"] = r.cpuPerMB * 1e6;
   return r;
}

void Plain(benchmark::State &state)
{
   const Result r = run(state, false);
   gPlainRate = r.rate;
   gPlainCpuPerMB = r.cpuPerMB;
}

void Bwe(benchmark::State &state)
{
   const Result r = run(state, true);
   if (gPlainRate > 0) {
      state.counters["vs_plain"] = r.rate / gPlainRate;
   }
   if (gPlainCpuPerMB > 0) {
      state.counters["cpu_vs_plain"] = r.cpuPerMB / gPlainCpuPerMB;
   }
   state.counters["timer_late_ms"] = r.timerLateMs;
   state.counters["late_vs_granularity"] = r.timerLateMs / (kBweGranularitySec * 1000);
}

// Five interleaved rounds (the argument): the machine's load drifts, each ratio compares
// neighbours.
int registerRounds()
{
   for (int round = 1; round <= 5; round++) {
      benchmark::RegisterBenchmark("Plain", Plain)
          ->Arg(round)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(4)
          ->UseRealTime();
      benchmark::RegisterBenchmark("Bwe", Bwe)
          ->Arg(round)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(4)
          ->UseRealTime();
   }
   return 0;
}

const int kRegistered = registerRounds();

} // namespace
