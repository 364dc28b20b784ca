// The default poll loop on the calling thread: descriptors over real pipes, socketpairs and
// loopback TCP, timers, main-loop callbacks, wake-ups and removal from other threads.

#include "vlkPoll.h"

#include "hostinfo.h"
#include "logCapture.h"
#include "userlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int64_t nowUs() { return Hostinfo_SystemTimerNS() / 1000; }

class PollLoop : public testing::Test {
protected:
   void SetUp() override
   {
      capture_ = CaptureOutput::make(kLogOutputFile, "file", VLK_LOG_INFO);
      ASSERT_TRUE(Log_AddOutput(&capture_->header));
      Poll_InitDefault();
   }
   void TearDown() override
   {
      Poll_Exit();
      Log_Exit();
   }
   // One pass with a wait of at most timeoutUs.
   static void pass(int timeoutUs = 0) { Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, timeoutUs); }
   // Passes until done() or the deadline.
   template <typename Done>
   static void loopUntil(Done done, int maxMs = 5000)
   {
      const int64_t end = nowUs() + maxMs * 1000;
      while (!done() && nowUs() < end) {
         pass(10000);
      }
   }
   bool logged(const std::string &needle) const
   {
      for (const std::string &t : capture_->texts()) {
         if (t.find(needle) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   CaptureOutput *capture_ = nullptr;
};

struct Counter {
   std::atomic<int> calls{0};
   std::function<void()> then;
   static void cb(void *data)
   {
      auto *self = static_cast<Counter *>(data);
      self->calls++;
      if (self->then) {
         self->then();
      }
   }
};

TEST_F(PollLoop, ExitFlagSetBeforeStartRunsNothing)
{
   Counter c;
   ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, 0, Counter::cb, &c, POLL_MAIN_LOOP, 1, nullptr), POLL_STATUS_OK);
   bool exitFlag = true;
   Poll_LoopTimeout(true, &exitFlag, POLL_CLASS_MAIN, 1000);
   EXPECT_EQ(c.calls, 0);
   EXPECT_TRUE(logged("Poll: Asked to return before even starting!\n"));
}

TEST_F(PollLoop, OnePassRunsTimersPollAndMainLoop)
{
   Counter timer, mainLoop;
   Poll_CB_RTime(Counter::cb, &timer, 0, false, nullptr);
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Counter::cb, &mainLoop, POLL_MAIN_LOOP, 1, nullptr);
   const int64_t start = nowUs();
   pass(50000);
   EXPECT_EQ(timer.calls, 1);
   EXPECT_EQ(mainLoop.calls, 1) << "once per pass, before the timers";
   EXPECT_GE(nowUs() - start, 40000) << "the poll step waited";
   pass();
   EXPECT_EQ(timer.calls, 1) << "a one-shot timer is gone";
   EXPECT_FALSE(Poll_CB_RTimeRemove(Counter::cb, &timer, false));
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Counter::cb, &mainLoop, POLL_MAIN_LOOP));
}

TEST_F(PollLoop, PeriodicTimerRequeuesAndFiresEarlyOnlyWithinTheWindow)
{
   Counter periodic, oneShot;
   Poll_CB_RTime(Counter::cb, &periodic, 1500, true, nullptr);
   Poll_CB_RTime(Counter::cb, &oneShot, 1500, false, nullptr);
   pass();
   EXPECT_EQ(periodic.calls, 1) << "due within 2000us: a periodic timer already runs";
   EXPECT_EQ(oneShot.calls, 0) << "a one-shot timer waits for its deadline";
   loopUntil([&] { return oneShot.calls == 1; });
   EXPECT_EQ(oneShot.calls, 1);
   EXPECT_TRUE(Poll_CB_RTimeRemove(Counter::cb, &periodic, true));

   Counter slow;
   Poll_CB_RTime(Counter::cb, &slow, 10000, true, nullptr);
   const int64_t start = nowUs();
   loopUntil([&] { return slow.calls == 3; });
   EXPECT_EQ(slow.calls, 3);
   EXPECT_GE(nowUs() - start, 3 * 10000 - 3 * 2000);
   EXPECT_TRUE(Poll_CB_RTimeRemove(Counter::cb, &slow, true));
}

