// Which utmp records count as console logins on a local X display, fields read within their
// fixed sizes.

#include "consoleLogin.h"

#include "scratchDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace {

struct utmpx Record(short type, const char *line, const char *user, const char *host)
{
   struct utmpx r = {};
   r.ut_type = type;
   strncpy(r.ut_line, line, sizeof r.ut_line);
   strncpy(r.ut_user, user, sizeof r.ut_user);
   strncpy(r.ut_host, host, sizeof r.ut_host);
   return r;
}

TEST(ConsoleLogin, Records)
{
   struct Case {
      short type;
      const char *user;
      const char *host;
      int display; // -1: not a console login
   };
   const Case cases[] = {
       {USER_PROCESS, "vlktest", ":0", 0},
       {USER_PROCESS, "vlktest", ":12.0", 12},
       {USER_PROCESS, "vlktest", ":2147483647", 2147483647},
       {DEAD_PROCESS, "vlktest", ":0", -1},
       {LOGIN_PROCESS, "vlktest", ":0", -1},
       {USER_PROCESS, "", ":0", -1},
       {USER_PROCESS, "vlktest", "", -1},
       {USER_PROCESS, "vlktest", ":", -1},
       {USER_PROCESS, "vlktest", ":abc", -1},
       {USER_PROCESS, "vlktest", ":99999999999", -1},
       {USER_PROCESS, "vlktest", ":2147483648", -1},
       {USER_PROCESS, "vlktest", "127.0.0.1:0", -1},
       {USER_PROCESS, "vlktest", ":10.127.0.0.1", -1},
       {USER_PROCESS, "vlktest", "host:0", -1},
   };
   for (const Case &c : cases) {
      ConsoleLogin login;
      const bool is = consoleLoginOf(Record(c.type, "tty7", c.user, c.host), login);
      EXPECT_EQ(c.display >= 0, is) << c.host << " " << c.user;
      if (is) {
         EXPECT_EQ(c.display, login.display) << c.host;
         EXPECT_EQ(c.user, login.user);
         EXPECT_EQ("tty7", login.line);
         EXPECT_EQ(c.host, login.host);
      }
   }
}

TEST(ConsoleLogin, FullFieldsWithoutTheirNul)
{
   struct utmpx r = Record(USER_PROCESS, "", "", "");
   memset(r.ut_user, 'u', sizeof r.ut_user);
   memset(r.ut_line, 'l', sizeof r.ut_line);
   memset(r.ut_host, '7', sizeof r.ut_host);
   r.ut_host[0] = ':';
   ConsoleLogin login;
   EXPECT_FALSE(consoleLoginOf(r, login)) << "a display number of 255 digits does not fit";
   memset(r.ut_host + 2, 'x', sizeof r.ut_host - 2);
   ASSERT_TRUE(consoleLoginOf(r, login));
   EXPECT_EQ(7, login.display);
   EXPECT_EQ(sizeof r.ut_user, login.user.size());
   EXPECT_EQ(sizeof r.ut_line, login.line.size());
   EXPECT_EQ(sizeof r.ut_host, login.host.size());
}

// A process entry of a /proc-like tree: its real uid, environment and command line.
void Process(const ScratchDir &proc, int pid, int uid, const std::string &environ,
             const std::string &cmdline)
{
   const std::string dir = proc / std::to_string(pid);
   mkdir(dir.c_str(), 0755);
   std::ofstream(dir + "/status") << "Name:\tx\nUid:\t" << uid << "\t" << uid << "\t0\t0\n";
   std::ofstream(dir + "/environ", std::ios::binary) << environ;
   std::ofstream(dir + "/cmdline", std::ios::binary) << cmdline;
}

TEST(ConsoleLogin, OnlyRootsSessionOfTheDisplayIsBelieved)
{
   using namespace std::string_literals;
   ScratchDir proc;
   Process(proc, 100, 0, "HOME=/\0DISPLAY=:0\0"s, "lightdm\0--session-child\0"s);
   Process(proc, 101, 0, "DISPLAY=:0.1\0"s, "x\0"s);
   Process(proc, 102, 0, ""s, "/usr/lib/xorg/Xorg\0:0\0-nolisten\0tcp\0"s);
   // What a user's own process can hold: refused however it names the display.
   Process(proc, 200, 1000, "DISPLAY=:0\0"s, "sh\0:0\0"s);
   Process(proc, 201, 0, "DISPLAY=:01\0DISPLAY=localhost:0\0"s, "x\0:0x\0"s);
   Process(proc, 202, 0, "XDISPLAY=:0\0"s, "x\0"s);
   const struct {
      int pid;
      int display;
      bool believed;
   } cases[] = {
       {100, 0, true},  {101, 0, true},   {102, 0, true},  {100, 1, false},
       {200, 0, false}, {201, 0, false},  {202, 0, false}, {300, 0, false},
       {1, 0, false},   {0, 0, false},    {-5, 0, false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.believed, consoleSessionProcess(c.pid, c.display, proc.path()))
          << c.pid << " :" << c.display;
   }
}

} // namespace
