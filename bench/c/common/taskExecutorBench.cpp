// TaskExecutor beside bare boost::asio::post on a pool of the same size: each iteration hands
// 1000 tasks (the same shared packaged tasks on both sides, as callers make them) to the pool
// and waits until all have run. Compare items_per_second: Executor/BareAsio, goal 0.7 or more.

#include "TaskExecutor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>
#include <thread>

namespace {

constexpr int kTasksPerIteration = 1000;
constexpr unsigned kThreads = 5;

void WaitFor(const std::atomic<int> &done, int target)
{
   while (done.load(std::memory_order_acquire) < target) {
      std::this_thread::yield();
   }
}

void BM_Tasks_Executor(benchmark::State &state)
{
   TaskExecutor executor("bench", kThreads);
   executor.start();
   std::atomic<int> done{0};
   int target = 0;
   for (auto _ : state) {
      for (int i = 0; i < kTasksPerIteration; i++) {
         executor.scheduleTask(boost::shared_ptr<boost::packaged_task<int>>(
             new boost::packaged_task<int>([&done] { return ++done; })));
      }
      target += kTasksPerIteration;
      WaitFor(done, target);
   }
   executor.stop();
   state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}

void BM_Tasks_BareAsio(benchmark::State &state)
{
   boost::asio::io_context loop;
   auto work = boost::asio::make_work_guard(loop);
   boost::thread_group threads;
   for (unsigned i = 0; i < kThreads; i++) {
      threads.create_thread([&loop] { loop.run(); });
   }
   std::atomic<int> done{0};
   int target = 0;
   for (auto _ : state) {
      for (int i = 0; i < kTasksPerIteration; i++) {
         boost::shared_ptr<boost::packaged_task<int>> task(
             new boost::packaged_task<int>([&done] { return ++done; }));
         boost::asio::post(loop, [task] { (*task)(); });
      }
      target += kTasksPerIteration;
      WaitFor(done, target);
   }
   loop.stop();
   threads.join_all();
   state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}

BENCHMARK(BM_Tasks_Executor)->UseRealTime();
BENCHMARK(BM_Tasks_BareAsio)->UseRealTime();

} // namespace
