// Enumeration, loading, starting and stopping of channel plug-ins.

#include "klcLoader.h"

#include "file.h"
#include "klcIntf.h"
#include "klcList.h"
#include "klcLog.h"
#include "posix.h"
#include "preference.h"
#include "str.h"
#include "vthread.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a process-wide list of plug-in libraries and takes each entry from file name to running
// plug-in and back. KLCLDR_EnumeratePlugins fills the list from directories or from a configured
// name list, and KLCLDR_LoadPlugins opens the libraries and creates a thread per plug-in that
// calls its start function. KLCLDR_Shutdown waits for those threads and calls the stop functions,
// and KLCLDR_UnloadPlugins frees the entries. The start threads work on the raw list entries, so
// shutdown has to come before unloading. The list has no lock of its own.
constexpr const char *kDefaultPluginDir = "/usr/lib/ririv/vchan_plugins";
constexpr const char *kSystemPluginDir = "/usr/lib/velkor/vchan_plugins";
// Appears here only in the log text of loadOne; the limit itself is applied through
// KLCLIB_GetNextPluginId, whose negative result loadOne takes as "too many".
constexpr uint32_t kMaxPlugins = 32;

// Enumeration fills the two names, loadOne the id, the library and the functions, and the start
// thread the context. A null stop function marks an entry that is not loaded.
struct PluginEntry {
   KlcLink link;
   char name[kKlcLdrNameBytes] = {};
   char fileName[kKlcLdrFileNameBytes] = {};
   void *library = nullptr;
   // Written by the plug-in's start function through the pointer it is given, and handed back to
   // its stop function.
   void *context = nullptr;
   uint32_t pluginId = UINT32_MAX;
   VThreadID thread = 0;
   // True from the creation of the start thread until KLCLDR_Shutdown has joined it, even if the
   // thread's function returned long before.
   bool hasThread = false;
   KlcPluginStartFn start = nullptr;
   KlcPluginStopFn stop = nullptr;
   // 0 makes startThread pass an interface accessor to the plug-in; any other value makes it pass
   // null.
   int startFlag = 0;
};

// The count is kept by hand next to the list, so code that adds or removes entries has to update
// both.
struct PluginList {
   uint32_t count = 0;
   KlcLink head;
};
PluginList gKlcLdrPluginList;
std::string gSystemDir = kSystemPluginDir;

const KlcIntfVersion kStartVersion = {2, 0};

// A "klc." key of the system layers; none when unset without a default.
std::optional<std::string> systemString(const std::string &key, const char *defaultValue)
{
   std::string full = "klc." + key;
   char *value = Preference_GetSystemString(defaultValue, full.c_str());
   if (value == nullptr) {
      return std::nullopt;
   }
   // The value is heap memory owned by this function, so it is copied before it is freed.
   std::string out = value;
   free(value);
   return out;
}

// A path whose owner is root or this user and that nobody else may write.
bool safelyOwned(const char *path, bool wantDirectory)
{
   struct stat st;
   // stat follows symbolic links, so kind, owner and mode are those of the link's target. A path
   // that cannot be examined is refused.
   if (stat(path, &st) != 0) {
      return false;
   }
   bool kindOk = wantDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
   bool ownerOk = st.st_uid == 0 || st.st_uid == geteuid();
   // Mode 0755 leaves 0 after the mask and passes; 0775 leaves the group write bit and is refused.
   bool modeOk = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
   return kindOk && ownerOk && modeOk;
}

bool safePluginFile(const char *file)
{
   // The directory is checked too, because whoever may write to it could replace the file.
   // "/a/b.so" gives "/a", "/b.so" gives "/" and a bare "b.so" gives ".".
   std::string dir(file);
   size_t slash = dir.rfind('/');
   dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
   if (!safelyOwned(dir.c_str(), true) || !safelyOwned(file, false)) {
      KLC_WARN("Refusing plugin '%s': it and its directory must be owned by root or this user "
               "and writable by nobody else\n",
               file);
      return false;
   }
   return true;
}

