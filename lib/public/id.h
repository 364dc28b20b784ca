/*
 * Identity changes of the calling thread. Every change goes through the raw Linux system call,
 * so it applies to the calling thread only (the glibc wrappers change every thread of the
 * process). Results are those of the system calls.
 */
#pragma once

#include "vlkBase.h"

#include <sys/types.h>

VLK_EXTERN_C_BEGIN

VLK_EXPORT int Id_SetUid(uid_t euid);
VLK_EXPORT int Id_SetGid(gid_t egid);
/* (uid_t)-1 keeps an id. */
VLK_EXPORT int Id_SetRESUid(uid_t uid, uid_t euid, uid_t suid);
VLK_EXPORT int Id_SetRESGid(gid_t gid, gid_t egid, gid_t sgid);
VLK_EXPORT int Id_SetREUid(uid_t uid, uid_t euid);
VLK_EXPORT int Id_SetREGid(gid_t gid, gid_t egid);

/*
 * Raises the calling thread's effective user id to 0 and returns the one before, or (uid_t)-1 when
 * it already was 0. The result of the change is not checked: a caller that must know reads the
 * effective id afterwards.
 */
VLK_EXPORT uid_t Id_BeginSuperUser(void);
/* Returns to the effective id returned by Id_BeginSuperUser; (uid_t)-1 changes nothing. */
VLK_EXPORT void Id_EndSuperUser(uid_t uid);
/*
 * True when the process must be treated as set-uid or set-gid: AT_SECURE, real, effective and saved
 * ids that differ, or ids that cannot be read.
 */
VLK_EXPORT bool Id_IsSetUGid(void);

VLK_EXTERN_C_END
