// File-system helpers, the per-user temp folder and the log file object.

#include "FileUtils.h"

#include "LogDefault.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Wraps POSIX file calls in functions that return true or false, finds a private temp folder for
// the logs, and provides a file object for the log writer. FileExists, IsFile and IsFolder all go
// through GetFileAttributes and share its length limit; size, time and free space ask the system
// directly. VMFile keeps a path and at most one open stream, and its Open accepts only a file that
// is already there, so CreateFile has to come first for a new log.
constexpr size_t kMaxAttributePath = 255;

// The first variable that is set wins, in the order of the list, even when its value is empty.
const char *FirstSet(std::initializer_list<const char *> names)
{
   for (const char *name : names) {
      if (const char *value = getenv(name)) {
         return value;
      }
   }
   return nullptr;
}

// The folder must be a directory of the caller's own, reached without following a link at its
// last step (a link to a folder the caller owns elsewhere would move the logs there).
bool OwnPrivateFolder(const std::string &folder)
{
   const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   // The owner check and the mode change use the open descriptor, so both apply to the very folder
   // that was opened, even if the path is renamed meanwhile.
   struct stat st;
   const bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                   fchmod(fd, 0700) == 0;
   close(fd);
   return ok;
}

} // namespace

bool GetFileAttributes(const char *path, size_t length, int type)
{
   // The wrappers below pass size() + 1, counting the final null, so a path of 254 characters
   // passes and one of 255 is refused.
   if (length > kMaxAttributePath) {
      if (IsLogLevelEnabled(kLogError)) {
         LogDefault("bool GetFileAttributes(const char*, size_t, int)", kLogError,
                    "File Name too long. GetFileAttributes Failed.\n");
      }
      return false;
   }
   struct stat st;
   if (path == nullptr || stat(path, &st) != 0) {
      return false;
   }
   switch (type) {
   case 0:
      return true;
   case 1:
      return S_ISREG(st.st_mode);
   case 2:
      return S_ISDIR(st.st_mode);
   default:
      return false;
   }
}

namespace FileUtils {

bool FileExists(const std::string &path)
{
   return GetFileAttributes(path.c_str(), path.size() + 1, 0);
}

bool IsFile(const std::string &path)
{
   return GetFileAttributes(path.c_str(), path.size() + 1, 1);
}

bool IsFolder(const std::string &path)
{
   return GetFileAttributes(path.c_str(), path.size() + 1, 2);
}

bool GetFileSize(const std::string &path, uint64_t *size)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      return false;
   }
   if (size != nullptr) {
      *size = uint64_t(st.st_size);
   }
   return true;
}

bool GetModificationTime(const std::string &path, time_t *time)
{
   struct stat st;
   if (time == nullptr || stat(path.c_str(), &st) != 0) {
      return false;
   }
   *time = st.st_mtime;
   return true;
}

bool GetFreeSpace(const std::string &path, uint64_t *bytes)
{
   struct statvfs fs;
   // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
   // 4096 bytes give 4096000.
   if (statvfs(path.c_str(), &fs) != 0) {
      return false;
   }
   if (bytes != nullptr) {
      *bytes = uint64_t(fs.f_frsize) * uint64_t(fs.f_bavail);
   }
   return true;
}

bool CreateFile(const std::string &path, bool truncate)
{
   const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0640);
   if (fd < 0) {
      return false;
   }
   // The umask can strip bits from the mode given to open (077 would leave 0600), and an existing
   // file keeps its old mode; fchmod sets 0640 in both cases.
   fchmod(fd, 0640);
   close(fd);
   return true;
}

bool CreateFolder(const std::string &path)
{
   // An existing folder makes mkdir fail and logs an error, yet the result is still true because
   // the last check decides. Missing parent folders are not created.
   if (mkdir(path.c_str(), 0700) != 0 && IsLogLevelEnabled(kLogError)) {
      LogDefault("bool FileUtils::CreateFolder(const std::string&)", kLogError,
                 "Error in creating Log Directory - %s \n", strerror(errno));
   }
   return IsFolder(path);
}

bool DeleteFile(const std::string &path, int *error)
{
   const bool ok = unlink(path.c_str()) == 0;
   // A file that is already gone counts as success, though *error still reports ENOENT.
   const int why = ok ? 0 : errno;
   if (error != nullptr) {
      *error = why;
   }
   return ok || why == ENOENT;
}

bool DeleteFolder(const std::string &path, int *error)
{
   // rmdir removes only an empty folder, so one with files left in it gives false.
   const bool ok = rmdir(path.c_str()) == 0;
   const int why = ok ? 0 : errno;
   if (error != nullptr) {
      *error = why;
   }
   return ok || why == ENOENT;
}

