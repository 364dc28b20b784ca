// Path names: splitting, joining, full paths, extensions, search paths and sub-paths.

#include "file.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Path functions run on fixed strings, and on a scratch directory where the answer depends on what
// exists. They hand back heap strings that the caller must free, so results pass through a helper
// that copies and frees them and turns null into a placeholder text, which lets a missing result
// be compared like any other.
std::string take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

// Shared by two tables; in the one for File_GetParent, dir holds the expected parent and base is
// null and unread.
struct PathNameCase {
   const char *path;
   const char *dir;
   const char *base;
};

// The split is at the last slash, and the whole run of slashes before the name is dropped: /a/b//c
// gives /a/b and c. Both c and /c give an empty directory.
TEST(FilePathTest, GetPathNameTable)
{
   const PathNameCase cases[] = {
       {"/a/b//c", "/a/b", "c"}, {"c", "", "c"},    {"/c", "", "c"},
       {"/a/b/", "/a/b", ""},    {"a/b", "a", "b"}, {"", "", ""},
   };
   for (const auto &c : cases) {
      char *dir;
      char *base;
      File_GetPathName(c.path, &dir, &base);
      EXPECT_EQ(take(dir), c.dir) << c.path;
      EXPECT_EQ(take(base), c.base) << c.path;
   }
}

TEST(FilePathTest, SplitNameStripAndJoin)
{
   char *vol;
   char *dir;
   char *base;
   File_SplitName("/a/b/c", &vol, &dir, &base);
   EXPECT_EQ(take(vol), "");
   // Here the directory keeps its closing slash, unlike the result of File_GetPathName.
   EXPECT_EQ(take(dir), "/a/b/");
   EXPECT_EQ(take(base), "c");

   EXPECT_EQ(take(File_StripSlashes("/a/b///")), "/a/b");
   EXPECT_EQ(take(File_StripSlashes("/")), "");
   EXPECT_EQ(take(File_StripSlashes("/a/b")), "/a/b");
   EXPECT_EQ(take(File_PathJoin("/a/", "/b")), "/a/b");
   EXPECT_EQ(take(File_PathJoin("/", "b")), "/b");
   EXPECT_EQ(take(File_PathJoin("", "x")), "/x");
   EXPECT_EQ(take(File_StripFwdSlashes("//a///b/")), "/a/b/");
   EXPECT_TRUE(File_IsFullPath("/x"));
   EXPECT_FALSE(File_IsFullPath("x"));
   EXPECT_FALSE(File_IsFullPath(nullptr));
}

TEST(FilePathTest, FullPathKeepsUnresolvedRest)
{
   ScratchDir scratch;
   char *real = realpath(scratch.path().c_str(), nullptr);
   std::string base = real;
   free(real);
   ASSERT_EQ(chdir(scratch.path().c_str()), 0);
   // x does not exist, so x/.. cannot be resolved and stays in the text; once d exists below,
   // d/../d collapses to d.
   EXPECT_EQ(take(File_FullPath("x/../y")), base + "/x/../y");
   EXPECT_EQ(take(File_FullPath(nullptr)), base);
   mkdir((base + "/d").c_str(), 0700);
   EXPECT_EQ(take(File_FullPath("d/../d")), base + "/d");
}

TEST(FilePathTest, GetParent)
{
   const PathNameCase cases[] = {
       {"/", "/", nullptr},      {"/a", "/", nullptr},  {"/a/b", "/a", nullptr},
       {"/a/b/", "/a", nullptr}, {"rel", "/", nullptr}, {"/a/b/c/", "/a/b", nullptr},
       {"/a/", "/", nullptr},
   };
   for (const auto &c : cases) {
      // File_GetParent changes the string through the pointer, so it gets a heap copy, and take
      // frees whatever p points to afterwards.
      char *p = strdup(c.path);
      bool wasRoot = File_GetParent(&p);
      EXPECT_EQ(wasRoot, std::string(c.path) == "/");
      EXPECT_EQ(take(p), c.dir) << c.path;
   }
}

