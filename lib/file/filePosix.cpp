// Attributes, deletion, renaming, directories and directory walks on POSIX.

#include "err.h"
#include "escape.h"
#include "file.h"
#include "fileIO.h"
#include "fileInt.h"
#include "hashTable.h"
#include "hostType.h"
#include "log.h"
#include "msg.h"
#include "posix.h"
#include "timeutil.h"
#include "unicodeBase.h"
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using vlk::file::dupString;
using vlk::file::freeKeepErrno;

struct FileDirWalk {
   char *dirName;
   DIR *stream;
   HashTable *names;
};

namespace {

constexpr uint32_t kDirWalkBuckets = 2048;
constexpr size_t kCwdStepBytes = 1024;

uint32_t kindOf(mode_t mode)
{
   if (S_ISREG(mode)) {
      return FILE_KIND_REGULAR;
   }
   if (S_ISDIR(mode)) {
      return FILE_KIND_DIRECTORY;
   }
   if (S_ISBLK(mode)) {
      return FILE_KIND_BLOCK_DEVICE;
   }
   if (S_ISCHR(mode)) {
      return FILE_KIND_CHAR_DEVICE;
   }
   return FILE_KIND_OTHER;
}

bool isKind(const char *path, uint32_t kind)
{
   FileAttributesRecord rec;
   return FileAttributes(path, &rec) == 0 && rec.kind == kind;
}

bool isGroupsMember(gid_t gid)
{
   std::vector<gid_t> groups;
   int count = getgroups(0, nullptr);
   for (;;) {
      if (count < 0) {
         Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
         return false;
      }
      try {
         groups.resize(static_cast<size_t>(count) + 1);
      } catch (const std::bad_alloc &) {
         Warning("FILE: %s: Couldn't realloc\n", "FileIsGroupsMember");
         return false;
      }
      int got = getgroups(static_cast<int>(groups.size()), groups.data());
      if (got < 0 && errno != EINVAL) {
         Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
         return false;
      }
      if (got >= 0 && got <= count + 1) {
         groups.resize(static_cast<size_t>(got));
         break;
      }
      count = getgroups(0, nullptr);
   }
   for (gid_t g : groups) {
      if (g == gid) {
         return true;
      }
   }
   return false;
}

bool pathMissing(const char *path)
{
   if (Posix_EuidAccess(path, F_OK) == 0) {
      return false;
   }
   if (errno == ENOENT || errno == ENOTDIR) {
      return true;
   }
   if (errno == ENOSYS) {
      return FileAttributes(path, nullptr) != 0;
   }
   return false;
}

bool deleteTree(const char *path, bool contentOnly)
{
   if (pathMissing(path)) {
      return true;
   }
   char **names = nullptr;
   int n = File_ListDirectory(path, &names);
   if (n < 0) {
      return false;
   }
   int failure = 0;
   for (int i = 0; i < n; i++) {
      std::string entry = std::string(path) + "/" + names[i];
      struct stat st;
      if (Posix_Lstat(entry.c_str(), &st) != 0) {
         if (errno != ENOENT) {
            failure = errno;
            Log("FILE: %s: Lstat of '%s' failed, errno = %d\n", "FileDeleteDirectoryTree",
                entry.c_str(), errno);
         }
      } else if (S_ISDIR(st.st_mode)) {
         if (!deleteTree(entry.c_str(), false)) {
            failure = errno;
         }
      } else {
         int err = FileDeletion(entry.c_str(), false);
         if (err != 0 && err != ENOENT) {
            failure = err;
         }
      }
      free(names[i]);
   }
   free(names);
   if (contentOnly || failure != 0) {
      errno = failure;
      return failure == 0;
   }
   bool ok = File_DeleteEmptyDirectory(path);
   if (ok) {
      errno = 0;
   }
   return ok;
}

} // namespace

extern "C" {

char *File_Cwd(const char *drive)
{
   if (drive != nullptr && *drive != '\0') {
      Warning("FILE: %s: Drive letter %s on Linux?\n", "File_Cwd", drive);
   }
   std::vector<char> buf(kCwdStepBytes);
   while (getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) {
         Msg_Append("@&!*@*@(msg.filePosix.getcwd)Unable to retrieve the current working "
                    "directory: %s. Check if the directory has been deleted or unmounted.\n",
                    Err_ErrString());
         Warning("FILE: %s: getcwd() failed: %s\n", "File_Cwd", Err_ErrString());
         return nullptr;
      }
      buf.resize(buf.size() + kCwdStepBytes);
   }
   return Unicode_AllocWithLength(buf.data(), -1, STRING_ENCODING_DEFAULT);
}

