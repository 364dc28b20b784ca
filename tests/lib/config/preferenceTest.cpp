// The preference store with real layer files in a temporary root: precedence of the six layers,
// recorded defaults, run-time values, disabled user files and the Config_* formatting.

#include "preference.h"
#include "config.h"
#include "logCapture.h"
#include "preferenceInt.h"
#include "utilEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class PreferenceTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/vlkPrefXXXXXX";
      root_ = mkdtemp(tmpl);
      home_ = root_ + "/home";
      Util_OverrideHomeDir(home_.c_str());
      PreferenceSetRoot(root_.c_str());
   }
   void TearDown() override
   {
      Preference_Exit();
      PreferenceSetRoot(nullptr);
      std::string cmd = "rm -rf '" + root_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
   }
   // Writes a layer file below the root (path as the store sees it).
   void write(const std::string &path, const std::string &text)
   {
      std::string full = root_ + path;
      std::string cmd = "mkdir -p \"$(dirname '" + full + "')\"";
      ASSERT_EQ(system(cmd.c_str()), 0);
      std::ofstream(full) << text;
   }

   std::string root_;
   std::string home_;
};

TEST_F(PreferenceTest, HostDefaultsFromEtc)
{
   write("/etc/velkor/config", "Desktop.displayNumberMin = \"100\"\n");
   EXPECT_EQ(Config_GetLong(7, "Desktop.displayNumberMin"), 7) << "before the store exists";
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(Config_GetLong(7, "Desktop.displayNumberMin"), 100);
   EXPECT_EQ(Config_GetLong(7, "Desktop.%s", "displayNumberMin"), 100);
   EXPECT_EQ(Config_GetLong(7, "desktop.DISPLAYNUMBERMIN"), 100);
}

TEST_F(PreferenceTest, SystemReadsSkipTheUserLayers)
{
   write("/etc/velkor/config", "k.plugin = \"/usr/lib/p.so\"\nk.load = \"TRUE\"\n");
   write(home_ + "/.velkor/config", "k.plugin = \"/home/evil.so\"\nk.only = \"mine\"\n");
   write(home_ + "/.velkor/preferences", "k.load = \"FALSE\"\nk.mine = \"TRUE\"\n");
   ASSERT_TRUE(Preference_Init());
   auto sys = [](const char *key) {
      char *v = Preference_GetSystemString("<default>", key);
      std::string out = v != nullptr ? v : "<null>";
      free(v);
      return out;
   };
   EXPECT_EQ(sys("k.plugin"), "/usr/lib/p.so");
   EXPECT_EQ(sys("k.only"), "<default>");
   EXPECT_TRUE(Preference_GetSystemBool(false, "k.load"));
   EXPECT_FALSE(Preference_GetSystemBool(false, "k.mine"));
   char *plain = Preference_GetString(nullptr, "k.plugin");
   EXPECT_STREQ(plain, "/home/evil.so") << "ordinary reads still see the user's files";
   free(plain);
   Preference_SetFromString("k.plugin=/run/p.so", true);
   EXPECT_EQ(sys("k.plugin"), "/run/p.so") << "run-time values are the process's own";
}

TEST_F(PreferenceTest, LayerPrecedence)
{
   const std::string libdir = "/opt/vlk";
   write("/etc/velkor/config",
         "libdir = \"" + libdir +
             "\"\n"
             "k.settings = host\nk.user = host\nk.runtime = host\nk.site = host\n"
             "k.host = host\n");
   write(libdir + "/settings", "k.settings = global\n");
   write(libdir + "/config", "k.settings = site\nk.site = site\nk.host = site\n");
   write(home_ + "/.velkor/config", "k.user = userdefault\nk.site = userdefault\n");
   write(home_ + "/.velkor/preferences", "k.user = userpref\n");
   ASSERT_TRUE(Preference_Init());
   Preference_SetFromString("k.runtime=run", true);
   Preference_SetFromString("k.settings=run", true);
   auto str = [](const char *key) {
      char *v = Config_GetString(nullptr, "%s", key);
      std::string out = v != nullptr ? v : "<null>";
      free(v);
      return out;
   };
   EXPECT_EQ(str("k.settings"), "global");
   EXPECT_EQ(str("k.runtime"), "run");
   EXPECT_EQ(str("k.user"), "userpref");
   EXPECT_EQ(str("k.site"), "userdefault");
   EXPECT_EQ(str("k.host"), "host");
   EXPECT_EQ(str("libdir"), libdir);
   char *dir = PreferenceGetLibDir();
   EXPECT_EQ(std::string(dir), root_ + libdir);
   free(dir);
   Preference_Log();
}

