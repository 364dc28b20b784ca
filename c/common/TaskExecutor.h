// A named pool of worker threads around one Boost.Asio event loop. Callers hand it tasks that
// return an int and read the results, or the exceptions the tasks threw, from the futures they
// keep. The executor is stopped from construction until start and again after stop; tasks
// scheduled while it is stopped are refused. stop runs no queued task; destroying the executor
// destroys them, so their futures report a broken promise. stop must not be called from one of
// the executor's own workers. Any thread may schedule.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/future.hpp>
#include <boost/thread/thread.hpp>

class TaskExecutor {
 public:
   TaskExecutor(const std::string &name, unsigned threadCount);
   explicit TaskExecutor(const std::string &name);
   virtual ~TaskExecutor();
   TaskExecutor(const TaskExecutor &) = delete;
   TaskExecutor &operator=(const TaskExecutor &) = delete;

   // Starts the worker threads, once; a running executor is left alone.
   void start();
   // Queues the task (kept alive until it has run); false when the executor is stopped.
   bool scheduleTask(boost::shared_ptr<boost::packaged_task<int>> task);
   // Stops the loop after each worker's current task and joins the workers; answers 0.
   int stop();

 private:
   std::string name_;
   std::atomic<bool> stopped_{true};
   uint32_t threadCount_;
   boost::asio::io_context loop_;
   boost::thread_group threads_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};
