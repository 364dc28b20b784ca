// SessionRecorder_GetUserGroups against the system's own account tools, in a private mount
// namespace whose /etc and /var are overlays: the answer equals `id -Gn USER` joined by ";" for
// root, for a user made with useradd in three groups and for a member of a 2,000-member group
// whose entries exceed the recommended lookup buffers; the single-sign-on name formats as rows.

#include "sessionRecorder.h"

#include "peerCommand.h"
#include "privateSystemDirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class UserGroupsTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      if (!EnterPrivateSystemDirs({"/etc", "/var"}, &why)) {
         GTEST_SKIP() << why;
      }
      ASSERT_EQ(system("mkdir -p /etc/velkor && rm -f /etc/velkor/orbagent-custom.conf"), 0);
   }
   static void Append(const std::string &path, const std::string &line)
   {
      std::ofstream(path, std::ios::app) << line << "\n";
   }
   static void Format(const std::string &text)
   {
      std::ofstream("/etc/velkor/orbagent-custom.conf") << text;
   }
   static std::string IdGroups(const std::string &user)
   {
      return peerOutputTrimmed("id -Gn " + shellQuote(user) + " | tr ' ' ';'");
   }
   // The result and the groups text (empty unless 0).
   static std::pair<int, std::string> Groups(const char *user, const char *domain)
   {
      char *list = nullptr;
      const int rc = SessionRecorder_GetUserGroups(user, domain, &list);
      std::string text = list != nullptr ? list : "";
      free(list);
      return {rc, text};
   }
};

TEST_F(UserGroupsTest, AnswersWhatIdAnswers)
{
   ASSERT_EQ(system("useradd -M -N -g users -G audio,video w75alice"), 0);
   // A member of a very large group, with a passwd entry beyond 1024 bytes.
   std::string members;
   for (int i = 0; i < 2000; i++) {
      members += "w75member" + std::to_string(i) + ",";
   }
   Append("/etc/group", "w75big:x:47501:" + members + "w75bob");
   Append("/etc/group", "w75solo:x:47502:");
   Append("/etc/passwd", "w75bob:x:47503:47502:" + std::string(3000, 'g') + ":/:/bin/false");
   Append("/etc/passwd", "w75carol:x:47504:47502::/:/bin/false");
   for (const char *user : {"root", "w75alice", "w75bob", "w75carol"}) {
      const std::string expected = IdGroups(user);
      ASSERT_FALSE(expected.empty()) << user;
      const auto got = Groups(user, "anything");
      EXPECT_EQ(got.first, SR_RESULT_SUCCESS) << user;
      EXPECT_EQ(got.second, expected) << user;
   }
   EXPECT_EQ(Groups("w75carol", "d").second, "w75solo") << "one group, no trailing ';'";
   EXPECT_EQ(Groups("w75alice", "d").second, "users;audio;video");
}

TEST_F(UserGroupsTest, TheNameFormatDecidesWhichAccountIsLookedUp)
{
   for (const char *name : {"w75dave", "corp+w75dave", "w75dave.corp", "w75dave-[username]"}) {
      Append("/etc/passwd", std::string(name) + ":x:47600:100::/:/bin/false");
   }
   struct Case {
      const char *file; // null: no file
      const char *user;
      int result;
   };
   const Case cases[] = {
       {nullptr, "w75dave", SR_RESULT_SUCCESS},
       {nullptr, "corp+w75dave", SR_RESULT_SUCCESS},
       {"SSOUserFormat=[domain]+[username]\n", "w75dave", SR_RESULT_SUCCESS},
       {"SSOUserFormat=[username].[domain]\n", "w75dave", SR_RESULT_SUCCESS},
       {"# SSOUserFormat=[username].[domain]\nSSOUserFormat=[username]\n", "w75dave",
        SR_RESULT_SUCCESS},
       {"SSOUserFormat =[domain]+[username]\n", "w75dave", SR_RESULT_SUCCESS},
       {"SSOUserFormat=[domain]\n", "w75dave", SR_RESULT_AGENT_QUERY_FAILED},
       {"SSOUserFormat=[username]-[username]\n", "w75dave", SR_RESULT_SUCCESS},
       {"SSOUserFormat=[username].[domain]\r\n", "w75dave", SR_RESULT_AGENT_QUERY_FAILED},
       {"SSOUserFormat=[domain]+[username]\n", "nobody-w75", SR_RESULT_AGENT_QUERY_FAILED},
       // A user name that holds a marker is not rewritten.
       {"SSOUserFormat=[username].corp\n", "w75dave-[username]", SR_RESULT_AGENT_QUERY_FAILED},
   };
   for (const Case &c : cases) {
      if (c.file != nullptr) {
         Format(c.file);
      } else {
         ASSERT_EQ(system("rm -f /etc/velkor/orbagent-custom.conf"), 0);
      }
      const auto got = Groups(c.user, "corp");
      EXPECT_EQ(got.first, c.result) << (c.file != nullptr ? c.file : "(no file)") << c.user;
      if (c.result == SR_RESULT_SUCCESS) {
         EXPECT_EQ(got.second, "users");
      }
   }
}

TEST_F(UserGroupsTest, ArgumentsAreCheckedAndAFilledListIsNotOverwritten)
{
   char *list = nullptr;
   EXPECT_EQ(SessionRecorder_GetUserGroups(nullptr, "d", &list), SR_RESULT_INVALID_ARGUMENT);
   EXPECT_EQ(SessionRecorder_GetUserGroups("root", nullptr, &list), SR_RESULT_INVALID_ARGUMENT);
   EXPECT_EQ(SessionRecorder_GetUserGroups("root", "d", nullptr), SR_RESULT_INVALID_ARGUMENT);
   EXPECT_EQ(list, nullptr);
   char kept[] = "mine";
   list = kept;
   EXPECT_EQ(SessionRecorder_GetUserGroups("root", "d", &list), SR_RESULT_INVALID_ARGUMENT);
   EXPECT_EQ(list, kept);
   EXPECT_STREQ(kept, "mine");
}

} // namespace
