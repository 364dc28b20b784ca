// CommonUtils system helpers: shell commands (both forms), accounts and ownership, file
// removal, clocks against date(1), the host's domain in a private UTS namespace against
// getent(1), and the distribution from os-release and release files bind into a private /etc.

#include "CommonUtils.h"

#include "agentLogLines.h"
#include "peerCommand.h"
#include "privateSystemDirs.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream(path) << text;
}

class CommonUtilsSystem : public ::testing::Test {
 protected:
   AgentLogLines log_;
   ScratchDir dir_;
};

TEST_F(CommonUtilsSystem, ExecShellWaitsForTheCommandWhenAsked)
{
   const std::string file = dir_ / "done";
   EXPECT_TRUE(CommonUtils::ExecShell("cat /proc/$$/cmdline | tr '\\0' ' ' > " + file + "; exit 3",
                                      true));
   EXPECT_EQ("execshell -c cat /proc/$$/cmdline | tr '\\0' ' ' > " + file + "; exit 3 ",
             ReadFile(file));
   EXPECT_TRUE(log_.has("CommonUtils->ExecShell Command cat /proc/$$/cmdline"));
}

TEST_F(CommonUtilsSystem, ExecShellWithoutWaitLeavesNoZombie)
{
   const std::string file = dir_ / "late";
   const auto started = Clock::now();
   // The command runs far longer than the call may take, even on a loaded machine.
   EXPECT_TRUE(CommonUtils::ExecShell("sleep 2; echo late > " + file, false));
   EXPECT_LT(Clock::now() - started, milliseconds(1000));
   EXPECT_EQ("", ReadFile(file));
   const auto end = Clock::now() + milliseconds(10000);
   while (ReadFile(file).empty() && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(20));
   }
   EXPECT_EQ("late\n", ReadFile(file));
   errno = 0;
   EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "no child is left to reap";
   EXPECT_EQ(ECHILD, errno);
}

TEST_F(CommonUtilsSystem, ExecShellReportsAFailedExecFromTheParent)
{
   const std::string path = getenv("PATH");
   setenv("PATH", "/nonexistent", 1);
   EXPECT_TRUE(CommonUtils::ExecShell("true", true));
   setenv("PATH", path.c_str(), 1);
   EXPECT_TRUE(log_.has("CommonUtils->ExecShell execlp command true failed, error: No such file"));
}

TEST_F(CommonUtilsSystem, ExecShellAppendsTheOutput)
{
   const std::string longLine(3000, 'L');
   const struct {
      std::string command;
      std::string before;
      std::string after;
   } cases[] = {
       {"printf 'a\\nb'", "pre:", "pre:a\nb"},
       {"true", "keep", "keep"},
       {"exit 4", "", ""},
       {"printf '" + longLine + "\\nend\\n'", "", longLine + "\nend\n"},
       {"printf 'x\\000y\\n'", "", "x"},
   };
   for (const auto &c : cases) {
      std::string output = c.before;
      EXPECT_TRUE(CommonUtils::ExecShell(c.command, output));
      EXPECT_EQ(c.after, output) << c.command;
   }
}

TEST_F(CommonUtilsSystem, AccountsAndOwnership)
{
   uint32_t uid = 12345;
   EXPECT_TRUE(CommonUtils::Username2Uid("root", uid));
   EXPECT_EQ(0u, uid);
   EXPECT_TRUE(CommonUtils::Username2Uid("nobody", uid));
   EXPECT_EQ(std::to_string(uid), peerOutputTrimmed("id -u nobody"));
   EXPECT_FALSE(CommonUtils::Username2Uid("vlk-no-such-user", uid));
   EXPECT_TRUE(log_.has("CommonUtils->Username2Uid: User vlk-no-such-user doesn't exist."));

   const std::string file = dir_ / "owned";
   WriteFile(file, "x");
   if (geteuid() == 0) {
      EXPECT_TRUE(CommonUtils::FileChown(file, "nobody"));
      EXPECT_EQ("nobody " + std::to_string(getegid()),
                peerOutputTrimmed("stat -c '%U %g' " + shellQuote(file)));
   }
   EXPECT_FALSE(CommonUtils::FileChown(dir_ / "missing", "nobody"));
   EXPECT_TRUE(log_.has("chown faild, file name: " + (dir_ / "missing") +
                        ", owner name: nobody, error code: 2."));
   EXPECT_FALSE(CommonUtils::FileChown(file, "vlk-no-such-user"));
   EXPECT_TRUE(log_.has("CommonUtils->FileChown: User vlk-no-such-user doesn't exist."));
}