int FileAttributes(const char *path, FileAttributesRecord *fileData)
{
   struct stat st;
   if (Posix_Stat(path, &st) == -1) {
      return errno;
   }
   if (fileData != nullptr) {
      fileData->accessTime = static_cast<uint64_t>(st.st_atime);
      fileData->changeTime = static_cast<uint64_t>(st.st_ctime);
      fileData->modTime = static_cast<uint64_t>(st.st_mtime);
      fileData->size = static_cast<uint64_t>(st.st_size);
      fileData->kind = kindOf(st.st_mode);
      fileData->mode = st.st_mode;
      fileData->owner = st.st_uid;
      fileData->group = st.st_gid;
   }
   return 0;
}

bool File_Exists(const char *path)
{
   return FileIO_Access(path, FILEIO_TEST_EXISTS) == FILEIO_RESULT_SUCCESS;
}

bool File_IsDirectory(const char *path)
{
   return isKind(path, FILE_KIND_DIRECTORY);
}

bool File_IsFile(const char *path)
{
   return isKind(path, FILE_KIND_REGULAR);
}

bool File_IsCharDevice(const char *path)
{
   return isKind(path, FILE_KIND_CHAR_DEVICE);
}

bool File_IsSymLink(const char *path)
{
   struct stat st;
   return Posix_Lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool File_IsEmptyDirectory(const char *path)
{
   return File_IsDirectory(path) && File_ListDirectory(path, nullptr) == 0;
}

bool File_GetFilePermissions(const char *path, int *mode)
{
   FileAttributesRecord rec;
   if (FileAttributes(path, &rec) != 0) {
      return false;
   }
   *mode = static_cast<int>(rec.mode);
   return true;
}

bool File_SetFilePermissions(const char *path, int mode)
{
   if (Posix_Chmod(path, static_cast<mode_t>(mode)) == -1) {
      Log("FILE: %s: failed to change permissions on file \"%s\": %s\n", "File_SetFilePermissions",
          path, Err_ErrString());
      return false;
   }
   return true;
}

int64_t File_GetModTime(const char *path)
{
   struct stat st;
   if (Posix_Stat(path, &st) != 0) {
      return -1;
   }
   return static_cast<int64_t>(st.st_mtime);
}

char *File_GetModTimeString(const char *path)
{
   int64_t t = File_GetModTime(path);
   return t == -1 ? nullptr : TimeUtil_GetTimeFormat(t);
}

bool File_GetTimes(const char *path, int64_t *createTime, int64_t *accessTime, int64_t *writeTime,
                   int64_t *attrChangeTime)
{
   *createTime = *accessTime = *writeTime = *attrChangeTime = -1;
   struct stat st;
   if (Posix_Lstat(path, &st) == -1) {
      Log("FILE: %s: error stating file \"%s\": %s\n", "File_GetTimes", path, Err_ErrString());
      return false;
   }
   *accessTime =
       static_cast<int64_t>(TimeUtil_UnixTimeToNtTime(st.st_atim.tv_sec, st.st_atim.tv_nsec));
   *writeTime =
       static_cast<int64_t>(TimeUtil_UnixTimeToNtTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
   *attrChangeTime =
       static_cast<int64_t>(TimeUtil_UnixTimeToNtTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
   return true;
}

bool File_SetTimes(const char *path, int64_t createTime, int64_t accessTime, int64_t writeTime,
                   int64_t attrChangeTime)
{
   (void)createTime;
   (void)attrChangeTime;
   if (path == nullptr) {
      errno = EINVAL;
      return false;
   }
   if (accessTime == 0 && writeTime == 0) {
      return true;
   }
   vlk::file::CStr full(File_FullPath(path));
   if (!full) {
      return false;
   }
   vlk::file::CStr native(
       static_cast<char *>(Unicode_GetAllocBytes(full.get(), STRING_ENCODING_DEFAULT)));
   if (!native) {
      Log("FILE: %s: failed to convert \"%s\" to current encoding\n", "File_SetTimes", full.get());
      return false;
   }
   struct timespec times[2];
   const int64_t in[2] = {accessTime, writeTime};
   for (int i = 0; i < 2; i++) {
      if (in[i] > 0) {
         TimeUtil_TimeValue tv;
         TimeUtil_NtTimeToUnixTime(&tv, static_cast<uint64_t>(in[i]));
         times[i].tv_sec = static_cast<time_t>(tv.seconds);
         times[i].tv_nsec = static_cast<long>(tv.fraction);
      } else {
         times[i].tv_sec = 0;
         times[i].tv_nsec = UTIME_OMIT;
      }
   }
   return utimensat(AT_FDCWD, native.get(), times, 0) == 0;
}

bool FileIsWritableDir(const char *path)
{
   FileAttributesRecord rec;
   if (FileAttributes(path, &rec) != 0 || rec.kind != FILE_KIND_DIRECTORY) {
      return false;
   }
   uid_t euid = geteuid();
   if (euid == 0) {
      return true;
   }
   mode_t need;
   if (rec.owner == euid) {
      need = S_IWUSR | S_IXUSR;
   } else if (isGroupsMember(rec.group)) {
      need = S_IWGRP | S_IXGRP;
   } else {
      need = S_IWOTH | S_IXOTH;
   }
   return (rec.mode & need) == need;
}

bool File_SupportsMandatoryLock(const char *path)
{
   (void)path;
   return HostType_OSIsHYQ();
}

int FileDeletion(const char *path, bool followLink)
{
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   if (followLink) {
      char *target = Posix_ReadLink(path);
      if (target != nullptr) {
         int rc = Posix_Unlink(target);
         int err = errno;
         free(target);
         if (rc == 0) {
            return 0;
         }
         if (err != ENOENT) {
            errno = err;
            return err;
         }
      } else if (errno != EINVAL) {
         return errno;
      }
   }
   return Posix_Unlink(path) == -1 ? errno : 0;
}

int File_Unlink(const char *path)
{
   int err = FileDeletion(path, true);
   errno = err;
   return err;
}

int File_UnlinkRetry(const char *path, uint32_t maxWaitTimeMilliSec)
{
   (void)maxWaitTimeMilliSec;
   return File_Unlink(path);
}

int File_UnlinkNoFollow(const char *path)
{
   return FileDeletion(path, false);
}

int File_UnlinkIfExists(const char *path)
{
   int err = File_Unlink(path);
   return err == ENOENT ? 0 : err;
}

int File_UnlinkDelayed(const char *path)
{
   return File_Unlink(path) == 0 ? 0 : -1;
}

int File_Rename(const char *oldName, const char *newName)
{
   return Posix_Rename(oldName, newName) == -1 ? errno : 0;
}

int File_RenameRetry(const char *oldName, const char *newName, uint32_t maxWaitTimeMilliSec)
{
   (void)maxWaitTimeMilliSec;
   return File_Rename(oldName, newName);
}

int FileCreateDirectory(const char *path, int mode)
{
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   return Posix_Mkdir(path, static_cast<mode_t>(mode)) == -1 ? errno : 0;
}

bool File_CreateDirectoryEx(const char *path, int mode)
{
   return FileCreateDirectory(path, mode) == 0;
}

bool File_CreateDirectory(const char *path)
{
   return File_CreateDirectoryEx(path, 0777);
}

bool File_EnsureDirectoryEx(const char *path, int mode)
{
   int err = FileCreateDirectory(path, mode);
   if (err == EEXIST) {
      if (File_IsDirectory(path)) {
         return true;
      }
      errno = ENOTDIR;
      return false;
   }
   return err == 0;
}

bool File_EnsureDirectory(const char *path)
{
   return File_EnsureDirectoryEx(path, 0777);
}

int FileRemoveDirectory(const char *path)
{
   return Posix_Rmdir(path) == -1 ? errno : 0;
}

bool File_DeleteEmptyDirectory(const char *path)
{
   return FileRemoveDirectory(path) == 0;
}

bool File_CreateDirectoryHierarchyEx(const char *path, int mode, char **topmost)
{
   if (topmost != nullptr) {
      *topmost = nullptr;
   }
   if (path == nullptr || *path == '\0') {
      return true;
   }
   std::string p = path;
   for (size_t i = 1; i <= p.size(); i++) {
      if (i < p.size() && p[i] != '/') {
         continue;
      }
      std::string part = p.substr(0, i);
      if (part.empty() || part.back() == '/') {
         continue; // a doubled separator
      }
      int err = FileCreateDirectory(part.c_str(), mode);
      if (err == 0) {
         if (topmost != nullptr && *topmost == nullptr) {
            *topmost = dupString(part);
         }
      } else if (err == EEXIST) {
         if (!File_IsDirectory(part.c_str())) {
            errno = ENOTDIR;
            err = ENOTDIR;
         } else {
            continue;
         }
      }
      if (err != 0) {
         Log("FILE: %s: Failure on '%s'. Error = %d\n", "File_CreateDirectoryHierarchyEx",
             part.c_str(), err);
         errno = err;
         return false;
      }
   }
   return true;
}

bool File_CreateDirectoryHierarchy(const char *path, char **topmost)
{
   return File_CreateDirectoryHierarchyEx(path, 0777, topmost);
}

bool File_DeleteDirectoryTree(const char *path)
{
   return deleteTree(path, false);
}

bool File_DeleteDirectoryContent(const char *path)
{
   return deleteTree(path, true);
}

FileDirWalk *File_WalkDirectoryStart(const char *path)
{
   DIR *stream = Posix_OpenDir(path);
   if (stream == nullptr) {
      return nullptr;
   }
   auto *walk = static_cast<FileDirWalk *>(Util_SafeCalloc(1, sizeof(FileDirWalk)));
   walk->dirName = Util_SafeStrdup(path);
   walk->stream = stream;
   walk->names = HashTable_Alloc(kDirWalkBuckets, HashKeyString, free);
   return walk;
}

bool File_WalkDirectoryNext(FileDirWalk *walk, char **name)
{
   for (;;) {
      errno = 0;
      struct dirent *entry = readdir(walk->stream);
      if (entry == nullptr) {
         return false;
      }
      const char *raw = entry->d_name;
      if (strcmp(raw, ".") == 0 || strcmp(raw, "..") == 0) {
         continue;
      }
      char *copy;
      if (Unicode_IsBufferValid(raw, -1, STRING_ENCODING_UTF8)) {
         copy = Util_SafeStrdup(raw);
      } else {
         char *escaped = Unicode_EscapeBuffer(raw, -1, STRING_ENCODING_UTF8);
         Warning("%s: file '%s' in directory '%s' cannot be converted to UTF8\n",
                 "File_WalkDirectoryNext", walk->dirName, escaped);
         free(escaped);
         copy = Util_SafeStrdup("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
      }
      if (HashTable_Lookup(walk->names, copy, nullptr)) {
         free(copy);
         continue;
      }
      HashTable_Insert(walk->names, copy, copy);
      if (name != nullptr) {
         *name = Util_SafeStrdup(copy);
      }
      errno = 0;
      return true;
   }
}

void File_WalkDirectoryEnd(FileDirWalk *walk)
{
   if (walk == nullptr) {
      return;
   }
   vlk::file::ErrnoKeeper keep;
   closedir(walk->stream);
   HashTable_Free(walk->names);
   free(walk->dirName);
   free(walk);
}

int File_ListDirectory(const char *path, char ***names)
{
   FileDirWalk *walk = File_WalkDirectoryStart(path);
   if (walk == nullptr) {
      return -1;
   }
   while (File_WalkDirectoryNext(walk, nullptr)) {
   }
   int err = errno;
   int count = -1;
   if (err == 0) {
      size_t n = 0;
      void **values = nullptr;
      HashTable_ToArray(walk->names, &values, &n);
      count = static_cast<int>(n);
      if (names != nullptr) {
         *names = nullptr;
         if (n > 0) {
            *names = static_cast<char **>(Util_SafeCalloc(n, sizeof(char *)));
            for (size_t i = 0; i < n; i++) {
               (*names)[i] = Util_SafeStrdup(static_cast<char *>(values[i]));
            }
         }
      }
      free(values);
   }
   File_WalkDirectoryEnd(walk);
   errno = err;
   return count;
}

} // extern "C"
