#include "procScan.h"

#include "agentLog.h"

#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isNumeric(const char *name)
{
   if (*name == '\0') {
      return false;
   }
   for (; *name != '\0'; name++) {
      if (*name < '0' || *name > '9') {
         return false;
      }
   }
   return true;
}

// Whether one process's fd folder (an open descriptor, closed here) holds the file.
bool fdsHoldFile(int fdDir, dev_t dev, ino_t ino)
{
   DIR *fds = fdopendir(fdDir);
   if (fds == nullptr) {
      close(fdDir);
      return false;
   }
   bool found = false;
   while (!found) {
      const struct dirent *entry = readdir(fds);
      if (entry == nullptr) {
         break;
      }
      struct stat target;
      found = isNumeric(entry->d_name) && fstatat(dirfd(fds), entry->d_name, &target, 0) == 0 &&
              target.st_dev == dev && target.st_ino == ino;
   }
   closedir(fds);
   return found;
}

} // namespace

bool procHoldsFile(const char *procRoot, uid_t skipUid, dev_t dev, ino_t ino, bool traceEach)
{
   DIR *proc = opendir(procRoot);
   if (proc == nullptr) {
      return false;
   }
   bool found = false;
   while (!found) {
      const struct dirent *entry = readdir(proc);
      if (entry == nullptr) {
         break;
      }
      if (!isNumeric(entry->d_name)) {
         continue;
      }
      if (traceEach) {
         LogTrace("Iterating on %s\n", entry->d_name);
      }
      struct stat owner;
      if (fstatat(dirfd(proc), entry->d_name, &owner, 0) != 0 || owner.st_uid == skipUid) {
         continue;
      }
      const std::string fdPath = std::string(entry->d_name) + "/fd";
      const int fdDir = openat(dirfd(proc), fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      found = fdDir >= 0 && fdsHoldFile(fdDir, dev, ino);
   }
   closedir(proc);
   return found;
}
