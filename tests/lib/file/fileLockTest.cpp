// Portable file locks between real processes: shared with shared, shared with exclusive, a killed
// holder's stale member, stray and problematic members, moved lock directories.

#include "fileLock.h"
#include "file.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A child process that takes a lock, reports through a pipe, and holds it until told to go.
class Holder {
 public:
   Holder(const std::string &path, bool readOnly)
   {
      // One pipe carries the child's report up, the other the parent's signal down. Each side
      // closes the ends it does not use, so they do not keep a pipe open by mistake.
      int up[2];
      int down[2];
      if (pipe(up) != 0 || pipe(down) != 0) {
         abort();
      }
      pid_ = fork();
      if (pid_ == 0) {
         close(up[0]);
         close(down[1]);
         int err = 0;
         // The wait is limited to 5000 ms, so a lock that never comes is reported as 'F' and does
         // not hang the test.
         FileLockToken *t = FileLock_Lock(path.c_str(), readOnly, 5000, &err, nullptr);
         char c = t != nullptr ? 'L' : 'F';
         if (write(up[1], &c, 1) != 1) {
            _exit(3);
         }
         // Blocks while the lock is held. A byte from the parent or the end of the pipe both let
         // the child go on.
         if (read(down[0], &c, 1) < 0) {
            _exit(4);
         }
         // _exit skips the exit handlers and buffered output copied from the test program by the
         // fork. Status 0 requires both that the lock was held and that it was released.
         _exit(t != nullptr && FileLock_Unlock(t, nullptr, nullptr) ? 0 : 1);
      }
      close(up[1]);
      close(down[0]);
      up_ = up[0];
      down_ = down[1];
   }
   ~Holder()
   {
      // Does nothing more if the child was already released or killed. Otherwise it lets the child
      // finish and collects it before the pipes close.
      release();
      close(up_);
      close(down_);
   }
   // A copy would close the same pipes and wait for the same child a second time.
   Holder(const Holder &) = delete;
   Holder &operator=(const Holder &) = delete;

   // True when the child reports that it holds the lock.
   bool locked()
   {
      // Blocks until the child has made its attempt. The report is a single byte, so this can be
      // asked only once per holder.
      char c = 0;
      return read(up_, &c, 1) == 1 && c == 'L';
   }
   int release()
   {
      // Once the child has been collected, later calls return the remembered status. The
      // destructor relies on this.
      if (pid_ <= 0) {
         return status_;
      }
      char c = 'x';
      if (write(down_, &c, 1) != 1) {
         // The child is gone already.
      }
      int st = 0;
      // Returning only after the child has exited means that its unlock is complete, so callers
      // can test the lock at once.
      waitpid(pid_, &st, 0);
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
   }
   void kill9()
   {
      // SIGKILL leaves the child no chance to unlock, so its member file stays behind.
      kill(pid_, SIGKILL);
      int st;
      // Until it is waited for, a killed child remains as a zombie under its process number and
      // could pass for a live holder.
      waitpid(pid_, &st, 0);
      pid_ = -1;
   }

 private:
   pid_t pid_ = -1;
   int up_ = -1;
   int down_ = -1;
   int status_ = 0;
};

int countMembers(const std::string &lockDir)
{
   char **names = nullptr;
   int n = File_ListDirectory(lockDir.c_str(), &names);
   int members = 0;
   // A count of zero or less skips the loop, so a directory that cannot be listed also counts as
   // having no members.
   for (int i = 0; i < n; i++) {
      members += names[i][0] == 'M';
      free(names[i]);
   }
   free(names);
   return members;
}

TEST(FileLockTest, SharedWithSharedAcrossProcesses)
{
   ScratchDir scratch;
   std::string f = scratch / "db";
   Holder a(f, true);
   ASSERT_TRUE(a.locked());
   Holder b(f, true);
   ASSERT_TRUE(b.locked());
   // Each shared holder has a member file of its own in the common directory.
   EXPECT_EQ(countMembers(f + ".lck"), 2);
   int err = -1;
   // A wait of 0 makes one attempt and reports EAGAIN when others hold the lock.
   EXPECT_EQ(FileLock_Lock(f.c_str(), false, 0, &err, nullptr), nullptr);
   EXPECT_EQ(err, EAGAIN);
   // The failed attempt must take its own member away again, or it would block later parties.
   EXPECT_EQ(countMembers(f + ".lck"), 2);
   EXPECT_EQ(a.release(), 0);
   EXPECT_EQ(b.release(), 0);
   // The last holder to leave removes the directory.
   EXPECT_FALSE(File_Exists((f + ".lck").c_str()));
}

