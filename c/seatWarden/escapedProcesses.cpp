#include "escapedProcesses.h"

#include "DesktopInstance.h"
#include "agentLog.h"
#include "displayTable.h"
#include "procEntry.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// This C library's pidfd header lacks C linkage markers of its own.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

constexpr const char *kProcRoot = "/proc";
// Enough for every argument an X server is started with; longer command lines are read this far.
constexpr size_t kMaxCmdlineBytes = 256 * 1024;
// A stat line's leading fields fit well within this (the command is at most 15 bytes).
constexpr size_t kMaxStatBytes = 1024;
constexpr size_t kMinXorgProgramBytes = 4;

class Fd {
 public:
   explicit Fd(int fd) : fd_(fd) {}
   ~Fd()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   int get() const { return fd_; }

 private:
   int fd_;
};

// Up to limit bytes of a /proc file; empty when it cannot be read.
std::string ReadProcFile(const std::string &path, size_t limit)
{
   Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
   std::string content;
   if (fd.get() < 0) {
      return content;
   }
   char buffer[4096];
   while (content.size() < limit) {
      const ssize_t n = read(fd.get(), buffer, std::min(sizeof buffer, limit - content.size()));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      content.append(buffer, size_t(n));
   }
   return content;
}

bool AllDigits(const char *name)
{
   if (*name == '\0') {
      return false;
   }
   for (const char *c = name; *c != '\0'; c++) {
      if (*c < '0' || *c > '9') {
         return false;
      }
   }
   return true;
}

// The process behind the pidfd has not ended yet.
bool StillAlive(int pidfd)
{
   struct pollfd p = {pidfd, POLLIN, 0};
   return poll(&p, 1, 0) == 0;
}

// The process groups a scan has killed: their members, handed to init while they die, are not
// escapees of their own.
using KilledGroups = std::set<pid_t>;

// The stat of the entry when it reads, names a process above 1 whose parent is 1 and that is no
// member of a group this scan killed, and the process behind pidfd is still the one the files
// described.
bool IsOrphan(const std::string &dir, int pidfd, const KilledGroups &killed, ProcStat &stat)
{
   const std::string content = ReadProcFile(dir + "/stat", kMaxStatBytes);
   if (!parseProcStat(content, stat) || stat.pid <= 1 || stat.ppid != 1) {
      return false;
   }
   const pid_t group = getpgid(stat.pid);
   return (group <= 0 || killed.count(group) == 0) && StillAlive(pidfd);
}

void ExamineXServer(const std::string &dir, std::string_view cmdline, size_t pos, int pidfd,
                    const KilledGroups &killed, int min, int max)
{
   LogTrace("Xorg found.\n");
   std::string_view field;
   while (nextCmdlineField(cmdline, pos, field)) {
      const std::string text(field);
      LogTrace("Iterate on field(%s) of cmdline.\n", text.c_str());
      int display = 0;
      if (!displayArgument(field, display) || display < min || display > max) {
         continue;
      }
      ProcStat stat;
      if (!IsOrphan(dir, pidfd, killed, stat)) {
         continue;
      }
      LogInfo("Escaped X Server found, display: %s, pid: %d, comm: %s, state: %c, ppid: %d\n",
              text.c_str(), stat.pid, stat.comm.c_str(), stat.state, stat.ppid);
      if (pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) != 0) {
         LogError("%s: Failed to kill %d: %s\n", "scanEscapedProcesses", stat.pid, strerror(errno));
      }
      return;
   }
}

// Whether the process runs the installed launcher (or its file replaced since it started): a
// name in argv[0] proves nothing, any process may choose it.
bool RunsTheLauncher(const std::string &dir)
{
   char target[PATH_MAX];
   const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
   if (n < 0) {
      return false;
   }
   const std::string exe(target, static_cast<size_t>(n));
   return exe == Desktop::kSeatKeeperPath ||
          exe == std::string(Desktop::kSeatKeeperPath) + " (deleted)";
}

void ExamineLauncher(const std::string &dir, const std::string &program, int pidfd,
                     KilledGroups &killed)
{
   LogTrace("seatKeeper found.\n");
   if (!RunsTheLauncher(dir)) {
      LogTrace("%s does not run %s.\n", dir.c_str(), Desktop::kSeatKeeperPath);
      return;
   }
   ProcStat stat;
   if (!IsOrphan(dir, pidfd, killed, stat)) {
      return;
   }
   LogInfo("Escaped seatKeeper found, display: %s, pid: %d, comm: %s, state: %c, ppid: %d\n",
           program.c_str(), stat.pid, stat.comm.c_str(), stat.state, stat.ppid);
   // The launcher leads its own process group; the pid is still held by the pidfd, so the
   // group is the launcher's.
   if (kill(-stat.pid, SIGKILL) == 0) {
      killed.insert(stat.pid);
   } else if (pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) != 0) {
      LogError("%s: Failed to kill %d: %s\n", "scanEscapedProcesses", stat.pid, strerror(errno));
   }
}

enum class Kind { None, XServer, Launcher };

// What the program name makes of a process.
Kind KindOf(std::string_view cmdline, size_t &pos, std::string_view &program)
{
   pos = 0;
   if (!nextCmdlineField(cmdline, pos, program)) {
      return Kind::None;
   }
   if (program.size() >= kMinXorgProgramBytes && program.find("Xorg") != std::string_view::npos) {
      return Kind::XServer;
   }
   return program.find("seatKeeper") != std::string_view::npos ? Kind::Launcher : Kind::None;
}

void ExamineEntry(const char *name, uid_t user, int min, int max, KilledGroups &killed)
{
   const std::string dir = std::string(kProcRoot) + "/" + name;
   LogTrace("Iterating on %s\n", dir.c_str());
   struct stat st;
   if (stat(dir.c_str(), &st) != 0 || st.st_uid != user || !AllDigits(name)) {
      return;
   }
   const long pid = strtol(name, nullptr, 10);
   if (pid <= 1 || pid > INT32_MAX) {
      return;
   }
   // Most processes are neither: they are passed over on their command line alone. The checks
   // that decide are made again once the process is held by its pidfd.
   const std::string cmdlinePath = dir + "/cmdline";
   size_t pos = 0;
   std::string_view program;
   const std::string glance = ReadProcFile(cmdlinePath, kMaxCmdlineBytes);
   if (KindOf(glance, pos, program) == Kind::None) {
      return;
   }
   Fd pidfd(pidfd_open(static_cast<pid_t>(pid), 0));
   if (pidfd.get() < 0) {
      return;
   }
   const std::string cmdline = ReadProcFile(cmdlinePath, kMaxCmdlineBytes);
   switch (KindOf(cmdline, pos, program)) {
   case Kind::XServer:
      ExamineXServer(dir, cmdline, pos, pidfd.get(), killed, min, max);
      break;
   case Kind::Launcher:
      ExamineLauncher(dir, std::string(program), pidfd.get(), killed);
      break;
   case Kind::None:
      break;
   }
}

struct DirCloser {
   void operator()(DIR *d) const { closedir(d); }
};

} // namespace

void scanEscapedProcesses()
{
   int min = 0;
   int max = 0;
   displayNumberRange(min, max);
   std::unique_ptr<DIR, DirCloser> proc(opendir(kProcRoot));
   if (!proc) {
      LogError("%s: Failed to open %s: %s\n", "scanEscapedProcesses", kProcRoot, strerror(errno));
      return;
   }
   const uid_t user = getuid();
   KilledGroups killed;
   while (struct dirent *entry = readdir(proc.get())) {
      ExamineEntry(entry->d_name, user, min, max, killed);
   }
}