TEST_F(CommonUtilsSystem, RemoveFileAndFileExists)
{
   const std::string file = dir_ / "gone";
   WriteFile(file, "x");
   EXPECT_TRUE(CommonUtils::FileExists(file));
   CommonUtils::RemoveFile(file);
   EXPECT_FALSE(CommonUtils::FileExists(file));
   EXPECT_TRUE(log_.has("CommonUtils->Remove file " + file + " successfully."));
   const size_t before = log_.lines().size();
   CommonUtils::RemoveFile(file);
   EXPECT_EQ(before, log_.lines().size()) << "a missing file is no event";
   const std::string link = dir_ / "dangling";
   ASSERT_EQ(0, symlink("/nonexistent/target", link.c_str()));
   EXPECT_FALSE(CommonUtils::FileExists(link));
   CommonUtils::RemoveFile(link);
   struct stat st;
   EXPECT_NE(0, lstat(link.c_str(), &st)) << "the link itself is removed";
   const std::string sub = dir_ / "dir";
   mkdir(sub.c_str(), 0700);
   CommonUtils::RemoveFile(sub);
   EXPECT_TRUE(log_.has("CommonUtils->RemoveFile: Fail to remove file " + sub));
}

TEST_F(CommonUtilsSystem, ClocksAgreeWithDate)
{
   const int64_t before = int64_t(time(nullptr)) * 1000;
   const int64_t now = CommonUtils::GetClock64();
   EXPECT_GE(now, before);
   EXPECT_LT(now, before + 2000);
   const std::string ours = CommonUtils::GetClockAsReadableStr();
   ASSERT_EQ(15u, ours.size()) << ours;
   for (size_t i = 0; i < ours.size(); i++) {
      EXPECT_TRUE(i == 8 ? ours[i] == '_' : isdigit(static_cast<unsigned char>(ours[i]))) << ours;
   }
   // A loaded machine can start date seconds later: its text lies between ours before and after.
   const std::string theirs = peerOutputTrimmed("date +%Y%m%d_%H%M%S");
   const std::string after = CommonUtils::GetClockAsReadableStr();
   EXPECT_LE(ours, theirs);
   EXPECT_LE(theirs, after);
}

TEST_F(CommonUtilsSystem, ReadableClockHasTurnedWithTheSecond)
{
   // Just after the wall clock's second turns, the text already shows the new second (a coarse
   // clock still reads the old one for up to a tick).
   for (int turn = 0; turn < 3; turn++) {
      struct timespec fine;
      clock_gettime(CLOCK_REALTIME, &fine);
      const time_t last = fine.tv_sec;
      do {
         clock_gettime(CLOCK_REALTIME, &fine);
      } while (fine.tv_sec == last);
      const std::string ours = CommonUtils::GetClockAsReadableStr();
      struct tm local;
      ASSERT_NE(nullptr, localtime_r(&fine.tv_sec, &local));
      char expected[32] = {};
      strftime(expected, sizeof expected, "%Y%m%d_%H%M%S", &local);
      EXPECT_LE(std::string(expected), ours);
   }
}

// The rest runs in a private mount namespace with /etc as an overlay.
class CommonUtilsPrivateEtc : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      if (!EnterPrivateSystemDirs({"/etc"}, &why)) {
         GTEST_SKIP() << why;
      }
   }
   AgentLogLines log_;
};

