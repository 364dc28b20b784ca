#include "XSession.h"

#include "launcherSignals.h"
#include "pamLogin.h"
#include "sessionFile.h"

#include "LoggerWrapper.h"
#include "agentLog.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr const char kGroup[] = "Desktop Entry";
constexpr const char kRuntimeDirName[] = "XDG_RUNTIME_DIR=";

void writeText(const char *text)
{
   ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
   (void)ignored;
}

} // namespace

XSession::XSession(const std::string &user, int outputFd)
    : ProcessObject("xsession", -1, 0, outputFd), user_(user)
{
}

XSession::~XSession() = default;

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
   const int logFd = LoggerWrapper::Instance("SeatKeeper")->GetLogPipeWriteFd();
   auto session = std::make_shared<XSession>(user, logFd);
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
   // The account is looked up here, never between fork and exec.
   SessionUser account;
   std::string why;
   if (!lookUpSessionUser(user, &account, &why)) {
      LogError("Failed to getpwname: %s\n", why.c_str());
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

   const pid_t launcherPid = getpid();
   session->setPreExecHook([account, launcherPid] { prepareXauthEnv(account, launcherPid); });
   std::vector<std::string> params;
   if (smartCard) {
      params.push_back("-k");
   }
   params.push_back(session->command_);
   LogInfo("Starting xsession...\n");
   session->start(kSessionWrapper, params, env, 0);
   return session;
}

void prepareXauthEnv(const SessionUser &user, pid_t launcherPid)
{
   launcher::resetChildSignals();
   if (setgid(user.gid) != 0 || setuid(user.uid) != 0) {
      writeText("Failed to switch to the session's user: ");
      writeText(strerrordesc_np(errno));
      writeText("\n");
      _exit(1);
   }
   if (chdir(user.home.c_str()) != 0) {
      writeText("Failed to chdir: ");
      writeText(strerrordesc_np(errno));
      writeText("\n");
   }
   // Asked after the user switch, which clears it; a launcher already gone ends the child.
   prctl(PR_SET_PDEATHSIG, SIGTERM);
   if (getppid() != launcherPid) {
      _exit(1);
   }
}
