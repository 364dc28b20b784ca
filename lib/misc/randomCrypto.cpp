// Random bytes from the kernel.

#include "err.h"
#include "log.h"
#include "random.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char kRandomDevice[] = "/dev/urandom";
constexpr const char kTag[] = "RandomBytesPosix";

} // namespace

extern "C" {

// Returns true only once all size bytes are filled; after a false return the buffer may already be
// partly written. A size of zero still opens the device but reads nothing.
bool Random_Crypto(size_t size, void *buffer)
{
   int fd = open(kRandomDevice, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Log("%s: failed to open %s: %s\n", kTag, kRandomDevice, Err_Errno2String(errno));
      return false;
   }
   char *p = static_cast<char *>(buffer);
   size_t missing = size;
   // A read may deliver fewer bytes than asked: if 100 are missing and 60 arrive, p moves on by 60
   // and the next pass asks for 40.
   while (missing > 0) {
      ssize_t n = read(fd, p, missing);
      // Retrying on a zero-length read could loop forever, since missing would not shrink.
      if (n == 0) {
         Log("%s: zero length read while reading from %s\n", kTag, kRandomDevice);
         close(fd);
         return false;
      }
      if (n < 0) {
         // A signal that interrupts the read costs nothing but a retry; p and missing are
         // unchanged.
         if (errno == EINTR) {
            continue;
         }
         Log("%s: %zu byte read failed while reading from %s: %s\n", kTag, missing, kRandomDevice,
             Err_Errno2String(errno));
         close(fd);
         return false;
      }
      p += n;
      missing -= static_cast<size_t>(n);
   }
   // The buffer is complete by now, so a failing close is logged but does not change the result.
   if (close(fd) < 0) {
      Log("%s: failed to close %s: %s\n", kTag, kRandomDevice, Err_Errno2String(errno));
   }
   return true;
}

void Random_CryptoFail(void) {}

} // extern "C"
