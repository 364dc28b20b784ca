// Replays a fuzz target's seed corpus without libFuzzer: the empty input first, then every
// regular file in the directories (in name order, so that a target keeping state between inputs
// meets them in the same order on every file system) or the files named on the command line,
// each fed once to LLVMFuzzerTestOneInput. A target must stay quiet: any byte it writes to
// standard output or standard error fails the replay, since a fuzzer runs it millions of times.
// What it wrote is shown when it fails, also when it dies (a signal or a sanitizer report).

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
/* Present in sanitizer builds: called before a sanitizer ends the process. */
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

int gCaughtFd = -1;
int gRealErrFd = -1;

/* Copies what the running input wrote to the real standard error; async-signal-safe. */
void showCaught()
{
   if (gCaughtFd < 0 || gRealErrFd < 0) {
      return;
   }
   char buf[4096];
   ssize_t n;
   lseek(gCaughtFd, 0, SEEK_SET);
   while ((n = read(gCaughtFd, buf, sizeof buf)) > 0) {
      if (write(gRealErrFd, buf, static_cast<size_t>(n)) != n) {
         break;
      }
   }
}

void onFatalSignal(int sig)
{
   showCaught();
   signal(sig, SIG_DFL);
   raise(sig);
}

void showCaughtWhenDying()
{
   if (__sanitizer_set_death_callback != nullptr) {
      __sanitizer_set_death_callback(showCaught);
      signal(SIGABRT, onFatalSignal);
      return;
   }
   for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      signal(sig, onFatalSignal);
   }
}

// Runs one input with standard output and error caught; false when the target wrote anything.
bool runQuietly(const std::string &name, const uint8_t *data, size_t size)
{
   FILE *caught = tmpfile();
   if (caught == nullptr) {
      perror("tmpfile");
      return false;
   }
   fprintf(stderr, "%s\n", name.c_str());
   fflush(stdout);
   fflush(stderr);
   int savedOut = dup(STDOUT_FILENO);
   int savedErr = dup(STDERR_FILENO);
   gRealErrFd = savedErr;
   gCaughtFd = fileno(caught);
   dup2(fileno(caught), STDOUT_FILENO);
   dup2(fileno(caught), STDERR_FILENO);
   LLVMFuzzerTestOneInput(data, size);
   std::cout.flush();
   std::cerr.flush();
   fflush(stdout);
   fflush(stderr);
   dup2(savedOut, STDOUT_FILENO);
   dup2(savedErr, STDERR_FILENO);
   gCaughtFd = -1;
   gRealErrFd = -1;
   close(savedOut);
   close(savedErr);
   struct stat st;
   bool quiet = fstat(fileno(caught), &st) == 0 && st.st_size == 0;
   if (!quiet) {
      std::vector<char> head(200, '\0');
      rewind(caught);
      size_t n = fread(head.data(), 1, head.size() - 1, caught);
      fprintf(stderr, "%s: the target wrote %lld bytes, starting:\n%.*s\n", name.c_str(),
              static_cast<long long>(st.st_size), static_cast<int>(n), head.data());
   }
   fclose(caught);
   return quiet;
}

bool replayFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      fprintf(stderr, "cannot read %s\n", path.c_str());
      return false;
   }
   std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   return runQuietly(path, bytes.data(), bytes.size());
}

} // namespace

int main(int argc, char **argv)
{
   showCaughtWhenDying();
   static const uint8_t kNoBytes[1] = {0};
   if (!runQuietly("the empty input", kNoBytes, 0)) {
      return 1;
   }
   int replayed = 0;
   for (int i = 1; i < argc; i++) {
      struct stat st;
      if (stat(argv[i], &st) != 0) {
         fprintf(stderr, "no corpus at %s\n", argv[i]);
         return 1;
      }
      if (!S_ISDIR(st.st_mode)) {
         if (!replayFile(argv[i])) {
            return 1;
         }
         replayed++;
         continue;
      }
      DIR *dir = opendir(argv[i]);
      if (dir == nullptr) {
         return 1;
      }
      std::vector<std::string> paths;
      while (struct dirent *e = readdir(dir)) {
         const std::string path = std::string(argv[i]) + "/" + e->d_name;
         if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            paths.push_back(path);
         }
      }
      closedir(dir);
      std::sort(paths.begin(), paths.end());
      for (const std::string &path : paths) {
         if (!replayFile(path)) {
            return 1;
         }
         replayed++;
      }
   }
   printf("replayed %d inputs and the empty one\n", replayed);
   return replayed > 0 ? 0 : 1;
}
