#include "xauthFile.h"

#include "CommonUtils.h"
#include "agentLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned short kFamilyLocal = 256;
constexpr size_t kHostNameBytes = 64;
constexpr uint32_t kCookieChars = 16;
constexpr const char kCookieName[] = "MIT-MAGIC-COOKIE-1";
constexpr mode_t kFileMode = 0600;

std::string hostName()
{
   char name[kHostNameBytes + 1] = {};
   if (gethostname(name, kHostNameBytes) != 0 || name[0] == '\0') {
      return "localhost";
   }
   return name;
}

// The folder must be root's own: a directory (not a link) that only root can change.
bool checkRootOnlyDir(const std::string &dir)
{
   struct stat st;
   if (lstat(dir.c_str(), &st) != 0) {
      return false;
   }
   if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
      errno = EPERM;
      return false;
   }
   if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
      return false;
   }
   return true;
}

} // namespace

XauthRecord::XauthRecord(const std::string &display)
    : address_(hostName()), number_(display.substr(display.find(':') + 1)), name_(kCookieName),
      data_(CommonUtils::GenerateRandomString(kCookieChars))
{
   bind();
}

XauthRecord::XauthRecord(const XauthRecord &other)
    : address_(other.address_), number_(other.number_), name_(other.name_), data_(other.data_)
{
   bind();
}

XauthRecord::~XauthRecord()
{
   explicit_bzero(&data_[0], data_.size());
}

void XauthRecord::bind()
{
   xauth_.family = kFamilyLocal;
   xauth_.address_length = static_cast<unsigned short>(address_.size());
   xauth_.address = &address_[0];
   xauth_.number_length = static_cast<unsigned short>(number_.size());
   xauth_.number = &number_[0];
   xauth_.name_length = static_cast<unsigned short>(name_.size());
   xauth_.name = &name_[0];
   xauth_.data_length = static_cast<unsigned short>(data_.size());
   xauth_.data = &data_[0];
}

std::string XauthRecord::serialized()
{
   char *buffer = nullptr;
   size_t size = 0;
   FILE *stream = open_memstream(&buffer, &size);
   if (stream == nullptr) {
      return {};
   }
   const bool written = XauWriteAuth(stream, &xauth_) != 0;
   // The record is complete only once the stream's final flush succeeded.
   const bool flushed = fclose(stream) == 0;
   if (!written || !flushed) {
      LogError("Failed to write xauth cookie to memory: %s\n", strerror(errno));
   }
   std::string bytes = written && flushed ? std::string(buffer, size) : std::string();
   if (buffer != nullptr) {
      explicit_bzero(buffer, size);
      free(buffer);
   }
   return bytes;
}

std::string xauthPathFor(const std::string &display)
{
   return std::string(kXauthDir) + ".xauth" + display;
}

bool makeDirectories(const std::string &path, mode_t parentMode, mode_t mode)
{
   std::string trimmed = path;
   while (trimmed.size() > 1 && trimmed.back() == '/') {
      trimmed.pop_back();
   }
   for (size_t slash = trimmed.find('/', 1);; slash = trimmed.find('/', slash + 1)) {
      const bool last = slash == std::string::npos;
      const std::string prefix = last ? trimmed : trimmed.substr(0, slash);
      if (mkdir(prefix.c_str(), last ? mode : parentMode) != 0 && errno != EEXIST) {
         return false;
      }
      if (last) {
         break;
      }
   }
   struct stat st;
   if (stat(trimmed.c_str(), &st) != 0) {
      return false;
   }
   if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
   }
   return true;
}

bool writeXauthRecord(XauthRecord &record, const std::string &path, const char *prefix)
{
   const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       kFileMode);
   if (fd < 0) {
      LogError("%sFailed to open %s to store xauth cookie: %s\n", prefix, path.c_str(),
               strerror(errno));
      return false;
   }
   // An older file keeps its mode through O_CREAT.
   fchmod(fd, kFileMode);
   FILE *stream = fdopen(fd, "w+");
   if (stream == nullptr) {
      LogError("%sFailed to open stream for xauth cookie file: %s\n", prefix, strerror(errno));
      close(fd);
      return false;
   }
   const bool written = XauWriteAuth(stream, record.xauth()) != 0 && fflush(stream) == 0;
   const int err = errno;
   if (fclose(stream) != 0 || !written) {
      LogError("%sFailed to write xauth cookie to file: %s\n", prefix, strerror(err));
      return false;
   }
   return true;
}

bool writeXauthFile(XauthRecord &record, const std::string &dir, const std::string &path)
{
   if (!makeDirectories(dir, 0711, 0700) || !checkRootOnlyDir(dir)) {
      LogError("Failed to create %s for the xauth cookie: %s\n", dir.c_str(), strerror(errno));
      return false;
   }
   LogInfo("Generating xauth %s\n", path.c_str());
   return writeXauthRecord(record, path, "");
}
