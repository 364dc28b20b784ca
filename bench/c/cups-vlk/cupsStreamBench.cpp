// A 1 GiB print job streamed from a file to a reading stand-in of the print service over a UNIX
// stream socket: the backend's data pass (poll, 8 KiB reads, DATA frames, its debug lines on
// standard error, here /dev/null) beside a bare 8 KiB read-and-write copy, and socat
// (-u FILE:job UNIX-CONNECT:socket) for reference. The reader takes whatever arrives in 64 KiB
// reads. Goal: Backend at 0.8 or more of Bare's rate (the row's ratioToBare). The Backend row's
// hwmGrowthKiB is how much the process's peak resident size grew during its passes: flat (a
// few KiB at most) whatever the job's size. The job file is sparse, so the disk plays no part.

#include "jobStream.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

extern char **environ;

namespace {

constexpr long long kJobBytes = 1LL << 30;
constexpr size_t kChunkBytes = 8192;
constexpr size_t kReadBytes = 65536;

double gBareRate = 0;
double gBackendRate = 0;

class JobFile {
 public:
   JobFile()
   {
      char name[] = "/tmp/w84CupsBenchXXXXXX";
      dir_ = mkdtemp(name) != nullptr ? name : "";
      path_ = dir_ + "/job";
      const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ok_ = fd >= 0 && ftruncate(fd, kJobBytes) == 0;
      if (fd >= 0) {
         close(fd);
      }
   }
   ~JobFile()
   {
      unlink(path_.c_str());
      unlink(socket().c_str());
      rmdir(dir_.c_str());
   }
   bool ok() const { return ok_; }
   const std::string &path() const { return path_; }
   std::string socket() const { return dir_ + "/sock"; }

 private:
   std::string dir_;
   std::string path_;
   bool ok_ = false;
};

JobFile &Job()
{
   static JobFile job;
   return job;
}

// Reads everything until the end of the connection; the byte count.
long long ReadAll(int fd)
{
   static thread_local char buffer[kReadBytes];
   long long total = 0;
   ssize_t n;
   while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      total += n;
   }
   return total;
}

long long PeakResidentKiB()
{
   std::ifstream status("/proc/self/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) {
         return std::stoll(line.substr(6));
      }
   }
   return 0;
}

void BM_Bare(benchmark::State &state)
{
   if (!Job().ok()) {
      state.SkipWithError("no job file");
      return;
   }
   double seconds = 0;
   for (auto _ : state) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
         state.SkipWithError("socketpair");
         return;
      }
      const auto start = std::chrono::steady_clock::now();
      long long received = 0;
      std::thread reader([&] { received = ReadAll(pair[1]); });
      const int job = open(Job().path().c_str(), O_RDONLY);
      char buffer[kChunkBytes];
      ssize_t n;
      while ((n = read(job, buffer, sizeof buffer)) > 0) {
         if (write(pair[0], buffer, size_t(n)) != n) {
            break;
         }
      }
      close(job);
      close(pair[0]);
      reader.join();
      close(pair[1]);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      benchmark::DoNotOptimize(received);
   }
   state.SetBytesProcessed(state.iterations() * kJobBytes);
   gBareRate = double(state.iterations() * kJobBytes) / seconds;
}

void BM_Backend(benchmark::State &state)
{
   if (!Job().ok()) {
      state.SkipWithError("no job file");
      return;
   }
   // The data pass writes its debug lines to standard error.
   const int savedErr = dup(STDERR_FILENO);
   const int devNull = open("/dev/null", O_WRONLY);
   dup2(devNull, STDERR_FILENO);
   double seconds = 0;
   const long long hwmBefore = PeakResidentKiB();
   for (auto _ : state) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
         state.SkipWithError("socketpair");
         break;
      }
      const auto start = std::chrono::steady_clock::now();
      long long received = 0;
      std::thread reader([&] { received = ReadAll(pair[1]); });
      const int job = open(Job().path().c_str(), O_RDONLY);
      const long long sent = StreamJob({job, pair[0], -1}, DumpFile());
      close(job);
      close(pair[0]);
      reader.join();
      close(pair[1]);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (sent != kJobBytes) {
         state.SkipWithError("the data pass ended early");
         break;
      }
   }
   const long long hwmAfter = PeakResidentKiB();
   dup2(savedErr, STDERR_FILENO);
   close(savedErr);
   close(devNull);
   state.SetBytesProcessed(state.iterations() * kJobBytes);
   gBackendRate = double(state.iterations() * kJobBytes) / seconds;
   state.counters["ratioToBare"] = gBareRate > 0 ? gBackendRate / gBareRate : 0;
   state.counters["hwmGrowthKiB"] = double(hwmAfter - hwmBefore);
}

void BM_Socat(benchmark::State &state)
{
   if (!Job().ok()) {
      state.SkipWithError("no job file");
      return;
   }
   const std::string path = Job().socket();
   double seconds = 0;
   for (auto _ : state) {
      unlink(path.c_str());
      const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) ||
          listen(listener, 1) != 0) {
         state.SkipWithError("listener");
         break;
      }
      const auto start = std::chrono::steady_clock::now();
      long long received = 0;
      std::thread reader([&] {
         const int conn = accept(listener, nullptr, nullptr);
         received = ReadAll(conn);
         close(conn);
      });
      std::string file = "FILE:" + Job().path();
      std::string connect = "UNIX-CONNECT:" + path;
      char *argv[] = {const_cast<char *>("socat"), const_cast<char *>("-u"), &file[0], &connect[0],
                      nullptr};
      pid_t pid;
      int status = -1;
      if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) == 0) {
         waitpid(pid, &status, 0);
      }
      if (status != 0) {
         shutdown(listener, SHUT_RDWR);
      }
      reader.join();
      close(listener);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (status != 0 || received != kJobBytes) {
         state.SkipWithError("socat failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kJobBytes);
   const double rate = double(state.iterations() * kJobBytes) / seconds;
   state.counters["backendToSocat"] = rate > 0 ? gBackendRate / rate : 0;
}

BENCHMARK(BM_Bare)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backend)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Socat)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
