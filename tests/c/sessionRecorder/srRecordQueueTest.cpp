// The record queue: order and back-pressure between producers and a slow host, failures after the
// records queued before them, and stopping from anywhere (twice at once, from a callback, with the
// host dropping the last reference inside its callback).
#include "SrRecordQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

struct Host {
   std::mutex lock;
   std::condition_variable changed;
   std::vector<int64_t> seen; // streamCount of each record, -1 - type of each failure
   bool gate = false;
   std::function<void()> inCallback;

   static void OnData(const SessionRecorderData *d, void *userData)
   {
      auto *self = static_cast<Host *>(userData);
      std::function<void()> hook;
      {
         std::unique_lock<std::mutex> hold(self->lock);
         EXPECT_EQ(d->size, 8u);
         EXPECT_EQ(memcmp(d->data, &d->streamCount, 8), 0) << "the record's own bytes";
         self->seen.push_back(d->streamCount);
         self->changed.notify_all();
         self->changed.wait(hold, [self] { return !self->gate; });
         hook = self->inCallback;
      }
      if (hook) {
         hook();
      }
   }
   static void OnFailure(const std::string &vAuth, SessionRecorderErrorCb,
                         SessionRecorderErrorType type, void *userData)
   {
      EXPECT_EQ(vAuth, "ticket");
      auto *self = static_cast<Host *>(userData);
      std::lock_guard<std::mutex> hold(self->lock);
      self->seen.push_back(-1 - int64_t(type));
      self->changed.notify_all();
   }
   void setGate(bool closed)
   {
      std::lock_guard<std::mutex> hold(lock);
      gate = closed;
      changed.notify_all();
   }
   bool waitSeen(size_t n)
   {
      std::unique_lock<std::mutex> hold(lock);
      return changed.wait_for(hold, milliseconds(10000), [&] { return seen.size() >= n; });
   }
   std::vector<int64_t> snapshot()
   {
      std::lock_guard<std::mutex> hold(lock);
      return seen;
   }
};

SrRecordQueue::Item Record(int64_t n)
{
   SrRecordQueue::Item item;
   item.record.streamCount = n;
   auto *bytes = static_cast<uint8_t *>(malloc(8));
   memcpy(bytes, &n, 8);
   item.record.data = bytes;
   item.record.size = 8;
   return item;
}

SrRecordQueue::Item Failure(SessionRecorderErrorType type)
{
   SrRecordQueue::Item item;
   item.isError = true;
   item.error = type;
   return item;
}

std::shared_ptr<SrRecordQueue> StartFor(Host &host, size_t capacity)
{
   SrRecordQueue::Sink sink;
   sink.dataCb = Host::OnData;
   sink.userData = &host;
   sink.notifier = Host::OnFailure;
   sink.vAuth = "ticket";
   return SrRecordQueue::Start(sink, capacity);
}