TEST_F(PollLoop, ShortPeriodsFireOncePerPass)
{
   for (int64_t period : {0, 1, 2000}) {
      Counter c;
      Poll_CB_RTime(Counter::cb, &c, period, true, nullptr);
      pass();
      EXPECT_EQ(c.calls, 1) << "period " << period;
      pass();
      EXPECT_EQ(c.calls, 2) << "period " << period;
      EXPECT_TRUE(Poll_CB_RTimeRemove(Counter::cb, &c, true));
   }
}

// Timers due at once, whose callbacks queue and remove others, against the rule they follow: the
// next to fire is always the earliest eligible one (a due one-shot, or a periodic one not fired in
// this pass, of the pass's class). Deadlines lie a second apart, far more than the test takes.
struct TimerScript {
   static constexpr int64_t kSpacingUs = 1000000;
   struct Timer {
      int id;
      int64_t rank; // deadline = -rank * spacing from the start: higher ranks are earlier
      bool periodic;
      bool mainClass;
      bool pending = true;
      bool fired = false;
      std::vector<std::function<void()>> actions;
      size_t bornAt = 0;                          // callbacks run before it was queued
      size_t removedAt = static_cast<size_t>(-1); // callbacks run before it was removed
   };
   std::vector<std::unique_ptr<Timer>> timers;
   std::vector<int> order;

   static void cb(void *data)
   {
      auto *t = static_cast<Timer *>(data);
      self()->order.push_back(t->id);
      t->fired = true;
      if (!t->periodic) {
         t->pending = false;
      }
      for (auto &a : t->actions) {
         a();
      }
   }
   static TimerScript *&self()
   {
      static TimerScript *s = nullptr;
      return s;
   }
   Timer *add(int64_t rank, bool periodic, bool mainClass)
   {
      timers.push_back(std::make_unique<Timer>(
          Timer{static_cast<int>(timers.size()), rank, periodic, mainClass, true, false, {}}));
      Timer *t = timers.back().get();
      t->bornAt = order.size();
      EXPECT_EQ(Poll_Callback(mainClass ? POLL_CS_MAIN : POLL_CS_SOCKET,
                              periodic ? POLL_FLAG_PERIODIC : 0, cb, t, POLL_REALTIME,
                              periodic ? 0 : -rank * kSpacingUs, nullptr),
                POLL_STATUS_OK);
      return t;
   }
   void remove(Timer *t)
   {
      EXPECT_TRUE(Poll_CallbackRemove(t->mainClass ? POLL_CS_MAIN : POLL_CS_SOCKET,
                                      t->periodic ? POLL_FLAG_PERIODIC : 0, cb, t, POLL_REALTIME));
      t->pending = false;
      t->removedAt = order.size();
   }
};

