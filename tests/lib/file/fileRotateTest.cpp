// File_Rotate in both numbering forms, on a scratch directory.

#include "fileRotate.h"
#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A scratch directory is filled with a log and its numbered backups, rotated, and checked for the
// names and contents left. Where files hold their own old name as text, the contents show which
// file moved where. Without renumbering, the newest backup gets number 0 and the others shift up;
// with it, the new backup gets the number after the highest one and the oldest beyond the limit
// are deleted.
void writeFile(const std::string &path, const std::string &text)
{
   std::ofstream(path) << text;
}

std::string readFile(const std::string &path)
{
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// tr turns each newline into a space, so the expected texts end in one; LC_ALL=C keeps the order
// independent of the locale.
std::string listing(const ScratchDir &d)
{
   return peerOutputTrimmed("cd " + shellQuote(d.path()) +
                            " && ls -1 | LC_ALL=C sort | tr '\\n' ' '");
}

std::string rotate(const std::string &file, int keep, bool renumber)
{
   // A bogus start value: File_Rotate must set it to a heap string or null, or the lines below
   // would use an invalid pointer.
   char *newName = reinterpret_cast<char *>(1);
   File_Rotate(file.c_str(), keep, renumber, &newName);
   std::string r = newName == nullptr ? "(none)" : newName;
   free(newName);
   return r;
}

TEST(RotateTest, ShiftingKeepThree)
{
   ScratchDir d;
   for (const char *n : {"app.log", "app-0.log", "app-1.log", "app-2.log"}) {
      writeFile(d / n, n);
   }
   EXPECT_EQ(rotate(d / "app.log", 3, false), d / "app-0.log");
   // Keep 3 means numbers 0 to 2: the old app-2.log drops out and the rest move up by one.
   EXPECT_EQ(listing(d), "app-0.log app-1.log app-2.log ");
   EXPECT_EQ(readFile(d / "app-0.log"), "app.log");
   EXPECT_EQ(readFile(d / "app-1.log"), "app-0.log");
   EXPECT_EQ(readFile(d / "app-2.log"), "app-1.log");
}

TEST(RotateTest, ShiftingKeepZeroDeletes)
{
   ScratchDir d;
   writeFile(d / "app.log", "x");
   EXPECT_EQ(rotate(d / "app.log", 0, false), "(none)");
   EXPECT_EQ(listing(d), "");
}

TEST(RotateTest, ShiftingMissingFileStillShifts)
{
   ScratchDir d;
   writeFile(d / "app-0.log", "zero");
   // No new backup is made, yet 0 still moves to 1.
   EXPECT_EQ(rotate(d / "app.log", 3, false), "(none)");
   EXPECT_EQ(listing(d), "app-1.log ");
   EXPECT_EQ(readFile(d / "app-1.log"), "zero");
}

TEST(RotateTest, NegativeKeepDoesNothing)
{
   ScratchDir d;
   writeFile(d / "app.log", "x");
   EXPECT_EQ(rotate(d / "app.log", -1, false), "(none)");
   EXPECT_EQ(rotate(d / "app.log", -1, true), "(none)");
   EXPECT_EQ(listing(d), "app.log ");
}

TEST(RotateTest, ShiftingDoesNotFollowALinkedOldestBackup)
{
   ScratchDir d;
   writeFile(d / "precious", "keep me");
   // With keep 2 the oldest slot is app-1.log. Emptying it must remove the link itself; going
   // through it would destroy precious.
   ASSERT_EQ(symlink((d / "precious").c_str(), (d / "app-1.log").c_str()), 0);
   writeFile(d / "app.log", "x");
   rotate(d / "app.log", 2, false);
   EXPECT_EQ(readFile(d / "precious"), "keep me");
   EXPECT_EQ(listing(d), "app-0.log precious ");
}

TEST(RotateTest, RenumberingKeepTwo)
{
   ScratchDir d;
   for (const char *n : {"app.log", "app-3.log", "app-10.log"}) {
      writeFile(d / n, n);
   }
   // Backups are ordered by number, not as text: 10 is above 3, so the new one is 11, and keep 2
   // leaves 10 and 11.
   EXPECT_EQ(rotate(d / "app.log", 2, true), d / "app-11.log");
   EXPECT_EQ(listing(d), "app-10.log app-11.log ");
   EXPECT_EQ(readFile(d / "app-11.log"), "app.log");
}

TEST(RotateTest, RenumberingIgnoresForeignNames)
{
   ScratchDir d;
   // None of these counts as a backup: a leading zero, letters, another extension, a number beyond
   // 32 bits, no number, another stem. So numbering starts at 1, and keep 1 deletes none of them.
   for (const char *n : {"app.log", "app-01.log", "app-x.log", "app-5.txt", "app-2x.log",
                         "app-99999999999.log", "app-.log", "apple-4.log"}) {
      writeFile(d / n, n);
   }
   EXPECT_EQ(rotate(d / "app.log", 1, true), d / "app-1.log");
   EXPECT_EQ(listing(d), "app-.log app-01.log app-1.log app-2x.log app-5.txt "
                         "app-99999999999.log app-x.log apple-4.log ");
}

TEST(RotateTest, RenumberingCompactsAtTheTopNumber)
{
   ScratchDir d;
   // 4294967295 is the largest unsigned 32-bit number and has no successor, so the backups are
   // renumbered in order from 1: 7 becomes 1, the top one 2, the new one 3.
   for (const char *n : {"app.log", "app-4294967295.log", "app-7.log"}) {
      writeFile(d / n, n);
   }
   EXPECT_EQ(rotate(d / "app.log", 5, true), d / "app-3.log");
   EXPECT_EQ(listing(d), "app-1.log app-2.log app-3.log ");
   EXPECT_EQ(readFile(d / "app-1.log"), "app-7.log");
   EXPECT_EQ(readFile(d / "app-2.log"), "app-4294967295.log");
}

TEST(RotateTest, RelativeNameRenumbers)
{
   ScratchDir d;
   writeFile(d / "app.log", "x");
   // The working directory belongs to the whole process, so it is restored before the result is
   // checked.
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   ASSERT_EQ(chdir(d.path().c_str()), 0);
   std::string got = rotate("app.log", 3, true);
   ASSERT_EQ(chdir(cwd), 0);
   EXPECT_EQ(got, d / "app-1.log");
}

struct NameCase {
   const char *file; // relative to the scratch directory
   bool renumber;
   const char *expected;
};

// The number goes before the last dot of the final component, or at the end if that has no dot;
// the dot in a.b does not count.
const NameCase kNameCases[] = {
    {"data", false, "data-0"},
    {"data", true, "data-1"},
    {"a.b/log", false, "a.b/log-0"},
    {"a.b/log", true, "a.b/log-1"},
    {"a.b/x.tar.gz", false, "a.b/x.tar-0.gz"},
};

TEST(RotateTest, DotsOnlyCountInTheLastComponent)
{
   for (const NameCase &c : kNameCases) {
      SCOPED_TRACE(c.file);
      ScratchDir d;
      ASSERT_EQ(mkdir((d / "a.b").c_str(), 0700), 0);
      writeFile(d / c.file, "x");
      EXPECT_EQ(rotate(d / c.file, 2, c.renumber), d / c.expected);
      EXPECT_EQ(readFile(d / c.expected), "x");
   }
}

} // namespace
