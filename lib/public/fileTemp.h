/*
 * Private temporary directories and temporary files and directories under fresh names. A safe
 * directory is one the effective user just created, or an existing real directory (not a link)
 * owned by that user whose mode, the set-group-ID bit aside, is exactly 0700. Answers are new
 * strings (the caller frees them), null or -1 with errno set on failure.
 */
#pragma once

#include "vlkBase.h"

#include <sys/types.h>

VLK_EXTERN_C_BEGIN

/* Names the number-th candidate for a temporary object; returns a new string. */
typedef char *File_MakeTempCreateNameFunc(uint32_t number, void *data);

/* mkdir(path, 0700) succeeds, or path exists as a directory of uid with mode 0700 (02700). */
VLK_EXPORT bool FileAcceptableSafeTmpDir(const char *path, uid_t uid);

/*
 * The first usable temporary root: the preference "tmpDirectory" (only with useConf), TMPDIR,
 * "/tmp", "~", the current directory, "/". Null with a warning when none is a writable directory.
 */
VLK_EXPORT char *FileGetTmpDir(bool useConf);

/*
 * The effective user's private temporary directory, "velkor-USER" under the temporary root, or an
 * acceptable "velkor-USER-<n>" sibling when that name is taken by something unsafe. Cached per
 * process for the effective user.
 */
VLK_EXPORT char *File_GetSafeTmpDir(bool useConf);

/* A private temporary directory of this process ("velkor-USER_PID-<n>"), never the plain name. */
VLK_EXPORT char *File_GetSafeRandomTmpDir(bool useConf);

/*
 * Creates a new file (createFile: O_CREAT|O_EXCL|O_RDWR, mode 0600; answers the descriptor) or a
 * new directory (mode 0700; answers 0) named by nameFunction inside dir; *path gets its full path.
 * Null dir or nameFunction: EFAULT and -1. Every name tried exists: EAGAIN and -1.
 */
VLK_EXPORT int File_MakeTempEx2(const char *dir, bool createFile,
                                File_MakeTempCreateNameFunc *nameFunction, void *data, char **path);

/* A new file prefix<n> (n odd) in dir; the descriptor or -1. */
VLK_EXPORT int File_MakeTempEx(const char *dir, const char *prefix, char **path);

/*
 * A new temporary file: null tag, in File_GetSafeTmpDir(true) with the prefix "velkor"; a full
 * path, in its directory with its base name as the prefix; another tag, in File_GetSafeTmpDir(true)
 * with the tag as the prefix.
 */
VLK_EXPORT int File_MakeSafeTemp(const char *tag, char **path);

/* A new safe subdirectory prefix<n> (prefix null: "safeDir") of File_GetSafeTmpDir(true). */
VLK_EXPORT char *File_MakeSafeTempDir(const char *prefix);

/* safeDir/name when safeDir exists and is acceptable and safeDir/name is too (made if missing). */
VLK_EXPORT char *File_MakeSafeTempSubdir(const char *safeDir, const char *name);

VLK_EXTERN_C_END