TEST_F(PollLoop, DueTimersFireEarliestFirstWhileCallbacksChangeThem)
{
   TimerScript script;
   TimerScript::self() = &script;
   std::mt19937 rng(11);
   // Periodic timers of period 0 are due at once, in the order queued (a millisecond apart, before
   // the one-shots are queued, all within the last 30 ms); each fires once in the pass.
   std::vector<TimerScript::Timer *> made;
   for (int i = 0; i < 20; i++) {
      made.push_back(script.add(0, true, true));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   // One-shots 4 s and more overdue, in random order of queueing, a few of another class.
   std::vector<int64_t> ranks;
   for (int64_t r = 2; r <= 400; r++) {
      ranks.push_back(r * 2);
   }
   std::shuffle(ranks.begin(), ranks.end(), rng);
   for (int64_t r : ranks) {
      made.push_back(script.add(r, false, rng() % 8 != 0));
   }
   // Model: what fires next is the earliest eligible pending timer (deadlines in microseconds
   // from when the one-shots were queued).
   std::map<const TimerScript::Timer *, int64_t> expectedKey;
   for (auto &t : script.timers) {
      expectedKey[t.get()] = t->periodic ? -30000 + t->id : -t->rank * TimerScript::kSpacingUs;
   }
   // Callbacks that queue earlier and later timers, queue one that is not due, and remove others.
   for (int i = 0; i < 60; i++) {
      TimerScript::Timer *t = made[rng() % made.size()];
      switch (rng() % 4) {
      case 0: {
         int64_t rank = static_cast<int64_t>(rng() % 900) * 2 + 5; // odd: never equal to another
         t->actions.push_back([&script, &expectedKey, rank] {
            expectedKey[script.add(rank, false, true)] = -rank * TimerScript::kSpacingUs;
         });
         break;
      }
      case 1:
         t->actions.push_back([&script, &expectedKey] {
            expectedKey[script.add(-1000000, false, true)] = 1; // due in hours
         });
         break;
      default: {
         TimerScript::Timer *victim = made[rng() % made.size()];
         t->actions.push_back([&script, victim] {
            if (victim->pending && !(victim->periodic && victim->fired)) {
               script.remove(victim);
            }
         });
         break;
      }
      }
   }
   pass();
   // Replay the rule against the same script: at each step the timers queued and not removed by
   // then take part.
   std::set<const TimerScript::Timer *> firedModel;
   for (size_t step = 0; step < script.order.size(); step++) {
      const TimerScript::Timer *best = nullptr;
      for (auto &[t, key] : expectedKey) {
         if (!t->mainClass || t->bornAt > step || t->removedAt <= step || firedModel.count(t) ||
             key > 0) {
            continue;
         }
         if (best == nullptr || key < expectedKey[best]) {
            best = t;
         }
      }
      ASSERT_NE(best, nullptr) << step;
      firedModel.insert(best);
      ASSERT_EQ(script.order[step], best->id) << "step " << step;
   }
   size_t dueMain = 0;
   for (auto &[t, key] : expectedKey) {
      dueMain += t->mainClass && key <= 0 && (t->fired || t->pending) ? 1 : 0;
   }
   EXPECT_EQ(script.order.size(), dueMain) << "every due timer of the class fired once";
   TimerScript::self() = nullptr;
   for (auto &t : script.timers) {
      if (t->pending) {
         Poll_CallbackRemove(t->mainClass ? POLL_CS_MAIN : POLL_CS_SOCKET,
                             t->periodic ? POLL_FLAG_PERIODIC : 0, TimerScript::cb, t.get(),
                             POLL_REALTIME);
      }
   }
}

TEST_F(PollLoop, BusyLockDefersTheCallback)
{
   MXUserRecLock *lock = MXUser_CreateRecLock("pollTestLock", 0xff000000);
   Counter c;
   std::atomic<bool> held{false}, letGo{false};
   std::thread holder([&] {
      MXUser_AcquireRecLock(lock);
      held = true;
      while (!letGo) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      MXUser_ReleaseRecLock(lock);
   });
   while (!held) {
      std::this_thread::yield();
   }
   Poll_CB_RTime(Counter::cb, &c, 0, false, lock);
   pass();
   pass();
   EXPECT_EQ(c.calls, 0);
   letGo = true;
   holder.join();
   pass();
   EXPECT_EQ(c.calls, 1);
   c.then = [&] { EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock)); };
   Poll_CB_RTime(Counter::cb, &c, 0, false, lock);
   pass();
   EXPECT_EQ(c.calls, 2);
   MXUser_DestroyRecLock(lock);
}

TEST_F(PollLoop, MainLoopOrdering)
{
   std::vector<int> order;
   struct Tag {
      std::vector<int> *order;
      int id;
      static void cb(void *d)
      {
         auto *t = static_cast<Tag *>(d);
         t->order->push_back(t->id);
      }
   };
   Tag a{&order, 1}, b{&order, 2}, c{&order, 3}, x{&order, 10}, y{&order, 11};
   for (Tag *t : {&a, &b, &c}) {
      Poll_Callback(POLL_CS_MAIN, 0, Tag::cb, t, POLL_MAIN_LOOP, 1, nullptr);
   }
   pass();
   EXPECT_EQ(order, (std::vector<int>{1, 2, 3})) << "increment 1: registration order";
   order.clear();
   Poll_Callback(POLL_CS_MAIN, 0, Tag::cb, &x, POLL_MAIN_LOOP, 0, nullptr);
   Poll_Callback(POLL_CS_MAIN, 0, Tag::cb, &y, POLL_MAIN_LOOP, 0, nullptr);
   pass();
   EXPECT_EQ(order, (std::vector<int>{11, 10})) << "increment 0: newest first";
}

