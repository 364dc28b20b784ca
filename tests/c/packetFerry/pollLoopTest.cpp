// The poll loop on a real epoll set: control messages, one-shot hand-over to the receive
// workers, counters, and the dispatch order across workers.

#include "pollLoop.h"
#include "recvWorker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Asks for the descriptor flags, which changes nothing. A number that was closed and then handed
// out again counts as open.
bool isOpen(int fd)
{
   return fcntl(fd, F_GETFD) != -1;
}

// A bound non-blocking UDP socket on loopback and a sender aimed at it.
struct UdpPair {
   int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
   int tx = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in addr{};
   UdpPair()
   {
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      // The bind used port 0, so the port chosen by the kernel is read back into addr, which
      // send() then uses as its target.
      getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &len);
   }
   ~UdpPair()
   {
      close(tx);
      // The poll thread closes rx itself when a test deletes it from the loop, so it is closed
      // here only if that has not happened.
      if (isOpen(rx)) {
         close(rx);
      }
   }
   void send(int n = 1)
   {
      for (int i = 0; i < n; i++) {
         sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      }
   }
};

// The poll thread with callables that record what they are handed.
class PollLoopTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_EQ(makePollSocketPair(ctlFd, serverFd), 0);
      // The worker lists stay empty in these tests, because the callables passed to pollLoop take
      // the place of the hand-over to workers.
      param =
          std::make_unique<PollThreadParam>(serverFd, &workers, &workers, eventfd(0, EFD_NONBLOCK));
      // Started last, since the thread uses param and serverFd from its first step.
      thread = std::thread([this] {
         result = pollLoop(
             *param, [this](const std::vector<int> &fds) { record(readBatches, fds); },
             [this](const std::vector<int> &fds) { record(writeBatches, fds); },
             [this](const std::vector<int> &fds) { record(errorBatches, fds); });
      });
   }
   void TearDown() override
   {
      uint64_t one = 1;
      // Writing to the eventfd wakes the loop and ends it. The join comes before the sockets are
      // closed, so the thread does not poll a closed descriptor, and it makes reading result
      // without the lock valid.
      ASSERT_EQ(write(param->stopFd, &one, sizeof one), 8);
      thread.join();
      EXPECT_EQ(result, 0);
      close(ctlFd);
      close(serverFd);
   }
   // Runs on the poll thread. Each handler call adds one batch, whatever number of descriptors it
   // holds, so tests compare batch counts under the same mutex.
   void record(std::vector<std::vector<int>> &into, const std::vector<int> &fds)
   {
      std::lock_guard<std::mutex> guard(mutex);
      into.push_back(fds);
      cond.notify_all();
   }
   // Waits until pred holds (under the lock) or a generous time passes.
   template <typename Pred> bool waitFor(Pred pred)
   {
      std::unique_lock<std::mutex> guard(mutex);
      // Returns the last value of pred, so a timeout shows up as false in the caller's assertion.
      return cond.wait_for(guard, 5s, pred);
   }
   // The poll thread handles messages in order: once a probe datagram's report arrives, every
   // earlier control message has been applied.
   void sync()
   {
      UdpPair probe;
      size_t before;
      {
         std::lock_guard<std::mutex> guard(mutex);
         // Taken before the probe is added, so that its report counts as new. The probe leaves one
         // batch of its own in readBatches, which tests that count batches have to include.
         before = readBatches.size();
      }
      ASSERT_EQ(pollLoop_add_fd(ctlFd, probe.rx, EPOLLIN), 0);
      probe.send();
      ASSERT_TRUE(waitFor([&] { return readBatches.size() > before; }));
      ASSERT_EQ(pollLoop_del_fd(ctlFd, probe.rx), 0);
      // The delete closes probe.rx in the poll thread; wait for that too.
      for (int i = 0; i < 500 && isOpen(probe.rx); i++) {
         std::this_thread::sleep_for(2ms);
      }
   }

   // ctlFd is the end the tests send control messages on, serverFd the end the poll thread reads.
   int ctlFd = -1;
   int serverFd = -1;
   PollParamList workers;
   std::unique_ptr<PollThreadParam> param;
   std::thread thread;
   int result = -1;
   std::mutex mutex;
   std::condition_variable cond;
   std::vector<std::vector<int>> readBatches;
   std::vector<std::vector<int>> writeBatches;
   std::vector<std::vector<int>> errorBatches;
};

