// The record queue of one recording: a bounded FIFO of records and failures and the one worker
// thread that hands them, in order, to the host's data callback and to the service's notifier.
//
// The worker holds its own reference to the queue, never to the recording client: a host that
// stops (and so destroys) the recording from one of its callbacks leaves a worker that still
// finishes safely. Stop() may be called from any thread, any number of times, also from inside
// a callback (the worker then ends once that callback returns).
#pragma once

#include "RecordingClient.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class SrRecordQueue : public std::enable_shared_from_this<SrRecordQueue> {
 public:
   static constexpr size_t kDefaultCapacity = 1000;

   struct Sink {
      SessionRecorderDataCb dataCb = nullptr;
      SessionRecorderErrorCb errorCb = nullptr;
      void *userData = nullptr;
      RecordingErrorNotifier notifier = nullptr;
      std::string vAuth;
   };

   struct Item {
      bool isError = false;
      SessionRecorderErrorType error = SR_NETWORK_INTERRUPT_ERROR;
      // A record's data is malloc'ed; the queue owns it from Add on.
      SessionRecorderData record{};
   };

   // Starts the worker; null when no thread could be made.
   static std::shared_ptr<SrRecordQueue> Start(Sink sink, size_t capacity = kDefaultCapacity);
   ~SrRecordQueue();
   SrRecordQueue(const SrRecordQueue &) = delete;
   SrRecordQueue &operator=(const SrRecordQueue &) = delete;

   // Waits while the queue is full (except on the worker itself, which never waits on itself).
   // After Stop the item is dropped and its data freed.
   void Add(const Item &item);
   // Lets the worker deliver what is queued, then ends it; joins it unless called from it.
   void Stop();
   bool HasNotifier() const { return sink_.notifier != nullptr; }

 private:
   SrRecordQueue(Sink sink, size_t capacity);
   void Run();
   bool OnWorker() const;

   const Sink sink_;
   const size_t capacity_;
   std::mutex lock_;
   std::condition_variable workAvailable_;
   std::condition_variable spaceAvailable_;
   std::deque<Item> items_;
   bool exit_ = false;
   std::mutex threadLock_; // guards thread_ against two joiners
   std::thread thread_;
};