TEST_F(PreferenceTest, RecordedDefaults)
{
   ASSERT_TRUE(Preference_Init());
   EXPECT_TRUE(Config_NotSet("missing.long"));
   EXPECT_EQ(Config_GetLong(5, "missing.long"), 5);
   EXPECT_EQ(Config_GetLong(7, "missing.long"), 5);
   EXPECT_TRUE(Config_NotSet("missing.long"));
   EXPECT_TRUE(Config_GetBool(true, "missing.bool"));
   EXPECT_FALSE(Config_GetBool(false, "missing.bool"));
   char *libdir = Config_GetString(nullptr, "libdir");
   ASSERT_NE(libdir, nullptr);
   EXPECT_STREQ(libdir, "/usr/lib/velkor");
   free(libdir);
   Preference_SetFromString("missing.long=9", false);
   EXPECT_FALSE(Config_NotSet("missing.long"));
   EXPECT_EQ(Config_GetLong(5, "missing.long"), 9);
}

TEST_F(PreferenceTest, BooleanTexts)
{
   write("/etc/velkor/config",
         "b.empty =\nb.yes = yes\nb.on = ON\nb.one = 1\nb.t = t\nb.no = no\nb.off = Off\n"
         "b.zero = 0\nb.f = F\n");
   ASSERT_TRUE(Preference_Init());
   for (const char *k : {"b.empty", "b.yes", "b.on", "b.one", "b.t"}) {
      EXPECT_TRUE(Config_GetBool(false, "%s", k)) << k;
   }
   for (const char *k : {"b.no", "b.off", "b.zero", "b.f"}) {
      EXPECT_FALSE(Config_GetBool(true, "%s", k)) << k;
   }
   EXPECT_TRUE(Config_TriToBool(true, -1));
   EXPECT_FALSE(Config_TriToBool(true, 0));
}

TEST_F(PreferenceTest, DisableUserPreferencesOnlyFromHostDefaults)
{
   write("/etc/velkor/config", "disableUserPreferences = TRUE\n");
   write(home_ + "/.velkor/preferences", "k = user\n");
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(Config_GetLong(3, "k"), 3);
}

TEST_F(PreferenceTest, DisableInAUserFileHasNoEffect)
{
   write(home_ + "/.velkor/config", "disableUserPreferences = TRUE\nk = 4\n");
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(Config_GetLong(3, "k"), 4);
}

TEST_F(PreferenceTest, WithoutUserFiles)
{
   write(home_ + "/.velkor/preferences", "k = 4\n");
   Preference_DisableUserPreferences();
   EXPECT_EQ(Config_GetLong(3, "k"), 3);
}

TEST_F(PreferenceTest, MalformedFileKeepsEarlierEntries)
{
   write("/etc/velkor/config", "a = 1\nthis is not valid\nb = 2\n");
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(Config_GetLong(0, "a"), 1);
   EXPECT_EQ(Config_GetLong(0, "b"), 0);
}

