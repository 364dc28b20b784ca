// File and file-system questions: sizes, space, the seek probe, identity and mount devices.

#include "fileSystemQuery.h"
#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "fileInt.h"
#include "fileMountTable.h"
#include "fileTemp.h"
#include "hostType.h"
#include "log.h"
#include "posix.h"
#include "str.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mntent.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace {

using vlk::file::CStr;

// Answers questions about files and the file systems that hold them from stat, statfs, the mount
// table and, for size limits, trial calls on an open descriptor. Public functions mostly hand over
// to a few helpers: sizeWalk sums a tree, maxOrSupportsFileSize serves both size-limit questions,
// FileGetStats feeds free space and capacity, and blockDeviceFromTable traces a path to its mount
// source. No result is kept between calls, so an answer describes the system at that moment.
// Failures come back as -1, null or false, except that File_IsRemote answers true when statfs
// fails.
constexpr uint64_t kTwoGiB = 2147483648ull;
constexpr uint64_t kFourGiB = 4294967296ull;
constexpr uint64_t kMaxProbeBytes = 70368744177664ull; // 64 TiB
constexpr uint32_t kNfsMagic = 0x6969;
constexpr uint32_t kSmbMagic = 0x517B;
constexpr uint32_t kCifsMagic = 0xFF534D42;
constexpr size_t kMntBufStepBytes = 16384;
constexpr size_t kMntBufMaxBytes = 1024 * 1024;
constexpr size_t kMntSlackBytes = 256;
constexpr size_t kPathBufBytes = 4096;
constexpr unsigned kMaxBindMounts = 10;
constexpr const char *kMountTable = "/etc/mtab";

// Recursive sum in which top marks the path the caller named. That path is followed if it is a
// link, so a link to a directory can be measured; entries below it are taken with lstat so that
// links are recognised and cannot cause a loop.
int64_t sizeWalk(const char *path, bool top)
{
   struct stat st;
   int rc = top ? Posix_Stat(path, &st) : Posix_Lstat(path, &st);
   if (rc != 0) {
      return -1;
   }
   if (S_ISLNK(st.st_mode)) {
      // A link to a directory could lead back up the tree: left out of the sum.
      struct stat target;
      if (Posix_Stat(path, &target) != 0 || S_ISDIR(target.st_mode)) {
         return -1;
      }
      return File_GetSize(path);
   }
   if (!S_ISDIR(st.st_mode)) {
      return File_GetSize(path);
   }
   char **names = nullptr;
   int n = File_ListDirectory(path, &names);
   if (n < 0) {
      return -1;
   }
   int64_t total = 0;
   for (int i = 0; i < n; i++) {
      CStr entry(File_PathJoin(path, names[i]));
      int64_t s = sizeWalk(entry.get(), false);
      // An entry that fails returns -1 and is skipped, so one unreadable file does not spoil the
      // total. Files of 100 and 50 bytes beside a dangling link give 150, and an empty directory
      // gives 0.
      if (s > 0) {
         total += s;
      }
      free(names[i]);
   }
   free(names);
   return total;
}

uint32_t fsType(const struct statfs &st)
{
   // The type of f_type differs between platforms and may be signed. Cutting it to 32 unsigned
   // bits lets a value with the top bit set, such as 0xFF534D42, compare equal to its constant.
   return static_cast<uint32_t>(st.f_type);
}

