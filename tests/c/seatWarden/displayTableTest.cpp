// The display table: first-in first-out hand-out over the range, numbers given back at the
// back, double and out-of-range frees, exhaustion, numbers other processes hold passed over,
// stand-ins above the range when every free number is held, and the clamping rule as a table;
// the probe of a held display as a table of lock files and a bound abstract name. As root every
// case runs in a network namespace and a /tmp of its own, so that the machine's X servers and the
// cases' names never meet.

#include "displayTable.h"
#include "xDisplayHeld.h"

#include "agentLogLines.h"
#include "preference.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A private network namespace and /tmp for this test process (each case runs in one); false
// when not root.
bool privateDisplayNames()
{
   if (geteuid() != 0) {
      return false;
   }
   EXPECT_EQ(0, unshare(CLONE_NEWNET | CLONE_NEWNS));
   EXPECT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
   EXPECT_EQ(0, mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"));
   return !::testing::Test::HasFailure();
}

// A socket bound to display n's abstract X name, closed with the object.
class AbstractName {
 public:
   explicit AbstractName(int n) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
   {
      struct sockaddr_un address {};
      address.sun_family = AF_UNIX;
      const int length =
          snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "/tmp/.X11-unix/X%d", n);
      const auto size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                               static_cast<size_t>(length));
      EXPECT_EQ(0, bind(fd_, reinterpret_cast<struct sockaddr *>(&address), size));
   }
   ~AbstractName() { close(fd_); }
   AbstractName(const AbstractName &) = delete;
   AbstractName &operator=(const AbstractName &) = delete;

 private:
   int fd_;
};

// An X server's lock text for pid.
std::string lockText(int pid)
{
   char text[16];
   snprintf(text, sizeof text, "%10d\n", pid);
   return text;
}

// The number of a process that has ended and been reaped.
int endedPid()
{
   const pid_t child = fork();
   if (child == 0) {
      _exit(0);
   }
   waitpid(child, nullptr, 0);
   return child;
}

TEST(DisplayTable, NumbersComeBackAtTheBack)
{
   privateDisplayNames();
   AgentLogLines log;
   InitDisplayTable();
   int min = 0;
   int max = 0;
   displayNumberRange(min, max);
   ASSERT_EQ(100, min);
   ASSERT_EQ(159, max);
   EXPECT_EQ(100, allocateDisplayNumber());
   EXPECT_EQ(101, allocateDisplayNumber());
   freeDisplayNumber(100);
   EXPECT_TRUE(log.has("Freed dispaly number: 100."));
   for (int n = 102; n <= 159; n++) {
      ASSERT_EQ(n, allocateDisplayNumber());
   }
   EXPECT_EQ(100, allocateDisplayNumber());
   EXPECT_EQ(-1, allocateDisplayNumber());
   EXPECT_TRUE(log.has("There's no any available display number left."));

   freeDisplayNumber(120);
   freeDisplayNumber(120);
   EXPECT_TRUE(log.has("The display number: 120 was already freed."));
   freeDisplayNumber(99);
   freeDisplayNumber(160);
   freeDisplayNumber(-1);
   EXPECT_EQ(1u, log.count("Invalid display number: 99."));
   EXPECT_EQ(1u, log.count("Invalid display number: 160."));
   EXPECT_EQ(1u, log.count("Invalid display number: -1."));
   EXPECT_EQ(120, allocateDisplayNumber()) << "one copy kept";
   EXPECT_EQ(-1, allocateDisplayNumber());
}

TEST(DisplayTable, NumbersOtherProcessesHoldArePassedOver)
{
   if (!privateDisplayNames()) {
      GTEST_SKIP() << "needs root for its own network namespace and /tmp";
   }
   AgentLogLines log;
   InitDisplayTable();
   while (allocateDisplayNumber() != -1) {
   }
   for (int n : {100, 101, 102, 103}) {
      freeDisplayNumber(n);
   }
   {
      AbstractName squatter(100);
      std::ofstream("/tmp/.X102-lock") << lockText(getpid());
      EXPECT_EQ(101, allocateDisplayNumber());
      EXPECT_EQ(103, allocateDisplayNumber());
      EXPECT_TRUE(log.has("Display number 100 is held by another process: passed over."));
      EXPECT_TRUE(log.has("Display number 102 is held by another process: passed over."));
      // Every free number is held: the free numbers above the range stand in, one for each.
      AbstractName above(160);
      EXPECT_EQ(161, allocateDisplayNumber());
      EXPECT_TRUE(log.has("Every free display number is held by another process: 161 stands in "
                          "for 100."));
      EXPECT_EQ(162, allocateDisplayNumber());
      EXPECT_TRUE(log.has("162 stands in for 102."));
      EXPECT_EQ(-1, allocateDisplayNumber()) << "no more stand-ins than held numbers";
      EXPECT_TRUE(log.has("There's no any available display number left."));
      freeDisplayNumber(163);
      EXPECT_TRUE(log.has("Invalid display number: 163.")) << "no stand-in out";
      freeDisplayNumber(161);
      EXPECT_TRUE(log.has("Freed display number 161, the stand-in for 100."));
      freeDisplayNumber(161);
      EXPECT_EQ(1u, log.count("Invalid display number: 161.")) << "a stand-in comes back once";
   }
   // The squatter's socket is closed: its number is free again, the lock still holds.
   EXPECT_EQ(100, allocateDisplayNumber());
   freeDisplayNumber(162);
   EXPECT_EQ(160, allocateDisplayNumber()) << "102's lock holds; 160 is free again";
   unlink("/tmp/.X102-lock");
   freeDisplayNumber(160);
   EXPECT_EQ(102, allocateDisplayNumber());
   EXPECT_EQ(-1, allocateDisplayNumber());
}

