// The process-wide preference store: six dictionary layers searched in order.

#include "preference.h"
#include "dictionary.h"
#include "dictionaryFile.h"
#include "log.h"
#include "msgList.h"
#include "preferenceInt.h"
#include "str.h"
#include "userlock.h"
#include "util.h"
#include "utilEnv.h"
#include "vlkAssert.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr MX_Rank kPreferenceLockRank = 0xf0007100;
constexpr int kNumLayers = 6;
constexpr int kGlobalSettings = 0;
constexpr int kNonPersistent = 1;
constexpr int kUserPreferences = 2;
constexpr int kUserDefaults = 3;
constexpr int kHostDefaults = 4;
constexpr int kSiteDefaults = 5;
constexpr const char kHostDefaultsPath[] = "/etc/velkor/config";
constexpr const char kDefaultLibDir[] = "/usr/lib/velkor";
constexpr const char kUserPreferencesPath[] = "~/.velkor/preferences";
constexpr const char kUserDefaultsPath[] = "~/.velkor/config";

struct Store {
   MXUserRecLock *lock = nullptr;
   Dictionary *layers[kNumLayers] = {};
   char *paths[kNumLayers] = {};
   std::string libdir;
};

std::atomic<Store *> gStore{nullptr};
std::string gRoot;

struct Guard {
   explicit Guard(Store *s) : lock(s->lock) { MXUser_AcquireRecLock(lock); }
   ~Guard() { MXUser_ReleaseRecLock(lock); }
   Guard(const Guard &) = delete;
   Guard &operator=(const Guard &) = delete;
   MXUserRecLock *lock;
};

void freeStore(Store *s)
{
   for (int i = 0; i < kNumLayers; i++) {
      Dictionary_Free(s->layers[i]);
      free(s->paths[i]);
   }
   MXUser_DestroyRecLock(s->lock);
   delete s;
}

void loadLayer(Store *s, int layer)
{
   if (s->paths[layer] == nullptr) {
      return;
   }
   // Most layers are absent on most hosts: that is worth a debug line, not the loader's messages.
   struct stat st;
   if (stat(s->paths[layer], &st) != 0 && errno == ENOENT) {
      Log_Level(VLK_LOG_DEBUG,
                "PREF Optional preferences file not found at %s. Using default values.\n",
                s->paths[layer]);
      return;
   }
   MsgList *msgs = nullptr;
   if (!Dictionary_LoadEx(s->layers[layer], s->paths[layer], &msgs)) {
      MsgList_Log(msgs);
      Log("PREF Optional preferences file not found at %s. Using default values.\n",
          s->paths[layer]);
   }
   MsgList_Free(msgs);
}

char *rooted(const std::string &path)
{
   return Util_SafeStrdup((gRoot + path).c_str());
}

Store *build(bool userFiles)
{
   auto *s = new Store;
   s->lock = MXUser_CreateRecLock("preferenceLock", kPreferenceLockRank);
   for (int i = 0; i < kNumLayers; i++) {
      s->layers[i] = Dictionary_Create();
   }
   s->paths[kHostDefaults] = rooted(kHostDefaultsPath);
   loadLayer(s, kHostDefaults);

   bool disable = false;
   const void *v =
       Dictionary_Get(s->layers[kHostDefaults], &disable, DictTypeBool, "disableUserPreferences");
   disable = *static_cast<const bool *>(v);
   const char *defaultLibDir = kDefaultLibDir;
   v = Dictionary_Get(s->layers[kHostDefaults], &defaultLibDir, DictTypeString, "libdir");
   const char *libdir = *static_cast<const char *const *>(v);
   s->libdir = libdir != nullptr ? libdir : "";
   s->paths[kGlobalSettings] = rooted(s->libdir + "/settings");
   s->paths[kSiteDefaults] = rooted(s->libdir + "/config");

   if (disable) {
      Log("PREF Disabling user preferences because disableUserPreferences is set.\n");
   } else if (userFiles) {
      if (getuid() == geteuid()) {
         char *userDefaults = Util_ExpandString(kUserDefaultsPath);
         char *userPrefs = Util_ExpandString(kUserPreferencesPath);
         if (userDefaults != nullptr) {
            s->paths[kUserDefaults] = rooted(userDefaults);
         }
         if (userPrefs != nullptr) {
            s->paths[kUserPreferences] = rooted(userPrefs);
         }
         free(userDefaults);
         free(userPrefs);
      } else {
         Log("setuid: ignoring user's config and preferences\n");
      }
   }
   loadLayer(s, kGlobalSettings);
   loadLayer(s, kSiteDefaults);
   loadLayer(s, kUserDefaults);
   loadLayer(s, kUserPreferences);
   return s;
}

void install(bool userFiles)
{
   if (gStore.load(std::memory_order_acquire) != nullptr) {
      return;
   }
   Store *fresh = build(userFiles);
   Store *expected = nullptr;
   if (!gStore.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      freeStore(fresh);
   }
}

bool isUserLayer(int layer)
{
   return layer == kUserPreferences || layer == kUserDefaults;
}

