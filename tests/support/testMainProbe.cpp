// Cases for the test programs' main run whole: three that need a process of their own (one of
// them under the program's own name), one that fails and one that dies. The ctest entries beside it
// check what the main makes of them.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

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

TEST(TestMainIsolation, RunsUnderTheProgramsName)
{
   std::string name;
   std::getline(std::ifstream("/proc/self/comm"), name);
   EXPECT_EQ("testMainProbe", name);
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
