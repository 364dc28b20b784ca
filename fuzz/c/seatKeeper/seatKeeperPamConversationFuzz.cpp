// The PAM conversation on any messages (1 to 32, each a style byte and a text): a defined result,
// answers only on success and only for prompts, the secret for one echo-off prompt at most, and
// never a read past a message's text.

#include "pamConversation.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The conversation prints PAM's error and information texts through stdio; sanitizer
   // reports still reach the descriptors.
   static FILE *sink = fopen("/dev/null", "w");
   stdout = sink;
   stderr = sink;
   if (size == 0) {
      return 0;
   }
   const int count = 1 + data[0] % 32;
   std::vector<std::string> texts(count);
   std::vector<struct pam_message> messages(count);
   std::vector<const struct pam_message *> pointers(count);
   size_t at = 1;
   for (int i = 0; i < count; i++) {
      const int style = at < size ? data[at++] % 6 : PAM_PROMPT_ECHO_OFF;
      const size_t n = at < size ? data[at++] % 16 : 0;
      const size_t take = std::min(n, size - std::min(at, size));
      texts[i].assign(reinterpret_cast<const char *>(data) + std::min(at, size), take);
      at += take;
      messages[i].msg_style = style;
      messages[i].msg = texts[i].c_str();
      pointers[i] = &messages[i];
   }
   PamConversationData conversation{"vlktest", "secret"};
   struct pam_response *responses = nullptr;
   const int rc = pamConversation(count, pointers.data(), &responses, &conversation);
   if (rc == PAM_SUCCESS) {
      int secrets = 0;
      for (int i = 0; i < count; i++) {
         secrets += messages[i].msg_style == PAM_PROMPT_ECHO_OFF;
         const bool prompt = messages[i].msg_style == PAM_PROMPT_ECHO_OFF ||
                             messages[i].msg_style == PAM_PROMPT_ECHO_ON;
         if (prompt != (responses[i].resp != nullptr)) {
            abort();
         }
         free(responses[i].resp);
      }
      free(responses);
      if (secrets > 1 || conversation.secretGiven != (secrets == 1)) {
         abort();
      }
   } else if (rc != PAM_CONV_ERR || responses != nullptr) {
      abort();
   }
   return 0;
}
