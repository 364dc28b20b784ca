// The launcher's command line: what each option sets, and which check refuses a bad value
// (with its log line) before anything is started.

#include "launcherOptions.h"
#include "ssoType.h"

#include "logCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

LauncherOptions Parse(std::vector<std::string> args)
{
   args.insert(args.begin(), "seatKeeper");
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(&a[0]);
   }
   argv.push_back(nullptr);
   return parseLauncherOptions(static_cast<int>(args.size()), argv.data());
}

TEST(LauncherOptionsTest, EachOptionSetsItsValueAndUnknownOnesAreIgnored)
{
   LogCapture log;
   const LauncherOptions o = Parse({"-x", "/s.sh", "-d", ":100", "-s", "5", "-p", "7", "-q",
                                    "-c", "-g", "-m", "-r", "smartcard"});
   EXPECT_EQ("/s.sh", o.xScriptPath);
   EXPECT_EQ(":100", o.display);
   EXPECT_EQ("5", o.desktopId);
   EXPECT_EQ(7, o.pipeFd);
   EXPECT_TRUE(o.prelaunched);
   EXPECT_FALSE(o.ownGreeter);
   EXPECT_FALSE(o.vdiMode);
   EXPECT_EQ(kSsoSmartcard, o.ssoType);
   for (const char *line :
        {"Parse parameter x_server_script_path: /s.sh\n", "Parse parameter display: :100\n",
         "Parse parameter desktop_id: 5\n", "Parse parameter pipe_fd: 7\n",
         "Parse parameter prelaunched: 1\n", "Parse parameter vlk_greeter: 0\n",
         "Parse parameter vdi_mode: 0\n", "Parse parameter sso_type: smartcard\n"}) {
      EXPECT_NE(std::string::npos, log.lines().find(line)) << line;
   }
   const LauncherOptions defaults = Parse({});
   EXPECT_EQ(-1, defaults.pipeFd);
   EXPECT_FALSE(defaults.prelaunched);
   EXPECT_TRUE(defaults.ownGreeter);
   EXPECT_TRUE(defaults.vdiMode);
   EXPECT_EQ(kSsoNone, defaults.ssoType);
}

TEST(LauncherOptionsTest, SsoTypeNames)
{
   const std::pair<const char *, int> cases[] = {
       {"password", kSsoPassword}, {"doviran", kSsoDoviran}, {"smartcard", kSsoSmartcard},
       {"", kSsoNone},             {"Password", kSsoNone},   {"none", kSsoNone},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.second, mapSsoType(c.first)) << c.first;
   }
}

TEST(LauncherOptionsTest, TheFirstFailingCheckIsLoggedInOrder)
{
   int pipeFds[2];
   ASSERT_EQ(0, pipe(pipeFds));
   const std::string fd = std::to_string(pipeFds[0]);
   struct Case {
      std::vector<std::string> args;
      pid_t parent;
      const char *line; // nullptr: accepted
   };
   const Case cases[] = {
       {{"-d", ":100", "-s", "5", "-x", "/s", "-p", fd}, 2, nullptr},
       {{"-d", "100", "-s", "5", "-x", "/s", "-p", fd}, 2, "Malformed display name: 100.\n"},
       {{"-d", "1:00", "-s", "5", "-x", "/s", "-p", fd}, 2, "Malformed display name: 1:00.\n"},
       {{"-s", "5", "-x", "/s", "-p", fd}, 2, "Malformed display name: .\n"},
       {{"-d", ":", "-s", "5", "-x", "/s", "-p", fd}, 2, "Malformed display name: :.\n"},
       {{"-d", ":1/../2", "-s", "5", "-x", "/s", "-p", fd}, 2, "Malformed display name: "},
       {{"-d", ":1.0", "-s", "5", "-x", "/s", "-p", fd}, 2, "Malformed display name: :1.0.\n"},
       {{"-d", ":1234567890", "-s", "5", "-x", "/s", "-p", fd}, 2, "Malformed display name: "},
       {{"-d", ":100", "-x", "/s", "-p", fd}, 2, "Desktop ID is empty.\n"},
       {{"-d", ":100", "-s", "5x", "-x", "/s", "-p", fd}, 2,
        "Desktop ID is not a decimal number: 5x.\n"},
       {{"-d", ":100", "-s", "99999999999", "-x", "/s", "-p", fd}, 2,
        "Desktop ID is not a decimal number: "},
       {{"-d", ":100", "-s", "5", "-p", fd}, 2, "Xserver script path is empty.\n"},
       {{"-d", ":100", "-s", "5", "-x", "/s", "-p", "abc"}, 2,
        "Pipe fd is not a decimal number: abc.\n"},
       {{"-d", ":100", "-s", "5", "-x", "/s", "-p", "-3"}, 2, "Pipe fd is not a decimal number"},
       {{"-d", ":100", "-s", "5", "-x", "/s"}, 2, "Pipe fd is not available.\n"},
       {{"-d", ":100", "-s", "5", "-x", "/s", "-p", "999"}, 2, "Pipe fd is not available.\n"},
       {{"-d", ":100", "-s", "5", "-x", "/s", "-p", fd}, 1, "Seat Warden seems died, exit.\n"},
       {{"-d", "100", "-s", "", "-x", "/s", "-p", fd}, 1, "Malformed display name: 100.\n"},
   };
   LogCapture log;
   for (const Case &c : cases) {
      log.clear();
      const bool ok = checkLauncherOptions(Parse(c.args), c.parent);
      std::string all;
      for (const std::string &a : c.args) {
         all += a + " ";
      }
      EXPECT_EQ(c.line == nullptr, ok) << all;
      if (c.line != nullptr) {
         EXPECT_NE(std::string::npos, log.lines().find(c.line)) << all << "\n" << log.lines();
      }
   }
   close(pipeFds[0]);
   close(pipeFds[1]);
}

} // namespace
