// Copying and moving files and trees, and replacing a file by another.

#include "fileCopy.h"
#include "err.h"
#include "file.h"
#include "fileInt.h"
#include "fileSystemQuery.h"
#include "log.h"
#include "msg.h"
#include "posix.h"
#include "unicodeBase.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vlk::file::CStr;
using vlk::file::ErrnoKeeper;

constexpr size_t kCopyBlockBytes = 8192;
constexpr int kCopyFileMode = 0600;

// The entry names of a directory; false when it cannot be listed.
bool listNames(const char *dir, std::vector<std::string> *names)
{
   char **list = nullptr;
   int n = File_ListDirectory(dir, &list);
   if (n < 0) {
      return false;
   }
   for (int i = 0; i < n; i++) {
      names->emplace_back(list[i]);
      free(list[i]);
   }
   free(list);
   return true;
}

bool copyTreeInternal(const char *src, const char *dst, bool overwrite, bool followLinks)
{
   std::vector<std::string> names;
   if (!listNames(src, &names)) {
      int err = errno;
      Msg_Append("@&!*@*@(msg.File.CopyTree.walk.failure)Unable to access '%s' when copying "
                 "files.\n\n",
                 src);
      errno = err;
      return false;
   }
   if (!File_EnsureDirectory(dst)) {
      int err = errno;
      Msg_Append("@&!*@*@(msg.File.CopyTree.copy.failure)Unable to copy '%s' to '%s': %s\n\n", src,
                 dst, Err_Errno2String(err));
      errno = err;
      return false;
   }
   for (const std::string &name : names) {
      CStr srcEntry(File_PathJoin(src, name.c_str()));
      CStr dstEntry(File_PathJoin(dst, name.c_str()));
      struct stat st;
      int rc = followLinks ? Posix_Stat(srcEntry.get(), &st) : Posix_Lstat(srcEntry.get(), &st);
      if (rc != 0) {
         int err = errno;
         Msg_Append("@&!*@*@(msg.File.CopyTree.stat.failure)Unable to get information on '%s' "
                    "when copying files.\n\n",
                    srcEntry.get());
         errno = err;
         return false;
      }
      if (S_ISDIR(st.st_mode)) {
         if (!copyTreeInternal(srcEntry.get(), dstEntry.get(), overwrite, followLinks)) {
            return false;
         }
      } else if (S_ISLNK(st.st_mode)) {
         CStr target(Posix_ReadLink(srcEntry.get()));
         if (!target || Posix_Symlink(target.get(), dstEntry.get()) != 0) {
            int err = errno;
            Msg_Append("@&!*@*@(msg.File.CopyTree.symlink.failure)Unable to symlink '%s' to "
                       "'%s': %s\n\n",
                       target ? target.get() : "", dstEntry.get(), Err_Errno2String(err));
            errno = err;
            return false;
         }
      } else if (!File_Copy(srcEntry.get(), dstEntry.get(), overwrite)) {
         int err = errno;
         Msg_Append("@&!*@*@(msg.File.CopyTree.copy.failure)Unable to copy '%s' to '%s': %s\n\n",
                    srcEntry.get(), dstEntry.get(), Err_Errno2String(err));
         errno = err;
         return false;
      }
   }
   return true;
}

} // namespace

bool File_CopyFromFdToFd(FileIODescriptor *src, FileIODescriptor *dst)
{
   char buf[kCopyBlockBytes];
   for (;;) {
      size_t got = 0;
      FileIOResult r = FileIO_Read(src, buf, sizeof buf, &got);
      if (r != FILEIO_RESULT_SUCCESS && r != FILEIO_RESULT_EOF) {
         int err = errno;
         Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                    FileIO_MsgError(r));
         errno = err;
         return false;
      }
      FileIOResult w = FileIO_Write(dst, buf, got, nullptr);
      if (w != FILEIO_RESULT_SUCCESS) {
         int err = errno;
         Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                    FileIO_MsgError(w));
         errno = err;
         return false;
      }
      if (r == FILEIO_RESULT_EOF) {
         return true;
      }
   }
}

