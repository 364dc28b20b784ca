// The main of seatWarden's unit tests that start launchers: as root the tests run as process 2
// of a PID namespace of their own, with that namespace's /proc, so that the leftover scan that
// follows every ended desktop sees, and may kill, only the tests' own processes. Process 1 only
// reaps (orphans are re-parented to it) and ends with the tests' status, which ends everything
// left in the namespace. Without root the tests run as they are and skip themselves.

#include "testCasesApart.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Waits for every child; answers the exit status of tests.
int ReapUntil(pid_t tests)
{
   for (;;) {
      int status = 0;
      const pid_t pid = wait(&status);
      if (pid < 0) {
         return 1;
      }
      if (pid == tests) {
         return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
   }
}

} // namespace

int main(int argc, char **argv)
{
   // Initialises GoogleTest; more than one case: each runs in a process, and so a namespace, of
   // its own.
   const int apart = VlkTestRunCasesApart(&argc, argv);
   if (apart >= 0) {
      return apart;
   }
   if (geteuid() != 0 || unshare(CLONE_NEWPID) != 0) {
      return RUN_ALL_TESTS();
   }
   const pid_t init = fork();
   if (init != 0) {
      int status = 0;
      waitpid(init, &status, 0);
      // Nothing may be started in the ended namespace, which this process's children would
      // join: not even a sanitizer's helper at exit, and this process has nothing to check.
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
   }
   if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      perror("private /proc");
      _exit(1);
   }
   fflush(stdout);
   const pid_t tests = fork();
   if (tests == 0) {
      // A normal exit, so that the sanitizers check the tests' process.
      exit(RUN_ALL_TESTS());
   }
   _exit(ReapUntil(tests));
}
