// Peers of the Flarn client tests: processes run beside the test (the stand-in host program, a
// socat relay, python3 HTTP and WebSocket servers, openssl s_server) in process groups of their
// own, and an owner that records every client callback.
#pragma once

#include "flarnClient.h"
#include "peerCommand.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace flarntest {

// A child process running `sh -c command` with pipes on its standard input and output.
class Proc {
 public:
   Proc() = default;
   ~Proc() { Stop(); }
   Proc(const Proc &) = delete;
   Proc &operator=(const Proc &) = delete;

   bool Start(const std::string &command)
   {
      int in[2], out[2];
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
         return false;
      }
      pid_ = fork();
      if (pid_ == 0) {
         setpgid(0, 0);
         dup2(in[0], 0);
         dup2(out[1], 1);
         execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
         _exit(127);
      }
      close(in[0]);
      close(out[1]);
      toChild_ = in[1];
      fromChild_ = out[0];
      return pid_ > 0;
   }
   // One line of the child's output within timeoutMs; "" on time-out or end.
   std::string ReadLine(int timeoutMs = 20000)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (true) {
         size_t nl = buf_.find('\n');
         if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
         }
         const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               end - std::chrono::steady_clock::now())
                                               .count());
         pollfd p{fromChild_, POLLIN, 0};
         if (left <= 0 || poll(&p, 1, left) <= 0) {
            return "";
         }
         char chunk[4096];
         ssize_t n = read(fromChild_, chunk, sizeof chunk);
         if (n <= 0) {
            return "";
         }
         buf_.append(chunk, static_cast<size_t>(n));
      }
   }
   // Whatever the child printed within timeoutMs, lines or not.
   std::string ReadSome(int timeoutMs)
   {
      pollfd p{fromChild_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) > 0) {
         char chunk[4096];
         ssize_t n = read(fromChild_, chunk, sizeof chunk);
         if (n > 0) {
            buf_.append(chunk, static_cast<size_t>(n));
         }
      }
      std::string out;
      out.swap(buf_);
      return out;
   }
   // Writes a line to the child's standard input.
   bool WriteLine(const std::string &line)
   {
      const std::string l = line + "\n";
      return toChild_ >= 0 && write(toChild_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
   }
   // Kills the whole process group and reaps the child.
   void Stop()
   {
      if (toChild_ >= 0) {
         close(toChild_);
         toChild_ = -1;
      }
      if (pid_ > 0) {
         kill(-pid_, SIGTERM);
         for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) {
            usleep(20000);
         }
         kill(-pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
      if (fromChild_ >= 0) {
         close(fromChild_);
         fromChild_ = -1;
      }
   }

 private:
   pid_t pid_ = -1;
   int toChild_ = -1;
   int fromChild_ = -1;
   std::string buf_;
};

// A loopback TCP port that was free a moment ago (for peers that cannot report their own).
inline int FreeLoopbackPort()
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   int port = -1;
   if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
   }
   close(fd);
   return port;
}

// A loopback TCP port that is free now, below the kernel's range of ports for outgoing
// connections, for a peer that is stopped and started again on it: in between, no outgoing
// connection (and no other test's FreeLoopbackPort) can take it. FreeLoopbackPort where the
// range leaves nothing below it.
inline int RestartableLoopbackPort()
{
   constexpr int kFirst = 10000;
   int low = 32768;
   if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (fscanf(f, "%d", &low) != 1) {
         low = 32768;
      }
      fclose(f);
   }
   const int span = low - kFirst;
   // Each process starts somewhere else, so that tests running side by side rarely meet.
   const int start = static_cast<int>(getpid() % (span > 0 ? span : 1));
   for (int i = 0; i < span; i++) {
      const int port = kFirst + (start + i) % span;
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      const bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
      close(fd);
      if (!taken) {
         return port;
      }
   }
   return FreeLoopbackPort();
}

// Whether something accepts TCP connections on the loopback port.
inline bool PortOpen(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   a.sin_port = htons(static_cast<uint16_t>(port));
   bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
   close(fd);
   return ok;
}

// The string value of "key":"..." or the number of "key":N in a JSON line.
inline std::string JsonValue(const std::string &line, const std::string &key)
{
   const std::string k = "\"" + key + "\":";
   size_t at = line.find(k);
   if (at == std::string::npos) {
      return "";
   }
   at += k.size();
   if (line[at] == '"') {
      return line.substr(at + 1, line.find('"', at + 1) - at - 1);
   }
   return line.substr(at, line.find_first_of(",}", at) - at);
}

// What the owner of a client connection heard.
struct Owner {
   struct Close {
      uint32_t id;
      bool fromTransport;
      int32_t reason;
   };
   std::mutex lock;
   std::vector<FlarnSocketClientParams> connects;
   std::vector<Close> closes;
   std::vector<NetworkQualityReport> reports;

   static void OnConnect(uint32_t, FlarnSocketClientParams p, void *cd)
   {
      auto *self = static_cast<Owner *>(cd);
      std::lock_guard<std::mutex> g(self->lock);
      p.cookie = nullptr;
      self->connects.push_back(p);
   }
   static void OnClose(uint32_t id, uint8_t fromTransport, int32_t reason, void *cd)
   {
      auto *self = static_cast<Owner *>(cd);
      std::lock_guard<std::mutex> g(self->lock);
      self->closes.push_back({id, fromTransport != 0, reason});
   }
   static void OnStats(uint32_t, void *cd, NetworkQualityReport r)
   {
      auto *self = static_cast<Owner *>(cd);
      std::lock_guard<std::mutex> g(self->lock);
      self->reports.push_back(r);
   }
   size_t Connects()
   {
      std::lock_guard<std::mutex> g(lock);
      return connects.size();
   }
   size_t Closes()
   {
      std::lock_guard<std::mutex> g(lock);
      return closes.size();
   }
   Close LastClose()
   {
      std::lock_guard<std::mutex> g(lock);
      return closes.empty() ? Close{0, false, -100} : closes.back();
   }
   FlarnSocketClientConnectionCallbacks Callbacks(bool stats = false)
   {
      return {OnConnect, OnClose, stats ? OnStats : nullptr, this};
   }
};

} // namespace flarntest
