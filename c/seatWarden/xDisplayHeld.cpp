#include "xDisplayHeld.h"

#include "agentLog.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The length of the pid text an X server writes into its lock file ("%10d\n").
constexpr ssize_t kLockTextBytes = 11;

bool abstractNameBound(int n)
{
   struct sockaddr_un address {};
   address.sun_family = AF_UNIX;
   // The abstract name begins with a NUL byte and is as long as its text, without a final NUL.
   const int length =
       snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "/tmp/.X11-unix/X%d", n);
   const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      const int error = errno;
      LogError("Cannot probe the X socket name of display %d: %s\n", n, strerror(error));
      return false;
   }
   // Binding the name and closing the socket at once leaves it free again.
   const socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                                 static_cast<size_t>(length));
   const bool bound = bind(fd, reinterpret_cast<struct sockaddr *>(&address), size) != 0;
   const int error = errno;
   close(fd);
   if (bound && error != EADDRINUSE) {
      LogError("Cannot probe the X socket name of display %d: %s\n", n, strerror(error));
      return false;
   }
   return bound;
}

bool lockHeld(int n, const std::string &lockFolder)
{
   const std::string path = lockFolder + "/.X" + std::to_string(n) + "-lock";
   const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
   if (fd < 0) {
      // A link (ELOOP) or an entry the X server cannot open stops it; only absence is free.
      return errno != ENOENT;
   }
   struct stat st;
   char text[kLockTextBytes + 1] = "";
   const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
   const ssize_t got = regular ? read(fd, text, kLockTextBytes) : 0;
   close(fd);
   if (!regular) {
      return true;
   }
   if (got != kLockTextBytes) {
      return false;
   }
   int pid = 0;
   if (sscanf(text, "%d", &pid) != 1 || pid <= 0) {
      return true;
   }
   return !(kill(pid, 0) != 0 && errno == ESRCH);
}

} // namespace

bool xDisplayHeld(int n, const std::string &lockFolder)
{
   return abstractNameBound(n) || lockHeld(n, lockFolder);
}
