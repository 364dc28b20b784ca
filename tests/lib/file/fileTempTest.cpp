// Private temporary directories and temporary names, checked against stat(1). Every test points
// TMPDIR at its own scratch root; the cases that need another user switch the effective uid.

#include "fileTemp.h"
#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Directories and files made by the temporary-name functions are checked for name, owner and mode.
// The fixture points TMPDIR at a scratch root open to all users; tests plant entries there under
// velkor- plus the user's name to see which are reused and which are passed over for a sibling
// with a suffix. Tests that act as another user call seteuid and go back to root afterwards, so
// they must start as root. The MakeTemp tests supply callbacks that build a name from a number the
// library picks.
constexpr uid_t kNobodyUid = 65534;
constexpr uid_t kUnlistedUid = 54321; // no password-database entry

// stat does not follow links by default, so for a planted link it describes the link itself.
std::string statOf(const std::string &path, const char *fmt)
{
   return peerOutputTrimmed(std::string("stat -c '") + fmt + "' " + shellQuote(path));
}

std::string takeString(char *s)
{
   std::string r = s == nullptr ? "" : s;
   free(s);
   return r;
}

class SafeTmpDirTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_EQ(geteuid(), 0u) << "needs root to plant other users' directories";
      // Like /tmp: other users may create entries, which the tests that switch user need, and the
      // sticky bit keeps them from removing what they do not own.
      ASSERT_EQ(chmod(root.path().c_str(), 01777), 0);
      setenv("TMPDIR", root.path().c_str(), 1);
   }
   void TearDown() override
   {
      // A failed ASSERT leaves a test at once, perhaps still as another user; root must be back
      // before the fixture's scratch directory is destroyed.
      if (geteuid() != 0) {
         ASSERT_EQ(seteuid(0), 0);
      }
   }
   std::string plain() const { return root / "velkor-root"; }

   ScratchDir root;
};

struct Planted {
   const char *what;
   mode_t mode;
   uid_t owner;
   bool symlink; // velkor-root is a link to such a directory
   bool acceptable;
};

// Only a real directory owned by the caller with mode 0700 passes; set-group-ID is the one extra
// bit allowed.
const Planted kPlanted[] = {
    {"mode 0700", 0700, 0, false, true},
    {"set-group-ID 02700", 02700, 0, false, true},
    {"mode 0755", 0755, 0, false, false},
    {"mode 0770", 0770, 0, false, false},
    {"sticky 01700", 01700, 0, false, false},
    {"set-user-ID 04700", 04700, 0, false, false},
    {"another user's 0700", 0700, kNobodyUid, false, false},
    {"link to an acceptable directory", 0700, 0, true, false},
};

class PlantedTest : public SafeTmpDirTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedTest, UserDirectory)
{
   const Planted &p = GetParam();
   {
      std::string target = p.symlink ? root / "elsewhere" : plain();
      ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
      // The mode given to mkdir is cut by the umask, so chmod sets the exact bits.
      ASSERT_EQ(chmod(target.c_str(), p.mode), 0);
      ASSERT_EQ(chown(target.c_str(), p.owner, 0), 0);
      if (p.symlink) {
         ASSERT_EQ(symlink(target.c_str(), plain().c_str()), 0);
      }
      // Taken before the call, to show later that a rejected entry was not replaced by a new one.
      std::string inode = statOf(plain(), "%i");

      std::string got = takeString(File_GetSafeTmpDir(false));
      ASSERT_FALSE(got.empty());
      if (p.acceptable) {
         EXPECT_EQ(got, plain());
      } else {
         // rfind from position 0 can only match at the start, so this tests for a prefix.
         EXPECT_EQ(got.rfind(plain() + "-", 0), 0u) << got;
         EXPECT_EQ(statOf(got, "%a %U"), "700 root");
         // The unsafe entry is left as it was.
         EXPECT_EQ(statOf(plain(), "%i"), inode);
      }
   }
}

// gtest allows only letters, digits and underscores in case names, so "mode 0700" becomes
// mode_0700. The cast is needed because isalnum is undefined for negative values other than EOF.
INSTANTIATE_TEST_SUITE_P(Cases, PlantedTest, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted> &param) {
                            std::string n;
                            for (const char *c = param.param.what; *c != '\0'; c++) {
                               n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                            }
                            return n;
                         });

TEST_F(SafeTmpDirTest, CreatesThePlainNameAndCachesIt)
{
   std::string first = takeString(File_GetSafeTmpDir(false));
   EXPECT_EQ(first, plain());
   EXPECT_EQ(statOf(first, "%a %U %F"), "700 root directory");
   EXPECT_EQ(takeString(File_GetSafeTmpDir(false)), first);
   // Removed behind its back: made again.
   ASSERT_EQ(rmdir(first.c_str()), 0);
   EXPECT_EQ(takeString(File_GetSafeTmpDir(false)), first);
   EXPECT_EQ(statOf(first, "%a"), "700");
}

