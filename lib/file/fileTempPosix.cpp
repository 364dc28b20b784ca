// Private temporary directories and temporary objects under fresh names.

#include "file.h"
#include "fileInt.h"
#include "fileRandom.h"
#include "fileTemp.h"
#include "log.h"
#include "posix.h"
#include "preference.h"
#include "str.h"
#include "userlock.h"
#include "utilEnv.h"

#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using vlk::file::dupString;
using vlk::file::freeKeepErrno;

namespace {

using vlk::file::CStr;

// Finds or creates a directory private to the effective user, and creates temporary files and
// directories under numbered names. A private directory is looked up under the first usable
// temporary root, checked by FileAcceptableSafeTmpDir and remembered in a cache guarded by one
// lock. The File_MakeTemp and File_MakeSafe functions choose a directory and a prefix, then mostly
// meet in makeTempCore, which tries numbers until one is free. Failures return null or -1, and
// many of them leave the reason in errno.
constexpr const char *kProductDirName = "velkor";
constexpr const char *kDefaultTempPrefix = "velkor";
constexpr const char *kDefaultSafeDirPrefix = "safeDir";
constexpr mode_t kSafeDirMode = 0700;
constexpr mode_t kTempFileMode = 0600;
// Set-group-ID is masked out because a directory can inherit it from its parent. Set-user-ID and
// the sticky bit stay in the comparison, so either one makes a directory unacceptable.
constexpr mode_t kSafeModeMask = 05777; // set-group-ID ignored
constexpr int kRandomDirAttempts = 251;
constexpr uint32_t kTempNameAttempts = 1073741823;
constexpr long kDefaultPwBufBytes = 16384;
constexpr MX_Rank kSafeTmpDirLockRank = 0xf0007087;

// What the private-directory lookup remembers for one effective user.
struct SafeTmpDirCache {
   uid_t uid = 0;
   std::string userDir;   // empty: not computed
   std::string randomDir; // empty: not computed
};

MXUserExclLock *gSafeTmpDirLock;
SafeTmpDirCache *gSafeTmpDirCache;

// Holds the lock for the lifetime of the object, so every return path releases it. The singleton
// call lets the first user create the lock without separate start-up code.
class SafeTmpDirLockHolder {
 public:
   SafeTmpDirLockHolder()
       : lock(MXUser_CreateSingletonExclLockInt(&gSafeTmpDirLock, "getSafeTmpDirLock",
                                                kSafeTmpDirLockRank))
   {
      MXUser_AcquireExclLock(lock);
   }
   ~SafeTmpDirLockHolder() { MXUser_ReleaseExclLock(lock); }
   SafeTmpDirLockHolder(const SafeTmpDirLockHolder &) = delete;
   SafeTmpDirLockHolder &operator=(const SafeTmpDirLockHolder &) = delete;

