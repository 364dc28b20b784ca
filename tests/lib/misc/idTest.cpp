// Per-thread identity changes (the suite runs as root).

#include "id.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;
// The set*id system calls take -1 to mean "leave this id as it is".
constexpr uid_t kKeep = static_cast<uid_t>(-1);

// Asks the kernel directly, which answers for the calling thread. Linux keeps credentials per
// thread, so this shows a change made in one thread alone.
uid_t threadEuid()
{
   return static_cast<uid_t>(syscall(SYS_geteuid));
}

class IdTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (geteuid() != 0) {
         // Skipping in SetUp also keeps the test body from running.
         GTEST_SKIP() << "needs root";
      }
   }
};

TEST_F(IdTest, SuperUserBracketAsRoot)
{
   // Already root, so there is nothing to raise; the returned kKeep tells the closing call to
   // restore nothing.
   EXPECT_EQ(Id_BeginSuperUser(), kKeep);
   Id_EndSuperUser(kKeep);
   EXPECT_EQ(threadEuid(), 0u);
}

// A thread that drops and raises its identity leaves every other thread as it was.
TEST_F(IdTest, ChangesStayInTheCallingThread)
{
   // The starting values differ from the expected ones, so a step that never ran can't pass.
   uid_t inThread = 0, raisedTo = 1, returned = 0, after = 0;
   std::thread t([&] {
      // Just the effective id changes. The real and saved ids stay 0, which is what permits the
      // thread to become root again.
      ASSERT_EQ(Id_SetRESUid(kKeep, kNobody, kKeep), 0);
      inThread = threadEuid();
      returned = Id_BeginSuperUser();
      raisedTo = threadEuid();
      Id_EndSuperUser(returned);
      after = threadEuid();
      Id_SetRESUid(kKeep, 0, kKeep);
   });
   // Checked while the other thread may be unprivileged: this one stays root.
   t.join();
   EXPECT_EQ(inThread, kNobody);
   EXPECT_EQ(returned, kNobody);
   EXPECT_EQ(raisedTo, 0u);
   EXPECT_EQ(after, kNobody);
   EXPECT_EQ(threadEuid(), 0u);
}

TEST_F(IdTest, SetUGidSeesDifferingIds)
{
   EXPECT_FALSE(Id_IsSetUGid());
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // Runs in a child so the test process keeps its ids. Exit code 2 means the change failed, 1
      // that the difference went unnoticed, 0 success.
      if (Id_SetRESUid(kNobody, 0, 0) != 0) {
         _exit(2);
      }
      _exit(Id_IsSetUGid() ? 0 : 1);
   }
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

   pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      if (Id_SetRESGid(0, kNobody, 0) != 0) {
         _exit(2);
      }
      _exit(Id_IsSetUGid() ? 0 : 1);
   }
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(IdTest, OtherSetters)
{
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // The group steps come first, while the effective user is still root. Id_SetUid(0) works
      // after the drop because the real user id is still 0.
      bool ok = Id_SetREGid(kKeep, kNobody) == 0 && getegid() == kNobody && Id_SetGid(0) == 0 &&
                Id_SetREUid(kKeep, kNobody) == 0 && threadEuid() == kNobody && Id_SetUid(0) == 0 &&
                threadEuid() == 0;
      _exit(ok ? 0 : 1);
   }
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
