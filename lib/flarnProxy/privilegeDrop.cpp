#include "privilegeDrop.h"

#include "panic.h"
#include "posix.h"
#include "util.h"

#include <cstdlib>
#include <unistd.h>

namespace {

constexpr size_t kFallbackBufferSize = 16384;

int systemInitgroups(const char *user, gid_t group)
{
   return initgroups(user, group);
}

int systemSetgid(gid_t group)
{
   return setgid(group);
}

int systemSetuid(uid_t user)
{
   return setuid(user);
}

const PrivilegeCalls kSystemCalls = {Posix_Getpwnam_r, systemInitgroups, systemSetgid,
                                     systemSetuid};

} // namespace

const PrivilegeCalls &SystemPrivilegeCalls()
{
   return kSystemCalls;
}

void FlarnProxyDropPriviledges(const char *user, const PrivilegeCalls &calls)
{
   static const char *const op = "FlarnProxyDropPriviledges";
   const long wanted = sysconf(_SC_GETPW_R_SIZE_MAX);
   const size_t size = wanted == -1 ? kFallbackBufferSize : static_cast<size_t>(wanted);
   char *buffer = static_cast<char *>(UtilSafeMalloc0(size));
   struct passwd entry;
   struct passwd *found = nullptr;
   const int code = calls.getpwnamR(user, &entry, buffer, size, &found);
   if (found == nullptr) {
      if (code != 0) {
         Panic("%s: Filed to exec getpwnam_r with error code %d.\n", op, code);
      }
      Panic("%s: Failed to drop user privileges: unable to find user %s.\n", op, user);
   }
   if (calls.initgroups(entry.pw_name, entry.pw_gid) != 0) {
      Panic("%s: Failed to drop user privileges: unable to set the groups of %s.\n", op, user);
   }
   if (calls.setgid(entry.pw_gid) != 0) {
      Panic("%s: Failed to drop user privileges: unable to set gid %d.\n", op,
            static_cast<int>(entry.pw_gid));
   }
   if (calls.setuid(entry.pw_uid) != 0) {
      Panic("%s: Failed to drop user privileges: unable to set uid %d.\n", op,
            static_cast<int>(entry.pw_uid));
   }
   free(buffer);
}