TEST(SrRecordQueue, ProducersWaitForASlowHostAndOrderIsKept)
{
   struct Case {
      size_t capacity;
      int producers;
      int perProducer;
   };
   for (const Case &c : {Case{1, 1, 50}, Case{4, 3, 200}, Case{1000, 4, 500}}) {
      SCOPED_TRACE(c.capacity);
      Host host;
      auto queue = StartFor(host, c.capacity);
      ASSERT_TRUE(queue);
      host.setGate(true);
      std::atomic<int> added{0};
      std::vector<std::thread> producers;
      for (int p = 0; p < c.producers; p++) {
         producers.emplace_back([&, p] {
            for (int i = 0; i < c.perProducer; i++) {
               queue->Add(Record(int64_t(p) << 32 | i));
               added++;
            }
         });
      }
      // The host holds its first record: at most capacity more fit behind it.
      ASSERT_TRUE(host.waitSeen(1));
      const int total = c.producers * c.perProducer;
      for (int i = 0; i < 200 && added.load() < int(c.capacity) + 1 && added.load() < total; i++) {
         std::this_thread::sleep_for(milliseconds(5));
      }
      std::this_thread::sleep_for(milliseconds(20));
      EXPECT_EQ(added.load(), std::min(int(c.capacity) + 1, total))
          << "the queue fills up behind the held record, then the producers wait";
      host.setGate(false);
      for (auto &t : producers) {
         t.join();
      }
      queue->Add(Failure(SR_NETWORK_INTERRUPT_ERROR));
      queue->Stop();
      const auto seen = host.snapshot();
      ASSERT_EQ(seen.size(), size_t(total) + 1) << "Stop delivers everything queued first";
      EXPECT_EQ(seen.back(), -1 - int64_t(SR_NETWORK_INTERRUPT_ERROR));
      std::vector<int> next(size_t(c.producers), 0);
      for (size_t i = 0; i + 1 < seen.size(); i++) {
         const int p = int(seen[i] >> 32);
         ASSERT_EQ(int(seen[i] & 0xffffffff), next[size_t(p)]++) << "each producer's order";
      }
   }
}

TEST(SrRecordQueue, StopFromAnywhereAndAnyNumberOfTimes)
{
   enum How { kTwiceAtOnce, kFromCallback, kLastReferenceInCallback, kAddAfterStop };
   for (How how : {kTwiceAtOnce, kFromCallback, kLastReferenceInCallback, kAddAfterStop}) {
      SCOPED_TRACE(int(how));
      Host host;
      auto queue = StartFor(host, 16);
      ASSERT_TRUE(queue);
      std::weak_ptr<SrRecordQueue> weak = queue;
      // What the worker's callbacks use lives until the worker has ended (below).
      std::mutex handOff;
      std::shared_ptr<SrRecordQueue> owner;
      switch (how) {
      case kTwiceAtOnce: {
         for (int i = 0; i < 10; i++) {
            queue->Add(Record(i));
         }
         std::vector<std::thread> stoppers;
         for (int i = 0; i < 4; i++) {
            stoppers.emplace_back([&] { queue->Stop(); });
         }
         for (auto &t : stoppers) {
            t.join();
         }
         EXPECT_EQ(host.snapshot().size(), 10u);
         queue.reset();
         break;
      }
      case kFromCallback:
         host.inCallback = [&] {
            queue->Stop();
            // The worker adding to its own full queue neither waits nor loses order.
            queue->Add(Record(99));
         };
         queue->Add(Record(0));
         ASSERT_TRUE(host.waitSeen(1));
         queue->Stop();
         EXPECT_EQ(host.snapshot(), std::vector<int64_t>{0}) << "added after Stop: dropped";
         queue.reset();
         break;
      case kLastReferenceInCallback: {
         owner = queue;
         queue.reset();
         // As the recording client's end does it: stop, then drop; the worker then ends the
         // queue itself after delivering what was left.
         host.inCallback = [&] {
            std::lock_guard<std::mutex> hold(handOff);
            if (owner) {
               owner->Stop();
               owner.reset();
            }
         };
         {
            std::lock_guard<std::mutex> hold(handOff);
            owner->Add(Record(0));
            owner->Add(Record(1));
         }
         ASSERT_TRUE(host.waitSeen(2));
         EXPECT_EQ(host.snapshot(), (std::vector<int64_t>{0, 1}));
         break;
      }
      case kAddAfterStop:
         queue->Stop();
         queue->Add(Record(5));
         queue->Add(Failure(SR_ENCODER_TYPE_ERROR));
         EXPECT_TRUE(host.snapshot().empty());
         queue.reset();
         break;
      }
      // The worker's own reference goes as it ends, whoever stopped it.
      for (int i = 0; i < 1000 && !weak.expired(); i++) {
         std::this_thread::sleep_for(milliseconds(5));
      }
      EXPECT_TRUE(weak.expired());
   }
}

} // namespace