TEST_F(SafeTmpDirTest, ReusesAnExistingSafeSibling)
{
   ASSERT_EQ(mkdir(plain().c_str(), 0755), 0);
   ASSERT_EQ(chmod(plain().c_str(), 0755), 0);
   std::string wrongOwner = plain() + "-1";
   std::string good = plain() + "-2";
   ASSERT_EQ(mkdir(wrongOwner.c_str(), 0700), 0);
   ASSERT_EQ(chown(wrongOwner.c_str(), kNobodyUid, kNobodyUid), 0);
   ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
   // The plain name is too open and -1 has the wrong owner, so the search must go on to -2 and
   // reuse it instead of making another.
   EXPECT_EQ(takeString(File_GetSafeTmpDir(false)), good);
}

TEST_F(SafeTmpDirTest, UserWithoutNameAndUserChange)
{
   std::string asRoot = takeString(File_GetSafeTmpDir(false));
   EXPECT_EQ(asRoot, plain());
   ASSERT_EQ(seteuid(kUnlistedUid), 0);
   // A user without a name gets uid_ and the number. The switch also shows that a remembered
   // directory is not handed to a different user.
   std::string asOther = takeString(File_GetSafeTmpDir(false));
   EXPECT_EQ(asOther, root / "velkor-uid_54321");
   ASSERT_EQ(seteuid(0), 0);
   EXPECT_EQ(statOf(asOther, "%a %u"), "700 54321");
   EXPECT_EQ(takeString(File_GetSafeTmpDir(false)), asRoot);
}

TEST_F(SafeTmpDirTest, OtherUsersPlantedDirectoryIsNotTaken)
{
   // Someone else (root here) planted a 0700 directory under nobody's name.
   std::string planted = root / "velkor-nobody";
   ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
   ASSERT_EQ(seteuid(kNobodyUid), 0);
   std::string got = takeString(File_GetSafeTmpDir(false));
   ASSERT_EQ(seteuid(0), 0);
   EXPECT_EQ(got.rfind(planted + "-", 0), 0u) << got;
   EXPECT_EQ(statOf(got, "%a %U"), "700 nobody");
}

TEST_F(SafeTmpDirTest, PerProcessDirectory)
{
   std::string got = takeString(File_GetSafeRandomTmpDir(false));
   std::string prefix = plain() + "_" + std::to_string(getpid()) + "-";
   EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
   EXPECT_EQ(statOf(got, "%a %U"), "700 root");
   // A second call in the same process gives the same directory, and the per-user one below stays
   // separate from it.
   EXPECT_EQ(takeString(File_GetSafeRandomTmpDir(false)), got);
   EXPECT_EQ(takeString(File_GetSafeTmpDir(false)), plain());
}

TEST_F(SafeTmpDirTest, UnwritableTmpdirIsSkipped)
{
   std::string ro = root / "ro";
   ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
   setenv("TMPDIR", ro.c_str(), 1);
   // Root may write to a 0555 directory all the same, so the check only means something as another
   // user.
   ASSERT_EQ(seteuid(kNobodyUid), 0);
   std::string got = takeString(FileGetTmpDir(false));
   ASSERT_EQ(seteuid(0), 0);
   EXPECT_EQ(got, "/tmp");
}

TEST(AcceptableSafeTmpDirTest, MissingParentFails)
{
   ScratchDir d;
   EXPECT_FALSE(FileAcceptableSafeTmpDir((d / "no/such").c_str(), 0));
   EXPECT_EQ(errno, ENOENT);
}

// Name callbacks return a heap string, hence the strdup of a constant name.
char *fixedName(uint32_t, void *data)
{
   return strdup(static_cast<const char *>(data));
}

// Numbers below 8 map to a name that the test has already given to a directory, so the caller has
// to ask again with another number; data points to the call counter.
char *countingName(uint32_t number, void *data)
{
   ++*static_cast<int *>(data);
   return strdup(number < 8 ? "taken" : ("n" + std::to_string(number)).c_str());
}

TEST(MakeTempTest, FilesGetOddNumbersAndMode0600)
{
   ScratchDir d;
   for (int i = 0; i < 20; i++) {
      char *path = nullptr;
      int fd = File_MakeTempEx(d.path().c_str(), "t", &path);
      ASSERT_GE(fd, 0);
      close(fd);
      std::string p = takeString(path);
      ASSERT_EQ(p.rfind(d / "t", 0), 0u);
      unsigned long n = strtoul(p.c_str() + (d / "t").size(), nullptr, 10);
      // Files get odd numbers and directories even ones, so the two cannot collide under one
      // prefix.
      EXPECT_EQ(n % 2, 1u) << p;
      EXPECT_EQ(statOf(p, "%a %F"), "600 regular empty file");
   }
}

