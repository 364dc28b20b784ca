// Timed waits, reads and writes on descriptors.

#include "asyncIO.h"
#include "hostinfo.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int64_t nowMs()
{
   return Hostinfo_SystemTimerNS() / 1000000;
}

// Polls fd for one event until deadlineMs; true when a wanted event came.
bool waitUntil(int fd, short event, int64_t deadlineMs)
{
   int64_t now = nowMs();
   if (deadlineMs < now) {
      return false;
   }
   for (;;) {
      struct pollfd p = {fd, event, 0};
      int64_t remaining = deadlineMs - now;
      int n = poll(&p, 1, static_cast<int>(remaining > 0 ? remaining : 0));
      if (n == 1) {
         if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
            return false;
         }
         return (p.revents & (event | POLLHUP)) != 0;
      }
      if (n < 0 && errno != EINTR) {
         return false;
      }
      now = nowMs();
      if (now >= deadlineMs) {
         return false;
      }
   }
}

template <typename Step, typename Buf>
bool moveAll(int fd, Buf buf, ssize_t size, ssize_t *total, int32_t timeoutMs, Step step)
{
   int64_t deadline = nowMs() + timeoutMs;
   ssize_t done = 0;
   bool ok = false;
   if (size <= 0 || deadline < nowMs()) {
      ok = size == 0;
   } else {
      for (;;) {
         ssize_t count = 0;
         int64_t remaining = deadline - nowMs();
         if (!step(fd, buf + done, static_cast<size_t>(size - done), &count,
                   static_cast<int32_t>(remaining > 0 ? remaining : 0))) {
            break;
         }
         done += count;
         if (done == size) {
            ok = true;
            break;
         }
         if (nowMs() > deadline) {
            break;
         }
      }
   }
   if (total != nullptr) {
      *total = done;
   }
   return ok;
}

} // namespace

extern "C" {

bool AsyncIO_WaitReadTimeout(int fd, int32_t timeoutMs)
{
   return waitUntil(fd, POLLIN, nowMs() + timeoutMs);
}

bool AsyncIO_WaitWriteTimeout(int fd, int32_t timeoutMs)
{
   return waitUntil(fd, POLLOUT, nowMs() + timeoutMs);
}

bool AsyncIO_ReadTimeout(int fd, void *buf, size_t size, ssize_t *count, int32_t timeoutMs)
{
   if (!AsyncIO_WaitReadTimeout(fd, timeoutMs)) {
      return false;
   }
   *count = read(fd, buf, size);
   return *count > 0;
}

bool AsyncIO_WriteTimeout(int fd, const void *buf, size_t size, ssize_t *count, int32_t timeoutMs)
{
   if (!AsyncIO_WaitWriteTimeout(fd, timeoutMs)) {
      return false;
   }
   ssize_t n = write(fd, buf, size);
   if (n <= 0) {
      return false;
   }
   if (count != nullptr) {
      *count = n;
   }
   return true;
}

bool AsyncIO_ReadAllTimeout(int fd, void *buf, ssize_t size, ssize_t *total, int32_t timeoutMs)
{
   return moveAll(fd, static_cast<char *>(buf), size, total, timeoutMs, AsyncIO_ReadTimeout);
}

bool AsyncIO_WriteAllTimeout(int fd, const void *buf, ssize_t size, ssize_t *total,
                             int32_t timeoutMs)
{
   return moveAll(fd, static_cast<const char *>(buf), size, total, timeoutMs, AsyncIO_WriteTimeout);
}

bool AsyncIO_MakeNonBlocking(int fd)
{
   int flags = fcntl(fd, F_GETFL);
   return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // extern "C"