// The value of name from the first layer holding it (layer 2 when none does); with systemOnly
// the user layers are not searched.
template <typename T>
T get(T defaultValue, uint32_t type, const char *name, bool systemOnly = false)
{
   Store *s = gStore.load(std::memory_order_acquire);
   if (s == nullptr) {
      Log("PREF early PreferenceGet(%s), using default\n", name);
      return defaultValue;
   }
   Guard guard(s);
   Dictionary *layer = nullptr;
   for (int i = 0; i < kNumLayers; i++) {
      if (systemOnly && isUserLayer(i)) {
         continue;
      }
      if (Dictionary_IsDefined(s->layers[i], name)) {
         layer = s->layers[i];
         break;
      }
   }
   if (layer == nullptr) {
      // Bool defaults are never recorded: each read of a missing bool gets its own default.
      if (type == DictTypeBool) {
         return defaultValue;
      }
      if (systemOnly) {
         return defaultValue;
      }
      layer = s->layers[kUserPreferences];
   }
   const void *v = Dictionary_Get(layer, &defaultValue, type, name);
   return *static_cast<const T *>(v);
}

} // namespace

void PreferenceSetRoot(const char *root)
{
   gRoot = root != nullptr ? root : "";
}

extern "C" {

bool Preference_Init(void)
{
   install(true);
   return true;
}

void Preference_DisableUserPreferences(void)
{
   install(false);
}

void Preference_Exit(void)
{
   Store *s = gStore.exchange(nullptr, std::memory_order_acq_rel);
   if (s != nullptr) {
      freeStore(s);
   }
}

bool Preference_GetBool(bool defaultValue, const char *name)
{
   return get<bool>(defaultValue, DictTypeBool, name);
}

int32_t Preference_GetLong(int32_t defaultValue, const char *name)
{
   return get<int32_t>(defaultValue, DictTypeInt32, name);
}

int64_t Preference_GetInt64(int64_t defaultValue, const char *name)
{
   return get<int64_t>(defaultValue, DictTypeInt64, name);
}

PreferenceTriState Preference_GetTriState(PreferenceTriState defaultValue, const char *name)
{
   return get<int32_t>(defaultValue, DictTypeTriState, name);
}

double Preference_GetDouble(double defaultValue, const char *name)
{
   return get<double>(defaultValue, DictTypeDouble, name);
}

char *Preference_GetString(const char *defaultValue, const char *name)
{
   Store *s = gStore.load(std::memory_order_acquire);
   if (s == nullptr) {
      Log("PREF early PreferenceGet(%s), using default\n", name);
      return defaultValue != nullptr ? Util_SafeStrdup(defaultValue) : nullptr;
   }
   // The copy is taken before the lock is released.
   Guard guard(s);
   const char *value = get<const char *>(defaultValue, DictTypeString, name);
   return value != nullptr ? Util_SafeStrdup(value) : nullptr;
}

char *Preference_GetSystemString(const char *defaultValue, const char *name)
{
   Store *s = gStore.load(std::memory_order_acquire);
   if (s == nullptr) {
      return defaultValue != nullptr ? Util_SafeStrdup(defaultValue) : nullptr;
   }
   Guard guard(s);
   const char *value = get<const char *>(defaultValue, DictTypeString, name, true);
   return value != nullptr ? Util_SafeStrdup(value) : nullptr;
}

bool Preference_GetSystemBool(bool defaultValue, const char *name)
{
   return get<bool>(defaultValue, DictTypeBool, name, true);
}

char *Preference_GetPathName(const char *defaultValue, const char *name)
{
   char *value = Preference_GetString(defaultValue, name);
   if (value == nullptr) {
      return nullptr;
   }
   char *expanded = Util_ExpandString(value);
   free(value);
   return expanded;
}

bool Preference_NotSet(const char *name)
{
   Store *s = gStore.load(std::memory_order_acquire);
   if (s == nullptr) {
      return true;
   }
   Guard guard(s);
   for (int i = 0; i < kNumLayers; i++) {
      if (!Dictionary_NotSet(s->layers[i], name)) {
         return false;
      }
   }
   return true;
}

void Preference_SetFromString(const char *nameEqualsValue, bool overwrite)
{
   Store *s = gStore.load(std::memory_order_acquire);
   VERIFY(s != nullptr);
   Guard guard(s);
   if (overwrite) {
      Dictionary_RestoreFromString(s->layers[kNonPersistent], nameEqualsValue, nullptr);
   } else {
      Dictionary_SetFromString(s->layers[kNonPersistent], nameEqualsValue, nullptr);
   }
}

void Preference_Log(void)
{
   Store *s = gStore.load(std::memory_order_acquire);
   VERIFY(s != nullptr);
   Guard guard(s);
   struct Title {
      int layer;
      const char *title;
      bool onlyWithPath;
   };
   static const Title kTitles[] = {
       {kGlobalSettings, "GLOBAL SETTINGS", false},  {kNonPersistent, "NON PERSISTENT", false},
       {kUserPreferences, "USER PREFERENCES", true}, {kUserDefaults, "USER DEFAULTS", true},
       {kHostDefaults, "HOST DEFAULTS", false},      {kSiteDefaults, "SITE DEFAULTS", false},
   };
   for (const Title &t : kTitles) {
      if (t.onlyWithPath && s->paths[t.layer] == nullptr) {
         continue;
      }
      Log("DICT --- %s %s\n", t.title, s->paths[t.layer] != nullptr ? s->paths[t.layer] : "(null)");
      Dictionary_LogNotDefault(s->layers[t.layer]);
   }
}

char *PreferenceGetLibDir(void)
{
   Store *s = gStore.load(std::memory_order_acquire);
   if (s == nullptr) {
      return Util_SafeStrdup((gRoot + kDefaultLibDir).c_str());
   }
   return s->libdir.empty() ? Util_SafeStrdup("") : rooted(s->libdir);
}

} // extern "C"