TEST_F(PollLoop, ReadAndWriteOnOneDescriptor)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   Counter reader, writer;
   ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Counter::cb, &reader,
                           POLL_DEVICE, sv[0], nullptr),
             POLL_STATUS_OK);
   ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_WRITE, Counter::cb, &writer,
                           POLL_DEVICE, sv[0], nullptr),
             POLL_STATUS_OK);
   pass();
   EXPECT_EQ(reader.calls, 0);
   EXPECT_EQ(writer.calls, 1) << "a socket is writable at once";
   ASSERT_EQ(write(sv[1], "x", 1), 1);
   pass();
   EXPECT_EQ(reader.calls, 1);
   EXPECT_EQ(writer.calls, 2) << "readable and writable: reader then writer";
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Counter::cb,
                                   &reader, POLL_DEVICE));
   pass();
   EXPECT_EQ(reader.calls, 1);
   EXPECT_EQ(writer.calls, 3);
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_WRITE, Counter::cb,
                                   &writer, POLL_DEVICE));
   pass();
   EXPECT_EQ(writer.calls, 3);
   close(sv[0]);
   close(sv[1]);
}

TEST_F(PollLoop, OneShotDeviceFiresOnceAndHangUpIsReadable)
{
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   Counter c;
   Poll_CB_Device(Counter::cb, &c, p[0], false);
   pass();
   EXPECT_EQ(c.calls, 0);
   close(p[1]); // hang-up
   pass(100000);
   EXPECT_EQ(c.calls, 1);
   pass();
   EXPECT_EQ(c.calls, 1) << "one-shot";
   EXPECT_FALSE(Poll_CB_DeviceRemove(Counter::cb, &c, false));
   close(p[0]);
}

TEST_F(PollLoop, LoopbackTcpFedByAChildProcess)
{
   int listener = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
   socklen_t len = sizeof addr;
   getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
   ASSERT_EQ(listen(listener, 1), 0);
   const std::string cmd = "/usr/bin/python3 -c \"import socket,time; s=socket.create_connection(('127.0.0.1'," +
                           std::to_string(ntohs(addr.sin_port)) +
                           ")); [ (s.sendall(b'ping'), time.sleep(0.05)) for _ in range(3) ]; s.close()\" &";
   ASSERT_EQ(system(cmd.c_str()), 0);
   struct Conn {
      int listener = -1;
      int fd = -1;
      std::string got;
      bool closed = false;
      static void onAccept(void *d)
      {
         auto *c = static_cast<Conn *>(d);
         c->fd = accept(c->listener, nullptr, nullptr);
         Poll_CB_Device(onData, c, c->fd, true);
      }
      static void onData(void *d)
      {
         auto *c = static_cast<Conn *>(d);
         char buf[64];
         const ssize_t n = read(c->fd, buf, sizeof buf);
         if (n <= 0) {
            c->closed = true;
            Poll_CB_DeviceRemove(onData, c, true);
            return;
         }
         c->got.append(buf, static_cast<size_t>(n));
      }
   } conn;
   conn.listener = listener;
   Poll_CB_Device(Conn::onAccept, &conn, listener, false);
   loopUntil([&] { return conn.closed; });
   EXPECT_EQ(conn.got, "pingpingping");
   EXPECT_TRUE(conn.closed);
   close(conn.fd);
   close(listener);
}

TEST_F(PollLoop, ClosedDescriptorIsReportedAndRemoved)
{
   for (int flags : {POLL_FLAG_READ | POLL_FLAG_PERIODIC, POLL_FLAG_READ | POLL_FLAG_PERIODIC | POLL_FLAG_NO_BULL}) {
      capture_->lines.clear();
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      Counter c;
      Poll_Callback(POLL_CS_MAIN, flags, Counter::cb, &c, POLL_DEVICE, p[0], nullptr);
      close(p[0]);
      close(p[1]);
      pass();
      EXPECT_EQ(logged("POLL invalid fd"), (flags & POLL_FLAG_NO_BULL) == 0) << flags;
      EXPECT_TRUE(logged("for invalid fd")) << flags;
      EXPECT_FALSE(Poll_CallbackRemove(POLL_CS_MAIN, flags, Counter::cb, &c, POLL_DEVICE))
         << "already removed";
      EXPECT_EQ(c.calls, 0);
   }
}