// The seek probe: a search for the largest size, or a check of *size.
bool maxOrSupportsFileSize(const char *path, uint64_t *size, bool searchMode)
{
   CStr full(File_FullPath(path));
   if (!full) {
      Log("FILE: %s: Error acquiring full path for path: %s.\n", "FileGetMaxOrSupportsFileSize",
          path);
      return false;
   }
   if (HostType_OSIsHYQ()) {
      Log("FILE: %s: did not execute properly\n", "FileGetMaxOrSupportsFileSize");
      return false;
   }
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   std::string testFile;
   if (!(File_IsFile(full.get()) && FileIO_Open(&fd, full.get(), FILEIO_OPEN_ACCESS_READ,
                                                FILEIO_ACTION_OPEN) == FILEIO_RESULT_SUCCESS)) {
      // No readable regular file is there, so the probe needs a temporary one in the same
      // directory, because the limit belongs to the file system. The descriptor is reset first
      // since it is reused below.
      FileIO_Cleanup(&fd);
      FileIO_Invalidate(&fd);
      std::string dir;
      if (File_IsDirectory(full.get())) {
         dir = full.get();
      } else {
         char *d = nullptr;
         File_SplitName(full.get(), nullptr, &d, nullptr);
         dir = d;
         free(d);
      }
      // The full path in the tag makes File_MakeSafeTemp create the file in this directory and not
      // in the user's private one. For a file directly under the root, dir may be empty and the
      // tag still starts with a slash.
      std::string tag = dir + "/.vmBigFileTest";
      char *made = nullptr;
      int posixFd = File_MakeSafeTemp(tag.c_str(), &made);
      if (posixFd < 0) {
         Log("FILE: %s: Failed to create temporary file in dir: %s\n",
             "FilePosixCreateTestGetMaxOrSupportsFileSize", dir.c_str());
         return false;
      }
      testFile = made;
      free(made);
      FileIO_CreateFDPosix(&fd, posixFd, O_RDWR);
   }
   bool answer;
   if (searchMode) {
      // Builds the largest accepted size from the top bit down, keeping a bit when the size with
      // it is still supported. This relies on every size below a supported one being supported
      // too. With a limit of 4294967295, bits 62 to 32 are refused and bits 31 to 0 are kept,
      // giving exactly that number.
      uint64_t kept = 0;
      for (int bit = 62; bit >= 0; bit--) {
         uint64_t candidate = kept | (1ull << bit);
         if (FileIO_SupportsFileSize(&fd, candidate)) {
            kept = candidate;
         }
      }
      *size = kept > kMaxProbeBytes ? kMaxProbeBytes : kept;
      answer = true;
   } else {
      answer = FileIO_SupportsFileSize(&fd, *size);
   }
   FileIO_Close(&fd);
   FileIO_Cleanup(&fd);
   // A name is set only when this call created the file, so a file that belongs to the caller is
   // never unlinked.
   if (!testFile.empty()) {
      File_Unlink(testFile.c_str());
   }
   return answer;
}

struct MountEntry {
   std::string source;
   std::string dir;
   std::string options;
};

// The whole table; the buffer grows when an entry's strings come near its end.
bool readMountTable(const char *mtabPath, std::vector<MountEntry> *entries)
{
   for (size_t bufSize = kMntBufStepBytes; bufSize <= kMntBufMaxBytes;
        bufSize += kMntBufStepBytes) {
      // Each round reopens the table and starts from an empty list, because entries gathered
      // before a buffer proved too small would otherwise appear twice.
      FILE *f = setmntent(mtabPath, "r");
      if (f == nullptr) {
         return false;
      }
      std::vector<char> buf(bufSize);
      struct mntent ent;
      bool tooSmall = false;
      entries->clear();
      while (getmntent_r(f, &ent, buf.data(), static_cast<int>(buf.size())) != nullptr) {
         // getmntent_r can cut an overlong line without reporting it, so a nearly full buffer is
         // treated as a cut one. The 4 counts the terminators of the four strings. With 16384
         // bytes, an entry using 16128 or more triggers a retry with a larger buffer.
         size_t used = strlen(ent.mnt_fsname) + strlen(ent.mnt_dir) + strlen(ent.mnt_type) +
                       strlen(ent.mnt_opts) + 4;
         if (used + kMntSlackBytes >= bufSize) {
            tooSmall = true;
            break;
         }
         entries->push_back({ent.mnt_fsname, ent.mnt_dir, ent.mnt_opts});
      }
      endmntent(f);
      if (!tooSmall) {
         return true;
      }
   }
   return false;
}

std::string parentOf(const std::string &path)
{
   // Gives "/a" for "/a/b", and "/" for "/a", for "/" itself and for a name without a slash. Loops
   // that climb with it therefore end at "/".
   size_t slash = path.rfind('/');
   if (slash == std::string::npos || slash == 0) {
      return "/";
   }
   return path.substr(0, slash);
}

std::string nearestExisting(const char *path)
{
   std::string p = path;
   while (p.size() > 1 && Posix_Access(p.c_str(), F_OK) != 0) {
      p = parentOf(p);
   }
   return p;
}

} // namespace

