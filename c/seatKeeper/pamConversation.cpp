#include "pamConversation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A transaction keeps at most this many module texts (each at most PAM_MAX_MSG_SIZE).
constexpr size_t kMaxKeptTexts = 8;

void keep(std::vector<std::string> &list, const char *text)
{
   if (list.size() < kMaxKeptTexts) {
      list.emplace_back(text, strnlen(text, 2 * PAM_MAX_MSG_SIZE));
   }
}

void wipeAndFree(struct pam_response *answers, int count)
{
   for (int i = 0; i < count; i++) {
      if (answers[i].resp != nullptr) {
         explicit_bzero(answers[i].resp, strlen(answers[i].resp));
         free(answers[i].resp);
      }
   }
   free(answers);
}

} // namespace

PamConversationData::~PamConversationData()
{
   explicit_bzero(&secret[0], secret.size());
}

extern "C" int pamConversation(int count, const struct pam_message **messages,
                               struct pam_response **responses, void *appdata)
{
   if (count <= 0 || count > PAM_MAX_NUM_MSG || appdata == nullptr || messages == nullptr ||
       responses == nullptr) {
      return PAM_CONV_ERR;
   }
   auto *data = static_cast<PamConversationData *>(appdata);
   auto *answers = static_cast<struct pam_response *>(calloc(count, sizeof(struct pam_response)));
   if (answers == nullptr) {
      return PAM_BUF_ERR;
   }
   bool failed = false;
   for (int i = 0; i < count && !failed; i++) {
      const struct pam_message *m = messages[i];
      const char *text = m != nullptr && m->msg != nullptr ? m->msg : "";
      switch (m != nullptr ? m->msg_style : -1) {
      case PAM_PROMPT_ECHO_OFF:
         if (data->secretGiven) {
            keep(data->notes, (std::string("Refused to answer the prompt \"") + text +
                               "\": only the first password prompt gets the password.")
                                  .c_str());
            failed = true;
            break;
         }
         answers[i].resp = strdup(data->secret.c_str());
         failed = answers[i].resp == nullptr;
         data->secretGiven = !failed;
         break;
      case PAM_PROMPT_ECHO_ON:
         answers[i].resp = strdup(data->user.c_str());
         failed = answers[i].resp == nullptr;
         break;
      case PAM_ERROR_MSG:
         fprintf(stderr, "%s\n", text);
         keep(data->texts, text);
         failed = true;
         break;
      case PAM_TEXT_INFO:
         fprintf(stdout, "%s\n", text);
         keep(data->texts, text);
         break;
      default:
         keep(data->notes, ("Unknown and unhandled message type " +
                            std::to_string(m != nullptr ? m->msg_style : -1))
                               .c_str());
         failed = true;
         break;
      }
   }
   if (failed) {
      wipeAndFree(answers, count);
      return PAM_CONV_ERR;
   }
   *responses = answers;
   return PAM_SUCCESS;
}
