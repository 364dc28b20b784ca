/*
 * Questions about files and file systems: sizes, free and total space, how large a file may
 * grow, remote file systems, file identity and the device holding a path. Sizes answer -1 on
 * failure; strings are new (the caller frees them) or null.
 */
#pragma once

#include "vlkBase.h"

struct statfs;

VLK_EXTERN_C_BEGIN

/* Logical size of the file opened read-only, or -1. */
VLK_EXPORT int64_t File_GetSize(const char *path);
VLK_EXPORT int64_t File_GetSizeAlternate(const char *path);
/* Logical size from stat(2), or -1. */
VLK_EXPORT int64_t File_GetSizeByPath(const char *path);
/*
 * A file's size, or the sum over a directory tree (entries answering -1 left out). Symbolic links
 * to directories are not followed. -1 when the path cannot be examined or listed.
 */
VLK_EXPORT int64_t File_GetSizeEx(const char *path);

/* statfs(2), climbing to parents past ENOENT unless doNotAscend. */
VLK_EXPORT bool FileGetStats(const char *path, bool doNotAscend, struct statfs *stats);
/* Bytes available to unprivileged users (f_bavail x f_bsize), or -1. */
VLK_EXPORT int64_t File_GetFreeSpace(const char *path, bool doNotAscend);
/* Total bytes (f_blocks x f_bsize), climbing to parents; -1 on failure. */
VLK_EXPORT int64_t File_GetCapacity(const char *path);

/* True below 2 GiB; up to 64 TiB the file system is probed with a seek; false above. */
VLK_EXPORT bool File_SupportsFileSize(const char *path, uint64_t fileSize);
VLK_EXPORT bool File_SupportsLargeFiles(const char *path);
/* The largest seekable size (at most 64 TiB) of a file at path or in its directory. */
VLK_EXPORT bool File_GetMaxFileSize(const char *path, uint64_t *maxFileSize);

/* NFS, SMB or CIFS; true as well when statfs(2) fails. */
VLK_EXPORT bool File_IsRemote(const char *path);
/* Same device and inode (on NFS also the same attributes); identical texts are the same file. */
VLK_EXPORT bool File_IsSameFile(const char *path1, const char *path2);
/* The device (mount source) holding path, seen through bind mounts; null when unknown. */
VLK_EXPORT char *File_GetUniqueFileSystemID(const char *path);
/* With resolve, realpath(3); otherwise a link's target, or a copy of an existing path. */
VLK_EXPORT char *File_GetMountPath(const char *path, bool resolve);

/* Owner rwx, and execute for group and others wherever they may read. */
VLK_EXPORT bool File_MakeCfgFileExecutable(const char *path);
/* True when every entry name ends in ".sf" (or there is none); false when unlistable. */
VLK_EXPORT bool File_IsOsfsVolumeEmpty(const char *path);

/* Fixed answers of this platform. */
VLK_EXPORT int File_GetFSMountInfo(const char *path, char **fsType, uint32_t *version,
                                   char **remoteIP, char **remoteMountPoint,
                                   char **localMountPoint);
VLK_EXPORT bool File_DoesVolumeSupportAcls(const char *path);
VLK_EXPORT bool File_SupportsZeroedThick(const char *pathName);
VLK_EXPORT bool File_SupportsMultiWriter(const char *pathName);
VLK_EXPORT bool File_SupportsOptimisticLock(const char *pathName);

VLK_EXTERN_C_END