namespace vlk::file {

char *blockDeviceFromTable(const char *path, const char *mtabPath)
{
   // The path may not exist yet, so the nearest existing ancestor is resolved in its place. Links
   // must be gone before the lookup, since it compares plain text with the mount directories.
   CStr resolved(Posix_RealPath(nearestExisting(path).c_str()));
   if (!resolved) {
      return nullptr;
   }
   std::string target = resolved.get();
   if (target.size() >= kPathBufBytes) {
      return nullptr;
   }
   for (unsigned binds = 0;; binds++) {
      // Ten bind mounts may be followed; needing to follow an eleventh gives up. The bound also
      // ends a chain of bind entries that lead back to each other.
      if (binds > kMaxBindMounts) {
         Warning("FILE: %s: The --[r]bind mount count exceeds %u. Giving up.\n",
                 "FilePosixGetBlockDevice", kMaxBindMounts);
         return nullptr;
      }
      std::vector<MountEntry> table;
      if (!readMountTable(mtabPath, &table)) {
         return nullptr;
      }
      std::string probe = target;
      const MountEntry *found = nullptr;
      // Climbs from the full path towards "/" and stops at the first directory listed as a mount
      // point, so the deepest mount wins over those above it.
      for (;;) {
         for (const MountEntry &e : table) {
            if (e.dir == probe) {
               found = &e; // the last one listed is the one on top
            }
         }
         if (found != nullptr || probe == "/") {
            break;
         }
         probe = parentOf(probe);
      }
      if (found == nullptr) {
         return nullptr;
      }
      // The substring test matches "rbind" as well. An entry without it names the real source,
      // which is the answer.
      if (found->options.find("bind") == std::string::npos) {
         return dupString(found->source);
      }
      // Rewrites the path in terms of the bind source and looks it up again. With /data/a bound on
      // /mnt/b, the target /mnt/b/x leaves "/x" and becomes /data/a/x. A source of "/" is dropped
      // to avoid a double slash, which can leave nothing, hence the check for empty.
      std::string rest = probe == "/" ? target : target.substr(probe.size());
      std::string next = (found->source == "/" ? std::string() : found->source) + rest;
      if (next.empty()) {
         next = "/";
      }
      if (next.size() >= kPathBufBytes) {
         return nullptr;
      }
      target = next;
   }
}

} // namespace vlk::file

int64_t File_GetSize(const char *path)
{
   if (path == nullptr) {
      return -1;
   }
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   if (FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN) !=
       FILEIO_RESULT_SUCCESS) {
      FileIO_Cleanup(&fd);
      return -1;
   }
   int64_t size = FileIO_GetSize(&fd);
   FileIO_Close(&fd);
   FileIO_Cleanup(&fd);
   return size;
}

int64_t File_GetSizeAlternate(const char *path)
{
   return File_GetSize(path);
}

int64_t File_GetSizeByPath(const char *path)
{
   return path == nullptr ? -1 : FileIO_GetSizeByPath(path);
}

int64_t File_GetSizeEx(const char *path)
{
   return path == nullptr ? -1 : sizeWalk(path, true);
}

// With doNotAscend false, a path that does not exist yet is answered by its nearest existing
// ancestor, which suits space checks made before a file is created. Errors other than ENOENT end
// the climb at once, and stats is meaningful only when the result is true.
bool FileGetStats(const char *path, bool doNotAscend, struct statfs *stats)
{
   char *p = Util_SafeStrdup(path);
   bool ok;
   for (;;) {
      ok = Posix_Statfs(p, stats) == 0;
      if (ok || errno != ENOENT || doNotAscend || strcmp(p, "/") == 0) {
         break;
      }
      FilePosixGetParent(&p);
   }
   vlk::file::freeKeepErrno(p);
   return ok;
}

int64_t File_GetFreeSpace(const char *path, bool doNotAscend)
{
   CStr full(File_FullPath(path));
   if (!full) {
      return -1;
   }
   struct statfs st;
   if (!FileGetStats(full.get(), doNotAscend, &st)) {
      Warning("%s: Couldn't statfs %s\n", "File_GetFreeSpace", full.get());
      return -1;
   }
   // f_bavail counts the blocks open to unprivileged users, so space reserved for root is left
   // out. The factors are widened before multiplying so that large volumes do not overflow 32
   // bits.
   return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
}

int64_t File_GetCapacity(const char *path)
{
   CStr full(File_FullPath(path));
   struct statfs st;
   if (!full || !FileGetStats(full.get(), false, &st)) {
      Warning("FILE: %s: Couldn't statfs\n", "File_GetCapacity");
      return -1;
   }
   return static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize);
}

bool File_SupportsFileSize(const char *path, uint64_t fileSize)
{
   // Sizes under 2 GiB are accepted and sizes over 64 TiB refused without touching the path. Only
   // the range between them costs a probe, which may create and remove a temporary file.
   if (fileSize < kTwoGiB) {
      return true;
   }
   if (fileSize > kMaxProbeBytes) {
      return false;
   }
   return maxOrSupportsFileSize(path, &fileSize, false);
}

bool File_SupportsLargeFiles(const char *path)
{
   return File_SupportsFileSize(path, kFourGiB);
}

