// The log file output's private directory and numbered rotation of old log files.

#include "logFileInt.h"

#include "file.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::string gPrivateDirBase = "/tmp";

// path split as "<stem><ext>", the extension starting at the last '.' of the file name.
void SplitExtension(const std::string &path, std::string *stem, std::string *ext)
{
   const size_t slash = path.rfind('/');
   const size_t dot = path.rfind('.');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
       dot == slash + 1) {
      *stem = path;
      ext->clear();
   } else {
      *stem = path.substr(0, dot);
      *ext = path.substr(dot);
   }
}

std::string Numbered(const std::string &stem, const std::string &ext, long n)
{
   return stem + "-" + std::to_string(n) + ext;
}

// The numbers of the existing "<stem>-<n><ext>" files.
std::vector<long> ExistingNumbers(const std::string &stem, const std::string &ext)
{
   std::vector<long> numbers;
   const size_t slash = stem.rfind('/');
   const std::string dir = slash == std::string::npos ? "." : stem.substr(0, slash);
   const std::string base = (slash == std::string::npos ? stem : stem.substr(slash + 1)) + "-";
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return numbers;
   }
   while (struct dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() <= base.size() + ext.size() || name.compare(0, base.size(), base) != 0 ||
          name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
         continue;
      }
      const std::string digits = name.substr(base.size(), name.size() - base.size() - ext.size());
      if (digits.find_first_not_of("0123456789") == std::string::npos) {
         numbers.push_back(strtol(digits.c_str(), nullptr, 10));
      }
   }
   closedir(d);
   std::sort(numbers.begin(), numbers.end());
   return numbers;
}

} // namespace

void LogFileSetPrivateDirBase(const char *base)
{
   gPrivateDirBase = base;
}

bool LogFilePrivateDir(std::string *dir)
{
   const struct passwd *pw = getpwuid(geteuid());
   const std::string user = pw != nullptr ? pw->pw_name : std::to_string(geteuid());
   *dir = gPrivateDirBase + "/velkor-" + user;
   if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
   }
   struct stat st;
   if (lstat(dir->c_str(), &st) != 0) {
      return false;
   }
   if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      errno = EACCES;
      return false;
   }
   return true;
}

void LogFileRotate(const char *path, int keepOld, bool fastRotation)
{
   std::string stem;
   std::string ext;
   SplitExtension(path, &stem, &ext);
   if (fastRotation) {
      std::vector<long> numbers = ExistingNumbers(stem, ext);
      const long next = numbers.empty() ? 0 : numbers.back() + 1;
      if (rename(path, Numbered(stem, ext, next).c_str()) == 0) {
         numbers.push_back(next);
      }
      for (size_t i = 0; numbers.size() - i > static_cast<size_t>(keepOld); i++) {
         unlink(Numbered(stem, ext, numbers[i]).c_str());
      }
      return;
   }
   unlink(Numbered(stem, ext, keepOld - 1).c_str());
   for (long n = keepOld - 2; n >= 0; n--) {
      rename(Numbered(stem, ext, n).c_str(), Numbered(stem, ext, n + 1).c_str());
   }
   rename(path, Numbered(stem, ext, 0).c_str());
}
