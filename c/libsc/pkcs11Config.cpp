#include "pkcs11Config.h"

#include "agentLog.h"

#include <glib.h>

#include <cctype>
#include <memory>

namespace {

constexpr const char kGroup[] = "PKCS11";

struct KeyFileFree {
   void operator()(GKeyFile *k) const { g_key_file_free(k); }
};

// The key's text: false when it is missing, or longer than limit (logged).
bool readText(GKeyFile *keys, const char *key, size_t limit, std::string *out)
{
   gchar *value = g_key_file_get_string(keys, kGroup, key, nullptr);
   if (value == nullptr) {
      return false;
   }
   *out = value;
   g_free(value);
   if (out->size() > limit) {
      LogError("The %s option is longer than %zu characters\n", key, limit);
      out->clear();
      return false;
   }
   return true;
}

int readInt(GKeyFile *keys, const char *key, int fallback)
{
   if (!g_key_file_has_key(keys, kGroup, key, nullptr)) {
      return fallback;
   }
   return g_key_file_get_integer(keys, kGroup, key, nullptr);
}

bool blank(const std::string &text)
{
   for (unsigned char c : text) {
      if (!isspace(c)) {
         return false;
      }
   }
   return true;
}

} // namespace

bool pkcs11LoadConfig(const char *path, Pkcs11Config *config)
{
   std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
   GError *error = nullptr;
   if (!g_key_file_load_from_file(
           keys.get(), path,
           static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
           &error)) {
      LogError("Failed to load config file %s\n", path);
      g_error_free(error);
      return false;
   }
   *config = Pkcs11Config();
   if (!readText(keys.get(), "module", kPkcs11PathMax, &config->module) || config->module.empty()) {
      LogError("Failed to load module option\n");
      return false;
   }
   if (!readText(keys.get(), "service", kPkcs11PathMax, &config->service) ||
       config->service.empty()) {
      LogError("Failed to parse service option\n");
      return false;
   }
   if (!readText(keys.get(), "mapper", kPkcs11PathMax, &config->mapper) || config->mapper.empty()) {
      LogError("Failed to parse mapper option\n");
      return false;
   }
   if (!readText(keys.get(), "slotDescription", kPkcs11DescriptionMax, &config->slotDescription) &&
       g_key_file_has_key(keys.get(), kGroup, "slotDescription", nullptr)) {
      return false;
   }
   config->slotNum = readInt(keys.get(), "slotNum", -1);
   config->waitForToken = readInt(keys.get(), "waitForToken", 10000);
   config->mode = !blank(config->slotDescription) ? SLOT_BY_DESCRIPTION
                  : config->slotNum != -1         ? SLOT_BY_NUMBER
                                                  : SLOT_FIRST_WITH_TOKEN;
   LogVerbose("Successfully load config file[%s]:\n", path);
   LogVerbose("\tmodule: %s\n", config->module.c_str());
   LogVerbose("\tslot: %d\n", config->slotNum);
   LogVerbose("\tdescription: %s\n", config->slotDescription.c_str());
   LogVerbose("\tservice: %s\n", config->service.c_str());
   LogVerbose("\tmapper: %s\n", config->mapper.c_str());
   LogVerbose("\twaitForToken: %d ms\n", config->waitForToken);
   return true;
}
