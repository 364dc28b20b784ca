#include "loginAccountDir.h"

#include "agentLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kFolderMode = 0711;

// Opens the directory itself, never a link standing in its place.
int OpenDirectory(const std::string &path)
{
   return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void SetMode(int fd, const std::string &path)
{
   if (fchmod(fd, kFolderMode) != 0) {
      LogWarn("Unable to change mode of '%s', %s\n", path.c_str(), strerror(errno));
   }
}

} // namespace

void prepareLoginAccountDir(const std::string &path, const std::string &account)
{
   errno = 0;
   const struct passwd *pw = getpwnam(account.c_str());
   if (pw == nullptr) {
      LogError("Failed to get pwd entry of %s, %s\n", account.c_str(),
               errno != 0 ? strerror(errno) : "no such account");
      return;
   }
   const gid_t group = pw->pw_gid;
   struct stat st;
   if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const int fd = OpenDirectory(path);
      if (fd < 0) {
         LogWarn("Unable to open '%s', %s\n", path.c_str(), strerror(errno));
         return;
      }
      SetMode(fd, path);
      close(fd);
      return;
   }
   if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      LogWarn("Unable to remove '%s', %s\n", path.c_str(), strerror(errno));
   }
   if (mkdir(path.c_str(), kFolderMode) != 0) {
      LogError("Failed to make dir '%s', %s\n", path.c_str(), strerror(errno));
      return;
   }
   const int fd = OpenDirectory(path);
   if (fd < 0) {
      LogWarn("Unable to open '%s', %s\n", path.c_str(), strerror(errno));
      return;
   }
   SetMode(fd, path);
   if (fchown(fd, 0, group) != 0) {
      LogWarn("Unable to change owner of '%s', %s\n", path.c_str(), strerror(errno));
   }
   close(fd);
}
