/*
 * The glibc calls that take or return file names, environment texts, user, group and mount
 * entries, with every text that crosses the interface in UTF-8. Texts going to the system are
 * converted to the process's current code set; texts coming back are converted to UTF-8.
 *
 * Each wrapper has the arguments, result and errno of the function it wraps. In addition: a text
 * that is not valid UTF-8 or cannot be represented in the current code set fails with ERANGE
 * before the system is called; a result text that cannot be converted fails with ENOMEM; errno is
 * never disturbed by the wrapper's own frees. Null texts are passed on as null.
 */
#pragma once

#include "vlkBase.h"

#include <dirent.h>
#include <grp.h>
#include <mntent.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <utime.h>

VLK_EXTERN_C_BEGIN

/* The mode argument is read only when flags hold O_CREAT. */
VLK_EXPORT int Posix_Open(const char *pathName, int flags, ...);
/* Posix_Open with O_CREAT | O_WRONLY | O_TRUNC. */
VLK_EXPORT int Posix_Creat(const char *pathName, mode_t mode);
VLK_EXPORT FILE *Posix_Fopen(const char *pathName, const char *mode);
VLK_EXPORT FILE *Posix_Freopen(const char *pathName, const char *mode, FILE *stream);
VLK_EXPORT int Posix_Stat(const char *pathName, struct stat *statbuf);
VLK_EXPORT int Posix_Lstat(const char *pathName, struct stat *statbuf);
VLK_EXPORT int Posix_Statfs(const char *pathName, struct statfs *statfsbuf);
VLK_EXPORT int Posix_Chmod(const char *pathName, mode_t mode);
VLK_EXPORT int Posix_Chown(const char *pathName, uid_t owner, gid_t group);
VLK_EXPORT int Posix_Lchown(const char *pathName, uid_t owner, gid_t group);
VLK_EXPORT int Posix_Truncate(const char *pathName, off_t length);
VLK_EXPORT int Posix_Utime(const char *pathName, const struct utimbuf *times);
VLK_EXPORT int Posix_Utimes(const char *pathName, const struct timeval *times);
VLK_EXPORT int Posix_Mkfifo(const char *pathName, mode_t mode);
VLK_EXPORT int Posix_Mknod(const char *pathName, mode_t mode, dev_t dev);
VLK_EXPORT int Posix_Mkdir(const char *pathName, mode_t mode);
VLK_EXPORT int Posix_Rmdir(const char *pathName);
VLK_EXPORT int Posix_Unlink(const char *pathName);
VLK_EXPORT int Posix_Chdir(const char *pathName);
VLK_EXPORT int Posix_Access(const char *pathName, int mode);
VLK_EXPORT int Posix_EuidAccess(const char *pathName, int mode);
VLK_EXPORT long Posix_Pathconf(const char *pathName, int name);
VLK_EXPORT int Posix_Rename(const char *fromPathName, const char *toPathName);
VLK_EXPORT int Posix_Link(const char *oldPath, const char *newPath);
VLK_EXPORT int Posix_Symlink(const char *target, const char *linkPath);
VLK_EXPORT DIR *Posix_OpenDir(const char *pathName);
VLK_EXPORT void *Posix_Dlopen(const char *pathName, int flags);

/*
 * The command runs through /bin/sh: any text from outside the program that it contains must be
 * quoted with Escape_Sh.
 */
VLK_EXPORT FILE *Posix_Popen(const char *command, const char *mode);
VLK_EXPORT int Posix_System(const char *command);

VLK_EXPORT int Posix_Mount(const char *source, const char *target, const char *fileSystemType,
                           unsigned long mountFlags, const void *data);
VLK_EXPORT int Posix_Umount(const char *target);
VLK_EXPORT FILE *Posix_Setmntent(const char *pathName, const char *mode);
/* The static mount record, overwritten by the next call; null at the end or on failure. */
VLK_EXPORT struct mntent *Posix_Getmntent(FILE *fp);
/* The entry's texts, converted, in buf; null with errno (ENOMEM, ERANGE) on failure. */
VLK_EXPORT struct mntent *Posix_Getmntent_r(FILE *fp, struct mntent *m, char *buf, int size);

VLK_EXPORT int Posix_Setenv(const char *name, const char *value, int overwrite);
VLK_EXPORT int Posix_Unsetenv(const char *name);
/* The text is handed over unconverted (putenv keeps the pointer). */
VLK_EXPORT int Posix_Putenv(char *name);
/*
 * The variable's value in UTF-8, or null. The pointer stays valid until the variable has changed
 * its value two more times as seen through this function.
 */
VLK_EXPORT const char *Posix_Getenv(const char *name);

/* argv (required) and envp are converted entry by entry. */
VLK_EXPORT int Posix_Execv(const char *pathName, char *const argVal[]);
VLK_EXPORT int Posix_Execvp(const char *fileName, char *const argVal[]);
VLK_EXPORT int Posix_Execve(const char *pathName, char *const argVal[], char *const envPtr[]);
/* The arguments up to the null that ends them. */
VLK_EXPORT int Posix_Execl(const char *pathName, const char *arg0, ...);
VLK_EXPORT int Posix_Execlp(const char *fileName, const char *arg0, ...);

/* New UTF-8 strings (free with free()); null on failure. */
VLK_EXPORT char *Posix_RealPath(const char *pathName);
VLK_EXPORT char *Posix_ReadLink(const char *pathName);
/* The name of a file made from the template by mkstemp and removed again at once. */
VLK_EXPORT char *Posix_MkTemp(const char *pathName);

/* The static password record, overwritten by the next call; not for concurrent use. */
VLK_EXPORT struct passwd *Posix_Getpwnam(const char *name);
VLK_EXPORT struct passwd *Posix_Getpwuid(uid_t uid);
VLK_EXPORT struct passwd *Posix_Getpwent(void);
VLK_EXPORT void Posix_Endpwent(void);
/*
 * The entry's texts, converted, in buf; 0 (also when there is no entry) or the error number: ERANGE
 * when they do not fit, ENOMEM when one cannot be converted.
 */
VLK_EXPORT int Posix_Getpwnam_r(const char *name, struct passwd *pw, char *buf, size_t size,
                                struct passwd **ppw);
VLK_EXPORT int Posix_Getpwuid_r(uid_t uid, struct passwd *pw, char *buf, size_t size,
                                struct passwd **ppw);
/* The static group record, overwritten by the next call. */
VLK_EXPORT struct group *Posix_Getgrnam(const char *name);
VLK_EXPORT int Posix_Getgrnam_r(const char *name, struct group *gr, char *buf, size_t size,
                                struct group **pgr);
/*
 * getgrouplist. A user name that cannot be converted gives the primary group alone (ERANGE): 1
 * with room for it, else -1; *ngroups is 1.
 */
VLK_EXPORT int Posix_GetGroupList(const char *user, gid_t group, gid_t *groups, int *ngroups);

/* Formatted from a UTF-8 format and printed in the current code set. */
VLK_EXPORT int Posix_Printf(const char *format, ...) VLK_PRINTF(1, 2);
VLK_EXPORT int Posix_Fprintf(FILE *stream, const char *format, ...) VLK_PRINTF(2, 3);
/* perror with a UTF-8 prefix; without a prefix when it cannot be converted. */
VLK_EXPORT void Posix_Perror(const char *str);

VLK_EXTERN_C_END
