#include "pamLogin.h"

#include "credentialStore.h"
#include "ssoType.h"

#include "CommonUtils.h"
#include "agentLog.h"

#include <glib.h>
#include <grp.h>
#include <pwd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kCredentialWaitS = 15;
constexpr unsigned kDefaultScAuthTimeoutS = 120;
constexpr const char kTimeoutText[] = "Authentication timeout.";

using ConversationData = PamConversationData;

std::mutex gPamLock; // the handle, and one login at a time
pam_handle_t *gPam = nullptr;
std::atomic<bool> gUnusable{false};

// One PAM run: start, authenticate, account, groups, credentials, session and environment.
// On success the handle is kept in gPam.
bool openSession(const std::string &service, const std::shared_ptr<ConversationData> &data,
                 std::string *text)
{
   const struct pam_conv conversation = {pamConversation, data.get()};
   pam_handle_t *pam = nullptr;
   int rc = pam_start(service.c_str(), data->user.c_str(), &conversation, &pam);
   if (rc != PAM_SUCCESS) {
      LogError("%s: %s\n", "pam_start", pam_strerror(pam, rc));
      if (text != nullptr) {
         *text = "The login service could not be started.";
      }
      pam_end(pam, rc);
      return false;
   }
   const auto fail = [&](const char *step, int code) {
      const char *why = pam_strerror(pam, code);
      LogError("%s: %s\n", step, why);
      if (text != nullptr) {
         *text = why;
      }
      pam_end(pam, code);
      return false;
   };
   if ((rc = pam_authenticate(pam, 0)) != PAM_SUCCESS) {
      return fail("pam_authenticate", rc);
   }
   if ((rc = pam_acct_mgmt(pam, 0)) != PAM_SUCCESS) {
      return fail("pam_acct_mgmt", rc);
   }
   struct passwd entry;
   struct passwd *found = nullptr;
   std::vector<char> buffer(16384);
   getpwnam_r(data->user.c_str(), &entry, buffer.data(), buffer.size(), &found);
   if (found == nullptr || initgroups(found->pw_name, found->pw_gid) != 0) {
      LogError("Groups initialization failed: %s\n", strerror(errno));
      if (text != nullptr) {
         *text = "The user's groups could not be set up.";
      }
      pam_end(pam, PAM_SYSTEM_ERR);
      return false;
   }
   if ((rc = pam_setcred(pam, PAM_ESTABLISH_CRED)) != PAM_SUCCESS) {
      return fail("pam_setcred", rc);
   }
   if ((rc = pam_open_session(pam, 0)) != PAM_SUCCESS) {
      pam_setcred(pam, PAM_DELETE_CRED);
      return fail("pam_open_session", rc);
   }
   const std::string home = found->pw_dir[0] != '\0' ? found->pw_dir : "/";
   const std::string shell = found->pw_shell[0] != '\0' ? found->pw_shell : "/bin/bash";
   const char *display = getenv("DISPLAY");
   const char *bus = getenv("DBUS_SESSION_BUS_ADDRESS");
   const std::pair<const char *, std::string> entries[] = {
       {"HOME", home},
       {"PWD", home},
       {"SHELL", shell},
       {"USER", data->user},
       {"LOGNAME", data->user},
       {"DISPLAY", display != nullptr ? display : ""},
       {"XDG_SESSION_TYPE", "x11"},
   };
   for (const auto &e : entries) {
      pam_putenv(pam, (std::string(e.first) + "=" + e.second).c_str());
   }
   if (bus != nullptr) {
      pam_putenv(pam, (std::string("DBUS_SESSION_BUS_ADDRESS=") + bus).c_str());
   }
   gPam = pam;
   return true;
}

} // namespace

PamConversationData::~PamConversationData()
{
   explicit_bzero(&secret[0], secret.size());
}

std::string pamServiceFor(int ssoType, const std::string &distribution)
{
   if (ssoType == kSsoDoviran) {
      return "gdm-vlkcred";
   }
   if (ssoType == kSsoSmartcard &&
       (distribution == CommonUtils::kDistroRhel || distribution == CommonUtils::kDistroRocky)) {
      return "gdm-smartcard";
   }
   return "gdm-password";
}

bool pamUnusable()
{
   return gUnusable.load();
}

bool pamLogin(int ssoType, std::string *user, std::string *text, unsigned timerSeconds)
{
   if (gUnusable.load()) {
      if (text != nullptr) {
         *text = kTimeoutText;
      }
      return false;
   }
   auto data = std::make_shared<ConversationData>();
   bool both = false;
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCredentialWaitS);
   if (!credentials::waitFor(deadline, &data->user, &data->secret, &both)) {
      LogError("Failed to wait credential.\n");
      return false;
   }
   if (!data->user.empty()) {
      *user = data->user;
   }
   const std::string service = pamServiceFor(ssoType, CommonUtils::GetDistribution());
   std::unique_lock<std::mutex> hold(gPamLock);
   if (gPam != nullptr) {
      LogError("A login session is already open.\n");
      return false;
   }
   bool ok = false;
   if (timerSeconds == 0) {
      ok = openSession(service, data, text);
   } else {
      // The run goes on a thread of its own, so that a stuck module cannot hold the launcher:
      // at the timer the run is abandoned instead of being jumped out of.
      struct Outcome {
         std::mutex lock;
         std::condition_variable done;
         bool finished = false;
         bool ok = false;
         std::string text;
      };
      auto outcome = std::make_shared<Outcome>();
      std::thread([outcome, service, data] {
         std::string why;
         const bool opened = openSession(service, data, &why);
         std::lock_guard<std::mutex> g(outcome->lock);
         outcome->ok = opened;
         outcome->text = why;
         outcome->finished = true;
         outcome->done.notify_all();
      }).detach();
      std::unique_lock<std::mutex> wait(outcome->lock);
      if (outcome->done.wait_for(wait, std::chrono::seconds(timerSeconds),
                                 [&] { return outcome->finished; })) {
         ok = outcome->ok;
         if (!ok && text != nullptr) {
            *text = outcome->text;
         }
      } else {
         LogInfo("The pam authentication timeout.\n");
         gUnusable.store(true);
         if (text != nullptr) {
            *text = kTimeoutText;
         }
      }
   }
   credentials::wipeSecret();
   return ok;
}