TEST(DisplayTable, NoStandInWhenEveryNumberAboveIsHeldToo)
{
   if (!privateDisplayNames()) {
      GTEST_SKIP() << "needs root for its own network namespace and /tmp";
   }
   AgentLogLines log;
   Preference_DisableUserPreferences();
   Preference_SetFromString("Desktop.displayNumberMin=59533", true);
   Preference_SetFromString("Desktop.displayNumberMax=59534", true);
   InitDisplayTable();
   AbstractName first(59533);
   AbstractName second(59534);
   {
      AbstractName last(kDisplayNumberLimit);
      EXPECT_EQ(-1, allocateDisplayNumber());
      EXPECT_TRUE(log.has("Every free display number is held by another process.\n"));
   }
   EXPECT_EQ(kDisplayNumberLimit, allocateDisplayNumber());
   EXPECT_EQ(-1, allocateDisplayNumber()) << "nothing above the limit";
   freeDisplayNumber(kDisplayNumberLimit);
   EXPECT_EQ(kDisplayNumberLimit, allocateDisplayNumber());
}

TEST(XDisplayHeld, LockFilesAsTheXServerReadsThem)
{
   if (!privateDisplayNames()) {
      GTEST_SKIP() << "needs root for its own network namespace and /tmp";
   }
   const std::string folder = "/tmp/locks";
   ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
   const std::string lock = folder + "/.X100-lock";
   struct Case {
      const char *name;
      std::string text; // written as the lock file unless kind says otherwise
      char kind; // 'f' a file, '-' none, 'l' a link to a stale lock, 'd' a folder, 'p' a pipe
      bool held;
   };
   const Case cases[] = {
       {"no lock", "", '-', false},
       {"a running process", lockText(getpid()), 'f', true},
       {"an ended process", lockText(endedPid()), 'f', false},
       {"process 1", lockText(1), 'f', true},
       {"a short file", "123\n", 'f', false},
       {"an empty file", "", 'f', false},
       {"eleven bytes of no number", "abcdefghij\n", 'f', true},
       {"process 0", lockText(0), 'f', true},
       {"a link to a stale lock", "", 'l', true},
       {"a folder", "", 'd', true},
       {"a pipe", "", 'p', true},
   };
   const std::string stale = folder + "/stale";
   std::ofstream(stale) << lockText(endedPid());
   for (const Case &c : cases) {
      switch (c.kind) {
      case 'f':
         std::ofstream(lock) << c.text;
         break;
      case 'l':
         ASSERT_EQ(0, symlink(stale.c_str(), lock.c_str()));
         break;
      case 'd':
         ASSERT_EQ(0, mkdir(lock.c_str(), 0755));
         break;
      case 'p':
         ASSERT_EQ(0, mkfifo(lock.c_str(), 0644));
         break;
      default:
         break;
      }
      EXPECT_EQ(c.held, xDisplayHeld(100, folder)) << c.name;
      EXPECT_FALSE(xDisplayHeld(101, folder)) << c.name << ": another display";
      if (c.kind == 'd') {
         rmdir(lock.c_str());
      } else {
         unlink(lock.c_str());
      }
   }
}

TEST(XDisplayHeld, ABoundAbstractNameHoldsItsDisplayOnly)
{
   if (!privateDisplayNames()) {
      GTEST_SKIP() << "needs root for its own network namespace and /tmp";
   }
   EXPECT_FALSE(xDisplayHeld(7));
   {
      AbstractName squatter(7);
      EXPECT_TRUE(xDisplayHeld(7));
      EXPECT_FALSE(xDisplayHeld(70));
      EXPECT_FALSE(xDisplayHeld(8));
   }
   EXPECT_FALSE(xDisplayHeld(7));
   // The probe's own bind is gone with its socket: the name can be bound again.
   AbstractName again(7);
}

TEST(DisplayTable, ClampingRule)
{
   struct Case {
      int min, max, clampedMin, clampedMax;
   };
   const Case cases[] = {
       {100, 159, 100, 159},
       {100, 300, 100, 159},
       {200, 100, 100, 159},
       {-5, 10, 0, 10},
       {-5, -1, 100, 159},
       {59536, 60000, 100, 159},
       {59500, 70000, 59500, 59535},
       {59400, 70000, 59400, 59459},
       {5, 5, 5, 5},
       {0, 59, 0, 59},
       {0, 60, 0, 59},
       {-100, 59535, 0, 59},
   };
   for (const Case &c : cases) {
      int min = c.min;
      int max = c.max;
      clampDisplayNumberConfig(min, max);
      EXPECT_EQ(c.clampedMin, min) << c.min << ".." << c.max;
      EXPECT_EQ(c.clampedMax, max) << c.min << ".." << c.max;
   }
}

} // namespace