TEST_F(PollLoop, DescriptorLimitPerClass)
{
   std::vector<int> fds;
   int sv[2];
   for (int i = 0; i < POLL_MAX_ENTRIES; i++) {
      // Descriptor numbers need not be open to be registered.
      ASSERT_EQ(Poll_Callback(POLL_CS_SOCKET, POLL_FLAG_READ, Counter::cb, nullptr, POLL_DEVICE,
                              100000 + i, nullptr),
                POLL_STATUS_OK);
   }
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   EXPECT_EQ(Poll_Callback(POLL_CS_SOCKET | POLL_CS_MAIN, POLL_FLAG_READ, Counter::cb, nullptr,
                           POLL_DEVICE, sv[0], nullptr),
             POLL_STATUS_LIMIT);
   EXPECT_TRUE(logged("POLL: reached limit of 4095 events in class 5\n"));
   // No trace is left in class 0 either: its loop sees nothing of the refused registration.
   Counter main0;
   ASSERT_EQ(write(sv[1], "x", 1), 1);
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ, Counter::cb, &main0, POLL_DEVICE, sv[0], nullptr);
   pass();
   EXPECT_EQ(main0.calls, 1);
   close(sv[0]);
   close(sv[1]);
}

// The descriptor table grows as descriptors come and closes its gaps as they go: after a
// removal every remaining descriptor still reaches its own callback.
TEST_F(PollLoop, DescriptorTableGrowsAndCloses)
{
   constexpr int kPipes = 300;
   std::vector<std::array<int, 2>> pipes(kPipes);
   std::vector<Counter> counters(kPipes);
   const int flags = POLL_FLAG_READ | POLL_FLAG_PERIODIC;
   for (int i = 0; i < kPipes; i++) {
      ASSERT_EQ(pipe(pipes[i].data()), 0);
      ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, flags, Counter::cb, &counters[i], POLL_DEVICE,
                              pipes[i][0], nullptr),
                POLL_STATUS_OK);
   }
   for (int i = 1; i < kPipes; i += 2) {
      ASSERT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, flags, Counter::cb, &counters[i], POLL_DEVICE));
   }
   for (int i = 0; i < kPipes; i++) {
      ASSERT_EQ(write(pipes[i][1], "x", 1), 1);
   }
   loopUntil([&] {
      for (int i = 0; i < kPipes; i += 2) {
         if (counters[i].calls == 0) {
            return false;
         }
      }
      return true;
   });
   for (int i = 0; i < kPipes; i++) {
      EXPECT_EQ(counters[i].calls > 0, i % 2 == 0) << i;
      if (i % 2 == 0) {
         EXPECT_TRUE(
             Poll_CallbackRemove(POLL_CS_MAIN, flags, Counter::cb, &counters[i], POLL_DEVICE));
      }
      close(pipes[i][0]);
      close(pipes[i][1]);
   }
}

TEST_F(PollLoop, RemoveOneByCallbackStoresTheFirstMatch)
{
   int a = 1, b = 2;
   Poll_Callback(POLL_CS_MAIN, 0, Counter::cb, &a, POLL_MAIN_LOOP, 1, nullptr);
   Poll_Callback(POLL_CS_MAIN, 0, Counter::cb, &b, POLL_MAIN_LOOP, 1, nullptr);
   void *data = nullptr;
   EXPECT_TRUE(Poll_CallbackRemoveOneByCB(POLL_CS_MAIN, 0, Counter::cb, POLL_MAIN_LOOP, &data));
   EXPECT_EQ(data, &a);
   EXPECT_TRUE(Poll_CallbackRemoveOneByCB(POLL_CS_MAIN, 0, Counter::cb, POLL_MAIN_LOOP, &data));
   EXPECT_EQ(data, &b);
   EXPECT_FALSE(Poll_CallbackRemoveOneByCB(POLL_CS_MAIN, 0, Counter::cb, POLL_MAIN_LOOP, &data));
}

TEST_F(PollLoop, NotifyChangeWakesAWaitingLoop)
{
   std::thread other([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Poll_NotifyChange(POLL_CS_MAIN);
   });
   const int64_t start = nowUs();
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000000);
   EXPECT_LT(nowUs() - start, 2000000) << "woken well before the five-second wait";
   other.join();
}

