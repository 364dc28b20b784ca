// Posix_Getenv: environment values in UTF-8 whose pointers outlive the call.

#include "posix.h"
#include "posixInternal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

using vlk::posix::Native;
using vlk::posix::toUtf8;

namespace {

constexpr size_t kEnvBuckets = 128;

// The value last returned for a name and the one before it; never freed while the process runs.
struct EnvEntry {
   std::atomic<char *> current;
   std::atomic<char *> previous{nullptr};
   explicit EnvEntry(char *value) : current(value) {}
};

// Name -> entry. Entries are never removed, so a returned pointer stays readable until the value
// has changed twice more.
class EnvCache {
public:
   EnvCache() { map_.reserve(kEnvBuckets); }

   EnvEntry *find(const char *name)
   {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = map_.find(name);
      return it != map_.end() ? it->second : nullptr;
   }

   // The entry for name: the new one, or the one another thread inserted first.
   EnvEntry *insert(const char *name, EnvEntry *made, bool *inserted)
   {
      std::lock_guard<std::mutex> hold(lock_);
      auto result = map_.emplace(name, made);
      *inserted = result.second;
      return result.first->second;
   }

private:
   std::mutex lock_;
   std::unordered_map<std::string, EnvEntry *> map_;
};

EnvCache &envCache()
{
   static EnvCache *cache = new EnvCache();
   return *cache;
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
      EnvEntry *entry = envCache().find(name);
      if (entry == nullptr) {
         auto *made = new EnvEntry(value);
         bool inserted;
         envCache().insert(name, made, &inserted);
         if (inserted) {
            return value;
         }
         delete made;
         continue;
      }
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
