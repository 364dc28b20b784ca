// Thread identity: default names, cut names, kernel ids across fork and signal-handler depth.

#include "vthreadBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks the per-thread identity calls from the test's main thread and from short-lived
// std::threads. Expected default names are built from a raw gettid call, so they do not depend on
// VThreadBase_GetKernelID. A name set on the main thread outlives its test, so a test there sets
// or clears the name before reading it.
std::string kernelIdText()
{
   return std::to_string(static_cast<long>(syscall(SYS_gettid)));
}

TEST(VThreadBaseTest, UnnamedThreadIsNamedHostAndKeepsIt)
{
   // A fresh thread has no name yet, whatever other tests left on the main thread.
   std::thread([] {
      EXPECT_EQ(VThreadBase_GetKernelID(), static_cast<int32_t>(syscall(SYS_gettid)));
      const std::string expected = "host-" + kernelIdText();
      EXPECT_EQ(VThreadBase_CurName(), expected);
      EXPECT_EQ(VThreadBase_CurName(), expected);
   }).join();
}

TEST(VThreadBaseTest, EachThreadHasItsOwnIdentity)
{
   VThreadBase_SetName("main-test");
   VThreadID other = 0;
   std::thread([&] {
      other = VThreadBase_CurID();
      VThreadBase_SetName("other");
      EXPECT_STREQ(VThreadBase_CurName(), "other");
   }).join();
   EXPECT_NE(other, VThreadBase_CurID());
   EXPECT_EQ(VThreadBase_CurID(), static_cast<VThreadID>(pthread_self()));
   EXPECT_STREQ(VThreadBase_CurName(), "main-test");
}

TEST(VThreadBaseTest, NamesAreCutTo31Bytes)
{
   const std::string longName(40, 'n');
   VThreadBase_SetName(longName.c_str());
   EXPECT_EQ(VThreadBase_CurName(), longName.substr(0, 31));

   VThreadBase_SetNamePrefix("worker");
   EXPECT_EQ(VThreadBase_CurName(), "worker-" + kernelIdText());

   const std::string longPrefix(29, 'p');
   VThreadBase_SetNamePrefix(longPrefix.c_str());
   // 29 bytes of prefix and the dash make 30, so just the first digit of the kernel id survives
   // the cut at 31.
   EXPECT_EQ(VThreadBase_CurName(), (longPrefix + "-" + kernelIdText()).substr(0, 31));
}

TEST(VThreadBaseTest, ForgetSelfClearsTheName)
{
   VThreadBase_SetName("named");
   VThreadBase_ForgetSelf();
   EXPECT_EQ(VThreadBase_CurName(), "host-" + kernelIdText());
}

TEST(VThreadBaseTest, ForkedChildReadsItsOwnKernelId)
{
   // Reading the id before the fork means a value cached in the parent would be inherited, and the
   // child would then report the wrong id.
   const int32_t parentId = VThreadBase_GetKernelID();
   ASSERT_EQ(parentId, static_cast<int32_t>(getpid()));
   const pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      // The main thread's kernel id is its process id.
      _exit(VThreadBase_GetKernelID() == static_cast<int32_t>(getpid()) ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
   EXPECT_EQ(VThreadBase_GetKernelID(), parentId);
}

TEST(VThreadBaseTest, SignalDepthNests)
{
   EXPECT_FALSE(VThreadBase_IsInSignal());
   VThreadBase_SetIsInSignal(true);
   VThreadBase_SetIsInSignal(true);
   VThreadBase_SetIsInSignal(false);
   // Two entries and one exit leave a depth of 1, so a plain flag would fail here.
   EXPECT_TRUE(VThreadBase_IsInSignal());
   std::thread([] { EXPECT_FALSE(VThreadBase_IsInSignal()); }).join();
   VThreadBase_SetIsInSignal(false);
   EXPECT_FALSE(VThreadBase_IsInSignal());
}

} // namespace