bool addPluginEntry(const char *name, const char *fileName)
{
   KLC_TRACE("Valid plugin fileName=%s\n", fileName);
   // Tested before anything is allocated, so the copies below have room for the whole strings and
   // nothing has to be undone on refusal.
   if (!KlcLdrEntryFits(name, fileName)) {
      KLC_WARN("Refusing plugin '%.64s': name or file name too long\n", name);
      return false;
   }
   auto *entry = new PluginEntry;
   KlcListInit(&entry->link, entry);
   Str_Strcpy(entry->fileName, fileName, sizeof entry->fileName);
   KLC_TRACE("%s - Key at %s[%d] contains: %s = %s\n", __func__, "fileName", 0, "fileName",
             fileName);
   Str_Strcpy(entry->name, name, sizeof entry->name);
   KLC_TRACE("%s - Key at %s[%d] contains: %s = %s\n", __func__, "name", 0, "name", name);
   KlcListInsertTail(&gKlcLdrPluginList.head, &entry->link);
   gKlcLdrPluginList.count++;
   KLC_DEBUG("Added plugin to list %s fileName=%s\n", name, fileName);
   return true;
}

void scanDirectory(const char *dir)
{
   KLC_TRACE("Loading all plugins from directory '%s'.\n", dir);
   // A refused directory and one that cannot be opened end the same way: no entries, and no error
   // for the caller.
   FileDirWalk *walk = safelyOwned(dir, true) ? File_WalkDirectoryStart(dir) : nullptr;
   if (walk == nullptr) {
      KLC_TRACE("Plugin directory does not exist no plugins loaded.\n");
      return;
   }
   char *entryName = nullptr;
   // Each name handed out is heap memory, so every way out of the loop body has to free it, the
   // early break included.
   while (File_WalkDirectoryNext(walk, &entryName)) {
      size_t len = strlen(entryName);
      // Compares the last two characters and wants at least one before them: "libx.so" is taken,
      // "so" and "libx.so.1" are not.
      if (len >= 3 && strcmp(entryName + len - 2, "so") == 0) {
         std::string path = std::string(dir) + "/" + entryName;
         // A file refused for its owner or mode is skipped, while a name or path that is too long
         // ends the scan of this directory.
         if (safePluginFile(path.c_str()) && !addPluginEntry(entryName, path.c_str())) {
            KLC_TRACE("Failed to add plugin entry %s\n", entryName);
            free(entryName);
            break;
         }
      }
      free(entryName);
      entryName = nullptr;
   }
   File_WalkDirectoryEnd(walk);
}

bool enumerateFromList()
{
   std::optional<std::string> list = systemString("plugins", "");
   KLC_TRACE("EnumValidPlugin pluginsList=%s\n", list ? list->c_str() : "NULL");
   // For the list "a;b" the keys read are "klc.plugins.a.filename" and "klc.plugins.b.filename". A
   // name without a file or with a refused one is skipped; one that is too long ends the
   // enumeration with false and leaves the earlier entries in the list.
   for (const std::string &name : KlcLdrSplitPluginList(list ? *list : "")) {
      KLC_TRACE("EnumValidPlugin pluginName=%s\n", name.c_str());
      std::optional<std::string> file = systemString("plugins." + name + ".filename", "");
      if (!file || file->empty()) {
         KLC_ERROR("Filename is missing for pluginName=%s\n", name.c_str());
         continue;
      }
      if (!safePluginFile(file->c_str())) {
         continue;
      }
      if (!addPluginEntry(name.c_str(), file->c_str())) {
         return false;
      }
   }
   return true;
}

// Runs on the plug-in's own thread. A failed start is only logged, since loadOne counts the entry
// as loaded as soon as the thread exists.
void startThread(void *arg)
{
   auto *entry = static_cast<PluginEntry *>(arg);
   KlcGetIntfFn getIntf = nullptr;
   if (entry->startFlag == 0) {
      getIntf = KLCLIB_GetIntfForPlugin(entry->pluginId);
      if (getIntf == nullptr) {
         KLC_ERROR("Failed to start plugin:%s: no interface table\n", entry->name);
         return;
      }
   }
   uint32_t status = entry->start(&kStartVersion, getIntf, nullptr, &entry->context);
   if (status != 0) {
      KLC_ERROR("Failed to start plugin:%s: plugin reported failure, status: 0x%x\n", entry->name,
                status);
   }
}