// An absent layer file is one debug line; a file that is there but cannot be read keeps the
// loader's messages and the info line.
TEST_F(PreferenceTest, AnAbsentLayerFileIsOneDebugLine)
{
   write("/etc/velkor/config", "a = 1\nthis is not valid\n");
   LogCapture debug(VLK_LOG_DEBUG);
   ASSERT_TRUE(Preference_Init());
   const std::string lines = debug.lines();
   for (const std::string &absent :
        std::vector<std::string>{"/usr/lib/velkor/settings", "/usr/lib/velkor/config",
                                 home_ + "/.velkor/config", home_ + "/.velkor/preferences"}) {
      SCOPED_TRACE(absent);
      const std::string path = root_ + absent;
      EXPECT_NE(lines.find("PREF Optional preferences file not found at " + path),
                std::string::npos)
          << lines;
      EXPECT_EQ(lines.find("\"" + path + "\""), std::string::npos) << "the loader's message";
   }
   const std::string host = root_ + "/etc/velkor/config";
   EXPECT_NE(lines.find("PREF Optional preferences file not found at " + host), std::string::npos);
   EXPECT_NE(lines.find(host + "\" line 2"), std::string::npos) << lines;
}

TEST_F(PreferenceTest, AbsentLayerFilesWriteNothingAtTheInfoLevel)
{
   LogCapture info;
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(info.lines(), "");
}

TEST_F(PreferenceTest, PathNamesExpand)
{
   write("/etc/velkor/config", "p = \"~/logs\"\n");
   ASSERT_TRUE(Preference_Init());
   char *p = Config_GetPathName(nullptr, "p");
   EXPECT_EQ(std::string(p), home_ + "/logs");
   free(p);
   EXPECT_EQ(Config_GetPathName(nullptr, "none"), nullptr);
}

TEST_F(PreferenceTest, LongNamesAreCut)
{
   ASSERT_TRUE(Preference_Init());
   std::string longName(2000, 'a');
   EXPECT_EQ(Config_GetLong(11, "%s", longName.c_str()), 11);
   EXPECT_EQ(Config_GetLong(12, "%s", longName.substr(0, 1023).c_str()), 11);
}

// The real /etc/velkor/config, seen only inside a private mount namespace over a scratch /etc.
TEST(PreferenceNamespaceTest, ReadsTheRealHostDefaultsPath)
{
   if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "needs root and unshare";
   }
   char tmpl[] = "/tmp/vlkEtcXXXXXX";
   std::string etc = mkdtemp(tmpl);
   ASSERT_EQ(mkdir((etc + "/velkor").c_str(), 0755), 0);
   std::ofstream(etc + "/velkor/config") << "Desktop.displayNumberMin = \"42\"\n";
   char exe[4096];
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   ASSERT_GT(n, 0);
   exe[n] = '\0';
   std::string cmd = "/usr/bin/unshare --mount --propagation private /bin/sh -c \"mount --bind '" +
                     etc + "' /etc && exec '" + std::string(exe) +
                     "' --gtest_filter=PreferenceNamespaceTest.Helper\" >/dev/null 2>&1";
   setenv("VLK_NAMESPACE_HELPER", "1", 1);
   EXPECT_EQ(system(cmd.c_str()), 0);
   unsetenv("VLK_NAMESPACE_HELPER");
   std::string rm = "rm -rf '" + etc + "'";
   EXPECT_EQ(system(rm.c_str()), 0);
}

// Run by the namespace test inside the namespace; does nothing on its own.
TEST(PreferenceNamespaceTest, Helper)
{
   if (getenv("VLK_NAMESPACE_HELPER") == nullptr) {
      GTEST_SKIP();
   }
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(Config_GetLong(0, "Desktop.displayNumberMin"), 42);
   Preference_Exit();
}

TEST(PreferenceDeathTest, StubsStop)
{
   EXPECT_DEATH(Config_SetLong(1, "x"), "NOT_IMPLEMENTED lib/config/configTypeUL");
   EXPECT_DEATH(Config_WriteNoMsg(), "NOT_REACHED lib/config/configUL");
}

} // namespace
