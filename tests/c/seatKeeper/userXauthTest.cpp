// The user's X authority file, written as the user "nobody" into folders made per case: a
// folder of another user, a link, a folder others can write and a link in place of the file are
// all passed over for the next folder; the file is the user's, mode 0600, and xauth reads the
// record from it.

#include "userXauth.h"
#include "xauthFile.h"

#include "caseName.h"
#include "logCapture.h"
#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <grp.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kNobody[] = "nobody";

enum class Folder { kMissing, kOwn, kOtherUsers, kLinkToOwn, kGroupWritable, kFileIsLink };

struct FolderCase {
   const char *what;
   Folder first;
   bool firstUsed;
   const char *logged; // a line that explains why the first folder was passed over
};

void PrintTo(const FolderCase &c, std::ostream *os)
{
   *os << CaseName(c.what);
}

class UserXauthFolders : public ::testing::TestWithParam<FolderCase> {
 protected:
   void SetUp() override
   {
      if (geteuid() != 0) {
         GTEST_SKIP() << "switching to another user needs root";
      }
      std::string why;
      ASSERT_TRUE(lookUpSessionUser(kNobody, &user_, &why)) << why;
      // The user must be able to walk to the folders.
      ASSERT_EQ(0, chmod(scratch_.path().c_str(), 0755));
   }

   void make(Folder setup, const std::string &dir)
   {
      switch (setup) {
      case Folder::kMissing:
         break;
      case Folder::kOwn:
         own(dir, 0700);
         break;
      case Folder::kOtherUsers:
         ASSERT_EQ(0, mkdir(dir.c_str(), 0777));
         ASSERT_EQ(0, chmod(dir.c_str(), 0777));
         break;
      case Folder::kLinkToOwn:
         own(dir + ".real", 0700);
         ASSERT_EQ(0, symlink((dir + ".real").c_str(), dir.c_str()));
         break;
      case Folder::kGroupWritable:
         own(dir, 0770);
         break;
      case Folder::kFileIsLink:
         own(dir, 0700);
         std::ofstream(scratch_ / "victim") << "keep";
         ASSERT_EQ(0, symlink((scratch_ / "victim").c_str(), (dir + "/Xauthority").c_str()));
         break;
      }
   }

   void own(const std::string &dir, mode_t mode)
   {
      ASSERT_EQ(0, mkdir(dir.c_str(), mode));
      ASSERT_EQ(0, chmod(dir.c_str(), mode));
      ASSERT_EQ(0, chown(dir.c_str(), user_.uid, user_.gid));
   }

   ScratchDir scratch_;
   SessionUser user_;
};

