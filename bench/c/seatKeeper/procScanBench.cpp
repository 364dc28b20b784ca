// The webcam monitor's scan of /proc for a holder of the device, over 2000 sleeping processes of
// 50 descriptors each, beside a bare readlink walk of the same descriptors and beside fuser
// (psmisc) asked about the same file. Nobody holds the file, so every scan walks everything.
// Goal: within 1.2x of the readlink walk, faster than fuser.

#include "procScan.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kProcesses = 2000;
constexpr int kDescriptors = 50;
constexpr uid_t kSkippedUid = 65533;

// The sleeping processes and the file nobody holds, made once for the whole program.
class Population {
 public:
   Population()
   {
      char name[] = "/tmp/procScanBenchXXXXXX";
      const int fd = mkstemp(name);
      close(fd);
      file_ = name;
      struct stat st;
      stat(name, &st);
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      for (int i = 0; i < kProcesses; i++) {
         const pid_t pid = fork();
         if (pid == 0) {
            for (int n = 3; n < kDescriptors; n++) {
               open("/dev/null", O_RDONLY);
            }
            execl("/bin/sleep", "sleep", "3600", static_cast<char *>(nullptr));
            _exit(1);
         }
         if (pid > 0) {
            children_.push_back(pid);
         }
      }
      // Every child has replaced itself (its fd folder is full) before the first scan.
      usleep(500 * 1000);
   }
   ~Population()
   {
      for (pid_t pid : children_) {
         kill(pid, SIGKILL);
      }
      for (pid_t pid : children_) {
         waitpid(pid, nullptr, 0);
      }
      unlink(file_.c_str());
   }
   const std::string &file() const { return file_; }
   dev_t dev() const { return dev_; }
   ino_t ino() const { return ino_; }

 private:
   std::string file_;
   dev_t dev_ = 0;
   ino_t ino_ = 0;
   std::vector<pid_t> children_;
};

Population &population()
{
   static Population p;
   return p;
}

bool numeric(const char *name)
{
   return name[0] >= '0' && name[0] <= '9';
}

// The plainest walk: every fd link of every process read and compared with the path.
bool readlinkWalk(const std::string &path)
{
   DIR *proc = opendir("/proc");
   bool found = false;
   char link[4096];
   char target[4096];
   while (const dirent *p = readdir(proc)) {
      if (!numeric(p->d_name)) {
         continue;
      }
      snprintf(link, sizeof link, "/proc/%s/fd", p->d_name);
      DIR *fds = opendir(link);
      if (fds == nullptr) {
         continue;
      }
      while (const dirent *f = readdir(fds)) {
         if (!numeric(f->d_name)) {
            continue;
         }
         snprintf(link, sizeof link, "/proc/%s/fd/%s", p->d_name, f->d_name);
         const ssize_t n = readlink(link, target, sizeof target - 1);
         found |= n > 0 && size_t(n) == path.size() && memcmp(target, path.data(), n) == 0;
      }
      closedir(fds);
   }
   closedir(proc);
   return found;
}

void BM_ScanProc(benchmark::State &state)
{
   Population &p = population();
   for (auto _ : state) {
      benchmark::DoNotOptimize(procHoldsFile("/proc", kSkippedUid, p.dev(), p.ino(), false));
   }
}

void BM_ReadlinkWalk(benchmark::State &state)
{
   Population &p = population();
   for (auto _ : state) {
      benchmark::DoNotOptimize(readlinkWalk(p.file()));
   }
}

void BM_Fuser(benchmark::State &state)
{
   Population &p = population();
   const std::string command = "fuser -s " + p.file();
   for (auto _ : state) {
      benchmark::DoNotOptimize(system(command.c_str()));
   }
}

BENCHMARK(BM_ScanProc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadlinkWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fuser)->Unit(benchmark::kMillisecond);

} // namespace
