// FileIO: opens and actions, transfers, result messages, locks at open time and the atomic
// replace through the "~" twin (also watched with strace).

#include "fileIO.h"
#include "file.h"
#include "fileLock.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void writeText(const std::string &path, const std::string &text)
{
   // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
   // file closed before the caller opens it by other means. An existing file is truncated.
   std::ofstream(path) << text;
}

std::string readText(const std::string &path)
{
   // A file that cannot be opened yields an empty string, the same as an empty file. Callers that
   // care about the difference must check existence themselves.
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

TEST(FileIOTest, MissingFileLeavesDescriptorInvalid)
{
   ScratchDir scratch;
   FileIODescriptor fd;
   // The checks below look at the descriptor after opens that fail, so it has to start out in the
   // invalid state.
   FileIO_Invalidate(&fd);
   EXPECT_EQ(FileIO_Open(&fd, (scratch / "none").c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN),
             FILEIO_RESULT_NOTFOUND);
   EXPECT_FALSE(FileIO_IsValid(&fd));
   EXPECT_EQ(FileIO_Filename(&fd), nullptr);
   // A null path is a different failure from a missing file: the result is the generic one and the
   // cause is left in errno.
   EXPECT_EQ(FileIO_Open(&fd, nullptr, FILEIO_FLAG_READ, FILEIO_ACTION_OPEN),
             FILEIO_RESULT_GENERIC);
   // Keep this directly after the open, since another library call in between could overwrite
   // errno.
   EXPECT_EQ(errno, EFAULT);
}

TEST(FileIOTest, CreateActionsAndDeviceRetry)
{
   ScratchDir scratch;
   std::string f = scratch / "f";
   writeText(f, "abcd");
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   // Plain creation refuses an existing file, so "abcd" is still there for the steps below.
   EXPECT_EQ(FileIO_Create(&fd, f.c_str(), FILEIO_FLAG_WRITE, FILEIO_ACTION_CREATE, 0600),
             FILEIO_RESULT_EXISTS);
   // The same action that just gave EXISTS succeeds through this call, and the four bytes survive
   // it. The reads below depend on that content.
   EXPECT_EQ(FileIO_CreateDeviceFileNoPrompt(&fd, f.c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_CREATE,
                                             0600),
             FILEIO_RESULT_SUCCESS);
   char buf[10];
   // 99 is a count no read here can produce, so the check below proves that the call stored one.
   size_t done = 99;
   // A short read both delivers data and reports EOF: 10 bytes are asked of a 4-byte file, and the
   // count says that 4 arrived.
   EXPECT_EQ(FileIO_Read(&fd, buf, 10, &done), FILEIO_RESULT_EOF);
   EXPECT_EQ(done, 4u);
   // The position is now at the end of the file, yet asking for nothing is a success and not an
   // EOF.
   EXPECT_EQ(FileIO_Read(&fd, buf, 0, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(done, 0u);
   // From offset 1 exactly three bytes remain, so the next read is filled completely and must not
   // report EOF, although it stops right at the end.
   EXPECT_EQ(FileIO_Seek(&fd, 1, FILEIO_SEEK_BEGIN), 1);
   EXPECT_EQ(FileIO_Read(&fd, buf, 3, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(std::string(buf, 3), "bcd");
   EXPECT_EQ(FileIO_GetSize(&fd), 4);
   EXPECT_EQ(FileIO_Close(&fd), FILEIO_RESULT_SUCCESS);
   // Closing puts the descriptor back into the invalid state, which lets the create below reuse
   // it.
   EXPECT_FALSE(FileIO_IsValid(&fd));

   // Truncation matters for the final check: writing two bytes over the old content would leave
   // "xycd".
   EXPECT_EQ(FileIO_Create(&fd, f.c_str(), FILEIO_FLAG_WRITE, FILEIO_ACTION_CREATE_TRUNCATE, 0600),
             FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(FileIO_Write(&fd, "xy", 2, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(FileIO_Close(&fd), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(readText(f), "xy");
}

TEST(FileIOTest, UnlinkOnOpenAndCloseAndUnlink)
{
   ScratchDir scratch;
   std::string f = scratch / "anon";
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   ASSERT_EQ(FileIO_Create(&fd, f.c_str(),
                           FILEIO_FLAG_READ | FILEIO_FLAG_WRITE | FILEIO_FLAG_UNLINK_ON_OPEN,
                           FILEIO_ACTION_CREATE, 0600),
             FILEIO_RESULT_SUCCESS);
   // The name is gone as soon as the create returns, while the open descriptor keeps the data
   // reachable for the write and read below.
   EXPECT_FALSE(File_Exists(f.c_str()));
   size_t done;
   EXPECT_EQ(FileIO_Write(&fd, "hello", 5, &done), FILEIO_RESULT_SUCCESS);
   // The write left the position at 5, so without going back the read would find nothing.
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN), 0);
   char buf[5];
   EXPECT_EQ(FileIO_Read(&fd, buf, 5, &done), FILEIO_RESULT_SUCCESS);
   // Already gone: the unlink after the close still counts as success.
   EXPECT_EQ(FileIO_CloseAndUnlink(&fd), FILEIO_RESULT_SUCCESS);
}

TEST(FileIOTest, Messages)
{
   EXPECT_STREQ(FileIO_ErrorEnglish(FILEIO_RESULT_NOPERM),
                "Insufficient permission to access the file");
   // Unlike the plain English text, this form puts a marker and a message identifier in
   // parentheses in front of the sentence.
   EXPECT_STREQ(FileIO_MsgError(FILEIO_RESULT_EOF),
                "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file");
   // The cast forces in a number that has no text of its own. The lookup must answer with the
   // fallback text.
   EXPECT_STREQ(FileIO_ErrorEnglish(static_cast<FileIOResult>(40)), "Unknown error");
}

TEST(FileIODeathTest, ReservedCodeAndHugeRead)
{
   // A death test runs the statement in a child process and matches the pattern against what it
   // wrote to stderr, so the test program itself survives.
   EXPECT_DEATH(FileIO_MsgError(FILEIO_RESULT_RESERVED), "NOT_IMPLEMENTED lib/file/fileIO");
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   char c;
   // 2147483648 is 2 to the power of 31, one more than a signed 32-bit integer can hold. The call
   // must end the process before it transfers anything, which is why one byte of buffer is enough.
   EXPECT_DEATH(FileIO_Read(&fd, &c, 2147483648u, nullptr), "VERIFY lib/file/fileIOPosix");
}

TEST(FileIOTest, LockBitsAndFlags)
{
   ScratchDir scratch;
   std::string f = scratch / "locked";
   writeText(f, "x");
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   // Neither mandatory form is granted by this call: the request and the outright demand both come
   // back as a lock failure.
   EXPECT_EQ(FileIO_Lock(&fd, FILEIO_FLAG_MANDATORY_REQUEST), FILEIO_RESULT_LOCK);
   EXPECT_EQ(FileIO_Lock(&fd, FILEIO_FLAG_MANDATORY_LOCK), FILEIO_RESULT_LOCK);
   ASSERT_EQ(FileIO_Open(&fd, f.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE | FILEIO_FLAG_LOCKED,
                         FILEIO_ACTION_OPEN),
             FILEIO_RESULT_SUCCESS);
   // The general lock bit passed to the open is resolved into the kind of lock really taken, so
   // afterwards the advisory bit is set and the general one is clear.
   EXPECT_NE(FileIO_GetFlags(&fd) & FILEIO_FLAG_ADVISORY_LOCK, 0u);
   EXPECT_EQ(FileIO_GetFlags(&fd) & FILEIO_FLAG_LOCKED, 0u);
   // The lock lives beside the file as a directory with ".lck" appended to its name, which is what
   // other parties look at.
   EXPECT_TRUE(File_IsDirectory((f + ".lck").c_str()));
   EXPECT_TRUE(FileLock_IsLocked(f.c_str(), nullptr, nullptr));
   // Closing also gives up the lock taken by the open. As this was the sole holder, the lock
   // directory disappears with it.
   EXPECT_EQ(FileIO_Close(&fd), FILEIO_RESULT_SUCCESS);
   EXPECT_FALSE(File_Exists((f + ".lck").c_str()));

   int flags = FILEIO_FLAG_LOCKED | FILEIO_FLAG_MANDATORY_REQUEST;
   FileIOResolveLockBits(&flags);
   // Comparing the whole value, and not just testing two bits, also catches a request bit that was
   // left over.
   EXPECT_EQ(flags, static_cast<int>(FILEIO_FLAG_ADVISORY_LOCK | FILEIO_FLAG_MANDATORY_LOCK));

   // The flags are translated from the open(2) flags given here, O_RDWR yielding both the read and
   // the write bit. Number 7 was not opened by this test, so it must not be closed here either.
   FileIO_CreateFDPosix(&fd, 7, O_RDWR | O_APPEND | O_CLOEXEC);
   EXPECT_EQ(FileIO_GetFlags(&fd),
             FILEIO_FLAG_READ | FILEIO_FLAG_WRITE | FILEIO_FLAG_APPEND | FILEIO_FLAG_CLOEXEC);
}

TEST(FileIOTest, AllocSizeAndStream)
{
   ScratchDir scratch;
   std::string f = scratch / "a";
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   ASSERT_EQ(FileIO_Create(&fd, f.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                           FILEIO_ACTION_CREATE, 0600),
             FILEIO_RESULT_SUCCESS);
   // Both start at 1 so that a logical size of 0 can only come from the call.
   uint64_t logical = 1;
   uint64_t alloced = 1;
   ASSERT_EQ(FileIO_GetAllocSize(&fd, &logical, &alloced), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(logical, 0u);
   // Reserving space depends on the file system, so the checks inside run only where it worked.
   if (FileIO_SetAllocSize(&fd, 1 << 20)) {
      ASSERT_EQ(FileIO_GetAllocSize(&fd, &logical, &alloced), FILEIO_RESULT_SUCCESS);
      // Reserving 1 MiB must not move the end of the file: only the allocated size grows.
      EXPECT_EQ(logical, 0u);
      EXPECT_GE(alloced, 1u << 20);
      // 4096 is less than what is already allocated. The call does not shrink and refuses with
      // EINVAL.
      EXPECT_FALSE(FileIO_SetAllocSize(&fd, 4096));
      EXPECT_EQ(errno, EINVAL);
   }
   EXPECT_TRUE(FileIO_SupportsFileSize(&fd, 1 << 30));
   // The stream needs its own duplicate of the descriptor: fclose closes the one it has, and
   // FileIO_Close below must still succeed.
   FILE *stream = FileIO_DescriptorToStream(&fd, false);
   ASSERT_NE(stream, nullptr);
   fputs("via stdio", stream);
   // The text may sit in the stdio buffer until this point, so the file can be compared only after
   // it.
   fclose(stream);
   EXPECT_EQ(FileIO_Close(&fd), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(readText(f), "via stdio");
   EXPECT_EQ(FileIO_Access(f.c_str(), FILEIO_TEST_READ | FILEIO_TEST_EXISTS),
             FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(FileIO_Access(nullptr, FILEIO_TEST_READ), FILEIO_RESULT_GENERIC);
}

TEST(FileIOTest, PreallocJudgesTheWholeKernelVersion)
{
   // Any kernel this runs on is past 2.6.23, whatever its minor and patch numbers are (6.1.0).
   EXPECT_TRUE(FileIO_SupportsPrealloc(nullptr, false));
   // Only the second argument differs from the call above, so this refusal cannot come from the
   // kernel version.
   EXPECT_FALSE(FileIO_SupportsPrealloc(nullptr, true));
}

// Replaces path's content with text through the twin; the helper the strace test runs too.
void atomicReplace(const std::string &path, const std::string &text)
{
   // A failed ASSERT here leaves only this helper, not the calling test. Callers therefore check
   // the file's content themselves.
   FileIODescriptor curr;
   FileIODescriptor temp;
   FileIO_Invalidate(&curr);
   FileIO_Invalidate(&temp);
   // Read access is enough, because the new bytes go to the twin and never through this
   // descriptor.
   ASSERT_EQ(FileIO_Open(&curr, path.c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN),
             FILEIO_RESULT_SUCCESS);
   ASSERT_EQ(FileIO_AtomicTempFile(&curr, &temp), FILEIO_RESULT_SUCCESS);
   size_t done;
   ASSERT_EQ(FileIO_Write(&temp, text.data(), text.size(), &done), FILEIO_RESULT_SUCCESS);
   // The order is twin first, then the file it replaces, the reverse of the call that made the
   // twin.
   ASSERT_TRUE(FileIO_AtomicUpdate(&temp, &curr));
   // The update uses up the twin's descriptor, while the other one stays open and still needs its
   // own close.
   EXPECT_FALSE(FileIO_IsValid(&temp));
   EXPECT_EQ(FileIO_Close(&curr), FILEIO_RESULT_SUCCESS);
}

TEST(FileIOTest, AtomicReplaceKeepsModeAndLeavesNoTwin)
{
   ScratchDir scratch;
   std::string f = scratch / "b.dict";
   writeText(f, "old");
   // Set explicitly because the mode of a newly written file depends on the umask. The replacement
   // is a new file, so it has this mode only if it was carried over.
   chmod(f.c_str(), 0640);
   atomicReplace(f, "new content");
   EXPECT_EQ(readText(f), "new content");
   EXPECT_FALSE(File_Exists((f + "~").c_str()));
   struct stat st;
   ASSERT_EQ(stat(f.c_str(), &st), 0);
   // The mask drops the file type but keeps the set-id and sticky bits, so an extra bit there
   // would fail too.
   EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileIOTest, AtomicTempFileNeverFollowsALinkAtTheTwin)
{
   ScratchDir scratch;
   std::string f = scratch / "c.dict";
   std::string victim = scratch / "victim";
   writeText(f, "old");
   writeText(victim, "keep me");
   // Opening the twin's name without care would go through this link and overwrite the victim.
   ASSERT_EQ(symlink(victim.c_str(), (f + "~").c_str()), 0);
   atomicReplace(f, "new");
   EXPECT_EQ(readText(victim), "keep me");
   // A link in the way is no reason to give up: the replacement must still go through.
   EXPECT_EQ(readText(f), "new");
}

// The real system calls: the twin is created exclusively, then renamed over the file.
TEST(FileIOTest, StraceShowsExclusiveTwinThenRename)
{
   if (access("/usr/bin/strace", X_OK) != 0) {
      GTEST_SKIP() << "strace missing";
   }
   ScratchDir scratch;
   std::string f = scratch / "s.dict";
   writeText(f, "old");
   std::string log = scratch / "trace";
   std::string self = "/proc/self/exe";
   char exe[4096];
   // The link is resolved here because inside the shell or strace "/proc/self/exe" would name
   // their own binary. readlink adds no terminator, hence the byte held back for it.
   ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
   ASSERT_GT(n, 0);
   exe[n] = '\0';
   // The leak checker cannot run under a tracer.
   std::string cmd = "ASAN_OPTIONS=detect_leaks=0 VLK_ATOMIC_TARGET='" + f +
                     "' /usr/bin/strace -f -e trace=file -o '" + log + "' '" + exe +
                     "' --gtest_filter=FileIOTest.AtomicReplaceHelper >/dev/null 2>&1";
   // strace passes on the exit status of the program it runs, so 0 also means that no check failed
   // in the child.
   ASSERT_EQ(system(cmd.c_str()), 0);
   std::string trace = readText(log);
   std::string twin = "\"" + f + "~\"";
   // The pattern stops after O_EXCL, so further flags and the mode may follow. Without O_EXCL an
   // existing twin could be opened instead of created.
   size_t create = trace.find(twin + ", O_RDWR|O_CREAT|O_EXCL");
   ASSERT_NE(create, std::string::npos) << trace;
   // The search starts at the creation, so only a rename that comes later in the trace counts.
   size_t rename = trace.find("rename(" + twin + ", \"" + f + "\")", create);
   EXPECT_NE(rename, std::string::npos) << trace;
   // The helper would also exit with 0 if it skipped itself. This content proves that it did the
   // replacement.
   EXPECT_EQ(readText(f), "traced");
}

// Run by the strace test in a child process; does nothing on its own.
TEST(FileIOTest, AtomicReplaceHelper)
{
   // The variable is set by the parent's command line. In an ordinary run it is absent and the
   // helper skips.
   const char *target = getenv("VLK_ATOMIC_TARGET");
   if (target == nullptr) {
      GTEST_SKIP();
   }
   atomicReplace(target, "traced");
}

} // namespace
