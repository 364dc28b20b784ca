// The display server's allocator policy: one malloc arena unless the environment sets a limit.

#include "vncMemoryPolicy.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

bool VNCMemoryPolicy_Applies(const char *arenaMax, const char *tunables)
{
   if (arenaMax != nullptr && arenaMax[0] != '\0') {
      return false;
   }
   return tunables == nullptr || strstr(tunables, "glibc.malloc.arena_max=") == nullptr;
}

bool VNCMemoryPolicy_Apply()
{
   if (!VNCMemoryPolicy_Applies(getenv("MALLOC_ARENA_MAX"), getenv("GLIBC_TUNABLES"))) {
      return false;
   }
   return mallopt(M_ARENA_MAX, static_cast<int>(kVNCMemoryArenaMax)) == 1;
}
