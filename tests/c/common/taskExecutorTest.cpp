// TaskExecutor: refusal while stopped, results and exceptions through futures, concurrency of a
// five-thread pool, tasks dropped at stop reporting broken promises, and the epoll probe.

#include "TaskExecutor.h"
#include "eventLoopProbe.h"

#include "agentLogLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <sys/epoll.h>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Task = boost::packaged_task<int>;

boost::shared_ptr<Task> MakeTask(std::function<int()> body)
{
   return boost::shared_ptr<Task>(new Task(std::move(body)));
}

// A gate tasks wait at until it opens; it counts how many wait at once.
class Gate {
 public:
   void pass()
   {
      std::unique_lock<std::mutex> hold(lock_);
      inside_++;
      most_ = std::max(most_, inside_);
      changed_.notify_all();
      changed_.wait_for(hold, milliseconds(10000), [this] { return open_; });
      inside_--;
   }
   void open()
   {
      std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
      changed_.notify_all();
   }
   bool waitInside(int n)
   {
      std::unique_lock<std::mutex> hold(lock_);
      return changed_.wait_for(hold, milliseconds(5000), [&] { return inside_ >= n; });
   }
   int most()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return most_;
   }

 private:
   std::mutex lock_;
   std::condition_variable changed_;
   bool open_ = false;
   int inside_ = 0;
   int most_ = 0;
};

class TaskExecutorTest : public ::testing::Test {
 protected:
   AgentLogLines log_;
};

TEST_F(TaskExecutorTest, TasksRunOnlyBetweenStartAndStop)
{
   TaskExecutor executor("unitPool");
   auto early = MakeTask([] { return 1; });
   EXPECT_FALSE(executor.scheduleTask(early));
   executor.start();
   executor.start();
   EXPECT_EQ(1u, log_.count("TaskExecutor->Start task executor of unitPool."));
   auto task = MakeTask([] { return 42; });
   auto result = task->get_future();
   ASSERT_TRUE(executor.scheduleTask(task));
   EXPECT_EQ(42, result.get());
   auto failing = MakeTask([]() -> int { throw std::runtime_error("task failed"); });
   auto failed = failing->get_future();
   ASSERT_TRUE(executor.scheduleTask(failing));
   EXPECT_THROW(failed.get(), std::runtime_error);
   auto after = MakeTask([] { return 7; });
   auto afterResult = after->get_future();
   ASSERT_TRUE(executor.scheduleTask(after));
   EXPECT_EQ(7, afterResult.get()) << "the worker goes on after a task threw";
   EXPECT_EQ(0, executor.stop());
   EXPECT_EQ(0, executor.stop());
   EXPECT_EQ(1u, log_.count("TaskExecutor->Stop task executor of unitPool."));
   EXPECT_FALSE(executor.scheduleTask(MakeTask([] { return 0; })));
}

TEST_F(TaskExecutorTest, FiveThreadsRunFiveTasksAtOnce)
{
   TaskExecutor executor("IpcMsgMgr", 5);
   executor.start();
   Gate gate;
   std::vector<boost::unique_future<int>> results;
   for (int i = 0; i < 8; i++) {
      auto task = MakeTask([&gate, i] {
         gate.pass();
         return i;
      });
      results.push_back(task->get_future());
      ASSERT_TRUE(executor.scheduleTask(task));
   }
   ASSERT_TRUE(gate.waitInside(5));
   std::this_thread::sleep_for(milliseconds(100));
   EXPECT_EQ(5, gate.most());
   gate.open();
   for (int i = 0; i < 8; i++) {
      EXPECT_EQ(i, results[size_t(i)].get());
   }
   EXPECT_EQ(5, gate.most());
}

TEST_F(TaskExecutorTest, TasksQueuedAtStopNeverRunAndReportBrokenPromises)
{
   auto executor = std::make_unique<TaskExecutor>("dropping", 1);
   executor->start();
   Gate gate;
   auto first = MakeTask([&gate] {
      gate.pass();
      return 1;
   });
   auto firstResult = first->get_future();
   ASSERT_TRUE(executor->scheduleTask(first));
   ASSERT_TRUE(gate.waitInside(1));
   std::atomic<int> ran{0};
   std::vector<boost::unique_future<int>> queued;
   for (int i = 0; i < 3; i++) {
      auto task = MakeTask([&ran] { return ++ran; });
      queued.push_back(task->get_future());
      ASSERT_TRUE(executor->scheduleTask(task));
   }
   std::thread stopper([&] { executor->stop(); });
   ASSERT_TRUE(log_.waitFor("Stop task executor of dropping", milliseconds(5000)));
   std::this_thread::sleep_for(milliseconds(200));
   gate.open();
   stopper.join();
   EXPECT_EQ(1, firstResult.get()) << "the running task finishes";
   EXPECT_EQ(0, ran.load());
   executor.reset();
   for (auto &f : queued) {
      EXPECT_THROW(f.get(), boost::broken_promise);
   }
}

TEST_F(TaskExecutorTest, TheEpollProbeIsLoggedOnce)
{
   TaskExecutor a("a");
   TaskExecutor b("b");
   EXPECT_EQ(1u, log_.count("TaskExecutor->LogEventLoopProbe: epoll accepts the probe descriptors."));
}

TEST(EventLoopProbe, ARefusedProbeOtherThanByEpermMakesEpollUnusable)
{
   EXPECT_TRUE(ProbeEventLoop(&epoll_ctl).epollUsable);

   struct Case {
      int refusedProbe; // index of the registration that fails
      int error;
      bool usable;
      const char *step;
   };
   const Case cases[] = {
       {0, EINVAL, false, "IPv4 TCP socket"},
       {2, ENOMEM, false, "pipe read end"},
       {5, ENOSPC, false, "socket pair second end"},
       {3, EPERM, true, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.refusedProbe);
      int adds = 0;
      const EventLoopProbeResult r =
          ProbeEventLoop([&](int epfd, int op, int fd, struct epoll_event *event) {
             if (op == EPOLL_CTL_ADD && adds++ == c.refusedProbe) {
                errno = c.error;
                return -1;
             }
             return epoll_ctl(epfd, op, fd, event);
          });
      EXPECT_EQ(c.usable, r.epollUsable);
      EXPECT_EQ(c.step, r.failedStep);
      EXPECT_EQ(c.usable ? 0 : c.error, r.error);
      if (c.usable) {
         EXPECT_EQ(6, adds) << "every probe was tried";
      }
   }
}

} // namespace
