// Log at a disabled level (the goal is under 10 ns a call) and at an enabled level into an output
// that discards every line; the "vsPeer" counter is the ratio to snprintf of the same message
// into a stack buffer.

#include "logInt.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

template <typename Op> double nsPerOp(Op op, int iterations)
{
   const auto start = std::chrono::steady_clock::now();
   for (int i = 0; i < iterations; i++) {
      op();
   }
   const std::chrono::duration<double, std::nano> elapsed =
       std::chrono::steady_clock::now() - start;
   return elapsed.count() / iterations;
}

void peerSnprintf()
{
   char buf[320];
   snprintf(buf, sizeof buf, "request %d of %s took %u ms\n", 42, "session", 7u);
   benchmark::DoNotOptimize(buf);
}

void BM_LogDisabledLevel(benchmark::State &state)
{
   for (auto _ : state) {
      Log_Level(VLK_LOG_DEBUG, "request %d of %s took %u ms\n", 42, "session", 7u);
   }
   state.counters["vsPeer"] =
       nsPerOp([] { Log_Level(VLK_LOG_DEBUG, "request %d of %s took %u ms\n", 42, "session", 7u); },
               1000000) /
       nsPerOp(peerSnprintf, 1000000);
}
BENCHMARK(BM_LogDisabledLevel);

LogOutput gNullOutput;

void BM_LogEnabledIntoNullOutput(benchmark::State &state)
{
   if (!Log_Outputting()) {
      memset(&gNullOutput, 0, sizeof gNullOutput);
      gNullOutput.version = 1;
      gNullOutput.type = kLogOutputCustom;
      gNullOutput.typeName = const_cast<char *>("null");
      gNullOutput.level = VLK_LOG_INFO;
      gNullOutput.stderrLevel = VLK_LOG_NONE;
      gNullOutput.logFn = [](LogOutput *, LogMsgInfo *, size_t, const char *) {};
      gNullOutput.startFn = [](LogOutput *) { return true; };
      gNullOutput.freeFn = [](LogOutput *) {};
      gNullOutput.disableThrottlingFn = [](LogOutput *) {};
      gNullOutput.setStatsDataFn = [](LogOutput *, void *) { return 1; };
      Log_AddOutput(&gNullOutput);
   }
   for (auto _ : state) {
      Log("request %d of %s took %u ms\n", 42, "session", 7u);
   }
   state.counters["vsPeer"] =
       nsPerOp([] { Log("request %d of %s took %u ms\n", 42, "session", 7u); }, 100000) /
       nsPerOp(peerSnprintf, 100000);
}
BENCHMARK(BM_LogEnabledIntoNullOutput);

} // namespace
