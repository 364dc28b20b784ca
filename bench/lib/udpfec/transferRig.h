// One-way bulk transfers for the Tolm benchmarks: kernel TCP and a Tolm socket pair moving the same
// bytes between the same two places, either the loopback of the current namespace or the two ends
// of a LossyLink (the sender at the near end, the receiver at the far end). Each answers goodput
// and the process's CPU time per MB, less what the link's relay threads spent.
#pragma once

#include "fecHost.h"
#include "fecSocket.h"
#include "fecSocketInt.h"
#include "lossyLink.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace transferRig {

using Clock = std::chrono::steady_clock;

struct Result {
   double mbps = 0;
   double cpuMsPerMB = 0;
   size_t bytes = 0;
   bool finished = false;
};

// Where the ends are: link null for the loopback of the calling thread's namespace.
struct Path {
   LossyLink *link = nullptr;

   in_addr serverAddress() const
   {
      in_addr a;
      a.s_addr = htonl(INADDR_LOOPBACK);
      return link != nullptr ? link->Address(LossyLink::kFar) : a;
   }
   // Runs fn inside the end's namespace (here, on loopback).
   template <class Fn> auto at(LossyLink::End end, Fn fn) const
   {
      if (link == nullptr) {
         return fn();
      }
      LossyLink::Inside inside(*link, end);
      return fn();
   }
   double relayCpuSeconds() const { return link != nullptr ? link->CpuSeconds() : 0; }
};

inline double processCpuSeconds()
{
   rusage u;
   getrusage(RUSAGE_SELF, &u);
   return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Measures between start() and finish(received).
class Meter {
 public:
   explicit Meter(const Path &path) : path_(path) {}
   void start()
   {
      cpu0_ = processCpuSeconds() - path_.relayCpuSeconds();
      t0_ = Clock::now();
   }
   Result finish(size_t received, size_t wanted)
   {
      const double seconds = std::chrono::duration<double>(Clock::now() - t0_).count();
      const double cpu = processCpuSeconds() - path_.relayCpuSeconds() - cpu0_;
      Result r;
      r.bytes = received;
      r.finished = received == wanted;
      r.mbps = received / seconds / 1e6;
      r.cpuMsPerMB = received > 0 ? cpu * 1000 / (received / 1e6) : 0;
      return r;
   }

 private:
   const Path &path_;
   double cpu0_ = 0;
   Clock::time_point t0_;
};

// Kernel TCP (cubic): up to bytes, or what arrived by the deadline.
inline Result tcp(const Path &path, size_t bytes, Clock::duration limit)
{
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr = path.serverAddress();
   const int ls = path.at(LossyLink::kFar, [&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t len = sizeof a;
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
          listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
         return -1;
      }
      return fd;
   });
   const int c =
       path.at(LossyLink::kNear, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
   Result none;
   if (ls < 0 || c < 0) {
      return none;
   }
   const char cubic[] = "cubic";
   setsockopt(c, IPPROTO_TCP, TCP_CONGESTION, cubic, sizeof cubic - 1);
   if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(c);
      close(ls);
      return none;
   }
   const int s = accept(ls, nullptr, nullptr);
   std::vector<uint8_t> data(1 << 20, 7);
   Meter meter(path);
   meter.start();
   const auto deadline = Clock::now() + limit;
   std::thread writer([&] {
      const timeval tv = {0, 100000};
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      for (size_t sent = 0; sent < bytes && Clock::now() < deadline;) {
         const ssize_t n = send(c, data.data(), std::min(data.size(), bytes - sent), 0);
         if (n > 0) {
            sent += static_cast<size_t>(n);
         } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
         }
      }
   });
   const timeval tv = {0, 100000};
   setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
   static uint8_t buf[1 << 16];
   size_t got = 0;
   while (got < bytes && Clock::now() < deadline) {
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n > 0) {
         got += static_cast<size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
         break;
      }
   }
   const Result r = meter.finish(got, bytes);
   writer.join();
   close(c);
   close(s);
   close(ls);
   return r;
}

// A Tolm pair: the connecting socket on hosts[0], the listener (and so its child) on hosts[1], as
// the Tolm adapter spreads them. Up to bytes, or what arrived by the deadline. A controller, when
// given, replaces the sender's own (BBR) once it connected.
inline Result tolm(const Path &path, FECHost *const hosts[2], size_t bytes, Clock::duration limit,
                   const FECSocketOptionsStatic *options = nullptr,
                   void (*controller)(FECSocket *) = nullptr)
{
   sockaddr_storage ss = {};
   auto *a = reinterpret_cast<sockaddr_in *>(&ss);
   a->sin_family = AF_INET;
   a->sin_addr = path.serverAddress();
   FECSocket *l = FECSocket_Create(hosts[1], true, 0, nullptr, 0, options);
   sockaddr_in bound = {};
   path.at(LossyLink::kFar, [&] {
      socklen_t len = sizeof bound;
      return FECSocket_Listen(l, &ss, 1, 0) == 0 &&
             FECSocket_GetLocalAddr(l, reinterpret_cast<sockaddr *>(&bound), &len) == 0;
   });
   FECSocket *c = FECSocket_Create(hosts[0], false, 1, nullptr, 0, options);
   path.at(LossyLink::kNear,
           [&] { return FECSocket_Connect(c, &ss, 1, ntohs(bound.sin_port), -1); });
   if (controller != nullptr) {
      FECSocketLock(c);
      controller(c);
      FECSocketUnlock(c);
   }
   FECSocket *child = nullptr;
   const auto acceptBy = Clock::now() + std::chrono::seconds(10);
   while (FECSocket_Accept(l, &child) != 0 && Clock::now() < acceptBy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   std::vector<uint8_t> data(1 << 20, 7);
   static uint8_t buf[1 << 16];
   Meter meter(path);
   meter.start();
   const auto deadline = Clock::now() + limit;
   size_t sent = 0, got = 0;
   while (got < bytes && child != nullptr && Clock::now() < deadline) {
      int err;
      ssize_t n;
      if (sent < bytes &&
          (n = FECSocket_Send(c, data.data(), std::min(data.size(), bytes - sent), &err)) > 0) {
         sent += static_cast<size_t>(n);
      }
      bool any = false;
      while ((n = FECSocket_Recv(child, buf, sizeof buf)) > 0) {
         got += static_cast<size_t>(n);
         any = true;
      }
      if (!any) {
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
   }
   const Result r = meter.finish(got, bytes);
   FECSocket_Close(c);
   if (child != nullptr) {
      FECSocket_Close(child);
   }
   FECSocket_Close(l);
   return r;
}

} // namespace transferRig
