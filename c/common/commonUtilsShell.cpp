// CommonUtils: shell commands.

#include "CommonUtils.h"

#include "agentLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::mutex gExecLock;
std::mutex gExecOutputLock;

void WaitRetrying(pid_t pid)
{
   while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
   }
}

} // namespace

bool CommonUtils::ExecShell(const std::string &command, bool wait)
{
   std::lock_guard<std::mutex> hold(gExecLock);
   // The child reports a failed exec through a close-on-exec pipe: it logs nothing itself, since
   // between fork and exec it may take no lock another thread could hold.
   int report[2];
   if (pipe2(report, O_CLOEXEC) != 0) {
      report[0] = report[1] = -1;
   }
   const char *cmd = command.c_str();
   const pid_t pid = fork();
   if (pid < 0) {
      const int err = errno;
      if (report[0] >= 0) {
         close(report[0]);
         close(report[1]);
      }
      LogError("CommonUtils->%s Fork failed, error: %s\n", "ExecShell", strerror(err));
      return false;
   }
   if (pid == 0) {
      // Without wait the command runs in a grandchild whose parent ends at once, so that nothing
      // is left unreaped.
      if (!wait) {
         const pid_t grandchild = fork();
         if (grandchild != 0) {
            _exit(grandchild < 0 ? 255 : 0);
         }
      }
      execlp("sh", "execshell", "-c", cmd, static_cast<char *>(nullptr));
      if (report[1] >= 0) {
         const int err = errno;
         ssize_t ignored = write(report[1], &err, sizeof err);
         (void)ignored;
      }
      _exit(255);
   }
   if (report[1] >= 0) {
      close(report[1]);
   }
   LogDebug("CommonUtils->%s Command %s executed\n", "ExecShell", cmd);
   if (wait) {
      WaitRetrying(pid);
   }
   if (report[0] >= 0) {
      int err = 0;
      ssize_t got;
      while ((got = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
      }
      close(report[0]);
      if (got == static_cast<ssize_t>(sizeof err)) {
         LogError("CommonUtils->%s execlp command %s failed, error: %s\n", "ExecShell", cmd,
                  strerror(err));
      }
   }
   if (!wait) {
      WaitRetrying(pid);
   }
   return true;
}

bool CommonUtils::ExecShell(const std::string &command, std::string &output)
{
   std::lock_guard<std::mutex> hold(gExecOutputLock);
   FILE *pipe = popen(command.c_str(), "re");
   if (pipe == nullptr) {
      LogError("CommonUtils->%s Popen failed, error: %s\n", "ExecShell", strerror(errno));
      return false;
   }
   char piece[1024];
   while (fgets(piece, sizeof piece, pipe) != nullptr) {
      output.append(piece, strnlen(piece, sizeof piece));
   }
   LogDebug("CommonUtils->%s Command %s executed, output %s\n", "ExecShell", command.c_str(),
            output.c_str());
   pclose(pipe);
   return true;
}
