// FileIO on POSIX descriptors: open, transfers, close, queries and the atomic replace.

#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "fileInt.h"
#include "fileLock.h"
#include "hostType.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "posix.h"
#include "str.h"
#include "vlkAssert.h"

#include <climits>
#include <fcntl.h>
#include <linux/falloc.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <tuple>
#include <unistd.h>

using vlk::file::ErrnoKeeper;

namespace {

constexpr size_t kMaxTransferBytes = 2147483647;
constexpr long kExt4SuperMagic = 0xEF53;

constexpr int kActionFlags[] = {
    0,                 // FILEIO_ACTION_OPEN
    O_TRUNC,           // FILEIO_ACTION_OPEN_TRUNCATE
    O_CREAT,           // FILEIO_ACTION_OPEN_CREATE
    O_CREAT | O_EXCL,  // FILEIO_ACTION_CREATE
    O_CREAT | O_TRUNC, // FILEIO_ACTION_CREATE_TRUNCATE
};

constexpr int kSeekOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};

using vlk::file::mapErrno;

void dropOpen(FileIODescriptor *fd)
{
   ErrnoKeeper keep;
   FileIO_Unlock(fd);
   FileIO_Cleanup(fd);
   FileIO_Invalidate(fd);
}

} // namespace

extern "C" {

void FileIO_CreateFDPosix(FileIODescriptor *fd, int posixFd, int posixFlags)
{
   FileIO_Invalidate(fd);
   switch (posixFlags & O_ACCMODE) {
   case O_WRONLY:
      fd->flags |= FILEIO_FLAG_WRITE;
      break;
   case O_RDWR:
      fd->flags |= FILEIO_FLAG_READ | FILEIO_FLAG_WRITE;
      break;
   default:
      fd->flags |= FILEIO_FLAG_READ;
      break;
   }
   if ((posixFlags & (O_SYNC | O_DSYNC)) != 0) {
      fd->flags |= FILEIO_FLAG_SYNC;
   }
   if ((posixFlags & O_APPEND) != 0) {
      fd->flags |= FILEIO_FLAG_APPEND;
   }
   if ((posixFlags & O_CLOEXEC) != 0) {
      fd->flags |= FILEIO_FLAG_CLOEXEC;
   }
   fd->posix = posixFd;
}

void FileIOResolveLockBits(int *access)
{
   if ((*access & FILEIO_FLAG_MANDATORY_REQUEST) != 0) {
      *access &= ~FILEIO_FLAG_MANDATORY_REQUEST;
      *access |= FILEIO_FLAG_MANDATORY_LOCK;
   }
   if ((*access & FILEIO_FLAG_LOCKED) != 0) {
      *access &= ~FILEIO_FLAG_LOCKED;
      *access |= HostType_OSIsHYQ() ? FILEIO_FLAG_MANDATORY_LOCK : FILEIO_FLAG_ADVISORY_LOCK;
   }
}

FileIOResult FileIO_Lock(FileIODescriptor *fd, int access)
{
   FileIOResolveLockBits(&access);
   if ((access & FILEIO_FLAG_MANDATORY_LOCK) != 0) {
      return FILEIO_RESULT_LOCK;
   }
   if ((access & FILEIO_FLAG_ADVISORY_LOCK) == 0) {
      return FILEIO_RESULT_SUCCESS;
   }
   int err = 0;
   fd->lockToken = FileLock_Lock(fd->fileName, (access & FILEIO_FLAG_WRITE) == 0,
                                 FILEIO_LOCK_WAIT_MSEC, &err, nullptr);
   if (fd->lockToken != nullptr) {
      return FILEIO_RESULT_SUCCESS;
   }
   Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", fd->fileName,
           err == 0 ? "Lock timed out" : Err_Errno2String(err));
   switch (err) {
   case 0:
   case EROFS:
      return FILEIO_RESULT_LOCK;
   case ENOENT:
      return FILEIO_RESULT_NOTFOUND;
   case EACCES:
      return FILEIO_RESULT_NOPERM;
   case ENAMETOOLONG:
      return FILEIO_RESULT_NAMELONG;
   default:
      return FILEIO_RESULT_GENERIC;
   }
}

