// File-system queries against df(1), findmnt(8) and stat(1); the mount-table walk on fixture
// tables with chains of bind mounts.

#include "fileSystemQuery.h"
#include "fileMountTable.h"
#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sizes, space, identity and devices are checked against what the system's own tools report for
// the same path, so df, findmnt and stat must be present, and one test needs root to switch its
// effective user. The mount-table tests need no real mounts: a fixture writes a table whose mount
// points lie in the scratch directory and passes its path to blockDeviceFromTable. Heap strings go
// through takeString, which frees them and turns null into a comparable text.
constexpr uint64_t kTiB = 1ull << 40;

void writeFile(const std::string &path, const std::string &text)
{
   std::ofstream(path, std::ios::binary) << text;
}

std::string takeString(char *s)
{
   std::string r = s == nullptr ? "(null)" : s;
   free(s);
   return r;
}

TEST(FileSizeTest, SizesAgainstStat)
{
   ScratchDir d;
   writeFile(d / "ten", "0123456789");
   EXPECT_EQ(File_GetSize((d / "ten").c_str()), 10);
   EXPECT_EQ(File_GetSizeByPath((d / "ten").c_str()), 10);
   // For a directory the size is that of its own inode as stat gives it, not the sum of its
   // contents.
   EXPECT_EQ(std::to_string(File_GetSizeByPath(d.path().c_str())),
             peerOutputTrimmed("stat -c %s " + shellQuote(d.path())));
   EXPECT_EQ(File_GetSize((d / "none").c_str()), -1);
   EXPECT_EQ(File_GetSize(nullptr), -1);
}

TEST(FileSizeTest, TreeSumSkipsUnreadableFilesAndDirectoryLinks)
{
   ScratchDir d;
   // Opened up so that the unprivileged user below can enter; the mode of sub/secret then keeps
   // just that file from it.
   ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
   ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
   writeFile(d / "sub/ten", "0123456789");
   writeFile(d / "sub/secret", std::string(1000, 's'));
   ASSERT_EQ(chmod((d / "sub/secret").c_str(), 0600), 0);
   // Links back up the tree would make the walk endless if followed.
   ASSERT_EQ(symlink("..", (d / "sub/up").c_str()), 0);
   ASSERT_EQ(symlink(d.path().c_str(), (d / "sub/root").c_str()), 0);
   // Only the effective user changes, so the process keeps the right to go back to root, which it
   // does before the results are checked.
   ASSERT_EQ(seteuid(65534), 0);
   int64_t size = File_GetSizeEx(d.path().c_str());
   ASSERT_EQ(seteuid(0), 0);
   // An unreadable file is left out of the sum and does not fail the call. As root both files
   // count: 10 + 1000 = 1010, with nothing added for directories or links.
   EXPECT_EQ(size, 10);
   EXPECT_EQ(File_GetSizeEx(d.path().c_str()), 1010);
   EXPECT_EQ(File_GetSizeEx((d / "missing").c_str()), -1);
}

TEST(FileSpaceTest, AgainstDf)
{
   ScratchDir d;
   int64_t capacity = File_GetCapacity(d.path().c_str());
   EXPECT_EQ(std::to_string(capacity),
             peerOutputTrimmed("df -B1 --output=size " + shellQuote(d.path()) +
                               " | tail -1 | tr -d ' '"));
   int64_t avail = File_GetFreeSpace(d.path().c_str(), false);
   int64_t dfAvail = std::stoll(peerOutputTrimmed("df -B1 --output=avail " + shellQuote(d.path()) +
                                                  " | tail -1 | tr -d ' '"));
   // Other writers may change the figure between the two reads.
   EXPECT_LE(std::llabs(avail - dfAvail), 64ll << 20) << avail << " vs " << dfAvail;
   // A missing path climbs to its parent, unless told not to.
   EXPECT_EQ(File_GetCapacity((d / "no/such/file").c_str()), capacity);
   // The climb passes over each missing component up to the scratch directory; true as the second
   // argument turns it off.
   EXPECT_GE(File_GetFreeSpace((d / "no/such").c_str(), false), 0);
   EXPECT_EQ(File_GetFreeSpace((d / "no/such").c_str(), true), -1);
}

