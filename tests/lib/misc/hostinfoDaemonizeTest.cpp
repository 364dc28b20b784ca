// Daemons: the started program seen through ps -o pid,ppid,sid,pgid and its PID file; refusals
// before forking; the exec failure reported back with the PID file removed.

#include "hostinfoProcess.h"

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class HostinfoDaemonizeTest : public testing::Test {
 protected:
   void SetUp() override
   {
      dir_ = testing::TempDir() + "daemonize-" + std::to_string(getpid());
      mkdir(dir_.c_str(), 0700);
      pidPath_ = dir_ + "/daemon.pid";
   }
   void TearDown() override
   {
      if (daemonPid_ > 0) {
         kill(daemonPid_, SIGKILL);
      }
      unlink(pidPath_.c_str());
      unlink((dir_ + "/link").c_str());
      rmdir((dir_ + "/sub").c_str());
      rmdir(dir_.c_str());
   }
   std::string readPidFile()
   {
      std::ifstream in(pidPath_);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }

   std::string dir_;
   std::string pidPath_;
   pid_t daemonPid_ = -1;
};

char *const kSleepArgs[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};

TEST_F(HostinfoDaemonizeTest, DaemonDetachesAndWritesPidFile)
{
   ASSERT_TRUE(Hostinfo_Daemonize("/bin/sleep", kSleepArgs, 0, pidPath_.c_str(), nullptr, 0));
   const std::string text = readPidFile();
   ASSERT_FALSE(text.empty());
   EXPECT_EQ('\n', text.back());
   daemonPid_ = std::stoi(text);
   ASSERT_GT(daemonPid_, 0);

   std::istringstream ps(
       peerOutput("ps -o pid=,ppid=,sid=,pgid=,comm= -p " + std::to_string(daemonPid_)));
   long pid = 0, ppid = 0, sid = 0, pgid = 0;
   std::string comm;
   ps >> pid >> ppid >> sid >> pgid >> comm;
   EXPECT_EQ(daemonPid_, pid);
   EXPECT_EQ("sleep", comm);
   EXPECT_NE(getpid(), ppid) << "the daemon is not our child";
   EXPECT_NE(getsid(0), sid) << "the daemon runs in a session of its own";
   EXPECT_EQ(sid, pgid);
   EXPECT_NE(pid, sid) << "the daemon is not a session leader";
   EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));

   const std::string cwd = peerOutput("readlink /proc/" + std::to_string(daemonPid_) + "/cwd");
   EXPECT_EQ("/\n", cwd);
   const std::string in = peerOutput("readlink /proc/" + std::to_string(daemonPid_) + "/fd/0");
   EXPECT_EQ("/dev/null\n", in);
}

TEST_F(HostinfoDaemonizeTest, LockedPidFileRefusesWithoutForking)
{
   const int holder = open(pidPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
   ASSERT_EQ(0, flock(holder, LOCK_EX));
   errno = 0;
   EXPECT_FALSE(Hostinfo_Daemonize("/bin/sleep", kSleepArgs, DaemonizeLockPidFile, pidPath_.c_str(),
                                   nullptr, 0));
   EXPECT_EQ(EWOULDBLOCK, errno);
   EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
   close(holder);
}

TEST_F(HostinfoDaemonizeTest, LockedDaemonKeepsTheLock)
{
   ASSERT_TRUE(Hostinfo_Daemonize("/bin/sleep", kSleepArgs,
                                  DaemonizeLockPidFile | DaemonizeKeepDirectory, pidPath_.c_str(),
                                  nullptr, 0));
   daemonPid_ = std::stoi(readPidFile());
   const int probe = open(pidPath_.c_str(), O_RDONLY | O_CLOEXEC);
   EXPECT_EQ(-1, flock(probe, LOCK_EX | LOCK_NB));
   EXPECT_EQ(EWOULDBLOCK, errno);
   close(probe);
   // A second daemon on the same PID file is refused while the first runs.
   EXPECT_FALSE(Hostinfo_Daemonize("/bin/sleep", kSleepArgs, DaemonizeLockPidFile, pidPath_.c_str(),
                                   nullptr, 0));
}

TEST_F(HostinfoDaemonizeTest, ExecFailureRemovesPidFile)
{
   errno = 0;
   EXPECT_FALSE(
       Hostinfo_Daemonize("/nonexistent/daemon", kSleepArgs, 0, pidPath_.c_str(), nullptr, 0));
   EXPECT_EQ(ENOENT, errno);
   struct stat st;
   EXPECT_NE(0, stat(pidPath_.c_str(), &st));
}

TEST_F(HostinfoDaemonizeTest, PidPathMustBeARegularFileReachedWithoutLinks)
{
   const std::string target = dir_ + "/sub";
   ASSERT_EQ(0, mkdir(target.c_str(), 0700));
   ASSERT_EQ(0, symlink(pidPath_.c_str(), (dir_ + "/link").c_str()));
   errno = 0;
   EXPECT_FALSE(
       Hostinfo_Daemonize("/bin/sleep", kSleepArgs, 0, (dir_ + "/link").c_str(), nullptr, 0));
   EXPECT_EQ(ELOOP, errno);
   struct stat st;
   EXPECT_NE(0, stat(pidPath_.c_str(), &st)) << "nothing was created through the link";
   EXPECT_FALSE(Hostinfo_Daemonize("/bin/sleep", kSleepArgs, 0, target.c_str(), nullptr, 0));
   EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
}

TEST_F(HostinfoDaemonizeTest, KeptDescriptorReachesDaemon)
{
   int p[2];
   ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
   fcntl(p[1], F_SETFD, 0);
   const std::string cmd = "echo started >&" + std::to_string(p[1]);
   char *args[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                   const_cast<char *>(cmd.c_str()), nullptr};
   const int keep[] = {p[1]};
   ASSERT_TRUE(Hostinfo_Daemonize("/bin/sh", args, 0, nullptr, keep, 1));
   close(p[1]);
   char buf[16] = {};
   EXPECT_EQ(8, read(p[0], buf, sizeof buf));
   EXPECT_STREQ("started\n", buf);
   close(p[0]);
}

} // namespace
