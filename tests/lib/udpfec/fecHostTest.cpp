// The FEC host thread: timer order and wake-ups, readable descriptors of any number, the fallback
// mode without a wake-up pair, and deferred closes and releases at stop.
#include "fecHost.h"
#include "fecHostSocket.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The host thread is a managed thread: the main thread is enrolled first.
const bool kThreadsReady = (VThread_Init("main"), true);

// Exercises the host thread through its timers, readable callbacks, deferred closes and listener
// ring. The fixture creates a host for each test, and the test starts the thread when its scenario
// calls for it. Callbacks run on the host thread and report through a mutex and condition variable
// on which the test thread waits. To look at the exit path, a callback blocks the host thread
// while work is queued and a stop is requested from another thread. Two further groups do without
// the fixture: the fallback mode and the socket helpers.
class FECHostTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      host = FECHost_Create("fecHostTest");
      ASSERT_NE(host, nullptr);
   }
   // The thread is stopped before its host is destroyed. This also runs after tests that never
   // started the thread or have already stopped it, so the stop call has to accept both.
   void TearDown() override
   {
      FECHost_StopPollThread(host);
      FECHost_Destroy(host);
   }
   void start() { ASSERT_TRUE(FECHost_StartPollThread(host, "fecHostThread")); }

 public:
   // Waits until pred holds (under mu), at most timeout.
   template <class Pred> bool waitFor(Pred pred, std::chrono::milliseconds timeout = 3000ms)
   {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, timeout, pred);
   }

   FECHost *host = nullptr;
   std::mutex mu;
   std::condition_variable cv;
   std::vector<int> fired;
};

// Carries pointers to the lock, condition and list instead of relying on the fixture, so the
// fallback test can use the same callback with its own locals.
struct TimerArg {
   FECHostTest *test;
   int id;
   std::mutex *mu;
   std::condition_variable *cv;
   std::vector<int> *fired;
};

void recordCb(void *data)
{
   auto *a = static_cast<TimerArg *>(data);
   std::lock_guard<std::mutex> lock(*a->mu);
   a->fired->push_back(a->id);
   a->cv->notify_all();
}

TEST_F(FECHostTest, TimersFireInDueOrderAndEqualTimesInScheduleOrder)
{
   start();
   // Filled completely before any address is taken: growth of the vector would move the elements
   // and leave scheduled pointers dangling.
   std::vector<TimerArg> args;
   for (int i = 0; i < 6; i++) {
      args.push_back({this, i, &mu, &cv, &fired});
   }
   // One base time for all entries, so the two at 0.10 get exactly the same due time.
   const double now = FECHost_GetTime();
   // Scheduled while the thread sleeps with nothing due: the first one has to wake it.
   FECHost_ScheduleCallback(host, recordCb, &args[3], now + 0.20);
   FECHost_ScheduleCallback(host, recordCb, &args[1], now + 0.10);
   FECHost_ScheduleCallback(host, recordCb, &args[2], now + 0.10);
   // Scheduled fourth but due first, so it has to overtake the three already queued.
   FECHost_ScheduleCallback(host, recordCb, &args[0], now + 0.05);
   FECHost_ScheduleCallback(host, recordCb, &args[5], now + 0.30);
   FECHost_ScheduleCallback(host, recordCb, &args[4], now + 0.25);
   // A cancelled entry never fires; cancelling again finds nothing.
   TimerArg cancelled = {this, 99, &mu, &cv, &fired};
   // Due between entries 2 and 3: had it fired, 99 would be in the list before the last entry and
   // the comparison would fail.
   FECHost_ScheduleCallback(host, recordCb, &cancelled, now + 0.15);
   // All entries share the callback, so the data pointer is what singles this one out.
   EXPECT_TRUE(FECHost_CancelCallback(host, recordCb, &cancelled));
   EXPECT_FALSE(FECHost_CancelCallback(host, recordCb, &cancelled));
   ASSERT_TRUE(waitFor([&] { return fired.size() == 6; }));
   const double took = FECHost_GetTime() - now;
   EXPECT_EQ(fired, (std::vector<int>{0, 1, 2, 3, 4, 5}));
   // The last entry is due at 0.30, so an earlier finish means one fired too soon; the upper bound
   // leaves room for a busy machine.
   EXPECT_GE(took, 0.30);
   EXPECT_LT(took, 2.0);
}

