#include "SrRecordQueue.h"

#include "agentLog.h"

#include <cstdlib>
#include <system_error>

namespace {

thread_local const SrRecordQueue *tWorkerOf = nullptr;

void FreeRecord(const SrRecordQueue::Item &item)
{
   if (!item.isError) {
      free(const_cast<uint8_t *>(item.record.data));
   }
}

} // namespace

SrRecordQueue::SrRecordQueue(Sink sink, size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity)
{
}

std::shared_ptr<SrRecordQueue> SrRecordQueue::Start(Sink sink, size_t capacity)
{
   std::shared_ptr<SrRecordQueue> queue(new SrRecordQueue(std::move(sink), capacity));
   try {
      std::lock_guard<std::mutex> hold(queue->threadLock_);
      queue->thread_ = std::thread([keep = queue] {
         tWorkerOf = keep.get();
         keep->Run();
      });
   } catch (const std::system_error &e) {
      LogError("SrRecordQueue->%s:Failed to create the worker thread. Error: (%d) %s", __func__,
               e.code().value(), e.what());
      return nullptr;
   }
   return queue;
}

SrRecordQueue::~SrRecordQueue()
{
   {
      std::lock_guard<std::mutex> hold(lock_);
      exit_ = true;
      for (const Item &item : items_) {
         FreeRecord(item);
      }
      items_.clear();
   }
   // The last reference is normally the worker's own, dropped as it ends.
   if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
         thread_.detach();
      } else {
         thread_.join();
      }
   }
}

bool SrRecordQueue::OnWorker() const
{
   return tWorkerOf == this;
}

void SrRecordQueue::Add(const Item &item)
{
   std::unique_lock<std::mutex> hold(lock_);
   if (!OnWorker()) {
      spaceAvailable_.wait(hold, [this] { return items_.size() < capacity_ || exit_; });
   }
   if (exit_) {
      hold.unlock();
      FreeRecord(item);
      return;
   }
   items_.push_back(item);
   hold.unlock();
   workAvailable_.notify_one();
}

void SrRecordQueue::Run()
{
   LogInfo("SrRecordQueue->%s:Enter dispatch worker thread.", __func__);
   for (;;) {
      std::unique_lock<std::mutex> hold(lock_);
      workAvailable_.wait(hold, [this] { return !items_.empty() || exit_; });
      if (items_.empty()) {
         LogInfo("SrRecordQueue->%s:Detected an exit command.", __func__);
         break;
      }
      const Item item = items_.front();
      items_.pop_front();
      hold.unlock();
      spaceAvailable_.notify_one();
      // The host runs without the queue's lock: producers go on meanwhile, order is kept.
      if (item.isError) {
         if (sink_.notifier != nullptr) {
            sink_.notifier(sink_.vAuth, sink_.errorCb, item.error, sink_.userData);
         }
      } else {
         if (sink_.dataCb != nullptr) {
            sink_.dataCb(&item.record, sink_.userData);
         }
         FreeRecord(item);
      }
   }
   LogInfo("SrRecordQueue->%s:Exit dispatch worker thread.", __func__);
}

void SrRecordQueue::Stop()
{
   {
      std::lock_guard<std::mutex> hold(lock_);
      exit_ = true;
   }
   workAvailable_.notify_all();
   spaceAvailable_.notify_all();
   if (OnWorker()) {
      // From one of the worker's own callbacks: it ends when that returns; the thread is
      // joined by a later Stop or detached by the queue's end.
      return;
   }
   std::lock_guard<std::mutex> hold(threadLock_);
   if (thread_.joinable()) {
      thread_.join();
      LogInfo("SrRecordQueue->%s:WorkerThread joined.", __func__);
   }
}
