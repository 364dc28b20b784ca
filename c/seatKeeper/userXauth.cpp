#include "userXauth.h"

#include "agentLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char kFileName[] = "Xauthority";
constexpr const char kPrefix[] = "prepareXauthEnv";
constexpr mode_t kDirMode = 0711;
constexpr mode_t kFileMode = 0600;
constexpr size_t kAccountBufferBytes = 16384;
constexpr size_t kMaxAccountBufferBytes = 16 * 1024 * 1024;

// How one folder went, reported by the child.
enum Step { kWritten, kMakeDir, kNotOwnDir, kOpen, kWrite, kSwitchUser };
struct Report {
   int step;
   int error;
};

// mkdir -p over a writable copy of the path; async-signal-safe.
bool makeDirs(char *path)
{
   for (char *p = path + 1;; p++) {
      if (*p != '/' && *p != '\0') {
         continue;
      }
      const char saved = *p;
      *p = '\0';
      const bool made = mkdir(path, kDirMode) == 0 || errno == EEXIST;
      *p = saved;
      if (!made) {
         return false;
      }
      if (saved == '\0' || p[1] == '\0') {
         return true;
      }
   }
}

bool writeAll(int fd, const char *data, size_t size)
{
   while (size > 0) {
      const ssize_t n = write(fd, data, size);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
   }
   return true;
}

// One folder, as the user; async-signal-safe.
Report tryFolder(char *dir, const char *path, uid_t uid, const std::string &record)
{
   if (!makeDirs(dir)) {
      return {kMakeDir, errno};
   }
   struct stat st;
   if (lstat(dir, &st) != 0) {
      return {kNotOwnDir, errno};
   }
   if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 022) != 0) {
      return {kNotOwnDir, EPERM};
   }
   const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
   if (fd < 0) {
      return {kOpen, errno};
   }
   // An older file keeps its mode through O_CREAT.
   if (fchmod(fd, kFileMode) != 0 || !writeAll(fd, record.data(), record.size())) {
      const int err = errno;
      close(fd);
      return {kWrite, err};
   }
   if (close(fd) != 0) {
      return {kWrite, errno};
   }
   return {kWritten, 0};
}

[[noreturn]] void runChild(int reportFd, const SessionUser &user, std::vector<std::string> &dirs,
                           const std::vector<std::string> &paths, const std::string &record)
{
   // Root's own supplementary groups must not come along.
   if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 ||
       setuid(user.uid) != 0) {
      const Report failed = {kSwitchUser, errno};
      writeAll(reportFd, reinterpret_cast<const char *>(&failed), sizeof failed);
      _exit(1);
   }
   for (size_t i = 0; i < dirs.size(); i++) {
      const Report r = tryFolder(&dirs[i][0], paths[i].c_str(), user.uid, record);
      writeAll(reportFd, reinterpret_cast<const char *>(&r), sizeof r);
      if (r.step == kWritten) {
         break;
      }
   }
   _exit(0);
}

void logFailure(const Report &r, const std::string &dir, const std::string &path)
{
   const char *why = strerror(r.error);
   switch (r.step) {
   case kMakeDir:
      LogWarn("%s: Failed to create %s: %s\n", kPrefix, dir.c_str(), why);
      break;
   case kNotOwnDir:
      LogWarn("%s: %s is not the user's own folder, skipped: %s\n", kPrefix, dir.c_str(), why);
      break;
   case kOpen:
      LogWarn("Failed to open %s to store xauth cookie: %s\n", path.c_str(), why);
      break;
   case kWrite:
      LogWarn("Failed to write xauth cookie to file: %s\n", why);
      break;
   case kSwitchUser:
      LogError("%s: Failed to switch to the user: %s\n", kPrefix, why);
      break;
   default:
      break;
   }
}

} // namespace

bool lookUpSessionUser(const std::string &name, SessionUser *user, std::string *why)
{
   struct passwd entry;
   struct passwd *found = nullptr;
   std::vector<char> buffer(kAccountBufferBytes);
   int rc;
   // A large entry (a long list of fields from a directory service) needs a larger buffer.
   for (;;) {
      rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
      if (rc != ERANGE || buffer.size() >= kMaxAccountBufferBytes) {
         break;
      }
      buffer.resize(buffer.size() * 4);
   }
   if (found == nullptr) {
      *why = rc != 0 ? strerror(rc) : "no such user";
      return false;
   }
   user->name = found->pw_name;
   user->uid = found->pw_uid;
   user->gid = found->pw_gid;
   user->home = found->pw_dir != nullptr ? found->pw_dir : "";
   user->shell = found->pw_shell != nullptr ? found->pw_shell : "";
   return true;
}

std::vector<std::string> userXauthDirs(const SessionUser &user, const std::string &runtimeDir)
{
   const std::string uid = std::to_string(user.uid);
   return {runtimeDir.empty() ? "/run/user/" + uid : runtimeDir, "/tmp/" + uid};
}

std::string writeUserXauthority(const SessionUser &user, const std::vector<std::string> &dirs,
                                const std::string &record)
{
   if (record.empty()) {
      LogError("%s: No X authority record to write.\n", kPrefix);
      return {};
   }
   // Everything the child touches is made before the fork.
   std::vector<std::string> folders;
   std::vector<std::string> paths;
   for (const std::string &dir : dirs) {
      if (dir.size() < 2 || dir[0] != '/') {
         continue;
      }
      std::string folder = dir;
      while (folder.size() > 1 && folder.back() == '/') {
         folder.pop_back();
      }
      folders.push_back(folder);
      paths.push_back(folder + "/" + kFileName);
   }
   int pipeFds[2];
   if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      LogError("%s: Failed to create a pipe: %s\n", kPrefix, strerror(errno));
      return {};
   }
   const pid_t pid = fork();
   if (pid < 0) {
      LogError("%s: Failed to fork: %s\n", kPrefix, strerror(errno));
      close(pipeFds[0]);
      close(pipeFds[1]);
      return {};
   }
   if (pid == 0) {
      close(pipeFds[0]);
      runChild(pipeFds[1], user, folders, paths, record);
   }
   close(pipeFds[1]);
   std::string written;
   Report r;
   for (size_t i = 0; i < folders.size() && written.empty(); i++) {
      ssize_t n;
      while ((n = read(pipeFds[0], &r, sizeof r)) < 0 && errno == EINTR) {
      }
      if (n != static_cast<ssize_t>(sizeof r)) {
         break;
      }
      if (r.step == kSwitchUser) {
         logFailure(r, folders[i], paths[i]);
         break;
      }
      LogInfo("%s: Generating xauth to %s\n", kPrefix, paths[i].c_str());
      if (r.step == kWritten) {
         written = paths[i];
      } else {
         logFailure(r, folders[i], paths[i]);
      }
   }
   close(pipeFds[0]);
   while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
   }
   return written;
}
