// Runs a test program's cases each in a process of its own. The runtime's state is
// process-wide and set up once, so ctest runs every case alone; run by hand with more than one
// case selected, a test program does the same.

#include "testCasesApart.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// This program's file (not /proc/self/exe, whose name would become the process's).
std::string selfPath()
{
   char path[PATH_MAX];
   const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
   return n > 0 ? std::string(path, static_cast<size_t>(n)) : "/proc/self/exe";
}

// Runs argv; its standard output goes to outFd unless that is -1. The wait status, or -1.
int runChild(const std::vector<std::string> &args, int outFd)
{
   static const std::string self = selfPath();
   std::vector<char *> argv;
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   fflush(nullptr);
   const pid_t pid = fork();
   if (pid < 0) {
      return -1;
   }
   if (pid == 0) {
      if (outFd >= 0 && dup2(outFd, STDOUT_FILENO) < 0) {
         _exit(127);
      }
      execv(self.c_str(), argv.data());
      _exit(127);
   }
   int status = 0;
   while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
         return -1;
      }
   }
   return status;
}

// The full names of the cases the flags select, from the program's own --gtest_list_tests:
// "Suite." lines, then indented case names (parameters follow as "  # GetParam() = ...").
bool listCases(const std::vector<std::string> &args, std::vector<std::string> *cases)
{
   FILE *out = tmpfile();
   if (out == nullptr) {
      return false;
   }
   std::vector<std::string> listing = args;
   listing.push_back("--gtest_list_tests");
   const int status = runChild(listing, fileno(out));
   bool ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
   rewind(out);
   std::string suite;
   char *line = nullptr;
   size_t size = 0;
   while (ok && getline(&line, &size, out) >= 0) {
      std::string text(line);
      const size_t hash = text.find('#');
      if (hash != std::string::npos) {
         text.erase(hash);
      }
      text.erase(text.find_last_not_of(" \t\r\n") + 1);
      if (text.empty()) {
         continue;
      }
      if (text[0] != ' ') {
         suite = text;
      } else if (!suite.empty()) {
         cases->push_back(suite + text.substr(text.find_first_not_of(' ')));
      }
   }
   free(line);
   fclose(out);
   return ok;
}

// A listing, a death test's child and a report file run here, as does a filter without patterns
// or lists (one case at most: ctest's way of running a case).
bool runsHere()
{
   const std::string filter = GTEST_FLAG_GET(filter);
   return GTEST_FLAG_GET(list_tests) || !GTEST_FLAG_GET(internal_run_death_test).empty() ||
          !GTEST_FLAG_GET(output).empty() || filter.find_first_of("*?:-") == std::string::npos;
}

} // namespace

int VlkTestRunCasesApart(int *argc, char **argv)
{
   // The flags as given, before GoogleTest takes its own out of argv.
   std::vector<std::string> args(argv, argv + *argc);
   ::testing::InitGoogleTest(argc, argv);
   if (runsHere()) {
      return -1;
   }
   std::vector<std::string> base;
   for (const std::string &a : args) {
      if (a.rfind("--gtest_filter=", 0) != 0) {
         base.push_back(a);
      }
   }
   std::vector<std::string> cases;
   std::vector<std::string> listing = base;
   listing.push_back("--gtest_filter=" + GTEST_FLAG_GET(filter));
   if (!listCases(listing, &cases)) {
      fprintf(stderr, "%s: the cases could not be listed\n", args[0].c_str());
      return 1;
   }
   if (cases.size() <= 1) {
      return -1;
   }
   std::vector<std::string> failed;
   for (const std::string &name : cases) {
      std::vector<std::string> one = base;
      one.push_back("--gtest_filter=" + name);
      const int status = runChild(one, -1);
      if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
         failed.push_back(name);
      }
   }
   printf("\n%zu cases, each in a process of its own: %zu passed, %zu failed\n", cases.size(),
          cases.size() - failed.size(), failed.size());
   for (const std::string &name : failed) {
      printf("  failed: %s\n", name.c_str());
   }
   return failed.empty() ? 0 : 1;
}
