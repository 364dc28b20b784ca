// Log-file lines per second with the full prefix, against spdlog's basic file sink and a raw
// write(2) of the same bytes; each run appends to a file in a private scratch directory.

#include <cstdlib>
#include "logOutputs.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Times one log line written to a file along three routes: through the logging library, through
// spdlog, and as a ready-made string handed to write. The benchmarks share one scratch directory,
// made on first use, and use separate file names in it. The message is spelled out in both format
// strings and in kLine, so a change of wording must be made in all three places.
constexpr const char *kLine = "connection 42 accepted from 127.0.0.1:5000 after 3 attempts\n";

std::string ScratchDir()
{
   // mkdtemp overwrites the X characters in place, so the template is a writable array; the static
   // keeps later calls on the same directory.
   static std::string dir = [] {
      char tmpl[] = "/tmp/vlkLogBenchXXXXXX";
      return std::string(mkdtemp(tmpl));
   }();
   return dir;
}

void BM_LogFile(benchmark::State &state)
{
   setenv("TMPDIR", ScratchDir().c_str(), 1); // the private log directory goes under it
   Dictionary *params = Dictionary_Create();
   const std::string path = ScratchDir() + "/vlk.log";
   const char *p = path.c_str();
   Dictionary_Set(params, &p, DictTypeString, "log.fileName");
   const int32_t unlimited = 0;
   Dictionary_Set(params, &unlimited, DictTypeInt32, "log.throttleBytesPerSec");
   LogOutput *output = Log_InitWithFileInt(nullptr, params, nullptr, false);
   Dictionary_Free(params);
   if (output == nullptr) {
      state.SkipWithError("no log file");
      return;
   }
   for (auto _ : state) {
      Log("connection %d accepted from %s:%d after %d attempts\n", 42, "127.0.0.1", 5000, 3);
   }
   state.SetItemsProcessed(state.iterations());
   Log_Exit();
}
BENCHMARK(BM_LogFile);

void BM_SpdlogBasicFileSink(benchmark::State &state)
{
   auto logger = spdlog::basic_logger_mt("bench", ScratchDir() + "/spd.log", true);
   for (auto _ : state) {
      logger->info("connection {} accepted from {}:{} after {} attempts", 42, "127.0.0.1", 5000, 3);
   }
   logger->flush();
   // The benchmark library may run this function several times to settle the iteration count, and
   // spdlog throws on a second logger with the same name.
   spdlog::drop("bench");
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogBasicFileSink);

void BM_RawWrite(benchmark::State &state)
{
   // Built before the loop, so the raw route pays nothing for formatting or for reading a clock.
   const std::string line = std::string("2026-01-01T00:00:00.000Z In(05) main ") + kLine;
   const int fd = open((ScratchDir() + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   for (auto _ : state) {
      benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
   }
   close(fd);
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWrite);

} // namespace