FileIOResult FileIO_Unlock(FileIODescriptor *fd)
{
   if (fd->lockToken == nullptr) {
      return FILEIO_RESULT_SUCCESS;
   }
   int err = 0;
   bool ok = FileLock_Unlock(fd->lockToken, &err, nullptr);
   fd->lockToken = nullptr;
   if (!ok) {
      Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", fd->fileName,
              Err_Errno2String(err));
      return FILEIO_RESULT_GENERIC;
   }
   return FILEIO_RESULT_SUCCESS;
}

FileIOResult FileIOCreateRetry(FileIODescriptor *fd, const char *pathName, int access,
                               FileIOOpenAction action, int mode, uint32_t retryMsec)
{
   (void)retryMsec;
   if (pathName == nullptr) {
      errno = EFAULT;
      return FILEIO_RESULT_GENERIC;
   }
   FileIOResolveLockBits(&access);
   FileIO_Init(fd, pathName);
   if ((access & FILEIO_FLAG_ADVISORY_LOCK) != 0) {
      FileIOResult res = FileIO_Lock(fd, access);
      if (res != FILEIO_RESULT_SUCCESS) {
         dropOpen(fd);
         return res;
      }
   }

   int flags;
   if ((access & (FILEIO_FLAG_READ | FILEIO_FLAG_WRITE)) ==
       (FILEIO_FLAG_READ | FILEIO_FLAG_WRITE)) {
      flags = O_RDWR;
   } else if ((access & FILEIO_FLAG_WRITE) != 0) {
      flags = O_WRONLY;
   } else {
      flags = O_RDONLY;
   }
   if (static_cast<unsigned>(action) < VLK_ARRAYSIZE(kActionFlags)) {
      flags |= kActionFlags[action];
   }
   if ((access & FILEIO_FLAG_SYNC) != 0) {
      flags |= O_SYNC;
   }
   if ((access & FILEIO_FLAG_DIRECT) != 0) {
      flags |= O_DIRECT;
   }
   if ((access & FILEIO_FLAG_NONBLOCK) != 0) {
      flags |= O_NONBLOCK;
   }
   if ((access & (FILEIO_FLAG_EXCL_READ | FILEIO_FLAG_EXCL_WRITE)) ==
       (FILEIO_FLAG_EXCL_READ | FILEIO_FLAG_EXCL_WRITE)) {
      flags |= O_EXCL;
   }
   if ((access & FILEIO_FLAG_APPEND) != 0) {
      flags |= O_APPEND;
   }
   if ((access & FILEIO_FLAG_NOFOLLOW) != 0) {
      flags |= O_NOFOLLOW;
   }
   if ((access & FILEIO_FLAG_CLOEXEC) != 0) {
      flags |= O_CLOEXEC;
   }
   fd->flags = static_cast<uint32_t>(access);

   int posixFd;
   if ((access & FILEIO_FLAG_PRIVILEGED) != 0) {
      uid_t uid = Id_BeginSuperUser();
      posixFd = Posix_Open(pathName, flags, mode);
      int err = errno;
      Id_EndSuperUser(uid);
      errno = err;
   } else {
      posixFd = Posix_Open(pathName, flags, mode);
   }
   if (posixFd == -1) {
      int err = errno;
      bool mapped;
      FileIOResult res = mapErrno(err, &mapped);
      if (!mapped) {
         Log("FILE:open error on %s: %s\n", pathName, Err_Errno2String(err));
      }
      dropOpen(fd);
      errno = err;
      return res;
   }
   if ((access & FILEIO_FLAG_UNLINK_ON_OPEN) != 0 && Posix_Unlink(pathName) == -1) {
      int err = errno;
      bool mapped;
      FileIOResult res = mapErrno(err, &mapped);
      if (!mapped) {
         Log("FILE:unlink error on %s: %s\n", pathName, Err_Errno2String(err));
      }
      close(posixFd);
      dropOpen(fd);
      errno = err;
      return res;
   }
   fd->posix = posixFd;
   return FILEIO_RESULT_SUCCESS;
}

int FileIO_PrivilegedPosixOpen(const char *pathName, int flags)
{
   if (pathName == nullptr) {
      errno = EFAULT;
      return -1;
   }
   if (geteuid() == 0) {
      return Posix_Open(pathName, flags, 0);
   }
   uid_t uid = Id_BeginSuperUser();
   int fd = Posix_Open(pathName, flags, 0);
   int err = errno;
   Id_EndSuperUser(uid);
   errno = err;
   return fd;
}

FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, size_t requested, size_t *actual)
{
   VERIFY(requested <= kMaxTransferBytes);
   size_t done = 0;
   FileIOResult res = FILEIO_RESULT_SUCCESS;
   while (done < requested) {
      ssize_t n = read(fd->posix, static_cast<char *>(buf) + done, requested - done);
      if (n == -1) {
         if (errno == EINTR) {
            continue;
         }
         res = mapErrno(errno);
         break;
      }
      if (n == 0) {
         res = FILEIO_RESULT_EOF;
         break;
      }
      done += static_cast<size_t>(n);
   }
   if (actual != nullptr) {
      *actual = done;
   }
   return res;
}

FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf, size_t requested, size_t *actual)
{
   VERIFY(requested <= kMaxTransferBytes);
   size_t done = 0;
   FileIOResult res = FILEIO_RESULT_SUCCESS;
   while (done < requested) {
      ssize_t n = write(fd->posix, static_cast<const char *>(buf) + done, requested - done);
      if (n == -1) {
         if (errno == EINTR) {
            continue;
         }
         res = mapErrno(errno);
         break;
      }
      done += static_cast<size_t>(n);
   }
   if (actual != nullptr) {
      *actual = done;
   }
   return res;
}

int64_t FileIO_Seek(const FileIODescriptor *fd, int64_t distance, FileIOSeekOrigin origin)
{
   if (static_cast<unsigned>(origin) >= VLK_ARRAYSIZE(kSeekOrigins)) {
      errno = EINVAL;
      return -1;
   }
   return lseek64(fd->posix, distance, kSeekOrigins[origin]);
}

bool FileIO_Truncate(FileIODescriptor *fd, uint64_t newSize)
{
   return ftruncate(fd->posix, static_cast<off_t>(newSize)) == 0;
}

FileIOResult FileIO_Sync(const FileIODescriptor *fd)
{
   return fsync(fd->posix) == -1 ? FILEIO_RESULT_GENERIC : FILEIO_RESULT_SUCCESS;
}

FileIOResult FileIO_Close(FileIODescriptor *fd)
{
   int rc = close(fd->posix);
   int err = errno;
   FileIO_Unlock(fd);
   FileIO_Cleanup(fd);
   FileIO_Invalidate(fd);
   if (rc == -1 && err != 0) {
      errno = err;
      return FILEIO_RESULT_GENERIC;
   }
   return FILEIO_RESULT_SUCCESS;
}

FileIOResult FileIO_CloseAndUnlink(FileIODescriptor *fd)
{
   vlk::file::CStr name(Util_SafeStrdup(fd->fileName));
   FileIOResult res = FileIO_Close(fd);
   if (res != FILEIO_RESULT_SUCCESS) {
      return res;
   }
   return File_UnlinkIfExists(name.get()) == 0 ? FILEIO_RESULT_SUCCESS : FILEIO_RESULT_GENERIC;
}

FileIOResult FileIO_GetAllocSize(const FileIODescriptor *fd, uint64_t *logicalBytes,
                                 uint64_t *allocedBytes)
{
   struct stat st;
   if (fstat(fd->posix, &st) == -1) {
      return mapErrno(errno);
   }
   if (logicalBytes != nullptr) {
      *logicalBytes = static_cast<uint64_t>(st.st_size);
   }
   if (allocedBytes != nullptr) {
      *allocedBytes = static_cast<uint64_t>(st.st_blocks) * 512;
   }
   return FILEIO_RESULT_SUCCESS;
}

FileIOResult FileIO_GetAllocSizeByPath(const char *pathName, uint64_t *logicalBytes,
                                       uint64_t *allocedBytes)
{
   struct stat st;
   if (Posix_Stat(pathName, &st) == -1) {
      return mapErrno(errno);
   }
   if (logicalBytes != nullptr) {
      *logicalBytes = static_cast<uint64_t>(st.st_size);
   }
   if (allocedBytes != nullptr) {
      *allocedBytes = static_cast<uint64_t>(st.st_blocks) * 512;
   }
   return FILEIO_RESULT_SUCCESS;
}

