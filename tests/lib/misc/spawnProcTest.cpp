// Spawning: descriptor maps seen by the child through /proc (ls -l /proc/self/fd), reported exec
// failures, detached starts, and the clean child state.

#include "spawnProc.h"
#include "hostinfoProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string tempPath(const std::string &name)
{
   return testing::TempDir() + "spawnProc-" + std::to_string(getpid()) + "-" + name;
}

std::string readFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// "N -> target" lines of ls -l /proc/<pid>/fd.
std::map<int, std::string> parseFdListing(const std::string &listing)
{
   std::map<int, std::string> out;
   std::istringstream in(listing);
   std::string line;
   while (std::getline(in, line)) {
      const size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) {
         continue;
      }
      const size_t numStart = line.rfind(' ', arrow - 1) + 1;
      out[std::stoi(line.substr(numStart, arrow - numStart))] = line.substr(arrow + 4);
   }
   return out;
}

int waitExit(pid_t pid)
{
   int status = 0;
   EXPECT_EQ(pid, waitpid(pid, &status, 0));
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SpawnProcTest, DescriptorMapShownByLs)
{
   const std::string a = tempPath("a");
   const std::string b = tempPath("b");
   const std::string out = tempPath("out");
   const int fdA = open(a.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   const int fdB = open(b.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   const int fdOut = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   // A descriptor without close-on-exec that must not leak into the child.
   const int leak = open("/dev/null", O_RDONLY);
   ASSERT_GE(leak, 0);

   const int fds[] = {fdA, fdOut, 2, fdB};
   char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                   const_cast<char *>("exec ls -l /proc/self/fd"), nullptr};
   pid_t pid = -1;
   ASSERT_EQ(0, SpawnProc_Spawn(argv, nullptr, -1, fds, 4, static_cast<uid_t>(-1),
                                static_cast<gid_t>(-1), false, &pid));
   EXPECT_EQ(0, waitExit(pid));

   const auto fdMap = parseFdListing(readFile(out));
   ASSERT_TRUE(fdMap.count(0) && fdMap.count(1) && fdMap.count(3)) << readFile(out);
   EXPECT_EQ(a, fdMap.at(0));
   EXPECT_EQ(out, fdMap.at(1));
   EXPECT_EQ(b, fdMap.at(3));
   for (const auto &[fd, target] : fdMap) {
      if (fd > 3) {
         // Only ls's own directory handle may be there; neither the report pipe nor the leak.
         EXPECT_NE(std::string::npos, target.find("/fd")) << fd << " -> " << target;
      }
   }
   close(fdA);
   close(fdB);
   close(fdOut);
   close(leak);
   unlink(a.c_str());
   unlink(b.c_str());
   unlink(out.c_str());
}

// {5, 0, 1}: the caller's 5 becomes 0, 0 becomes 1 and 1 becomes 2, none lost on the way.
TEST(SpawnProcTest, RotatedMapKeepsEveryDescriptor)
{
   const std::string names[] = {tempPath("r5"), tempPath("r0"), tempPath("r1")};
   int saved0 = dup(0);
   int saved1 = dup(1);
   int opened[3];
   for (int i = 0; i < 3; i++) {
      opened[i] = open(names[i].c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   }
   ASSERT_EQ(5, dup2(opened[0], 5));
   ASSERT_EQ(0, dup2(opened[1], 0));
   ASSERT_EQ(1, dup2(opened[2], 1));
   const int fds[] = {5, 0, 1};
   // The child's 1 is the caller's 0: the listing lands in the second file.
   char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                   const_cast<char *>("exec ls -l /proc/self/fd"), nullptr};
   pid_t pid = -1;
   const int rc = SpawnProc_Spawn(argv, nullptr, -1, fds, 3, static_cast<uid_t>(-1),
                                  static_cast<gid_t>(-1), false, &pid);
   dup2(saved0, 0);
   dup2(saved1, 1);
   close(saved0);
   close(saved1);
   close(5);
   ASSERT_EQ(0, rc);
   EXPECT_EQ(0, waitExit(pid));
   auto fdMap = parseFdListing(readFile(names[1]));
   EXPECT_EQ(names[0], fdMap[0]);
   EXPECT_EQ(names[1], fdMap[1]);
   EXPECT_EQ(names[2], fdMap[2]);
   for (int i = 0; i < 3; i++) {
      close(opened[i]);
      unlink(names[i].c_str());
   }
}

TEST(SpawnProcTest, ExecFailureIsReported)
{
   char *argv[] = {const_cast<char *>("/nonexistent/program"), nullptr};
   const int fds[] = {0, 1, 2};
   pid_t pid = -1;
   errno = 0;
   EXPECT_EQ(-1, SpawnProc_Spawn(argv, nullptr, -1, fds, 3, static_cast<uid_t>(-1),
                                 static_cast<gid_t>(-1), false, &pid));
   EXPECT_EQ(ENOENT, errno);
   EXPECT_EQ(-1, pid);
   EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)); // the failed child was reaped
   EXPECT_EQ(ECHILD, errno);
}