TEST(FileSpaceTest, MaxFileSizeProbe)
{
   ScratchDir d;
   EXPECT_TRUE(File_SupportsFileSize("/no/such/dir", 1000));
   // 2^47 bytes is 128 TiB, which the file system under the scratch directory must refuse for this
   // test to hold; the maximum found below is then expected to be at most 64 TiB.
   EXPECT_FALSE(File_SupportsFileSize(d.path().c_str(), 1ull << 47));
   EXPECT_TRUE(File_SupportsLargeFiles(d.path().c_str()));
   uint64_t max = 0;
   ASSERT_TRUE(File_GetMaxFileSize(d.path().c_str(), &max));
   EXPECT_GT(max, 4ull << 30);
   EXPECT_LE(max, 64 * kTiB);
   EXPECT_FALSE(File_GetMaxFileSize(d.path().c_str(), nullptr));
   // The probe's test file is gone again.
   EXPECT_EQ(peerOutputTrimmed("ls -A " + shellQuote(d.path())), "");
   writeFile(d / "f", "x");
   // An existing file is accepted in place of a directory, and the probe leaves nothing beside it.
   EXPECT_TRUE(File_SupportsFileSize((d / "f").c_str(), 3ull << 30));
   EXPECT_EQ(peerOutputTrimmed("ls -A " + shellQuote(d.path())), "f");
}

TEST(FileIdentityTest, SameFileAgainstStatInodes)
{
   ScratchDir d;
   writeFile(d / "a", "x");
   writeFile(d / "copy", "x");
   ASSERT_EQ(link((d / "a").c_str(), (d / "hard").c_str()), 0);
   EXPECT_EQ(peerOutputTrimmed("stat -c %i " + shellQuote(d / "a")),
             peerOutputTrimmed("stat -c %i " + shellQuote(d / "hard")));
   // Identity goes by inode, not content: copy holds the same byte as a and still differs.
   EXPECT_TRUE(File_IsSameFile((d / "a").c_str(), (d / "hard").c_str()));
   EXPECT_FALSE(File_IsSameFile((d / "a").c_str(), (d / "copy").c_str()));
   // Equal names match even where nothing exists.
   EXPECT_TRUE(File_IsSameFile("/no/such", "/no/such"));
   EXPECT_FALSE(File_IsSameFile((d / "a").c_str(), "/no/such"));
}

TEST(FileIdentityTest, RemoteAndMountPath)
{
   ScratchDir d;
   EXPECT_FALSE(File_IsRemote(d.path().c_str()));
   // A path that does not exist counts as remote.
   EXPECT_TRUE(File_IsRemote("/no/such/path"));
   ASSERT_EQ(symlink("target-text", (d / "l").c_str()), 0);
   // Without resolving, the link's text comes back as it stands, though no such target exists; a
   // path that is no link comes back unchanged.
   EXPECT_EQ(takeString(File_GetMountPath((d / "l").c_str(), false)), "target-text");
   EXPECT_EQ(takeString(File_GetMountPath(d.path().c_str(), false)), d.path());
   EXPECT_EQ(takeString(File_GetMountPath((d / "none").c_str(), false)), "(null)");
   // With resolving, l/.. has to go through the dangling link and fails.
   EXPECT_EQ(takeString(File_GetMountPath((d / "l/..").c_str(), true)), "(null)");
   EXPECT_EQ(takeString(File_GetMountPath((d.path() + "/.").c_str(), true)), d.path());
}

TEST(FileIdentityTest, DeviceAgainstFindmnt)
{
   ScratchDir d;
   // A path not made yet is answered for its nearest existing directory.
   std::pair<std::string, std::string> cases[] = {{d.path(), d.path()},
                                                  {"/proc/self", "/proc/self"},
                                                  {"/", "/"},
                                                  {d / "not/yet/made", d.path()}};
   for (const auto &[path, existing] : cases) {
      SCOPED_TRACE(path);
      // findmnt adds a bracketed subdirectory to the source of some mounts; sed cuts it off so
      // that only the source itself is compared.
      std::string peer = peerOutputTrimmed("findmnt -no SOURCE -T " + shellQuote(existing) +
                                           " | head -1 | sed 's/\\[.*//'");
      EXPECT_EQ(takeString(File_GetUniqueFileSystemID(path.c_str())), peer);
   }
}

class MountTableTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      for (const char *dir : {"data", "data/y", "data/y/x", "b1", "b2", "loop", "sys"}) {
         ASSERT_EQ(mkdir((root / dir).c_str(), 0700), 0);
      }
      std::string r = root.path();
      // A line gives source, mount point, type and options. The directory data has three stacked
      // entries (/dev/sdb1, first, /dev/top), b1 and b2 form a chain of binds, loop is bound to
      // itself, and sys is bound to the root.
      writeFile(root / "mtab", "/dev/sda1 / ext4 rw 0 0\n"
                               "/dev/sdb1 " +
                                   r + "/data ext4 rw,relatime 0 0\n" + r + "/data/y " + r +
                                   "/b1 none rw,bind 0 0\n" + r + "/b1/x " + r +
                                   "/b2 none rw,rbind 0 0\n" + r + "/loop " + r +
                                   "/loop none rw,bind 0 0\n" + "/ " + r +
                                   "/sys none rw,bind 0 0\n" + "first " + r +
                                   "/data ext4 rw 0 0\n" + "/dev/top " + r + "/data ext4 rw 0 0\n");
   }
   std::string device(const std::string &path)
   {
      return takeString(vlk::file::blockDeviceFromTable(path.c_str(), (root / "mtab").c_str()));
   }
   ScratchDir root;
};

// A bind entry names a directory instead of a device, so the lookup has to start again with that
// directory until it meets a device.
TEST_F(MountTableTest, ChainsOfBindMounts)
{
   EXPECT_EQ(device(root / "data/y"), "/dev/top");     // the last of stacked mounts
   EXPECT_EQ(device(root / "b1"), "/dev/top");         // b1 -> data/y
   EXPECT_EQ(device(root / "b2/missing"), "/dev/top"); // b2 -> b1/x -> data/y/x
   EXPECT_EQ(device(root.path()), "/dev/sda1");
   EXPECT_EQ(device(root / "sys"), "/dev/sda1"); // a bind of "/" resolves the rest from the top
}

// The source equals the mount point, so following it leads back to the same entry; the lookup must
// end with null instead of running on.
TEST_F(MountTableTest, BindLoopGivesUp)
{
   EXPECT_EQ(device(root / "loop"), "(null)");
}

TEST(MountTableFileTest, UnreadableTableAndNoRootEntry)
{
   ScratchDir d;
   EXPECT_EQ(takeString(vlk::file::blockDeviceFromTable(d.path().c_str(), (d / "none").c_str())),
             "(null)");
   // The only entry does not cover the path, and there is no root entry to fall back on.
   writeFile(d / "mtab", "/dev/x /elsewhere ext4 rw 0 0\n");
   EXPECT_EQ(takeString(vlk::file::blockDeviceFromTable(d.path().c_str(), (d / "mtab").c_str())),
             "(null)");
}

TEST(FileMiscTest, CfgFileExecutableAndOsfsVolume)
{
   ScratchDir d;
   struct Case {
      mode_t before;
      const char *after;
   };
   // Execute is added wherever read is set: 0640 has the digits 6, 4, 0 and becomes 7, 5, 0.
   for (Case c : {Case{0644, "755"}, Case{0700, "700"}, Case{0600, "700"}, Case{0640, "750"}}) {
      writeFile(d / "f", "");
      ASSERT_EQ(chmod((d / "f").c_str(), c.before), 0);
      EXPECT_TRUE(File_MakeCfgFileExecutable((d / "f").c_str()));
      EXPECT_EQ(peerOutputTrimmed("stat -c %a " + shellQuote(d / "f")), c.after);
   }
   EXPECT_FALSE(File_MakeCfgFileExecutable((d / "none").c_str()));

   ASSERT_EQ(mkdir((d / "vol").c_str(), 0700), 0);
   EXPECT_TRUE(File_IsOsfsVolumeEmpty((d / "vol").c_str()));
   writeFile(d / "vol/a.sf", "");
   // A .sf file does not stop the volume from counting as empty, while b.txt does. A missing
   // directory is not reported as empty.
   EXPECT_TRUE(File_IsOsfsVolumeEmpty((d / "vol").c_str()));
   writeFile(d / "vol/b.txt", "");
   EXPECT_FALSE(File_IsOsfsVolumeEmpty((d / "vol").c_str()));
   EXPECT_FALSE(File_IsOsfsVolumeEmpty((d / "none").c_str()));
}

} // namespace
