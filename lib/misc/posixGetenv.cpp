// Posix_Getenv: environment values in UTF-8 whose pointers outlive the call.

#include "hashTable.h"
#include "posix.h"
#include "posixInternal.h"
#include "vlkAssert.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

using vlk::posix::Native;
using vlk::posix::toUtf8;

namespace {

constexpr uint32_t kEnvBuckets = 128;

// The value last returned for a name and the one before it; never freed while the process runs.
struct EnvEntry {
   std::atomic<char *> current;
   std::atomic<char *> previous{nullptr};
   explicit EnvEntry(char *value) : current(value) {}
};

// Name (copied) -> entry. Entries are never removed, so a returned pointer stays readable until
// the value has changed twice more.
HashTable *gEnvCache;

void neverFreed(void *)
{
   NOT_REACHED();
}

HashTable *envCache()
{
   return HashTable_AllocOnce(&gEnvCache, kEnvBuckets,
                              HashKeyString | HashFlagAtomic | HashFlagCopyKey, neverFreed);
}

} // namespace

extern "C" {

const char *Posix_Getenv(const char *name)
{
   Native native(name);
   if (!native.ok()) {
      return nullptr;
   }
   const char *raw = getenv(native.get());
   if (raw == nullptr) {
      return nullptr;
   }
   char *value = toUtf8(raw);
   if (value == nullptr) {
      return nullptr;
   }
   for (;;) {
      void *found;
      if (!HashTable_Lookup(envCache(), name, &found)) {
         auto *made = new EnvEntry(value);
         if (HashTable_Insert(envCache(), name, made)) {
            return value;
         }
         // Another thread inserted the name first.
         delete made;
         continue;
      }
      auto *entry = static_cast<EnvEntry *>(found);
      char *current = entry->current.load();
      if (strcmp(current, value) == 0) {
         free(value);
         return current;
      }
      if (!entry->current.compare_exchange_strong(current, value)) {
         continue;
      }
      free(entry->previous.exchange(current));
      return value;
   }
}

} // extern "C"
