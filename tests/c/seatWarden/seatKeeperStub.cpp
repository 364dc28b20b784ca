// Stand-in for the session launcher, installed at its path inside the tests' private mount
// namespace. It leads a process group of its own with one idle child, and records in
// /run/vlkstub/<pid>.*:
//   argv    its arguments, each ended by a NUL (argv[0] first)
//   fds     one line "<fd> <target>" per descriptor it was started with
//   child   the pid of its child
//   frames  the request frames read from the "-p" descriptor, as read (length and payload)
//   eof     created when that descriptor reached its end or failed
// A command written to /run/vlkstub/<pid>.run is run with "sh -c" by a child in the stub's
// process group (as the launcher's own helpers are), and its exit status is written to
// <pid>.ran. It exits with the status written to /run/vlkstub/<pid>.exit once that file
// appears, ends on SIGTERM (unless /run/vlkstub/ignore-sigterm existed when it started, as a
// launcher busy with its shutdown), and gives up by itself after two minutes. Its standard output
// and error go to /dev/null once recorded, so that it never holds a test runner's pipes.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *kRecordDir = "/run/vlkstub";
constexpr auto kLifetime = std::chrono::minutes(2);
constexpr auto kExitCheck = std::chrono::milliseconds(20);
constexpr size_t kMaxFrameBytes = 1 << 20;

std::string recordPath(const char *kind)
{
   return std::string(kRecordDir) + "/" + std::to_string(getpid()) + "." + kind;
}

void writeRecord(const char *kind, const std::string &content)
{
   const std::string tmp = recordPath(kind) + ".tmp";
   std::ofstream(tmp, std::ios::binary) << content;
   rename(tmp.c_str(), recordPath(kind).c_str());
}

std::string descriptors()
{
   std::string text;
   DIR *dir = opendir("/proc/self/fd");
   if (dir == nullptr) {
      return text;
   }
   const int own = dirfd(dir);
   while (struct dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) {
         continue;
      }
      char target[512] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) {
         strcpy(target, "?");
      }
      text += std::string(e->d_name) + " " + target + "\n";
   }
   closedir(dir);
   return text;
}

bool readAll(int fd, char *buffer, size_t length)
{
   size_t done = 0;
   while (done < length) {
      const ssize_t n = read(fd, buffer + done, length - done);
      if (n <= 0) {
         return false;
      }
      done += size_t(n);
   }
   return true;
}

void readFrames(int fd)
{
   const std::string path = recordPath("frames");
   for (;;) {
      int32_t length = 0;
      if (!readAll(fd, reinterpret_cast<char *>(&length), sizeof length)) {
         break;
      }
      std::vector<char> frame(sizeof length);
      memcpy(frame.data(), &length, sizeof length);
      if (length > 0 && size_t(length) <= kMaxFrameBytes) {
         frame.resize(sizeof length + size_t(length));
         if (!readAll(fd, frame.data() + sizeof length, size_t(length))) {
            break;
         }
      }
      std::ofstream(path, std::ios::binary | std::ios::app).write(frame.data(), frame.size());
      if (length <= 0 || size_t(length) > kMaxFrameBytes) {
         break;
      }
   }
   writeRecord("eof", "");
}

// Runs the command in a child of this process group; its wait status.
int runCommand(const std::string &command)
{
   const pid_t pid = fork();
   if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
      _exit(127);
   }
   int status = -1;
   if (pid > 0) {
      waitpid(pid, &status, 0);
   }
   return status;
}

} // namespace

int main(int argc, char **argv)
{
   setpgid(0, 0);
   mkdir(kRecordDir, 0755);
   const std::string fds = descriptors();
   const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
   dup2(null, STDOUT_FILENO);
   dup2(null, STDERR_FILENO);
   std::string args;
   int pipeFd = -1;
   for (int i = 0; i < argc; i++) {
      args += std::string(argv[i]) + '\0';
      if (std::string(argv[i]) == "-p" && i + 1 < argc) {
         pipeFd = atoi(argv[i + 1]);
      }
   }
   const bool ignoreTerm = access((std::string(kRecordDir) + "/ignore-sigterm").c_str(), F_OK) == 0;
   const pid_t child = fork();
   if (child == 0) {
      sleep(std::chrono::duration_cast<std::chrono::seconds>(kLifetime).count());
      _exit(0);
   }
   if (ignoreTerm) {
      signal(SIGTERM, SIG_IGN);
   }
   writeRecord("child", std::to_string(child));
   writeRecord("fds", fds);
   writeRecord("argv", args);
   if (pipeFd >= 0) {
      std::thread(readFrames, pipeFd).detach();
   }
   const auto end = std::chrono::steady_clock::now() + kLifetime;
   const std::string exitPath = recordPath("exit");
   const std::string runPath = recordPath("run");
   while (std::chrono::steady_clock::now() < end) {
      std::ifstream runFile(runPath);
      if (runFile) {
         const std::string command((std::istreambuf_iterator<char>(runFile)),
                                   std::istreambuf_iterator<char>());
         unlink(runPath.c_str());
         writeRecord("ran", std::to_string(runCommand(command)));
      }
      std::ifstream exitFile(exitPath);
      int status = 0;
      if (exitFile >> status) {
         _exit(status);
      }
      std::this_thread::sleep_for(kExitCheck);
   }
   return 0;
}
