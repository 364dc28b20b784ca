/*
 * Environment, path and process utilities: tilde and $ expansion of configured paths, derived
 * file names, directory checks, the long-option parser, dotted versions, process names, the
 * descriptor limit, machine-wide single-instance locks, SSD detection and IP address texts.
 */
#pragma once

#include "vlkBase.h"

#include <stdint.h>

VLK_EXTERN_C_BEGIN

struct option;

/* Replaces the home directory in every later "~" expansion; null until set. */
VLK_EXPORT extern char *gHomeDirOverride;

/*
 * A new string with a leading "~" or "~user" and every $NAME expanded ($PID and $USER have
 * defaults when unset; other unset names expand to ""). Null on failure or for more than 100
 * chunks. A "$" not followed by a name character, and a later "~", stay as written.
 */
VLK_EXPORT char *Util_ExpandString(const char *fileName);

/* Stores a copy of path as the home directory of later expansions (start-up only). */
VLK_EXPORT void Util_OverrideHomeDir(const char *path);

/* Canonical absolute path (realpath), new, or null. */
VLK_EXPORT char *Util_GetCanonicalPath(const char *path);

/* True when the two canonical paths are byte-for-byte equal. */
VLK_EXPORT bool Util_CanonicalPathsIdentical(const char *path1, const char *path2);

/* Not null and begins with "/". */
VLK_EXPORT bool Util_IsAbsolutePath(const char *path);

/*
 * A file name derived from source: with name, the name in source's directory (or alone when
 * absolute), plus "." extension when given; without name, source with its extension replaced.
 * Null (with a warning) for a null source or neither name nor extension.
 */
VLK_EXPORT char *Util_DeriveFileName(const char *source, const char *name, const char *ext);

/*
 * Expands path, creates it with mode when missing and requires read, write and search access.
 * Each failure appends a localized message (Msg_Append) and gives false.
 */
VLK_EXPORT bool Util_MakeSureDirExistsAndAccessible(const char *path, unsigned int mode);

/*
 * One getopt_long call over a table ending with a {null, 0, null, 0} entry. mode 1 stops at the
 * first non-option ("+"), mode 2 returns non-options ("-"); quiet reports a missing argument as
 * ":" without printing. -1 when the arrays cannot be built. Main thread only.
 */
VLK_EXPORT int Util_GetOpt(int argc, char *const *argv, const struct option *opts, int mode,
                           bool manualErrorHandling);

/* -1, 0 or 1 comparing up to five dotted decimal numbers; an unreadable text counts as 1. */
VLK_EXPORT int Util_CompareDotted(const char *s1, const char *s2);

/* True for effective user 0. */
VLK_EXPORT bool Util_HasAdminPriv(void);

/* The name of process pid from /proc/<pid>/status, unescaped, into buf with its NUL. */
VLK_EXPORT bool Util_GetProcessName(int pid, char *bufOut, size_t bufOutSize);

/*
 * Raises the soft descriptor limit to *wanted (16384 when 0, written back; 16384 for null),
 * raising the hard limit with super-user rights when needed. 0 or the last error number.
 */
VLK_EXPORT int Util_BumpNoFds(uint32_t *cur, uint32_t *wanted);

/*
 * Takes the machine-wide lock named name: a UNIX socket bound to an abstract name. Non-zero
 * handle, or 0 when another process holds it. The abstract namespace has no permissions: any
 * local process (of any user) can take the name first, so the lock only coordinates cooperating
 * programs and must never guard anything a hostile user could exploit by squatting the name.
 */
VLK_EXPORT uintptr_t Util_SingleUseAcquire(const char *name);

/* Releases a lock of Util_SingleUseAcquire; 0 is ignored. */
VLK_EXPORT void Util_SingleUseRelease(uintptr_t handle);

/* True when the block device (or the disk of the partition) is non-rotational. */
VLK_EXPORT bool Util_IsPhysicalSSD(const char *device);

/* inet_pton acceptance; IPv6 takes the text before the first "%" (at most 46 characters). */
VLK_EXPORT bool Util_IPv4AddrValid(const char *addr);
VLK_EXPORT bool Util_IPv6AddrValid(const char *addr);
VLK_EXPORT bool Util_IPAddrValid(const char *addr);

VLK_EXTERN_C_END
