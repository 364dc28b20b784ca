/*
 * Starting programs from a process that may hold many descriptors, signal handlers, timers and
 * privileges: a clean child state, fork-and-exec with an optional wait, and detached daemons with
 * an optional PID file. Argument lists are null-terminated arrays of UTF-8 strings, converted to
 * the current encoding before exec.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/*
 * Brings a freshly forked child to a clean state: interval timers stopped, every signal's action
 * the default, every descriptor from 3 up that is not in keepFds (numKeep entries) closed, the
 * soft address-space limit raised to the hard one, the I/O privilege level dropped to 0 (a kernel
 * without it, or a refusal, means the level already is 0). Descriptors 0 to 2 stay open.
 */
VLK_EXPORT void Hostinfo_ResetProcessState(const int *keepFds, size_t numKeep);

/*
 * Forks and executes path (searched in PATH) with args in a child reset with the keep list. With
 * wait: the child's raw wait status, 0 when it was already reaped, -1 on error. Without: 0. A
 * failed fork gives -1; a null path 1. A child whose exec fails exits with status 127.
 */
VLK_EXPORT int Hostinfo_Execute(const char *path, char *const *args, bool wait, const int *keepFds,
                                size_t numKeep);

/* Bits of the flags of Hostinfo_Daemonize. */
typedef enum HostinfoDaemonizeFlags {
   DaemonizeKeepDirectory = 1, /* do not change to "/" */
   DaemonizeKeepSession = 2,   /* no new session, standard descriptors left alone */
   DaemonizeExitParent = 4,    /* the caller exits with status 0 once the daemon runs */
   DaemonizeLockPidFile = 8,   /* flock the PID file; the daemon keeps it open and locked */
} HostinfoDaemonizeFlags;

/*
 * Starts path with args as a daemon (double fork, new session, "/" and /dev/null unless the flags
 * say otherwise). With pidPath, the daemon writes its process identifier and a line feed there;
 * the file is opened without following a symbolic link and must be a regular file. True once the
 * daemon has executed the program; false with errno describing the failure of any step, the
 * daemon's exec included, and the PID file removed. keepFds (numKeep) survive into the daemon.
 */
VLK_EXPORT bool Hostinfo_Daemonize(const char *path, char *const *args, uint32_t flags,
                                   const char *pidPath, const int *keepFds, size_t numKeep);

VLK_EXTERN_C_END
