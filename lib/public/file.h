/*
 * Path names and whole-file operations. Paths are NUL-terminated UTF-8 with "/" as the only
 * separator; every returned string is new and the caller's to free. The primitive operations
 * (FileAttributes, FileDeletion, FileCreateDirectory, FileRemoveDirectory, File_Rename,
 * File_Unlink...) return 0 or the errno value; the others return a Boolean, a count or a string
 * (null on failure) and leave errno describing the failure.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef enum FileKind {
   FILE_KIND_REGULAR = 0,
   FILE_KIND_DIRECTORY = 1,
   FILE_KIND_BLOCK_DEVICE = 2,
   FILE_KIND_CHAR_DEVICE = 3,
   FILE_KIND_SYMLINK = 4,
   FILE_KIND_OTHER = 7,
} FileKind;

/* stat(2) of a path, links followed. */
typedef struct FileAttributesRecord {
   uint64_t accessTime;
   uint64_t changeTime; /* st_ctime; stands in for a creation time */
   uint64_t modTime;
   uint64_t size;
   uint32_t kind; /* FileKind */
   uint32_t mode; /* the whole st_mode word */
   uint32_t owner;
   uint32_t group;
} FileAttributesRecord;

typedef struct FileDirWalk FileDirWalk;

/* ---- Path names ---- */

/* volume "" ; directory up to and including the last "/"; base the rest. Outputs may be null. */
VLK_EXPORT void File_SplitName(const char *path, char **volume, char **dir, char **base);

/* base after the last "/"; directory before it without trailing "/"s. Outputs may be null. */
VLK_EXPORT void File_GetPathName(const char *path, char **dir, char **base);

/* Trailing "/"s removed when the base is empty and the directory is not ("/" gives ""). */
VLK_EXPORT char *File_StripSlashes(const char *path);

/* File_StripSlashes(dir) + "/" + name without its leading "/"s. */
VLK_EXPORT char *File_PathJoin(const char *dir, const char *name);

/* Every run of "/" becomes one "/". */
VLK_EXPORT char *File_StripFwdSlashes(const char *path);

/* Not null and begins with "/". */
VLK_EXPORT bool File_IsFullPath(const char *path);

/* The current directory; null on failure (with a user message pending). drive is only logged. */
VLK_EXPORT char *File_Cwd(const char *drive);

/* Absolute path: resolved as far as the file system allows, the rest kept as text. */
VLK_EXPORT char *File_FullPath(const char *path);

/* Replaces *path (a heap string) by its parent; true only when it was already "/". */
VLK_EXPORT bool File_GetParent(char **path);
VLK_EXPORT bool FilePosixGetParent(char **path);

/*
 * A copy of path whose extension (from the last "." of the last component) is replaced by
 * newExtension (dot included): always with count 0, only when it equals one of the count
 * extensions otherwise; without a replaceable extension newExtension is appended.
 */
VLK_EXPORT char *File_ReplaceExtension(const char *path, const char *newExtension, uint32_t count,
                                       ...);

/* A copy cut at the last "." of the last component. */
VLK_EXPORT char *File_RemoveExtension(const char *path);

/* newPrefix[i] + rest for the first oldPrefix[i] that path begins with as a whole component. */
VLK_EXPORT char *File_MapPathPrefix(const char *path, const char **oldPrefixes,
                                    const char **newPrefixes, size_t count);

/* elem + ";" + searchPath with the first later element equal to elem removed. */
VLK_EXPORT char *File_PrependToPath(const char *searchPath, const char *elem);

/* Looks file up in dir, then in the ";"-separated searchPath; *result gets its full path. */
VLK_EXPORT bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *dir,
                                          char **result);

/* True when path, made full, is base or lies below it (the text after base is empty or "/..."). */
VLK_EXPORT bool File_IsSubPathOf(const char *base, const char *path);

/* True when the path or one of its directory parts is a symbolic link. */
VLK_EXPORT bool File_ContainSymLink(const char *path);

/* Util_ExpandString of dirSpec when it names a writable directory, one trailing "/" removed. */
VLK_EXPORT char *File_ExpandAndCheckDir(const char *dirSpec);

/* ---- Attributes ---- */

