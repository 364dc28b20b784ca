/*
 * FileIO: the runtime's one way of reading and writing files. A caller-owned descriptor carries
 * the POSIX descriptor, the resolved access flags, a copy of the name and, when asked for at open
 * time, the portable file lock. Every operation answers a FileIO result code (or the type given);
 * errno is left describing a failure. Make a descriptor ready with FileIO_Invalidate first.
 */
#pragma once

#include "vlkBase.h"

#include <stdio.h>

VLK_EXTERN_C_BEGIN

typedef struct FileLockToken FileLockToken;

typedef struct FileIODescriptor {
   int posix;      /* -1 when no file is open */
   uint32_t flags; /* access flags of the open, lock bits resolved */
   char *fileName; /* owned copy of the name given to the open */
   FileLockToken *lockToken;
} FileIODescriptor;

typedef enum FileIOResult {
   FILEIO_RESULT_SUCCESS = 0,
   FILEIO_RESULT_CANCEL = 1,
   FILEIO_RESULT_GENERIC = 2,
   FILEIO_RESULT_EXISTS = 3,
   FILEIO_RESULT_LOCK = 4,
   FILEIO_RESULT_EOF = 5,
   FILEIO_RESULT_NOTFOUND = 6,
   FILEIO_RESULT_NOPERM = 7,
   FILEIO_RESULT_NAMELONG = 8,
   FILEIO_RESULT_FBIG = 9,
   FILEIO_RESULT_NOSPC = 10,
   FILEIO_RESULT_DQUOT = 11,
   FILEIO_RESULT_RESERVED = 12,
} FileIOResult;

/* Access flags. */
#define FILEIO_FLAG_READ 0x1u
#define FILEIO_FLAG_WRITE 0x2u
#define FILEIO_OPEN_ACCESS_READ FILEIO_FLAG_READ
#define FILEIO_OPEN_ACCESS_WRITE FILEIO_FLAG_WRITE
#define FILEIO_FLAG_SYNC 0x4u
#define FILEIO_FLAG_UNLINK_ON_OPEN 0x8u
#define FILEIO_FLAG_DIRECT 0x10u
#define FILEIO_FLAG_LOCKED 0x20u
#define FILEIO_FLAG_NONBLOCK 0x80u
#define FILEIO_FLAG_PRIVILEGED 0x100u
#define FILEIO_FLAG_EXCL_READ 0x200u
#define FILEIO_FLAG_EXCL_WRITE 0x400u
#define FILEIO_FLAG_MANDATORY_REQUEST 0x2000u
#define FILEIO_FLAG_APPEND 0x20000u
#define FILEIO_FLAG_NOFOLLOW 0x40000u
#define FILEIO_FLAG_ADVISORY_LOCK 0x100000u
#define FILEIO_FLAG_MANDATORY_LOCK 0x200000u
#define FILEIO_FLAG_CLOEXEC 0x800000u

/* Open actions. */
typedef enum FileIOOpenAction {
   FILEIO_ACTION_OPEN = 0, /* the file must exist */
   FILEIO_ACTION_OPEN_TRUNCATE = 1,
   FILEIO_ACTION_OPEN_CREATE = 2,
   FILEIO_ACTION_CREATE = 3, /* exclusive creation */
   FILEIO_ACTION_CREATE_TRUNCATE = 4,
} FileIOOpenAction;

typedef enum FileIOSeekOrigin {
   FILEIO_SEEK_BEGIN = 0,
   FILEIO_SEEK_CURRENT = 1,
   FILEIO_SEEK_END = 2,
} FileIOSeekOrigin;

/* Access-test bits of FileIO_Access. */
#define FILEIO_TEST_READ 1
#define FILEIO_TEST_WRITE 2
#define FILEIO_TEST_EXEC 4
#define FILEIO_TEST_EXISTS 8

/* Time limit of the lock taken by an open with FILEIO_FLAG_LOCKED. */
#define FILEIO_LOCK_WAIT_MSEC 3500u

/* ---- Descriptor life ---- */

/* fd -1, flags 0, no name, no token; closes nothing. */
VLK_EXPORT void FileIO_Invalidate(FileIODescriptor *fd);
VLK_EXPORT bool FileIO_IsValid(const FileIODescriptor *fd);
VLK_EXPORT void FileIO_Init(FileIODescriptor *fd, const char *pathName);
/* Frees the name, keeping errno. */
VLK_EXPORT void FileIO_Cleanup(FileIODescriptor *fd);
/* Fills an invalid descriptor from an open POSIX descriptor (no name, no lock). */
VLK_EXPORT void FileIO_CreateFDPosix(FileIODescriptor *fd, int posixFd, int posixFlags);

/* ---- Open ---- */

/* The open routine; retryMsec has no effect on this platform. */
VLK_EXPORT FileIOResult FileIOCreateRetry(FileIODescriptor *fd, const char *pathName, int access,
                                          FileIOOpenAction action, int mode, uint32_t retryMsec);
VLK_EXPORT FileIOResult FileIO_Create(FileIODescriptor *fd, const char *pathName, int access,
                                      FileIOOpenAction action, int mode);
VLK_EXPORT FileIOResult FileIO_CreateRetry(FileIODescriptor *fd, const char *pathName, int access,
                                           FileIOOpenAction action, int mode, uint32_t retryMsec);