TEST(FilePathTest, Extensions)
{
   // The number counts the extensions listed after it. With 0, whatever extension is there is
   // replaced; otherwise only a listed one is, and a name ending in another gets the new one
   // appended: .cfg does not match f.txt, giving f.txt.log.
   EXPECT_EQ(take(File_ReplaceExtension("/d/f.txt", ".log", 0)), "/d/f.log");
   EXPECT_EQ(take(File_ReplaceExtension("/d/f.txt", ".log", 1, ".cfg")), "/d/f.txt.log");
   EXPECT_EQ(take(File_ReplaceExtension("/d/f.txt", ".log", 2, ".cfg", ".txt")), "/d/f.log");
   EXPECT_EQ(take(File_ReplaceExtension("/d.x/f", ".log", 0)), "/d.x/f.log");
   EXPECT_EQ(take(File_RemoveExtension("/d.x/f")), "/d.x/f");
   EXPECT_EQ(take(File_RemoveExtension("/d/f.a.b")), "/d/f.a");
}

TEST(FilePathTest, PrefixMapAndSearchPathLists)
{
   const char *olds[] = {"/a/b/", "/x"};
   const char *news[] = {"/n", "/y/"};
   // Slashes at the end of either prefix do not matter, but a match must end at a component: /a/b/
   // maps /a/b/c and not /a/bc.
   EXPECT_EQ(take(File_MapPathPrefix("/a/b/c", olds, news, 2)), "/n/c");
   EXPECT_EQ(take(File_MapPathPrefix("/a/bc", olds, news, 2)), "<null>");
   EXPECT_EQ(take(File_MapPathPrefix("/x", olds, news, 2)), "/y");
   // An entry already in the list is moved to the front, not doubled, and is compared whole: b
   // does not match bb.
   EXPECT_EQ(take(File_PrependToPath("a;b;c", "b")), "b;a;c");
   EXPECT_EQ(take(File_PrependToPath("a;b", "b")), "b;a");
   EXPECT_EQ(take(File_PrependToPath("a;bb", "b")), "b;a;bb");
}

TEST(FilePathTest, SubPathNeedsAComponentBoundary)
{
   EXPECT_FALSE(File_IsSubPathOf("/a/b", "/a/bc"));
   EXPECT_TRUE(File_IsSubPathOf("/a/b", "/a/b/c"));
   EXPECT_TRUE(File_IsSubPathOf("/a/b", "/a/b"));
   EXPECT_TRUE(File_IsSubPathOf("/", "/a"));
   EXPECT_FALSE(File_IsSubPathOf("/a/b/c", "/a/b"));
}

TEST(FilePathTest, FindFileInSearchPath)
{
   ScratchDir scratch;
   mkdir((scratch / "sub").c_str(), 0700);
   close(open((scratch / "sub/f").c_str(), O_CREAT | O_WRONLY, 0600));
   char *result = nullptr;
   // The empty entry and nope yield no f; the relative sub is taken below the directory given as
   // third argument.
   EXPECT_TRUE(File_FindFileInSearchPath("f", ";nope;sub", scratch.path().c_str(), &result));
   char *real = realpath((scratch / "sub/f").c_str(), nullptr);
   EXPECT_EQ(take(result), real);
   free(real);
   EXPECT_FALSE(File_FindFileInSearchPath("g", "sub", scratch.path().c_str(), nullptr));
   // The name is not cut down to f, or sub/f would match.
   EXPECT_FALSE(File_FindFileInSearchPath("x/f", "sub", scratch.path().c_str(), nullptr));
}

TEST(FilePathTest, ContainSymLink)
{
   ScratchDir scratch;
   mkdir((scratch / "d").c_str(), 0700);
   ASSERT_EQ(symlink((scratch / "d").c_str(), (scratch / "l").c_str()), 0);
   // A link in the middle of the path counts, even though x does not exist.
   EXPECT_TRUE(File_ContainSymLink((scratch / "l/x").c_str()));
   EXPECT_FALSE(File_ContainSymLink((scratch / "d/x").c_str()));
}

} // namespace
