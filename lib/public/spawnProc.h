/*
 * Starting a program with an exact descriptor map, identity, working directory and session, with
 * the child's exec failure reported back to the caller through a close-on-exec pipe.
 */
#pragma once

#include "vlkBase.h"

#include <sys/types.h>

VLK_EXTERN_C_BEGIN

/*
 * Executes argv[0] (no PATH search) with argv and envp (null: the current environment). In the
 * child descriptor i is the caller's fds[i] for i below numFds, and no other descriptor above 2
 * stays open. cwdFd (-1: unchanged) is the working directory; uid and gid ((uid_t)-1 and
 * (gid_t)-1: unchanged) become the real identifiers; newSession calls setsid. With outPid the
 * child's identifier is stored there and the caller reaps it; without, the program runs detached
 * (no child of the caller remains). 0, or -1 with errno (EILSEQ for a list that cannot be
 * converted, the child's errno when a step or the exec failed).
 */
VLK_EXPORT int SpawnProc_Spawn(char *const *argv, char *const *envp, int cwdFd, const int *fds,
                               size_t numFds, uid_t uid, gid_t gid, bool newSession, pid_t *outPid);

/* pipe2 with O_CLOEXEC: 0, or -1 with errno. */
VLK_EXPORT int SpawnProc_CreatePipe(int fds[2]);

/* Clears (inherit) or sets FD_CLOEXEC, writing only on a change: 0, or the failing fcntl's -1. */
VLK_EXPORT int SpawnProcInheritFileHandle(int fd, bool inherit);

VLK_EXTERN_C_END
