// procHoldsFile on the real /proc: a child holding a file is found unless its owner is skipped.

#include "procScan.h"

#include "scratchDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Holder {
   explicit Holder(const std::string &path, uid_t uid)
   {
      int ready[2];
      EXPECT_EQ(0, pipe(ready));
      pid = fork();
      if (pid == 0) {
         close(ready[0]);
         if (setuid(uid) != 0) {
            _exit(1);
         }
         const int fd = open(path.c_str(), O_RDONLY);
         char ok = fd >= 0 ? 'y' : 'n';
         if (write(ready[1], &ok, 1) != 1) {
            _exit(1);
         }
         pause();
         _exit(0);
      }
      close(ready[1]);
      char ok = 0;
      EXPECT_EQ(1, read(ready[0], &ok, 1));
      EXPECT_EQ('y', ok);
      close(ready[0]);
   }
   ~Holder()
   {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
   }
   pid_t pid;
};

TEST(ProcScanTest, AHolderIsFoundUnlessItsOwnerIsSkipped)
{
   ScratchDir scratch;
   const std::string device = scratch / "video0";
   std::ofstream(device) << "";
   chmod(scratch.path().c_str(), 0755);
   chmod(device.c_str(), 0644);
   struct stat st;
   ASSERT_EQ(0, stat(device.c_str(), &st));
   const uid_t otherUid = 65534;
   const uid_t skipUid = 65533;

   EXPECT_FALSE(procHoldsFile("/proc", skipUid, st.st_dev, st.st_ino, false));
   {
      Holder holder(device, otherUid);
      EXPECT_TRUE(procHoldsFile("/proc", skipUid, st.st_dev, st.st_ino, false));
      EXPECT_FALSE(procHoldsFile("/proc", otherUid, st.st_dev, st.st_ino, false));
   }
   EXPECT_FALSE(procHoldsFile("/proc", skipUid, st.st_dev, st.st_ino, false));
   EXPECT_FALSE(procHoldsFile("/nonexistent", skipUid, st.st_dev, st.st_ino, false));
}

} // namespace
