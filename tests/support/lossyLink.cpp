/*
 * Builds two network namespaces, each with its own TUN device, and carries IPv4 packets between
 * them through two delay queues. The constructor sets up both ends on the calling thread, moves
 * that thread back to its first namespace, and only then starts one relay thread per direction.
 * Each queue belongs to its relay thread alone; other threads share just the atomic counters and
 * the stop flag. The destructor joins the relays before it frees the queues and closes the
 * descriptors.
 */
#include "lossyLink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSlotBytes = 2048;
constexpr int kReadsPerPass = 256;
// Bounds how long a relay can sleep before it looks at the stop flag again; staying under a second
// also lets relay() leave tv_sec at 0.
constexpr auto kLongestWait = std::chrono::milliseconds(10);
const char *const kAddresses[2] = {"10.86.0.1", "10.86.0.2"};
const char kDevice[] = "lossy0";

// A network namespace belongs to a thread, not to the process, hence thread-self rather than self.
// The caller owns the descriptor, which is negative on failure.
int currentNamespace()
{
   return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

} // namespace

// A ring of fixed-size slots: lengths and due run parallel to slots, head is the oldest packet and
// count the number waiting.
struct LossyLink::Direction {
   int from = -1;
   int to = -1;
   Clock::duration delay{};
   std::mt19937 rng;
   std::bernoulli_distribution drop;
   size_t capacity = 0;
   std::vector<uint8_t> slots;
   std::vector<size_t> lengths;
   std::vector<Clock::time_point> due;
   size_t head = 0;
   size_t count = 0;
   std::atomic<uint64_t> forwarded{0};
   std::atomic<uint64_t> lost{0};
   std::atomic<uint64_t> overflowed{0};

   uint8_t *slot(size_t i) { return slots.data() + (i % capacity) * kSlotBytes; }
};

LossyLink::LossyLink(const Settings &settings) : settings_(settings)
{
   const int original = currentNamespace();
   if (original < 0) {
      error_ = "cannot open the namespace of this thread";
      return;
   }
   const bool made = makeEnd(kNear) && setns(original, CLONE_NEWNET) == 0 && makeEnd(kFar);
   if (setns(original, CLONE_NEWNET) != 0 && error_.empty()) {
      error_ = "cannot return to the original namespace";
   }
   close(original);
   if (!made) {
      return;
   }
   for (int i = 0; i < 2; i++) {
      auto *d = new Direction;
      d->from = tunFd_[i];
      d->to = tunFd_[1 - i];
      d->delay = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(settings.oneWayDelayS));
      // Different seeds, 86 and 87 by default, keep the two directions from drawing the same
      // series of losses.
      d->rng.seed(settings.seed + static_cast<uint32_t>(i));
      d->drop = std::bernoulli_distribution(settings.lossRate);
      // At least one slot, since the ring indices are taken modulo the capacity.
      d->capacity = std::max<size_t>(settings.queuePackets, 1);
      d->slots.resize(d->capacity * kSlotBytes);
      d->lengths.resize(d->capacity);
      d->due.resize(d->capacity);
      dir_[i] = d;
   }
   for (int i = 0; i < 2; i++) {
      threads_[i] = std::thread([this, i] { relay(dir_[i]); });
   }
   ready_ = true;
}

LossyLink::~LossyLink()
{
   stop_ = true;
   for (std::thread &t : threads_) {
      if (t.joinable()) {
         t.join();
      }
   }
   for (int i = 0; i < 2; i++) {
      delete dir_[i];
      if (tunFd_[i] >= 0) {
         close(tunFd_[i]);
      }
      if (nsFd_[i] >= 0) {
         close(nsFd_[i]);
      }
   }
}