/* stat(2); 0 or errno; fills fileData when given. */
VLK_EXPORT int FileAttributes(const char *path, FileAttributesRecord *fileData);
VLK_EXPORT bool File_Exists(const char *path);
VLK_EXPORT bool File_IsDirectory(const char *path);
VLK_EXPORT bool File_IsFile(const char *path);
VLK_EXPORT bool File_IsCharDevice(const char *path);
VLK_EXPORT bool File_IsSymLink(const char *path);
VLK_EXPORT bool File_IsEmptyDirectory(const char *path);
VLK_EXPORT bool File_GetFilePermissions(const char *path, int *mode);
VLK_EXPORT bool File_SetFilePermissions(const char *path, int mode);
/* st_mtime in seconds, or -1. */
VLK_EXPORT int64_t File_GetModTime(const char *path);
VLK_EXPORT char *File_GetModTimeString(const char *path);
/* NT times (100 ns units since 1601); -1 when unknown; creation is always -1. lstat(2). */
VLK_EXPORT bool File_GetTimes(const char *path, int64_t *createTime, int64_t *accessTime,
                              int64_t *writeTime, int64_t *attrChangeTime);
/* Sets access and write times given above 0 (NT times); the others are unused. */
VLK_EXPORT bool File_SetTimes(const char *path, int64_t createTime, int64_t accessTime,
                              int64_t writeTime, int64_t attrChangeTime);
/* A directory the effective user may write and search. */
VLK_EXPORT bool FileIsWritableDir(const char *path);
/* False on Linux. */
VLK_EXPORT bool File_SupportsMandatoryLock(const char *path);

/* ---- Deletion and renaming ---- */

/* 0 or errno. With followLink a symbolic link's target is deleted (the link when it is gone). */
VLK_EXPORT int FileDeletion(const char *path, bool followLink);
VLK_EXPORT int File_Unlink(const char *path);
VLK_EXPORT int File_UnlinkRetry(const char *path, uint32_t maxWaitTimeMilliSec);
VLK_EXPORT int File_UnlinkNoFollow(const char *path);
VLK_EXPORT int File_UnlinkIfExists(const char *path);
/* 0 or -1. */
VLK_EXPORT int File_UnlinkDelayed(const char *path);
VLK_EXPORT int File_Rename(const char *oldName, const char *newName);
VLK_EXPORT int File_RenameRetry(const char *oldName, const char *newName,
                                uint32_t maxWaitTimeMilliSec);

/* ---- Directories ---- */

/* mkdir(2): 0 or errno; null path EFAULT. */
VLK_EXPORT int FileCreateDirectory(const char *path, int mode);
VLK_EXPORT bool File_CreateDirectory(const char *path);
VLK_EXPORT bool File_CreateDirectoryEx(const char *path, int mode);
/* Creates; an existing directory counts as success, anything else existing gives ENOTDIR. */
VLK_EXPORT bool File_EnsureDirectory(const char *path);
VLK_EXPORT bool File_EnsureDirectoryEx(const char *path, int mode);
VLK_EXPORT int FileRemoveDirectory(const char *path);
VLK_EXPORT bool File_DeleteEmptyDirectory(const char *path);
/* Creates every missing directory of path; *topmost (optional) the first one created. */
VLK_EXPORT bool File_CreateDirectoryHierarchy(const char *path, char **topmost);
VLK_EXPORT bool File_CreateDirectoryHierarchyEx(const char *path, int mode, char **topmost);
/* Removes the tree (links are not followed); every entry is tried; errno the last failure. */
VLK_EXPORT bool File_DeleteDirectoryTree(const char *path);
VLK_EXPORT bool File_DeleteDirectoryContent(const char *path);
/* Number of entries (without "." and ".."), -1 on failure; *names (optional) new strings. */
VLK_EXPORT int File_ListDirectory(const char *path, char ***names);
VLK_EXPORT FileDirWalk *File_WalkDirectoryStart(const char *path);
/* Next name (UTF-8; unconvertible names as three U+FFFD, once); false at the end or on error. */
VLK_EXPORT bool File_WalkDirectoryNext(FileDirWalk *walk, char **name);
VLK_EXPORT void File_WalkDirectoryEnd(FileDirWalk *walk);

VLK_EXTERN_C_END
