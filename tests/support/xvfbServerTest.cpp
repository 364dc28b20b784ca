// The test support's own promises: an Xvfb that serves its display, ends in bounded time even
// when it does not answer SIGTERM, and dies with its test process; a hang report that prints the
// threads' backtraces only when the time limit passes.

#include "hangReport.h"
#include "peerCommand.h"
#include "xvfbServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whether the process is gone (or only a zombie nobody has reaped yet).
bool gone(pid_t pid)
{
   std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
   std::string text;
   if (!std::getline(stat, text)) {
      return true;
   }
   const size_t close = text.rfind(')');
   return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool goneWithin(pid_t pid, std::chrono::milliseconds limit)
{
   const auto end = Clock::now() + limit;
   while (!gone(pid)) {
      if (Clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(20ms);
   }
   return true;
}

// Everything written to stderr while `run` runs.
template <class Run> std::string stderrOf(Run run)
{
   char path[] = "/tmp/vlkHangReportXXXXXX";
   const int fd = mkstemp(path);
   EXPECT_GE(fd, 0);
   fflush(stderr);
   const int saved = dup(2);
   dup2(fd, 2);
   run();
   fflush(stderr);
   dup2(saved, 2);
   close(saved);
   close(fd);
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   unlink(path);
   return text.str();
}

TEST(XvfbServerTest, ServesItsDisplay)
{
   XvfbServer x;
   ASSERT_FALSE(x.display().empty());
   EXPECT_NE(peerOutput("xdpyinfo -display " + x.display() + " 2>/dev/null")
                 .find("name of display:    " + x.display()),
             std::string::npos);
}

TEST(XvfbServerTest, AServerThatIgnoresSigtermIsKilledAfterTheStopTime)
{
   std::optional<XvfbServer> x(std::in_place);
   ASSERT_FALSE(x->display().empty());
   const pid_t pid = x->pid();
   // A stopped process keeps SIGTERM pending; only SIGKILL ends it.
   ASSERT_EQ(kill(pid, SIGSTOP), 0);
   const auto start = Clock::now();
   x.reset();
   const auto took = Clock::now() - start;
   EXPECT_GE(took, std::chrono::milliseconds(XvfbServer::kStopTimeoutMs));
   EXPECT_LT(took, std::chrono::milliseconds(XvfbServer::kStopTimeoutMs) + 10s);
   EXPECT_TRUE(gone(pid));
}

TEST(XvfbServerTest, DiesWithItsTestProcess)
{
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   const pid_t child = fork();
   if (child == 0) {
      close(fds[0]);
      XvfbServer x;
      const pid_t server = x.display().empty() ? -1 : x.pid();
      (void)!write(fds[1], &server, sizeof server);
      _exit(0);
   }
   close(fds[1]);
   pid_t server = -1;
   ASSERT_EQ(read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
   close(fds[0]);
   ASSERT_GT(server, 0);
   int status;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(goneWithin(server, 10s));
}

TEST(HangReportTest, PrintsTheThreadsOnlyAfterTheLimit)
{
   const std::string quiet = stderrOf([] { HangReport report({}, 60s); });
   EXPECT_EQ(quiet, "");
   const std::string loud = stderrOf([] {
      HangReport report({}, 1s);
      std::this_thread::sleep_for(1500ms);
   });
   EXPECT_NE(loud.find("HangReport: still running after 1 s; the threads of process " +
                       std::to_string(getpid())),
             std::string::npos)
       << loud;
   EXPECT_NE(loud.find("PrintsTheThreadsOnlyAfterTheLimit"), std::string::npos) << loud;
}

} // namespace