bool LossyLink::makeEnd(End end)
{
   if (unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("no private network namespace: ") + strerror(errno);
      return false;
   }
   // The namespace has no name, so this descriptor is what Inside later uses to enter it.
   nsFd_[end] = currentNamespace();
   tunFd_[end] = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
   if (nsFd_[end] < 0 || tunFd_[end] < 0) {
      error_ = std::string("no TUN device: ") + strerror(errno);
      return false;
   }
   ifreq ifr = {};
   // Without the extra packet information header, a read starts at the IP header, where relay()
   // finds the version in the top four bits: 0x45 >> 4 is 4.
   ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
   memcpy(ifr.ifr_name, kDevice, sizeof kDevice);
   if (ioctl(tunFd_[end], TUNSETIFF, &ifr) != 0) {
      error_ = std::string("TUNSETIFF: ") + strerror(errno);
      return false;
   }
   const std::string up = std::string("ip link set lo up && ip addr add ") + kAddresses[end] +
                          " peer " + kAddresses[1 - end] + " dev " + kDevice + " && ip link set " +
                          kDevice + " mtu 1500 txqueuelen 10000 up";
   if (system(up.c_str()) != 0) {
      error_ = "cannot configure " + std::string(kDevice);
      return false;
   }
   return true;
}

void LossyLink::relay(Direction *d)
{
   while (!stop_.load(std::memory_order_relaxed)) {
      auto now = Clock::now();
      // The delay is the same for all packets of a direction, so due times follow arrival order
      // and checking the head is enough.
      while (d->count > 0 && d->due[d->head] <= now) {
         if (write(d->to, d->slot(d->head), d->lengths[d->head]) < 0) {
            d->overflowed++;
         } else {
            d->forwarded++;
         }
         d->head = (d->head + 1) % d->capacity;
         d->count--;
      }
      // With the head due in 3 ms the wait is 3 ms; due in 25 ms, it is cut to 10 ms.
      const Clock::duration wait =
          d->count > 0
              ? std::clamp<Clock::duration>(d->due[d->head] - now, Clock::duration{0}, kLongestWait)
              : Clock::duration{kLongestWait};
      timespec ts;
      ts.tv_sec = 0;
      ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(wait).count());
      pollfd p = {d->from, POLLIN, 0};
      if (ppoll(&p, 1, &ts, nullptr) <= 0) {
         continue;
      }
      static thread_local uint8_t scratch[kSlotBytes];
      for (int i = 0; i < kReadsPerPass; i++) {
         // The first free slot: with capacity 4, head 3 and count 2 it is 5 % 4 = 1. In a full
         // ring this would be the head itself, so the packet is read into scratch instead of
         // overwriting the oldest one.
         const size_t at = (d->head + d->count) % d->capacity;
         uint8_t *dst = d->count < d->capacity ? d->slot(at) : scratch;
         const ssize_t n = read(d->from, dst, kSlotBytes);
         if (n <= 0) {
            break;
         }
         // Only IPv4 crosses; the draw comes first, so each packet meets the same fate whatever
         // the queue holds.
         if ((dst[0] >> 4) != 4) {
            continue;
         }
         if (d->drop(d->rng)) {
            d->lost++;
            continue;
         }
         if (d->count == d->capacity) {
            d->overflowed++;
            continue;
         }
         d->lengths[at] = static_cast<size_t>(n);
         d->due[at] = Clock::now() + d->delay;
         d->count++;
      }
   }
}

in_addr LossyLink::Address(End end) const
{
   in_addr a = {};
   inet_pton(AF_INET, kAddresses[end], &a);
   return a;
}

// The counters are loaded one after another while the relay may be running, so they need not
// belong to the same instant. All are zero if setup failed.
LossyLink::Counts LossyLink::Count(End from) const
{
   const Direction *d = dir_[from];
   if (d == nullptr) {
      return Counts{0, 0, 0};
   }
   return Counts{d->forwarded.load(), d->lost.load(), d->overflowed.load()};
}

double LossyLink::CpuSeconds() const
{
   double total = 0;
   for (const std::thread &t : threads_) {
      clockid_t clock;
      timespec ts;
      if (t.joinable() &&
          pthread_getcpuclockid(const_cast<std::thread &>(t).native_handle(), &clock) == 0 &&
          clock_gettime(clock, &ts) == 0) {
         total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
      }
   }
   return total;
}

// Enters only once the way back is open, so that the destructor can always try to return. It must
// run on the same thread, because setns moves only its caller.
LossyLink::Inside::Inside(const LossyLink &link, End end)
{
   back_ = currentNamespace();
   entered_ = back_ >= 0 && link.nsFd_[end] >= 0 && setns(link.nsFd_[end], CLONE_NEWNET) == 0;
}

LossyLink::Inside::~Inside()
{
   if (back_ >= 0) {
      if (entered_) {
         setns(back_, CLONE_NEWNET);
      }
      close(back_);
   }
}