TEST_P(UserXauthFolders, TheFirstSafeFolderGetsTheUsersFile)
{
   const FolderCase &c = GetParam();
   const std::string first = scratch_ / "run/user/x";
   const std::string second = scratch_ / "tmp";
   ASSERT_EQ(0, system(("mkdir -p '" + scratch_.path() + "/run/user'").c_str()));
   ASSERT_EQ(0, chmod((scratch_ / "run").c_str(), 0755));
   ASSERT_EQ(0, chmod((scratch_ / "run/user").c_str(), c.first == Folder::kMissing ? 0777 : 0755));
   make(c.first, first);
   own(second, 0700);

   XauthRecord made(":100");
   const std::string record = made.serialized();
   ASSERT_FALSE(record.empty());
   LogCapture log;
   const std::string path = writeUserXauthority(user_, {first, second + "/"}, record);
   const std::string expected = (c.firstUsed ? first : second) + "/Xauthority";
   ASSERT_EQ(expected, path) << c.what << "\n" << log.lines();
   struct stat st;
   ASSERT_EQ(0, lstat(path.c_str(), &st));
   EXPECT_TRUE(S_ISREG(st.st_mode));
   EXPECT_EQ(0600u, st.st_mode & 07777);
   EXPECT_EQ(user_.uid, st.st_uid);
   std::ifstream in(path, std::ios::binary);
   EXPECT_EQ(record,
             std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
   EXPECT_NE(std::string::npos,
             log.lines().find("prepareXauthEnv: Generating xauth to " + expected + "\n"));
   if (c.logged != nullptr) {
      EXPECT_NE(std::string::npos, log.lines().find(c.logged)) << log.lines();
   }
   if (c.first == Folder::kMissing) {
      ASSERT_EQ(0, lstat(first.c_str(), &st));
      EXPECT_EQ(0711u, st.st_mode & 07777);
      EXPECT_EQ(user_.uid, st.st_uid);
   }
   if (c.first == Folder::kFileIsLink) {
      std::ifstream kept(scratch_ / "victim");
      std::string text;
      kept >> text;
      EXPECT_EQ("keep", text);
   }
   const std::string listed = peerOutput("xauth -f " + shellQuote(path) + " list");
   EXPECT_NE(std::string::npos, listed.find("/unix:100  MIT-MAGIC-COOKIE-1  ")) << listed;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserXauthFolders,
    ::testing::Values(FolderCase{"a missing runtime folder is made", Folder::kMissing, true,
                                 nullptr},
                      FolderCase{"the user's own runtime folder", Folder::kOwn, true, nullptr},
                      FolderCase{"another user made it first", Folder::kOtherUsers, false,
                                 "is not the user's own folder, skipped"},
                      FolderCase{"a link to a folder", Folder::kLinkToOwn, false,
                                 "is not the user's own folder, skipped"},
                      FolderCase{"a folder the group can write", Folder::kGroupWritable, false,
                                 "is not the user's own folder, skipped"},
                      FolderCase{"a link in place of the file", Folder::kFileIsLink, false,
                                 "to store xauth cookie: Too many levels of symbolic links\n"}),
    [](const ::testing::TestParamInfo<FolderCase> &param) { return CaseName(param.param.what); });

TEST_F(UserXauthFolders, NoFolderThatWorksGivesNoPath)
{
   const std::string blocked = scratch_ / "root-only";
   ASSERT_EQ(0, mkdir(blocked.c_str(), 0700));
   LogCapture log;
   EXPECT_EQ("", writeUserXauthority(user_, {blocked + "/a", blocked + "/b"}, "x"));
   EXPECT_NE(std::string::npos, log.lines().find("prepareXauthEnv: Failed to create "))
       << log.lines();
}

// The writer runs with the user's groups only: a folder that root's own group may enter, and
// the user may not, is no way in.
TEST_F(UserXauthFolders, RootsGroupsStayBehind)
{
   std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
   getgroups(static_cast<int>(groups.size()), groups.data());
   if (std::find(groups.begin(), groups.end(), 0) == groups.end()) {
      GTEST_SKIP() << "the test process has no supplementary group 0";
   }
   const std::string groupOnly = scratch_ / "group-only";
   ASSERT_EQ(0, mkdir(groupOnly.c_str(), 0770));
   ASSERT_EQ(0, chown(groupOnly.c_str(), 0, 0));
   LogCapture log;
   EXPECT_EQ("", writeUserXauthority(user_, {groupOnly + "/sub"}, "x"));
   EXPECT_NE(std::string::npos, log.lines().find("Failed to create ")) << log.lines();
}

TEST_F(UserXauthFolders, AnEmptyRecordIsNeverWritten)
{
   const std::string dir = scratch_ / "own";
   own(dir, 0700);
   LogCapture log;
   EXPECT_EQ("", writeUserXauthority(user_, {dir}, ""));
   EXPECT_NE(std::string::npos, log.lines().find("No X authority record to write.\n"));
   EXPECT_NE(0, access((dir + "/Xauthority").c_str(), F_OK));
}

TEST(UserXauthTest, AnUnknownUserIsReported)
{
   SessionUser user;
   std::string why;
   EXPECT_FALSE(lookUpSessionUser("vlk-no-such-user-w71", &user, &why));
   EXPECT_EQ("no such user", why);
}

} // namespace
