// Vectored and positional FileIO transfers, with gathering of small elements.

#include "fileIOVector.h"
#include "config.h"
#include "fileIOVectorInt.h"
#include "fileInt.h"
#include "iovector.h"
#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

using vlk::file::CoalesceSettings;

constexpr size_t kMaxTotalBytes = 2147483647;
constexpr size_t kAlignBytes = 4096;

using vlk::file::mapErrno;

CoalesceSettings gSettings;
int gIovMax = 1024;
std::atomic<bool> gSettingsRead{false};

void readSettings()
{
   if (gSettingsRead.load(std::memory_order_acquire)) {
      return;
   }
   CoalesceSettings s;
   s.enable = Config_GetBool(true, "filePosix.coalesce.enable");
   s.aligned = Config_GetBool(false, "filePosix.coalesce.aligned");
   s.count = Config_GetLong(5, "filePosix.coalesce.count");
   s.size = Config_GetLong(16384, "filePosix.coalesce.size");
   long iovMax = sysconf(_SC_IOV_MAX);
   gIovMax = iovMax < 0 || iovMax > INT_MAX ? INT_MAX : static_cast<int>(iovMax);
   gSettings = s;
   FileIOAligned_PoolInit();
   gSettingsRead.store(true, std::memory_order_release);
}

enum class GatherSource { kHeap, kPool, kAligned };

struct Gather {
   struct iovec vec;
   GatherSource source;
};

bool coalesce(const struct iovec *v, int count, size_t total, bool isWrite, bool force,
              uint32_t flags, Gather *g)
{
   readSettings();
   if (count <= 1) {
      return false;
   }
   if (!force && (!gSettings.enable || count <= gSettings.count ||
                  total / static_cast<size_t>(count) >= static_cast<size_t>(gSettings.size))) {
      return false;
   }
   void *buf;
   if (gSettings.aligned || (flags & FILEIO_FLAG_DIRECT) != 0) {
      buf = FileIOAligned_PoolMalloc(total);
      g->source = GatherSource::kPool;
      if (buf == nullptr) {
         VERIFY(posix_memalign(&buf, kAlignBytes, std::max<size_t>(total, 1)) == 0);
         g->source = GatherSource::kAligned;
      }
   } else {
      buf = Util_SafeMalloc(std::max<size_t>(total, 1));
      g->source = GatherSource::kHeap;
   }
   if (isWrite) {
      IOV_WriteIovToBuf(v, count, static_cast<uint8_t *>(buf), total);
   }
   g->vec.iov_base = buf;
   g->vec.iov_len = total;
   return true;
}

void decoalesce(Gather *g, const struct iovec *v, int count, size_t bytesDone, bool isWrite)
{
   if (!isWrite && bytesDone > 0) {
      IOV_WriteBufToIov(static_cast<const uint8_t *>(g->vec.iov_base), bytesDone, v, count);
   }
   int saved = errno;
   if (g->source != GatherSource::kPool || !FileIOAligned_PoolFree(g->vec.iov_base)) {
      free(g->vec.iov_base);
   }
   errno = saved;
}

// Skips the elements that the last call completed; false when it ended inside one.
bool skipComplete(const struct iovec *v, int count, int *idx, size_t moved)
{
   while (*idx < count && moved >= v[*idx].iov_len) {
      moved -= v[*idx].iov_len;
      (*idx)++;
   }
   return moved == 0;
}

FileIOResult transferAtPosition(FileIODescriptor *fd, const struct iovec *iov, int count,
                                size_t total, size_t *done, bool isWrite)
{
   VERIFY(total <= kMaxTotalBytes);
   Gather g;
   bool gathered = coalesce(iov, count, total, isWrite, false, fd->flags, &g);
   const struct iovec *v = gathered ? &g.vec : iov;
   int n = gathered ? 1 : count;
   size_t bytes = 0;
   FileIOResult res = FILEIO_RESULT_GENERIC;
   if (count > 0) {
      int idx = 0;
      while (idx < n) {
         int chunk = std::min(n - idx, gIovMax);
         ssize_t r = isWrite ? writev(fd->posix, v + idx, chunk) : readv(fd->posix, v + idx, chunk);
         if (r < 0) {
            if (errno == EINTR) {
               continue;
            }
            res = mapErrno(errno);
            break;
         }
         bytes += static_cast<size_t>(r);
         if (bytes == total) {
            res = FILEIO_RESULT_SUCCESS;
            break;
         }
         if (r == 0) {
            // A write that moves nothing would otherwise be retried for ever.
            res = isWrite ? FILEIO_RESULT_NOSPC : FILEIO_RESULT_EOF;
            break;
         }
         if (!skipComplete(v, n, &idx, static_cast<size_t>(r))) {
            res = isWrite ? FILEIO_RESULT_NOSPC : FILEIO_RESULT_EOF;
            break;
         }
      }
   }
   if (gathered) {
      decoalesce(&g, iov, count, bytes, isWrite);
   }
   if (done != nullptr) {
      *done = bytes;
   }
   return res;
}