bool pamCloseSession()
{
   // An abandoned run may still own the handle on its thread.
   if (gUnusable.load()) {
      return true;
   }
   std::lock_guard<std::mutex> hold(gPamLock);
   if (gPam == nullptr) {
      return true;
   }
   bool ok = true;
   int rc = pam_close_session(gPam, 0);
   if (rc != PAM_SUCCESS) {
      LogError("%s: %s\n", "pam_close_session", pam_strerror(gPam, rc));
      ok = false;
   }
   const int credRc = pam_setcred(gPam, PAM_DELETE_CRED);
   if (credRc != PAM_SUCCESS) {
      LogError("%s: %s\n", "pam_setcred", pam_strerror(gPam, credRc));
      ok = false;
      rc = credRc;
   }
   pam_end(gPam, ok ? PAM_SUCCESS : rc);
   gPam = nullptr;
   return ok;
}

void pamPutEnv(const char *name, const char *value)
{
   if (name == nullptr || value == nullptr) {
      LogWarn("Invalid env key, value.\n");
      return;
   }
   std::lock_guard<std::mutex> hold(gPamLock);
   if (gPam != nullptr) {
      pam_putenv(gPam, (std::string(name) + "=" + value).c_str());
   }
}

void pamSetTty(const std::string &tty)
{
   std::lock_guard<std::mutex> hold(gPamLock);
   if (gPam != nullptr) {
      pam_set_item(gPam, PAM_TTY, tty.c_str());
   }
}

std::vector<std::string> pamEnvironment()
{
   std::vector<std::string> env;
   std::lock_guard<std::mutex> hold(gPamLock);
   if (gPam == nullptr) {
      return env;
   }
   char **list = pam_getenvlist(gPam);
   for (char **e = list; e != nullptr && *e != nullptr; e++) {
      env.emplace_back(*e);
      free(*e);
   }
   free(list);
   return env;
}

extern "C" int pamConversation(int count, const struct pam_message **messages,
                               struct pam_response **responses, void *appdata)
{
   if (count <= 0 || count > PAM_MAX_NUM_MSG || appdata == nullptr) {
      return PAM_CONV_ERR;
   }
   const auto *data = static_cast<const ConversationData *>(appdata);
   auto *answers = static_cast<struct pam_response *>(calloc(count, sizeof(struct pam_response)));
   if (answers == nullptr) {
      return PAM_BUF_ERR;
   }
   bool failed = false;
   for (int i = 0; i < count && !failed; i++) {
      const struct pam_message *m = messages[i];
      switch (m->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
         answers[i].resp = strdup(data->secret.c_str());
         failed = answers[i].resp == nullptr;
         break;
      case PAM_PROMPT_ECHO_ON:
         answers[i].resp = strdup(data->user.c_str());
         failed = answers[i].resp == nullptr;
         break;
      case PAM_ERROR_MSG:
         fprintf(stderr, "%s\n", m->msg != nullptr ? m->msg : "");
         failed = true;
         break;
      case PAM_TEXT_INFO:
         fprintf(stdout, "%s\n", m->msg != nullptr ? m->msg : "");
         break;
      default:
         LogError("Unknown and unhandled message type %d\n", m->msg_style);
         failed = true;
         break;
      }
   }
   if (failed) {
      for (int i = 0; i < count; i++) {
         if (answers[i].resp != nullptr) {
            explicit_bzero(answers[i].resp, strlen(answers[i].resp));
            free(answers[i].resp);
         }
      }
      free(answers);
      return PAM_CONV_ERR;
   }
   *responses = answers;
   return PAM_SUCCESS;
}

unsigned readScAuthTimeout(const char *path)
{
   GKeyFile *file = g_key_file_new();
   unsigned seconds = kDefaultScAuthTimeoutS;
   if (g_key_file_load_from_file(file, path,
                                 static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS |
                                                            G_KEY_FILE_KEEP_TRANSLATIONS),
                                 nullptr)) {
      GError *error = nullptr;
      const guint64 value = g_key_file_get_uint64(file, "SSOFailed", "scAuthTimeout", &error);
      if (error == nullptr) {
         seconds = value > 86400 ? 86400 : static_cast<unsigned>(value);
      } else {
         g_error_free(error);
      }
   }
   g_key_file_free(file);
   return seconds;
}
