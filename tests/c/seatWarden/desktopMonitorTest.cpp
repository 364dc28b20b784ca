// The console login monitor over utmp records written by pututxline (utmpWriter), and the
// machine-identifier monitor with a stand-in guest-tools command on PATH.

#include "LoginMonitor.h"
#include "MachineIdMonitor.h"

#include "DesktopInstanceMgr.h"
#include "agentLogLines.h"
#include "launcherStub.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace Desktop;

namespace {

class LoginMonitorTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      if (!launcherStub::install(&why)) {
         GTEST_SKIP() << why;
      }
      std::ofstream(LoginMonitor::kUtmpPath).close();
      manager_ = DesktopInstanceMgr::instance();
   }
   void TearDown() override
   {
      launcherStub::emptyManager(manager_, UNMAPPED_CONSOLE_ID);
      for (const pid_t pid : sessions_) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
   }
   // A record of a session process of root's on the display the host names (a process whose
   // environment holds DISPLAY=host), as a display manager writes it.
   void write(const char *type, const char *line, const char *host)
   {
      pid_t pid = 77;
      if (strcmp(type, "USER_PROCESS") == 0) {
         const std::string display = std::string("DISPLAY=") + host;
         char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
         char *envp[] = {const_cast<char *>(display.c_str()), nullptr};
         ASSERT_EQ(0, posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp));
         sessions_.push_back(pid);
      }
      const std::string command = std::string(UTMP_WRITER) + " " + type + " " +
                                  std::to_string(pid) + " " + line + " " + (line + 3) + " root " +
                                  shellQuote(host);
      ASSERT_EQ(0, system(command.c_str())) << command;
   }
   std::vector<pid_t> sessions_;
   AgentLogLines log_;
   DesktopInstanceMgr *manager_ = nullptr;
};

TEST_F(LoginMonitorTest, OnePassAddsTheFirstConsoleAndTracksTheLastLine)
{
   auto monitor = std::make_shared<LoginMonitor>();
   write("USER_PROCESS", "tty7", ":0");
   write("USER_PROCESS", "tty8", ":1");
   monitor->checkConsoleLogin();
   EXPECT_TRUE(log_.has("Add console desktop: :0."));
   EXPECT_TRUE(log_.has("Add console desktop: :1."));
   EXPECT_TRUE(log_.has("addDesktop: desktop 18446744073709551615 already exist."));
   auto console = manager_->getDesktop(UNMAPPED_CONSOLE_ID);
   ASSERT_TRUE(console);
   EXPECT_EQ(0, console->getDisplay());
   EXPECT_EQ("root", console->getUserName());
   EXPECT_EQ("tty8", monitor->trackedLine());

   // While a line is tracked, other logins are not looked at.
   write("USER_PROCESS", "tty9", ":2");
   monitor->checkConsoleLogin();
   EXPECT_FALSE(log_.has("Add console desktop: :2."));

   // A console desktop mapped to an identifier goes under that identifier.
   manager_->eraseDesktop(UNMAPPED_CONSOLE_ID);
   console->setId(7);
   ASSERT_TRUE(manager_->addDesktop(console));
   write("DEAD_PROCESS", "tty8", "");
   monitor->checkConsoleLogin();
   EXPECT_TRUE(log_.has("Console tty8 logout."));
   EXPECT_TRUE(log_.has("Destroy console desktop, id: 7"));
   EXPECT_EQ(DESKTOP_STOPPED, console->getStatus());
   EXPECT_EQ(nullptr, manager_->getDesktop(7));
   EXPECT_TRUE(log_.has("<Notify name=\"DesktopDestroyed\"><DesktopId>7</DesktopId></Notify>"));
   EXPECT_EQ("", monitor->trackedLine());
}

TEST_F(LoginMonitorTest, ALogoutWithoutAConsoleDesktopIsOnlyLogged)
{
   auto monitor = std::make_shared<LoginMonitor>();
   write("USER_PROCESS", "tty7", ":0");
   monitor->checkConsoleLogin();
   manager_->eraseDesktop(UNMAPPED_CONSOLE_ID);
   write("DEAD_PROCESS", "tty7", "");
   monitor->checkConsoleLogin();
   EXPECT_TRUE(log_.has("There is no managed console desktop."));
}

