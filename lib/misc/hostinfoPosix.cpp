// Kernel version, bitness, host and user names, the machine identifier, executable and library
// paths, and process existence.

#include "err.h"
#include "hostinfo.h"
#include "hostinfoInt.h"
#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kReleaseBytes = 65;
constexpr size_t kHostentBufBytes = 1024;
constexpr size_t kPasswdBufBytes = 8192;
constexpr size_t kLinkTargetBytes = 4096;
constexpr unsigned kHwInterfaces = 8;

struct OSVersion {
   int32_t numbers[4]; // major, minor, patch, extra
   char release[kReleaseBytes + 1];
};

std::atomic<OSVersion *> osVersion{nullptr};
std::atomic<char *> cachedHostName{nullptr};
std::atomic<uint32_t *> cachedHostNameHash{nullptr};
std::atomic<uint64_t *> cachedHardwareId{nullptr};

// The one process snapshot; it holds no data.
struct HostinfoProcessSnapshotObject {
   int unused;
} processSnapshot;

template <typename T> T *publish(std::atomic<T *> &cell, T *fresh)
{
   T *expected = nullptr;
   if (cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      return fresh;
   }
   delete fresh;
   return expected;
}

bool isValidUtf8(const unsigned char *s)
{
   while (*s != 0) {
      unsigned char c = *s;
      int extra = c < 0x80             ? 0
                  : (c & 0xE0) == 0xC0 ? 1
                  : (c & 0xF0) == 0xE0 ? 2
                  : (c & 0xF8) == 0xF0 ? 3
                                       : -1;
      if (extra < 0 || (extra == 1 && c < 0xC2) || (c == 0xF4 && (s[1] & 0xF0) != 0x80) ||
          c > 0xF4) {
         return false;
      }
      uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
      for (int k = 1; k <= extra; k++) {
         if ((s[k] & 0xC0) != 0x80) {
            return false;
         }
         cp = (cp << 6) | (s[k] & 0x3F);
      }
      if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
          (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
         return false;
      }
      s += extra + 1;
   }
   return true;
}

OSVersion *HostinfoOSVersionInit()
{
   OSVersion *v = osVersion.load(std::memory_order_acquire);
   if (v != nullptr) {
      return v;
   }
   struct utsname u;
   if (hostinfo::Uname(&u) < 0) {
      Warning("%s: unable to get host OS version (uname): %s\n", __FUNCTION__,
              Err_Errno2String(errno));
      NOT_IMPLEMENTED();
   }
   auto *fresh = new OSVersion();
   snprintf(fresh->release, sizeof fresh->release, "%.*s", static_cast<int>(kReleaseBytes),
            u.release);
   char rest[kReleaseBytes + 1] = "";
   int32_t *n = fresh->numbers;
   if (sscanf(fresh->release, "%d.%d.%d%65s", &n[0], &n[1], &n[2], rest) < 1) {
      Warning("%s: unable to parse host OS version string: %s\n", __FUNCTION__, fresh->release);
      delete fresh;
      NOT_IMPLEMENTED();
   }
   const char *p = rest;
   while (*p != '\0' && !isdigit(static_cast<unsigned char>(*p))) {
      p++;
   }
   if (*p == '\0' || sscanf(p, "%d", &n[3]) != 1) {
      n[3] = 0;
   }
   return publish(osVersion, fresh);
}

uint32_t hostNameHash()
{
   uint32_t *cell = cachedHostNameHash.load(std::memory_order_acquire);
   if (cell != nullptr) {
      return *cell;
   }
   uint32_t hash = 0;
   char *name = Hostinfo_HostName();
   if (name == nullptr) {
      Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
   } else {
      hash = 5381;
      for (const unsigned char *p = reinterpret_cast<unsigned char *>(name); *p != 0; p++) {
         hash = hash * 33 + *p;
      }
      free(name);
   }
   return *publish(cachedHostNameHash, new uint32_t(hash));
}

