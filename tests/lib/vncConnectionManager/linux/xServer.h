// Private X servers for the X11 back-end tests: Xvfb on a display it picks itself (-displayfd) and
// Xorg on the vlkmem driver through tests/support/xorgServer.py, plus the X tools the tests use
// as oracles (xwd with ImageMagick's convert, xprop, xset).

#pragma once

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace xtest {

constexpr int kStartTimeoutMs = 45000;

// Reads one line from fd within timeoutMs; "" on time-out or end of file.
inline std::string readLine(int fd, int timeoutMs)
{
   std::string line;
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
         return "";
      }
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) {
         continue;
      }
      char c;
      const ssize_t n = read(fd, &c, 1);
      if (n <= 0) {
         return "";
      }
      if (c == '\n') {
         return line;
      }
      line += c;
   }
}

extern "C" char **environ;

// Starts argv with stdin from inFd (or /dev/null) and stdout into outFd (or stderr), with the
// environment plus extraEnv ("NAME=value"); the pid. Everything is prepared before the fork.
//
// With privateKeymaps the child runs in a mount namespace of its own with a tmpfs over the X
// server's keymap cache, so the server writes nothing under the machine's /var.
inline pid_t spawn(const std::vector<std::string> &argv, int inFd, int outFd,
                   const std::vector<int> &keepFds = {},
                   const std::vector<std::string> &extraEnv = {}, bool privateKeymaps = false)
{
   std::vector<char *> args;
   for (const std::string &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
   }
   args.push_back(nullptr);
   std::vector<char *> env;
   for (const std::string &e : extraEnv) {
      env.push_back(const_cast<char *>(e.c_str()));
   }
   for (char **e = environ; *e != nullptr; e++) {
      bool replaced = false;
      for (const std::string &x : extraEnv) {
         const size_t eq = x.find('=');
         replaced = replaced || strncmp(*e, x.c_str(), eq + 1) == 0;
      }
      if (!replaced) {
         env.push_back(*e);
      }
   }
   env.push_back(nullptr);
   const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
   const pid_t pid = fork();
   if (pid == 0) {
      setpgid(0, 0);
      // A test process that dies (a death test, a crash) takes its servers and clients along.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (privateKeymaps && unshare(CLONE_NEWNS) == 0) {
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
         mount("tmpfs", "/var/lib/xkb", "tmpfs", MS_NOSUID | MS_NODEV, nullptr);
      }
      dup2(inFd >= 0 ? inFd : devNull, 0);
      dup2(outFd >= 0 ? outFd : 2, 1);
      for (int fd = 3; fd < 1024; fd++) {
         bool keep = false;
         for (int k : keepFds) {
            keep = keep || k == fd;
         }
         if (!keep) {
            close(fd);
         }
      }
      execve(args[0], args.data(), env.data());
      _exit(127);
   }
   close(devNull);
   return pid;
}

// One X server process; stopped (and reaped) by the destructor.
class XServer {
 public:
   XServer() = default;
   XServer(const XServer &) = delete;
   XServer &operator=(const XServer &) = delete;
   ~XServer() { stop(); }

   // Xvfb with the given extra arguments (screens, extensions, -listen tcp ...).
   bool startXvfb(const std::vector<std::string> &extra)
   {
      // Mesa's software driver stays loaded for the rest of the process, so that leak reports
      // can name its frames (it keeps state of its one-time set-up).
      dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
      // Its shader cache would be written under the home directory; it draws on the calling
      // thread, without helper threads per display (lighter under parallel tests).
      setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
      setenv("LP_NUM_THREADS", "0", 0);
      int fds[2];
      if (pipe(fds) != 0) {
         return false;
      }
      std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
                                       "-noreset"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      if (std::find(extra.begin(), extra.end(), "-listen") == extra.end()) {
         argv.insert(argv.end(), {"-nolisten", "tcp"});
      }
      pid_ = spawn(argv, -1, -1, {fds[1]}, {}, true);
      close(fds[1]);
      const std::string number = readLine(fds[0], kStartTimeoutMs);
      close(fds[0]);
      if (number.empty()) {
         stop();
         return false;
      }
      number_ = number;
      display_ = ":" + number;
      return true;
   }

   // Xorg on the vlkmem driver, or another (Device options "Name=Value", initial modes, depth),
   // with test input devices ("Keyboard:name" or "Pointer:name") on the inputtest driver.
   bool startXorg(const std::vector<std::string> &options, const std::vector<std::string> &modes,
                  const std::string &depth = "24", const std::string &driver = "vlkmem",
                  const std::vector<std::string> &inputDevices = {})
   {
      int in[2];
      int out[2];
      if (pipe(in) != 0 || pipe(out) != 0) {
         return false;
      }
      std::vector<std::string> argv = {
          "/usr/bin/python3", VLK_SOURCE_DIR "/tests/support/xorgServer.py",
          "--module-dir",     VLK_XORG_MODULE_DIR,
          "--depth",          depth,
          "--driver",         driver};
      for (const std::string &o : options) {
         argv.insert(argv.end(), {"--option", o});
      }
      for (const std::string &m : modes) {
         argv.insert(argv.end(), {"--mode", m});
      }
      for (const std::string &p : splitPreload()) {
         argv.insert(argv.end(), {"--preload", p});
      }
      for (const std::string &d : inputDevices) {
         argv.insert(argv.end(), {"--input-device", d});
      }
      argv.insert(argv.end(), {"--", "/bin/sh", "-c", "read line"});
      pid_ = spawn(argv, in[0], out[1]);
      close(in[0]);
      close(out[1]);
      holdFd_ = in[1];
      const std::string display = readLine(out[0], kStartTimeoutMs);
      close(out[0]);
      if (display.empty() || display[0] != ':') {
         stop();
         return false;
      }
      display_ = display;
      number_ = display.substr(1);
      return true;
   }

