// CityHash64 against xxHash (XXH64, XXH3) and CRC-32C on the instruction path against the table
// path; bytes_per_second gives the GB/s to compare.

#include "cityHash.h"
#include "crc32.h"
#include "crc32Int.h"

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <random>
#include <vector>

namespace {

// Feeds one shared 1 MiB buffer of pseudo-random bytes, filled on first use, to several hash and
// checksum functions. Most benchmarks pass a small lambda to hashBench, which hashes the first
// state.range(0) bytes on each pass; the page hash has its own loop because its size is fixed. A
// size argument above 1 MiB would read past the end of the buffer.
const std::vector<uint8_t> &buffer()
{
   static std::vector<uint8_t> buf = [] {
      std::vector<uint8_t> b(1 << 20);
      std::mt19937 gen(1);
      for (auto &v : b) {
         v = static_cast<uint8_t>(gen());
      }
      return b;
   }();
   return buf;
}

// Taking the callable as a template parameter lets the compiler inline the lambda, so no call
// through a pointer is added to the short sizes, where it would weigh most.
template <typename Hash> void hashBench(benchmark::State &state, Hash hash)
{
   const auto &buf = buffer();
   size_t len = static_cast<size_t>(state.range(0));
   for (auto _ : state) {
      benchmark::DoNotOptimize(hash(buf.data(), len));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CityHash64(benchmark::State &state)
{
   hashBench(state, [](const uint8_t *p, size_t n) { return CityHash64(p, n); });
}

void BM_XXH64(benchmark::State &state)
{
   hashBench(state, [](const uint8_t *p, size_t n) { return XXH64(p, n, 0); });
}

void BM_XXH3(benchmark::State &state)
{
   hashBench(state, [](const uint8_t *p, size_t n) { return XXH3_64bits(p, n); });
}

void BM_CityHashPage(benchmark::State &state)
{
   const auto &buf = buffer();
   for (auto _ : state) {
      benchmark::DoNotOptimize(CityHash_HashPage(buf.data()));
   }
   // CityHash_HashPage gets no length, so the 4096 bytes are counted here by hand.
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

void BM_Crc32cHardware(benchmark::State &state)
{
   // Crc32_Init comes before the flag is read. Without the instruction the run is reported as
   // skipped, as executing it would stop the whole program.
   Crc32_Init();
   if (!crc32InstructionSupported) {
      state.SkipWithError("no SSE4.2 CRC-32C instruction");
      return;
   }
   hashBench(state, [](const uint8_t *p, size_t n) { return Crc32ComputeHardware(0, p, n); });
}

void BM_Crc32cSoftware(benchmark::State &state)
{
   hashBench(state, [](const uint8_t *p, size_t n) { return Crc32ComputeSoftware(0, p, n); });
}

void BM_Crc32Std(benchmark::State &state)
{
   hashBench(state, [](const uint8_t *p, size_t n) { return Crc32_ComputeStd(0, p, n); });
}

} // namespace

BENCHMARK(BM_CityHash64)->Arg(16)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_XXH64)->Arg(16)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_XXH3)->Arg(16)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_CityHashPage);
BENCHMARK(BM_Crc32cHardware)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32cSoftware)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32Std)->Arg(4096)->Arg(1 << 20);