TEST_F(CommonUtilsPrivateEtc, HostDomainInAPrivateUtsNamespace)
{
   ASSERT_EQ(0, unshare(CLONE_NEWUTS));
   // Only the hosts file answers: nothing leaves the machine.
   WriteFile("/etc/nsswitch.conf", "hosts: files\n");
   const struct {
      const char *host;
      const char *hosts;
      const char *domain;
      bool resolves;
   } cases[] = {
       {"vlkhost", "127.0.1.1 vlkhost.example.test vlkhost\n", "example.test", true},
       {"dotted.name.test", "127.0.1.1 dotted.name.test\n", "dotted.name.test", true},
       {"short", "127.0.1.1 short\n", "short", true},
       {"deep", "127.0.1.1 deep.a.b.c deep\n", "a.b.c", true},
       {"lonely", "127.0.1.1 someoneelse\n", "lonely", false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.host);
      ASSERT_EQ(0, sethostname(c.host, strlen(c.host)));
      WriteFile("/etc/hosts", c.hosts);
      EXPECT_EQ(c.domain, CommonUtils::GetHostDomain());
      const std::string official = peerOutputTrimmed(std::string("getent hosts ") + c.host +
                                                     " | awk '{print $2}'");
      EXPECT_EQ(c.resolves, !official.empty());
      if (c.resolves && official != c.host && official.find('.') != std::string::npos) {
         EXPECT_EQ(official.substr(official.find('.') + 1), c.domain);
      }
   }
   EXPECT_TRUE(log_.has("CommonUtils->GetHostDomain Failed to call gethostbyname_r"));
}

TEST_F(CommonUtilsPrivateEtc, DistributionFromReleaseFilesAndLsbRelease)
{
   ScratchDir bin;
   WriteFile(bin / "lsb_release", "#!/bin/sh\ncat " + (bin / "answer") + "\n");
   chmod((bin / "lsb_release").c_str(), 0755);
   const std::string path = getenv("PATH");
   setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
   const struct {
      const char *osRelease; // null: no file
      const char *releaseFile;
      const char *lsb;
      const char *name;
   } cases[] = {
       {"NAME=\"SLES\"\nID=\"sles\"\n", nullptr, "", "suse"},
       {"ID=opensuse-leap\n", nullptr, "", "suse"},
       {"ID=\"rhel\"\nVERSION_ID=\"9\"\n", nullptr, "", "rhel"},
       {"PRETTY_NAME=\"Debian\"\nID=debian\n", "/etc/redhat-release", "", "debian"},
       {"ID=Ubuntu\n", nullptr, "", "ubuntu"},
       {"VERSION_ID=\"8\"\n", nullptr, "CentOS\n", "centos"},
       {"ID=arch\nID_LIKE=ubuntu\n", nullptr, "Arch\n", ""},
       {"ID=arch\n", "/etc/rocky-release", "", "rocky"},
       {nullptr, "/etc/centos-release", "", "centos"},
       {nullptr, "/etc/redhat-release", "", "rhel"},
       {nullptr, nullptr, "Ubuntu\n", "ubuntu"},
       {"", nullptr, "SUSE\n", "suse"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.osRelease != nullptr ? c.osRelease : "(none)");
      unlink("/etc/os-release");
      for (const char *f : {"/etc/centos-release", "/etc/rocky-release", "/etc/redhat-release"}) {
         unlink(f);
      }
      if (c.osRelease != nullptr) {
         WriteFile("/etc/os-release", c.osRelease);
      }
      if (c.releaseFile != nullptr) {
         WriteFile(c.releaseFile, "release 1\n");
      }
      WriteFile(bin / "answer", c.lsb);
      EXPECT_EQ(c.name, CommonUtils::GetDistribution());
   }
   setenv("PATH", path.c_str(), 1);
   EXPECT_TRUE(log_.has("Can not find the supported distribution from id=arch"));
}

} // namespace
