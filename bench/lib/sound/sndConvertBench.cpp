// SndConvert's conversion and scaling next to memcpy of the same buffers, the floor of any pass
// over them. Compare the bytes_per_second of each routine with BM_Memcpy at the same size; the
// goal for 16-bit stereo scaling is half of memcpy or better.
// Sizes: one 6000-byte capture fragment, half a second of 48 kHz stereo, and 16 MB (past the
// caches).

#include "sndConvert.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> randomBytes(size_t n)
{
   std::mt19937 rng(11);
   std::vector<uint8_t> v(n);
   for (uint8_t &b : v) {
      b = static_cast<uint8_t>(rng());
   }
   return v;
}

void sizes(benchmark::internal::Benchmark *b)
{
   b->Arg(6000)->Arg(192000)->Arg(16 << 20);
}

void BM_Memcpy(benchmark::State &state)
{
   const auto in = randomBytes(static_cast<size_t>(state.range(0)));
   std::vector<uint8_t> out(in.size());
   for (auto _ : state) {
      memcpy(out.data(), in.data(), in.size());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Scale16Stereo(benchmark::State &state)
{
   const auto in = randomBytes(static_cast<size_t>(state.range(0)));
   std::vector<uint8_t> out(in.size());
   const double factors[] = {0.5, 0.7};
   for (auto _ : state) {
      SndConvert_ScaleData(out.data(), in.data(), static_cast<uint32_t>(in.size()), 2, 16, factors,
                           false);
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Scale16StereoAmplified(benchmark::State &state)
{
   const auto in = randomBytes(static_cast<size_t>(state.range(0)));
   std::vector<uint8_t> out(in.size());
   const double factors[] = {1.5, 0.7};
   for (auto _ : state) {
      SndConvert_ScaleDataAllowAmplification(
          out.data(), in.data(), static_cast<uint32_t>(in.size()), 2, 16, factors, false);
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_8BitTo16Bit(benchmark::State &state)
{
   const auto in = randomBytes(static_cast<size_t>(state.range(0)) / 2);
   std::vector<int16_t> out(in.size());
   for (auto _ : state) {
      SndConvert_8BitTo16Bit(out.data(), in.data(), static_cast<uint32_t>(in.size()));
      benchmark::ClobberMemory();
   }
   // Bytes written, so that the figure compares with memcpy of the output's size.
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * 2));
}

void BM_32BitTo16Bit(benchmark::State &state)
{
   const auto bytes = randomBytes(static_cast<size_t>(state.range(0)));
   std::vector<int32_t> in(bytes.size() / 4);
   memcpy(in.data(), bytes.data(), in.size() * 4);
   std::vector<int16_t> out(in.size());
   for (auto _ : state) {
      SndConvert_32BitTo16Bit(out.data(), in.data(), static_cast<uint32_t>(in.size()));
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK(BM_Scale16Stereo)->Apply(sizes);
BENCHMARK(BM_Scale16StereoAmplified)->Apply(sizes);
BENCHMARK(BM_8BitTo16Bit)->Apply(sizes);
BENCHMARK(BM_32BitTo16Bit)->Apply(sizes);

} // namespace
