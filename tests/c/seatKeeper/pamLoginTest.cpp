// The PAM login's pieces that need no PAM stack: the service per single sign-on type and
// distribution, the conversation's answers and failures, and the smart-card timer setting.

#include "pamConversation.h"
#include "pamLogin.h"
#include "ssoType.h"

#include "caseName.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

TEST(PamLoginTest, TheServiceFollowsTypeAndDistribution)
{
   const struct {
      int type;
      const char *distribution;
      const char *service;
   } cases[] = {
       {kSsoPassword, "rhel", "gdm-password"},    {kSsoDoviran, "ubuntu", "gdm-vlkcred"},
       {kSsoSmartcard, "rhel", "gdm-smartcard"},  {kSsoSmartcard, "rocky", "gdm-smartcard"},
       {kSsoSmartcard, "ubuntu", "gdm-password"}, {kSsoSmartcard, "suse", "gdm-password"},
       {kSsoNone, "rocky", "gdm-password"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.service, pamServiceFor(c.type, c.distribution)) << c.type << c.distribution;
   }
}

struct ConversationCase {
   const char *what;
   std::vector<int> styles;
   int result;
   std::vector<const char *> answers; // per message, null for none
};

void PrintTo(const ConversationCase &c, std::ostream *os)
{
   *os << CaseName(c.what);
}

class Conversation : public ::testing::TestWithParam<ConversationCase> {};

TEST_P(Conversation, AnswersPromptsAndFailsOnErrorsAndUnknownStyles)
{
   const ConversationCase &c = GetParam();
   std::vector<struct pam_message> messages(c.styles.size());
   std::vector<const struct pam_message *> pointers;
   for (size_t i = 0; i < c.styles.size(); i++) {
      messages[i].msg_style = c.styles[i];
      messages[i].msg = "text";
      pointers.push_back(&messages[i]);
   }
   PamConversationData data{"vlktest", "s3cret"};
   struct pam_response *responses = nullptr;
   testing::internal::CaptureStdout();
   testing::internal::CaptureStderr();
   const int rc =
       pamConversation(static_cast<int>(c.styles.size()), pointers.data(), &responses, &data);
   const std::string out = testing::internal::GetCapturedStdout();
   const std::string err = testing::internal::GetCapturedStderr();
   ASSERT_EQ(c.result, rc) << c.what;
   if (rc != PAM_SUCCESS) {
      EXPECT_EQ(nullptr, responses) << c.what;
   } else {
      for (size_t i = 0; i < c.styles.size(); i++) {
         if (c.answers[i] == nullptr) {
            EXPECT_EQ(nullptr, responses[i].resp) << c.what << " " << i;
         } else {
            ASSERT_NE(nullptr, responses[i].resp) << c.what << " " << i;
            EXPECT_STREQ(c.answers[i], responses[i].resp) << c.what << " " << i;
         }
         free(responses[i].resp);
      }
      free(responses);
   }
   for (size_t i = 0; i < c.styles.size(); i++) {
      if (c.styles[i] == PAM_TEXT_INFO) {
         EXPECT_EQ("text\n", out) << c.what;
      }
      if (c.styles[i] == PAM_ERROR_MSG) {
         EXPECT_EQ("text\n", err) << c.what;
      }
   }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conversation,
    ::testing::Values(ConversationCase{"password", {PAM_PROMPT_ECHO_OFF}, PAM_SUCCESS, {"s3cret"}},
                      ConversationCase{"user name", {PAM_PROMPT_ECHO_ON}, PAM_SUCCESS, {"vlktest"}},
                      ConversationCase{"both and a text",
                                       {PAM_PROMPT_ECHO_ON, PAM_TEXT_INFO, PAM_PROMPT_ECHO_OFF},
                                       PAM_SUCCESS,
                                       {"vlktest", nullptr, "s3cret"}},
                      ConversationCase{"an error message fails it all",
                                       {PAM_PROMPT_ECHO_OFF, PAM_ERROR_MSG},
                                       PAM_CONV_ERR,
                                       {}},
                      ConversationCase{
                          "an unknown style", {PAM_PROMPT_ECHO_ON, 77}, PAM_CONV_ERR, {}},
                      ConversationCase{"a second password prompt is refused",
                                       {PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_OFF},
                                       PAM_CONV_ERR,
                                       {}},
                      ConversationCase{"no messages", {}, PAM_CONV_ERR, {}}),
    [](const ::testing::TestParamInfo<ConversationCase> &param) {
       return CaseName(param.param.what);
    });

// One transaction calls the conversation many times: the password goes to its first echo-off
// prompt only (a later one may be a second factor's), and the modules' errors are kept for the
// failure text.
TEST(PamLoginTest, OnlyTheTransactionsFirstPasswordPromptGetsThePassword)
{
   PamConversationData data{"vlktest", "s3cret"};
   const auto ask = [&data](int style, const char *text, std::string *answer) {
      struct pam_message message = {style, text};
      const struct pam_message *messages[] = {&message};
      struct pam_response *responses = nullptr;
      testing::internal::CaptureStderr();
      const int rc = pamConversation(1, messages, &responses, &data);
      testing::internal::GetCapturedStderr();
      if (rc == PAM_SUCCESS) {
         *answer = responses[0].resp != nullptr ? responses[0].resp : "";
         free(responses[0].resp);
         free(responses);
      }
      return rc;
   };
   std::string answer;
   ASSERT_EQ(PAM_SUCCESS, ask(PAM_PROMPT_ECHO_OFF, "Password: ", &answer));
   EXPECT_EQ("s3cret", answer);
   EXPECT_EQ(PAM_CONV_ERR, ask(PAM_PROMPT_ECHO_OFF, "Verification code: ", &answer));
   EXPECT_EQ(PAM_CONV_ERR, ask(PAM_ERROR_MSG, "Account locked.", &answer));
   testing::internal::CaptureStdout();
   EXPECT_EQ(PAM_SUCCESS, ask(PAM_TEXT_INFO, "Password expires in 3 days.", &answer));
   testing::internal::GetCapturedStdout();
   ASSERT_EQ(PAM_SUCCESS, ask(PAM_PROMPT_ECHO_ON, "login: ", &answer));
   EXPECT_EQ("vlktest", answer);
   EXPECT_EQ((std::vector<std::string>{"Account locked.", "Password expires in 3 days."}),
             data.texts);
   ASSERT_EQ(1u, data.notes.size());
   EXPECT_NE(std::string::npos, data.notes[0].find("\"Verification code: \""));
}

TEST(PamLoginTest, TheSmartCardTimerComesFromTheGreetersConfiguration)
{
   ScratchDir scratch;
   const std::string path = scratch / "orbagent-greeter.conf";
   const std::pair<const char *, unsigned> cases[] = {
       {"[SSOFailed]\nscAuthTimeout=2\n", 2},
       {"# comment\n[SSOFailed]\nscAuthTimeout=0\n", 0},
       {"[SSOFailed]\nscAuthTimeout=99999999999\n", 86400},
       {"[SSOFailed]\nscAuthTimeout=soon\n", 120},
       {"[Other]\nscAuthTimeout=5\n", 120},
       {"not a key file", 120},
   };
   for (const auto &c : cases) {
      std::ofstream(path) << c.first;
      EXPECT_EQ(c.second, readScAuthTimeout(path.c_str())) << c.first;
   }
   EXPECT_EQ(120u, readScAuthTimeout((scratch / "missing.conf").c_str()));
}

} // namespace