TEST(FileLockTest, ExclusiveWaitsForSharedHolder)
{
   ScratchDir scratch;
   std::string f = scratch / "db";
   Holder a(f, true);
   ASSERT_TRUE(a.locked());
   int err = -1;
   // Here the 300 ms run out while the holder is still there, which looks the same to the caller
   // as an immediate refusal.
   EXPECT_EQ(FileLock_Lock(f.c_str(), false, 300, &err, nullptr), nullptr);
   EXPECT_EQ(err, EAGAIN);
   // Release the holder while this party waits.
   std::thread releaser([&a] {
      // The delay gives the lock call below time to start waiting, and is far below its limit of
      // 5000 ms.
      usleep(200000);
      a.release();
   });
   FileLockToken *t = FileLock_Lock(f.c_str(), false, 5000, &err, nullptr);
   // Joined before the assertion, because leaving the test with a joinable thread would terminate
   // the program.
   releaser.join();
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_TRUE(FileLock_IsLocked(f.c_str(), nullptr, nullptr));
   EXPECT_TRUE(FileLock_Unlock(t, &err, nullptr));
   EXPECT_FALSE(FileLock_IsLocked(f.c_str(), &err, nullptr));
   // False is also the answer on failure, so err has to be 0 to mean that the file is really not
   // locked.
   EXPECT_EQ(err, 0);
}

TEST(FileLockTest, SharedWaitsForExclusiveProcess)
{
   ScratchDir scratch;
   std::string f = scratch / "db";
   Holder a(f, false);
   ASSERT_TRUE(a.locked());
   int err = -1;
   EXPECT_EQ(FileLock_Lock(f.c_str(), true, 0, &err, nullptr), nullptr);
   EXPECT_EQ(err, EAGAIN);
   EXPECT_EQ(a.release(), 0);
   // No wait is needed, since release returned only after the child had unlocked and exited.
   FileLockToken *t = FileLock_Lock(f.c_str(), true, 0, &err, nullptr);
   ASSERT_NE(t, nullptr);
   EXPECT_TRUE(FileLock_Unlock(t, nullptr, nullptr));
}

TEST(FileLockTest, KilledHoldersStaleMemberIsRemoved)
{
   ScratchDir scratch;
   std::string f = scratch / "db";
   Holder a(f, false);
   ASSERT_TRUE(a.locked());
   a.kill9();
   // The dead holder's member is still there, so the next lock has something to clear.
   EXPECT_EQ(countMembers(f + ".lck"), 1);
   int err = -1;
   FileLockToken *t = FileLock_Lock(f.c_str(), false, 2000, &err, nullptr);
   ASSERT_NE(t, nullptr) << err;
   // Still one, but a different one: the stale member went and this party's own was added.
   EXPECT_EQ(countMembers(f + ".lck"), 1);
   EXPECT_TRUE(FileLock_Unlock(t, nullptr, nullptr));
}

TEST(FileLockTest, StrayAndProblematicEntriesAreRemoved)
{
   ScratchDir scratch;
   std::string f = scratch / "db";
   std::string dir = f + ".lck";
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   // This name does not belong to any kind of lock entry.
   close(open((dir + "/junk").c_str(), O_CREAT | O_WRONLY, 0600));
   // This one is named like a member, but its 100 bytes without a blank cannot be split into
   // record fields.
   int fd = open((dir + "/M00001.lck").c_str(), O_CREAT | O_WRONLY, 0600);
   ASSERT_EQ(write(fd, std::string(100, 'x').data(), 100), 100);
   close(fd);
   int err = -1;
   // With a wait of 0 the clearing has to happen within the first attempt.
   FileLockToken *t = FileLock_Lock(f.c_str(), false, 0, &err, nullptr);
   ASSERT_NE(t, nullptr);
   EXPECT_FALSE(File_Exists((dir + "/junk").c_str()));
   EXPECT_FALSE(File_Exists((dir + "/M00001.lck").c_str()));
   EXPECT_TRUE(FileLock_Unlock(t, nullptr, nullptr));
}

TEST(FileLockTest, UnlockOfRemovedMemberFailsWithENOENT)
{
   ScratchDir scratch;
   std::string f = scratch / "db";
   FileLockToken *t = FileLock_Lock(f.c_str(), false, 0, nullptr, nullptr);
   ASSERT_NE(t, nullptr);
   char *path = FileLock_TokenPathName(t);
   // The token's path is absolute with links resolved, so the expected value must be resolved in
   // the same way.
   char *real = realpath(scratch.path().c_str(), nullptr);
   EXPECT_EQ(std::string(path), std::string(real) + "/db");
   free(real);
   free(path);
   // Takes the member away while the token still exists, so the unlock that follows finds nothing
   // to remove and reports ENOENT.
   ASSERT_TRUE(FileLock_Remove(f.c_str(), nullptr, nullptr));
   int err = 0;
   EXPECT_FALSE(FileLock_Unlock(t, &err, nullptr));
   EXPECT_EQ(err, ENOENT);
}

TEST(FileLockTest, NeverLockedAnswersFalseWithoutError)
{
   ScratchDir scratch;
   int err = -1;
   EXPECT_FALSE(FileLock_IsLocked((scratch / "x").c_str(), &err, nullptr));
   EXPECT_EQ(err, 0);
}

