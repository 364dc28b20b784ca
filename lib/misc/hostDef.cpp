// Reads of the machine-wide defaults file through a dictionary of its own per call.

#include "hostDef.h"

#include "dictionary.h"
#include "dictionaryFile.h"
#include "file.h"
#include "hostDefInt.h"
#include "log.h"
#include "msg.h"
#include "util.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kDefaultsPath[] = "/etc/velkor/config";

std::atomic<const char *> gPathOverride{nullptr};

// A new copy of the path; null (with the warning) when it cannot be had.
char *defaultsPath()
{
   const char *override = gPathOverride.load(std::memory_order_acquire);
   char *path = strdup(override != nullptr ? override : kDefaultsPath);
   if (path == nullptr) {
      Warning("Unable to get name of defaults file.\n");
   }
   return path;
}

// The file's entries in a new dictionary (empty when the file does not exist), or null.
Dictionary *hostDefLoad()
{
   char *path = defaultsPath();
   if (path == nullptr) {
      return nullptr;
   }
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_Load(dict, path)) {
      Msg_Reset(false);
      if (File_Exists(path)) {
         if (File_IsDirectory(path)) {
            Warning("Unable to load dictionary because %s is a directory.\n", path);
         } else {
            Warning("Unable to load dictionary file %s.\n", path);
         }
         Dictionary_Free(dict);
         dict = nullptr;
      } else {
         Dictionary_Clear(dict); // a missing file: no entries
      }
   }
   free(path);
   return dict;
}

} // namespace

void HostDefSetPath(const char *path)
{
   gPathOverride.store(path, std::memory_order_release);
}

bool HostDef_GetBool(bool defaultValue, const char *name)
{
   Dictionary *dict = hostDefLoad();
   if (dict == nullptr) {
      return defaultValue;
   }
   const bool value =
       *static_cast<const bool *>(Dictionary_Get(dict, &defaultValue, DictTypeBool, name));
   Dictionary_Free(dict);
   return value;
}

char *HostDef_GetString(const char *defaultValue, const char *name)
{
   Dictionary *dict = hostDefLoad();
   if (dict == nullptr) {
      return defaultValue != nullptr ? Util_SafeStrdup(defaultValue) : nullptr;
   }
   const char *value =
       *static_cast<const char *const *>(Dictionary_Get(dict, &defaultValue, DictTypeString, name));
   char *copy = value != nullptr ? Util_SafeStrdup(value) : nullptr;
   Dictionary_Free(dict);
   return copy;
}
