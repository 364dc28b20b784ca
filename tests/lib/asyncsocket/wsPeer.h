// Blocking loopback helpers for the WebSocket peer tests: sockets with time-outs, a child
// process (a Python or proxy peer) that is always stopped with a time-out, and a minimal
// WebSocket endpoint built from the codec and handshake texts.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "webSocketFrame.h"
#include "webSocketHandshake.h"

namespace wspeer {

constexpr int kIoTimeoutMs = 5000;

struct Fd {
   int fd = -1;
   Fd() = default;
   explicit Fd(int f) : fd(f) {}
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
   ~Fd()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
};

inline Fd listenLoopback(int *port)
{
   Fd s(socket(AF_INET, SOCK_STREAM, 0));
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   if (bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s.fd, 4) != 0 ||
       getsockname(s.fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      return Fd();
   }
   *port = ntohs(a.sin_port);
   return s;
}

inline bool waitFor(int fd, short events, int ms)
{
   pollfd p{fd, events, 0};
   return poll(&p, 1, ms) == 1;
}

inline Fd acceptWithin(int lfd, int ms)
{
   if (!waitFor(lfd, POLLIN, ms)) {
      return Fd();
   }
   return Fd(accept(lfd, nullptr, nullptr));
}

inline Fd connectLoopback(int port)
{
   Fd s(socket(AF_INET, SOCK_STREAM, 0));
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   a.sin_port = htons(static_cast<uint16_t>(port));
   if (connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      return Fd();
   }
   return s;
}

/* Up to n bytes; 0 at end of stream or time-out. */
inline size_t readSome(int fd, void *buf, size_t n)
{
   if (!waitFor(fd, POLLIN, kIoTimeoutMs)) {
      return 0;
   }
   ssize_t got = recv(fd, buf, n, 0);
   return got > 0 ? static_cast<size_t>(got) : 0;
}

inline bool writeAll(int fd, const void *buf, size_t n)
{
   const auto *p = static_cast<const uint8_t *>(buf);
   while (n > 0) {
      if (!waitFor(fd, POLLOUT, kIoTimeoutMs)) {
         return false;
      }
      ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
      if (put <= 0) {
         return false;
      }
      p += put;
      n -= static_cast<size_t>(put);
   }
   return true;
}

/* Reads one HTTP header into buf; false on time-out, end of stream or a full buffer. */
inline bool readHeader(int fd, WebSocketHttpRequest *buf, size_t *headerLen)
{
   WebSocketHttpRequestReset(buf);
   for (;;) {
      size_t got = readSome(fd, WebSocketHttpRequestTail(buf), WebSocketHttpRequestRoom(buf));
      if (got == 0) {
         return false;
      }
      WebSocketHttpRead r = WebSocketHttpRequestAdd(buf, got, headerLen);
      if (r == WebSocketHttpRead::Complete) {
         return true;
      }
      if (r == WebSocketHttpRead::TooLarge) {
         return false;
      }
   }
}

/*
 * A child process whose standard output is read line by line; stopped with a time-out. It leads
 * a process group of its own, and signals go to the whole group, so that a program started
 * through a wrapper (timeout) cannot outlive the test holding its output open.
 */
class Child {
 public:
   explicit Child(const std::vector<std::string> &argv)
   {
      int out[2];
      if (pipe(out) != 0) {
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         setpgid(0, 0);
         dup2(out[1], STDOUT_FILENO);
         close(out[0]);
         close(out[1]);
         std::vector<char *> args;
         for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
         }
         args.push_back(nullptr);
         execv(args[0], args.data());
         _exit(127);
      }
      if (pid_ > 0) {
         setpgid(pid_, pid_);
      }
      close(out[1]);
      out_ = out[0];
   }
   Child(const Child &) = delete;
   Child &operator=(const Child &) = delete;
   ~Child() { stop(); }