TEST_F(LoginMonitorTest, TheThreadFollowsUtmpChanges)
{
   auto monitor = std::make_shared<LoginMonitor>();
   ASSERT_TRUE(monitor->start());
   EXPECT_FALSE(monitor->start()) << "already running";
   write("USER_PROCESS", "tty7", ":3");
   ASSERT_TRUE(launcherStub::waitFor([&] { return manager_->getConsoleDesktop() != nullptr; }));
   EXPECT_EQ(3, manager_->getConsoleDesktop()->getDisplay());
   write("DEAD_PROCESS", "tty7", "");
   ASSERT_TRUE(launcherStub::waitFor([&] { return manager_->getConsoleDesktop() == nullptr; }));
   monitor->stop();
   EXPECT_FALSE(monitor->running());
}

TEST_F(LoginMonitorTest, WithoutUtmpTheThreadEnds)
{
   unlink(LoginMonitor::kUtmpPath);
   auto monitor = std::make_shared<LoginMonitor>();
   ASSERT_TRUE(monitor->start());
   EXPECT_TRUE(log_.waitFor("Cannot watch '/var/run/utmp', error:", std::chrono::seconds(5)));
   monitor->stop();
}

class MachineIdMonitorTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      const std::string tool = dir_ / "velkor-rpctool";
      std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = machine.id.get ] && echo >> " << callsFile()
                          << " && cat " << idFile() << "\n";
      chmod(tool.c_str(), 0755);
      setId("id-one");
   }
   std::string idFile() const { return dir_ / "id"; }
   std::string callsFile() const { return dir_ / "calls"; }
   size_t queries() const
   {
      std::ifstream in(callsFile());
      return static_cast<size_t>(
          std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
   }
   // Replaced whole (a rename): the monitor's query must never read a file cut short mid-write.
   void setId(const std::string &id)
   {
      const std::string next = idFile() + ".next";
      std::ofstream(next) << id;
      ASSERT_EQ(0, rename(next.c_str(), idFile().c_str()));
   }
   static void path(const std::string &dirs) { setenv("PATH", dirs.c_str(), 1); }

   ScratchDir dir_;
   AgentLogLines log_;
};

TEST_F(MachineIdMonitorTest, ChangesAreReported)
{
   path(dir_.path() + ":/usr/bin:/bin");
   auto monitor = std::make_shared<MachineIdMonitor>(std::chrono::seconds(1));
   ASSERT_TRUE(monitor->start());
   EXPECT_TRUE(monitor->start()) << "already running";
   // The first answer is the baseline; a second one unchanged must report nothing.
   ASSERT_TRUE(launcherStub::waitFor([&] { return queries() >= 2; }));
   EXPECT_FALSE(log_.has("Monitor: machineId changed to"));
   setId("id-two");
   ASSERT_TRUE(log_.waitFor("<Notify name=\"MachineIdChanged\"><MachineId>id-two</MachineId>",
                            std::chrono::seconds(5)));
   EXPECT_TRUE(log_.has("Monitor: machineId changed to id-two"));
   EXPECT_EQ(1u, log_.count("Monitor: machineId changed to"));
   // stop() lets the thread go; it holds the monitor until its last pass, which still logs,
   // so the log collector may only go once the last other owner has let go.
   monitor->stop();
   ASSERT_TRUE(launcherStub::waitFor([&] { return monitor.use_count() == 1; }));
   monitor.reset();
}

TEST_F(MachineIdMonitorTest, WithoutTheCommandNothingStarts)
{
   path("/usr/bin:/bin");
   auto monitor = std::make_shared<MachineIdMonitor>(std::chrono::seconds(1));
   EXPECT_FALSE(monitor->start());
   EXPECT_TRUE(
       log_.has("StartMonitor: Quillkit not installed. Failed to monitor MachineId change."));
   EXPECT_FALSE(monitor->running());
}

} // namespace