TEST(SpawnProcTest, BadDescriptorInMapIsReported)
{
   char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
   const int fds[] = {0, 1, 2, 987};
   errno = 0;
   EXPECT_EQ(-1, SpawnProc_Spawn(argv, nullptr, -1, fds, 4, static_cast<uid_t>(-1),
                                 static_cast<gid_t>(-1), false, nullptr));
   EXPECT_EQ(EBADF, errno);
}

TEST(SpawnProcTest, DetachedLeavesNoChildAndSetsCwdEnvAndSession)
{
   const std::string out = tempPath("detached");
   const int fdOut = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   const int dirFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   const int fds[] = {0, fdOut, 2};
   char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                   const_cast<char *>("echo \"$PWD $MARK $(ps -o sid= -p $$) $$\""), nullptr};
   char *envp[] = {const_cast<char *>("MARK=spawned"), const_cast<char *>("PATH=/usr/bin:/bin"),
                   nullptr};
   ASSERT_EQ(0, SpawnProc_Spawn(argv, envp, dirFd, fds, 3, static_cast<uid_t>(-1),
                                static_cast<gid_t>(-1), true, nullptr));
   EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
   EXPECT_EQ(ECHILD, errno);
   std::string text;
   for (int i = 0; i < 500 && text.find('\n') == std::string::npos; i++) {
      usleep(10 * 1000);
      text = readFile(out);
   }
   std::istringstream in(text);
   std::string cwd, mark, sid, pid;
   in >> cwd >> mark >> sid >> pid;
   EXPECT_EQ("/proc", cwd);
   EXPECT_EQ("spawned", mark);
   EXPECT_EQ(pid, sid) << "the new session is led by the program";
   close(fdOut);
   close(dirFd);
   unlink(out.c_str());
}

TEST(SpawnProcTest, InheritFlag)
{
   int p[2];
   ASSERT_EQ(0, SpawnProc_CreatePipe(p));
   EXPECT_EQ(FD_CLOEXEC, fcntl(p[0], F_GETFD) & FD_CLOEXEC);
   EXPECT_EQ(0, SpawnProcInheritFileHandle(p[0], true));
   EXPECT_EQ(0, fcntl(p[0], F_GETFD) & FD_CLOEXEC);
   EXPECT_EQ(0, SpawnProcInheritFileHandle(p[0], false));
   EXPECT_EQ(FD_CLOEXEC, fcntl(p[0], F_GETFD) & FD_CLOEXEC);
   EXPECT_EQ(-1, SpawnProcInheritFileHandle(9999, true));
   close(p[0]);
   close(p[1]);
}

TEST(HostinfoExecuteTest, StatusesAndNullProgram)
{
   EXPECT_EQ(1, Hostinfo_Execute(nullptr, nullptr, true, nullptr, 0));
   char *exit3[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                    const_cast<char *>("exit 3"), nullptr};
   const int status = Hostinfo_Execute("sh", exit3, true, nullptr, 0);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(3, WEXITSTATUS(status));
   char *missing[] = {const_cast<char *>("no-such-program-anywhere"), nullptr};
   const int missingStatus =
       Hostinfo_Execute("no-such-program-anywhere", missing, true, nullptr, 0);
   ASSERT_TRUE(WIFEXITED(missingStatus));
   EXPECT_EQ(127, WEXITSTATUS(missingStatus));
   char *truth[] = {const_cast<char *>("true"), nullptr};
   EXPECT_EQ(0, Hostinfo_Execute("true", truth, false, nullptr, 0));
   int s = 0;
   wait(&s);
}

// The reset runs in a forked child that reports what it sees through its exit status.
TEST(HostinfoResetProcessStateTest, ClosesUnkeptAndResetsSignalsAndTimers)
{
   const int kept = open("/dev/null", O_RDONLY);
   const int dropped = open("/dev/null", O_RDONLY);
   const int high = fcntl(kept, F_DUPFD, 900);
   ASSERT_GE(high, 900);
   const pid_t pid = fork();
   if (pid == 0) {
      signal(SIGUSR1, SIG_IGN);
      struct itimerval t = {};
      t.it_value.tv_sec = 100;
      setitimer(ITIMER_REAL, &t, nullptr);
      struct rlimit lim;
      getrlimit(RLIMIT_AS, &lim);
      lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 1ul << 46 : lim.rlim_max / 2;
      setrlimit(RLIMIT_AS, &lim);
      const int keep[] = {kept, high};
      Hostinfo_ResetProcessState(keep, 2);
      int bad = 0;
      if (fcntl(kept, F_GETFD) == -1 || fcntl(high, F_GETFD) == -1) {
         bad |= 1;
      }
      if (fcntl(dropped, F_GETFD) != -1 || fcntl(0, F_GETFD) == -1) {
         bad |= 2;
      }
      struct sigaction sa;
      sigaction(SIGUSR1, nullptr, &sa);
      if (sa.sa_handler != SIG_DFL) {
         bad |= 4;
      }
      getitimer(ITIMER_REAL, &t);
      if (t.it_value.tv_sec != 0 || t.it_value.tv_usec != 0) {
         bad |= 8;
      }
      getrlimit(RLIMIT_AS, &lim);
      if (lim.rlim_cur != lim.rlim_max) {
         bad |= 16;
      }
      _exit(bad);
   }
   EXPECT_EQ(0, waitExit(pid));
   close(kept);
   close(dropped);
   close(high);
}

} // namespace