bool ReadFile(const std::string &path, std::string *content, bool binary)
{
   // With a null content the call only tests whether the file can be opened.
   if (content != nullptr) {
      content->clear();
   }
   FILE *stream = fopen(path.c_str(), binary ? "rb" : "rt");
   if (stream == nullptr) {
      return false;
   }
   if (content != nullptr) {
      char chunk[1024];
      size_t n;
      while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0) {
         content->append(chunk, n);
      }
   }
   fclose(stream);
   return true;
}

bool GetVelkorUserTempPath(std::string &path)
{
   std::string user;
   if (const char *name = getenv("USER")) {
      user.assign(name, strnlen(name, 255));
   } else {
      if (IsLogLevelEnabled(kLogError)) {
         LogDefault("bool FileUtils::GetVelkorUserTempPath(std::string&)", kLogError,
                    "Unable to read $USER variable. Use username as 'default'.\n");
      }
      user = "default";
   }
   const char *base = FirstSet({"TMPDIR", "TMP", "TEMP"});
   const std::string baseFolder = base != nullptr ? std::string(base, strnlen(base, 1023)) : "/tmp";
   const std::string folder = baseFolder + "/velkor-" + user;
   if (folder.size() >= 1024) {
      return false;
   }
   struct stat st;
   // lstat sees a link itself, so even a dangling link counts as present and is left for
   // OwnPrivateFolder to refuse.
   if (lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT || !CreateFolder(folder)) {
         return false;
      }
   }
   if (!OwnPrivateFolder(folder)) {
      return false;
   }
   // The argument is written only here, so a failed call leaves the caller's value alone.
   path = folder;
   return true;
}

bool GetAlternateLogFolder(std::string &)
{
   return false;
}

Bool VMFile::Open(const char *mode, bool)
{
   static const char kFunction[] = "Bool FileUtils::VMFile::Open(const char*, bool)";
   if (path_.empty()) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault(kFunction, kLogDebug, "The abolute path of the file is not set.\n");
      }
      return false;
   }
   if (!IsFile(path_)) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault(kFunction, kLogDebug, "%s file does not exist.\n", path_.c_str());
      }
      return false;
   }
   // Closing first keeps a second Open from leaking the earlier stream.
   Close();
   stream_ = fopen(path_.c_str(), mode);
   return stream_ != nullptr;
}

bool VMFile::Close()
{
   if (stream_ != nullptr) {
      fclose(stream_);
      stream_ = nullptr;
   }
   return true;
}

bool VMFile::Write(const char *text)
{
   if (stream_ == nullptr) {
      return false;
   }
   return fputs(text, stream_) >= 0;
}

bool VMFile::Flush()
{
   return stream_ != nullptr && fflush(stream_) == 0;
}

Bool VMFile::SetAbsPath(const std::string &path)
{
   if (path.empty()) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault("Bool FileUtils::VMFile::SetAbsPath(const std::string&)", kLogDebug,
                    "The abolute path of the file is not set.\n");
      }
      return false;
   }
   // A stream that is already open stays on the old file until the next Open.
   path_ = path;
   return true;
}

Bool VMFile::GetAbsPath(std::string &path)
{
   if (path_.empty()) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault("Bool FileUtils::VMFile::GetAbsPath(std::string&)", kLogDebug,
                    "The abolute path is not set.\n");
      }
      return false;
   }
   path = path_;
   return true;
}

std::string VMFile::GetDirName() const
{
   return path_.empty() ? std::string() : FileUtils::GetDirName(path_);
}

std::string VMFile::GetFileName() const
{
   return path_.empty() ? std::string() : FileUtils::GetFileName(path_);
}

std::string VMFile::GetBaseName() const
{
   return path_.empty() ? std::string() : FileUtils::GetBaseName(path_);
}

std::string VMFile::GetExtension() const
{
   return path_.empty() ? std::string() : FileUtils::GetExtension(path_);
}

bool VMFile::Exists() const
{
   return !path_.empty() && FileExists(path_);
}

bool VMFile::Delete()
{
   return !path_.empty() && DeleteFile(path_, nullptr);
}

bool VMFile::GetSize(uint64_t *size)
{
   if (path_.empty()) {
      return false;
   }
   // With a stream open, the size is its position, which includes text still in the stdio buffer
   // that stat would miss. This suits a stream that appends, as FileWriter uses it.
   if (stream_ != nullptr) {
      const long at = ftell(stream_);
      if (at < 0) {
         return false;
      }
      if (size != nullptr) {
         *size = uint64_t(at);
      }
      return true;
   }
   return GetFileSize(path_, size);
}

} // namespace FileUtils
