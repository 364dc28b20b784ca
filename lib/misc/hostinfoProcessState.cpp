// The clean state of a freshly forked child. Only async-signal-safe calls: the parent may run
// other threads whose locks the child inherits held.

#include "hostinfoProcess.h"

#include "id.h"
#include "vlkAssert.h"

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kLastSignal = 65;

// Closes [first, last] with one system call where the kernel has it.
void closeRange(int first, int last)
{
   if (first > last) {
      return;
   }
#ifdef SYS_close_range
   if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) ==
       0) {
      return;
   }
#endif
   for (int fd = last; fd >= first; fd--) {
      close(fd);
   }
}

// Closes every descriptor from 3 to maxFd that is not kept: the gaps between kept ones.
void closeUnkept(int maxFd, const int *keepFds, size_t numKeep)
{
   int from = 3;
   while (from <= maxFd) {
      int nextKept = maxFd + 1;
      for (size_t i = 0; i < numKeep; i++) {
         if (keepFds[i] >= from && keepFds[i] < nextKept) {
            nextKept = keepFds[i];
         }
      }
      closeRange(from, nextKept - 1);
      from = nextKept + 1;
   }
}

void dropIoPrivilege()
{
#ifdef SYS_iopl
   const uid_t euid = geteuid();
   Id_SetRESUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
   const long rc = syscall(SYS_iopl, 0);
   const int err = errno;
   Id_SetRESUid(static_cast<uid_t>(-1), euid, static_cast<uid_t>(-1));
   // Without the call, or without the right to make it, the level cannot be above 0.
   VERIFY(rc == 0 || err == ENOSYS || err == EPERM);
#endif
}

} // namespace

void Hostinfo_ResetProcessState(const int *keepFds, size_t numKeep)
{
   const struct itimerval zero = {};
   setitimer(ITIMER_REAL, &zero, nullptr);
   setitimer(ITIMER_VIRTUAL, &zero, nullptr);
   setitimer(ITIMER_PROF, &zero, nullptr);

   struct sigaction sa = {};
   sa.sa_handler = SIG_DFL;
   sigfillset(&sa.sa_mask);
   sa.sa_flags = SA_RESTART;
   for (int sig = 1; sig <= kLastSignal; sig++) {
      sigaction(sig, &sa, nullptr); // the unchangeable ones fail; that is expected
   }

   const long openMax = sysconf(_SC_OPEN_MAX);
   const int maxFd = openMax > 0 && openMax <= INT32_MAX ? static_cast<int>(openMax - 1) : 1023;
   closeUnkept(maxFd, keepFds, numKeep);

   struct rlimit lim;
   if (getrlimit(RLIMIT_AS, &lim) == 0) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_AS, &lim);
   }

   dropIoPrivilege();
}
