// Lines per second into a log file, 1-8 threads: the framework's file writer written directly
// and batched, beside spdlog's synchronous and asynchronous rotating file sinks and the runtime's
// Log, all on the same line. Compare items_per_second: Batch / SpdlogAsync, goal 0.5 or more.
// Allocations per line: run one case under heaptrack with two iteration counts, e.g.
//   heaptrack bench_frameworkLogging --benchmark_filter='Log_Batch/threads:1' ...

#include "FileWriter.h"
#include "LogDefault.h"
#include "Logger.h"
#include "LoggerManager.h"
#include "logOutputs.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

namespace {

std::string ScratchDir()
{
   static std::string dir = [] {
      char name[] = "/tmp/vlkFrameworkLogBenchXXXXXX";
      return std::string(mkdtemp(name));
   }();
   return dir;
}

// A started logger with one file writer in the scratch folder (64 MB files, two kept).
RCPtr<Logger> FileLogger(const char *name, bool batched)
{
   RCPtr<Logger> logger = LoggerManager::CreateLogger(name, name, false);
   RCPtr<LogWriter> writer = logger->CreateWriter(kFileWriter);
   writer->SetSetting("folderPath", ScratchDir().c_str());
   writer->SetSetting("maxFileSizeMB", "64");
   writer->SetSetting("maxRollingFiles", "2");
   writer->SetBatchMode(batched);
   logger->Start();
   return logger;
}

void Run(benchmark::State &state, const RCPtr<Logger> &logger)
{
   for (auto _ : state) {
      LogTo(logger, "void Connection::Accept(int)", kLogInfo,
            "connection %d accepted from %s:%d after %d attempts", 42, "127.0.0.1", 5000, 3);
   }
   state.SetItemsProcessed(state.iterations());
}

void Log_Direct(benchmark::State &state)
{
   static RCPtr<Logger> logger = FileLogger("Direct", false);
   Run(state, logger);
}
BENCHMARK(Log_Direct)->ThreadRange(1, 8)->UseRealTime();

void Log_Batch(benchmark::State &state)
{
   static RCPtr<Logger> logger = FileLogger("Batch", true);
   Run(state, logger);
}
BENCHMARK(Log_Batch)->ThreadRange(1, 8)->UseRealTime();

std::shared_ptr<spdlog::logger> Spdlog(bool async)
{
   const std::string path = ScratchDir() + (async ? "/spdAsync.log" : "/spdSync.log");
   if (async) {
      return spdlog::rotating_logger_mt<spdlog::async_factory>("async", path, 64 << 20, 2);
   }
   return spdlog::rotating_logger_mt("sync", path, 64 << 20, 2);
}

void Log_SpdlogSync(benchmark::State &state)
{
   static std::shared_ptr<spdlog::logger> logger = Spdlog(false);
   for (auto _ : state) {
      logger->info("connection {} accepted from {}:{} after {} attempts", 42, "127.0.0.1", 5000, 3);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Log_SpdlogSync)->ThreadRange(1, 8)->UseRealTime();

void Log_SpdlogAsync(benchmark::State &state)
{
   static std::shared_ptr<spdlog::logger> logger = Spdlog(true);
   for (auto _ : state) {
      logger->info("connection {} accepted from {}:{} after {} attempts", 42, "127.0.0.1", 5000, 3);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Log_SpdlogAsync)->ThreadRange(1, 8)->UseRealTime();

void Log_Runtime(benchmark::State &state)
{
   static bool ready = [] {
      setenv("TMPDIR", ScratchDir().c_str(), 1);
      Dictionary *params = Dictionary_Create();
      const std::string path = ScratchDir() + "/runtime.log";
      const char *p = path.c_str();
      Dictionary_Set(params, &p, DictTypeString, "log.fileName");
      const int32_t unlimited = 0;
      Dictionary_Set(params, &unlimited, DictTypeInt32, "log.throttleBytesPerSec");
      LogOutput *output = Log_InitWithFileInt(nullptr, params, nullptr, false);
      Dictionary_Free(params);
      return output != nullptr;
   }();
   if (!ready) {
      state.SkipWithError("no log file");
      return;
   }
   for (auto _ : state) {
      Log("connection %d accepted from %s:%d after %d attempts\n", 42, "127.0.0.1", 5000, 3);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Log_Runtime)->ThreadRange(1, 8)->UseRealTime();

} // namespace