TEST_F(PollLoopTest, ReportsOnceUntilRearmed)
{
   UdpPair s;
   ASSERT_EQ(pollLoop_add_fd(ctlFd, s.rx, EPOLLIN), 0);
   s.send();
   ASSERT_TRUE(waitFor([&] { return readBatches.size() == 1; }));
   EXPECT_EQ(readBatches[0], std::vector<int>{s.rx});
   // Nothing reads s.rx, so it stays readable. One-shot mode alone keeps it from being reported
   // again.
   s.send();
   sync();
   {
      std::lock_guard<std::mutex> guard(mutex);
      // One for s, one for the probe: s was not reported again while disarmed.
      EXPECT_EQ(readBatches.size(), 2u);
   }
   // Arms the descriptor once more. The waiting datagrams make it ready at once, and the further
   // send adds no second report.
   ASSERT_EQ(pollLoop_mod_fd(ctlFd, s.rx, EPOLLIN), 0);
   s.send();
   ASSERT_TRUE(waitFor([&] { return readBatches.size() == 3; }));
   EXPECT_EQ(readBatches[2], std::vector<int>{s.rx});
   // Three read reports: s, the probe and s again.
   EXPECT_EQ(param->RdReadyNr.load(), 3u);
   EXPECT_EQ(param->ErrorNr.load(), 0u);
}

TEST_F(PollLoopTest, DeleteClosesWatchedAndUnwatchedDescriptors)
{
   UdpPair s;
   // A second number for the same socket, which the loop is not told to watch before it is asked
   // to delete it.
   int dupFd = dup(s.rx);
   ASSERT_EQ(pollLoop_add_fd(ctlFd, s.rx, EPOLLIN), 0);
   ASSERT_EQ(pollLoop_del_fd(ctlFd, dupFd), 0); // never watched: closed silently
   ASSERT_EQ(pollLoop_del_fd(ctlFd, s.rx), 0);
   sync();
   EXPECT_FALSE(isOpen(dupFd));
   EXPECT_FALSE(isOpen(s.rx));
   // add +1, delete -1; the probe adds +1 and its report and delete -1 each.
   EXPECT_EQ(param->ActiveEvtNr.load(), -1);
}

TEST_F(PollLoopTest, RefusedOperationsLeaveDescriptorsOpen)
{
   UdpPair s;
   // The call returns 0 because the message was sent. Whether epoll accepts the operation is found
   // out later in the poll thread, so the refusal cannot be seen here.
   ASSERT_EQ(pollLoop_mod_fd(ctlFd, s.rx, EPOLLIN), 0); // not watched: ENOENT
   ASSERT_EQ(pollLoop_add_fd(ctlFd, s.rx, EPOLLIN), 0);
   ASSERT_EQ(pollLoop_add_fd(ctlFd, s.rx, EPOLLIN), 0); // already watched: EEXIST
   sync();
   EXPECT_TRUE(isOpen(s.rx));
   // Only the first add counted (+1); the probe's sync nets -1.
   EXPECT_EQ(param->ActiveEvtNr.load(), 0);
   s.send();
   // The batches also hold the probe's report, so this looks for one that contains s.rx alone. Its
   // arrival shows that the refused second add left the first registration working.
   ASSERT_TRUE(waitFor([&] {
      for (const auto &b : readBatches) {
         if (b == std::vector<int>{s.rx}) {
            return true;
         }
      }
      return false;
   }));
}

TEST_F(PollLoopTest, ErrorOnlyReportsReachTheReadHandler)
{
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
   ASSERT_EQ(pollLoop_add_fd(ctlFd, pair[0], EPOLLOUT), 0);
   // EPOLLOUT at once, no error: goes to the write handler.
   ASSERT_TRUE(waitFor([&] { return writeBatches.size() == 1; }));
   // Arms the descriptor with no events requested. Epoll still reports errors and hang-ups, so the
   // shutdown below is seen.
   ASSERT_EQ(pollLoop_mod_fd(ctlFd, pair[0], 0), 0);
   shutdown(pair[0], SHUT_RDWR); // hang-up without EPOLLIN asked
   ASSERT_TRUE(waitFor([&] { return errorBatches.size() == 1 && !readBatches.empty(); }));
   EXPECT_EQ(errorBatches[0], std::vector<int>{pair[0]});
   EXPECT_EQ(readBatches[0], std::vector<int>{pair[0]});
   // The descriptor reached both handlers but is counted as an error and not as a ready read.
   EXPECT_EQ(param->ErrorNr.load(), 1u);
   EXPECT_EQ(param->RdReadyNr.load(), 0u);
   close(pair[0]);
   close(pair[1]);
}

TEST_F(PollLoopTest, ShortControlMessageIsDropped)
{
   char half[8] = {};
   // 8 bytes are less than one control message. The add that follows must still be understood, so
   // the fragment may not be joined to the next message.
   ASSERT_EQ(send(ctlFd, half, sizeof half, 0), 8);
   UdpPair s;
   ASSERT_EQ(pollLoop_add_fd(ctlFd, s.rx, EPOLLIN), 0);
   s.send();
   ASSERT_TRUE(waitFor([&] { return readBatches.size() == 1; }));
}

