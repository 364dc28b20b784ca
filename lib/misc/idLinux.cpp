// Per-thread identity changes through the raw system calls.

#include "id.h"
#include "vlkAssert.h"

#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uid_t kKeepUid = static_cast<uid_t>(-1);

int rawCall(long rc)
{
   return static_cast<int>(rc);
}

} // namespace

extern "C" {

int Id_SetUid(uid_t euid)
{
   return rawCall(syscall(SYS_setuid, euid));
}

int Id_SetGid(gid_t egid)
{
   return rawCall(syscall(SYS_setgid, egid));
}

int Id_SetRESUid(uid_t uid, uid_t euid, uid_t suid)
{
   return rawCall(syscall(SYS_setresuid, uid, euid, suid));
}

int Id_SetRESGid(gid_t gid, gid_t egid, gid_t sgid)
{
   return rawCall(syscall(SYS_setresgid, gid, egid, sgid));
}

int Id_SetREUid(uid_t uid, uid_t euid)
{
   return rawCall(syscall(SYS_setreuid, uid, euid));
}

int Id_SetREGid(gid_t gid, gid_t egid)
{
   return rawCall(syscall(SYS_setregid, gid, egid));
}

uid_t Id_BeginSuperUser(void)
{
   // The system call, not the cached process-wide value: this thread's own effective id.
   auto uid = static_cast<uid_t>(syscall(SYS_geteuid));
   VERIFY(uid != kKeepUid);
   if (uid == 0) {
      return kKeepUid;
   }
   Id_SetRESUid(kKeepUid, 0, kKeepUid);
   return uid;
}

void Id_EndSuperUser(uid_t uid)
{
   if (uid != kKeepUid && uid != static_cast<uid_t>(syscall(SYS_geteuid))) {
      Id_SetRESUid(kKeepUid, uid, kKeepUid);
   }
}

bool Id_IsSetUGid(void)
{
   uid_t ruid, euid, suid;
   gid_t rgid, egid, sgid;
   if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
      return true;
   }
   if (getauxval(AT_SECURE) != 0) {
      return true;
   }
   return ruid != euid || ruid != suid || rgid != egid || rgid != sgid;
}

} // extern "C"
