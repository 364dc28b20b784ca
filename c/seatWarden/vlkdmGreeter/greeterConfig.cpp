#include "greeterConfig.h"

#include "agentLog.h"

#include <glib.h>
#include <libintl.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kLineBytes = 256; // 255 characters and the terminator
constexpr const char kInstalledLine[] = "SCREDIRINST=true\n";

// Both key files are optional: an absent one is a debug line, any other failure an error.
void logLoadFailure(const char *what, const GError *error)
{
   if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      LogDebug("Load %s failed: %s\n", what, error->message);
   } else {
      LogError("Load %s failed: %s\n", what, error->message);
   }
}

} // namespace

void greeterInitEnvironment()
{
   setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
   setlocale(LC_ALL, "");
   bindtextdomain("vlkdmGreeter", "/usr/share/locale/");
   bind_textdomain_codeset("vlkdmGreeter", "UTF-8");
   textdomain("vlkdmGreeter");
}

bool greeterLoadConfig(const char *path, bool *defaultUsername)
{
   GKeyFile *keys = g_key_file_new();
   GError *error = nullptr;
   const bool loaded = g_key_file_load_from_file(
       keys, path,
       static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &error);
   if (!loaded) {
      logLoadFailure("greeter config file", error);
      g_error_free(error);
   } else if (g_key_file_has_key(keys, "SSOFailed", "defaultUsername", nullptr)) {
      // A value that does not parse reads as false.
      *defaultUsername = g_key_file_get_boolean(keys, "SSOFailed", "defaultUsername", nullptr);
   }
   g_key_file_free(keys);
   return loaded;
}

bool greeterLoadPrivateConfig(const char *path, std::vector<std::string> *whitelist)
{
   GKeyFile *keys = g_key_file_new();
   GError *error = nullptr;
   const bool loaded = g_key_file_load_from_file(keys, path, G_KEY_FILE_NONE, &error);
   if (!loaded) {
      logLoadFailure("greeter private config file", error);
      g_error_free(error);
   } else {
      gsize count = 0;
      gchar **list = g_key_file_get_string_list(keys, "SessionChooser", "desktopEnvWhitelist",
                                                &count, nullptr);
      if (list != nullptr && count > 0) {
         whitelist->assign(list, list + count);
      }
      g_strfreev(list);
   }
   g_key_file_free(keys);
   return loaded;
}

bool greeterIsSmartCardInstalled(const char *path)
{
   FILE *file = fopen(path, "r");
   if (file == nullptr) {
      LogError("Failed to open orbagent config file: %s\n", path);
      return false;
   }
   char line[kLineBytes];
   bool installed = false;
   while (!installed && fgets(line, sizeof line, file) != nullptr) {
      installed = strcmp(line, kInstalledLine) == 0;
   }
   fclose(file);
   LogInfo(installed ? "Smartcard is installed.\n" : "Smartcard is not installed.\n");
   return installed;
}