TEST_F(PollLoop, TwoNotificationsLeaveOneWakeUp)
{
   Poll_NotifyChange(POLL_CS_MAIN);
   Poll_NotifyChange(POLL_CS_MAIN);
   int64_t t = nowUs();
   pass(2000000);
   EXPECT_LT(nowUs() - t, 1000000) << "the pending wake-up returns the first pass";
   t = nowUs();
   pass(30000);
   EXPECT_GE(nowUs() - t, 25000) << "one byte was written and drained: no second wake-up";
}

TEST_F(PollLoop, RegistrationFromAnotherThreadWhileTheLoopWaits)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   ASSERT_EQ(write(sv[1], "x", 1), 1);
   Counter dev, timer;
   Counter churn; // registered and removed while the loop may be running it
   bool exitFlag = false;
   dev.then = [&] { Poll_CB_DeviceRemove(Counter::cb, &dev, true); };
   timer.then = [&] { exitFlag = true; };
   std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      Poll_CB_Device(Counter::cb, &dev, sv[0], true);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      Poll_CB_RTime(Counter::cb, &timer, 1000, false, nullptr);
      for (int i = 0; i < 200; i++) {
         Poll_Callback(POLL_CS_MAIN, 0, Counter::cb, &churn, POLL_MAIN_LOOP, 1, nullptr);
         Poll_CallbackRemove(POLL_CS_MAIN, 0, Counter::cb, &churn, POLL_MAIN_LOOP);
      }
   });
   const int64_t start = nowUs();
   Poll_LoopTimeout(true, &exitFlag, POLL_CLASS_MAIN, 10000000);
   other.join();
   EXPECT_EQ(dev.calls, 1);
   EXPECT_EQ(timer.calls, 1);
   EXPECT_LT(nowUs() - start, 5000000) << "both registrations woke the loop";
   close(sv[0]);
   close(sv[1]);
}

TEST_F(PollLoop, InvokerHookWrapsEveryCallback)
{
   Poll_Exit();
   struct Hook {
      int wrapped = 0;
      static void invoke(PollerFunction fn, void *cd, void *data)
      {
         static_cast<Hook *>(data)->wrapped++;
         fn(cd);
      }
   } hook;
   PollOptions options{};
   options.invoker = Hook::invoke;
   options.invokerData = &hook;
   static_assert(sizeof(PollOptions) == 48, "parameter block layout");
   Poll_InitDefaultEx(&options);
   Counter c;
   Poll_CB_RTime(Counter::cb, &c, 0, false, nullptr);
   pass();
   EXPECT_EQ(c.calls, 1);
   EXPECT_EQ(hook.wrapped, 1);
}

TEST(PollFrontEnd, InstallAndExit)
{
   EXPECT_FALSE(Poll_IsInitialized());
   Poll_Exit(); // nothing installed: nothing happens
   Poll_InitDefault();
   EXPECT_TRUE(Poll_IsInitialized());
   EXPECT_TRUE(Poll_LockingEnabled());
   Counter c;
   Poll_CB_RTime(Counter::cb, &c, 1000000, true, nullptr);
   Poll_Exit(); // queued entries are freed without running
   EXPECT_FALSE(Poll_IsInitialized());
   EXPECT_EQ(c.calls, 0);
}

TEST(PollDeathTest, BadRegistrations)
{
   Poll_InitDefault();
   EXPECT_DEATH(Poll_Callback(0, 0, Counter::cb, nullptr, POLL_MAIN_LOOP, 1, nullptr),
                "VERIFY lib/pollDefault/pollDefault.cpp:");
   EXPECT_DEATH(Poll_Callback(PollClassSet{1} << 6, 0, Counter::cb, nullptr, POLL_MAIN_LOOP, 1, nullptr),
                "VERIFY lib/pollDefault/pollDefault.cpp:");
   EXPECT_DEATH(Poll_Callback(POLL_CS_MAIN, 0, Counter::cb, nullptr, static_cast<PollEventType>(0), 1, nullptr),
                "VERIFY");
   EXPECT_DEATH(Poll_Callback(POLL_CS_MAIN, 0, Counter::cb, nullptr, static_cast<PollEventType>(7), 1, nullptr),
                "NOT_REACHED lib/pollDefault/pollDefault.cpp:");
   Poll_Exit();
   EXPECT_DEATH(Poll_NotifyChange(POLL_CS_MAIN), "VERIFY lib/pollDefault/poll.cpp:");
}

} // namespace
