// Process utilities on Linux: long options, process names, descriptor limits, single-use locks,
// SSD detection and IP address texts.

#include "err.h"
#include "escape.h"
#include "file.h"
#include "hostType.h"
#include "id.h"
#include "log.h"
#include "posix.h"
#include "str.h"
#include "util.h"
#include "utilEnv.h"
#include "vlkAssert.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Soft limit that Util_BumpNoFds aims for when wanted is null or points to 0.
constexpr uint32_t kDefaultWantedFds = 16384;
// Shared by every program of the system that takes single-use locks.
constexpr const char kSingleUsePrefix[] = "org.velkor.single-";
constexpr size_t kIPv6TextMax = 46;

// Returns the path with its symlinks followed, or an empty string on failure, which callers test
// with empty().
std::string resolvedPath(const std::string &path)
{
   char *real = Posix_RealPath(path.c_str());
   if (real == nullptr) {
      return "";
   }
   std::string out = real;
   free(real);
   return out;
}

} // namespace

extern "C" {

// Derives the short option string and the long table from one array, so {"size",
// required_argument, nullptr, 's'} accepts both --size and -s. The array ends at the entry with a
// null name and a val of 0; a null name with another val in 1 to 255 makes a short-only option.
int Util_GetOpt(int argc, char *const *argv, const struct option *opts, int mode,
                bool manualErrorHandling)
{
   std::string shortOpts;
   std::vector<struct option> longOpts;
   try {
      // getopt_long honours the ordering character only at the start of the string, and the colon
      // that reports a missing argument only there or right after it, so both go in before any
      // option.
      if (mode == 1) {
         shortOpts += '+';
      } else if (mode == 2) {
         shortOpts += '-';
      }
      if (manualErrorHandling) {
         shortOpts += ':';
      }
      for (const struct option *o = opts; o->name != nullptr || o->val != 0; o++) {
         // Values above 255 cannot be short option characters. One colon marks a required argument
         // and two an optional one, so 's' becomes "s:" or "s::".
         if (o->val >= 1 && o->val <= 255) {
            shortOpts += static_cast<char>(o->val);
            if (o->has_arg == required_argument || o->has_arg == optional_argument) {
               shortOpts += ':';
            }
            if (o->has_arg == optional_argument) {
               shortOpts += ':';
            }
         }
         // A null name marks the end of the long table, so a short-only entry copied into it would
         // hide the entries that follow.
         if (o->name != nullptr) {
            longOpts.push_back(*o);
         }
      }
      longOpts.push_back({nullptr, 0, nullptr, 0});
   } catch (const std::bad_alloc &) {
      return -1;
   }
   return getopt_long(argc, argv, shortOpts.c_str(), longOpts.data(), nullptr);
}

// Parses the Name line at the start of the process's status file. The kernel escapes some
// characters there, so the name is unescaped in place before its length is checked. bufOut is
// written only on success.
bool Util_GetProcessName(int pid, char *bufOut, size_t bufOutSize)
{
   char path[64];
   Str_Sprintf(path, sizeof path, "/proc/%d/status", pid);
   FILE *f = Posix_Fopen(path, "r");
   if (f == nullptr) {
      Log("%s: Error: cannot open %s\n", "Util_GetProcessName", path);
      return false;
   }
   char buf[130];
   // Reading at most 129 of the 130 bytes leaves room for the terminator that sscanf needs.
   size_t n = fread(buf, 1, 129, f);
   fclose(f);
   if (n == 0) {
      Log("%s: Error: could not read %s\n", "Util_GetProcessName", path);
      return false;
   }
   buf[n] = '\0';
   char name[129];
   if (sscanf(buf, "Name:   %128[^\n]\n", name) != 1) {
      Log("%s: Error, could not parse contents of %s\n", "Util_GetProcessName", path);
      return false;
   }
   size_t len = Escape_UnescapeCString(name);
   // The terminator is copied as well, so a 15-byte name needs a buffer of at least 16.
   if (len >= bufOutSize) {
      Log("%s: Error, process name (%zu bytes) is larger than output buffer\n",
          "Util_GetProcessName", len);
      return false;
   }
   memcpy(bufOut, name, len + 1);
   return true;
}

// Returns 0 or an errno value. cur receives the soft limit as it was before any change, and a
// wanted of 0 is overwritten with the default.
int Util_BumpNoFds(uint32_t *cur, uint32_t *wanted)
{
   struct rlimit lim;
   VERIFY(getrlimit(RLIMIT_NOFILE, &lim) == 0);
   if (cur != nullptr) {
      *cur = static_cast<uint32_t>(lim.rlim_cur);
   }
   uint32_t want = kDefaultWantedFds;
   if (wanted != nullptr) {
      if (*wanted == 0) {
         *wanted = kDefaultWantedFds;
      }
      want = *wanted;
   }
   if (lim.rlim_cur >= want) {
      Log("UTIL: Current file descriptor limit: soft %u, hard %u.\n",
          static_cast<unsigned>(lim.rlim_cur), static_cast<unsigned>(lim.rlim_max));
      return 0;
   }
   struct rlimit next = lim;
   next.rlim_cur = want;
   int rc;
   // Raising the hard limit needs privilege, so superuser rights are held just around setrlimit.
   // errno is saved because giving them up may overwrite it.
   if (lim.rlim_max < want) {
      next.rlim_max = want;
      uid_t uid = Id_BeginSuperUser();
      rc = setrlimit(RLIMIT_NOFILE, &next);
      int err = errno;
      Id_EndSuperUser(uid);
      errno = err;
   } else {
      rc = setrlimit(RLIMIT_NOFILE, &next);
      if (rc != 0 && errno == EPERM) {
         uid_t uid = Id_BeginSuperUser();
         rc = setrlimit(RLIMIT_NOFILE, &next);
         int err = errno;
         Id_EndSuperUser(uid);
         errno = err;
      }
   }
   if (rc != 0) {
      // Settles for the existing hard limit. With soft 1024, hard 4096 and 16384 wanted, a refused
      // raise ends at soft 4096 and still returns 0, so success does not prove that the wanted
      // number was reached.
      next.rlim_cur = lim.rlim_max;
      next.rlim_max = lim.rlim_max;
      rc = setrlimit(RLIMIT_NOFILE, &next);
   }
   if (rc != 0) {
      int err = errno;
      Log("UTIL: Failed to set number of fds at %u, was %u: %s (%d)\n", want,
          static_cast<unsigned>(lim.rlim_cur), Err_Errno2String(err), err);
      return err;
   }
   Log("UTIL: Change file descriptor limit from soft %u,hard %u to soft %u,hard %u.\n",
       static_cast<unsigned>(lim.rlim_cur), static_cast<unsigned>(lim.rlim_max),
       static_cast<unsigned>(next.rlim_cur), static_cast<unsigned>(next.rlim_max));
   return 0;
}

// The lock is a bound socket: a second bind to the same name fails while the first socket is open.
// Nothing listens on it. The result is a handle for Util_SingleUseRelease, or 0 when the name is
// taken or an error occurs.
uintptr_t Util_SingleUseAcquire(const char *name)
{
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   Str_Sprintf(addr.sun_path, sizeof addr.sun_path, "x%s%s", kSingleUsePrefix, name);
   // A leading zero byte puts the name in Linux's abstract namespace, which leaves no file behind.
   // The "x" in the format holds that byte's place.
   if (!HostType_OSIsHYQ()) {
      addr.sun_path[0] = '\0';
   }
   // strlen starts after the first byte, which may be zero. In an abstract name each byte up to
   // len counts, so the unused tail of sun_path must stay out.
   socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                          strlen(addr.sun_path + 1));
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd == -1) {
      Log("UtilPosix: Cannot create exclusion socket %s: %s\n", name, Err_ErrString());
      return 0;
   }
   if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) == 0) {
      // Adding one keeps descriptor 0 distinct from the failure value 0.
      return static_cast<uintptr_t>(fd) + 1;
   }
   int err = errno;
   close(fd);
   // A name already in use is the expected refusal and is not logged.
   if (err != EEXIST && err != EADDRINUSE) {
      Log("UtilPosix: Cannot reserve %s: %s\n", name, Err_Errno2String(err));
   }
   return 0;
}

