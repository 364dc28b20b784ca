// An entry directory abandoned by a crashed chooser is discarded after about 8 s of scans.

#include "file.h"
#include "fileLock.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(FileLockSlowTest, AbandonedEntryDirectoryIsDiscarded)
{
   ScratchDir scratch;
   std::string f = scratch / "db";
   std::string dir = f + ".lck";
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   // The directory and the file of the same number are what a party leaves behind when it dies
   // while choosing its ticket.
   ASSERT_EQ(mkdir((dir + "/D00042.lck").c_str(), 0700), 0);
   close(open((dir + "/E00042.lck").c_str(), O_CREAT | O_WRONLY, 0600));
   int err = -1;
   // The wait has no limit because a short one could end before the scans give up on the dead
   // entry.
   FileLockToken *t = FileLock_Lock(f.c_str(), true, FILELOCK_INFINITE_WAIT, &err, nullptr);
   ASSERT_NE(t, nullptr);
   // The lock is granted only after both leftovers are gone.
   EXPECT_FALSE(File_Exists((dir + "/D00042.lck").c_str()));
   EXPECT_FALSE(File_Exists((dir + "/E00042.lck").c_str()));
   EXPECT_TRUE(FileLock_Unlock(t, nullptr, nullptr));
}

} // namespace
