// Portable advisory locks: lock directories, entry directories and member files, taken in
// ticket order as in Lamport's bakery algorithm.

#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "fileInt.h"
#include "fileLockInt.h"
#include "hostinfo.h"
#include "log.h"
#include "posix.h"
#include "random.h"
#include "str.h"
#include "util.h"
#include "utilSleep.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <immintrin.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using vlk::filelock::LockValues;
namespace fl = vlk::filelock;

namespace {

constexpr uint64_t kProgressLimitMsec = 8000;
constexpr uint32_t kEntryAgeLimit = 8000;
constexpr uint32_t kScanSleepMsec = 200;
constexpr mode_t kEntryFileMode = 0644;

char gImplicitMember;

uint64_t nowMsec()
{
   return static_cast<uint64_t>(Hostinfo_SystemTimerNS() / 1000000);
}

uint32_t simpleRandom()
{
   static std::atomic<bool> spin{false};
   static RandomQuickState *state = nullptr;
   while (spin.exchange(true, std::memory_order_acquire)) {
      _mm_pause();
   }
   if (state == nullptr) {
      state = Random_QuickSeed(static_cast<uint32_t>(getpid()));
   }
   uint32_t r = Random_Quick(state);
   spin.store(false, std::memory_order_release);
   return r;
}

void sleeper(uint32_t minMsec, uint32_t maxMsec)
{
   uint32_t msec = minMsec;
   if (minMsec != maxMsec) {
      float fraction = static_cast<float>(simpleRandom()) / 4294967296.0f;
      msec = minMsec + static_cast<uint32_t>(fraction * static_cast<float>(maxMsec - minMsec));
   }
   Util_Usleep(static_cast<long>(msec) * 1000);
}

int lockSleeper(const LockValues &own)
{
   if (own.waitMsec == FILELOCK_TRYLOCK_WAIT) {
      return EAGAIN;
   }
   uint64_t elapsed = nowMsec() - own.startTimeMsec;
   if (own.waitMsec != FILELOCK_INFINITE_WAIT && elapsed >= own.waitMsec) {
      return EAGAIN;
   }
   if (elapsed <= 2000) {
      sleeper(50, 100);
   } else if (elapsed <= 19999) {
      uint32_t tenth = static_cast<uint32_t>(elapsed / 10);
      sleeper(tenth / 2, tenth);
   } else {
      sleeper(1000, 2000);
   }
   return 0;
}

std::string join(const std::string &dir, const std::string &name)
{
   return dir + "/" + name;
}

std::string entryName(char kind, uint32_t number)
{
   char buf[16];
   Str_Sprintf(buf, sizeof buf, "%c%05u%s", kind, number, fl::kLockSuffix);
   return buf;
}

// A new directory no wider than the parent of the locked file, so every user who may lock the
// file can add entries but the lock grants nobody more than the directory already does.
int makeLockDir(const std::string &path, mode_t mode)
{
   mode_t old = umask(0);
   int rc = Posix_Mkdir(path.c_str(), mode);
   int err = errno;
   umask(old);
   return rc == 0 ? 0 : err;
}

mode_t parentMode(const std::string &lockDir)
{
   char *parent = Util_SafeStrdup(lockDir.c_str());
   File_GetParent(&parent);
   struct stat st;
   mode_t mode = Posix_Stat(parent, &st) == 0 ? (st.st_mode & 0777) : 0755;
   free(parent);
   return mode | S_IRWXU;
}

int removeLockingFile(const std::string &lockDir, const std::string &name)
{
   std::string path = join(lockDir, name);
   int err = FileDeletion(path.c_str(), false);
   if (err == EISDIR || err == EPERM) {
      err = FileRemoveDirectory(path.c_str());
   }
   if (err != 0 && err != ENOENT) {
      Warning("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile", path.c_str(),
              Err_Errno2String(err));
      return err;
   }
   return 0;
}

// Reads one member; ENOENT for a vanished or problematic (and removed) file.
int memberValues(const std::string &lockDir, const std::string &name, char *buffer,
                 LockValues *values)
{
   static const char kFn[] = "FileLockMemberValues";
   std::string path = join(lockDir, name);
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult res = FileIO_Open(&fd, path.c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN);
   if (res != FILEIO_RESULT_SUCCESS) {
      int err = errno;
      if (err != ENOENT) {
         Warning("FILE: %s open failure on '%s': %s\n", kFn, path.c_str(), Err_Errno2String(err));
      }
      return err;
   }
   auto problematic = [&]() {
      Warning("FILE: %s removing problematic lock file '%s'\n", kFn, path.c_str());
      FileIO_Close(&fd);
      int err = FileDeletion(path.c_str(), false);
      return err == 0 ? ENOENT : err;
   };
   int64_t size = FileIO_GetSize(&fd);
   if (size < 0) {
      int err = errno;
      if (err != ENOENT) {
         Warning("FILE: %s file size failure on '%s': %s\n", kFn, path.c_str(),
                 Err_Errno2String(err));
      }
      FileIO_Close(&fd);
      return err;
   }
   if (size != FILELOCK_DATA_SIZE) {
      Warning("FILE: %s file '%s': size %lu, required size %zd\n", kFn, path.c_str(),
              static_cast<unsigned long>(size), static_cast<ssize_t>(FILELOCK_DATA_SIZE));
      return problematic();
   }
   size_t got = 0;
   res = FileIO_Read(&fd, buffer, FILELOCK_DATA_SIZE, &got);
   if (res != FILEIO_RESULT_SUCCESS) {
      int err = errno != 0 ? errno : EIO;
      Warning("FILE: %s read failure on '%s': %s\n", kFn, path.c_str(), Err_Errno2String(err));
      FileIO_Close(&fd);
      return err;
   }
   std::string fields[fl::kMaxFields];
   size_t count = 0;
   if (!fl::parseMemberRecord(buffer, FILELOCK_DATA_SIZE, values, fields, &count)) {
      Warning("FILE: %s removing problematic lock file '%s'\n", kFn, path.c_str());
      Log("FILE: %s '%s' contents are:\n", kFn, path.c_str());
      for (size_t i = 0; i < count; i++) {
         Log("FILE: %s %s argv[%u]: '%s'\n", kFn, name.c_str(), static_cast<unsigned>(i),
             fields[i].c_str());
      }
      FileIO_Close(&fd);
      int err = FileDeletion(path.c_str(), false);
      return err == 0 ? ENOENT : err;
   }
   FileIO_Close(&fd);
   values->memberName = name;
   return 0;
}

using MemberFn = int (*)(const std::string &lockDir, const std::string &name,
                         const LockValues &member, const LockValues &own);

struct EntrySeen {
   uint32_t age = 0;
   bool seen = false;
};

int scanDirectory(const std::string &lockDir, MemberFn fn, const LockValues &own, bool cleanUp,
                  std::map<std::string, EntrySeen> *entries)
{
   static const char kFn[] = "FileLockScanDirectory";
   char **names = nullptr;
   int n = File_ListDirectory(lockDir.c_str(), &names);
   if (n < 0) {
      Log("FILE: %s: Could not read the directory '%s': %d\n", kFn, lockDir.c_str(), errno);
      return EDOM;
   }
   std::vector<std::string> list;
   for (int i = 0; i < n; i++) {
      list.emplace_back(names[i]);
      free(names[i]);
   }
   free(names);

   std::vector<std::string> members;
   bool anyEntryDir = false;
   for (const std::string &name : list) {
      if (!fl::validName(name)) {
         Log("FILE: %s discarding %s from %s'; invalid file name.\n", kFn, name.c_str(),
             lockDir.c_str());
         int err = removeLockingFile(lockDir, name);
         if (err != 0) {
            return err;
         }
         continue;
      }
      if (name[0] == 'D') {
         if (cleanUp) {
            (*entries)[name].seen = true;
            anyEntryDir = true;
         }
         continue;
      }
      if (name[0] == 'M') {
         members.push_back(name);
      }
   }
   if (anyEntryDir) {
      return 0;
   }
   for (const std::string &name : members) {
      if (name == own.memberName) {
         int rc = fn(lockDir, name, own, own);
         if (rc != 0) {
            return rc;
         }
         continue;
      }
      char buffer[FILELOCK_DATA_SIZE + 1];
      LockValues member;
      int err = memberValues(lockDir, name, buffer, &member);
      if (err == ENOENT) {
         continue;
      }
      if (err != 0) {
         return err;
      }
      if (fl::machineIDMatch(own.machineID, member.machineID)) {
         const char *reason = nullptr;
         std::string why;
         if (!fl::validExecutionID(member.executionID)) {
            why = "invalid executionID " + member.executionID + ".";
            reason = why.c_str();
         } else if (member.executionID == own.executionID && member.hasLocationChecksum &&
                    member.locationChecksum != own.locationChecksum) {
            reason = "lock file has been moved.";
         }
         if (reason != nullptr) {
            Log("FILE: %s discarding %s from %s': %s\n", kFn, name.c_str(), lockDir.c_str(),
                reason);
            err = removeLockingFile(lockDir, name);
            if (err != 0) {
               return err;
            }
            continue;
         }
      }
      int rc = fn(lockDir, name, member, own);
      if (rc != 0) {
         return rc;
      }
   }
   return 0;
}

int scanner(const std::string &lockDir, MemberFn fn, const LockValues &own, bool cleanUp)
{
   std::map<std::string, EntrySeen> entries;
   for (;;) {
      int rc = scanDirectory(lockDir, fn, own, cleanUp, &entries);
      if (rc > 0) {
         return rc;
      }
      // A pass that met no entry directory has visited every member: the scan is done.
      if (std::none_of(entries.begin(), entries.end(),
                       [](const auto &e) { return e.second.seen; })) {
         return 0;
      }
      for (auto it = entries.begin(); it != entries.end();) {
         if (!it->second.seen) {
            it = entries.erase(it);
            continue;
         }
         if (it->second.age <= kEntryAgeLimit) {
            it->second.age += kScanSleepMsec;
            it->second.seen = false;
            ++it;
            continue;
         }
         Log("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner", it->first.c_str(),
             lockDir.c_str());
         std::string digits = it->first.substr(1);
         removeLockingFile(lockDir, "M" + digits);
         removeLockingFile(lockDir, "E" + digits);
         removeLockingFile(lockDir, it->first);
         it = entries.erase(it);
      }
      sleeper(kScanSleepMsec, kScanSleepMsec);
   }
}

int numberCallback(const std::string &, const std::string &, const LockValues &member,
                   const LockValues &own)
{
   auto &mutableOwn = const_cast<LockValues &>(own);
   mutableOwn.ticket = std::max(mutableOwn.ticket, member.ticket);
   return 0;
}

int waitForPossession(const std::string &lockDir, const std::string &name, const LockValues &member,
                      const LockValues &own)
{
   if (&member == &own) {
      return 0;
   }
   bool after = member.ticket > own.ticket ||
                (member.ticket == own.ticket && member.memberName >= own.memberName);
   if (after || (member.lockType != "X" && own.lockType != "X")) {
      return 0;
   }
   bool local = fl::machineIDMatch(own.machineID, member.machineID);
   std::string path = join(lockDir, name);
   for (;;) {
      int err = lockSleeper(own);
      if (err == EAGAIN) {
         if (own.waitMsec != FILELOCK_TRYLOCK_WAIT) {
            if (local) {
               Log("FILE: %s timeout on '%s' due to a local process '%s'\n",
                   "FileLockWaitForPossession", path.c_str(), member.executionID.c_str());
            } else {
               Log("FILE: %s timeout on '%s' due to another machine '%s'\n",
                   "FileLockWaitForPossession", path.c_str(), member.machineID.c_str());
            }
         }
         return EAGAIN;
      }
      struct stat st;
      if (Posix_Stat(path.c_str(), &st) != 0) {
         return errno == ENOENT ? 0 : errno;
      }
      if (local && !fl::validExecutionID(member.executionID)) {
         Warning("FILE: %s discarding file '%s'; invalid executionID.\n",
                 "FileLockWaitForPossession", path.c_str());
         return removeLockingFile(lockDir, name);
      }
   }
}

void tryRemoveDir(const std::string &path)
{
   vlk::file::ErrnoKeeper keep;
   Posix_Rmdir(path.c_str());
}

void deleteFile(const std::string &path)
{
   vlk::file::ErrnoKeeper keep;
   FileDeletion(path.c_str(), false);
}

// Step 2: an entry directory of a fresh random number. 0 and the number, or the error.
int createEntryDirectory(const std::string &lockDir, uint64_t startMsec, uint32_t *number)
{
   static const char kFn[] = "FileLockCreateEntryDirectory";
   mode_t mode = parentMode(lockDir);
   for (;;) {
      struct stat st;
      if (Posix_Stat(lockDir.c_str(), &st) != 0) {
         int err = errno;
         if (err != ENOENT) {
            Warning("FILE: %s stat failure on '%s': %s\n", kFn, lockDir.c_str(),
                    Err_Errno2String(err));
            return err;
         }
         err = makeLockDir(lockDir, mode);
         if (err != 0 && err != EEXIST) {
            Warning("FILE: %s creation failure on '%s': %s\n", kFn, lockDir.c_str(),
                    Err_Errno2String(err));
            return err;
         }
      } else if (!S_ISDIR(st.st_mode)) {
         int err = FileDeletion(lockDir.c_str(), false);
         if (err != 0) {
            Warning("FILE: %s: an attempt to remove '%s' failed: %s\n", kFn, lockDir.c_str(),
                    Err_Errno2String(err));
            return err;
         }
         Warning("FILE: %s: '%s' is not a directory. Removed.\n", kFn, lockDir.c_str());
         continue;
      }
      uint32_t r = (simpleRandom() >> 8) % 65536;
      std::string entryDir = join(lockDir, entryName('D', r));
      std::string member = join(lockDir, entryName('M', r));
      int err = makeLockDir(entryDir, mode);
      if (err == 0) {
         if (Posix_Stat(member.c_str(), &st) != 0) {
            *number = r;
            return 0;
         }
         if (Posix_Rmdir(entryDir.c_str()) != 0) {
            err = errno;
            Warning("FILE: %s unable to remove '%s': %s\n", kFn, entryDir.c_str(),
                    Err_Errno2String(err));
            return err;
         }
         err = EEXIST;
      }
      if (err == EEXIST || err == ENOENT) {
         if (nowMsec() - startMsec > kProgressLimitMsec) {
            Warning("FILE: %s lack of progress on '%s'\n", kFn, lockDir.c_str());
            return EBUSY;
         }
         continue;
      }
      Warning("FILE: %s creation failure on '%s': %s\n", kFn, entryDir.c_str(),
              Err_Errno2String(err));
      return err;
   }
}

// Step 3: the member record, written to the entry file and renamed into place.
int createMemberFile(const std::string &lockDir, uint32_t number, LockValues *own)
{
   static const char kFn[] = "FileLockCreateMemberFile";
   std::string entryDir = join(lockDir, entryName('D', number));
   std::string entryFile = join(lockDir, entryName('E', number));
   std::string memberFile = join(lockDir, entryName('M', number));
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult res =
       FileIO_Create(&fd, entryFile.c_str(), FILEIO_FLAG_WRITE | FILEIO_FLAG_NOFOLLOW,
                     FILEIO_ACTION_CREATE, kEntryFileMode);
   if (res != FILEIO_RESULT_SUCCESS) {
      int err = errno;
      tryRemoveDir(entryDir);
      tryRemoveDir(lockDir);
      return err;
   }
   int err = scanner(lockDir, numberCallback, *own, false);
   if (err != 0) {
      FileIO_Close(&fd);
      deleteFile(entryFile);
      tryRemoveDir(entryDir);
      tryRemoveDir(lockDir);
      return err;
   }
   own->ticket++;
   char buffer[FILELOCK_DATA_SIZE];
   fl::formatMemberRecord(*own, buffer, sizeof buffer);
   size_t written = 0;
   res = FileIO_Write(&fd, buffer, sizeof buffer, &written);
   if (res != FILEIO_RESULT_SUCCESS) {
      err = errno;
      Warning("FILE: %s write of '%s' failed: %s\n", kFn, entryFile.c_str(), Err_Errno2String(err));
      FileIO_Close(&fd);
   } else if (FileIO_Close(&fd) != FILEIO_RESULT_SUCCESS) {
      err = errno;
      Warning("FILE: %s close of '%s' failed: %s\n", kFn, entryFile.c_str(), Err_Errno2String(err));
   } else if (written != sizeof buffer) {
      err = EIO;
      Warning("FILE: %s write length issue on '%s': %zd and %zd\n", kFn, entryFile.c_str(),
              static_cast<ssize_t>(written), static_cast<ssize_t>(sizeof buffer));
   } else {
      err = File_Rename(entryFile.c_str(), memberFile.c_str());
      if (err != 0) {
         Warning("FILE: %s FileRename of '%s' to '%s' failed: %s\n", kFn, entryFile.c_str(),
                 memberFile.c_str(), Err_Errno2String(err));
      }
   }
   if (err != 0) {
      deleteFile(entryFile);
      deleteFile(memberFile);
      tryRemoveDir(entryDir);
      tryRemoveDir(lockDir);
      return err;
   }
   if (Posix_Rmdir(entryDir.c_str()) != 0) {
      err = errno;
      deleteFile(entryFile);
      deleteFile(memberFile);
      tryRemoveDir(lockDir);
      return err;
   }
   return 0;
}

FileLockToken *newToken(const std::string &path, char *member)
{
   auto *token = static_cast<FileLockToken *>(Util_SafeCalloc(1, sizeof(FileLockToken)));
   memcpy(token->signature, fl::kSignature, sizeof token->signature);
   token->portable = true;
   token->pathName = Util_SafeStrdup(path.c_str());
   token->memberPath = member;
   FileIO_Invalidate(&token->fd);
   return token;
}

} // namespace