bool File_CopyFromFd(const char *dstName, bool overwrite, FileIODescriptor *src)
{
   FileIODescriptor dst;
   FileIO_Invalidate(&dst);
   FileIOResult r = FileIO_Create(&dst, dstName, FILEIO_OPEN_ACCESS_WRITE,
                                  overwrite ? FILEIO_ACTION_CREATE_TRUNCATE : FILEIO_ACTION_CREATE,
                                  kCopyFileMode);
   if (r != FILEIO_RESULT_SUCCESS) {
      int err = errno;
      Msg_Append("@&!*@*@(msg.File.CopyFromFdToName.create.failure)Unable to create a new '%s' "
                 "file: %s.\n\n",
                 dstName, FileIO_MsgError(r));
      FileIO_Cleanup(&dst);
      errno = err;
      return false;
   }
   bool ok = File_CopyFromFdToFd(src, &dst);
   if (FileIO_Close(&dst) != FILEIO_RESULT_SUCCESS) {
      int err = errno;
      Msg_Append("@&!*@*@(msg.File.CopyFromFdToName.close.failure)Unable to close the '%s' file: "
                 "%s.\n\n",
                 dstName, Err_Errno2String(err));
      errno = err;
      ok = false;
   }
   FileIO_Cleanup(&dst);
   if (!ok) {
      ErrnoKeeper keep;
      File_Unlink(dstName);
   }
   return ok;
}

bool File_Copy(const char *srcName, const char *dstName, bool overwrite)
{
   FileIODescriptor src;
   FileIO_Invalidate(&src);
   FileIOResult r = FileIO_Open(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN);
   if (r != FILEIO_RESULT_SUCCESS) {
      int err = errno;
      Msg_Append("@&!*@*@(msg.File.Copy.open.failure)Unable to open the '%s' file for read "
                 "access: %s.\n\n",
                 srcName, FileIO_MsgError(r));
      FileIO_Cleanup(&src);
      errno = err;
      return false;
   }
   bool ok = File_CopyFromFd(dstName, overwrite, &src);
   int err = errno;
   if (FileIO_Close(&src) != FILEIO_RESULT_SUCCESS) {
      err = errno;
      Msg_Append("@&!*@*@(msg.File.Copy.close.failure)Unable to close the '%s' file: %s.\n\n",
                 srcName, Err_Errno2String(err));
      ok = false;
   }
   FileIO_Cleanup(&src);
   errno = err;
   return ok;
}

bool File_CopyTree(const char *srcDir, const char *dstDir, bool overwrite, bool followLinks)
{
   if (!File_IsDirectory(srcDir)) {
      Msg_Append("@&!*@*@(msg.File.CopyTree.source.notDirectory)Source path '%s' is not a "
                 "directory.",
                 srcDir);
      errno = ENOTDIR;
      return false;
   }
   if (!File_IsDirectory(dstDir)) {
      Msg_Append("@&!*@*@(msg.File.CopyTree.dest.notDirectory)Destination path '%s' is not a "
                 "directory.",
                 dstDir);
      errno = ENOTDIR;
      return false;
   }
   return copyTreeInternal(srcDir, dstDir, overwrite, followLinks);
}

bool File_Move(const char *oldFile, const char *newFile, bool *asRename)
{
   bool renamed = File_Rename(oldFile, newFile) == 0;
   bool ok = renamed;
   if (!renamed && File_Copy(oldFile, newFile, true)) {
      File_Unlink(oldFile);
      ok = true;
   }
   if (asRename != nullptr) {
      *asRename = renamed;
   }
   if (ok) {
      errno = 0;
   }
   return ok;
}