struct ReadArg {
   FECHostTest *test;
   FECHost *host;
   bool removeSelf;
   std::atomic<int> reads{0};
};

// Reads until nothing is left, since a descriptor with data still waiting would stay readable.
// `reads` therefore counts callbacks, not datagrams.
void readCb(void *data, int fd)
{
   auto *a = static_cast<ReadArg *>(data);
   char buf[64];
   while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
   }
   // Done before the count goes up: a test that sees the new count knows the entry is already
   // gone. It also keeps the test's mutex out of the call into the host.
   if (a->removeSelf) {
      FECHost_SetReadableCb(a->host, fd, nullptr, nullptr);
   }
   std::lock_guard<std::mutex> lock(a->test->mu);
   a->reads++;
   a->test->cv.notify_all();
}

// Binds to port 0 on loopback and hands back the address with the port the kernel chose.
int boundUdp(sockaddr_in *addr)
{
   const int fd = FECHostSocket_Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, -1);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   EXPECT_EQ(FECHostSocket_Bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
   socklen_t len = sizeof *addr;
   EXPECT_EQ(FECHostSocket_GetLocalAddr(fd, reinterpret_cast<sockaddr *>(addr), &len), 0);
   return fd;
}

void sendTo(const sockaddr_in &to)
{
   const int s = socket(AF_INET, SOCK_DGRAM, 0);
   EXPECT_EQ(sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to), 1);
   close(s);
}

TEST_F(FECHostTest, DescriptorAbove1024IsServed)
{
   rlimit lim;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
   // The soft limit cannot exceed the hard one, and descriptor 1500 needs a soft limit above 1500.
   if (lim.rlim_max < 2048) {
      GTEST_SKIP() << "hard descriptor limit " << lim.rlim_max;
   }
   lim.rlim_cur = 2048;
   ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
   sockaddr_in addr;
   const int low = boundUdp(&addr);
   // Gives the socket a number beyond the 1024 that select's fd_set can hold. Closing the low
   // number leaves the socket open through the duplicate.
   const int fd = dup2(low, 1500);
   ASSERT_EQ(fd, 1500);
   close(low);
   ReadArg arg{this, host, false};
   start();
   // Registered with the thread already running, so the host has to pick up a descriptor added
   // while it waits.
   FECHost_SetReadableCb(host, fd, &arg, readCb);
   sendTo(addr);
   ASSERT_TRUE(waitFor([&] { return arg.reads >= 1; }));
   // Unregistered before the close, so the host does not go on watching a number that may be
   // reused.
   FECHost_SetReadableCb(host, fd, nullptr, nullptr);
   close(fd);
}

TEST_F(FECHostTest, CallbackRemovingItsOwnEntryDoesNotStarveTheNext)
{
   sockaddr_in addrA, addrB;
   const int a = boundUdp(&addrA), b = boundUdp(&addrB);
   ReadArg argA{this, host, true}, argB{this, host, false};
   FECHost_SetReadableCb(host, a, &argA, readCb);
   FECHost_SetReadableCb(host, b, &argB, readCb);
   // Both datagrams are sent before the thread starts, so the host can find both sockets readable
   // together while the first callback removes its own entry.
   sendTo(addrA);
   sendTo(addrB);
   start();
   ASSERT_TRUE(waitFor([&] { return argA.reads == 1 && argB.reads == 1; }));
   sendTo(addrA); // no longer watched
   sendTo(addrB);
   // The second read on b shows the host has looked at its descriptors again after a's datagram
   // was sent; only then does an unchanged count for a mean something.
   ASSERT_TRUE(waitFor([&] { return argB.reads == 2; }));
   EXPECT_EQ(argA.reads, 1);
   FECHost_SetReadableCb(host, b, nullptr, nullptr);
   close(a);
   close(b);
}

struct BlockArg {
   std::mutex mu;
   std::condition_variable cv;
   bool entered = false;
   bool release = false;
};

// Holds the host thread inside a timer callback: `entered` tells the test it is there, `release`
// lets it go on. The wait uses a predicate, so a spurious wake-up does not end it.
void blockCb(void *data)
{
   auto *a = static_cast<BlockArg *>(data);
   std::unique_lock<std::mutex> lock(a->mu);
   a->entered = true;
   a->cv.notify_all();
   a->cv.wait(lock, [a] { return a->release; });
}

