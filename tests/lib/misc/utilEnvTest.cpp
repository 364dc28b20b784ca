// Environment and path utilities: expansion, derived names, dotted versions, options, process
// names, descriptor limits, single-use locks between processes and address texts.

#include "utilEnv.h"
#include "msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <getopt.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

TEST(UtilEnvTest, ExpandTildeAndVariables)
{
   setenv("HOME", "/h", 1);
   EXPECT_EQ(take(Util_ExpandString("~/x")), "/h/x");
   EXPECT_EQ(take(Util_ExpandString("$HOME/a$")), "/h/a$");
   EXPECT_EQ(take(Util_ExpandString("${HOME}")), "${HOME}");
   EXPECT_EQ(take(Util_ExpandString("a~b")), "a~b");
   unsetenv("NOSUCH");
   EXPECT_EQ(take(Util_ExpandString("$NOSUCH/x")), "/x");
   unsetenv("PID");
   EXPECT_EQ(take(Util_ExpandString("$PID")), std::to_string(getpid()));
   setenv("PID", "env", 1);
   EXPECT_EQ(take(Util_ExpandString("$pid.$PID")), std::to_string(getpid()) + ".env");
   unsetenv("HOME");
   EXPECT_EQ(take(Util_ExpandString("~/x")), "~/x");
   EXPECT_EQ(take(Util_ExpandString("~root/x")), "/root/x");
   EXPECT_EQ(take(Util_ExpandString("~nosuchuser4711/x")), "~nosuchuser4711/x");
   Util_OverrideHomeDir("/over");
   EXPECT_EQ(take(Util_ExpandString("~/x")), "/over/x");
   // A second override replaces the first (LSan: the first copy is freed).
   Util_OverrideHomeDir("/again");
   EXPECT_EQ(take(Util_ExpandString("~/x")), "/again/x");
}

TEST(UtilEnvTest, ChunkLimit)
{
   setenv("A", "a", 1);
   std::string hundred;
   for (int i = 0; i < 100; i++) {
      hundred += "$A";
   }
   EXPECT_EQ(take(Util_ExpandString(hundred.c_str())), std::string(100, 'a'));
   EXPECT_EQ(Util_ExpandString((hundred + "$A").c_str()), nullptr);
}

TEST(UtilEnvTest, DerivedNamesAndDottedVersions)
{
   EXPECT_EQ(take(Util_DeriveFileName("dir/file.cfg", nullptr, "log")), "dir/file.log");
   EXPECT_EQ(take(Util_DeriveFileName("dir/file.cfg", "other", nullptr)), "dir/other");
   EXPECT_EQ(take(Util_DeriveFileName("dir/file.cfg", "/abs", nullptr)), "/abs");
   EXPECT_EQ(take(Util_DeriveFileName("file.cfg", "o", "x")), "o.x");
   EXPECT_EQ(Util_DeriveFileName(nullptr, "o", "x"), nullptr);
   EXPECT_EQ(Util_DeriveFileName("a", nullptr, nullptr), nullptr);
   EXPECT_EQ(Util_CompareDotted("1.2", "1.10"), -1);
   EXPECT_EQ(Util_CompareDotted("", "1"), 0);
   EXPECT_EQ(Util_CompareDotted("2", "1.9.9"), 1);
   EXPECT_TRUE(Util_IsAbsolutePath("/a"));
   EXPECT_FALSE(Util_IsAbsolutePath("a"));
}

TEST(UtilEnvTest, GetOptBuildsShortOptions)
{
   static const struct option opts[] = {
       {"alpha", no_argument, nullptr, 'a'},
       {"beta", required_argument, nullptr, 'b'},
       {nullptr, 0, nullptr, 'c'},
       {nullptr, 0, nullptr, 0},
   };
   char arg0[] = "prog";
   char arg1[] = "-a";
   char arg2[] = "--beta=3";
   char arg3[] = "-c";
   char *argv[] = {arg0, arg1, arg2, arg3, nullptr};
   optind = 1;
   EXPECT_EQ(Util_GetOpt(4, argv, opts, 0, true), 'a');
   EXPECT_EQ(Util_GetOpt(4, argv, opts, 0, true), 'b');
   EXPECT_STREQ(optarg, "3");
   EXPECT_EQ(Util_GetOpt(4, argv, opts, 0, true), 'c');
   EXPECT_EQ(Util_GetOpt(4, argv, opts, 0, true), -1);
}

TEST(UtilEnvTest, ProcessNameAndFdLimit)
{
   char name[129];
   ASSERT_TRUE(Util_GetProcessName(getpid(), name, sizeof name));
   EXPECT_EQ(std::string(name), std::string("utilEnvTest").substr(0, 15));
   char tiny[2];
   EXPECT_FALSE(Util_GetProcessName(getpid(), tiny, sizeof tiny));
   EXPECT_FALSE(Util_GetProcessName(-5, name, sizeof name));
   uint32_t cur = 0;
   uint32_t wanted = 0;
   Util_BumpNoFds(&cur, &wanted);
   EXPECT_EQ(wanted, 16384u);
}

TEST(UtilEnvTest, SingleUseLockAcrossProcesses)
{
   std::string name = "test-" + std::to_string(getpid());
   uintptr_t h = Util_SingleUseAcquire(name.c_str());
   ASSERT_NE(h, 0u);
   pid_t child = fork();
   if (child == 0) {
      _exit(Util_SingleUseAcquire(name.c_str()) == 0 ? 0 : 1);
   }
   int st = 0;
   waitpid(child, &st, 0);
   EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
   Util_SingleUseRelease(h);
   h = Util_SingleUseAcquire(name.c_str());
   EXPECT_NE(h, 0u);
   Util_SingleUseRelease(h);
   Util_SingleUseRelease(0);
}

TEST(UtilEnvTest, AddressTexts)
{
   EXPECT_TRUE(Util_IPv6AddrValid("fe80::1%eth0"));
   EXPECT_FALSE(Util_IPv6AddrValid("1.2.3.4"));
   EXPECT_FALSE(Util_IPv6AddrValid(""));
   EXPECT_TRUE(Util_IPAddrValid("1.2.3.4"));
   EXPECT_TRUE(Util_IPAddrValid("::1"));
   EXPECT_FALSE(Util_IPv4AddrValid("1.2.3"));
}

TEST(UtilEnvTest, MakeSureDirReportsMessages)
{
   char tmpl[] = "/tmp/vlkMsdeXXXXXX";
   std::string dir = mkdtemp(tmpl);
   EXPECT_TRUE(Util_MakeSureDirExistsAndAccessible((dir + "/new").c_str(), 0700));
   std::string file = dir + "/file";
   FILE *f = fopen(file.c_str(), "w");
   fclose(f);
   EXPECT_FALSE(Util_MakeSureDirExistsAndAccessible(file.c_str(), 0700));
   EXPECT_EQ(std::string(Msg_GetMessagesAndReset()),
             "The path \"" + file + "\" exists, but it is not a directory.\n");
   EXPECT_FALSE(Util_MakeSureDirExistsAndAccessible((dir + "/no/such").c_str(), 0700));
   EXPECT_NE(std::string(Msg_GetMessagesAndReset()).find("Cannot create directory"),
             std::string::npos);
   std::string cmd = "rm -rf '" + dir + "'";
   EXPECT_EQ(system(cmd.c_str()), 0);
}

} // namespace
