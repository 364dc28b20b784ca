// Copying and moving files and trees, checked against cp -a, diff -r and stat(1).

#include "fileCopy.h"
#include "fileSystemQuery.h"
#include "msg.h"
#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before the caller goes on. Existing content is replaced.
void writeFile(const std::string &path, const std::string &text)
{
   std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns a null message pointer into an empty string, since building a std::string from null is
// undefined.
std::string messages()
{
   const char *m = Msg_GetMessages();
   return m == nullptr ? "" : m;
}

class FileCopyTest : public ::testing::Test {
 protected:
   // Clears posted messages, so a text search in one test cannot match what an earlier test left
   // behind.
   void TearDown() override { Msg_Reset(false); }
   ScratchDir d;
};

TEST_F(FileCopyTest, CopyContentAndMode)
{
   // Every seventh byte is replaced by the low byte of its index. As 7 and 256 share no factor,
   // all byte values occur, NUL included, which catches copying that treats data as text.
   std::string big(100000, 'x');
   for (size_t i = 0; i < big.size(); i += 7) {
      big[i] = static_cast<char>(i);
   }
   writeFile(d / "big", big);
   writeFile(d / "empty", "");
   // The source mode is set to 0644 to show that it is not carried over: the copy comes out as
   // 0600.
   ASSERT_EQ(chmod((d / "big").c_str(), 0644), 0);
   EXPECT_TRUE(File_Copy((d / "big").c_str(), (d / "big.copy").c_str(), false));
   EXPECT_EQ(readFile(d / "big.copy"), big);
   EXPECT_TRUE(File_Copy((d / "empty").c_str(), (d / "empty.copy").c_str(), false));
   EXPECT_EQ(peerOutputTrimmed("stat -c '%a %s' " + shellQuote(d / "empty.copy")), "600 0");
   EXPECT_EQ(peerOutputTrimmed("stat -c '%a' " + shellQuote(d / "big.copy")), "600");
}

TEST_F(FileCopyTest, NoOverwriteLeavesTheDestination)
{
   writeFile(d / "a", "new");
   writeFile(d / "b", "old");
   // The last argument allows overwriting. Without it an existing destination makes the copy fail
   // and stays as it was.
   EXPECT_FALSE(File_Copy((d / "a").c_str(), (d / "b").c_str(), false));
   EXPECT_EQ(readFile(d / "b"), "old");
   EXPECT_NE(messages().find("Unable to create a new"), std::string::npos) << messages();
   EXPECT_TRUE(File_Copy((d / "a").c_str(), (d / "b").c_str(), true));
   EXPECT_EQ(readFile(d / "b"), "new");
}

TEST_F(FileCopyTest, MissingSourcePostsOpenFailure)
{
   EXPECT_FALSE(File_Copy((d / "none").c_str(), (d / "b").c_str(), true));
   EXPECT_NE(messages().find("for read access"), std::string::npos);
   // A failed open of the source must not leave an empty destination behind.
   EXPECT_NE(access((d / "b").c_str(), F_OK), 0);
}

// Builds root/src with nested and empty directories, random binary data and four symbolic links.
// The link sub/up resolves from src/sub to src/src, which does not exist, so it dangles just like
// the absolute one. An ASSERT failing here returns from this helper, not from the calling test.
void makeTree(const std::string &root)
{
   std::string q = shellQuote(root);
   ASSERT_EQ(system(("mkdir -p " + q + "/src/sub/deeper " + q + "/src/empty && cd " + q +
                     "/src && printf 'one' > f1 && printf 'two\\n' > sub/f2 && "
                     "head -c 20000 /dev/urandom > sub/deeper/bin && ln -s f1 rel && "
                     "ln -s /nonexistent/target dangling && ln -s sub dirlink && "
                     "ln -s ../src sub/up")
                        .c_str()),
             0);
}

TEST_F(FileCopyTest, TreeCopyWithoutFollowingMatchesCpA)
{
   makeTree(d.path());
   // The contents of src go straight into this existing directory. For cp -a the name peer must
   // not exist yet, or the copy would land in peer/src.
   ASSERT_EQ(mkdir((d / "ours").c_str(), 0700), 0);
   ASSERT_TRUE(File_CopyTree((d / "src").c_str(), (d / "ours").c_str(), false, false))
       << messages();
   ASSERT_EQ(system(("cp -a " + shellQuote(d / "src") + " " + shellQuote(d / "peer")).c_str()), 0);
   // Echoing the exit status puts it in the compared output, so a bare rc=0 means both no reported
   // difference and success. With --no-dereference the links themselves are compared, not their
   // targets.
   EXPECT_EQ(peerOutputTrimmed("diff -r --no-dereference " + shellQuote(d / "ours") + " " +
                               shellQuote(d / "peer") + "; echo rc=$?"),
             "rc=0");
   EXPECT_EQ(peerOutputTrimmed("readlink " + shellQuote(d / "ours/dangling")),
             "/nonexistent/target");
   EXPECT_EQ(peerOutputTrimmed("stat -c %F " + shellQuote(d / "ours/dirlink")), "symbolic link");
}

TEST_F(FileCopyTest, TreeCopyFollowingLinksCopiesTargets)
{
   std::string q = shellQuote(d.path());
   ASSERT_EQ(system(("mkdir -p " + q + "/src && printf one > " + q + "/src/f && ln -s f " + q +
                     "/src/link")
                        .c_str()),
             0);
   ASSERT_EQ(mkdir((d / "dst").c_str(), 0700), 0);
   // The last argument turns on following links, so the link arrives as a regular file with the
   // content of its target.
   ASSERT_TRUE(File_CopyTree((d / "src").c_str(), (d / "dst").c_str(), false, true));
   EXPECT_EQ(peerOutputTrimmed("stat -c %F " + shellQuote(d / "dst/link")), "regular file");
   EXPECT_EQ(readFile(d / "dst/link"), "one");
}

TEST_F(FileCopyTest, TreeCopyNeedsDirectories)
{
   writeFile(d / "file", "");
   // Each call breaks one side: first the source is a plain file, then the destination. Messages
   // add up within a test, so the two searches look for different words.
   EXPECT_FALSE(File_CopyTree((d / "file").c_str(), d.path().c_str(), false, false));
   EXPECT_NE(messages().find("Source path"), std::string::npos);
   EXPECT_FALSE(File_CopyTree(d.path().c_str(), (d / "file").c_str(), false, false));
   EXPECT_NE(messages().find("Destination path"), std::string::npos);
}

TEST_F(FileCopyTest, MoveByRenameAndAcrossFileSystems)
{
   writeFile(d / "a", "payload");
   // Starts as the opposite of the expected result, so the check proves that File_Move sets it.
   bool asRename = false;
   ASSERT_TRUE(File_Move((d / "a").c_str(), (d / "b").c_str(), &asRename));
   EXPECT_TRUE(asRename);

   char tmpl[] = "/dev/shm/vlkMoveXXXXXX"; // another file system than the scratch one
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string other = std::string(tmpl) + "/b";
   // A stale error is planted so that the zero checked below shows a successful move clears errno.
   // A rename cannot cross file systems, so the data has to be copied and the source removed.
   errno = EINVAL;
   ASSERT_TRUE(File_Move((d / "b").c_str(), other.c_str(), &asRename));
   EXPECT_FALSE(asRename);
   EXPECT_EQ(errno, 0);
   EXPECT_EQ(readFile(other), "payload");
   EXPECT_NE(access((d / "b").c_str(), F_OK), 0);
   ASSERT_EQ(system(("rm -rf " + shellQuote(tmpl)).c_str()), 0);
}

TEST_F(FileCopyTest, MoveTreeAcrossFileSystems)
{
   makeTree(d.path());
   char tmpl[] = "/dev/shm/vlkMoveXXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   // The parent directory new does not exist yet, so the move has to create it.
   std::string dst = std::string(tmpl) + "/new/tree";
   // The reference copy is made before the move, because src is gone afterwards.
   ASSERT_EQ(system(("cp -a " + shellQuote(d / "src") + " " + shellQuote(d / "peer")).c_str()), 0);
   bool asMove = true;
   ASSERT_TRUE(File_MoveTree((d / "src").c_str(), dst.c_str(), false, &asMove)) << messages();
   EXPECT_FALSE(asMove);
   EXPECT_NE(access((d / "src").c_str(), F_OK), 0);
   EXPECT_EQ(peerOutputTrimmed("diff -r --no-dereference " + shellQuote(dst) + " " +
                               shellQuote(d / "peer") + "; echo rc=$?"),
             "rc=0");
   ASSERT_EQ(system(("rm -rf " + shellQuote(tmpl)).c_str()), 0);
}

TEST_F(FileCopyTest, MoveTreeOntoAFullFileSystemLeavesTheSource)
{
   // A private mount namespace with a tiny tmpfs as the destination file system.
   ASSERT_EQ(unshare(CLONE_NEWNS), 0);
   // Making all mounts private keeps the tmpfs mounted below from spreading to the parent
   // namespace. Both this and the unshare need administrator rights.
   ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
   ASSERT_EQ(mkdir((d / "small").c_str(), 0700), 0);
   ASSERT_EQ(mount("tmpfs", (d / "small").c_str(), "tmpfs", 0, "size=64k"), 0);
   ASSERT_EQ(mkdir((d / "src").c_str(), 0700), 0);
   // 300000 bytes cannot fit in the 64k file system, so the copy runs out of space.
   writeFile(d / "src/big", std::string(300000, 'z'));
   bool asMove = true;
   EXPECT_FALSE(File_MoveTree((d / "src").c_str(), (d / "small/tree").c_str(), false, &asMove));
   EXPECT_FALSE(asMove);
   EXPECT_NE(messages().find("There is not enough space"), std::string::npos) << messages();
   // A failed move must lose nothing: the source is still complete and the partial destination
   // tree is gone.
   EXPECT_EQ(readFile(d / "src/big").size(), 300000u);
   EXPECT_NE(access((d / "small/tree").c_str(), F_OK), 0);
   // A directory cannot be removed while something is mounted on it, so the tmpfs goes before the
   // scratch directory does.
   umount((d / "small").c_str());
}

TEST_F(FileCopyTest, ReplaceTakesTheOldMode)
{
   writeFile(d / "old", "old");
   writeFile(d / "new", "new");
   ASSERT_EQ(chmod((d / "old").c_str(), 0640), 0);
   ASSERT_EQ(chmod((d / "new").c_str(), 0600), 0);
   // The second file takes over the name of the first, with its own content but the mode of the
   // file it replaces: 0640 rather than 0600.
   ASSERT_TRUE(File_Replace((d / "old").c_str(), (d / "new").c_str()));
   EXPECT_EQ(errno, 0);
   EXPECT_EQ(readFile(d / "old"), "new");
   EXPECT_EQ(peerOutputTrimmed("stat -c %a " + shellQuote(d / "old")), "640");
   // A null name is reported as EFAULT instead of crashing.
   EXPECT_FALSE(File_Replace(nullptr, "x"));
   EXPECT_EQ(errno, EFAULT);
   // With the new file missing, the call already fails at the step that copies permissions.
   EXPECT_FALSE(File_Replace((d / "old").c_str(), (d / "gone").c_str()));
   EXPECT_NE(messages().find("Failed to duplicate file permissions"), std::string::npos);
}

} // namespace
