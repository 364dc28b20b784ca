// Reads of the defaults file, pointed at a file of the test's own.

#include "hostDef.h"
#include "hostDefInt.h"

#include "stderrLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class HostDefTest : public testing::Test {
 protected:
   void SetUp() override
   {
      path_ = testing::TempDir() + "hostDef-" + std::to_string(getpid());
      HostDefSetPath(path_.c_str());
   }
   void TearDown() override
   {
      HostDefSetPath(nullptr);
      unlink(path_.c_str());
      rmdir(path_.c_str());
   }
   void write(const std::string &text) { std::ofstream(path_) << text; }
   std::string getString(const char *def, const char *name)
   {
      char *s = HostDef_GetString(def, name);
      std::string r = s != nullptr ? s : "<null>";
      free(s);
      return r;
   }
   std::string path_;
};

TEST_F(HostDefTest, ReadsEntries)
{
   write("libdir = \"/opt/velkor/lib\"\nshare.enabled = \"FALSE\"\nflag = \"yes\"\n");
   EXPECT_FALSE(HostDef_GetBool(true, "share.enabled"));
   EXPECT_TRUE(HostDef_GetBool(false, "flag"));
   EXPECT_TRUE(HostDef_GetBool(true, "missing"));
   EXPECT_EQ("/opt/velkor/lib", getString("x", "libdir"));
   EXPECT_EQ("x", getString("x", "missing"));
   EXPECT_EQ("<null>", getString(nullptr, "missing"));
}

TEST_F(HostDefTest, MissingFileGivesDefaultsQuietly)
{
   StderrLog log;
   EXPECT_TRUE(HostDef_GetBool(true, "anything"));
   EXPECT_EQ("d", getString("d", "anything"));
   EXPECT_EQ(std::string::npos, log.text().find("Unable"));
}

TEST_F(HostDefTest, DirectoryGivesDefaultsWithWarning)
{
   ASSERT_EQ(0, mkdir(path_.c_str(), 0700));
   StderrLog log;
   EXPECT_FALSE(HostDef_GetBool(false, "flag"));
   EXPECT_EQ("d", getString("d", "libdir"));
   EXPECT_NE(std::string::npos,
             log.text().find("Unable to load dictionary because " + path_ + " is a directory."));
}

TEST_F(HostDefTest, UnreadableFileGivesDefaultsWithWarning)
{
   write("this line is not a setting\n");
   StderrLog log;
   EXPECT_TRUE(HostDef_GetBool(true, "flag"));
   EXPECT_NE(std::string::npos, log.text().find("Unable to load dictionary file " + path_ + "."));
}

} // namespace
