// Hostinfo_SystemTimerNS against std::chrono::steady_clock, the fast generators against
// std::mt19937_64, and a token bucket shared by eight threads.

#include "hostinfo.h"
#include "random.h"
#include "tokenBucket.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

// Measures the cost of a single call to clocks, random generators and a token bucket. Each loop
// body makes one call and passes the result to DoNotOptimize, so the call is not removed as
// unused. The generators keep their state outside the loop and advance it on each call, while the
// bucket is one global object that the threads compete for.
void BM_SystemTimerNS(benchmark::State &state)
{
   for (auto _ : state) {
      benchmark::DoNotOptimize(Hostinfo_SystemTimerNS());
   }
}

void BM_SteadyClock(benchmark::State &state)
{
   for (auto _ : state) {
      benchmark::DoNotOptimize(std::chrono::steady_clock::now());
   }
}

void BM_RandomFast64(benchmark::State &state)
{
   uint64_t s = 42;
   for (auto _ : state) {
      benchmark::DoNotOptimize(Random_Fast64(&s));
   }
}

void BM_RandomFastStream64(benchmark::State &state)
{
   RandomFastStreamState rs;
   Random_FastStreamSeed(&rs, 42, 54);
   for (auto _ : state) {
      benchmark::DoNotOptimize(Random_FastStream64(&rs));
   }
}

void BM_RandomQuick(benchmark::State &state)
{
   RandomQuickState *rs = Random_QuickSeed(42);
   for (auto _ : state) {
      benchmark::DoNotOptimize(Random_Quick(rs));
   }
   // Random_QuickSeed returns state that the caller owns and releases with free.
   free(rs);
}

void BM_Mt19937_64(benchmark::State &state)
{
   std::mt19937_64 gen(42);
   for (auto _ : state) {
      benchmark::DoNotOptimize(gen());
   }
}

// Large enough that no run empties it: every consume is a successful compare-and-swap race.
TokenBucket sharedBucket = [] {
   TokenBucket tb;
   TokenBucket_Init(&tb, 4000000000u, 1);
   return tb;
}();

void BM_TokenBucketConsume(benchmark::State &state)
{
   for (auto _ : state) {
      benchmark::DoNotOptimize(TokenBucket_Consume(&sharedBucket, 1));
   }
}

} // namespace

BENCHMARK(BM_SystemTimerNS);
BENCHMARK(BM_SteadyClock);
BENCHMARK(BM_RandomFast64);
BENCHMARK(BM_RandomFastStream64);
BENCHMARK(BM_RandomQuick);
BENCHMARK(BM_Mt19937_64);
BENCHMARK(BM_TokenBucketConsume)->Threads(1)->Threads(8);
