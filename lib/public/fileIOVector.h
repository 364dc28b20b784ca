/*
 * Scatter-gather and positional transfers for FileIO descriptors. Each vectored call takes the
 * elements, their count and their total size (the caller guarantees it is the sum, at most
 * 2147483647); *done (optional) gets the bytes moved. Small elements may be gathered into one
 * buffer first, as set by "filePosix.coalesce.enable", ".aligned", ".count" and ".size" (read
 * once per process). Results: 0 success, 5 a read that ends early, 10 a write that ends early,
 * 2 an empty or exhausted vector, else the mapped errno.
 */
#pragma once

#include "fileIO.h"
#include "vlkBase.h"

#include <sys/uio.h>

VLK_EXTERN_C_BEGIN

VLK_EXPORT FileIOResult FileIO_Readv(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                                     size_t totalSize, size_t *done);
VLK_EXPORT FileIOResult FileIO_Writev(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                                      size_t totalSize, size_t *done);
/* At offset; the file position is neither used nor changed. */
VLK_EXPORT FileIOResult FileIO_Preadv(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                                      uint64_t offset, size_t totalSize, size_t *done);
VLK_EXPORT FileIOResult FileIO_Pwritev(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                                       uint64_t offset, size_t totalSize, size_t *done);
VLK_EXPORT FileIOResult FileIO_Pread(FileIODescriptor *fd, void *buf, size_t len, uint64_t offset);
VLK_EXPORT FileIOResult FileIO_Pwrite(FileIODescriptor *fd, const void *buf, size_t len,
                                      uint64_t offset);

/* Reads the gathering settings and sets up the aligned pool, once. */
VLK_EXPORT void FileIO_OptionalSafeInitialize(void);

/*
 * The pool of page-aligned 1 MiB gather buffers (at most 30; idle ones are freed after a second).
 * Malloc: null above 1 MiB, when all are busy or without a pool. Free: true when the buffer was
 * the pool's (otherwise its owner frees it). Exit frees every pooled buffer and the pool itself.
 */
VLK_EXPORT void FileIOAligned_PoolInit(void);
VLK_EXPORT void *FileIOAligned_PoolMalloc(size_t size);
VLK_EXPORT bool FileIOAligned_PoolFree(void *buf);
VLK_EXPORT void FileIOAligned_PoolExit(void);

VLK_EXTERN_C_END
