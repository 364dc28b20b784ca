// A TCP relay on its own thread that holds every chunk it reads for a fixed one-way delay before
// writing it on (the kernel here has no netem). Listens on 127.0.0.1 port 0 and connects each
// accepted client to 127.0.0.1:targetPort. Per direction at most capBytes wait; beyond that it
// stops reading, so back-pressure reaches the sender. freeze() stops all forwarding.
// heldUp() tells whether the machine held the relay's thread up: more than 1 in 200 of its timed
// waits ended over 2 ms late. Its writes then come in bursts, so the path is not the one set.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class DelayRelay {
 public:
   DelayRelay(int targetPort, double oneWaySec, size_t capBytes = 4u << 20)
       : target_(targetPort), delay_(oneWaySec), cap_(capBytes)
   {
      listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
          listen(listenFd_, 16) != 0 ||
          getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
         return;
      }
      port_ = ntohs(a.sin_port);
      fcntl(listenFd_, F_SETFL, O_NONBLOCK);
      thread_ = std::thread([this] { run(); });
   }
   ~DelayRelay()
   {
      stop_ = true;
      if (thread_.joinable()) {
         thread_.join();
      }
      if (listenFd_ >= 0) {
         close(listenFd_);
      }
   }
   int port() const { return port_; }
   void freeze(bool on) { frozen_ = on; }
   bool heldUp() const { return lateWaits_.load() * 200 > timedWaits_.load(); }
   std::string heldUpText() const
   {
      return "the relay woke over 2 ms late " + std::to_string(lateWaits_.load()) + " times in " +
             std::to_string(timedWaits_.load()) + " timed waits";
   }

 private:
   using Clock = std::chrono::steady_clock;
   struct Chunk {
      Clock::time_point due;
      std::vector<uint8_t> bytes;
      size_t off;
   };
   struct Pipe {
      int from, to;
      std::deque<Chunk> q;
      size_t queued = 0;
      bool eof = false, shut = false;
   };
   struct Link {
      int a, b;
      Pipe up, down;
      bool dead = false;
   };

   static void noDelay(int fd)
   {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fcntl(fd, F_SETFL, O_NONBLOCK);
   }

   void acceptOne()
   {
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
         return;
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
         return;
      }
      noDelay(c);
      noDelay(t);
      auto l = std::make_unique<Link>();
      l->a = c;
      l->b = t;
      l->up.from = c;
      l->up.to = t;
      l->down.from = t;
      l->down.to = c;
      links_.push_back(std::move(l));
   }

   // Reads what is there; false on an error.
   bool readSide(Pipe &p)
   {
      uint8_t buf[65536];
      while (p.queued < cap_) {
         ssize_t n = read(p.from, buf, sizeof buf);
         if (n > 0) {
            p.q.push_back({Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(delay_)),
                           std::vector<uint8_t>(buf, buf + n), 0});
            p.queued += static_cast<size_t>(n);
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

   // Writes due chunks; false on an error.
   bool writeSide(Pipe &p)
   {
      const auto now = Clock::now();
      while (!p.q.empty() && p.q.front().due <= now) {
         Chunk &c = p.q.front();
         ssize_t n = send(p.to, c.bytes.data() + c.off, c.bytes.size() - c.off, MSG_NOSIGNAL);
         if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
         }
         c.off += static_cast<size_t>(n);
         p.queued -= static_cast<size_t>(n);
         if (c.off == c.bytes.size()) {
            p.q.pop_front();
         }
      }
      if (p.eof && p.q.empty() && !p.shut) {
         shutdown(p.to, SHUT_WR);
         p.shut = true;
      }
      return true;
   }

   void run()
   {
      while (!stop_) {
         std::vector<pollfd> fds;
         fds.push_back({listenFd_, POLLIN, 0});
         auto next = Clock::now() + std::chrono::milliseconds(20);
         const bool frozen = frozen_;
         for (auto &l : links_) {
            for (Pipe *p : {&l->up, &l->down}) {
               if (!frozen && !p->eof && p->queued < cap_) {
                  fds.push_back({p->from, POLLIN, 0});
               }
               if (!frozen && !p->q.empty()) {
                  if (p->q.front().due <= Clock::now()) {
                     fds.push_back({p->to, POLLOUT, 0});
                  } else {
                     next = std::min(next, p->q.front().due);
                  }
               }
            }
         }
         const auto waitNs = std::max<int64_t>(
             0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count());
         timespec ts{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
         if (ppoll(fds.data(), fds.size(), &ts, nullptr) == 0) {
            timedWaits_++;
            if (Clock::now() - next > std::chrono::milliseconds(2)) {
               lateWaits_++;
            }
         }
         if ((fds[0].revents & POLLIN) != 0) {
            acceptOne();
         }
         if (frozen) {
            continue;
         }
         for (auto &l : links_) {
            if (l->dead) {
               continue;
            }
            bool ok = true;
            for (Pipe *p : {&l->up, &l->down}) {
               ok = ok && readSide(*p) && writeSide(*p);
            }
            if (!ok || (l->up.shut && l->down.shut)) {
               close(l->a);
               close(l->b);
               l->dead = true;
            }
         }
      }
      for (auto &l : links_) {
         if (!l->dead) {
            close(l->a);
            close(l->b);
         }
      }
   }

   int target_;
   double delay_;
   size_t cap_;
   int listenFd_ = -1;
   int port_ = -1;
   std::atomic<bool> stop_{false};
   std::atomic<bool> frozen_{false};
   std::atomic<uint64_t> timedWaits_{0};
   std::atomic<uint64_t> lateWaits_{0};
   std::vector<std::unique_ptr<Link>> links_;
   std::thread thread_;
};
