// pam_vlkprobe.so, a PAM module for the launcher's rig. Its arguments, each "name=value":
//   strip=S     authenticate: a user name ending in S loses that ending (a module that maps the
//               typed name to the account's, as directory modules do)
//   info=T      authenticate: sends T as an information text and goes on
//   error=T     authenticate: sends T as an error message and fails
//   prompt=T    authenticate: asks T with echo off and writes the answer (or "(no answer)") to
//               the file of record=
//   record=F    open_session: appends "PAM_TTY=<item> XDG_VTNR=<env> USER=<item>" to F
// Every other entry point ignores the call.

#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define VLK_PROBE_EXPORT __attribute__((visibility("default")))

namespace {

std::string argument(int argc, const char **argv, const char *name)
{
   const size_t n = strlen(name);
   for (int i = 0; i < argc; i++) {
      if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
         return argv[i] + n + 1;
      }
   }
   return {};
}

std::string item(pam_handle_t *pam, int type)
{
   const void *value = nullptr;
   if (pam_get_item(pam, type, &value) != PAM_SUCCESS || value == nullptr) {
      return "(none)";
   }
   return static_cast<const char *>(value);
}

int converse(pam_handle_t *pam, int style, const std::string &text, std::string *answer)
{
   const void *item = nullptr;
   if (pam_get_item(pam, PAM_CONV, &item) != PAM_SUCCESS || item == nullptr) {
      return PAM_CONV_ERR;
   }
   const auto *conversation = static_cast<const struct pam_conv *>(item);
   struct pam_message message = {style, text.c_str()};
   const struct pam_message *messages[] = {&message};
   struct pam_response *responses = nullptr;
   const int rc = conversation->conv(1, messages, &responses, conversation->appdata_ptr);
   if (rc == PAM_SUCCESS && responses != nullptr && responses[0].resp != nullptr && answer) {
      *answer = responses[0].resp;
   }
   if (responses != nullptr) {
      free(responses[0].resp);
      free(responses);
   }
   return rc;
}

void append(const std::string &path, const std::string &line)
{
   if (FILE *f = fopen(path.c_str(), "a")) {
      fprintf(f, "%s\n", line.c_str());
      fclose(f);
   }
}

} // namespace

extern "C" {

VLK_PROBE_EXPORT int pam_sm_authenticate(pam_handle_t *pam, int, int argc, const char **argv)
{
   const std::string strip = argument(argc, argv, "strip");
   if (!strip.empty()) {
      const std::string user = item(pam, PAM_USER);
      if (user.size() > strip.size() &&
          user.compare(user.size() - strip.size(), strip.size(), strip) == 0) {
         pam_set_item(pam, PAM_USER, user.substr(0, user.size() - strip.size()).c_str());
      }
   }
   const std::string info = argument(argc, argv, "info");
   if (!info.empty()) {
      converse(pam, PAM_TEXT_INFO, info, nullptr);
   }
   const std::string error = argument(argc, argv, "error");
   if (!error.empty()) {
      converse(pam, PAM_ERROR_MSG, error, nullptr);
      return PAM_AUTH_ERR;
   }
   const std::string prompt = argument(argc, argv, "prompt");
   if (!prompt.empty()) {
      std::string answer = "(no answer)";
      const int rc = converse(pam, PAM_PROMPT_ECHO_OFF, prompt, &answer);
      append(argument(argc, argv, "record"), answer);
      return rc == PAM_SUCCESS ? PAM_SUCCESS : PAM_AUTH_ERR;
   }
   return PAM_SUCCESS;
}

VLK_PROBE_EXPORT int pam_sm_setcred(pam_handle_t *, int, int, const char **)
{
   return PAM_IGNORE;
}

VLK_PROBE_EXPORT int pam_sm_acct_mgmt(pam_handle_t *, int, int, const char **)
{
   return PAM_IGNORE;
}

VLK_PROBE_EXPORT int pam_sm_open_session(pam_handle_t *pam, int, int argc, const char **argv)
{
   const std::string record = argument(argc, argv, "record");
   if (!record.empty()) {
      const char *vt = pam_getenv(pam, "XDG_VTNR");
      append(record, "PAM_TTY=" + item(pam, PAM_TTY) + " XDG_VTNR=" + (vt ? vt : "(none)") +
                         " USER=" + item(pam, PAM_USER));
   }
   return PAM_SUCCESS;
}

VLK_PROBE_EXPORT int pam_sm_close_session(pam_handle_t *, int, int, const char **)
{
   return PAM_SUCCESS;
}

} // extern "C"