TEST(FileLockTest, LockDirectoryIsNoWiderThanItsParent)
{
   ScratchDir scratch;
   std::string d = scratch / "private";
   ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
   // mkdir is subject to the umask, whereas chmod sets exactly the mode compared below.
   chmod(d.c_str(), 0750);
   FileLockToken *t = FileLock_Lock((d + "/f").c_str(), false, 0, nullptr, nullptr);
   ASSERT_NE(t, nullptr);
   struct stat st;
   ASSERT_EQ(stat((d + "/f.lck").c_str(), &st), 0);
   // The group keeps its access and others get none, as on the parent directory.
   EXPECT_EQ(st.st_mode & 0777, 0750u);
   EXPECT_TRUE(FileLock_Unlock(t, nullptr, nullptr));
}

TEST(FileLockTest, MovedLockDirectoryMemberIsDiscarded)
{
   ScratchDir scratch;
   std::string f = scratch / "a";
   FileLockToken *t = FileLock_Lock(f.c_str(), false, 0, nullptr, nullptr);
   ASSERT_NE(t, nullptr);
   // The copied member names a process that is alive, this one, so checking for dead owners alone
   // would keep it and block the lock on "b".
   std::string cmd = "cp -r '" + f + ".lck' '" + scratch.path() + "/b.lck'";
   ASSERT_EQ(system(cmd.c_str()), 0);
   FileLockToken *u = FileLock_Lock((scratch / "b").c_str(), false, 0, nullptr, nullptr);
   ASSERT_NE(u, nullptr);
   // Only the new lock's own member is left.
   EXPECT_EQ(countMembers(scratch / "b.lck"), 1);
   EXPECT_TRUE(FileLock_Unlock(u, nullptr, nullptr));
   EXPECT_TRUE(FileLock_Unlock(t, nullptr, nullptr));
}

TEST(FileLockTest, CleanupVMRemovesDeadMembersOnly)
{
   ScratchDir scratch;
   std::string f = scratch / "db";
   {
      // The block ends the holder's life before the cleanup. Its destructor has no child left to
      // signal after the kill.
      Holder a(f, true);
      ASSERT_TRUE(a.locked());
      a.kill9();
   }
   EXPECT_TRUE(FileLock_CleanupVM(f.c_str(), nullptr, nullptr));
   EXPECT_EQ(countMembers(f + ".lck"), 0);
   FileLockToken *t = FileLock_Lock(f.c_str(), true, 0, nullptr, nullptr);
   int err = 0;
   // The remaining member belongs to this running process, so the cleanup leaves it and reports
   // EBUSY.
   EXPECT_FALSE(FileLock_CleanupVM(f.c_str(), &err, nullptr));
   EXPECT_EQ(err, EBUSY);
   EXPECT_TRUE(FileLock_Unlock(t, nullptr, nullptr));
}

} // namespace

namespace {

// Runs fn in a child process that has dropped to an unprivileged user; its exit status.
template <typename Fn> int asNobody(Fn fn)
{
   pid_t child = fork();
   if (child == 0) {
      // The group goes first, because after giving up the root user the process may no longer
      // change it.
      if (setgid(65534) != 0 || setuid(65534) != 0) {
         // 99 stays apart from the codes 1 to 4 that the function below returns.
         _exit(99);
      }
      _exit(fn());
   }
   int st = 0;
   waitpid(child, &st, 0);
   return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(FileLockTest, SharedLockInReadOnlyDirectoryIsImplicit)
{
   // Only root may switch to another user, and for root itself a directory's mode would not
   // prevent writing.
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to become another user";
   }
   ScratchDir scratch;
   std::string d = scratch / "ro";
   ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
   // Opens the scratch directory to the other user, who must be able to pass through it to reach
   // "ro".
   chmod(scratch.path().c_str(), 0755);
   std::string f = d + "/f";
   // Test assertions in the child would not reach the parent, so each failing step has its own
   // return code.
   int rc = asNobody([&f] {
      FileLockToken *t = FileLock_Lock(f.c_str(), true, 0, nullptr, nullptr);
      if (t == nullptr) {
         return 1;
      }
      // The shared lock is granted without creating anything, since this user cannot write to the
      // directory.
      if (File_Exists((f + ".lck").c_str())) {
         return 2;
      }
      int err = -1;
      FileLockToken *x = FileLock_Lock(f.c_str(), false, 0, &err, nullptr);
      // An exclusive lock is not granted in this way and must fail with EACCES.
      if (x != nullptr || err != EACCES) {
         return 3;
      }
      // A token for such a lock is given back like any other, even though there is no member to
      // remove.
      return FileLock_Unlock(t, nullptr, nullptr) ? 0 : 4;
   });
   EXPECT_EQ(rc, 0);
}

} // namespace