void *loadPluginLib(const char *file)
{
   void *lib = Posix_Dlopen(file, RTLD_LAZY);
   if (lib == nullptr) {
      const char *err = dlerror();
      KLC_ERROR("Failed to load plugin '%s' with error %s\n", file,
                err != nullptr ? err : "unknown");
   }
   return lib;
}

template <class Fn> Fn lookupEntry(void *lib, const char *symbol, const char *what)
{
   // Clears any older error, so that the text read after a failed dlsym belongs to that lookup.
   dlerror();
   void *fn = dlsym(lib, symbol);
   if (fn == nullptr) {
      const char *err = dlerror();
      KLC_WARN("Failed to get plugin %s function address with error %s\n", what,
               err != nullptr ? err : "unknown");
   }
   return reinterpret_cast<Fn>(fn);
}

bool loadOne(PluginEntry *entry, int flag)
{
   // The id is taken before the library is opened, so an entry that fails to load afterwards has
   // still used one up.
   int32_t id = KLCLIB_GetNextPluginId();
   if (id < 0) {
      KLC_ERROR("Failed to start plugin:%s: too many plugins, %d max\n", entry->name,
                static_cast<int>(kMaxPlugins));
      return false;
   }
   // Everything startThread reads from the entry must be set before the thread is created, because
   // it may run at once.
   entry->pluginId = static_cast<uint32_t>(id);
   entry->startFlag = flag;
   entry->library = loadPluginLib(entry->fileName);
   if (entry->library != nullptr) {
      entry->start = lookupEntry<KlcPluginStartFn>(entry->library, "KLC_Start", "start");
      entry->stop = lookupEntry<KlcPluginStopFn>(entry->library, "KLC_Stop", "stop");
   }
   if (entry->library != nullptr && entry->start != nullptr && entry->stop != nullptr &&
       VThread_CreateThread(startThread, entry, entry->name, &entry->thread)) {
      entry->hasThread = true;
      KLC_INFO("%s: Started plugin %d: %s, filename:\"%s\"\n", "LoadKlcPlugin", id, entry->name,
               entry->fileName);
      return true;
   }
   KLC_INFO("%s: Failed to start plugin:%s, filename:\"%s\", loaded:%s\n", "LoadKlcPlugin",
            entry->name, entry->fileName, entry->library != nullptr ? "True" : "False");
   if (entry->library != nullptr) {
      dlclose(entry->library);
      entry->library = nullptr;
   }
   // These addresses point into the library just closed. The null stop function also makes
   // KLCLDR_Shutdown pass over the entry.
   entry->start = nullptr;
   entry->stop = nullptr;
   return false;
}

} // namespace

std::vector<std::string> KlcLdrSplitPluginList(const std::string &list)
{
   // Traced for "a;;b;": "a" is taken from 0 to 1, the empty piece at 2 is dropped, "b" is taken
   // at 3, and pos 5 equals the size and ends the loop.
   std::vector<std::string> names;
   size_t pos = 0;
   while (pos < list.size()) {
      size_t end = list.find(';', pos);
      if (end == std::string::npos) {
         end = list.size();
      }
      if (end > pos) {
         names.push_back(list.substr(pos, end - pos));
      }
      pos = end + 1;
   }
   return names;
}

bool KlcLdrEntryFits(const char *name, const char *fileName)
{
   // Strictly less, to leave a byte for the terminator: a name of 259 characters fits the 260-byte
   // field, one of 260 does not.
   return strlen(name) < kKlcLdrNameBytes && strlen(fileName) < kKlcLdrFileNameBytes;
}

std::vector<std::string> KlcLdrPluginNames()
{
   std::vector<std::string> names;
   KlcListForEach<PluginEntry>(&gKlcLdrPluginList.head,
                               [&](PluginEntry *e) { names.emplace_back(e->name); });
   return names;
}

void KlcLdrSetSystemPluginDir(const char *dir)
{
   gSystemDir = dir != nullptr ? dir : kSystemPluginDir;
}

