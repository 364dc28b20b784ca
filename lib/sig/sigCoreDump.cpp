// Core dumps without ending the process: a raw-clone child aborts itself while the parent waits,
// with recorded regions copied into or left out of the core; then where the kernel put the file.

#include "sigInt.h"

#include "config.h"
#include "hashTable.h"
#include "log.h"
#include "str.h"
#include "userlock.h"
#include "util.h"

#include <glob.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Memory regions are recorded in a hash table under a lock as they come and go, and Sig_CoreDump
// later makes a child that applies those records to its own address space and aborts itself. The
// parent polls for the child's end, then rebuilds the file name from the kernel's core pattern and
// the child's pid. SigRegionTable must have made the table first, or records are dropped.
// CoreDump_CoreDump is the same dump, preceded by giving back the address space that
// CoreDump_PreloadDebugSupport set aside.
constexpr size_t kPageBytes = 4096;
constexpr uint32_t kRegionBuckets = 4096;
constexpr MX_Rank kRegionLockRank = 0xff000000;
// Stored lengths are multiples of 4096, so the lowest bit is free to mean copy: 5000 bytes to copy
// become 8192 | 1 = 8193, and to leave out, 8192.
constexpr uintptr_t kRegionCopyBit = 1;
// Checks are a second apart: the first ten are silent, and the 121st ends the wait after about 120
// seconds.
constexpr int kWaitReportFrom = 11;
constexpr int kWaitChecks = 121;
constexpr size_t kUsesPidBytes = 32;
constexpr size_t kPatternBytes = 66;
constexpr size_t kExpansionBytes = 64;
constexpr size_t kDirectoryBytes = 4196;
constexpr int64_t kMaxReservedKB = 20480;

struct CoreState {
   HashTable *regions = nullptr;
   MXUserExclLock *regionLock = nullptr;
   bool allowSuid = false;
   bool preloaded = false;
   void *reserved = nullptr;
   size_t reservedBytes = 0;
};
CoreState gCore;

size_t RoundUp(size_t length)
{
   return (length + kPageBytes - 1) & ~(kPageBytes - 1);
}

// In the dumping child: leave a region out, or replace its pages by private copies.
int PrepareRegion(const void *key, void *value, void *)
{
   auto *start = reinterpret_cast<uint8_t *>(const_cast<void *>(key));
   const uintptr_t word = reinterpret_cast<uintptr_t>(value);
   const size_t length = word & ~kRegionCopyBit;
   // The child has its own address space, so this unmapping leaves the parent's region in place.
   if ((word & kRegionCopyBit) == 0) {
      munmap(start, length);
      return 0;
   }
   // Each page is copied to a fresh private anonymous page, which is then moved over the original
   // address. The kernel's default core filter takes such pages but skips file-backed shared ones.
   // A page that cannot be copied or moved keeps its old mapping, and the loop goes on with the
   // next.
   for (size_t off = 0; off < length; off += kPageBytes) {
      void *copy =
          mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (copy == MAP_FAILED) {
         continue;
      }
      memcpy(copy, start + off, kPageBytes);
      if (mremap(copy, kPageBytes, kPageBytes, MREMAP_MAYMOVE | MREMAP_FIXED, start + off) ==
          MAP_FAILED) {
         munmap(copy, kPageBytes);
      }
   }
   return 0;
}

[[noreturn]] void DumpingChild()
{
   // regionLock is not taken: only the calling thread exists in the child, so a lock held
   // elsewhere at the clone would never be released.
   if (gCore.regions != nullptr) {
      HashTable_ForEach(gCore.regions, PrepareRegion, nullptr);
   }
   const uid_t effective = geteuid();
   setresuid(static_cast<uid_t>(-1), getuid(), static_cast<uid_t>(-1));
   if (gCore.allowSuid && prctl(PR_GET_DUMPABLE) == 0) {
      // Takes root back if a saved id allows it, then sets all three ids to the first effective
      // one. Only when setuid(0) then fails, showing that root is out of reach, is the process
      // marked dumpable.
      setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
      setresuid(effective, effective, effective);
      if (setuid(0) != 0) {
         prctl(PR_SET_DUMPABLE, 1);
      }
   }
   // The default action has to be back and the signal unblocked, or the abort would run an
   // inherited handler or stay pending.
   signal(SIGABRT, SIG_DFL);
   sigset_t abrt;
   sigemptyset(&abrt);
   sigaddset(&abrt, SIGABRT);
   pthread_sigmask(SIG_UNBLOCK, &abrt, nullptr);
   // The thread id comes from the kernel because a raw clone does not refresh the C library's
   // cached one.
   syscall(SYS_tkill, syscall(SYS_gettid), SIGABRT);
   _exit(1);
}