// The first answering ethN interface's address; 0 with the error number when none answers.
uint64_t ObtainHardwareID(int *error)
{
   *error = 0;
   for (unsigned n = 0; n < kHwInterfaces; n++) {
      char name[16];
      snprintf(name, sizeof name, "eth%u", n);
      uint8_t mac[6];
      int err = hostinfo::QueryHwAddr(name, mac);
      if (err == 0) {
         uint8_t bytes[8] = {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], 0, 0};
         uint64_t id;
         memcpy(&id, bytes, sizeof id);
         return id;
      }
      if (err != ENODEV) {
         Warning("%s unexpected failure: %d.\n", __FUNCTION__, err);
         *error = err;
         return 0;
      }
   }
   return 0;
}

uint64_t hardwareId()
{
   uint64_t *cell = cachedHardwareId.load(std::memory_order_acquire);
   if (cell != nullptr) {
      return *cell;
   }
   int error;
   uint64_t id = ObtainHardwareID(&error);
   if (error != 0) {
      Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
              Err_Errno2String(error));
   }
   return *publish(cachedHardwareId, new uint64_t(id));
}

// Temporarily the given effective user; restored on destruction.
class EffectiveUser {
 public:
   explicit EffectiveUser(uid_t uid) : saved_(geteuid()) { changed_ = seteuid(uid) == 0; }
   EffectiveUser(const EffectiveUser &) = delete;
   EffectiveUser &operator=(const EffectiveUser &) = delete;
   ~EffectiveUser()
   {
      if (changed_ && seteuid(saved_) != 0) {
         Warning("HOSTINFO: cannot restore effective user %u: %s\n", static_cast<unsigned>(saved_),
                 Err_Errno2String(errno));
      }
   }

 private:
   uid_t saved_;
   bool changed_;
};

char *readLink(const std::string &path)
{
   char buf[kLinkTargetBytes];
   ssize_t n = readlink(path.c_str(), buf, sizeof buf);
   if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
      if (n >= 0) {
         errno = ENAMETOOLONG;
      }
      return nullptr;
   }
   return Util_SafeStrndup(buf, static_cast<size_t>(n));
}

// Whole-text hexadecimal number.
bool parseHex(const std::string &text, uintptr_t *out)
{
   if (text.empty()) {
      return false;
   }
   errno = 0;
   char *end = nullptr;
   unsigned long long v = strtoull(text.c_str(), &end, 16);
   if (errno != 0 || *end != '\0') {
      return false;
   }
   *out = static_cast<uintptr_t>(v);
   return true;
}

} // namespace

extern "C" {

int Hostinfo_OSVersion(unsigned int i)
{
   return i < 4 ? HostinfoOSVersionInit()->numbers[i] : 0;
}

const char *Hostinfo_OSVersionString(void)
{
   return HostinfoOSVersionInit()->release;
}

int Hostinfo_GetSystemBitness(void)
{
   struct utsname u;
   if (hostinfo::Uname(&u) < 0) {
      return -1;
   }
   return strstr(u.machine, "x86_64") != nullptr || strstr(u.machine, "aarch64") != nullptr ? 64
                                                                                            : 32;
}

char *Hostinfo_HostName(void)
{
   struct utsname u;
   if (hostinfo::Uname(&u) < 0 || u.nodename[0] == '\0') {
      return nullptr;
   }
   const char *name = u.nodename;
   struct hostent he;
   struct hostent *result = nullptr;
   char buf[kHostentBufBytes];
   int herr = 0;
   if (gethostbyname_r(u.nodename, &he, buf, sizeof buf, &result, &herr) == 0 &&
       result != nullptr && result->h_name != nullptr) {
      name = result->h_name;
   }
   if (!isValidUtf8(reinterpret_cast<const unsigned char *>(name))) {
      return nullptr;
   }
   return Util_SafeStrdup(name);
}

const char *Hostinfo_NameGet(void)
{
   char *name = cachedHostName.load(std::memory_order_acquire);
   if (name != nullptr) {
      return name;
   }
   char *fresh = Hostinfo_HostName();
   if (fresh == nullptr) {
      return nullptr;
   }
   char *expected = nullptr;
   if (cachedHostName.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      return fresh;
   }
   free(fresh);
   return expected;
}

char *Hostinfo_GetUser(void)
{
   struct passwd pw;
   struct passwd *result = nullptr;
   char buf[kPasswdBufBytes];
   if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
       result->pw_name != nullptr) {
      return Util_SafeStrdup(result->pw_name);
   }
   const char *env = getenv("USER");
   return env != nullptr ? Util_SafeStrdup(env) : nullptr;
}

