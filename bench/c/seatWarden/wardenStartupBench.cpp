// seatWarden's start-up against the IPC test server (tests/c/common/ipcTestServer.py), in the
// private machine of wardenBenchSystem.h; the server's own start is not timed.
// ToPollLoop: from the start of the program to its "Start poll loop." line (the first poll pass
// follows at once). ToClientInfo: to the server's receipt of its client information, beside
// BareClientInfo: the same for ipcClientTool, a program that only connects. Compare the time:
// ToClientInfo/BareClientInfo is what the service's start-up steps (desktop magic, folder,
// leftover scan, display table) add to a bare IPC client's start.

#include "wardenBenchSystem.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *kLog = "/run/seatWardenBench.log";
constexpr const char *kReport = "/run/ipcBench.report";
// What the started programs write on standard error, kept for the error of a failed run.
constexpr const char *kSpawnErrors = "/run/ipcBench.stderr";
constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr int kIterations = 10;

pid_t Spawn(std::vector<std::string> args, int outFd = -1)
{
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(&a[0]);
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
   if (outFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
   } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
   }
   posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kSpawnErrors,
                                    O_WRONLY | O_CREAT | O_APPEND, 0644);
   pid_t pid = -1;
   if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid = -1;
   }
   posix_spawn_file_actions_destroy(&actions);
   return pid;
}

void Stop(pid_t pid, int sig)
{
   if (pid > 0) {
      kill(pid, sig);
      waitpid(pid, nullptr, 0);
   }
}

std::string ReadFile(const char *path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// Polls the file until it holds the text; false after the limit.
bool WaitForText(const char *path, const char *text)
{
   const auto end = Clock::now() + kWaitLimit;
   while (ReadFile(path).find(text) == std::string::npos) {
      if (Clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
   }
   return true;
}

// The IPC test server, ready for one client.
pid_t StartServer()
{
   unlink(kReport);
   int out[2];
   if (pipe2(out, O_CLOEXEC) != 0) {
      return -1;
   }
   const pid_t pid = Spawn({"/usr/bin/python3", VLK_SOURCE_DIR "/tests/c/common/ipcTestServer.py",
                            "--report", kReport},
                           out[1]);
   close(out[1]);
   char line[64] = {};
   struct pollfd p = {out[0], POLLIN, 0};
   const bool ready = poll(&p, 1, 20000) > 0 && read(out[0], line, sizeof line - 1) > 0;
   close(out[0]);
   if (!ready || std::string(line).rfind("READY ", 0) != 0) {
      Stop(pid, SIGKILL);
      return -1;
   }
   return pid;
}

// One timed start of the program: from its start until the file holds the text.
void TimedStarts(benchmark::State &state, const std::vector<std::string> &program,
                 const char *file, const char *text)
{
   for (auto _ : state) {
      unlink(kLog);
      unlink(kSpawnErrors);
      const pid_t server = StartServer();
      if (server < 0) {
         state.SkipWithError("the IPC test server did not start");
         break;
      }
      const auto began = Clock::now();
      const pid_t pid = Spawn(program);
      const bool seen = WaitForText(file, text);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
      Stop(pid, SIGTERM);
      Stop(server, SIGKILL);
      if (!seen) {
         const std::string errors = ReadFile(kSpawnErrors);
         state.SkipWithError(("no \"" + std::string(text) + "\" in " + file + "; errors: " +
                              errors.substr(errors.size() > 2000 ? errors.size() - 2000 : 0))
                                 .c_str());
         break;
      }
   }
}

void BM_ToPollLoop(benchmark::State &state)
{
   TimedStarts(state, {SEAT_WARDEN}, kLog, "Start poll loop.");
}
BENCHMARK(BM_ToPollLoop)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

void BM_ToClientInfo(benchmark::State &state)
{
   TimedStarts(state, {SEAT_WARDEN}, kReport, "clientinfo");
}
BENCHMARK(BM_ToClientInfo)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);

void BM_BareClientInfo(benchmark::State &state)
{
   TimedStarts(state, {IPC_CLIENT_TOOL, "BareClient"}, kReport, "clientinfo");
}
BENCHMARK(BM_BareClientInfo)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
   return wardenBench::RunInPrivateMachine([&] {
      if (system("useradd --system --no-create-home vlkdm && "
                 "useradd --system --no-create-home vlkflarn && "
                 "mkdir -p /var/velkor/orbagent /etc/velkor") != 0) {
         fprintf(stderr, "setting up the accounts failed\n");
         return 1;
      }
      std::ofstream("/etc/velkor/config") << "SeatWarden.log.filename = \"" << kLog << "\"\n";
      benchmark::Initialize(&argc, argv);
      wardenBench::RatioReporter reporter(
          {{"BM_ToClientInfo/iterations:10/manual_time",
            "BM_BareClientInfo/iterations:10/manual_time"},
           {"BM_ToPollLoop/iterations:10/manual_time",
            "BM_BareClientInfo/iterations:10/manual_time"}});
      benchmark::RunSpecifiedBenchmarks(&reporter);
      benchmark::Shutdown();
      return 0;
   });
}