FileIOResult positionalFallback(FileIODescriptor *fd, const struct iovec *iov, int count,
                                uint64_t offset, size_t total, size_t *done, bool isWrite)
{
   static std::atomic<bool> loggedShort{false};
   Gather g;
   bool gathered = coalesce(iov, count, total, isWrite, true, fd->flags, &g);
   if (!gathered && count <= 0) {
      if (done != nullptr) {
         *done = 0;
      }
      return FILEIO_RESULT_SUCCESS;
   }
   const struct iovec *v = gathered ? &g.vec : iov;
   int n = gathered ? 1 : count;
   size_t bytes = 0;
   FileIOResult res = FILEIO_RESULT_SUCCESS;
   for (int i = 0; i < n && res == FILEIO_RESULT_SUCCESS; i++) {
      size_t left = v[i].iov_len;
      uint8_t *p = static_cast<uint8_t *>(v[i].iov_base);
      while (left > 0) {
         ssize_t r = isWrite ? pwrite(fd->posix, p, left, static_cast<off_t>(offset + bytes))
                             : pread(fd->posix, p, left, static_cast<off_t>(offset + bytes));
         if (r < 0) {
            if (errno == EINTR) {
               continue;
            }
            res = mapErrno(errno);
            break;
         }
         if (r == 0) {
            res = isWrite ? FILEIO_RESULT_NOSPC : FILEIO_RESULT_EOF;
            break;
         }
         if (isWrite && static_cast<size_t>(r) < left && !loggedShort.exchange(true)) {
            Log("FILE: %s wrote %zu out of %zu bytes.\n", "FileIOPwritevCoalesced",
                static_cast<size_t>(r), left);
         }
         p += r;
         left -= static_cast<size_t>(r);
         bytes += static_cast<size_t>(r);
      }
   }
   if (gathered) {
      decoalesce(&g, iov, count, bytes, isWrite);
   }
   if (done != nullptr) {
      *done = bytes;
   }
   return res;
}

FileIOResult transferAtOffset(FileIODescriptor *fd, const struct iovec *v, int count,
                              uint64_t offset, size_t total, size_t *done, bool isWrite)
{
   VERIFY(total <= kMaxTotalBytes);
   readSettings();
   if (count < 1) {
      if (done != nullptr) {
         *done = 0;
      }
      return FILEIO_RESULT_GENERIC;
   }
   size_t bytes = 0;
   size_t fallbackBytes = 0;
   FileIOResult res = FILEIO_RESULT_GENERIC;
   int idx = 0;
   while (idx < count) {
      int chunk = std::min(count - idx, gIovMax);
      off_t at = static_cast<off_t>(offset + bytes);
      ssize_t r =
          isWrite ? pwritev(fd->posix, v + idx, chunk, at) : preadv(fd->posix, v + idx, chunk, at);
      if (r < 0) {
         int err = errno;
         if (err == EINTR) {
            continue;
         }
         if (err == EINVAL || err == ENOSYS || err == ENOMEM) {
            res = positionalFallback(fd, v + idx, count - idx, offset + bytes, total - bytes,
                                     &fallbackBytes, isWrite);
         } else {
            res = mapErrno(err);
         }
         break;
      }
      bytes += static_cast<size_t>(r);
      if (bytes == total) {
         res = FILEIO_RESULT_SUCCESS;
         break;
      }
      if (r == 0 || !skipComplete(v, count, &idx, static_cast<size_t>(r))) {
         res = isWrite ? FILEIO_RESULT_NOSPC : FILEIO_RESULT_EOF;
         break;
      }
   }
   if (done != nullptr) {
      *done = bytes + fallbackBytes;
   }
   return res;
}

} // namespace

namespace vlk::file {

void setCoalesceSettings(const CoalesceSettings &settings)
{
   readSettings();
   gSettings = settings;
}

FileIOResult preadvCoalesced(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                             uint64_t offset, size_t totalSize, size_t *done)
{
   return positionalFallback(fd, v, numEntries, offset, totalSize, done, false);
}

FileIOResult pwritevCoalesced(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                              uint64_t offset, size_t totalSize, size_t *done)
{
   return positionalFallback(fd, v, numEntries, offset, totalSize, done, true);
}

} // namespace vlk::file

FileIOResult FileIO_Readv(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                          size_t totalSize, size_t *done)
{
   return transferAtPosition(fd, v, numEntries, totalSize, done, false);
}

FileIOResult FileIO_Writev(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                           size_t totalSize, size_t *done)
{
   return transferAtPosition(fd, v, numEntries, totalSize, done, true);
}

FileIOResult FileIO_Preadv(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                           uint64_t offset, size_t totalSize, size_t *done)
{
   return transferAtOffset(fd, v, numEntries, offset, totalSize, done, false);
}

FileIOResult FileIO_Pwritev(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                            uint64_t offset, size_t totalSize, size_t *done)
{
   return transferAtOffset(fd, v, numEntries, offset, totalSize, done, true);
}

FileIOResult FileIO_Pread(FileIODescriptor *fd, void *buf, size_t len, uint64_t offset)
{
   struct iovec v = {buf, len};
   return FileIO_Preadv(fd, &v, 1, offset, len, nullptr);
}

FileIOResult FileIO_Pwrite(FileIODescriptor *fd, const void *buf, size_t len, uint64_t offset)
{
   struct iovec v = {const_cast<void *>(buf), len};
   return FileIO_Pwritev(fd, &v, 1, offset, len, nullptr);
}

void FileIO_OptionalSafeInitialize(void)
{
   readSettings();
}