   /* The next line without its LF; empty on time-out or end. */
   std::string readLine(int ms = kIoTimeoutMs)
   {
      for (;;) {
         size_t nl = pending_.find('\n');
         if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
         }
         char buf[512];
         if (out_ < 0 || !waitFor(out_, POLLIN, ms)) {
            return "";
         }
         ssize_t n = read(out_, buf, sizeof buf);
         if (n <= 0) {
            return "";
         }
         pending_.append(buf, static_cast<size_t>(n));
      }
   }

   /* True once the child has ended (its output stays readable through lines()). */
   bool exited()
   {
      if (pid_ <= 0) {
         return true;
      }
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
         finish(st);
         return true;
      }
      return false;
   }

   /* The output lines not read yet, once the child was stopped. */
   std::vector<std::string> lines()
   {
      std::vector<std::string> out;
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
         out.push_back(pending_.substr(0, nl));
         pending_.erase(0, nl + 1);
      }
      return out;
   }

   /* Waits up to ms for the exit; then SIGTERM, then SIGKILL. The exit status, -1 if killed. */
   int stop(int ms = 5000)
   {
      if (pid_ <= 0) {
         return status_;
      }
      int st = 0;
      for (int waited = 0; waited < ms; waited += 20) {
         if (waitpid(pid_, &st, WNOHANG) == pid_) {
            return finish(st);
         }
         usleep(20 * 1000);
      }
      kill(-pid_, SIGTERM);
      for (int waited = 0; waited < 2000; waited += 20) {
         if (waitpid(pid_, &st, WNOHANG) == pid_) {
            return finish(st);
         }
         usleep(20 * 1000);
      }
      kill(-pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      return finish(st);
   }

   void terminate()
   {
      if (pid_ > 0) {
         kill(-pid_, SIGTERM);
      }
   }

 private:
   int finish(int st)
   {
      pid_ = -1;
      if (out_ >= 0) {
         char buf[512];
         ssize_t n;
         while (waitFor(out_, POLLIN, 0) && (n = read(out_, buf, sizeof buf)) > 0) {
            pending_.append(buf, static_cast<size_t>(n));
         }
         close(out_);
         out_ = -1;
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
   }

   pid_t pid_ = -1;
   int out_ = -1;
   int status_ = -1;
   std::string pending_;
};

/* A connected WebSocket endpoint over a blocking descriptor. */
class Endpoint {
 public:
   Endpoint(int fd, bool server)
       : fd_(fd), server_(server), decoder_(std::make_unique<WebSocketFrameDecoder>(server))
   {
   }

   WebSocketFrameDecoder &decoder() { return *decoder_; }

   bool sendBinary(const std::vector<uint8_t> &payload)
   {
      uint8_t key[4];
      if (!server_) {
         mask_.next(key);
      }
      size_t len = 0;
      uint8_t *frame =
          WebSocketBinaryFrameBuild(payload.data(), payload.size(), server_ ? nullptr : key, &len);
      bool ok = frame != nullptr && writeAll(fd_, frame, len);
      free(frame);
      return ok;
   }

   bool sendClose(uint16_t status)
   {
      uint8_t key[4];
      if (!server_) {
         mask_.next(key);
      }
      uint8_t frame[kWebSocketCloseFrameBytes];
      size_t len = WebSocketCloseFrameBuild(frame, status, server_ ? nullptr : key);
      return writeAll(fd_, frame, len);
   }

   /*
    * Reads until want payload bytes arrived (appended to out) or the stream ended; returns the
    * decoder's last result.
    */
   WebSocketDecode receive(size_t want, std::vector<uint8_t> &out)
   {
      WebSocketDecode r = decoder_->decode();
      for (;;) {
         uint8_t buf[kWebSocketBufBytes];
         size_t got;
         while (out.size() < want &&
                (got = decoder_->takePayload(buf, std::min(sizeof buf, want - out.size()))) > 0) {
            out.insert(out.end(), buf, buf + got);
         }
         if (out.size() >= want || r == WebSocketDecode::Close || r == WebSocketDecode::Error) {
            return r;
         }
         if (r == WebSocketDecode::PayloadFull) {
            /* The raw buffer holds more than the payload buffer took: decode on before reading. */
            r = decoder_->decode();
            continue;
         }
         size_t n = readSome(fd_, decoder_->rawTail(), decoder_->rawRoom());
         if (n == 0) {
            return WebSocketDecode::NeedMore;
         }
         decoder_->rawAdded(n);
         r = decoder_->decode();
      }
   }

 private:
   int fd_;
   bool server_;
   std::unique_ptr<WebSocketFrameDecoder> decoder_;
   WebSocketMaskSource mask_;
};

inline std::vector<uint8_t> pattern(size_t n)
{
   std::vector<uint8_t> v(n);
   for (size_t i = 0; i < n; i++) {
      v[i] = static_cast<uint8_t>((i * 7) & 255);
   }
   return v;
}

} // namespace wspeer
