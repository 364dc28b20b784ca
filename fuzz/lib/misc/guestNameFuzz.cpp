// Fuzzes guest short-name lookup: any text, in an exact-size heap copy. A match's own short name
// must lead back to the same identifier.

#include "guestMapper.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   char *name = static_cast<char *>(malloc(size + 1));
   memcpy(name, data, size);
   name[size] = '\0';
   GuestInfo *info = GuestMapper_GetMatchingGuestInfo(name);
   if (info != nullptr && GuestMapper_GetGuestIDByName(info->shortName) != info->guestOSID) {
      abort();
   }
   GuestMapper_DestroyGuestInfo(info);
   free(name);
   return 0;
}