int64_t FileIO_GetSize(const FileIODescriptor *fd)
{
   uint64_t size;
   return FileIO_GetAllocSize(fd, &size, nullptr) == FILEIO_RESULT_SUCCESS
              ? static_cast<int64_t>(size)
              : -1;
}

int64_t FileIO_GetSizeByPath(const char *pathName)
{
   uint64_t size;
   return FileIO_GetAllocSizeByPath(pathName, &size, nullptr) == FILEIO_RESULT_SUCCESS
              ? static_cast<int64_t>(size)
              : -1;
}

bool FileIO_SetAllocSize(const FileIODescriptor *fd, uint64_t size)
{
   uint64_t alloced;
   if (FileIO_GetAllocSize(fd, nullptr, &alloced) != FILEIO_RESULT_SUCCESS) {
      return false;
   }
   if (size < alloced) {
      errno = EINVAL;
      return false;
   }
   return fallocate(fd->posix, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(alloced),
                    static_cast<off_t>(size - alloced)) == 0;
}

int64_t FileIO_GetModTime(const FileIODescriptor *fd)
{
   struct stat st;
   return fstat(fd->posix, &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

FileIOResult FileIO_Access(const char *pathName, int accessMode)
{
   if (pathName == nullptr) {
      errno = EFAULT;
      return FILEIO_RESULT_GENERIC;
   }
   int mode = 0;
   if ((accessMode & FILEIO_TEST_READ) != 0) {
      mode |= R_OK;
   }
   if ((accessMode & FILEIO_TEST_WRITE) != 0) {
      mode |= W_OK;
   }
   if ((accessMode & FILEIO_TEST_EXEC) != 0) {
      mode |= X_OK;
   }
   if ((accessMode & FILEIO_TEST_EXISTS) != 0) {
      mode |= F_OK;
   }
   return Posix_Access(pathName, mode) == -1 ? FILEIO_RESULT_GENERIC : FILEIO_RESULT_SUCCESS;
}

bool FileIO_SupportsFileSize(const FileIODescriptor *fd, uint64_t requestedSize)
{
   int64_t cur = lseek64(fd->posix, 0, SEEK_CUR);
   if (cur == -1) {
      return false;
   }
   int64_t got = lseek64(fd->posix, static_cast<int64_t>(requestedSize), SEEK_SET);
   VERIFY(lseek64(fd->posix, cur, SEEK_SET) == cur);
   return got == static_cast<int64_t>(requestedSize);
}

bool FileIO_SupportsPrealloc(const char *pathName, bool checkFS)
{
   // Kernel 2.6.23 brought fallocate(2); compare the whole version, not each field alone.
   auto running =
       std::make_tuple(Hostinfo_OSVersion(0), Hostinfo_OSVersion(1), Hostinfo_OSVersion(2));
   if (running < std::make_tuple(2, 6, 23)) {
      return false;
   }
   if (!checkFS) {
      return true;
   }
   if (pathName == nullptr) {
      return false;
   }
   vlk::file::CStr full(File_FullPath(pathName));
   if (!full) {
      return false;
   }
   struct statfs sfs;
   return Posix_Statfs(full.get(), &sfs) == 0 && sfs.f_type == kExt4SuperMagic;
}

FILE *FileIO_DescriptorToStream(FileIODescriptor *fd, bool textMode)
{
   (void)textMode;
   int dupFd = dup(fd->posix);
   if (dupFd == -1) {
      return nullptr;
   }
   const char *mode;
   uint32_t rw = fd->flags & (FILEIO_FLAG_READ | FILEIO_FLAG_WRITE);
   if (rw == (FILEIO_FLAG_READ | FILEIO_FLAG_WRITE)) {
      mode = "r+";
   } else if (rw == FILEIO_FLAG_WRITE) {
      mode = "w";
   } else {
      mode = "r";
   }
   FILE *stream = fdopen(dupFd, mode);
   if (stream == nullptr) {
      ErrnoKeeper keep;
      close(dupFd);
   }
   return stream;
}

char *FileIO_AtomicTempPath(const char *path)
{
   char *full = File_FullPath(path);
   if (full == nullptr) {
      Log("%s: File_FullPath of '%s' failed.\n", "FileIO_AtomicTempPath", path);
      return nullptr;
   }
   char *temp = Str_SafeAsprintf(nullptr, "%s~", full);
   free(full);
   return temp;
}

FileIOResult FileIO_AtomicTempFile(FileIODescriptor *fileFD, FileIODescriptor *tempFD)
{
   static const char kFn[] = "FileIO_AtomicTempFile";
   vlk::file::CStr tempPath(FileIO_AtomicTempPath(fileFD->fileName));
   if (!tempPath) {
      return FILEIO_RESULT_GENERIC;
   }
   struct stat st;
   if (fstat(fileFD->posix, &st) == -1) {
      Log("%s: Failed to fstat '%s', errno: %d.\n", kFn, fileFD->fileName, errno);
      return FILEIO_RESULT_GENERIC;
   }
   // The twin's directory may be writable by others: remove the name itself, never a link target.
   int err = File_UnlinkNoFollow(tempPath.get());
   if (err != 0 && err != ENOENT) {
      Log("%s: Failed to unlink temporary file, errno: %d\n", kFn, err);
   }
   FileIOResult res = FileIO_Create(tempFD, tempPath.get(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                                    FILEIO_ACTION_CREATE, static_cast<int>(st.st_mode & 07777));
   if (res != FILEIO_RESULT_SUCCESS) {
      Log("%s: Failed to create temporary file, %s (%d). errno: %d\n", kFn,
          FileIO_ErrorEnglish(res), res, errno);
      return res;
   }
   if (!HostType_OSIsHYQ()) {
      if (fchmod(tempFD->posix, st.st_mode) == -1) {
         Log("%s: Failed to chmod temporary file, errno: %d\n", kFn, errno);
         res = FILEIO_RESULT_GENERIC;
      } else if (fchown(tempFD->posix, st.st_uid, st.st_gid) == -1) {
         Log("%s: Failed to chown temporary file, errno: %d\n", kFn, errno);
         res = FILEIO_RESULT_GENERIC;
      }
   }
   if (res != FILEIO_RESULT_SUCCESS) {
      ErrnoKeeper keep;
      FileIO_Close(tempFD);
      if (File_UnlinkNoFollow(tempPath.get()) != 0) {
         Log("%s: Failed to clean up temporary file, errno: %d\n", kFn, errno);
      }
   }
   return res;
}

int FileIO_AtomicUpdateEx(FileIODescriptor *newFD, FileIODescriptor *currFD, bool renameOnNFS)
{
   (void)renameOnNFS;
   if (HostType_OSIsHYQ()) {
      NOT_REACHED();
   }
   int err = File_Rename(newFD->fileName, currFD->fileName);
   if (err != 0) {
      Log("%s: rename of '%s' to '%s' failed %d.\n", "FileIO_AtomicUpdateEx", newFD->fileName,
          currFD->fileName, err);
      errno = err;
      return 0;
   }
   int tmp = newFD->posix;
   newFD->posix = currFD->posix;
   currFD->posix = tmp;
   FileIO_Close(newFD);
   errno = 0;
   return 1;
}

} // extern "C"

namespace vlk::file {

namespace {

struct ErrnoMapping {
   int err;
   FileIOResult result;
};

constexpr ErrnoMapping kErrnoMap[] = {
    {ENOENT, FILEIO_RESULT_NOTFOUND}, {EACCES, FILEIO_RESULT_NOPERM},
    {EEXIST, FILEIO_RESULT_EXISTS},   {EFBIG, FILEIO_RESULT_FBIG},
    {ENOSPC, FILEIO_RESULT_NOSPC},    {ENAMETOOLONG, FILEIO_RESULT_NAMELONG},
    {EDQUOT, FILEIO_RESULT_DQUOT},
};

} // namespace

FileIOResult mapErrno(int err, bool *mapped)
{
   for (const ErrnoMapping &m : kErrnoMap) {
      if (m.err == err) {
         if (mapped != nullptr) {
            *mapped = true;
         }
         return m.result;
      }
   }
   if (mapped != nullptr) {
      *mapped = false;
   }
   return FILEIO_RESULT_GENERIC;
}

} // namespace vlk::file
