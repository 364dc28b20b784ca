// A private Xvfb X server for tests and benchmarks that need an X display with GLX (Mesa's
// software renderer): the server picks a free display number itself (-displayfd), listens on
// no TCP port, and, when the process may, runs in a private mount namespace with a tmpfs over
// the keymap cache, so nothing under the machine's /var is written. Mesa's software GL driver is
// kept loaded for the rest of the process, so that leak reports can name its frames; its shader
// cache is off, so nothing under the home directory is written either, and it draws on the
// calling thread (no helper threads per display and context, in the tests nor in the server,
// which keeps parallel ctest runs light). The server dies with the test process (a crash, a
// ctest time-out), and the destructor waits for it only a few seconds after SIGTERM before it
// kills it. A test still running kHangReportS after the start prints the backtraces of its
// threads and of the server's (see hangReport.h).
//
//    XvfbServer x;                  // started, or x.display() empty when Xvfb cannot start
//    setenv-free use: XOpenDisplay(x.display().c_str())

#pragma once

#include "hangReport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

class XvfbServer {
 public:
   static constexpr const char *kBinary = "/usr/bin/Xvfb";
   static constexpr int kStartTimeoutMs = 20000;
   static constexpr int kStopTimeoutMs = 5000;
   static constexpr int kHangReportS = 90;

   static constexpr const char *kMesaDriver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";

   XvfbServer()
   {
      setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
      setenv("LP_NUM_THREADS", "0", 0);
      dlopen(kMesaDriver, RTLD_LAZY | RTLD_NODELETE);
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
         return;
      }
      const pid_t parent = getpid();
      pid_ = fork();
      if (pid_ == 0) {
         // A test process that dies takes its server along.
         if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
         }
         close(fds[0]);
         // Only the write end may cross exec, under a fixed number.
         if (dup2(fds[1], 3) < 0) {
            _exit(127);
         }
         int devNull = open("/dev/null", O_RDWR);
         if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
         }
         if (unshare(CLONE_NEWNS) == 0) {
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            mount("tmpfs", "/var/lib/xkb", "tmpfs", MS_NOSUID | MS_NODEV, nullptr);
         }
         execl(kBinary, kBinary, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
               "1024x768x24", "-noreset", static_cast<char *>(nullptr));
         _exit(127);
      }
      close(fds[1]);
      if (pid_ < 0) {
         close(fds[0]);
         return;
      }
      std::string number;
      const auto end =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
      while (std::chrono::steady_clock::now() < end) {
         pollfd p = {fds[0], POLLIN, 0};
         if (poll(&p, 1, 100) <= 0) {
            continue;
         }
         char c;
         const ssize_t n = read(fds[0], &c, 1);
         if (n <= 0 || c == '\n') {
            break;
         }
         number += c;
      }
      close(fds[0]);
      if (!number.empty()) {
         display_ = ":" + number;
      }
      report_ = std::make_unique<HangReport>(std::vector<pid_t>{pid_},
                                             std::chrono::seconds(kHangReportS));
   }

   ~XvfbServer()
   {
      if (pid_ <= 0) {
         return;
      }
      kill(pid_, SIGTERM);
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
      while (std::chrono::steady_clock::now() < end) {
         if (waitpid(pid_, nullptr, WNOHANG) != 0) {
            return;
         }
         usleep(10000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
   }

   XvfbServer(const XvfbServer &) = delete;
   XvfbServer &operator=(const XvfbServer &) = delete;

   // ":N", or empty when the server did not come up.
   const std::string &display() const { return display_; }
   // The server's process id, or -1.
   pid_t pid() const { return pid_; }

 private:
   std::unique_ptr<HangReport> report_; // ends last, after the server
   pid_t pid_ = -1;
   std::string display_;
};
