// Str_Snprintf and Str_Asprintf against glibc's snprintf and asprintf on a format of five mixed
// directives, and Util_Memcpy against memcpy from 64 bytes to 1 MiB. After the table the program
// prints each of ours as a ratio of its glibc peer's time (the goal is at most 1.5).

#include "str.h"
#include "util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs matching pairs of benchmarks, one through the library's own function and one through glibc,
// both given the same arguments. RatioReporter keeps the adjusted real time of each successful
// iteration run under its full name as runs are reported, and Finalize divides the times of a
// pair. A peer is found purely by name, so the benchmark function names, the prefixes in the pairs
// table and the registered ranges have to change together.
#define VLK_BENCH_FORMAT "%s:%d %-8s %#x %.3f"
#define VLK_BENCH_ARGS "session", 4242, "alpha", 0xbeefu, 3.14159

void Str_Snprintf_(benchmark::State &state)
{
   char buf[128];
   for (auto _ : state) {
      benchmark::DoNotOptimize(Str_Snprintf(buf, sizeof buf, VLK_BENCH_FORMAT, VLK_BENCH_ARGS));
      benchmark::ClobberMemory();
   }
}

void glibc_snprintf(benchmark::State &state)
{
   char buf[128];
   for (auto _ : state) {
      benchmark::DoNotOptimize(snprintf(buf, sizeof buf, VLK_BENCH_FORMAT, VLK_BENCH_ARGS));
      benchmark::ClobberMemory();
   }
}

void Str_Asprintf_(benchmark::State &state)
{
   for (auto _ : state) {
      char *s = Str_Asprintf(nullptr, VLK_BENCH_FORMAT, VLK_BENCH_ARGS);
      benchmark::DoNotOptimize(s);
      // Allocation and release both fall inside the timed loop, here and in the glibc counterpart,
      // so the ratio covers the whole life of the string.
      free(s);
   }
}

void glibc_asprintf(benchmark::State &state)
{
   for (auto _ : state) {
      char *s = nullptr;
      benchmark::DoNotOptimize(asprintf(&s, VLK_BENCH_FORMAT, VLK_BENCH_ARGS));
      free(s);
   }
}

void Util_Memcpy_(benchmark::State &state)
{
   const size_t len = static_cast<size_t>(state.range(0));
   // Filling both vectors before the loop touches their pages, which keeps first-use page faults
   // out of the timing.
   std::vector<char> src(len, 'm');
   std::vector<char> dst(len);
   for (auto _ : state) {
      benchmark::DoNotOptimize(Util_Memcpy(dst.data(), src.data(), len));
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void glibc_memcpy(benchmark::State &state)
{
   const size_t len = static_cast<size_t>(state.range(0));
   std::vector<char> src(len, 'm');
   std::vector<char> dst(len);
   for (auto _ : state) {
      benchmark::DoNotOptimize(memcpy(dst.data(), src.data(), len));
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

constexpr int64_t kMemcpyMinBytes = 64;
constexpr int64_t kMemcpyMaxBytes = 1 << 20;

BENCHMARK(Str_Snprintf_);
BENCHMARK(glibc_snprintf);
BENCHMARK(Str_Asprintf_);
BENCHMARK(glibc_asprintf);
// Both memcpy registrations yield 64, 512, 4096, 32768, 262144 and 1048576; the last step is only
// a factor of 4 because the upper bound is appended as given.
BENCHMARK(Util_Memcpy_)->RangeMultiplier(8)->Range(kMemcpyMinBytes, kMemcpyMaxBytes);
BENCHMARK(glibc_memcpy)->RangeMultiplier(8)->Range(kMemcpyMinBytes, kMemcpyMaxBytes);

// The console table, then "ours / peer" for every pair with the same arguments.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
   void ReportRuns(const std::vector<Run> &runs) override
   {
      ConsoleReporter::ReportRuns(runs);
      for (const Run &run : runs) {
         // Aggregate rows such as means are left out. The map holds one time per name, so with
         // repetitions the last run reported wins.
         if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
         }
      }
   }

   void Finalize() override
   {
      ConsoleReporter::Finalize();
      static const std::pair<const char *, const char *> pairs[] = {
          {"Str_Snprintf_", "glibc_snprintf"},
          {"Str_Asprintf_", "glibc_asprintf"},
          {"Util_Memcpy_", "glibc_memcpy"},
      };
      printf("\nratio of ours to glibc (time, lower is better; goal <= 1.5):\n");
      for (const auto &[ours, peer] : pairs) {
         for (const auto &[name, time] : times_) {
            if (name.compare(0, strlen(ours), ours) != 0) {
               continue;
            }
            // What follows the prefix carries the arguments: "Util_Memcpy_/512" leaves "/512",
            // which gives the peer "glibc_memcpy/512".
            const std::string peerName = peer + name.substr(strlen(ours));
            auto it = times_.find(peerName);
            // A peer that was filtered out or failed has no entry, and its pair then prints no
            // ratio.
            if (it != times_.end() && it->second > 0) {
               printf("  %-24s / %-24s %.2f\n", name.c_str(), peerName.c_str(), time / it->second);
            }
         }
      }
   }

 private:
   std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   RatioReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   return 0;
}