   // The X start script of the packaging (script -d :N) as the session launcher runs it: Xorg
   // with SIGUSR1 ignored signals its readiness to the shell that started it, which reports it.
   // The script writes under /run, /var and reads /etc: call it inside a private system whose
   // X module directory holds the driver. The display number is a free one of 400..899.
   bool startXorgScript(const std::string &script)
   {
      for (int attempt = 0; attempt < 8; attempt++) {
         const int number = 400 + static_cast<int>((getpid() * 7919 + attempt * 131) % 500);
         const std::string n = std::to_string(number);
         if (access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0 ||
             access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0) {
            continue;
         }
         int out[2];
         if (pipe(out) != 0) {
            return false;
         }
         const std::string shell = "trap 'echo ready' USR1\n"
                                   "(trap '' USR1; exec /bin/sh \"$0\" -d :\"$1\") &\n"
                                   "server=$!\n"
                                   "while kill -0 $server 2>/dev/null; do wait $server; done\n";
         pid_ = spawn({"/bin/sh", "-c", shell, script, n}, -1, out[1]);
         group_ = true;
         close(out[1]);
         const std::string line = readLine(out[0], kStartTimeoutMs);
         close(out[0]);
         if (line == "ready") {
            number_ = n;
            display_ = ":" + n;
            return true;
         }
         stop();
      }
      return false;
   }

   const std::string &display() const { return display_; }
   const std::string &number() const { return number_; }

   // Ends the server at once, as a crash would.
   void kill()
   {
      if (pid_ > 0) {
         ::kill(-pid_, SIGKILL);
      }
   }

   void stop()
   {
      if (holdFd_ >= 0) {
         close(holdFd_); // xorgServer.py stops the server once its command ends
         holdFd_ = -1;
      } else if (pid_ > 0) {
         // A script's shell and its server share the process group.
         ::kill(group_ ? -pid_ : pid_, SIGTERM);
      }
      if (pid_ > 0) {
         for (int i = 0; i < 200; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
               pid_ = -1;
               group_ = false;
               return;
            }
            usleep(50000);
         }
         ::kill(-pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
      group_ = false;
   }

   // Runs a shell command with DISPLAY set to this server; its standard output.
   std::string run(const std::string &command) const
   {
      return peerOutput("DISPLAY=" + display_ + " " + command);
   }

   // The root window as RGBA bytes (xwd | convert), "" on failure.
   std::string rootRgba(int *width = nullptr, int *height = nullptr) const
   {
      const std::string info = run("xwininfo -root");
      const size_t w = info.find("Width: ");
      const size_t h = info.find("Height: ");
      if (w != std::string::npos && h != std::string::npos) {
         if (width != nullptr) {
            *width = atoi(info.c_str() + w + 7);
         }
         if (height != nullptr) {
            *height = atoi(info.c_str() + h + 8);
         }
      }
      return run("xwd -root -silent | /usr/bin/convert xwd:- rgba:-");
   }

 private:
   static std::vector<std::string> splitPreload()
   {
      std::vector<std::string> out;
      std::string all = VLK_XORG_PRELOAD;
      size_t start = 0;
      while (start < all.size()) {
         size_t end = all.find(':', start);
         if (end == std::string::npos) {
            end = all.size();
         }
         if (end > start) {
            out.push_back(all.substr(start, end - start));
         }
         start = end + 1;
      }
      return out;
   }

   pid_t pid_ = -1;
   bool group_ = false;
   int holdFd_ = -1;
   std::string display_;
   std::string number_;
};

// The test tree's X client that draws known pixels on command (xProbe.c).
class Probe {
 public:
   explicit Probe(const std::string &display)
   {
      int in[2];
      int out[2];
      if (pipe(in) != 0 || pipe(out) != 0) {
         return;
      }
      pid_ = spawn({XPROBE_PATH}, in[0], out[1], {}, {"DISPLAY=" + display});
      close(in[0]);
      close(out[1]);
      in_ = in[1];
      out_ = out[0];
   }
   ~Probe()
   {
      if (in_ >= 0) {
         send("quit", false);
         close(in_);
      }
      if (out_ >= 0) {
         close(out_);
      }
      if (pid_ > 0) {
         waitpid(pid_, nullptr, 0);
      }
   }
   Probe(const Probe &) = delete;
   Probe &operator=(const Probe &) = delete;

   // Sends one command; with wait, true once the probe answered "ok".
   bool send(const std::string &command, bool wait = true)
   {
      const std::string line = command + "\n";
      if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
         return false;
      }
      return !wait || readLine(out_, 10000) == "ok";
   }

 private:
   pid_t pid_ = -1;
   int in_ = -1;
   int out_ = -1;
};

// Pattern pixel (x, y) of seed, as xProbe draws it (0xRRGGBB).
inline uint32_t probePattern(int x, int y, unsigned seed)
{
   uint32_t h = static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u ^
                seed * 2246822519u;
   h ^= h >> 13;
   h *= 3266489917u;
   h ^= h >> 16;
   return h & 0xffffffu;
}

} // namespace xtest
