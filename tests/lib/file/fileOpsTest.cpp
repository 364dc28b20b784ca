// Attributes, deletion, directory creation and removal, listing and walks on a real file system.

#include "file.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Small trees are built in a fresh ScratchDir, handed to the file functions, and the results
// compared with what the disk then holds. One helper makes empty files; the other lists a
// directory, frees what the library allocated and sorts the names, since directory order is
// unspecified. Failure is reported in three ways that the assertions keep apart: an errno value as
// the result, false with errno set, or -1.
void touch(const std::string &path)
{
   close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
}

// A failed call returns -1, so the loop is skipped and the result is empty, just as for an empty
// directory; a test that must tell the two apart calls File_ListDirectory itself.
std::vector<std::string> listing(const std::string &dir)
{
   char **names = nullptr;
   int n = File_ListDirectory(dir.c_str(), &names);
   std::vector<std::string> out;
   for (int i = 0; i < n; i++) {
      out.emplace_back(names[i]);
      free(names[i]);
   }
   free(names);
   std::sort(out.begin(), out.end());
   return out;
}

TEST(FileOpsTest, AttributesAndKinds)
{
   ScratchDir scratch;
   std::string f = scratch / "f";
   touch(f);
   FileAttributesRecord rec;
   ASSERT_EQ(FileAttributes(f.c_str(), &rec), 0);
   EXPECT_EQ(rec.kind, FILE_KIND_REGULAR);
   EXPECT_EQ(rec.mode & 0777, 0600u);
   EXPECT_TRUE(File_IsFile(f.c_str()));
   EXPECT_TRUE(File_IsDirectory(scratch.path().c_str()));
   EXPECT_TRUE(File_IsCharDevice("/dev/null"));
   EXPECT_EQ(FileAttributes((scratch / "none").c_str(), nullptr), ENOENT);
   EXPECT_TRUE(File_Exists(f.c_str()));
   EXPECT_FALSE(File_Exists((scratch / "none").c_str()));
   EXPECT_TRUE(File_SetFilePermissions(f.c_str(), 0640));
   int mode = 0;
   EXPECT_TRUE(File_GetFilePermissions(f.c_str(), &mode));
   EXPECT_EQ(mode & 0777, 0640);
   EXPECT_TRUE(FileIsWritableDir(scratch.path().c_str()));
   EXPECT_FALSE(FileIsWritableDir(f.c_str()));
}

TEST(FileOpsTest, TimesRoundTrip)
{
   ScratchDir scratch;
   std::string f = scratch / "f";
   touch(f);
   // 2020-01-01 00:00:00 UTC in NT ticks.
   const int64_t nt = (1577836800LL * 10000000LL) + 116444736000000000LL;
   ASSERT_TRUE(File_SetTimes(f.c_str(), 0, nt, nt, 0));
   // Times go in as ticks of 100 ns and this getter answers in Unix seconds, so 132223104000000000
   // must come back as 1577836800.
   EXPECT_EQ(File_GetModTime(f.c_str()), 1577836800);
   int64_t c, a, w, ch;
   ASSERT_TRUE(File_GetTimes(f.c_str(), &c, &a, &w, &ch));
   EXPECT_EQ(c, -1);
   EXPECT_EQ(a, nt);
   EXPECT_EQ(w, nt);
   EXPECT_FALSE(File_GetTimes((scratch / "none").c_str(), &c, &a, &w, &ch));
   // The variable still held nt from the call before, so -1 proves that a failed call overwrites
   // its outputs.
   EXPECT_EQ(a, -1);
}

TEST(FileOpsTest, DeletionFollowsOrNotLinks)
{
   ScratchDir scratch;
   std::string target = scratch / "t";
   std::string link = scratch / "l";
   touch(target);
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
   EXPECT_EQ(File_UnlinkNoFollow(link.c_str()), 0);
   EXPECT_TRUE(File_Exists(target.c_str()));

   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
   // Unlike File_UnlinkNoFollow above, this goes through the link: the target is deleted and the
   // link stays behind.
   EXPECT_EQ(File_Unlink(link.c_str()), 0);
   EXPECT_FALSE(File_Exists(target.c_str()));
   // The target is gone: the dangling link itself is removed next.
   EXPECT_EQ(File_Unlink(link.c_str()), 0);
   EXPECT_FALSE(File_IsSymLink(link.c_str()));
   EXPECT_EQ(File_Unlink(link.c_str()), ENOENT);
   // An absent file is success here, while File_Unlink returned ENOENT for the same path.
   EXPECT_EQ(File_UnlinkIfExists(link.c_str()), 0);
   EXPECT_EQ(File_UnlinkDelayed(link.c_str()), -1);
   EXPECT_EQ(FileDeletion(nullptr, false), EFAULT);
}

