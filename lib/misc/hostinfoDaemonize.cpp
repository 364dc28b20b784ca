// Fork-and-exec and daemons. The daemon reports a failed start-up step through a close-on-exec
// pipe that the caller reads once the intermediate child has exited.

#include "hostinfoProcess.h"

#include "childProcess.h"
#include "log.h"
#include "posix.h"
#include "str.h"
#include "unicodeBase.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char kFunc[] = "Hostinfo_Daemonize";
constexpr mode_t kPidFileMode = 0644;

// Sends err to the waiting caller and ends the daemon.
[[noreturn]] void daemonFail(int reportFd, int err)
{
   if (write(reportFd, &err, sizeof err) != static_cast<ssize_t>(sizeof err)) {
      Warning("%s: Couldn't write to parent pipe: %u, original error: %u.\n", kFunc,
              static_cast<unsigned>(errno), static_cast<unsigned>(err));
   }
   _exit(1);
}

void redirectStandard(int target, int flags)
{
   const int fd = open("/dev/null", flags | O_CLOEXEC);
   if (fd == -1) {
      return;
   }
   if (fd != target) {
      dup2(fd, target);
      close(fd);
   } else {
      fcntl(fd, F_SETFD, 0);
   }
}

// The daemon's steps before the program runs. Never returns.
[[noreturn]] void runDaemon(const char *path, char **args, uint32_t flags, int pidFd,
                            const char *pidPath, int reportFd)
{
   if ((flags & DaemonizeKeepDirectory) == 0 && chdir("/") != 0) {
      const int err = errno;
      Warning("%s: Couldn't chdir to /, error %u.\n", kFunc, static_cast<unsigned>(err));
      daemonFail(reportFd, err);
   }
   if ((flags & DaemonizeKeepSession) == 0) {
      redirectStandard(0, O_RDONLY);
      redirectStandard(1, O_WRONLY);
      redirectStandard(2, O_WRONLY);
   }
   if (pidFd != -1) {
      char text[32];
      const int len = Str_Snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
      if (len <= 0) {
         daemonFail(reportFd, EINVAL);
      }
      if (ftruncate(pidFd, 0) != 0) {
         const int err = errno;
         Warning("%s: Couldn't truncate path [%s], error %d.\n", kFunc, pidPath, err);
         daemonFail(reportFd, err);
      }
      if (pwrite(pidFd, text, static_cast<size_t>(len), 0) != len) {
         const int err = errno != 0 ? errno : EIO;
         Warning("%s: Couldn't write PID to path [%s], error %d.\n", kFunc, pidPath, err);
         daemonFail(reportFd, err);
      }
      if (fsync(pidFd) != 0) {
         const int err = errno;
         Warning("%s: Couldn't flush PID to path [%s], error %d.\n", kFunc, pidPath, err);
         daemonFail(reportFd, err);
      }
      if ((flags & DaemonizeLockPidFile) != 0) {
         fcntl(pidFd, F_SETFD, 0); // the open, locked file lives on in the program
      } else {
         close(pidFd);
      }
   }
   execv(path, args);
   const int err = errno;
   Warning("%s: Couldn't exec %s, error %d.\n", kFunc, path, err);
   daemonFail(reportFd, err);
}

} // namespace

int Hostinfo_Execute(const char *path, char *const *args, bool wait, const int *keepFds,
                     size_t numKeep)
{
   if (path == nullptr) {
      return 1;
   }
   const pid_t pid = fork();
   if (pid == -1) {
      return -1;
   }
   if (pid == 0) {
      Hostinfo_ResetProcessState(keepFds, numKeep);
      Posix_Execvp(path, args);
      _exit(127);
   }
   if (!wait) {
      return 0;
   }
   int status;
   if (vlk::process::waitRetrying(pid, &status) == -1) {
      return errno == ECHILD ? 0 : -1;
   }
   return status;
}