// Up to limit bytes of a file, or false.
bool ReadSmallFile(const std::string &path, size_t limit, std::string *text)
{
   FILE *f = fopen(path.c_str(), "re");
   if (f == nullptr) {
      return false;
   }
   char buf[128];
   const size_t n = fread(buf, 1, limit < sizeof buf ? limit : sizeof buf, f);
   fclose(f);
   text->assign(buf, n);
   return true;
}

} // namespace

void SigRegionTable(bool create)
{
   if (create) {
      gCore.regionLock = MXUser_CreateExclLock("coreDumpRegions", kRegionLockRank);
      gCore.regions = HashTable_Alloc(kRegionBuckets, HashKeyInteger, nullptr);
   } else if (gCore.regions != nullptr) {
      HashTable_Free(gCore.regions);
      MXUser_DestroyExclLock(gCore.regionLock);
      gCore.regions = nullptr;
      gCore.regionLock = nullptr;
   }
}

// Entries are keyed by start address alone, so removal ignores length and leaveOut. Without a
// table the call does nothing.
void Sig_CoreDumpRegion(bool add, bool leaveOut, void *start, size_t length)
{
   if (gCore.regions == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(gCore.regionLock);
   if (add) {
      const uintptr_t word = RoundUp(length) | (leaveOut ? 0 : kRegionCopyBit);
      HashTable_Insert(gCore.regions, start, reinterpret_cast<void *>(word));
   } else {
      HashTable_Delete(gCore.regions, start);
   }
   MXUser_ReleaseExclLock(gCore.regionLock);
}

void Sig_AllowSuidCoreDump(void)
{
   gCore.allowSuid = true;
}

// Returns the child's pid once the kernel reports a core, since the file name may contain it, and
// -1 otherwise. A core limit of 0 gives up at once; an unreadable limit does not.
int SigCoreDumpViaChild(void)
{
   struct rlimit limit;
   if (getrlimit(RLIMIT_CORE, &limit) != 0) {
      Warning("\nAttempting a core dump using an unknown size limit: %s\n", strerror(errno));
   } else if (limit.rlim_cur == 0) {
      Warning("\nThe core dump limit is set to ZERO; no core dump should be expected\n");
      return -1;
   } else if (limit.rlim_cur == RLIM_INFINITY) {
      Warning("\nAttempting a core dump using %s size limit\n", "an unlimited");
   } else {
      char text[64];
      Str_Snprintf(text, sizeof text, "a %lu KB",
                   static_cast<unsigned long>(limit.rlim_cur / 1024));
      Warning("\nAttempting a core dump using %s size limit\n", text);
   }

   // The child starts with this mask, so a profiling signal cannot interrupt it on its way to the
   // abort.
   sigset_t prof;
   sigset_t old;
   sigemptyset(&prof);
   sigaddset(&prof, SIGPROF);
   pthread_sigmask(SIG_BLOCK, &prof, &old);
   // With SIGCHLD as its only flag this acts like fork but skips the library's atfork handlers,
   // which could wait on locks.
   const long pid = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
   if (pid == 0) {
      DumpingChild();
   }
   pthread_sigmask(SIG_SETMASK, &old, nullptr);
   if (pid < 0) {
      Warning("Fork failed: %s\n", strerror(errno));
      return -1;
   }
   const int child = static_cast<int>(pid);
   for (int check = 1; check <= kWaitChecks; check++) {
      int status = 0;
      const pid_t got = waitpid(child, &status, WNOHANG);
      if (got == child) {
         if (WIFSIGNALED(status) && WCOREDUMP(status)) {
            Warning("Core dumped.\n");
            return child;
         }
         Warning("Child process %d failed to dump core (status %#x).\n", child, status);
         return -1;
      }
      if (got < 0) {
         Warning("Failed to wait for child process %d: %s.\n", child, strerror(errno));
         return -1;
      }
      if (got != 0) {
         Warning("Wait for child process %d returned %d.\n", child, got);
         return -1;
      }
      if (check >= kWaitReportFrom) {
         Warning("Waiting (waitpid returned %d, status: %#x) for child process %d to dump "
                 "core...\n",
                 got, status, child);
      }
      if (check == kWaitChecks) {
         Warning("Timed out waiting for child process %d.\n", child);
         return -1;
      }
      sleep(1);
   }
   return -1;
}

// Returns a string for the caller to free, or null if the name is too long or ambiguous. cwd must
// be the child's directory, because the kernel resolves a relative pattern there.
char *SigGetCoreFileName(const char *procRoot, const char *cwd, int pid)
{
   const std::string root = procRoot;
   std::string text;
   bool usesPid = false;
   if (ReadSmallFile(root + "/sys/kernel/core_uses_pid", kUsesPidBytes, &text)) {
      while (!text.empty() && (text.back() == '\n')) {
         text.pop_back();
      }
      char *end = nullptr;
      const unsigned long v = text.empty() ? 0 : strtoul(text.c_str(), &end, 10);
      usesPid = !text.empty() && *end == '\0' &&
                text.find_first_not_of("0123456789") == std::string::npos && v != 0;
   }
   std::string pattern;
   if (!ReadSmallFile(root + "/sys/kernel/core_pattern", kPatternBytes, &pattern)) {
      pattern = "core";
   }
   if (!pattern.empty() && pattern.back() == '\n') {
      pattern.pop_back();
   }
   if (!pattern.empty() && pattern[0] == '|') {
      Warning("Core dump pipes to process %s, core file unreliable\n", pattern.c_str() + 1);
      pattern = "core";
   }
   std::string name;
   if (pattern.empty() || pattern[0] != '/') {
      if (strlen(cwd) > kDirectoryBytes) {
         return nullptr;
      }
      name = std::string(cwd) + "/";
   }
   std::string expansion;
   bool isPattern = false;
   bool sawPid = false;
   for (size_t i = 0; i < pattern.size(); i++) {
      if (pattern[i] != '%') {
         expansion += pattern[i];
         continue;
      }
      if (++i == pattern.size()) {
         break;
      }
      char host[256];
      switch (pattern[i]) {
      case '%':
         expansion += '%';
         break;
      case 'p':
         expansion += std::to_string(pid);
         sawPid = true;
         break;
      case 'u':
         expansion += std::to_string(getuid());
         break;
      case 'g':
         expansion += std::to_string(getgid());
         break;
      case 's':
         expansion += std::to_string(SIGABRT);
         break;
      case 'h':
         if (gethostname(host, sizeof host) == 0) {
            host[sizeof host - 1] = '\0';
            expansion += host;
         } else {
            expansion += '*';
            isPattern = true;
         }
         break;
      // Program name and dump time are not worked out here, so a '*' stands in and glob looks the
      // file up below.
      case 'e':
      case 't':
         expansion += '*';
         isPattern = true;
         break;
      default:
         break;
      }
   }
   // The kernel adds the pid itself when core_uses_pid is set and the pattern has no %p: "core"
   // and pid 1234 give core.1234.
   if (usesPid && !sawPid) {
      expansion += "." + std::to_string(pid);
   }
   if (expansion.size() > kExpansionBytes) {
      return nullptr;
   }
   name += expansion;
   if (isPattern) {
      glob_t g{};
      // Exactly one match is accepted. GLOB_NOCHECK turns no match into the pattern itself, so the
      // result can then still contain '*'.
      const int rc = glob(name.c_str(), GLOB_NOCHECK, nullptr, &g);
      if (rc != 0 || g.gl_pathc != 1) {
         globfree(&g);
         return nullptr;
      }
      name = g.gl_pathv[0];
      globfree(&g);
   }
   return Util_SafeStrdup(name.c_str());
}

void Sig_CoreDump(void)
{
   const int child = SigCoreDumpViaChild();
   if (child < 0) {
      return;
   }
   char cwd[kDirectoryBytes + 1];
   char *name =
       getcwd(cwd, sizeof cwd) != nullptr ? SigGetCoreFileName("/proc", cwd, child) : nullptr;
   if (name != nullptr) {
      Warning("A core file is available in \"%s\"\n", name);
      free(name);
   } else {
      Warning("%s: SigGetCoreFileName failure", "Sig_CoreDump");
   }
}

void CoreDump_PreloadDebugSupport(void)
{
   if (gCore.preloaded) {
      return;
   }
   gCore.preloaded = true;
   int64_t kb = Config_GetLong(0, "panic.addrSpaceReservedKB");
   if (kb <= 0) {
      return;
   }
   if (kb > kMaxReservedKB) {
      kb = kMaxReservedKB;
   }
   const size_t bytes = static_cast<size_t>(kb) * 1024;
   // PROT_NONE with MAP_NORESERVE claims addresses without memory behind them.
   void *area = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
   if (area == MAP_FAILED) {
      return;
   }
   gCore.reserved = area;
   gCore.reservedBytes = bytes;
   Log("Reserved virtual address space for CoreDump(addr:%p, size:%zuKB)\n", area,
       static_cast<size_t>(kb));
}

void CoreDump_CoreDump(void)
{
   // Freed ahead of the clone, the range is room for the child's page copies. Clearing the pointer
   // keeps a second dump from unmapping addresses that may have been reused.
   if (gCore.reserved != nullptr) {
      munmap(gCore.reserved, gCore.reservedBytes);
      gCore.reserved = nullptr;
   }
   Sig_CoreDump();
}