TEST(MakeTempTest, DirectoriesGetEvenNumbers)
{
   ScratchDir d;
   char *path = nullptr;
   // Passed through the void pointer, because a lambda used as a plain function pointer cannot
   // capture.
   char prefix[] = "d";
   ASSERT_EQ(File_MakeTempEx2(
                 d.path().c_str(), false,
                 [](uint32_t n, void *p) {
                    return strdup((static_cast<char *>(p) + std::to_string(n)).c_str());
                 },
                 prefix, &path),
             0);
   std::string p = takeString(path);
   EXPECT_EQ(strtoul(p.c_str() + (d / "d").size(), nullptr, 10) % 2, 0u);
   EXPECT_EQ(statOf(p, "%a %F"), "700 directory");
}

TEST(MakeTempTest, ExistingNamesAreSkipped)
{
   ScratchDir d;
   ASSERT_EQ(mkdir((d / "taken").c_str(), 0700), 0);
   int calls = 0;
   char *path = nullptr;
   int fd = File_MakeTempEx2(d.path().c_str(), true, countingName, &calls, &path);
   ASSERT_GE(fd, 0);
   close(fd);
   std::string p = takeString(path);
   EXPECT_NE(p, d / "taken");
   EXPECT_GE(calls, 1);
}

TEST(MakeTempTest, Errors)
{
   // A bogus start value shows that failure sets the path to null.
   char *path = reinterpret_cast<char *>(1);
   char name[] = "x";
   EXPECT_EQ(File_MakeTempEx2(nullptr, true, fixedName, name, &path), -1);
   EXPECT_EQ(errno, EFAULT);
   EXPECT_EQ(path, nullptr);
   EXPECT_EQ(File_MakeTempEx2("/", true, nullptr, name, &path), -1);
   EXPECT_EQ(errno, EFAULT);

   ScratchDir d;
   // Others may enter but not create entries, which gives EACCES below.
   ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
   ASSERT_EQ(seteuid(kNobodyUid), 0);
   int fd = File_MakeTempEx(d.path().c_str(), "t", &path);
   // Saved at once, as seteuid may change errno.
   int err = errno;
   ASSERT_EQ(seteuid(0), 0);
   EXPECT_EQ(fd, -1);
   EXPECT_EQ(err, EACCES);
   EXPECT_EQ(path, nullptr);
}

TEST_F(SafeTmpDirTest, MakeSafeTempForms)
{
   char *path = nullptr;
   // An absolute path serves as the prefix as it stands. Null and a bare tag go into the per-user
   // directory instead, with names starting with velkor and tag.
   int fd = File_MakeSafeTemp((root / "probe").c_str(), &path);
   ASSERT_GE(fd, 0);
   close(fd);
   std::string p = takeString(path);
   EXPECT_EQ(p.rfind(root / "probe", 0), 0u);
   EXPECT_EQ(strtoul(p.c_str() + (root / "probe").size(), nullptr, 10) % 2, 1u);
   EXPECT_EQ(statOf(p, "%a"), "600");

   fd = File_MakeSafeTemp(nullptr, &path);
   ASSERT_GE(fd, 0);
   close(fd);
   EXPECT_EQ(takeString(path).rfind(plain() + "/velkor", 0), 0u);

   fd = File_MakeSafeTemp("tag", &path);
   ASSERT_GE(fd, 0);
   close(fd);
   EXPECT_EQ(takeString(path).rfind(plain() + "/tag", 0), 0u);
}

TEST_F(SafeTmpDirTest, SafeSubdirectories)
{
   std::string dir = takeString(File_MakeSafeTempDir(nullptr));
   EXPECT_EQ(dir.rfind(plain() + "/safeDir", 0), 0u) << dir;
   EXPECT_EQ(statOf(dir, "%a %F"), "700 directory");

   std::string sub = takeString(File_MakeSafeTempSubdir(dir.c_str(), "inner"));
   EXPECT_EQ(sub, dir + "/inner");
   // Asking again for the same name returns the existing directory, as its mode is still 0700.
   EXPECT_EQ(takeString(File_MakeSafeTempSubdir(dir.c_str(), "inner")), sub);

   ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
   // With mode 0755 the existing directory is refused, not repaired, and it is refused as a parent
   // too; a missing parent is not created.
   EXPECT_EQ(File_MakeSafeTempSubdir(dir.c_str(), "inner"), nullptr);
   EXPECT_EQ(File_MakeSafeTempSubdir(sub.c_str(), "x"), nullptr);
   EXPECT_EQ(File_MakeSafeTempSubdir((root / "missing").c_str(), "x"), nullptr);
   EXPECT_NE(access((root / "missing").c_str(), F_OK), 0);
}

} // namespace
