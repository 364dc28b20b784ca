// Per-callback logarithmic histograms in a case-insensitive table.

#include "callbackStats.h"

#include "hashTable.h"
#include "histogram.h"
#include "str.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstdlib>

struct CallbackStats {
   char *name;
   HistLog *all;
   HashTable *perCallback;
};

namespace {

constexpr uint32_t kTableBuckets = 64;
constexpr uint64_t kMinValue = 1;
constexpr uint32_t kBase = 10;
constexpr uint32_t kDecades = 7;
constexpr size_t kNameBytes = 512;

HistLog *newHistogram(const char *statsName, const char *suffix)
{
   char name[kNameBytes];
   Str_Snprintf(name, sizeof name, "%s-%s", statsName, suffix);
   return HistLog_Init(name, kMinValue, kBase, kDecades, false, 0);
}

void freeHistogram(void *h) { HistLog_Cleanup(static_cast<HistLog *>(h)); }

int logOne(const void *, void *value, void *level)
{
   HistLog_Log(static_cast<HistLog *>(value), *static_cast<uint32_t *>(level));
   return 0;
}

} // namespace

extern "C" {

CallbackStats *CallbackStats_Create(const char *name)
{
   auto *stats = static_cast<CallbackStats *>(Util_SafeCalloc(1, sizeof(CallbackStats)));
   stats->name = Util_SafeStrdup(name);
   stats->all = newHistogram(name, "ALL");
   VERIFY(stats->all != nullptr);
   stats->perCallback =
      HashTable_Alloc(kTableBuckets, HashKeyStringNoCase | HashFlagCopyKey, freeHistogram);
   VERIFY(stats->perCallback != nullptr);
   return stats;
}

void CallbackStats_Entry(CallbackStats *stats, const char *callbackName, uint64_t value)
{
   void *found = nullptr;
   if (!HashTable_Lookup(stats->perCallback, callbackName, &found)) {
      found = newHistogram(stats->name, callbackName);
      VERIFY(found != nullptr);
      HashTable_Insert(stats->perCallback, callbackName, found);
   }
   const uint64_t v = value == 0 ? 1 : value;
   HistLog_AddEntry(v, static_cast<HistLog *>(found));
   HistLog_AddEntry(v, stats->all);
}

void CallbackStats_Log(CallbackStats *stats, uint32_t level)
{
   HashTable_ForEach(stats->perCallback, logOne, &level);
   HistLog_Log(stats->all, level);
}

void CallbackStats_Free(CallbackStats *stats)
{
   if (stats == nullptr) {
      return;
   }
   HashTable_Free(stats->perCallback);
   HistLog_Cleanup(stats->all);
   free(stats->name);
   free(stats);
}

} // extern "C"