TEST_F(FECHostTest, DeferredCloseQueuedAtStopIsCarriedOut)
{
   sockaddr_in addr;
   const int fd = boundUdp(&addr);
   BlockArg block;
   start();
   FECHost_ScheduleCallback(host, blockCb, &block, FECHost_GetTime());
   {
      // Without this wait the close below could be queued before the callback runs and be carried
      // out in ordinary operation.
      std::unique_lock<std::mutex> lock(block.mu);
      ASSERT_TRUE(block.cv.wait_for(lock, 3s, [&] { return block.entered; }));
   }
   // Queued after the running timer pass took its time: only the exit path can run it.
   EXPECT_EQ(FECHost_CloseSocket(host, fd), 0);
   // Stopping has to wait for the host thread, which is held in the callback, so it runs on a
   // thread of its own while this one does the releasing.
   std::thread stopper([this] { FECHost_StopPollThread(host); });
   // Gives the stop request time to be in place before the callback returns; otherwise the loop
   // could go round again and run the close as ordinary work.
   std::this_thread::sleep_for(50ms);
   {
      std::lock_guard<std::mutex> lock(block.mu);
      block.release = true;
   }
   block.cv.notify_all();
   stopper.join();
   // EBADF means the number is no longer open; the join above ensures the host has finished by
   // now.
   EXPECT_EQ(fcntl(fd, F_GETFD), -1);
   EXPECT_EQ(errno, EBADF);
}

// Serves both callbacks; countCb never looks at fd, so the plain timer passes -1.
struct ReleaseArg {
   FECHost *host;
   int fd;
   std::atomic<int> runs{0};
};

// A release that, like a socket's last reference going, hands a descriptor over to be closed.
void releaseClosingCb(void *data)
{
   auto *a = static_cast<ReleaseArg *>(data);
   a->runs++;
   FECHost_CloseSocket(a->host, a->fd);
}

void countCb(void *data)
{
   static_cast<ReleaseArg *>(data)->runs++;
}

TEST_F(FECHostTest, ReleasesQueuedAtStopRunAndOtherTimersDoNot)
{
   sockaddr_in addr;
   ReleaseArg release{host, boundUdp(&addr)};
   ReleaseArg timer{host, -1};
   BlockArg block;
   start();
   FECHost_ScheduleCallback(host, blockCb, &block, FECHost_GetTime());
   {
      std::unique_lock<std::mutex> lock(block.mu);
      ASSERT_TRUE(block.cv.wait_for(lock, 3s, [&] { return block.entered; }));
   }
   // Both entries are due in an hour, so neither can run by time; only the stop can run the
   // release. The descriptor it hands over during the exit must be closed as well.
   FECHost_ScheduleRelease(host, releaseClosingCb, &release, FECHost_GetTime() + 3600);
   FECHost_ScheduleCallback(host, countCb, &timer, FECHost_GetTime() + 3600);
   std::thread stopper([this] { FECHost_StopPollThread(host); });
   std::this_thread::sleep_for(50ms);
   {
      std::lock_guard<std::mutex> lock(block.mu);
      block.release = true;
   }
   block.cv.notify_all();
   stopper.join();
   EXPECT_EQ(release.runs.load(), 1);
   EXPECT_EQ(timer.runs.load(), 0);
   EXPECT_EQ(fcntl(release.fd, F_GETFD), -1);
   EXPECT_EQ(errno, EBADF);
   // The timer is still queued after the stop. Cancelling proves that, and takes out a pointer to
   // a local that goes away before TearDown destroys the host.
   EXPECT_TRUE(FECHost_CancelCallback(host, countCb, &timer));
}

TEST_F(FECHostTest, ListenerRing)
{
   FECHostRingLink a, b;
   FECHost_InitRingLink(&a);
   FECHost_InitRingLink(&b);
   FECHost_AddListener(&a, host);
   FECHost_AddListener(&b, host);
   std::vector<FECHostRingLink *> seen;
   // A null callback leaves the ring as it is: the second call still finds both links.
   FECHost_CleanupOnExit(host, nullptr);
   // The lambda captures nothing; a static local can be used without a capture, so the results go
   // through this pointer.
   static std::vector<FECHostRingLink *> *out;
   out = &seen;
   FECHost_CleanupOnExit(host, [](FECHostRingLink *head) {
      // The ring is circular and its head is no listener itself, so the walk starts behind the
      // head and ends on coming back to it.
      for (FECHostRingLink *l = head->next; l != head; l = l->next) {
         out->push_back(l);
      }
   });
   EXPECT_EQ(seen, (std::vector<FECHostRingLink *>{&a, &b}));
   FECHost_RemoveListener(&a, host);
   // A removed link points to itself again.
   EXPECT_EQ(a.next, &a);
   FECHost_RemoveListener(&b, host);
}