/* As FileIO_Create with mode 0600. */
VLK_EXPORT FileIOResult FileIO_Open(FileIODescriptor *fd, const char *pathName, int access,
                                    FileIOOpenAction action);
VLK_EXPORT FileIOResult FileIO_OpenRetry(FileIODescriptor *fd, const char *pathName, int access,
                                         FileIOOpenAction action, uint32_t retryMsec);
/* Up to four opens; an existing file is then opened with FILEIO_ACTION_OPEN_CREATE. */
VLK_EXPORT FileIOResult FileIO_CreateDeviceFileNoPrompt(FileIODescriptor *fd, const char *pathName,
                                                        int access, FileIOOpenAction action,
                                                        int mode);
/* Resolves the lock request bits (0x2000 to 0x200000, 0x20 to 0x100000). */
VLK_EXPORT void FileIOResolveLockBits(int *access);
/* open(2) with super-user rights; -1 with errno on failure. */
VLK_EXPORT int FileIO_PrivilegedPosixOpen(const char *pathName, int flags);

/* ---- Locks ---- */

/* Takes the portable lock when access asks for it; FILEIO_RESULT_LOCK for a mandatory one. */
VLK_EXPORT FileIOResult FileIO_Lock(FileIODescriptor *fd, int access);
VLK_EXPORT FileIOResult FileIO_Unlock(FileIODescriptor *fd);

/* ---- Data ---- */

/* Loops until all bytes are transferred; 5 at a short end of file. *actual may be null. */
VLK_EXPORT FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, size_t requested,
                                    size_t *actual);
VLK_EXPORT FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf, size_t requested,
                                     size_t *actual);
/* New offset or -1. */
VLK_EXPORT int64_t FileIO_Seek(const FileIODescriptor *fd, int64_t distance,
                               FileIOSeekOrigin origin);
VLK_EXPORT bool FileIO_Truncate(FileIODescriptor *fd, uint64_t newSize);
VLK_EXPORT FileIOResult FileIO_Sync(const FileIODescriptor *fd);

/* ---- Close ---- */

/* close(2), then unlock and invalidate whatever close did. */
VLK_EXPORT FileIOResult FileIO_Close(FileIODescriptor *fd);
/* Close, then unlink the name (an already removed file counts as success). */
VLK_EXPORT FileIOResult FileIO_CloseAndUnlink(FileIODescriptor *fd);

/* ---- Queries ---- */

VLK_EXPORT FileIOResult FileIO_GetAllocSize(const FileIODescriptor *fd, uint64_t *logicalBytes,
                                            uint64_t *allocedBytes);
VLK_EXPORT FileIOResult FileIO_GetAllocSizeByPath(const char *pathName, uint64_t *logicalBytes,
                                                  uint64_t *allocedBytes);
/* Logical size or -1. */
VLK_EXPORT int64_t FileIO_GetSize(const FileIODescriptor *fd);
VLK_EXPORT int64_t FileIO_GetSizeByPath(const char *pathName);
/* fallocate(2) keep-size up to size; EINVAL when size is below the allocated size. */
VLK_EXPORT bool FileIO_SetAllocSize(const FileIODescriptor *fd, uint64_t size);
VLK_EXPORT int64_t FileIO_GetModTime(const FileIODescriptor *fd);
VLK_EXPORT uint32_t FileIO_GetFlags(const FileIODescriptor *fd);
/* The stored name (borrowed). */
VLK_EXPORT const char *FileIO_Filename(const FileIODescriptor *fd);
/* 0 when access(2) with the combined FILEIO_TEST_ bits succeeds, 2 otherwise. */
VLK_EXPORT FileIOResult FileIO_Access(const char *pathName, int accessMode);
VLK_EXPORT bool FileIO_SupportsFileSize(const FileIODescriptor *fd, uint64_t requestedSize);
/* Kernel 2.6.23 or newer (compared as a version tuple), and ext4 when checkFS. */
VLK_EXPORT bool FileIO_SupportsPrealloc(const char *pathName, bool checkFS);
/* A stdio stream on a duplicate of the descriptor; null on failure. */
VLK_EXPORT FILE *FileIO_DescriptorToStream(FileIODescriptor *fd, bool textMode);

/* ---- Atomic replace through the "~" twin ---- */

/* File_FullPath(path) + "~", new; null when the full path cannot be formed. */
VLK_EXPORT char *FileIO_AtomicTempPath(const char *path);
/* Creates the twin of the open file exclusively, with its mode, owner and group. */
VLK_EXPORT FileIOResult FileIO_AtomicTempFile(FileIODescriptor *fileFD, FileIODescriptor *tempFD);
/* Renames the twin over the file; currFD then holds the new content. 1 success, 0 failure. */
VLK_EXPORT int FileIO_AtomicUpdateEx(FileIODescriptor *newFD, FileIODescriptor *currFD,
                                     bool renameOnNFS);
VLK_EXPORT bool FileIO_AtomicUpdate(FileIODescriptor *newFD, FileIODescriptor *currFD);

/* ---- Messages ---- */

/* The localized message of a result code (static text). */
VLK_EXPORT const char *FileIO_MsgError(FileIOResult status);
/* Its English text. */
VLK_EXPORT const char *FileIO_ErrorEnglish(FileIOResult status);

VLK_EXTERN_C_END
