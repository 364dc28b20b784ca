// The recorder's reading of the agent's configuration files: the session-mode and IPv6 scans and
// the single-sign-on name format with the full login name it gives.

#include "recorderConfig.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(AgentConfigScans, LinesThatBeginWithTheKeyDecide)
{
   struct Case {
      const char *text;
      bool multiSession;
      bool ipv6;
   };
   const Case cases[] = {
       {"", false, false},
       {"OTHER=1\n", false, false},
       {"SINGLETON_MODE=true\n", false, false},
       {"SINGLETON_MODE=false\n", true, false},
       {"SINGLETON_MODE\n", true, false},
       {"SINGLETON_MODE=TRUE\n", true, false},
       {"SINGLETON_MODE=true\nSINGLETON_MODE=false\n", true, false},
       {"SINGLETON_MODE=false\nSINGLETON_MODE=true\n", true, false},
       {" SINGLETON_MODE=false\n", false, false},
       {"#SINGLETON_MODE=false\n", false, false},
       {"SINGLETON_MODE=truex\n", false, false},
       {"USE_IPV6=true\n", false, true},
       {"USE_IPV6=true\r\n", false, true},
       {"#USE_IPV6=true\n", false, false},
       {"USE_IPV6=false\n", false, false},
       {"USE_IPV6 = true\n", false, false},
       {"X=1\nUSE_IPV6=false\nUSE_IPV6=true", false, true},
   };
   for (const Case &c : cases) {
      bool multi = false;
      bool ipv6 = false;
      std::istringstream a(c.text);
      recorderConfig::ScanMultipleSession(a, multi);
      std::istringstream b(c.text);
      recorderConfig::ScanIPv6(b, ipv6);
      EXPECT_EQ(multi, c.multiSession) << c.text;
      EXPECT_EQ(ipv6, c.ipv6) << c.text;
   }
}

TEST(AgentConfigScans, AMissingFileLeavesTheFlags)
{
   bool multi = false;
   bool ipv6 = true;
   recorderConfig::ReadAgentConfig("/nonexistent/w75/orbagent-config.txt", multi, ipv6);
   EXPECT_FALSE(multi);
   EXPECT_TRUE(ipv6);
}

TEST(SsoUserFormat, TheFirstFormatLineGivesTheLoginName)
{
   struct Case {
      const char *file;
      const char *user;
      const char *domain;
      const char *full;
   };
   const Case cases[] = {
       {"", "alice", "corp", "alice"},
       {"SSOUserFormat=[domain]+[username]\n", "alice", "corp", "corp+alice"},
       {"SSOUserFormat=[username].[domain]\n", "alice", "corp", "alice.corp"},
       {"  \tSSOUserFormat=[username]@[domain]\n", "alice", "corp", "alice@corp"},
       {"SSOUserFormat =[domain]+[username]\n", "alice", "corp", "alice"},
       {"SSOUserFormat=[domain]\n", "alice", "corp", ""},
       {"SSOUserFormat=[username]-[username]\n", "alice", "corp", "alice-[username]"},
       {"SSOUserFormat=[domain]\\[domain]\\[username]\n", "al", "c", "c\\[domain]\\al"},
       {"SSOUserFormat=[username].[domain]\r\n", "alice", "corp", "alice.corp\r"},
       {"# SSOUserFormat=[domain]+[username]\n", "alice", "corp", "alice"},
       {"   # SSOUserFormat=[domain]+[username]\n", "alice", "corp", "alice"},
       {"SSOUserFormat=[username]1\nSSOUserFormat=[username]2\n", "bob", "d", "bob1"},
       {"SSOUserFormat\n", "alice", "corp", ""},
       {"SSOUserFormat=\n", "alice", "corp", "alice"},
       {"ssouserformat=[domain]+[username]\n", "alice", "corp", "alice"},
       // What the names hold is never taken for a marker.
       {"SSOUserFormat=[username]+[domain]\n", "x[domain]", "corp", "x[domain]+corp"},
       {"SSOUserFormat=[domain]+[username]\n", "alice", "[username]", "[username]+alice"},
   };
   for (const Case &c : cases) {
      std::istringstream in(c.file);
      const std::string format = recorderConfig::ScanSsoUserFormat(in);
      EXPECT_EQ(recorderConfig::FullUserName(format, c.user, c.domain), c.full) << c.file;
   }
}

} // namespace
