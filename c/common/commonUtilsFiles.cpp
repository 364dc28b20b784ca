// CommonUtils: user lookup, file ownership, existence and removal.

#include "CommonUtils.h"
#include "commonUtilsInt.h"

#include "agentLog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kDefaultPwBufferBytes = 16384;

// The uid of the user through the reentrant lookup; op names the caller in the log.
bool LookupUid(const char *op, const std::string &user, uid_t &uid)
{
   const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
   const size_t size = suggested > 0 ? size_t(suggested) : kDefaultPwBufferBytes;
   std::unique_ptr<char, decltype(&free)> buffer(static_cast<char *>(malloc(size)), &free);
   if (buffer == nullptr) {
      LogError("CommonUtils->%s: Failed to malloc %lu.\n", op, static_cast<unsigned long>(size));
      return false;
   }
   struct passwd entry;
   struct passwd *found = nullptr;
   const int rc = getpwnam_r(user.c_str(), &entry, buffer.get(), size, &found);
   if (rc != 0) {
      LogError("CommonUtils->%s: getpwnam_r failed, error code %d.\n", op, rc);
      return false;
   }
   if (found == nullptr) {
      LogError("CommonUtils->%s: User %s doesn't exist.\n", op, user.c_str());
      return false;
   }
   uid = found->pw_uid;
   return true;
}

void LogChownFailure(const std::string &path, const std::string &user, int err)
{
   LogError("CommonUtils->%s: chown faild, file name: %s, owner name: %s, error code: %d.\n",
            "FileChown", path.c_str(), user.c_str(), err);
}

} // namespace

bool CommonUtils::Username2Uid(const std::string &user, uint32_t &uid)
{
   uid_t found;
   if (!LookupUid("Username2Uid", user, found)) {
      return false;
   }
   uid = found;
   return true;
}

bool CommonUtils::FileChown(const std::string &path, const std::string &user)
{
   uid_t uid;
   if (!LookupUid("FileChown", user, uid)) {
      return false;
   }
   if (chown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
      LogChownFailure(path, user, errno);
      return false;
   }
   return true;
}

bool commonUtils::FileChownFd(int fd, const std::string &path, const std::string &user)
{
   uid_t uid;
   if (!LookupUid("FileChown", user, uid)) {
      return false;
   }
   if (fchown(fd, uid, static_cast<gid_t>(-1)) != 0) {
      LogChownFailure(path, user, errno);
      return false;
   }
   return true;
}

void CommonUtils::RemoveFile(const std::string &path)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      return;
   }
   if (unlink(path.c_str()) == 0) {
      LogDebug("CommonUtils->Remove file %s successfully.\n", path.c_str());
   } else {
      LogError("CommonUtils->%s: Fail to remove file %s, %s.\n", "RemoveFile", path.c_str(),
               strerror(errno));
   }
}

bool CommonUtils::FileExists(const std::string &path)
{
   std::ifstream in(path);
   return in.is_open();
}