void Util_SingleUseRelease(uintptr_t handle)
{
   if (handle != 0) {
      close(static_cast<int>(handle - 1));
   }
}

// Follows the device to its sysfs directory and reads its rotational flag. False means either a
// rotating disk or a failed lookup; only the log tells them apart.
bool Util_IsPhysicalSSD(const char *device)
{
   static const char kFn[] = "Util_IsPhysicalSSD";
   static const char kMapper[] = "/dev/mapper/";
   std::string dev = device;
   // A mapper name is not the kernel's name for the volume, so the by-id link is followed to the
   // real device node, whose name sysfs knows.
   if (dev.compare(0, sizeof kMapper - 1, kMapper) == 0) {
      std::string byId = "/dev/disk/by-id/dm-name-" + dev.substr(sizeof kMapper - 1);
      dev = resolvedPath(byId);
      if (dev.empty()) {
         Log("UtilPosix: %s: Failed to get block device path for logical volume %s\n", kFn, device);
         return false;
      }
   }
   if (dev.compare(0, 5, "/dev/") == 0) {
      dev = dev.substr(5);
   }
   char *joined = File_PathJoin("/sys/class/block/", dev.c_str());
   std::string sysPath = resolvedPath(joined);
   if (sysPath.empty()) {
      Log("UtilPosix: %s: Failed to follow the device sys path symlink %s\n", kFn, joined);
      free(joined);
      return false;
   }
   free(joined);
   std::string rotational = sysPath + "/queue/rotational";
   FILE *f = Posix_Fopen(rotational.c_str(), "r");
   // A partition has no queue directory of its own. For sda1 the resolved path ends in sda/sda1,
   // so the second attempt reads the flag of sda.
   if (f == nullptr) {
      char *parent = Util_SafeStrdup(sysPath.c_str());
      File_GetParent(&parent);
      rotational = std::string(parent) + "/queue/rotational";
      free(parent);
      f = Posix_Fopen(rotational.c_str(), "r");
   }
   if (f == nullptr) {
      Log("UtilPosix: %s: Failed to open device's block rotational property file %s error: %s\n",
          kFn, rotational.c_str(), Err_ErrString());
      return false;
   }
   int value = -1;
   int got = fscanf(f, "%d", &value);
   if (fclose(f) != 0) {
      Log("UtilPosix: %s: Failed to close device's block rotational property file %s error: "
          "%s\n",
          kFn, rotational.c_str(), Err_ErrString());
   }
   if (got != 1) {
      Log("UtilPosix: %s: Failed to read device's block rotational property from %s\n", kFn,
          rotational.c_str());
      return false;
   }
   return value == 0;
}

bool Util_IPv4AddrValid(const char *addr)
{
   struct in_addr a;
   return inet_pton(AF_INET, addr, &a) == 1;
}

// Checks only the part before a '%', so "fe80::1%eth0" is tested as "fe80::1" and the zone name is
// not examined. A text that starts with '%' is rejected as empty.
bool Util_IPv6AddrValid(const char *addr)
{
   const char *pct = strchr(addr, '%');
   size_t len = pct != nullptr ? static_cast<size_t>(pct - addr) : strlen(addr);
   if (len == 0 || len > kIPv6TextMax) {
      return false;
   }
   // inet_pton needs a terminated string, so the part is copied; the length check above keeps it
   // within this buffer.
   char text[kIPv6TextMax + 1];
   memcpy(text, addr, len);
   text[len] = '\0';
   struct in6_addr a;
   return inet_pton(AF_INET6, text, &a) == 1;
}

bool Util_IPAddrValid(const char *addr)
{
   return Util_IPv4AddrValid(addr) || Util_IPv6AddrValid(addr);
}

} // extern "C"
