/*
 * Portable advisory file locks, shared or exclusive, between threads, processes and machines that
 * share a file system. The lock of file F lives in the directory F".lck" next to F; each party adds
 * a 512-byte member record and waits, in ticket order, for earlier conflicting members to leave.
 * Members of dead local processes and abandoned entry directories are removed. Failures give an
 * errno value in *err (may be null) and, with msgs, a localized message appended to the list.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct FileLockToken FileLockToken;
typedef struct MsgList MsgList;

/* Wait limits of FileLock_Lock. */
#define FILELOCK_TRYLOCK_WAIT 0u
#define FILELOCK_INFINITE_WAIT 0xFFFFFFFFu

/* Exact size of a member record. */
#define FILELOCK_DATA_SIZE 512

/*
 * Takes a shared (readOnly) or exclusive lock, waiting at most waitMsec ms. A token, or null with
 * *err EINVAL (path cannot be normalized), the acquisition's error, or EAGAIN (time limit).
 */
VLK_EXPORT FileLockToken *FileLock_Lock(const char *filePath, bool readOnly, uint32_t waitMsec,
                                        int *err, MsgList **msgs);

/* Releases and frees the token; false with *err (ENOENT when the member was removed by others). */
VLK_EXPORT bool FileLock_Unlock(FileLockToken *token, int *err, MsgList **msgs);

/* True when the lock directory holds a member file. */
VLK_EXPORT bool FileLock_IsLocked(const char *filePath, int *err, MsgList **msgs);

/* A new copy of the locked path. */
VLK_EXPORT char *FileLock_TokenPathName(const FileLockToken *token);

/* Removes stale members of this machine (and other machines' members found alongside). */
VLK_EXPORT bool FileLock_CleanupVM(const char *filePath, int *err, MsgList **msgs);

/* Removes the lock directory and everything in it. */
VLK_EXPORT bool FileLock_Remove(const char *filePath, int *err, MsgList **msgs);

VLK_EXTERN_C_END