 private:
   MXUserExclLock *lock;
};

// An expanded candidate root when it is a directory the user may write.
bool tmpDirCandidate(const char *candidate, std::string *root)
{
   // A null candidate, such as an unset TMPDIR, simply fails, and root is written only on success.
   // That lets the caller chain candidates with || and keep the first one that works.
   if (candidate == nullptr) {
      return false;
   }
   CStr expanded(Util_ExpandString(candidate));
   if (!expanded || !FileIsWritableDir(expanded.get())) {
      return false;
   }
   *root = expanded.get();
   return true;
}

bool findTmpDir(bool useConf, std::string *root)
{
   if (useConf) {
      CStr conf(Preference_GetString(nullptr, "tmpDirectory"));
      if (tmpDirCandidate(conf.get(), root)) {
         return true;
      }
   }
   // Order sets the preference: the environment, /tmp, the home directory, then the current
   // directory and "/" as last resorts.
   if (tmpDirCandidate(Posix_Getenv("TMPDIR"), root) || tmpDirCandidate("/tmp", root) ||
       tmpDirCandidate("~", root)) {
      return true;
   }
   CStr cwd(File_Cwd(nullptr));
   if (tmpDirCandidate(cwd.get(), root) || tmpDirCandidate("/", root)) {
      return true;
   }
   Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
   return false;
}

// The user name of uid, or "uid_<uid>" when the password database has none.
std::string userPart(uid_t uid)
{
   // sysconf returns -1 both for an error and for "no fixed limit", and only errno tells them
   // apart, so it must be cleared first. Both cases use the default buffer size, but only the
   // error is worth a warning.
   errno = 0;
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   if ((size == -1 && errno != 0) || size == 0) {
      Warning("%s: sysconf(_SC_GETPW_R_SIZE_MAX) failed.\n", "FileGetUserName");
      size = kDefaultPwBufBytes;
   } else if (size == -1) {
      size = kDefaultPwBufBytes;
   }
   std::vector<char> buf(static_cast<size_t>(size));
   struct passwd pw;
   struct passwd *entry = nullptr;
   if (Posix_Getpwuid_r(uid, &pw, buf.data(), buf.size(), &entry) != 0 || entry == nullptr ||
       entry->pw_name == nullptr || entry->pw_name[0] == '\0') {
      Warning("%s: Unable to retrieve the user name associated with UID %u.\n", "FileGetUserName",
              static_cast<unsigned>(uid));
      Warning("%s: Failed to get user name, using UID.\n", "FileGetUserIdentifier");
      CStr name(Str_Asprintf(nullptr, "uid_%u", static_cast<unsigned>(uid)));
      return name.get();
   }
   // pw_name points into buf, which dies with this function; returning a std::string copies the
   // name out in time.
   return entry->pw_name;
}

// The first listed acceptable directory velkor-USER-* under root ("" standing for "/").
bool findExistingSafeDir(const std::string &root, const std::string &user, uid_t uid,
                         std::string *found)
{
   CStr prefixText(Str_SafeAsprintf(nullptr, "%s-%s-", kProductDirName, user.c_str()));
   std::string prefix = prefixText.get();
   char **names = nullptr;
   int count = File_ListDirectory(root.empty() ? "/" : root.c_str(), &names);
   bool ok = false;
   for (int i = 0; i < count; i++) {
      if (!ok && strncmp(names[i], prefix.c_str(), prefix.size()) == 0) {
         std::string path = root + "/" + names[i];
         struct stat st;
         // lstat keeps a link with a matching name from being followed. The directory check also
         // comes first because FileAcceptableSafeTmpDir would create a path that had vanished
         // since the listing.
         if (Posix_Lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
             FileAcceptableSafeTmpDir(path.c_str(), uid)) {
            *found = path;
            ok = true;
         }
      }
      // All names are freed even after a match. When listing fails, count is negative and the loop
      // does not run.
      free(names[i]);
   }
   free(names);
   return ok;
}

bool createSafeRandomDir(const std::string &root, const std::string &user, uid_t uid,
                         std::string *made)
{
   std::string path;
   for (int i = 0; i < kRandomDirAttempts; i++) {
      CStr p(Str_SafeAsprintf(nullptr, "%s%s%s-%s-%u", root.c_str(), "/", kProductDirName,
                              user.c_str(), vlk::file::simpleRandom()));
      path = p.get();
      // The check itself creates the directory, so a free name succeeds at once. A name taken by
      // something unsuitable costs one attempt and another number is drawn.
      if (FileAcceptableSafeTmpDir(path.c_str(), uid)) {
         *made = path;
         return true;
      }
   }
   Warning("%s: Failed to create a safe temporary directory, path \"%s\". The maximum number of "
           "attempts was exceeded.\n",
           "FileCreateSafeTmpDir", path.c_str());
   return false;
}

char *getSafeTmpDirInternal(bool useConf, bool perProcess)
{
   // The lock covers the whole lookup, including directory creation, so two threads cannot settle
   // on different directories for the same user. Code called from here must not ask for the
   // private directory again.
   SafeTmpDirLockHolder hold;
   uid_t uid = geteuid();
   if (gSafeTmpDirCache != nullptr && gSafeTmpDirCache->uid == uid) {
      const std::string &cached =
          perProcess ? gSafeTmpDirCache->randomDir : gSafeTmpDirCache->userDir;
      // A remembered path is checked on each use, because it may have been removed or changed
      // since; if it is merely gone, the check recreates it. A hit ignores useConf, which matters
      // only when the root has to be searched.
      if (!cached.empty() && FileAcceptableSafeTmpDir(cached.c_str(), uid)) {
         return dupString(cached);
      }
   }

   std::string root;
   if (!findTmpDir(useConf, &root)) {
      return nullptr;
   }
   if (root.size() > 1 && root.back() == '/') {
      root.pop_back();
   }
   // "/" as the root must not give "//velkor-...".
   std::string rootForJoin = root == "/" ? "" : root;
   std::string user = userPart(uid);
   if (perProcess) {
      // The process number joins the user part with an underscore, giving names like
      // velkor-ann_123-456. The shared lookup searches for "velkor-ann-" and so does not pick up a
      // per-process directory.
      CStr u(Str_SafeAsprintf(nullptr, "%s_%u", user.c_str(), static_cast<unsigned>(getpid())));
      user = u.get();
   }

   std::string answer;
   bool found = false;
   if (!perProcess) {
      // The plain name comes first so that processes of one user normally agree on a directory. If
      // it is taken by something unacceptable, an earlier numbered directory is reused before a
      // new one is made.
      CStr plain(Str_SafeAsprintf(nullptr, "%s%s%s-%s", rootForJoin.c_str(), "/", kProductDirName,
                                  user.c_str()));
      found = FileAcceptableSafeTmpDir(plain.get(), uid);
      if (found) {
         answer = plain.get();
      } else {
         found = findExistingSafeDir(rootForJoin, user, uid, &answer);
      }
   }
   if (!found && !createSafeRandomDir(rootForJoin, user, uid, &answer)) {
      return nullptr;
   }

   if (gSafeTmpDirCache == nullptr) {
      gSafeTmpDirCache = new SafeTmpDirCache;
   }
   // A change of effective user drops both remembered names, as they belong to the earlier user. A
   // new cache starts with uid 0 and empty names, so skipping the reset for user 0 loses nothing.
   if (gSafeTmpDirCache->uid != uid) {
      *gSafeTmpDirCache = SafeTmpDirCache();
      gSafeTmpDirCache->uid = uid;
   }
   (perProcess ? gSafeTmpDirCache->randomDir : gSafeTmpDirCache->userDir) = answer;
   return dupString(answer);
}

char *makeTempName(uint32_t number, void *data)
{
   return Str_SafeAsprintf(nullptr, "%s%u", static_cast<const char *>(data), number);
}

// Shared creation loop: returns an open descriptor for a file, or 0 for a directory, and hands the
// path to the caller through path. On failure it returns -1 with path null and errno set.
int makeTempCore(const char *dir, bool createFile, bool safeDir,
                 File_MakeTempCreateNameFunc *nameFunction, void *data, char **path)
{
   *path = nullptr;
   uint32_t v = 0;
   for (uint32_t attempt = 0; attempt < kTempNameAttempts; attempt++) {
      // Moves on by a random step of 0 to 255, then forces the lowest bit to 1 for files and 0 for
      // directories, so the two kinds do not compete for a number. From 0, a step of 36 gives 37
      // for a file and 36 for a directory.
      v = ((v + ((vlk::file::simpleRandom() >> 8) % 256)) & ~1u) | (createFile ? 1u : 0u);
      CStr name(nameFunction(v, data));
      CStr full(File_PathJoin(dir, name.get()));
      int result;
      int err;
      if (createFile) {
         // O_EXCL makes the open fail if the name exists, even as a link, so a file made by
         // someone else is never opened. errno is copied at once, before later calls can change
         // it.
         result = Posix_Open(full.get(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kTempFileMode);
         err = errno;
      } else if (safeDir) {
         CStr made(File_MakeSafeTempSubdir(dir, name.get()));
         err = errno;
         result = made ? 0 : -1;
      } else {
         result = Posix_Mkdir(full.get(), kSafeDirMode);
         err = errno;
      }
      if (result >= 0) {
         *path = full.release();
         return result;
      }
      // Only a taken name justifies another number; errors such as a missing directory or no
      // permission would recur with each one. errno is put back after logging, which may have
      // overwritten it.
      if (err != EEXIST) {
         Log("FILE: Failed to create temporary %s; dir \"%s\", objName \"%s\", errno %d\n",
             createFile ? "file" : "directory", dir, name.get(), err);
         errno = err;
         return -1;
      }
   }
   Warning("FILE: Failed to create temporary %s: The name space is full.\n",
           createFile ? "file" : "directory");
   errno = EAGAIN;
   return -1;
}

} // namespace

bool FileAcceptableSafeTmpDir(const char *path, uid_t uid)
{
   // Creating first and inspecting only on EEXIST avoids a gap between a test and the mkdir. A
   // directory made here needs no further check.
   if (Posix_Mkdir(path, kSafeDirMode) == 0) {
      return true;
   }
   if (errno != EEXIST) {
      return false;
   }
   struct stat st;
   if (Posix_Lstat(path, &st) != 0) {
      return false;
   }
   // An existing path must be a real directory, owned by uid and closed to group and others. Mode
   // 02700 passes because the mask removes set-group-ID, while 0750 and 01700 fail.
   bool ok =
       S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & kSafeModeMask) == kSafeDirMode;
   if (!ok) {
      // The lstat succeeded, so the reason is set by hand; callers that retry on EEXIST then treat
      // an unsuitable object as a taken name.
      errno = EEXIST;
   }
   return ok;
}

