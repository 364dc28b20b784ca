// One 1 KiB pipe frame through PipeConnection (sendMsg then recvMsg on one pipe) beside the same
// frame as a raw write and two raw reads. Compare the time per frame: Ours/Raw, goal 1.2 or less.

#include "PipeConnection.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const std::string kText(1024, 'j');

void BM_PipeFrame_Ours(benchmark::State &state)
{
   int fds[2];
   if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
   }
   PipeConnection conn(fds[0], fds[1]);
   for (auto _ : state) {
      conn.sendMsg(kText);
      benchmark::DoNotOptimize(conn.recvMsg());
   }
}

void BM_PipeFrame_Raw(benchmark::State &state)
{
   int fds[2];
   if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
   }
   char frame[4 + 8192];
   char in[8192];
   for (auto _ : state) {
      const int32_t length = int32_t(kText.size());
      memcpy(frame, &length, 4);
      memcpy(frame + 4, kText.data(), kText.size());
      benchmark::DoNotOptimize(write(fds[1], frame, 4 + kText.size()));
      int32_t got;
      benchmark::DoNotOptimize(read(fds[0], &got, 4));
      benchmark::DoNotOptimize(read(fds[0], in, size_t(got)));
      std::string text(in, size_t(got));
      benchmark::DoNotOptimize(text);
   }
   close(fds[0]);
   close(fds[1]);
}

BENCHMARK(BM_PipeFrame_Ours);
BENCHMARK(BM_PipeFrame_Raw);

} // namespace
