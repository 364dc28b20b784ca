// CommonUtils::BinToHex beside OpenSSL's OPENSSL_buf2hexstr_ex (no separator) on 20-byte digests
// and 4 KiB blocks. Compare bytes_per_second: Ours/OpenSsl, goal 1 or more.

#include "CommonUtils.h"

#include <benchmark/benchmark.h>

#include <openssl/crypto.h>
#include <random>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(size_t n)
{
   std::mt19937 rng(7);
   std::vector<unsigned char> v(n);
   for (unsigned char &b : v) {
      b = static_cast<unsigned char>(rng());
   }
   return v;
}

void BM_BinToHex_Ours(benchmark::State &state)
{
   const auto data = Bytes(size_t(state.range(0)));
   for (auto _ : state) {
      benchmark::DoNotOptimize(CommonUtils::BinToHex(data.data(), uint32_t(data.size())));
   }
   state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BinToHex_OpenSsl(benchmark::State &state)
{
   const auto data = Bytes(size_t(state.range(0)));
   std::vector<char> out(data.size() * 2 + 1);
   for (auto _ : state) {
      size_t len;
      // The same work as ours: a new text of the result each time.
      benchmark::DoNotOptimize(OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len, data.data(),
                                                     long(data.size()), '\0'));
      std::string text(out.data(), len);
      benchmark::DoNotOptimize(text);
   }
   state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BinToHex_Ours)->Arg(20)->Arg(4096);
BENCHMARK(BM_BinToHex_OpenSsl)->Arg(20)->Arg(4096);

} // namespace
