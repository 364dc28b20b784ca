// Spawning with an exact descriptor map; the child reports a failed step through a pipe.

#include "spawnProc.h"

#include "childProcess.h"
#include "hostinfoProcess.h"
#include "id.h"
#include "unicodeBase.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

[[noreturn]] void childFail(int reportFd)
{
   const int err = errno;
   ssize_t ignored = write(reportFd, &err, sizeof err);
   (void)ignored;
   close(reportFd);
   _exit(1);
}

// Places map[i] on descriptor i for every i below count (the last entry is the report pipe), then
// runs the program. Never returns.
[[noreturn]] void runChild(char **argv, char **envp, int cwdFd, int *map, size_t count, int readEnd,
                           uid_t uid, gid_t gid, bool newSession, bool detached)
{
   int report = map[count - 1];
   close(readEnd);
   if (cwdFd != -1 && fchdir(cwdFd) != 0) {
      childFail(report);
   }
   if (detached) {
      const pid_t grandchild = fork();
      if (grandchild == -1) {
         childFail(report);
      }
      if (grandchild != 0) {
         close(report);
         _exit(0);
      }
   }
   // A descriptor below its slot could be overwritten by an earlier dup2: move it above first.
   for (size_t i = 0; i < count; i++) {
      if (map[i] < static_cast<int>(i)) {
         const int moved = fcntl(map[i], F_DUPFD_CLOEXEC, static_cast<int>(i));
         if (moved == -1) {
            childFail(report);
         }
         map[i] = moved;
         if (i == count - 1) {
            report = moved;
         }
      }
   }
   for (size_t i = 0; i < count; i++) {
      const int target = static_cast<int>(i);
      if (map[i] != target) {
         if (dup2(map[i], target) == -1) {
            childFail(report);
         }
      } else if (SpawnProcInheritFileHandle(target, true) != 0) {
         childFail(report);
      }
      map[i] = target;
   }
   report = static_cast<int>(count - 1);
   if (SpawnProcInheritFileHandle(report, false) != 0) {
      childFail(report);
   }
   Hostinfo_ResetProcessState(map, count);
   if (gid != static_cast<gid_t>(-1) &&
       Id_SetRESGid(gid, static_cast<gid_t>(-1), static_cast<gid_t>(-1)) != 0) {
      childFail(report);
   }
   if (uid != static_cast<uid_t>(-1) &&
       Id_SetRESUid(uid, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0) {
      childFail(report);
   }
   if (newSession) {
      setsid();
   }
   execve(argv[0], argv, envp != nullptr ? envp : environ);
   childFail(report);
}

// The child's report: 0 at end of file, its errno for 4 bytes (0 counts as EBADMSG), EBADMSG for
// a short report, the read's own errno when reading fails.
int readReport(int fd)
{
   int value = 0;
   size_t got = 0;
   while (got < sizeof value) {
      const ssize_t n = read(fd, reinterpret_cast<char *>(&value) + got, sizeof value - got);
      if (n == -1 && errno == EINTR) {
         continue;
      }
      if (n == -1) {
         return errno;
      }
      if (n == 0) {
         break;
      }
      got += static_cast<size_t>(n);
   }
   if (got == 0) {
      return 0;
   }
   if (got < sizeof value || value == 0) {
      return EBADMSG;
   }
   return value;
}

} // namespace

int SpawnProc_CreatePipe(int fds[2])
{
   return pipe2(fds, O_CLOEXEC);
}

int SpawnProcInheritFileHandle(int fd, bool inherit)
{
   const int flags = fcntl(fd, F_GETFD);
   if (flags < 0) {
      return flags;
   }
   const int wanted = inherit ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC;
   if (wanted != flags) {
      const int rc = fcntl(fd, F_SETFD, wanted);
      if (rc < 0) {
         return rc;
      }
   }
   return 0;
}

int SpawnProc_Spawn(char *const *argv, char *const *envp, int cwdFd, const int *fds, size_t numFds,
                    uid_t uid, gid_t gid, bool newSession, pid_t *outPid)
{
   char **args = Unicode_GetAllocList(argv, -1, STRING_ENCODING_DEFAULT);
   char **env = envp != nullptr ? Unicode_GetAllocList(envp, -1, STRING_ENCODING_DEFAULT) : nullptr;
   if (args == nullptr || (envp != nullptr && env == nullptr)) {
      vlk::process::freeList(args);
      vlk::process::freeList(env);
      errno = EILSEQ;
      return -1;
   }

   int err = 0;
   int pipeFds[2];
   if (SpawnProc_CreatePipe(pipeFds) != 0) {
      err = errno;
   } else {
      const size_t count = numFds + 1;
      int *map = static_cast<int *>(Util_SafeMalloc(count * sizeof(int)));
      for (size_t i = 0; i < numFds; i++) {
         map[i] = fds[i];
      }
      map[numFds] = pipeFds[1];

      const pid_t pid = fork();
      if (pid == 0) {
         runChild(args, env, cwdFd, map, count, pipeFds[0], uid, gid, newSession,
                  outPid == nullptr);
      }
      if (pid == -1) {
         err = errno;
         close(pipeFds[0]);
         close(pipeFds[1]);
      } else {
         close(pipeFds[1]);
         err = readReport(pipeFds[0]);
         close(pipeFds[0]);
         if (outPid != nullptr && err == 0) {
            *outPid = pid;
         } else {
            int status;
            vlk::process::waitRetrying(pid, &status);
         }
      }
      free(map);
   }
   vlk::process::freeList(args);
   vlk::process::freeList(env);
   if (err != 0) {
      errno = err;
      return -1;
   }
   return 0;
}
