// A long, lossy network path on one machine: two private network namespaces, the near end and the
// far end, joined by two TUN devices with a relay between them that holds every IPv4 packet for a
// one-way delay and drops a share of them at random, each direction on its own thread (this
// kernel has no netem). TCP and UDP between the ends meet the same path. The drop decisions come
// from a seeded generator, so a run sees the same losses for the same packets.
//
// Needs root. The namespaces have no names: a thread enters one with LossyLink::Inside, and a
// socket created there stays there when the thread leaves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <thread>

class LossyLink {
 public:
   enum End { kNear = 0, kFar = 1 };

   struct Settings {
      double oneWayDelayS = 0.010;
      double lossRate = 0;
      uint32_t seed = 86;
      // Packets waiting in the relay, per direction, beyond which it drops (a router's queue).
      size_t queuePackets = 16384;
   };

   explicit LossyLink(const Settings &settings);
   ~LossyLink();
   LossyLink(const LossyLink &) = delete;
   LossyLink &operator=(const LossyLink &) = delete;

   // Whether both ends and the relay are up; Error() says what failed otherwise.
   bool Ready() const { return ready_; }
   const std::string &Error() const { return error_; }

   // The IPv4 address of an end (network byte order).
   in_addr Address(End end) const;

   // Packets the relay handed on, dropped at random, and dropped for a full queue, counted in the
   // direction away from `from`.
   struct Counts {
      uint64_t forwarded;
      uint64_t lost;
      uint64_t overflowed;
   };
   Counts Count(End from) const;
   // CPU time the relay threads spent, so that measurements of the ends can leave it out.
   double CpuSeconds() const;

   // The calling thread inside an end's namespace for the object's life.
   class Inside {
    public:
      Inside(const LossyLink &link, End end);
      ~Inside();
      Inside(const Inside &) = delete;
      Inside &operator=(const Inside &) = delete;
      bool Entered() const { return entered_; }

    private:
      int back_ = -1;
      bool entered_ = false;
   };

 private:
   struct Direction;
   bool makeEnd(End end);
   void relay(Direction *d);

   Settings settings_;
   bool ready_ = false;
   std::string error_;
   int nsFd_[2] = {-1, -1};
   int tunFd_[2] = {-1, -1};
   Direction *dir_[2] = {nullptr, nullptr};
   std::atomic<bool> stop_{false};
   std::thread threads_[2];
};
