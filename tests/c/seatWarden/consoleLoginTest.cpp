// Which utmp records count as console logins on a local X display, fields read within their
// fixed sizes.

#include "consoleLogin.h"

#include <gtest/gtest.h>

#include <cstring>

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

} // namespace