bool File_MoveTree(const char *srcDir, const char *dstDir, bool overwriteExisting, bool *asMove)
{
   if (asMove != nullptr) {
      *asMove = false;
   }
   if (!File_IsDirectory(srcDir)) {
      Msg_Append("@&!*@*@(msg.File.MoveTree.source.notDirectory)Source path '%s' is not a "
                 "directory.",
                 srcDir);
      errno = ENOTDIR;
      return false;
   }
   if (File_Rename(srcDir, dstDir) == 0) {
      if (asMove != nullptr) {
         *asMove = true;
      }
      return true;
   }
   struct stat st;
   // Set when the move made the destination: a failed copy removes what it made.
   bool madeDst = false;
   CStr created;
   if (Posix_Stat(dstDir, &st) != 0) {
      int err = errno;
      if (err != ENOENT) {
         Msg_Append("@&!*@*@(msg.File.MoveTree.statFailed)%d:Failed to stat destination '%s'.\n\n",
                    err, dstDir);
         errno = err;
         return false;
      }
      char *topmost = nullptr;
      if (!File_CreateDirectoryHierarchy(dstDir, &topmost)) {
         err = errno;
         Msg_Append("@&!*@*@(msg.File.MoveTree.dst.couldntCreate)Could not create '%s'.\n\n",
                    dstDir);
         free(topmost);
         errno = err;
         return false;
      }
      created.reset(topmost);
      madeDst = true;
      int64_t need = File_GetSizeEx(srcDir);
      int64_t room = File_GetFreeSpace(dstDir, true);
      if (need > 0 && room >= 0 && room < need) {
         CStr size(Msg_FormatSizeInBytes(static_cast<uint64_t>(need)));
         Msg_Append("@&!*@*@(msg.File.MoveTree.dst.insufficientSpace)There is not enough space "
                    "in the file system to move the directory tree. Free %s and try again.",
                    size.get());
         File_DeleteDirectoryTree(created ? created.get() : dstDir);
         errno = ENOSPC;
         return false;
      }
   } else if (!S_ISDIR(st.st_mode)) {
      Msg_Append("@&!*@*@(msg.File.MoveTree.dest.notDirectory)The destination path '%s' is "
                 "not a directory.\n\n",
                 dstDir);
      errno = ENOTDIR;
      return false;
   }
   if (!File_CopyTree(srcDir, dstDir, overwriteExisting, false)) {
      int cerr = errno;
      Msg_Append("@&!*@*@(msg.File.MoveTree.copyFailed)Could not rename and failed to copy "
                 "source directory '%s'.\n\n",
                 srcDir);
      if (madeDst) {
         File_DeleteDirectoryTree(created ? created.get() : dstDir);
      }
      errno = cerr;
      return false;
   }
   if (!File_DeleteDirectoryTree(srcDir)) {
      Msg_Append("@&!*@*@(msg.File.MoveTree.cleanupFailed)Forced to copy '%s' into '%s' but "
                 "unable to remove source directory.\n\n",
                 srcDir, dstDir);
   }
   return true;
}

bool File_Replace(const char *oldFile, const char *newFile)
{
   if (oldFile == nullptr || newFile == nullptr) {
      errno = EFAULT;
      return false;
   }
   for (const char *p : {newFile, oldFile}) {
      if (!Unicode_CanGetBytesWithEncoding(p, STRING_ENCODING_DEFAULT)) {
         Msg_Append("@&!*@*@(msg.filePosix.replaceConversionFailed)Failed to convert file path "
                    "\"%s\" to current encoding\n",
                    p);
         errno = ERANGE;
         return false;
      }
   }
   struct stat st;
   if (Posix_Stat(oldFile, &st) == 0 && Posix_Chmod(newFile, st.st_mode & 07777) != 0) {
      int err = errno;
      Msg_Append("@&!*@*@(msg.filePosix.replaceChmodFailed)Failed to duplicate file permissions "
                 "from \"%s\" to \"%s\": %s\n",
                 oldFile, newFile, Err_Errno2String(err));
      errno = err;
      return false;
   }
   if (Posix_Rename(newFile, oldFile) != 0) {
      int err = errno;
      Msg_Append("@&!*@*@(msg.filePosix.replaceRenameFailed)Failed to rename \"%s\" to \"%s\": "
                 "%s\n",
                 newFile, oldFile, Err_Errno2String(err));
      errno = err;
      return false;
   }
   errno = 0;
   return true;
}
