#include "TaskExecutor.h"

#include "eventLoopProbe.h"

#include "agentLog.h"

#include <boost/asio/post.hpp>

TaskExecutor::TaskExecutor(const std::string &name, unsigned threadCount)
    : name_(name), threadCount_(threadCount), work_(boost::asio::make_work_guard(loop_))
{
   LogEventLoopProbe();
}

TaskExecutor::TaskExecutor(const std::string &name) : TaskExecutor(name, 1) {}

TaskExecutor::~TaskExecutor()
{
   stop();
   work_.reset();
   // threads_ and then loop_ go with the members; the loop destroys the tasks still queued.
}

void TaskExecutor::start()
{
   bool expected = true;
   if (!stopped_.compare_exchange_strong(expected, false)) {
      return;
   }
   LogInfo("TaskExecutor->Start task executor of %s.\n", name_.c_str());
   for (uint32_t i = 0; i < threadCount_; i++) {
      threads_.create_thread([this] { loop_.run(); });
   }
}

bool TaskExecutor::scheduleTask(boost::shared_ptr<boost::packaged_task<int>> task)
{
   if (stopped_.load()) {
      return false;
   }
   LogTrace("TaskExecutor->Schedule task in executor of %s.\n", name_.c_str());
   boost::asio::post(loop_, [task] { (*task)(); });
   return true;
}

int TaskExecutor::stop()
{
   bool expected = false;
   if (!stopped_.compare_exchange_strong(expected, true)) {
      return 0;
   }
   LogInfo("TaskExecutor->Stop task executor of %s.\n", name_.c_str());
   loop_.stop();
   threads_.join_all();
   return 0;
}
