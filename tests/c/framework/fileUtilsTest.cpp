// File helpers, path parts, the log file object and the per-user temp folder.

#include "FileUtils.h"
#include "logTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace FileUtils;

TEST(FileUtils, AttributesOfPathsUpTo254Characters)
{
   ScratchDir scratch;
   const std::string file = scratch / "f";
   WriteText(file, "x");
   EXPECT_TRUE(FileExists(file));
   EXPECT_TRUE(IsFile(file));
   EXPECT_FALSE(IsFolder(file));
   EXPECT_TRUE(IsFolder(scratch.Path()));
   EXPECT_FALSE(FileExists(scratch / "missing"));
   EXPECT_FALSE(GetFileAttributes(file.c_str(), file.size() + 1, 3));
   // Lengths with the NUL: 255 passes, 256 does not.
   std::string longPath = scratch.Path() + "/" + std::string(254 - scratch.Path().size() - 1, 'n');
   ASSERT_EQ(254u, longPath.size());
   WriteText(longPath, "x");
   EXPECT_TRUE(IsFile(longPath));
   longPath += "n";
   WriteText(longPath, "x");
   EXPECT_FALSE(FileExists(longPath));
}

TEST(FileUtils, PathParts)
{
   struct Parts {
      const char *path, *dir, *file, *base, *extension;
   };
   const Parts parts[] = {
       {"a/b/c", "a/b", "c", "c", ""},
       {"/x", "/", "x", "x", ""},
       {"C:/x", "C:/", "x", "x", ""},
       {"ab/x", "ab", "x", "x", ""},
       {"abc", ".", "abc", "abc", ""},
       {"a/", "a", "", "", ""},
       {"", ".", "", "", ""},
       {"dir/file.tar.gz", "dir", "file.tar.gz", "file.tar", "gz"},
       {"dir/.hidden", "dir", ".hidden", "", "hidden"},
       {"a.b/c", "a.b", "c", "c", ""},
       {"name.", ".", "name.", "name", ""},
   };
   for (const Parts &p : parts) {
      EXPECT_EQ(p.dir, GetDirName(std::string(p.path))) << p.path;
      EXPECT_EQ(p.file, GetFileName(std::string(p.path))) << p.path;
      EXPECT_EQ(p.base, GetBaseName(std::string(p.path))) << p.path;
      EXPECT_EQ(p.extension, GetExtension(std::string(p.path))) << p.path;
   }
   EXPECT_EQ(L"dir", GetDirName(std::wstring(L"dir/x.y")));
   EXPECT_EQ(L"y", GetExtension(std::wstring(L"dir/x.y")));
   EXPECT_EQ(u"x.y", GetFileName(std::u16string(u"dir/x.y")));
   EXPECT_EQ("a/b", CombinePath("a/", "b"));
   EXPECT_EQ("a/b", CombinePath("a", "b"));
   EXPECT_EQ("b", CombinePath("", "b"));
   EXPECT_EQ(L"a/b", CombinePath(std::wstring(L"a/"), std::wstring(L"b")));
   EXPECT_EQ(u"a/b", CombinePath(std::u16string(u"a"), std::u16string(u"b")));
   for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
            {"a\\b\\", "a/b"}, {"/", "/"}, {"a//", "a/"}, {"", ""}}) {
      NormalizePath(in);
      EXPECT_EQ(out, in);
   }
}

TEST(FileUtils, CreateReadAndDelete)
{
   ScratchDir scratch;
   const std::string file = scratch / "made";
   ASSERT_TRUE(CreateFile(file, false));
   struct stat st;
   ASSERT_EQ(0, stat(file.c_str(), &st));
   EXPECT_EQ(0640u, st.st_mode & 0777);
   WriteText(file, std::string(3000, 'z'));
   std::string content = "stale";
   EXPECT_TRUE(ReadFile(file, &content, true));
   EXPECT_EQ(std::string(3000, 'z'), content);
   EXPECT_TRUE(ReadFile(file, nullptr, false));
   EXPECT_FALSE(ReadFile(scratch / "missing", &content, false));
   EXPECT_TRUE(content.empty());
   uint64_t size = 0;
   EXPECT_TRUE(GetFileSize(file, &size));
   EXPECT_EQ(3000u, size);
   time_t modified = 0;
   EXPECT_TRUE(GetModificationTime(file, &modified));
   EXPECT_FALSE(GetModificationTime(file, nullptr));
   ASSERT_TRUE(CreateFile(file, true));
   EXPECT_TRUE(GetFileSize(file, &size));
   EXPECT_EQ(0u, size);
   uint64_t freeBytes = 0;
   EXPECT_TRUE(GetFreeSpace(scratch.Path(), &freeBytes));
   EXPECT_GT(freeBytes, 0u);

   int error = -1;
   EXPECT_TRUE(DeleteFile(file, &error));
   EXPECT_EQ(0, error);
   EXPECT_TRUE(DeleteFile(file, &error));
   EXPECT_EQ(ENOENT, error);
   ASSERT_TRUE(CreateFolder(scratch / "sub"));
   EXPECT_TRUE(CreateFolder(scratch / "sub"));
   ASSERT_EQ(0, stat((scratch / "sub").c_str(), &st));
   EXPECT_EQ(0700u, st.st_mode & 0777);
   WriteText(scratch / "sub/inside", "x");
   EXPECT_FALSE(DeleteFolder(scratch / "sub", &error));
   EXPECT_EQ(ENOTEMPTY, error);
   EXPECT_TRUE(DeleteFile(scratch / "sub/inside", nullptr));
   EXPECT_TRUE(DeleteFolder(scratch / "sub", &error));
   EXPECT_FALSE(CreateFolder(scratch / "no/such"));
}

