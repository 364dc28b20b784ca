#include "sessionFile.h"

#include "userXauth.h"

#include "CommonUtils.h"
#include "agentLog.h"

#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr const char kGroup[] = "Desktop Entry";
constexpr const char kSuffix[] = ".desktop";
constexpr const char kAccountsService[] = "org.freedesktop.Accounts";
constexpr const char kAccountsUserPath[] = "/org/freedesktop/Accounts/User";
constexpr const char kAccountsUserInterface[] = "org.freedesktop.Accounts.User";
constexpr int kAccountsCallTimeoutMs = 10000;

struct KeyFileFree {
   void operator()(GKeyFile *f) const { g_key_file_free(f); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

struct ErrorFree {
   void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

const char *messageOf(const GError *error)
{
   return error != nullptr ? error->message : "";
}

bool endsWith(const std::string &text, const std::string &suffix)
{
   return text.size() > suffix.size() &&
          text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One property of the user's accounts object, or empty.
std::string accountsProperty(GDBusConnection *bus, const std::string &user, uid_t uid,
                             const char *property)
{
   const std::string path = kAccountsUserPath + std::to_string(uid);
   GError *raw = nullptr;
   GVariant *reply = g_dbus_connection_call_sync(
       bus, kAccountsService, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
       g_variant_new("(ss)", kAccountsUserInterface, property), G_VARIANT_TYPE("(v)"),
       G_DBUS_CALL_FLAGS_NONE, kAccountsCallTimeoutMs, nullptr, &raw);
   ErrorPtr error(raw);
   if (reply == nullptr) {
      LogWarn("Accounts %s: '%s' not found, %s.\n", user.c_str(), property, messageOf(raw));
      return {};
   }
   GVariant *value = nullptr;
   g_variant_get(reply, "(v)", &value);
   std::string name;
   if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      name = g_variant_get_string(value, nullptr);
   }
   g_variant_unref(value);
   g_variant_unref(reply);
   return name;
}

} // namespace

std::string accountsSessionName(const std::string &user)
{
   SessionUser account;
   std::string why;
   if (!lookUpSessionUser(user, &account, &why)) {
      LogWarn("Failed to getpwname of %s, %s.\n", user.c_str(), why.c_str());
      return {};
   }
   GError *raw = nullptr;
   GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
   ErrorPtr error(raw);
   if (bus == nullptr) {
      LogError("Failed to get dbus connection, %s.\n", messageOf(raw));
      return {};
   }
   std::string name;
   for (const char *property : {"Session", "XSession"}) {
      name = accountsProperty(bus, user, account.uid, property);
      if (!name.empty()) {
         LogInfo("Got session name from org.freedesktop.Accounts: %s.\n", name.c_str());
         break;
      }
   }
   g_object_unref(bus);
   return name;
}

bool isUsableSessionFile(GKeyFile *file)
{
   if (g_key_file_get_boolean(file, kGroup, "Hidden", nullptr)) {
      LogWarn("Session is marked as hidden.\n");
      return false;
   }
   gchar *tryExec = g_key_file_get_string(file, kGroup, "TryExec", nullptr);
   if (tryExec != nullptr) {
      gchar *program = g_find_program_in_path(tryExec);
      LogInfo("%s: %s%s found.\n", "TryExec", tryExec, program != nullptr ? "" : " not");
      g_free(tryExec);
      if (program == nullptr) {
         return false;
      }
      g_free(program);
   }
   GError *raw = nullptr;
   gchar *exec = g_key_file_get_string(file, kGroup, "Exec", &raw);
   ErrorPtr error(raw);
   if (exec == nullptr) {
      LogWarn("%s key not found: %s\n", "Exec", messageOf(raw));
      return false;
   }
   g_free(exec);
   return true;
}

std::string chooseSessionFile(const std::string &configured, const std::string &distribution,
                              const std::vector<std::string> &dataDirs)
{
   std::string fallback;
   bool ubuntuFound = false; // the fallback is the first folder's ubuntu.desktop
   std::vector<std::string> others;
   for (const std::string &dataDir : dataDirs) {
      const std::string folder = dataDir + (endsWith(dataDir, "/") ? "" : "/") + "xsessions";
      GDir *dir = g_dir_open(folder.c_str(), 0, nullptr);
      if (dir == nullptr) {
         continue;
      }
      for (const gchar *name = g_dir_read_name(dir); name != nullptr; name = g_dir_read_name(dir)) {
         const std::string file = name;
         if (!endsWith(file, kSuffix)) {
            continue;
         }
         const std::string base = file.substr(0, file.size() - strlen(kSuffix));
         const std::string path = folder + "/" + file;
         LogInfo("%s: Parsing %s\n", "getSessionFilePath", path.c_str());
         KeyFilePtr keys(g_key_file_new());
         GError *raw = nullptr;
         if (!g_key_file_load_from_file(keys.get(), path.c_str(), G_KEY_FILE_NONE, &raw)) {
            ErrorPtr error(raw);
            LogWarn("Failed to parse key file, %s\n", messageOf(raw));
            continue;
         }
         if (!isUsableSessionFile(keys.get())) {
            continue;
         }
         if (!configured.empty() && base == configured) {
            LogInfo("Got configured desktop file.\n");
            g_dir_close(dir);
            return path;
         }
         if (base == "ubuntu") {
            // It replaces a gnome.desktop found first, not the copy of an earlier folder.
            if (distribution == CommonUtils::kDistroUbuntu && !ubuntuFound) {
               LogInfo("On Ubuntu, ubuntu.desktop found.\n");
               fallback = path;
               ubuntuFound = true;
            }
         } else if (base == "gnome") {
            if (fallback.empty()) {
               LogInfo("gnome.desktop found.\n");
               fallback = path;
            }
         } else {
            others.insert(std::upper_bound(others.begin(), others.end(), path), path);
         }
      }
      g_dir_close(dir);
   }
   if (!fallback.empty()) {
      return fallback;
   }
   LogInfo("Fallback to the first desktop file.\n");
   if (others.empty()) {
      LogError("No desktop files found.\n");
      return {};
   }
   return others.front();
}

std::string getSessionFilePath(const std::string &user)
{
   const std::string configured = accountsSessionName(user);
   std::vector<std::string> dataDirs;
   for (const gchar *const *dir = g_get_system_data_dirs(); *dir != nullptr; dir++) {
      dataDirs.emplace_back(*dir);
   }
   return chooseSessionFile(configured, CommonUtils::GetDistribution(), dataDirs);
}