bool KLCLDR_EnumeratePlugins()
{
   KLCLDR_UnloadPlugins(); // a list from an earlier enumeration is freed, not dropped
   if (Preference_GetSystemBool(true, "klc.loadAllPluginsInDir")) {
      std::optional<std::string> dir = systemString("pluginLoadDir", kDefaultPluginDir);
      if (!dir || dir->empty()) {
         KLC_TRACE("Invalid plugin directory configured!\n");
         return false;
      }
      // Both scans append to the same list without comparing names, so a file name present in both
      // directories yields two entries. Finding nothing still returns true, which is why callers
      // look at the count.
      scanDirectory(dir->c_str());
      scanDirectory(gSystemDir.c_str());
      return true;
   }
   return enumerateFromList();
}

bool KLCLDR_LoadPlugins(int flag)
{
   // A failed entry does not stop the others. The result is true only if all of them loaded, which
   // an empty list satisfies as 0 == 0.
   uint32_t found = gKlcLdrPluginList.count;
   uint32_t loaded = 0;
   KlcListForEach<PluginEntry>(&gKlcLdrPluginList.head, [&](PluginEntry *entry) {
      if (loadOne(entry, flag)) {
         loaded++;
      }
   });
   KLC_INFO("KLCLDR_LoadPlugins: Plugin entries found:%d, loaded:%d\n", static_cast<int>(found),
            static_cast<int>(loaded));
   return loaded == found;
}

bool KLCLDR_UnloadPlugins()
{
   bool had = gKlcLdrPluginList.count != 0;
   KlcListForEach<PluginEntry>(&gKlcLdrPluginList.head, [](PluginEntry *entry) {
      if (entry->hasThread) {
         KLC_INFO("%s: Thread for plugin:%s, filename:\"%s\" still running\n", "UnloadKlcPlugin",
                  entry->name, entry->fileName);
      }
      // The entry is unlinked and freed inside the walk, so the walk must not touch it once the
      // callback returns.
      KlcListRemove(&entry->link);
      delete entry;
   });
   gKlcLdrPluginList.count = 0;
   return had;
}

void KLCLDR_Shutdown()
{
   KlcListForEach<PluginEntry>(&gKlcLdrPluginList.head, [](PluginEntry *entry) {
      if (entry->stop == nullptr) {
         return;
      }
      if (entry->hasThread) {
         KLC_INFO("%s: Waiting for start complete event plugin %d: %s,filename:\"%s\", TID: "
                  "%lu\n",
                  __func__, static_cast<int>(entry->pluginId), entry->name, entry->fileName,
                  static_cast<unsigned long>(entry->thread));
         // Joining first ensures that the start function has returned and stored its context
         // before the stop function receives it.
         VThread_DestroyThread(entry->thread);
         entry->hasThread = false;
         entry->thread = 0;
      }
      KLC_DEBUG("%s: Sending KLC Stop to plugin id %d: %s,filename:\"%s\"\n", __func__,
                static_cast<int>(entry->pluginId), entry->name, entry->fileName);
      entry->stop(nullptr, entry->context);
   });
}

uint32_t KLCLDR_GetPluginCount()
{
   return gKlcLdrPluginList.count;
}

void KLCLDR_Uninit()
{
   KLCLDR_UnloadPlugins();
}

bool KLCLDR_Init()
{
   KLCLIB_ResetPluginId();
   if (!KLCLDR_EnumeratePlugins()) {
      KLC_INFO("KLCLDR_EnumeratePlugins returned without finding any plugins\n");
      return false;
   }
   if (gKlcLdrPluginList.count != 0) {
      // The result is dropped: initialisation succeeds even when some plug-ins did not load,
      // unlike in KLCLDR_Init_Test.
      KLCLDR_LoadPlugins(0);
   }
   return true;
}

bool KLCLDR_Init_Test()
{
   // The plug-in id counter is not reset here, so ids continue from where earlier loads left them.
   if (!KLCLDR_EnumeratePlugins()) {
      KLC_ERROR("KLCLDR_EnumeratePlugins returned without finding any plugins\n");
      return false;
   }
   if (gKlcLdrPluginList.count == 0) {
      return true;
   }
   if (!KLCLDR_LoadPlugins(1)) {
      KLC_ERROR("KLCLDR_LoadPlugins call failed\n");
      return false;
   }
   return true;
}