bool File_GetMaxFileSize(const char *path, uint64_t *maxFileSize)
{
   if (maxFileSize == nullptr) {
      Log("FILE: %s: maxFileSize passed as NULL.\n", "File_GetMaxFileSize");
      return false;
   }
   return maxOrSupportsFileSize(path, maxFileSize, true);
}

bool File_IsRemote(const char *path)
{
   if (HostType_OSIsHYQ()) {
      return false;
   }
   struct statfs st;
   // Unlike the space queries, this does not climb to a parent, so a missing path is logged and
   // reported as remote.
   if (Posix_Statfs(path, &st) != 0) {
      Log("FILE: %s: statfs(%s) failed: %s\n", "File_IsRemote", path, Err_ErrString());
      return true;
   }
   uint32_t t = fsType(st);
   return t == kNfsMagic || t == kSmbMagic || t == kCifsMagic;
}

bool File_IsSameFile(const char *path1, const char *path2)
{
   if (strcmp(path1, path2) == 0) {
      return true;
   }
   struct stat a;
   struct stat b;
   if (Posix_Stat(path1, &a) != 0 || Posix_Stat(path2, &b) != 0) {
      return false;
   }
   if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
      return false;
   }
   if (HostType_OSIsHYQ()) {
      return true;
   }
   struct statfs fa;
   struct statfs fb;
   if (Posix_Statfs(path1, &fa) != 0 || Posix_Statfs(path2, &fb) != 0) {
      return false;
   }
   // Off NFS, equal device and inode numbers settle the matter. If either side is on NFS they are
   // not taken as proof, and the remaining attributes must agree as well. A file that changes
   // between the two stat calls can then be reported as different.
   if (fsType(fa) != kNfsMagic && fsType(fb) != kNfsMagic) {
      return true;
   }
   return a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_uid == b.st_uid &&
          a.st_gid == b.st_gid && a.st_rdev == b.st_rdev && a.st_size == b.st_size &&
          a.st_blksize == b.st_blksize && a.st_blocks == b.st_blocks;
}

char *File_GetUniqueFileSystemID(const char *path)
{
   return path == nullptr ? nullptr : vlk::file::blockDeviceFromTable(path, kMountTable);
}

char *File_GetMountPath(const char *path, bool resolve)
{
   if (path == nullptr) {
      return nullptr;
   }
   // With resolve, every link in the path is followed. Without it, only a link in the last
   // component is read, one level deep, and its text is returned as stored, which may be relative.
   // A path that is no link is copied if it exists.
   if (resolve) {
      return Posix_RealPath(path);
   }
   char *link = Posix_ReadLink(path);
   if (link != nullptr) {
      return link;
   }
   return Posix_Access(path, F_OK) == 0 ? Util_SafeStrdup(path) : nullptr;
}

bool File_MakeCfgFileExecutable(const char *path)
{
   struct stat st;
   if (Posix_Stat(path, &st) != 0) {
      return false;
   }
   // The owner gets full access, while group and others gain execute only where they can already
   // read: shifting a read bit right by two gives the execute bit of the same class. So 0644
   // becomes 0755 and 0640 becomes 0750. An unchanged mode skips the chmod.
   mode_t old = st.st_mode & 07777;
   mode_t mode = old | S_IRWXU | ((old & (S_IRGRP | S_IROTH)) >> 2);
   return mode == old || Posix_Chmod(path, mode) == 0;
}

bool File_IsOsfsVolumeEmpty(const char *path)
{
   char **names = nullptr;
   int n = File_ListDirectory(path, &names);
   if (n < 0) {
      return false;
   }
   bool empty = true;
   for (int i = 0; i < n; i++) {
      size_t len = strlen(names[i]);
      // Names ending in ".sf" do not count as content. The loop goes on after the answer is known
      // because each name still has to be freed.
      if (len < 3 || strcmp(names[i] + len - 3, ".sf") != 0) {
         empty = false;
      }
      free(names[i]);
   }
   free(names);
   return empty;
}

// Always reports failure and leaves the output pointers untouched, so callers must not read them
// afterwards.
int File_GetFSMountInfo(const char *, char **, uint32_t *, char **, char **, char **)
{
   return -1;
}

bool File_DoesVolumeSupportAcls(const char *)
{
   return false;
}

bool File_SupportsZeroedThick(const char *)
{
   return false;
}

bool File_SupportsMultiWriter(const char *)
{
   return false;
}

bool File_SupportsOptimisticLock(const char *)
{
   return false;
}