char *FileLockImplicitMember()
{
   return &gImplicitMember;
}

// Acquisition of the portable form; *err 0 means the time limit passed.
FileLockToken *FileLockIntrinsic(const char *pathName, bool exclusive, uint32_t waitMsec, int *err)
{
   std::string path = pathName;
   std::string lockDir = path + fl::kLockSuffix;
   LockValues own;
   own.lockType = exclusive ? "X" : "S";
   own.exclusive = exclusive;
   own.startTimeMsec = nowMsec();
   own.waitMsec = waitMsec;
   own.machineID = fl::machineID();
   own.executionID = fl::processDescriptor(getpid());
   own.ticket = 0;
   own.locationChecksum = fl::locationChecksum(lockDir);
   own.hasLocationChecksum = true;

   uint32_t number = 0;
   int rc = createEntryDirectory(lockDir, own.startTimeMsec, &number);
   if (rc != 0) {
      if (!exclusive && (rc == EACCES || rc == EROFS)) {
         Warning("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsicPortable", "S",
                 pathName);
         *err = 0;
         return newToken(path, FileLockImplicitMember());
      }
      *err = rc;
      return nullptr;
   }
   own.memberName = entryName('M', number);
   rc = createMemberFile(lockDir, number, &own);
   if (rc != 0) {
      *err = rc;
      return nullptr;
   }
   std::string memberPath = join(lockDir, own.memberName);
   rc = scanner(lockDir, waitForPossession, own, true);
   if (rc != 0) {
      deleteFile(memberPath);
      tryRemoveDir(lockDir);
      *err = rc == EAGAIN ? 0 : rc;
      return nullptr;
   }
   *err = 0;
   return newToken(path, Util_SafeStrdup(memberPath.c_str()));
}