TEST(PollSenders, FailOnAClosedPair)
{
   int ctl = -1;
   int server = -1;
   ASSERT_EQ(makePollSocketPair(ctl, server), 0);
   // The poll thread's end must not block the loop, while the sending end may wait.
   EXPECT_NE(fcntl(server, F_GETFL) & O_NONBLOCK, 0);
   EXPECT_EQ(fcntl(ctl, F_GETFL) & O_NONBLOCK, 0);
   close(server);
   EXPECT_LT(pollLoop_add_fd(ctl, 5, EPOLLIN), 0);
   close(ctl);
   // Sending on a closed descriptor returns the negative errno value.
   EXPECT_EQ(pollLoop_del_fd(ctl, 5), -EBADF);
}

// A worker whose handler reports nothing left to read. No thread is started for it, so descriptors
// handed to it stay in readyFds and can be inspected.
std::shared_ptr<PollParam> idleWorker()
{
   return std::make_shared<PollParam>([](int, bool &more, int) {
      more = false;
      return 0;
   });
}

TEST(DispatchReadyFds, SpreadsBatchesRoundRobin)
{
   PollParamList two = {idleWorker(), idleWorker()};
   uint64_t counter = 0;
   // The running counter modulo the number of workers picks the worker: 10 goes to worker 0, 11 to
   // worker 1, 12 to worker 0.
   EXPECT_EQ(dispatchReadyFds({10, 11, 12, 13, 14}, two, counter), 5u);
   EXPECT_EQ(std::vector<int>(two[0]->readyFds.begin(), two[0]->readyFds.end()),
             (std::vector<int>{10, 12, 14}));
   EXPECT_EQ(std::vector<int>(two[1]->readyFds.begin(), two[1]->readyFds.end()),
             (std::vector<int>{11, 13}));
   EXPECT_EQ(counter, 5u);
   // The counter stands at 5, so 5 % 2 sends 20 to worker 1. The rotation carries on across calls
   // instead of starting again at worker 0.
   dispatchReadyFds({20}, two, counter);
   EXPECT_EQ(two[1]->readyFds.back(), 20);
   PollParamList none;
   // With no workers the descriptors are still counted, and the counter goes from 6 to 8.
   EXPECT_EQ(dispatchReadyFds({1, 2}, none, counter), 2u);
   EXPECT_EQ(counter, 8u);
}

TEST(RecvThreadLoop, ServesUntilDrainedThenStops)
{
   UdpPair s;
   s.send(3);
   std::mutex m;
   std::condition_variable done;
   int calls = 0;
   bool released = false;
   auto worker = std::make_shared<PollParam>([&](int fd, bool &more, int) {
      char buf[16];
      std::lock_guard<std::mutex> guard(m);
      calls++;
      // Returning 1 with more left as it was makes the loop call again for the same descriptor.
      // The socket is non-blocking, so the fourth recv fails at once and ends the round.
      if (recv(fd, buf, sizeof buf, 0) > 0) {
         return 1;
      }
      more = false;
      released = true;
      done.notify_all();
      return 0;
   });
   pthread_t t;
   ASSERT_EQ(pthread_create(&t, nullptr, recvThreadLoop, worker.get()), 0);
   // Let the datagrams arrive before the hand-over.
   std::this_thread::sleep_for(20ms);
   uint64_t counter = 0;
   dispatchReadyFds({s.rx}, {worker}, counter);
   {
      std::unique_lock<std::mutex> guard(m);
      ASSERT_TRUE(done.wait_for(guard, 5s, [&] { return released; }));
      // Three datagrams and one call that finds the socket empty.
      EXPECT_EQ(calls, 4);
   }
   // The thread holds a plain pointer to the worker, so it is stopped and joined before the worker
   // goes out of scope.
   worker->requestStop();
   ASSERT_EQ(pthread_join(t, nullptr), 0);
   EXPECT_EQ(worker->DgNr.load(), 3u);
   EXPECT_GE(worker->WakeNr.load(), 1u);
   EXPECT_GE(worker->ReadyFdNr.load(), 1u);
}

TEST(RunPeriodicTask, RunsEachIntervalUntilStopped)
{
   StopSignal stop;
   int runs = 0;
   std::thread t(
       [&] { runPeriodicTask([&] { ++runs == 3 ? stop.request() : void(); }, 5ms, "Test", stop); });
   t.join();
   EXPECT_EQ(runs, 3);
}

} // namespace
