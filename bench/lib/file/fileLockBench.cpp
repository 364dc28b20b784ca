// FileLock lock+unlock (a lock directory and a 512-byte member record per round) against
// flock(2) on the same file.

#include "fileLock.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string scratchFile()
{
   // Shared by the three benchmarks, so they all lock the same path.
   static std::string path;
   if (path.empty()) {
      char tmpl[] = "/tmp/vlkLockBenchXXXXXX";
      path = std::string(mkdtemp(tmpl)) + "/locked";
      // The file must exist beforehand, because BM_PeerFlockExclusive opens it without O_CREAT.
      close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
   }
   return path;
}

void BM_FileLockExclusive(benchmark::State &state)
{
   std::string path = scratchFile();
   for (auto _ : state) {
      FileLockToken *t = FileLock_Lock(path.c_str(), false, 0, nullptr, nullptr);
      // The null test comes first, so a failed lock is never passed to the unlock. A failed unlock
      // also ends the run, before another round tries to take the lock.
      if (t == nullptr || !FileLock_Unlock(t, nullptr, nullptr)) {
         state.SkipWithError("lock failed");
         break;
      }
   }
}
BENCHMARK(BM_FileLockExclusive);

void BM_FileLockShared(benchmark::State &state)
{
   std::string path = scratchFile();
   for (auto _ : state) {
      FileLockToken *t = FileLock_Lock(path.c_str(), true, 0, nullptr, nullptr);
      if (t == nullptr || !FileLock_Unlock(t, nullptr, nullptr)) {
         state.SkipWithError("lock failed");
         break;
      }
   }
}
BENCHMARK(BM_FileLockShared);

void BM_PeerFlockExclusive(benchmark::State &state)
{
   std::string path = scratchFile();
   // Opened once outside the timing; flock ties the lock to this open file, so the same descriptor
   // takes and releases it.
   int fd = open(path.c_str(), O_RDWR);
   for (auto _ : state) {
      flock(fd, LOCK_EX);
      flock(fd, LOCK_UN);
   }
   close(fd);
}
BENCHMARK(BM_PeerFlockExclusive);

} // namespace
