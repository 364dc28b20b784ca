// The greeter's configuration readers and the link's pure pieces: the install record's line
// rule (255-character lines, the exact line with its newline), the two key files, the listening
// name and the magic comparison.

#include "greeterConfig.h"
#include "greeterLink.h"

#include "logCapture.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(GreeterConfigTest, OnlyTheExactInstallLineCounts)
{
   ScratchDir dir;
   const std::string path = dir / "orbagent-config.txt";
   const std::string longLine(300, 'x');
   const std::pair<std::string, bool> cases[] = {
       {"SCREDIRINST=true\n", true},
       {"A=1\nSCREDIRINST=true\nB=2\n", true},
       {"SCREDIRINST=true", false}, // no newline on the last line
       {"SCREDIRINST=false\n", false},
       {" SCREDIRINST=true\n", false},
       {"SCREDIRINST=true \n", false},
       {"scredirinst=true\n", false},
       // 255 characters, then the line's rest is read as a line of its own.
       {std::string(255, 'y') + "SCREDIRINST=true\n", true},
       {std::string(254, 'y') + "SCREDIRINST=true\n", false},
       {longLine + "\n", false},
       {"", false},
   };
   for (const auto &c : cases) {
      std::ofstream(path, std::ios::binary) << c.first;
      EXPECT_EQ(c.second, greeterIsSmartCardInstalled(path.c_str())) << c.first.substr(0, 40);
   }
   EXPECT_FALSE(greeterIsSmartCardInstalled((dir / "missing").c_str()));
}

TEST(GreeterConfigTest, KeyFilesSetTheirValuesAndLeaveDefaults)
{
   ScratchDir dir;
   const std::string path = dir / "greeter.conf";
   const std::pair<const char *, bool> usernames[] = {
       {"[SSOFailed]\ndefaultUsername=false\n", false},
       {"[SSOFailed]\ndefaultUsername=true\n", true},
       {"[SSOFailed]\ndefaultUsername=maybe\n", false},
       {"[SSOFailed]\nscAuthTimeout=3\n", true},
       {"[Other]\ndefaultUsername=false\n", true},
   };
   for (const auto &c : usernames) {
      std::ofstream(path) << c.first;
      bool flag = true;
      EXPECT_TRUE(greeterLoadConfig(path.c_str(), &flag));
      EXPECT_EQ(c.second, flag) << c.first;
   }
   bool flag = true;
   EXPECT_FALSE(greeterLoadConfig((dir / "missing").c_str(), &flag));
   EXPECT_TRUE(flag);

   std::ofstream(path) << "[SessionChooser]\ndesktopEnvWhitelist=gnome;GNOME;xfce\n";
   std::vector<std::string> list;
   EXPECT_TRUE(greeterLoadPrivateConfig(path.c_str(), &list));
   EXPECT_EQ((std::vector<std::string>{"gnome", "GNOME", "xfce"}), list);
   std::ofstream(path) << "[SessionChooser]\ndesktopEnvWhitelist=\n";
   list.clear();
   EXPECT_TRUE(greeterLoadPrivateConfig(path.c_str(), &list));
   EXPECT_TRUE(list.empty());
   EXPECT_FALSE(greeterLoadPrivateConfig((dir / "missing").c_str(), &list));
}

// The key files are optional: an absent one writes nothing at the info level, one that does not
// parse is an error.
TEST(GreeterConfigTest, AnAbsentKeyFileIsNoError)
{
   ScratchDir dir;
   LogCapture info;
   bool flag = true;
   std::vector<std::string> list;
   EXPECT_FALSE(greeterLoadConfig((dir / "missing").c_str(), &flag));
   EXPECT_FALSE(greeterLoadPrivateConfig((dir / "missing").c_str(), &list));
   EXPECT_EQ(info.lines(), "");
   const std::string path = dir / "broken.conf";
   std::ofstream(path) << "not a key file\n";
   EXPECT_FALSE(greeterLoadConfig(path.c_str(), &flag));
   EXPECT_FALSE(greeterLoadPrivateConfig(path.c_str(), &list));
   const std::string lines = info.lines();
   EXPECT_NE(lines.find("Load greeter config file failed: "), std::string::npos) << lines;
   EXPECT_NE(lines.find("Load greeter private config file failed: "), std::string::npos) << lines;
}

TEST(GreeterLinkTest, ListeningNameAndMagicComparison)
{
   EXPECT_EQ("@vlkgreeter-recver:10", greeterListenName(":10"));
   EXPECT_EQ("@vlkgreeter-recver", greeterListenName(nullptr));
   EXPECT_EQ(107u, greeterListenName(std::string(200, '9').c_str()).size());

   const std::string magic(40, 'M');
   EXPECT_TRUE(greeterMagicMatches(magic, magic));
   EXPECT_FALSE(greeterMagicMatches("", magic));
   EXPECT_FALSE(greeterMagicMatches(magic.substr(0, 39), magic));
   EXPECT_FALSE(greeterMagicMatches(magic + "M", magic));
   EXPECT_FALSE(greeterMagicMatches(std::string(39, 'M') + "N", magic));
}

} // namespace
