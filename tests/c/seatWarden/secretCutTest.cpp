// Where a request stops in the log, for the JSON copies that go to the session launcher and for
// texts that are no document at all; the XML documents are covered with the dispatcher.

#include "secretCut.h"

#include <gtest/gtest.h>

namespace {

TEST(SecretCutTest, JsonKeysNamingAPasswordCutAndValuesDoNot)
{
   const std::pair<std::string, std::string> cases[] = {
       {R"({"Request":{"SSO":{"type":"password","Password":"Qz9Xv"}}})",
        R"({"Request":{"SSO":{"type":"password",......)"},
       {R"({"Request":{"SSO":{"<xmlattr>":{"PASSWORD" : "Qz9Xv"}}}})",
        R"({"Request":{"SSO":{"<xmlattr>":{......)"},
       {R"({"note":"my password is long"})", R"({"note":"my password is long"})"},
       {"user=u password=Qz9Xv", "user=u ......"},
       {"", ""},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.second, textForLog(c.first)) << c.first;
   }
}

} // namespace
