#include "XSession.h"

#include "pamLogin.h"
#include "sessionFile.h"
#include "userXauth.h"

#include "agentLog.h"

#include <glib.h>

#include <cstring>
#include <vector>

namespace {

constexpr const char kGroup[] = "Desktop Entry";
constexpr const char kRuntimeDirName[] = "XDG_RUNTIME_DIR=";
constexpr const char kSessionProcessName[] = "xsession";

} // namespace

XSession::XSession(const std::string &user) : user_(user) {}

bool XSession::prepareSession()
{
   const std::string path = getSessionFilePath(user_);
   if (path.empty()) {
      LogError("Failed to get session name for '%s'.\n", user_.c_str());
      return false;
   }
   LogInfo("Session file: %s.\n", path.c_str());
   gchar *base = g_path_get_basename(path.c_str());
   sessionName_ = base;
   g_free(base);
   if (g_str_has_suffix(sessionName_.c_str(), ".desktop")) {
      sessionName_.resize(sessionName_.size() - strlen(".desktop"));
   }
   LogInfo("Session name: %s.\n", sessionName_.c_str());

   GKeyFile *keys = g_key_file_new();
   GError *error = nullptr;
   bool ok = false;
   if (!g_key_file_load_from_file(keys, path.c_str(), G_KEY_FILE_NONE, &error)) {
      LogWarn("File '%s' not found.\n", path.c_str());
      LogWarn("%s\n", error->message);
   } else {
      gchar *exec = g_key_file_get_string(keys, kGroup, "Exec", &error);
      if (exec == nullptr) {
         LogWarn("%s key not found in %s: %s\n", "Exec", sessionName_.c_str(), error->message);
      } else {
         command_ = exec;
         g_free(exec);
         gchar **names = g_key_file_get_string_list(keys, kGroup, "DesktopNames", nullptr, nullptr);
         if (names != nullptr) {
            gchar *joined = g_strjoinv(":", names);
            desktopNames_ = joined;
            g_free(joined);
            g_strfreev(names);
         }
         LogInfo("username: %s, session name: %s, desktop names: %s\n", user_.c_str(),
                 sessionName_.c_str(), desktopNames_.c_str());
         ok = true;
      }
   }
   if (error != nullptr) {
      g_error_free(error);
   }
   g_key_file_free(keys);
   return ok;
}

std::shared_ptr<XSession> XSession::startXSession(const std::string &user, XauthRecord &xauth,
                                                  bool smartCard)
{
   auto session = std::make_shared<XSession>(user);
   const std::vector<std::string> pamEnv = pamEnvironment();
   // The runtime folder comes from the PAM list itself: the launcher's own environment is
   // fixed once its threads run, and its XDG_RUNTIME_DIR (if any) is not the user's.
   std::string runtimeDir;
   for (const std::string &entry : pamEnv) {
      LogInfo("Env: %s\n", entry.c_str());
      if (entry.compare(0, strlen(kRuntimeDirName), kRuntimeDirName) == 0) {
         runtimeDir = entry.substr(strlen(kRuntimeDirName));
      }
   }
   if (!session->prepareSession()) {
      LogError("Failed to prepare Desktop Environment.\n");
      return nullptr;
   }
   // The account the login looked up, with the groups PAM set up for it.
   SessionUser account;
   if (!pamAccount(&account)) {
      LogError("Failed to start the session of %s: %s\n", user.c_str(), "no open login");
      return session;
   }
   std::vector<std::string> env;
   if (!session->sessionName_.empty()) {
      for (const char *name : {"GDMSESSION=", "DESKTOP_SESSION=", "XDG_SESSION_DESKTOP="}) {
         env.push_back(name + session->sessionName_);
      }
   }
   if (!session->desktopNames_.empty()) {
      env.push_back("XDG_CURRENT_DESKTOP=" + session->desktopNames_);
   }
   const std::string xauthPath =
       writeUserXauthority(account, userXauthDirs(account, runtimeDir), xauth.serialized());
   if (!xauthPath.empty()) {
      env.push_back("XAUTHORITY=" + xauthPath);
   }
   env.insert(env.end(), pamEnv.begin(), pamEnv.end());

   std::vector<std::string> params;
   if (smartCard) {
      params.push_back("-k");
   }
   params.push_back(session->command_);
   LogInfo("Starting xsession...\n");
   std::string why;
   session->pid_ = pamStartSession(kSessionWrapper, kSessionProcessName, params, env, &why);
   if (session->pid_ < 1) {
      LogError("Failed to start the session of %s: %s\n", user.c_str(), why.c_str());
   } else {
      session->process_ = pamSessionProcess();
   }
   return session;
}
