// Cases for the test programs' main run whole: two that need a process of their own, one that
// fails and one that dies. The ctest entries beside it check what the main makes of them.

#include <gtest/gtest.h>

#include <csignal>

namespace {

int gCasesRun = 0;

TEST(TestMainIsolation, FirstSeesAFreshProcess)
{
   EXPECT_EQ(0, gCasesRun++);
}

TEST(TestMainIsolation, SecondSeesAFreshProcess)
{
   EXPECT_EQ(0, gCasesRun++);
}

TEST(TestMainFailure, Fails)
{
   FAIL() << "a failing case";
}

TEST(TestMainFailure, Dies)
{
   raise(SIGKILL);
}

} // namespace
