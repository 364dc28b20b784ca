// The display server's allocator policy: one malloc arena and fixed mmap and trim thresholds,
// each unless the environment sets it.

#include "vncMemoryPolicy.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

struct Setting {
   VNCMemorySetting bit;
   const char *environment; // the variable that sets it
   const char *tunable;     // its name in GLIBC_TUNABLES
   int option;              // its mallopt parameter
   size_t value;
};

const Setting kSettings[] = {
    {kVNCMemoryArenaMax, "MALLOC_ARENA_MAX", "glibc.malloc.arena_max", M_ARENA_MAX,
     kVNCMemoryArenas},
    {kVNCMemoryMmapThreshold, "MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold",
     M_MMAP_THRESHOLD, kVNCMemoryMmapThresholdBytes},
    {kVNCMemoryTrimThreshold, "MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold",
     M_TRIM_THRESHOLD, kVNCMemoryTrimThresholdBytes},
};

const Setting *find(VNCMemorySetting bit)
{
   for (const Setting &s : kSettings) {
      if (s.bit == bit) {
         return &s;
      }
   }
   return nullptr;
}

// Whether the tunables list (name=value entries separated by colons) names tunable.
bool listsTunable(const char *tunables, const char *tunable)
{
   const size_t length = strlen(tunable);
   for (const char *p = tunables; *p != '\0';) {
      if (strncmp(p, tunable, length) == 0 && p[length] == '=') {
         return true;
      }
      const char *next = strchr(p, ':');
      if (next == nullptr) {
         break;
      }
      p = next + 1;
   }
   return false;
}

} // namespace

bool VNCMemoryPolicy_Applies(VNCMemorySetting setting, const char *envValue, const char *tunables)
{
   const Setting *s = find(setting);
   if (s == nullptr || (envValue != nullptr && envValue[0] != '\0')) {
      return false;
   }
   return tunables == nullptr || !listsTunable(tunables, s->tunable);
}

unsigned VNCMemoryPolicy_Apply()
{
   const char *tunables = getenv("GLIBC_TUNABLES");
   unsigned made = 0;
   for (const Setting &s : kSettings) {
      if (VNCMemoryPolicy_Applies(s.bit, getenv(s.environment), tunables) &&
          mallopt(s.option, static_cast<int>(s.value)) == 1) {
         made |= s.bit;
      }
   }
   return made;
}

void VNCMemoryPolicy_Release()
{
   malloc_trim(0);
}