void Hostinfo_MachineID(uint32_t *hostNameHash32, uint64_t *hostHardwareID)
{
   *hostNameHash32 = hostNameHash();
   *hostHardwareID = hardwareId();
}

char *Hostinfo_GetModulePath(uint32_t priv)
{
   if (priv != HGMP_PRIVILEGED && priv != HGMP_NO_PRIVILEGE) {
      Warning("%s: invalid privilege parameter\n", __FUNCTION__);
      return nullptr;
   }
   std::string exe = hostinfo::SystemPath("/proc/self/exe");
   char *path;
   if (priv == HGMP_PRIVILEGED) {
      EffectiveUser root(0);
      path = readLink(exe);
   } else {
      path = readLink(exe);
   }
   if (path == nullptr) {
      Warning("HOSTINFO: %s: readlink failed: %s\n", __FUNCTION__, Err_Errno2String(errno));
   }
   return path;
}

char *Hostinfo_GetLibraryPath(void *addr)
{
   Dl_info info;
   if (dladdr(addr, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
      return Util_SafeStrdup(info.dli_fname);
   }

   std::string dirPath = hostinfo::SystemPath("/proc/self/map_files");
   DIR *dir = opendir(dirPath.c_str());
   if (dir == nullptr) {
      return nullptr;
   }
   char *result = nullptr;
   uintptr_t a = reinterpret_cast<uintptr_t>(addr);
   while (struct dirent *ent = readdir(dir)) {
      if (ent->d_type != DT_LNK) {
         continue;
      }
      std::string name = ent->d_name;
      size_t dash = name.find('-');
      uintptr_t start;
      uintptr_t end;
      if (dash == std::string::npos || !parseHex(name.substr(0, dash), &start) ||
          !parseHex(name.substr(dash + 1), &end) || a < start || a > end) {
         continue;
      }
      char buf[kLinkTargetBytes];
      ssize_t n = readlinkat(dirfd(dir), ent->d_name, buf, sizeof buf);
      if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
         result = Util_SafeStrndup(buf, static_cast<size_t>(n));
      }
      break;
   }
   closedir(dir);
   return result;
}

HostinfoProcessQuery Hostinfo_QueryProcessExistence(int pid)
{
   if (kill(pid, 0) == 0 || errno == EPERM) {
      return HOSTINFO_PROCESS_QUERY_ALIVE;
   }
   return errno == ESRCH ? HOSTINFO_PROCESS_QUERY_DEAD : HOSTINFO_PROCESS_QUERY_UNKNOWN;
}

HostinfoProcessQuery Hostinfo_QueryProcessReaped(int pid)
{
   return Hostinfo_QueryProcessExistence(pid);
}

HostinfoProcessSnapshot *Hostinfo_AcquireProcessSnapshot(void)
{
   return reinterpret_cast<HostinfoProcessSnapshot *>(&processSnapshot);
}

void Hostinfo_ReleaseProcessSnapshot(HostinfoProcessSnapshot *s)
{
   VERIFY(s == nullptr || s == Hostinfo_AcquireProcessSnapshot());
}

HostinfoProcessQuery Hostinfo_QueryProcessSnapshot(HostinfoProcessSnapshot *s, int pid)
{
   (void)s;
   return Hostinfo_QueryProcessExistence(pid);
}

} // extern "C"
