// Reads of the defaults file, pointed at a file of the test's own.

#include "hostDef.h"
#include "hostDefInt.h"

#include "stderrLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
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

std::string readAll(const std::string &path)
{
   std::ifstream in(path);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(HostDefTest, WritesCreateTheFileAndKeepOtherEntries)
{
   EXPECT_TRUE(HostDef_SetString("libdir", "/opt/x"));
   EXPECT_EQ("/opt/x", getString("d", "libdir"));
   EXPECT_NE(std::string::npos, readAll(path_).find("libdir = \"/opt/x\""));
   struct stat st;
   ASSERT_EQ(0, stat(path_.c_str(), &st));
   EXPECT_EQ(0644u, st.st_mode & 07777) << "a new defaults file is world-readable, not executable";

   write("# kept comment\nshare.enabled = \"TRUE\"\nother = \"1\"\n");
   EXPECT_TRUE(HostDef_SetBool("share.enabled", false));
   EXPECT_FALSE(HostDef_GetBool(true, "share.enabled"));
   const std::string text = readAll(path_);
   EXPECT_NE(std::string::npos, text.find("# kept comment"));
   EXPECT_NE(std::string::npos, text.find("other = \"1\""));
}

TEST_F(HostDefTest, UnchangedValueNeedsNoWrite)
{
   write("flag = \"TRUE\"\n");
   struct stat before, after;
   ASSERT_EQ(0, stat(path_.c_str(), &before));
   EXPECT_TRUE(HostDef_SetBool("flag", true)) << "nothing changed, nothing written";
   ASSERT_EQ(0, stat(path_.c_str(), &after));
   EXPECT_EQ(before.st_ino, after.st_ino) << "an atomic replace would give the file a new inode";
   EXPECT_TRUE(HostDef_SetBool("flag", false));
   ASSERT_EQ(0, stat(path_.c_str(), &after));
   EXPECT_NE(before.st_ino, after.st_ino) << "a change is written through the atomic replace";
}

TEST_F(HostDefTest, WritesIntoADirectoryFail)
{
   ASSERT_EQ(0, mkdir(path_.c_str(), 0700));
   StderrLog log;
   EXPECT_FALSE(HostDef_SetString("libdir", "/opt/x"));
   EXPECT_FALSE(HostDef_SetBool("flag", true));
   EXPECT_NE(std::string::npos,
             log.text().find("Unable to load dictionary because " + path_ + " is a directory."));
}

TEST_F(HostDefTest, FailedWriteIsReported)
{
   // A path below a regular file loads as missing (empty) and cannot be written, even as root.
   write("a = \"1\"\n");
   const std::string below = path_ + "/config";
   HostDefSetPath(below.c_str());
   StderrLog log;
   EXPECT_FALSE(HostDef_SetString("a", "2"));
   EXPECT_NE(std::string::npos,
             log.text().find("Failed to save value because dictionary write failed."));
   EXPECT_EQ("a = \"1\"\n", readAll(path_));
}

} // namespace
