// The leftover scan over 3000 sleeping processes (and ten X server look-alikes on a display out
// of range) in a private PID namespace: Scan is scanEscapedProcesses; Bare is a readdir of /proc
// with a stat of each entry and a read of each process's cmdline, the least the scan must do;
// Pgrep runs "pgrep -x Xorg" as a program over the same /proc. Compare the time per pass:
// Scan/Bare, goal 1.2 or less; Pgrep is the reference of a tool that does the same walk.

#include "escapedProcesses.h"

#include "wardenBenchSystem.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kSleepers = 3000;
constexpr int kLookalikes = 10;
constexpr unsigned kSleeperLifetimeS = 600;

// A child that sleeps until the namespace ends (or ten minutes have passed).
bool StartSleeper()
{
   const pid_t pid = fork();
   if (pid == 0) {
      alarm(kSleeperLifetimeS);
      for (;;) {
         pause();
      }
   }
   return pid > 0;
}

bool StartLookalike()
{
   char program[] = "/usr/lib/xorg/Xorg";
   char display[] = ":999";
   char *argv[] = {program, display, nullptr};
   pid_t pid;
   return posix_spawn(&pid, IDLE_PROCESS, nullptr, nullptr, argv, environ) == 0;
}

size_t BareScan()
{
   size_t bytes = 0;
   DIR *proc = opendir("/proc");
   if (proc == nullptr) {
      return 0;
   }
   char buffer[4096];
   while (struct dirent *e = readdir(proc)) {
      const std::string dir = std::string("/proc/") + e->d_name;
      struct stat st;
      if (stat(dir.c_str(), &st) != 0 || e->d_name[0] < '0' || e->d_name[0] > '9') {
         continue;
      }
      const int fd = open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
         bytes += size_t(n);
      }
      close(fd);
   }
   closedir(proc);
   return bytes;
}

void BM_Scan(benchmark::State &state)
{
   for (auto _ : state) {
      scanEscapedProcesses();
   }
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

void BM_Bare(benchmark::State &state)
{
   for (auto _ : state) {
      benchmark::DoNotOptimize(BareScan());
   }
}
BENCHMARK(BM_Bare)->Unit(benchmark::kMillisecond);

void BM_Pgrep(benchmark::State &state)
{
   char program[] = "pgrep";
   char exact[] = "-x";
   char name[] = "Xorg";
   char *argv[] = {program, exact, name, nullptr};
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
   for (auto _ : state) {
      pid_t pid;
      if (posix_spawnp(&pid, "pgrep", &actions, nullptr, argv, environ) != 0) {
         state.SkipWithError("pgrep");
         break;
      }
      waitpid(pid, nullptr, 0);
   }
   posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_Pgrep)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
   return wardenBench::RunInPrivateMachine([&] {
      for (int i = 0; i < kSleepers; i++) {
         if (!StartSleeper()) {
            perror("fork");
            return 1;
         }
      }
      for (int i = 0; i < kLookalikes; i++) {
         StartLookalike();
      }
      benchmark::Initialize(&argc, argv);
      wardenBench::RatioReporter reporter({{"BM_Scan", "BM_Bare"}, {"BM_Scan", "BM_Pgrep"}});
      benchmark::RunSpecifiedBenchmarks(&reporter);
      benchmark::Shutdown();
      return 0;
   });
}