TEST(FileOpsTest, DirectoryHierarchy)
{
   ScratchDir scratch;
   char *top = nullptr;
   std::string deep = scratch / "a/b/c";
   // The second argument receives the highest directory the call had to make: for a/b/c in an
   // empty scratch directory that is a, not c.
   ASSERT_TRUE(File_CreateDirectoryHierarchy(deep.c_str(), &top));
   EXPECT_EQ(std::string(top), scratch / "a");
   free(top);
   // The pointer dangles after the free, so the null below shows that it is written even when
   // nothing is created.
   EXPECT_TRUE(File_CreateDirectoryHierarchy(deep.c_str(), &top));
   EXPECT_EQ(top, nullptr);

   touch(scratch / "t");
   // Cleared so that ENOTDIR can only come from the call, which meets the regular file t in the
   // middle of the path.
   errno = 0;
   EXPECT_FALSE(File_CreateDirectoryHierarchy((scratch / "t/x/y").c_str(), nullptr));
   EXPECT_EQ(errno, ENOTDIR);
   EXPECT_TRUE(File_EnsureDirectory((scratch / "a").c_str()));
   EXPECT_FALSE(File_EnsureDirectory((scratch / "t").c_str()));
   EXPECT_EQ(errno, ENOTDIR);
   EXPECT_EQ(FileCreateDirectory(nullptr, 0700), EFAULT);
}

TEST(FileOpsTest, ListingAndTreeRemoval)
{
   ScratchDir scratch;
   std::string d = scratch / "d";
   ASSERT_TRUE(File_CreateDirectory(d.c_str()));
   // A bogus start value shows that an empty directory sets the array to null instead of leaving
   // it untouched.
   char **names = reinterpret_cast<char **>(1);
   EXPECT_EQ(File_ListDirectory(d.c_str(), &names), 0);
   EXPECT_EQ(names, nullptr);
   EXPECT_TRUE(File_IsEmptyDirectory(d.c_str()));
   EXPECT_EQ(File_ListDirectory((scratch / "none").c_str(), nullptr), -1);

   touch(d + "/a");
   ASSERT_TRUE(File_CreateDirectoryHierarchy((d + "/s/t").c_str(), nullptr));
   touch(d + "/s/t/f");
   ASSERT_EQ(symlink("/etc/hostname", (d + "/l").c_str()), 0);
   EXPECT_EQ(listing(d), (std::vector<std::string>{"a", "l", "s"}));
   EXPECT_TRUE(File_DeleteDirectoryContent(d.c_str()));
   EXPECT_TRUE(File_IsDirectory(d.c_str()));
   EXPECT_TRUE(listing(d).empty());
   EXPECT_TRUE(File_DeleteDirectoryTree(d.c_str()));
   EXPECT_FALSE(File_Exists(d.c_str()));
   EXPECT_TRUE(File_DeleteDirectoryTree(d.c_str()));
}

TEST(FileOpsTest, ContentRemovalGoesOnPastFailures)
{
   if (geteuid() == 0) {
      GTEST_SKIP() << "root ignores directory permissions";
   }
   ScratchDir scratch;
   std::string d = scratch / "d";
   ASSERT_TRUE(File_CreateDirectoryHierarchy((d + "/ro").c_str(), nullptr));
   touch(d + "/ro/f");
   touch(d + "/x");
   // Without write permission on ro its entry f cannot be unlinked, so ro survives; x must go all
   // the same, whichever of the two is visited first.
   chmod((d + "/ro").c_str(), 0500);
   EXPECT_FALSE(File_DeleteDirectoryContent(d.c_str()));
   EXPECT_EQ(listing(d), (std::vector<std::string>{"ro"}));
}

// The bytes FF and FE never occur in valid UTF-8. Both bad names turn into the same text of three
// U+FFFD characters and are reported once, so three files give two names.
TEST(FileOpsTest, UnconvertibleNamesListOnce)
{
   ScratchDir scratch;
   touch(scratch / "\xff\xfe");
   touch(scratch / "\xfe\xff");
   touch(scratch / "ok");
   auto names = listing(scratch.path());
   ASSERT_EQ(names.size(), 2u);
   EXPECT_EQ(names[0], "ok");
   EXPECT_EQ(names[1], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(FileOpsTest, RenameAndExpandCheckDir)
{
   ScratchDir scratch;
   touch(scratch / "a");
   EXPECT_EQ(File_Rename((scratch / "a").c_str(), (scratch / "b").c_str()), 0);
   EXPECT_EQ(File_Rename((scratch / "a").c_str(), (scratch / "b").c_str()), ENOENT);
   std::string dirSpec = scratch.path() + "/";
   char *dir = File_ExpandAndCheckDir(dirSpec.c_str());
   ASSERT_NE(dir, nullptr);
   EXPECT_EQ(std::string(dir), scratch.path());
   free(dir);
   EXPECT_EQ(File_ExpandAndCheckDir((scratch / "b").c_str()), nullptr);
}

} // namespace
