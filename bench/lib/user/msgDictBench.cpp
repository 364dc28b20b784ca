// Message formatting against Str_Asprintf, and reads in a 10k-entry dictionary against
// std::unordered_map. Prints each of ours as a ratio of its peer's time.

#include "dictionary.h"
#include "msgfmt.h"
#include "str.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kDictEntries = 10000;

MsgFmtArgument *collect(int *n, const char *fmt, ...) VLK_PRINTF(2, 3);
MsgFmtArgument *collect(int *n, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   MsgFmtArgument *args = nullptr;
   if (!MsgFmt_GetArgs(fmt, ap, &args, n, nullptr)) {
      abort();
   }
   va_end(ap);
   return args;
}

bool collectInto(void *buf, size_t *size, const char *fmt, ...) VLK_PRINTF(3, 4);
bool collectInto(void *buf, size_t *size, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   MsgFmtArgument *args;
   int n;
   bool ok = MsgFmt_GetArgsWithBuf(fmt, ap, &args, &n, nullptr, buf, size);
   va_end(ap);
   return ok;
}

#define kMessage "Value \"%1$s\" for variable \"%2$s\" is out of range. Using value \"%3$d\".\n"

// Collected once, formatted on every iteration: what a posted message costs.
void MsgFmt_Asprintf_(benchmark::State &state)
{
   int n;
   MsgFmtArgument *args = collect(&n, kMessage, "99999999999", "log.keepOld", 10);
   for (auto _ : state) {
      char *s = MsgFmt_Asprintf(nullptr, kMessage, args, n);
      benchmark::DoNotOptimize(s);
      free(s);
   }
   MsgFmt_FreeArgs(args, n);
}

void Str_Asprintf_(benchmark::State &state)
{
   for (auto _ : state) {
      char *s = Str_Asprintf(nullptr, kMessage, "99999999999", "log.keepOld", 10);
      benchmark::DoNotOptimize(s);
      free(s);
   }
}

// Collection into a caller's block and formatting, without the heap for the arguments.
void MsgFmt_CollectAndFormat(benchmark::State &state)
{
   alignas(8) unsigned char block[512];
   for (auto _ : state) {
      size_t size = sizeof block;
      collectInto(block, &size, kMessage, "99999999999", "log.keepOld", 10);
      char *s = MsgFmt_Asprintf(nullptr, kMessage, reinterpret_cast<MsgFmtArgument *>(block), 3);
      benchmark::DoNotOptimize(s);
      free(s);
   }
}

std::vector<std::string> names()
{
   std::vector<std::string> out;
   for (int i = 0; i < kDictEntries; i++) {
      out.push_back("component" + std::to_string(i % 97) + ".setting" + std::to_string(i));
   }
   return out;
}

void Dict_GetLong_(benchmark::State &state)
{
   auto keys = names();
   Dictionary *dict = Dictionary_CreateEx(16384, false);
   for (int i = 0; i < kDictEntries; i++) {
      Dict_SetLong(dict, i, "%s", keys[i].c_str());
   }
   size_t i = 0;
   for (auto _ : state) {
      int32_t def = -1;
      benchmark::DoNotOptimize(*static_cast<const int32_t *>(
          Dictionary_Get(dict, &def, DictTypeInt32, keys[i++ % keys.size()].c_str())));
   }
   Dictionary_Free(dict);
}

void std_unordered_map(benchmark::State &state)
{
   auto keys = names();
   std::unordered_map<std::string, int32_t> map;
   for (int i = 0; i < kDictEntries; i++) {
      map[keys[i]] = i;
   }
   size_t i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()].c_str())->second);
   }
}

BENCHMARK(MsgFmt_Asprintf_);
BENCHMARK(Str_Asprintf_);
BENCHMARK(MsgFmt_CollectAndFormat);
BENCHMARK(Dict_GetLong_);
BENCHMARK(std_unordered_map);

// The console table, then "ours / peer" for each pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
   void ReportRuns(const std::vector<Run> &runs) override
   {
      ConsoleReporter::ReportRuns(runs);
      for (const Run &run : runs) {
         if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
         }
      }
   }

   void Finalize() override
   {
      ConsoleReporter::Finalize();
      static const std::pair<const char *, const char *> pairs[] = {
          {"MsgFmt_Asprintf_", "Str_Asprintf_"},
          {"MsgFmt_CollectAndFormat", "Str_Asprintf_"},
          {"Dict_GetLong_", "std_unordered_map"},
      };
      printf("\nratio of ours to the peer (time, lower is better):\n");
      for (const auto &[ours, peer] : pairs) {
         auto a = times_.find(ours);
         auto b = times_.find(peer);
         if (a != times_.end() && b != times_.end() && b->second > 0) {
            printf("  %-24s / %-20s %.2f\n", ours, peer, a->second / b->second);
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
