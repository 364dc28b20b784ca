/*
 * Gives up root for good while keeping what the screen still needs. The X authority is first
 * copied into an anonymous file, because the later identity cannot read the original; then the
 * process switches its groups, gids and uids and reads the ids back. The copy has to come before
 * the switch, and a failure in either returns -1, on which the caller ends the program.
 */
#include "greeterPrivileges.h"

#include "greeterAccount.h"

#include "agentLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxXAuthorityBytes = 1 << 20;

bool accountIds(const char *name, uid_t *uid, gid_t *gid)
{
   return greeterLookupAccount(name, uid, gid) == AccountLookup::kFound;
}

bool writeAll(int fd, const char *data, size_t length)
{
   while (length > 0) {
      // A short write is continued: if 4096 of 10000 bytes are taken, 5904 remain for the next
      // round. A result of 0 counts as a failure, so the loop cannot spin.
      const ssize_t n = write(fd, data, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      data += n;
      length -= static_cast<size_t>(n);
   }
   return true;
}

} // namespace

int greeterKeepXAuthority()
{
   const char *path = getenv("XAUTHORITY");
   if (path == nullptr || path[0] == '\0') {
      return 0;
   }
   const int file = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
   if (file < 0) {
      LogError("Failed to open the X authority %s: %s\n", path, strerror(errno));
      return -1;
   }
   std::string data;
   char chunk[4096];
   ssize_t n;
   // The size is tested before each append, so data can pass the limit by at most one chunk; the
   // check below then refuses it. A file of exactly 1 MiB still passes.
   while ((n = read(file, chunk, sizeof chunk)) > 0 && data.size() <= kMaxXAuthorityBytes) {
      data.append(chunk, static_cast<size_t>(n));
   }
   const int readError = n < 0 ? errno : 0;
   close(file);
   if (readError != 0 || data.size() > kMaxXAuthorityBytes) {
      LogError("Failed to read the X authority %s: %s\n", path,
               readError != 0 ? strerror(readError) : "too large");
      return -1;
   }
   const int copy = memfd_create("xauthority", MFD_CLOEXEC);
   if (copy < 0 || !writeAll(copy, data.data(), data.size())) {
      LogError("Failed to keep the X authority: %s\n", strerror(errno));
      if (copy >= 0) {
         close(copy);
      }
      return -1;
   }
   explicit_bzero(&data[0], data.size());
   // The descriptor stays open because this path names it: descriptor 7 gives /proc/self/fd/7,
   // which would lead nowhere once it is closed.
   const std::string name = "/proc/self/fd/" + std::to_string(copy);
   setenv("XAUTHORITY", name.c_str(), 1);
   return 0;
}

int greeterDropPrivileges(const char *user, const char *group)
{
   if (user == nullptr || group == nullptr) {
      LogError("Invalid user or group name\n");
      return -1;
   }
   uid_t targetUid;
   gid_t targetGid;
   gid_t unusedGid;
   uid_t unusedUid;
   // Both names are looked up before the first change, so an unknown one leaves the identity
   // untouched.
   if (!accountIds(user, &targetUid, &unusedGid)) {
      LogError("Failed to get uid by user name: %s\n", user);
      return -1;
   }
   if (!accountIds(group, &unusedUid, &targetGid)) {
      LogError("Failed to get gid by group name: %s\n", group);
      return -1;
   }
   if (setgroups(1, &targetGid) != 0) {
      LogError("Failed to set groups: %d\n", static_cast<int>(targetGid));
      return -1;
   }
   // The gids first, while the process still may change them.
   if (setresgid(targetGid, targetGid, targetGid) != 0) {
      LogError("Failed to set gid: %d\n", static_cast<int>(targetGid));
      return -1;
   }
   if (setresuid(targetUid, targetUid, targetUid) != 0) {
      LogError("Failed to set uid: %d\n", static_cast<int>(targetUid));
      return -1;
   }
   uid_t ruid, euid, suid;
   gid_t rgid, egid, sgid;
   if (getresgid(&rgid, &egid, &sgid) != 0 || rgid != targetGid || egid != targetGid ||
       sgid != targetGid) {
      LogError("Failed to set egid: %d\n", static_cast<int>(targetGid));
      return -1;
   }
   if (getresuid(&ruid, &euid, &suid) != 0 || ruid != targetUid || euid != targetUid ||
       suid != targetUid) {
      LogError("Failed to set euid: %d\n", static_cast<int>(targetUid));
      return -1;
   }
   // Root is gone for good: a switch back must fail.
   if (targetUid != 0 && setuid(0) == 0) {
      LogError("Failed to set euid: %d\n", static_cast<int>(targetUid));
      return -1;
   }
   // The kernel resets this flag when the effective uid changes, so it has to be cleared after the
   // switch.
   prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
   return 0;
}