char *FileGetTmpDir(bool useConf)
{
   std::string root;
   return findTmpDir(useConf, &root) ? dupString(root) : nullptr;
}

char *File_GetSafeTmpDir(bool useConf)
{
   return getSafeTmpDirInternal(useConf, false);
}

char *File_GetSafeRandomTmpDir(bool useConf)
{
   return getSafeTmpDirInternal(useConf, true);
}

int File_MakeTempEx2(const char *dir, bool createFile, File_MakeTempCreateNameFunc *nameFunction,
                     void *data, char **path)
{
   // The output is cleared before the arguments are checked, so a caller may free it after any
   // failure.
   if (path != nullptr) {
      *path = nullptr;
   }
   if (dir == nullptr || nameFunction == nullptr || path == nullptr) {
      errno = EFAULT;
      return -1;
   }
   return makeTempCore(dir, createFile, false, nameFunction, data, path);
}

int File_MakeTempEx(const char *dir, const char *prefix, char **path)
{
   if (prefix == nullptr) {
      if (path != nullptr) {
         *path = nullptr;
      }
      errno = EFAULT;
      return -1;
   }
   return File_MakeTempEx2(dir, true, makeTempName, const_cast<char *>(prefix), path);
}

int File_MakeSafeTemp(const char *tag, char **path)
{
   *path = nullptr;
   std::string dir;
   std::string prefix;
   // A full path as tag chooses both the directory and the name prefix: "/data/.probe" creates a
   // file such as /data/.probe37. Any other tag is only a prefix inside the user's private
   // directory.
   if (tag != nullptr && File_IsFullPath(tag)) {
      char *d = nullptr;
      char *b = nullptr;
      File_GetPathName(tag, &d, &b);
      // An empty directory part means the file sits directly under the root.
      dir = d[0] == '\0' ? "/" : d;
      prefix = b;
      free(d);
      free(b);
   } else {
      CStr safe(File_GetSafeTmpDir(true));
      if (!safe) {
         return -1;
      }
      dir = safe.get();
      prefix = tag == nullptr ? kDefaultTempPrefix : tag;
   }
   return File_MakeTempEx(dir.c_str(), prefix.c_str(), path);
}

char *File_MakeSafeTempDir(const char *prefix)
{
   CStr safe(File_GetSafeTmpDir(true));
   if (!safe) {
      return nullptr;
   }
   const char *p = prefix == nullptr ? kDefaultSafeDirPrefix : prefix;
   char *path = nullptr;
   if (makeTempCore(safe.get(), false, true, makeTempName, const_cast<char *>(p), &path) < 0) {
      return nullptr;
   }
   return path;
}

char *File_MakeSafeTempSubdir(const char *safeDir, const char *name)
{
   if (safeDir == nullptr || name == nullptr) {
      errno = EFAULT;
      return nullptr;
   }
   uid_t uid = geteuid();
   // Existence is tested first because the acceptance check would otherwise create a missing
   // parent. Parent and child must both pass, since a private child could still be renamed or
   // removed through a parent open to others.
   if (!File_Exists(safeDir) || !FileAcceptableSafeTmpDir(safeDir, uid)) {
      return nullptr;
   }
   CStr path(File_PathJoin(safeDir, name));
   if (!FileAcceptableSafeTmpDir(path.get(), uid)) {
      return nullptr;
   }
   return path.release();
}
