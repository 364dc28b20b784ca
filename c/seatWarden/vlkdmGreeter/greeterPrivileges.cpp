#include "greeterPrivileges.h"

#include "agentLog.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

constexpr size_t kMaxGroups = 65536;

struct SavedIds {
   uid_t euid = static_cast<uid_t>(-1);
   gid_t egid = static_cast<gid_t>(-1);
   std::vector<gid_t> groups;
   bool saved = false;
};

SavedIds gSaved;
std::mutex gLock;

bool accountIds(const char *name, uid_t *uid, gid_t *gid)
{
   struct passwd entry;
   struct passwd *found = nullptr;
   std::vector<char> buffer(16384);
   getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
   if (found == nullptr) {
      return false;
   }
   *uid = found->pw_uid;
   *gid = found->pw_gid;
   return true;
}

} // namespace

int greeterDropPrivileges(const char *user, const char *group)
{
   if (user == nullptr || group == nullptr) {
      LogError("Invalid user or group name\n");
      return -1;
   }
   std::lock_guard<std::mutex> hold(gLock);
   const uid_t euid = geteuid();
   const gid_t egid = getegid();
   uid_t targetUid;
   gid_t targetGid;
   gid_t unusedGid;
   uid_t unusedUid;
   if (!accountIds(user, &targetUid, &unusedGid)) {
      LogError("Failed to get uid by user name: %s\n", user);
      return -1;
   }
   if (!accountIds(group, &unusedUid, &targetGid)) {
      LogError("Failed to get gid by group name: %s\n", group);
      return -1;
   }
   gSaved.euid = euid;
   gSaved.egid = egid;
   const int count = getgroups(0, nullptr);
   gSaved.groups.assign(count > 0 ? std::min<size_t>(count, kMaxGroups) : 0, 0);
   if (!gSaved.groups.empty() &&
       getgroups(static_cast<int>(gSaved.groups.size()), gSaved.groups.data()) < 0) {
      gSaved.groups.clear();
   }
   gSaved.saved = true;
   if (euid == 0 && setgroups(1, &targetGid) != 0) {
      LogError("Failed to set groups: %d\n", static_cast<int>(targetGid));
      return -1;
   }
   const bool changeGid = egid != targetGid;
   const bool changeUid = euid != targetUid;
   if (changeGid && setegid(targetGid) != 0) {
      LogError("Failed to set gid: %d\n", static_cast<int>(targetGid));
      return -1;
   }
   if (changeUid && seteuid(targetUid) != 0) {
      LogError("Failed to set uid: %d\n", static_cast<int>(targetUid));
      return -1;
   }
   if (changeGid && getegid() != targetGid) {
      LogError("Failed to set egid: %d\n", static_cast<int>(targetGid));
      return -1;
   }
   if (changeUid && geteuid() != targetUid) {
      LogError("Failed to set euid: %d\n", static_cast<int>(targetUid));
      return -1;
   }
   return 0;
}

int greeterRestorePrivileges()
{
   std::lock_guard<std::mutex> hold(gLock);
   if (!gSaved.saved) {
      return 0;
   }
   if (geteuid() != gSaved.euid && (seteuid(gSaved.euid) != 0 || geteuid() != gSaved.euid)) {
      LogError("Failed to restore euid: %d\n", static_cast<int>(gSaved.euid));
      return -1;
   }
   if (getegid() != gSaved.egid && (setegid(gSaved.egid) != 0 || getegid() != gSaved.egid)) {
      LogError("Failed to restore egid: %d\n", static_cast<int>(gSaved.egid));
      return -1;
   }
   if (gSaved.euid == 0 && setgroups(gSaved.groups.size(),
                                     gSaved.groups.empty() ? nullptr : gSaved.groups.data()) != 0) {
      LogError("Failed to restore groups\n");
      return -1;
   }
   return 0;
}
