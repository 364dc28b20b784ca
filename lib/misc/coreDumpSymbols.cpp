// Symbol texts of addresses: dladdr look-ups, the three styles, their per-address caches, and the
// list of loaded modules.

#include "backtrace.h"
#include "hashTable.h"
#include "log.h"
#include "str.h"
#include "util.h"

#include <dlfcn.h>
#include <link.h>

#include <cinttypes>
#include <cstdlib>

struct CoreDumpSymbolStyleRec {
   HashTable **cache; // made on first use
   char *(*format)(const CoreDumpAddrInfo *info);
};

namespace {

constexpr uint32_t kCacheBuckets = 2048;

HashTable *gLegacyCache;
HashTable *gVerboseCache;
HashTable *gSimpleCache;

CoreDumpAddrInfo GetAddrInfo(const void *addr)
{
   CoreDumpAddrInfo info{};
   info.addr = addr;
   CoreDumpGetModuleOfAddr(addr, &info.moduleBase, &info.moduleName, &info.symbolStart,
                           &info.symbolName);
   return info;
}

char *FormatSimple(const CoreDumpAddrInfo *info)
{
   if (info->symbolName != nullptr) {
      return Util_SafeStrdup(info->symbolName);
   }
   if (info->moduleName != nullptr) {
      return Str_SafeAsprintf(
          nullptr, "<%s>+%#lx", info->moduleName,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->addr) -
                                     reinterpret_cast<uintptr_t>(info->moduleBase)));
   }
   return Util_SafeStrdup("???");
}

char *FormatVerbose(const CoreDumpAddrInfo *info)
{
   char *simple = FormatSimple(info);
   char *module;
   if (info->moduleName == nullptr) {
      module = Util_SafeStrdup("[no module data]");
   } else if (info->segmentBase != nullptr) {
      module = Str_SafeAsprintf(
          nullptr, "[%s base %#0*lx %#06x:%#0*lx]", info->moduleName, 18,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->moduleBase)),
          info->segmentNumber, 18,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->addr) -
                                     reinterpret_cast<uintptr_t>(info->segmentBase)));
   } else {
      module = Str_SafeAsprintf(
          nullptr, "[%s base %#0*lx]", info->moduleName, 18,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->moduleBase)));
   }
   char *text = Str_SafeAsprintf(nullptr, "%s %s", module, simple);
   free(module);
   free(simple);
   return text;
}

char *FormatLegacy(const CoreDumpAddrInfo *info)
{
   return Str_SafeAsprintf(
       nullptr, "function %s in object %s loaded at %0*lx",
       info->symbolName != nullptr ? info->symbolName : "(null)",
       info->moduleName != nullptr ? info->moduleName : "(null)", 16,
       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->moduleBase)));
}

const CoreDumpSymbolStyleRec kLegacy = {&gLegacyCache, FormatLegacy};
const CoreDumpSymbolStyleRec kVerbose = {&gVerboseCache, FormatVerbose};
const CoreDumpSymbolStyleRec kSimple = {&gSimpleCache, FormatSimple};

struct ModuleWalk {
   bool all;
};

int LogOneModule(struct dl_phdr_info *info, size_t, void *data)
{
   const auto *walk = static_cast<const ModuleWalk *>(data);
   const bool unnamed = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
   if (!walk->all && !unnamed) {
      return 0;
   }
   for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
      const ElfW(Phdr) &ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) {
         continue;
      }
      const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
      const uintptr_t end = start + ph.p_memsz;
      const char *name = info->dlpi_name;
      if (unnamed) {
         Dl_info dl;
         const void *middle = reinterpret_cast<const void *>(start + ph.p_memsz / 2);
         name = dladdr(middle, &dl) != 0 && dl.dli_fname != nullptr ? dl.dli_fname : "<no name>";
      }
      Log("[0x%p-0x%p): %s\n", reinterpret_cast<void *>(start), reinterpret_cast<void *>(end),
          name);
      break;
   }
   return 0;
}

} // namespace

const CoreDumpSymbolStyle CoreDumpSymbolStyleLegacyUtil = &kLegacy;
const CoreDumpSymbolStyle CoreDumpSymbolStyleVerbose = &kVerbose;
const CoreDumpSymbolStyle CoreDumpSymbolStyleSimple = &kSimple;

bool CoreDumpGetModuleOfAddr(const void *addr, const void **moduleBase, const char **moduleName,
                             const void **symStart, const char **symName)
{
   Dl_info dl{};
   if (dladdr(addr, &dl) == 0) {
      *moduleBase = nullptr;
      *moduleName = nullptr;
      if (symStart != nullptr) {
         *symStart = nullptr;
      }
      if (symName != nullptr) {
         *symName = nullptr;
      }
      return false;
   }
   *moduleBase = dl.dli_fbase;
   *moduleName = dl.dli_fname;
   if (symStart != nullptr) {
      *symStart = dl.dli_saddr;
   }
   if (symName != nullptr) {
      *symName = dl.dli_sname;
   }
   return true;
}

char *CoreDump_AddressString(const void *addr, CoreDumpSymbolStyle style)
{
   const CoreDumpAddrInfo info = GetAddrInfo(addr);
   return (style != nullptr ? style : CoreDumpSymbolStyleVerbose)->format(&info);
}

const char *CoreDump_CachedAddressString(const void *addr, CoreDumpSymbolStyle style)
{
   if (style == nullptr) {
      style = CoreDumpSymbolStyleVerbose;
   }
   HashTable *cache =
       HashTable_AllocOnce(style->cache, kCacheBuckets, HashKeyInteger | HashFlagAtomic, nullptr);
   void *text = nullptr;
   if (HashTable_Lookup(cache, addr, &text)) {
      return static_cast<const char *>(text);
   }
   char *mine = CoreDump_AddressString(addr, style);
   void *stored = HashTable_LookupOrInsert(cache, addr, mine);
   if (stored != mine) {
      free(mine);
   }
   return static_cast<const char *>(stored);
}

void CoreDump_LogModules(bool all)
{
   if (all) {
      Log("Printing loaded objects\n");
   }
   ModuleWalk walk{all};
   dl_iterate_phdr(LogOneModule, &walk);
   if (all) {
      Log("End printing loaded objects\n");
   }
}