int FileUnlockIntrinsic(FileLockToken *token)
{
   int result = 0;
   if (token->memberPath != FileLockImplicitMember()) {
      result = FileDeletion(token->memberPath, false);
      std::string lockDir = std::string(token->pathName) + fl::kLockSuffix;
      tryRemoveDir(lockDir);
      free(token->memberPath);
   }
   memset(token->signature, 0, sizeof token->signature);
   free(token->pathName);
   free(token);
   return result;
}

bool FileLockIsLocked(const char *pathName, int *err)
{
   std::string lockDir = std::string(pathName) + fl::kLockSuffix;
   char **names = nullptr;
   int n = File_ListDirectory(lockDir.c_str(), &names);
   if (n < 0) {
      if (err != nullptr && errno != ENOENT) {
         *err = errno;
      }
      return false;
   }
   bool locked = false;
   for (int i = 0; i < n; i++) {
      locked = locked || names[i][0] == 'M';
      free(names[i]);
   }
   free(names);
   return locked;
}

// Clean-up of a lock directory; removeAll deletes every entry.
int FileLockCleanup(const char *pathName, bool removeAll)
{
   std::string lockDir = std::string(pathName) + fl::kLockSuffix;
   struct stat st;
   if (Posix_Stat(lockDir.c_str(), &st) != 0) {
      return errno == ENOENT ? 0 : errno;
   }
   auto listOf = [](const std::string &dir) {
      std::vector<std::string> out;
      char **names = nullptr;
      int n = File_ListDirectory(dir.c_str(), &names);
      for (int i = 0; i < n; i++) {
         out.emplace_back(names[i]);
         free(names[i]);
      }
      free(names);
      return out;
   };
   int result = 0;
   if (S_ISDIR(st.st_mode)) {
      if (removeAll) {
         for (const std::string &name : listOf(lockDir)) {
            result = removeLockingFile(lockDir, name);
            if (result != 0) {
               return result;
            }
         }
         result = FileRemoveDirectory(lockDir.c_str());
      } else {
         std::vector<std::string> foreign;
         for (const std::string &name : listOf(lockDir)) {
            if (!fl::validName(name) || name[0] != 'M') {
               continue;
            }
            char buffer[FILELOCK_DATA_SIZE + 1];
            LockValues member;
            if (memberValues(lockDir, name, buffer, &member) != 0) {
               continue;
            }
            if (fl::machineIDMatch(fl::machineID(), member.machineID)) {
               if (fl::validExecutionID(member.executionID)) {
                  return EBUSY;
               }
               removeLockingFile(lockDir, name);
            } else {
               foreign.push_back(member.machineID);
            }
         }
         if (!foreign.empty()) {
            char *parent = Util_SafeStrdup(lockDir.c_str());
            File_GetParent(&parent);
            std::string parentDir = parent;
            free(parent);
            for (const std::string &dirName : listOf(parentDir)) {
               std::string other = join(parentDir, dirName);
               if (dirName.size() <= 4 || dirName.compare(dirName.size() - 4, 4, ".lck") != 0 ||
                   !File_IsDirectory(other.c_str())) {
                  continue;
               }
               for (const std::string &name : listOf(other)) {
                  char buffer[FILELOCK_DATA_SIZE + 1];
                  LockValues member;
                  if (!fl::validName(name) || name[0] != 'M' ||
                      memberValues(other, name, buffer, &member) != 0) {
                     continue;
                  }
                  if (std::find(foreign.begin(), foreign.end(), member.machineID) !=
                      foreign.end()) {
                     removeLockingFile(other, name);
                  }
               }
               tryRemoveDir(other);
            }
         }
      }
   } else if (S_ISREG(st.st_mode)) {
      if (removeAll) {
         result = FileDeletion(lockDir.c_str(), false);
      } else {
         char *parent = Util_SafeStrdup(lockDir.c_str());
         File_GetParent(&parent);
         std::string parentDir = parent;
         free(parent);
         for (const std::string &name : listOf(parentDir)) {
            std::string p = join(parentDir, name);
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lck") == 0 &&
                File_IsFile(p.c_str())) {
               FileDeletion(p.c_str(), false);
            }
         }
      }
   } else {
      result = EINVAL;
   }
   return result == ENOENT ? 0 : result;
}