// Without descriptors left for the wake-up pair the host polls every 0.1 seconds; timers still
// fire on time, and the pair comes back at the first retry after 4 seconds.
TEST(FECHostFallbackTest, TimersRunWithoutWakeupPairAndPairIsRestored)
{
   rlimit lim;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
   const rlimit saved = lim;
   // A low limit keeps the number of fillers small; the loop below opens descriptors until open
   // fails.
   lim.rlim_cur = 64;
   ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
   std::vector<int> fillers;
   for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) {
      fillers.push_back(fd);
   }
   // Created while no descriptor is free, which is what puts it in fallback mode. The fillers are
   // closed right after, so a later retry can succeed.
   FECHost *host = FECHost_Create("fallbackHost");
   for (int fd : fillers) {
      close(fd);
   }
   // Restored before the host is checked, so a failure there does not leave the low limit to the
   // tests that follow.
   ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
   ASSERT_NE(host, nullptr);
   EXPECT_TRUE(FECHost_InFallbackMode(host));
   ASSERT_TRUE(FECHost_StartPollThread(host, "fecHostThread"));

   std::mutex mu;
   std::condition_variable cv;
   std::vector<int> fired;
   TimerArg arg = {nullptr, 1, &mu, &cv, &fired};
   const double due = FECHost_GetTime() + 0.3;
   FECHost_ScheduleCallback(host, recordCb, &arg, due);
   {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 3s, [&] { return !fired.empty(); }));
   }
   const double late = FECHost_GetTime() - due;
   // Polling at 0.1 second steps can make the timer late by about one step; the rest is slack for
   // a busy machine.
   EXPECT_LT(late, 0.5);
   // Twice the 4 seconds to the first retry.
   const auto deadline = std::chrono::steady_clock::now() + 8s;
   while (FECHost_InFallbackMode(host) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
   }
   EXPECT_FALSE(FECHost_InFallbackMode(host));
   FECHost_StopPollThread(host);
   FECHost_Destroy(host);
}

TEST(FECHostSocketTest, PortRangeBindTakesFirstFreePort)
{
   sockaddr_in taken;
   const int first = boundUdp(&taken);
   const int fd = FECHostSocket_Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, -1);
   ASSERT_GE(fd, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   const uint16_t port = ntohs(taken.sin_port);
   // A range of one port that is already taken leaves nothing to try. The failed bind leaves the
   // socket unbound, so the same descriptor is used again below.
   ASSERT_EQ(FECHostSocket_BindInPortRange(fd, reinterpret_cast<sockaddr *>(&a), sizeof a, port, 1),
             -1);
   EXPECT_EQ(errno, EADDRINUSE);
   // The occupied port is skipped (unless the next one is occupied too: then a later one).
   if (port < 65000) {
      // Fifty ports from `port` on: with the limit above, the highest is 64999 + 49 = 65048, still
      // a valid port number.
      ASSERT_EQ(
          FECHostSocket_BindInPortRange(fd, reinterpret_cast<sockaddr *>(&a), sizeof a, port, 50),
          0);
      EXPECT_GT(ntohs(a.sin_port), port);
      sockaddr_in got;
      socklen_t len = sizeof got;
      ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&got), &len), 0);
      // The port written back to the caller's address must be the one the kernel really bound.
      EXPECT_EQ(got.sin_port, a.sin_port);
   }
   close(fd);
   close(first);
   // Adopting a descriptor checks what it is.
   const int tcp = socket(AF_INET, SOCK_STREAM, 0);
   // A stream socket does not match the requested datagram type. The refused descriptor is still
   // closed by the test.
   EXPECT_EQ(FECHostSocket_Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, tcp), -1);
   close(tcp);
   const int udp = socket(AF_INET, SOCK_DGRAM, 0);
   EXPECT_EQ(FECHostSocket_Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, udp), udp);
   // The socket was made without the non-blocking flag, so the flag found here was set when the
   // descriptor was adopted.
   EXPECT_NE(fcntl(udp, F_GETFL) & O_NONBLOCK, 0);
   close(udp);
}

} // namespace
