// A stock VNC server for the client decoder's tests: Xtigervnc, or x11vnc serving an Xvfb, each
// handed one end of a loopback TCP connection (listening on port 0) as its inetd socket. The X
// server picks a free display itself (-displayfd); as root the servers run in a private mount
// namespace with a tmpfs over the keymap cache, and every server gets a private HOME, so nothing
// of the machine's /var or home is written.

#pragma once

#include "peerCommand.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vnctest {

// Starts a real VNC server as child processes and gives the test the other end of its connection
// in clientFd. start() makes a private directory, connects a loopback socket pair, and forks the
// server with one end as its standard input; for x11vnc it first brings up an Xvfb and learns its
// display number. run() then acts on that display from outside. Children and directory are
// recorded as they are created, so stop(), which the destructor also calls, cleans up after a
// start that failed halfway.
class PeerServer {
 public:
   enum class Kind { kTigerVnc, kX11Vnc };

   PeerServer() = default;
   PeerServer(const PeerServer &) = delete;
   PeerServer &operator=(const PeerServer &) = delete;
   ~PeerServer() { stop(); }

   // Starts the server; an empty password means no authentication. beforeConnect runs with the
   // port once the listener is bound, before the connection exists. False with a reason in error.
   bool start(Kind kind, uint32_t width, uint32_t height, const std::string &password = "",
              const std::function<void(uint16_t)> &beforeConnect = nullptr)
   {
      char dirTemplate[] = "/tmp/vncPeerXXXXXX";
      if (mkdtemp(dirTemplate) == nullptr) {
         return fail("mkdtemp");
      }
      // Set before anything is spawned, because the password file, the children's HOME and their
      // error logs are placed under it.
      dir_ = dirTemplate;
      std::string passwordFile;
      if (!password.empty()) {
         passwordFile = dir_ + "/passwd";
         // vncpasswd -f is a filter that turns the plain password on its input into the password
         // file format on its output.
         peerOutput("printf '%s\\n' " + shellQuote(password) + " | vncpasswd -f > " +
                    shellQuote(passwordFile));
      }
      int serverEnd = -1;
      if (!socketPair(&serverEnd, beforeConnect)) {
         return false;
      }
      const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
      bool ok;
      if (kind == Kind::kTigerVnc) {
         std::vector<std::string> argv = {
             "Xtigervnc", "-inetd", "-rfbport",       "-1",
             "-geometry", geometry, "-depth",         "24",
             "-nolisten", "tcp",    "-SecurityTypes", password.empty() ? "None" : "VncAuth"};
         if (!password.empty()) {
            argv.insert(argv.end(), {"-PasswordFile", passwordFile});
         }
         ok = startX(argv, serverEnd, -1);
      } else {
         // Xvfb has to be up first: x11vnc attaches to an existing display, and startX() fills in
         // its number.
         ok = startX({"Xvfb", "-screen", "0", geometry + "x24", "-nolisten", "tcp"}, -1, -1);
         if (ok) {
            std::vector<std::string> argv = {"x11vnc", "-inetd", "-display", display,
                                             "-norc",  "-noshm", "-o",       dir_ + "/x11vnc.log"};
            if (password.empty()) {
               argv.push_back("-nopw");
            } else {
               argv.insert(argv.end(), {"-rfbauth", passwordFile});
            }
            // x11vnc talks over both stdin and stdout, so it gets the socket twice. It reports no
            // readiness as the X servers do; true here means that the fork worked.
            ok = spawn(argv, serverEnd, serverEnd, -1) > 0;
         }
      }
      // The child has its own copy. If this one stayed open, the client would see no end of stream
      // when the server exits.
      close(serverEnd);
      return ok;
   }

   // Runs a shell command against the display and answers its output.
   std::string run(const std::string &command) const
   {
      // The assignments are a shell prefix and apply to the first simple command. In a list such
      // as "a; b", b would run without them.
      return peerOutput("DISPLAY=" + display + " HOME=" + shellQuote(dir_) + " " + command);
   }