TEST(FileUtils, VMFileOpensOnlyExistingFiles)
{
   ScratchDir scratch;
   VMFile file;
   EXPECT_FALSE(file.Open("a", false));
   EXPECT_FALSE(file.SetAbsPath(""));
   std::string path;
   EXPECT_FALSE(file.GetAbsPath(path));
   EXPECT_EQ("", file.GetFileName());
   ASSERT_TRUE(file.SetAbsPath(scratch / "log.txt"));
   EXPECT_FALSE(file.Open("a", false));
   EXPECT_FALSE(file.Exists());
   EXPECT_FALSE(file.Write("x"));
   WriteText(scratch / "log.txt", "12345");
   ASSERT_TRUE(file.Open("a", false));
   EXPECT_TRUE(file.Write("678"));
   EXPECT_TRUE(file.Flush());
   uint64_t size = 0;
   ASSERT_TRUE(file.GetSize(&size));
   EXPECT_EQ(8u, size);
   EXPECT_EQ("txt", file.GetExtension());
   EXPECT_EQ("log", file.GetBaseName());
   EXPECT_EQ(scratch.Path(), file.GetDirName());
   EXPECT_TRUE(file.Close());
   EXPECT_EQ("12345678", ReadText(scratch / "log.txt"));
   EXPECT_TRUE(file.Delete());
   EXPECT_FALSE(file.Exists());
}

class TempFolder : public ::testing::Test {
 protected:
   void SetUp() override
   {
      unsetenv("TMPDIR");
      unsetenv("TEMP");
      setenv("TMP", scratch_.Path().c_str(), 1);
      setenv("USER", "bob", 1);
   }
   ScratchDir scratch_;
};

TEST_F(TempFolder, IsMadeOwnerOnlyUnderTheFirstTempVariable)
{
   std::string path;
   ASSERT_TRUE(GetVelkorUserTempPath(path));
   EXPECT_EQ(scratch_ / "velkor-bob", path);
   struct stat st;
   ASSERT_EQ(0, lstat(path.c_str(), &st));
   EXPECT_EQ(0700u, st.st_mode & 0777);
   chmod(path.c_str(), 0755);
   ASSERT_TRUE(GetVelkorUserTempPath(path));
   ASSERT_EQ(0, lstat(path.c_str(), &st));
   EXPECT_EQ(0700u, st.st_mode & 0777);
   unsetenv("USER");
   ASSERT_TRUE(GetVelkorUserTempPath(path));
   EXPECT_EQ(scratch_ / "velkor-default", path);
   std::string other;
   EXPECT_FALSE(GetAlternateLogFolder(other));
}

TEST_F(TempFolder, FolderOfAnotherUserOrALinkIsRefused)
{
   const std::string folder = scratch_ / "velkor-bob";
   ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
   ASSERT_EQ(0, chown(folder.c_str(), 12345, 12345));
   std::string path = "kept";
   EXPECT_FALSE(GetVelkorUserTempPath(path));
   EXPECT_EQ("kept", path);
   ASSERT_EQ(0, rmdir(folder.c_str()));
   // A link to a folder the caller owns elsewhere.
   const std::string elsewhere = scratch_ / "elsewhere";
   ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
   ASSERT_EQ(0, symlink(elsewhere.c_str(), folder.c_str()));
   EXPECT_FALSE(GetVelkorUserTempPath(path));
   struct stat st;
   ASSERT_EQ(0, stat(elsewhere.c_str(), &st));
   EXPECT_EQ(0755u, st.st_mode & 0777);
   ASSERT_EQ(0, unlink(folder.c_str()));
   WriteText(folder, "a file");
   EXPECT_FALSE(GetVelkorUserTempPath(path));
}

} // namespace
