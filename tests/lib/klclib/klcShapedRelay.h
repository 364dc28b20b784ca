// A TCP relay on its own thread that shapes a link: every byte passes a token bucket of rate
// bytes per second (0: no limit) and then waits a one-way delay, in each direction; both can be
// changed while it runs. It reads eagerly (up to capBytes per direction), so the queue in front
// of the bucket is where a sender that outruns the link piles up: queued() reports it. Listens on
// 127.0.0.1 port 0 and connects the one client it accepts to 127.0.0.1:targetPort.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class KlcShapedRelay {
 public:
   KlcShapedRelay(int targetPort, double rate, double oneWaySec, size_t capBytes = 16u << 20)
       : target_(targetPort), cap_(capBytes)
   {
      setRate(rate);
      setDelay(oneWaySec);
      listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
          listen(listenFd_, 4) != 0 ||
          getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
         return;
      }
      port_ = ntohs(a.sin_port);
      fcntl(listenFd_, F_SETFL, O_NONBLOCK);
      thread_ = std::thread([this] { run(); });
   }
   ~KlcShapedRelay()
   {
      stop_ = true;
      if (thread_.joinable()) {
         thread_.join();
      }
      for (int fd : {listenFd_, a_, b_}) {
         if (fd >= 0) {
            close(fd);
         }
      }
   }
   KlcShapedRelay(const KlcShapedRelay &) = delete;
   KlcShapedRelay &operator=(const KlcShapedRelay &) = delete;

   int port() const { return port_; }
   void setRate(double bytesPerSec) { rate_ = bytesPerSec; }
   void setDelay(double oneWaySec) { delayUs_ = static_cast<int64_t>(oneWaySec * 1e6); }
   // Bytes waiting in front of the bucket from the accepted client towards the target.
   size_t queued() const { return upQueued_; }
   size_t maxQueued() const { return upMax_; }
   void resetMaxQueued() { upMax_ = upQueued_.load(); }
   uint64_t forwardedUp() const { return upForwarded_; }

 private:
   using Clock = std::chrono::steady_clock;
   struct Chunk {
      Clock::time_point due;
      std::vector<uint8_t> bytes;
      size_t off = 0;
   };
   struct Pipe {
      int from = -1, to = -1;
      std::deque<uint8_t> waiting; // in front of the bucket
      std::deque<Chunk> line;      // through the bucket, delayed
      double tokens = 0;
      Clock::time_point refill = Clock::now();
      bool eof = false, shut = false;
   };

   static void prepare(int fd)
   {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fcntl(fd, F_SETFL, O_NONBLOCK);
   }

   bool acceptOne()
   {
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
         return false;
      }
      int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (t < 0 || ::connect(t, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
         close(c);
         if (t >= 0) {
            close(t);
         }
         return false;
      }
      prepare(c);
      prepare(t);
      a_ = c;
      b_ = t;
      up_.from = down_.to = c;
      up_.to = down_.from = t;
      return true;
   }

   bool readSide(Pipe &p)
   {
      uint8_t buf[65536];
      while (!p.eof && p.waiting.size() < cap_) {
         ssize_t n = read(p.from, buf, std::min(sizeof buf, cap_ - p.waiting.size()));
         if (n > 0) {
            p.waiting.insert(p.waiting.end(), buf, buf + n);
            continue;
         }
         if (n == 0) {
            p.eof = true;
            return true;
         }
         return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      }
      return true;
   }

   // Moves what the bucket allows onto the delay line.
   void shape(Pipe &p)
   {
      const auto now = Clock::now();
      const double rate = rate_;
      double dt = std::chrono::duration<double>(now - p.refill).count();
      p.refill = now;
      size_t n = p.waiting.size();
      if (rate > 0) {
         // A bucket of 2 ms (at least one full segment) keeps bursts near the link's own.
         const double depth = std::max(rate * 0.002, 1500.0);
         p.tokens = std::min(p.tokens + rate * dt, depth);
         n = std::min(n, static_cast<size_t>(p.tokens));
         p.tokens -= static_cast<double>(n);
      }
      if (n == 0) {
         return;
      }
      Chunk c;
      c.due = now + std::chrono::microseconds(delayUs_.load());
      c.bytes.assign(p.waiting.begin(), p.waiting.begin() + static_cast<std::ptrdiff_t>(n));
      p.waiting.erase(p.waiting.begin(), p.waiting.begin() + static_cast<std::ptrdiff_t>(n));
      p.line.push_back(std::move(c));
   }

   bool writeSide(Pipe &p, std::atomic<uint64_t> *forwarded)
   {
      const auto now = Clock::now();
      while (!p.line.empty() && p.line.front().due <= now) {
         Chunk &c = p.line.front();
         ssize_t n = send(p.to, c.bytes.data() + c.off, c.bytes.size() - c.off, MSG_NOSIGNAL);
         if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
         }
         c.off += static_cast<size_t>(n);
         if (forwarded != nullptr) {
            *forwarded += static_cast<uint64_t>(n);
         }
         if (c.off == c.bytes.size()) {
            p.line.pop_front();
         }
      }
      if (p.eof && p.waiting.empty() && p.line.empty() && !p.shut) {
         shutdown(p.to, SHUT_WR);
         p.shut = true;
      }
      return true;
   }

   void run()
   {
      bool linked = false;
      bool dead = false;
      while (!stop_ && !dead) {
         std::vector<pollfd> fds;
         if (!linked) {
            fds.push_back({listenFd_, POLLIN, 0});
         } else {
            for (Pipe *p : {&up_, &down_}) {
               if (!p->eof && p->waiting.size() < cap_) {
                  fds.push_back({p->from, POLLIN, 0});
               }
               if (!p->line.empty() && p->line.front().due <= Clock::now()) {
                  fds.push_back({p->to, POLLOUT, 0});
               }
            }
         }
         // Short sleeps while the bucket or the delay line has work: 1 ms is the shaping grain.
         bool busy = linked && (!up_.waiting.empty() || !down_.waiting.empty() ||
                                !up_.line.empty() || !down_.line.empty());
         timespec ts{0, busy ? 1000000L : 20000000L};
         ppoll(fds.data(), fds.size(), &ts, nullptr);
         if (!linked) {
            linked = acceptOne();
            continue;
         }
         bool ok = true;
         for (Pipe *p : {&up_, &down_}) {
            ok = ok && readSide(*p);
            shape(*p);
            ok = ok && writeSide(*p, p == &up_ ? &upForwarded_ : nullptr);
         }
         upQueued_ = up_.waiting.size();
         upMax_ = std::max(upMax_.load(), upQueued_.load());
         dead = !ok || (up_.shut && down_.shut);
      }
      // A broken or finished link ends both connections, so both ends see it.
      for (int *fd : {&a_, &b_}) {
         if (*fd >= 0) {
            close(*fd);
            *fd = -1;
         }
      }
   }

   int target_;
   size_t cap_;
   int listenFd_ = -1;
   int port_ = -1;
   int a_ = -1, b_ = -1;
   std::atomic<double> rate_{0};
   std::atomic<int64_t> delayUs_{0};
   std::atomic<bool> stop_{false};
   std::atomic<size_t> upQueued_{0};
   std::atomic<size_t> upMax_{0};
   std::atomic<uint64_t> upForwarded_{0};
   Pipe up_, down_;
   std::thread thread_;
};