   void stop()
   {
      if (clientFd >= 0) {
         close(clientFd);
         clientFd = -1;
      }
      // Children are signalled in reverse order of starting, so x11vnc is told before the Xvfb it
      // uses. All are signalled before the first wait, so they shut down side by side.
      for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
         kill(*it, SIGTERM);
      }
      for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
         reap(*it);
      }
      // Forgetting the pids and the directory makes a second stop() do nothing, as when a test
      // calls it and the destructor follows.
      pids_.clear();
      if (!dir_.empty()) {
         peerOutput("rm -rf " + shellQuote(dir_));
         dir_.clear();
      }
   }

   // Owned by this object and closed by stop(). Code that closes it earlier must set it back to
   // -1, or stop() would close that number again.
   int clientFd = -1;
   uint16_t port = 0;
   std::string display;
   std::string error;
   const std::string &dir() const { return dir_; }

 private:
   // Answers false so that callers can record the reason and return in one expression.
   bool fail(const std::string &what)
   {
      error = what;
      return false;
   }

   bool socketPair(int *serverEnd, const std::function<void(uint16_t)> &beforeConnect)
   {
      const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      // The port in addr is still 0 here, so the kernel picks a free one. getsockname writes it
      // back into addr, which the connect below then uses.
      if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          listen(listener, 1) != 0 ||
          getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
         return fail("listen");
      }
      port = ntohs(addr.sin_port);
      if (beforeConnect) {
         // The callback must not connect to the port itself, since accept4 would take that
         // connection first.
         beforeConnect(port);
      }
      clientFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The kernel completes the handshake from the listen queue, so one thread can connect first
      // and accept afterwards without blocking itself.
      if (connect(clientFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
         close(listener);
         return fail("connect");
      }
      *serverEnd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      close(listener);
      return *serverEnd >= 0 || fail("accept");
   }

   // Starts an X server with -displayfd and waits (bounded) for its display number.
   bool startX(std::vector<std::string> argv, int in, int out)
   {
      int fds[2];
      if (pipe(fds) != 0) {
         return fail("pipe");
      }
      // Inserted after argv[0], which must stay the program name. A forked child keeps descriptor
      // numbers, so the number can be passed as text.
      argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
      const pid_t pid = spawn(argv, in, out, fds[1]);
      // With the parent's write end closed, a server that dies early ends the pipe, and the loop
      // below stops at once instead of waiting out the 20 seconds.
      close(fds[1]);
      std::string number;
      pollfd p = {fds[0], POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The number may arrive in pieces, and the newline marks it as complete: "1" could be the
      // start of "12".
      while (pid > 0 && number.find('\n') == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
         if (poll(&p, 1, 100) > 0) {
            char c[16];
            const ssize_t n = read(fds[0], c, sizeof c);
            if (n <= 0) {
               break;
            }
            number.append(c, (size_t)n);
         }
      }
      close(fds[0]);
      // Covers a failed fork, an early exit and the timeout alike. A child that was forked stays
      // in pids_ for stop() to end.
      if (number.find('\n') == std::string::npos) {
         return fail(argv[0] + " did not report its display");
      }
      display = ":" + number.substr(0, number.find('\n'));
      return true;
   }

   // Forks a child with stdin/stdout on the given descriptors (-1: /dev/null) and keepFd open.
   pid_t spawn(const std::vector<std::string> &argv, int in, int out, int keepFd)
   {
      // The argument array and the strings are built before the fork, so the child does not have
      // to allocate them. The pointers refer to argv, which outlives the exec.
      std::vector<char *> args;
      for (const std::string &a : argv) {
         args.push_back(const_cast<char *>(a.c_str()));
      }
      args.push_back(nullptr);
      const std::string home = "HOME=" + dir_;
      // argv[0] becomes part of a file name here, so it should be a plain program name found
      // through PATH, not a path.
      const std::string logPath = dir_ + "/" + argv[0] + ".err";
      const bool root = geteuid() == 0;
      const pid_t pid = fork();
      if (pid == 0) {
         // The order matters: the new namespace comes first, then its mounts are made private,
         // since on a shared root the tmpfs would otherwise spread back to the machine. If a step
         // fails, the child exits rather than run without the cover.
         if (root &&
             (unshare(CLONE_NEWNS) != 0 ||
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              mount("tmpfs", "/var/lib/xkb", "tmpfs", MS_NOSUID | MS_NODEV, nullptr) != 0)) {
            _exit(126);
         }
         const int devNull = open("/dev/null", O_RDWR);
         const int err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         // The sockets are close-on-exec, but dup2 makes copies that are not. The server thus
         // keeps descriptors 0 to 2 and loses the originals.
         dup2(in >= 0 ? in : devNull, 0);
         dup2(out >= 0 ? out : devNull, 1);
         dup2(err >= 0 ? err : devNull, 2);
         if (keepFd >= 0) {
            fcntl(keepFd, F_SETFD, 0);
         }
         putenv(const_cast<char *>(home.c_str()));
         execvp(args[0], args.data());
         // Reached when execvp fails. _exit skips the exit handlers and stdio buffers copied from
         // the test process.
         _exit(127);
      }
      if (pid > 0) {
         pids_.push_back(pid);
      }
      return pid;
   }

   static void reap(pid_t pid)
   {
      // 100 tries of 50 ms give the child about 5 seconds to end by itself. After that it is
      // killed, and the last wait blocks so that no zombie remains.
      for (int i = 0; i < 100; i++) {
         if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
   }

   std::string dir_;
   // In order of starting, which stop() relies on when it walks backwards.
   std::vector<pid_t> pids_;
};

// An X window dump (xwd) of a 24-bit TrueColor screen: its pixels as 0x00RRGGBB.
struct XwdImage {
   uint32_t width = 0;
   uint32_t height = 0;
   std::vector<uint32_t> pixels;

   bool parse(const std::string &bytes)
   {
      // The header consists of 32-bit words with the highest byte first, whatever the host's
      // order, so they are put together byte by byte.
      auto field = [&](size_t i) {
         const auto *p = reinterpret_cast<const uint8_t *>(bytes.data()) + 4 * i;
         return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
      };
      if (bytes.size() < 100) {
         return false;
      }
      const uint32_t headerSize = field(0);
      width = field(4);
      height = field(5);
      const bool lsbFirst = field(7) == 0;
      const uint32_t bpp = field(11);
      const uint32_t pitch = field(12);
      const uint32_t colors = field(19);
      // The pixels follow the header and 12 bytes per colour entry: a 104-byte header with 256
      // colours puts them at 104 + 3072 = 3176. The size_t casts keep the sums from wrapping at 32
      // bits.
      const size_t data = (size_t)headerSize + 12 * (size_t)colors;
      if (bpp != 32 || data + (size_t)pitch * height > bytes.size()) {
         return false;
      }
      pixels.resize((size_t)width * height);
      for (uint32_t y = 0; y < height; y++) {
         for (uint32_t x = 0; x < width; x++) {
            // Rows are pitch bytes apart, which may be more than 4 * width.
            const auto *p =
                reinterpret_cast<const uint8_t *>(bytes.data()) + data + (size_t)y * pitch + 4 * x;
            const uint32_t v = lsbFirst ? (uint32_t)p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0]
                                        : (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
            // The fourth byte is padding and is masked off. With the low byte first, 33 22 11 ff
            // becomes 0x112233.
            pixels[(size_t)y * width + x] = v & 0xffffff;
         }
      }
      return true;
   }
};

} // namespace vnctest
