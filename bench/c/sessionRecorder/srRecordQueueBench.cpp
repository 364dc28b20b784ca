// The record queue (SrRecordQueue: bounded, its worker handing each record to the host's
// callback outside the lock and freeing it) beside a bare hand-off of the same records (one
// mutex, one condition variable, a std::deque, a consumer thread that frees them), each moving
// the argument's number of records of 4 KiB from one producer, alternately in one loop. The
// ratio counter is ours/bare: goal 1.5 or less.

#include "SrRecordQueue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kRecordBytes = 4096;

uint8_t *NewRecordBytes()
{
   auto *bytes = static_cast<uint8_t *>(malloc(kRecordBytes));
   bytes[0] = 1;
   return bytes;
}

std::atomic<uint64_t> gConsumed{0};

void OnData(const SessionRecorderData *d, void *)
{
   gConsumed += d->data[0];
}

Clock::duration Ours(int64_t records)
{
   SrRecordQueue::Sink sink;
   sink.dataCb = OnData;
   const auto a = Clock::now();
   auto queue = SrRecordQueue::Start(sink);
   for (int64_t i = 0; i < records; i++) {
      SrRecordQueue::Item item;
      item.record.data = NewRecordBytes();
      item.record.size = kRecordBytes;
      queue->Add(item);
   }
   queue->Stop();
   return Clock::now() - a;
}

Clock::duration Bare(int64_t records)
{
   std::mutex lock;
   std::condition_variable changed;
   std::deque<uint8_t *> items;
   bool done = false;
   const auto a = Clock::now();
   std::thread consumer([&] {
      for (;;) {
         std::unique_lock<std::mutex> hold(lock);
         changed.wait(hold, [&] { return !items.empty() || done; });
         if (items.empty()) {
            return;
         }
         uint8_t *bytes = items.front();
         items.pop_front();
         hold.unlock();
         gConsumed += bytes[0];
         free(bytes);
      }
   });
   for (int64_t i = 0; i < records; i++) {
      uint8_t *bytes = NewRecordBytes();
      {
         std::lock_guard<std::mutex> hold(lock);
         items.push_back(bytes);
      }
      changed.notify_one();
   }
   {
      std::lock_guard<std::mutex> hold(lock);
      done = true;
   }
   changed.notify_one();
   consumer.join();
   return Clock::now() - a;
}

void BM_RecordQueueBesideBareHandOff(benchmark::State &state)
{
   Clock::duration ours{};
   Clock::duration bare{};
   for (auto _ : state) {
      ours += Ours(state.range(0));
      bare += Bare(state.range(0));
   }
   const double n = double(state.iterations());
   state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
   state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
   state.counters["ratio"] = double(ours.count()) / double(bare.count());
}

} // namespace

BENCHMARK(BM_RecordQueueBesideBareHandOff)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