bool Hostinfo_Daemonize(const char *path, char *const *args, uint32_t flags, const char *pidPath,
                        const int *keepFds, size_t numKeep)
{
   int err = EINVAL;
   int pidFd = -1;
   if (pidPath != nullptr) {
      pidFd = Posix_Open(pidPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPidFileMode);
      struct stat st;
      if (pidFd != -1 && (fstat(pidFd, &st) != 0 || !S_ISREG(st.st_mode))) {
         close(pidFd);
         pidFd = -1;
         errno = EINVAL;
      }
      if (pidFd == -1) {
         err = errno;
         Warning("%s: Couldn't open PID path [%s], error %u.\n", kFunc, pidPath,
                 static_cast<unsigned>(err));
         errno = err;
         return false;
      }
      if ((flags & DaemonizeLockPidFile) != 0 && flock(pidFd, LOCK_EX | LOCK_NB) != 0) {
         err = errno;
         Warning("%s: Lock held on PID path [%s], error %u, not daemonizing.\n", kFunc, pidPath,
                 static_cast<unsigned>(err));
         close(pidFd);
         errno = err;
         return false;
      }
   }

   int pipeFds[2] = {-1, -1};
   int *keep = nullptr;
   char *nativePath = nullptr;
   char **nativeArgs = nullptr;
   size_t numKept = 0;
   pid_t child = -1;
   if (pipe(pipeFds) != 0) {
      err = errno;
      Warning("%s: Couldn't create pipe, error %u.\n", kFunc, static_cast<unsigned>(err));
      goto cleanup;
   }
   keep = static_cast<int *>(malloc((numKeep + 2) * sizeof(int)));
   if (keep == nullptr) {
      err = errno;
      Warning("%s: Couldn't allocate memory, error %u.\n", kFunc, static_cast<unsigned>(err));
      goto cleanup;
   }
   for (size_t i = 0; i < numKeep; i++) {
      keep[numKept++] = keepFds[i];
   }
   keep[numKept++] = pipeFds[1];
   if (pidFd != -1) {
      keep[numKept++] = pidFd;
   }
   if (fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC) != 0) {
      err = errno;
      Warning("%s: Couldn't set close-on-exec for fd %d, error %u.\n", kFunc, pipeFds[1],
              static_cast<unsigned>(err));
      goto cleanup;
   }
   nativePath = static_cast<char *>(Unicode_GetAllocBytes(path, STRING_ENCODING_DEFAULT));
   if (nativePath == nullptr) {
      Warning("%s: Couldn't convert path [%s] to default encoding.\n", kFunc, path);
      goto cleanup;
   }
   nativeArgs = Unicode_GetAllocList(args, -1, STRING_ENCODING_DEFAULT);
   if (nativeArgs == nullptr) {
      Warning("%s: Couldn't convert arguments to default encoding.\n", kFunc);
      goto cleanup;
   }

   child = fork();
   if (child == -1) {
      err = errno;
      Warning("%s: Couldn't fork first child, error %u.\n", kFunc, static_cast<unsigned>(err));
      goto cleanup;
   }
   if (child == 0) {
      Hostinfo_ResetProcessState(keep, numKept);
      sigset_t all;
      sigfillset(&all);
      sigprocmask(SIG_UNBLOCK, &all, nullptr);
      if ((flags & DaemonizeKeepSession) == 0 && setsid() == -1) {
         Warning("%s: Couldn't create new session, error %d.\n", kFunc, errno);
         _exit(1);
      }
      const pid_t daemonPid = fork();
      if (daemonPid == -1) {
         Warning("%s: Couldn't fork second child, error %d.\n", kFunc, errno);
         _exit(1);
      }
      if (daemonPid == 0) {
         runDaemon(nativePath, nativeArgs, flags, pidFd, pidPath, pipeFds[1]);
      }
      _exit(0);
   }

   close(pipeFds[1]);
   pipeFds[1] = -1;
   {
      int status = 0;
      vlk::process::waitRetrying(child, &status);
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
         Warning("%s: Child %d exited with error %d.\n", kFunc, static_cast<int>(child),
                 WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
         Warning("%s: Child %d exited with signal %d.\n", kFunc, static_cast<int>(child),
                 WTERMSIG(status));
      } else {
         int value = 0;
         ssize_t n;
         do {
            n = read(pipeFds[0], &value, sizeof value);
         } while (n == -1 && errno == EINTR);
         if (n > 0) {
            // A short or zero report still means the daemon did not start.
            const int reported =
                n == static_cast<ssize_t>(sizeof value) && value != 0 ? value : EBADMSG;
            Warning("%s: Child could not exec %s, read %d, error %u.\n", kFunc, path,
                    static_cast<int>(n), static_cast<unsigned>(reported));
            err = reported;
         } else {
            err = 0;
         }
      }
   }

cleanup : {
   const int savedErrno = errno;
   free(keep);
   if (pipeFds[0] != -1) {
      close(pipeFds[0]);
   }
   if (pipeFds[1] != -1) {
      close(pipeFds[1]);
   }
   free(nativePath);
   vlk::process::freeList(nativeArgs);
   errno = savedErrno;
}
   if (err != 0) {
      if (pidFd != -1) {
         if (Posix_Unlink(pidPath) != 0) {
            Warning("%s: Unable to unlink %s: %u\n", kFunc, pidPath, static_cast<unsigned>(errno));
         }
         close(pidFd);
      }
      errno = err;
      return false;
   }
   if ((flags & DaemonizeExitParent) != 0) {
      exit(0);
   }
   if (pidFd != -1) {
      close(pidFd);
   }
   return true;
}
