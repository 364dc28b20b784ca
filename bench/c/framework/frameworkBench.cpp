// The framework core beside the standard pieces it stands in for. Compare, per pair:
//   RefCount_RCPtr / RefCount_SharedPtr (copy and drop, 1-8 threads): time per copy at most 3x
//     on one thread (every count takes the one reference lock, so threads contend by design);
//   PingPong_VMEvent / PingPong_CondVar / PingPong_EventFd (a round trip between two threads):
//     VMEvent at most 1.5x the condition variable;
//   WaitMultiple_20 (the last of 20 events signalled) and PollThread_100Items (one item run with
//     100 queued): absolute figures;
//   Stream_MemoryStream / Stream_Memcpy (4 KiB in and out): bytes_per_second at least 0.8x;
//   Format_StringUtils / Format_Snprintf: time at most 1.2x.

#include "MemoryStream.h"
#include "RCPtr.h"
#include "StringUtils.h"
#include "VMEvent.h"
#include "VMPollThread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class Counted : public RCObject {
 public:
   int value = 1;
};

struct Plain {
   int value = 1;
};

RCPtr<Counted> gCounted(new Counted);
std::shared_ptr<Plain> gShared = std::make_shared<Plain>();

void RefCount_RCPtr(benchmark::State &state)
{
   for (auto _ : state) {
      RCPtr<Counted> copy = gCounted;
      benchmark::DoNotOptimize(copy->value);
   }
}
BENCHMARK(RefCount_RCPtr)->ThreadRange(1, 8)->UseRealTime();

void RefCount_SharedPtr(benchmark::State &state)
{
   for (auto _ : state) {
      std::shared_ptr<Plain> copy = gShared;
      benchmark::DoNotOptimize(copy->value);
   }
}
BENCHMARK(RefCount_SharedPtr)->ThreadRange(1, 8)->UseRealTime();

void PingPong_VMEvent(benchmark::State &state)
{
   VMEvent ping(false, false), pong(false, false);
   std::atomic<bool> stop{false};
   std::thread peer([&] {
      while (ping.Wait(INFINITE) == 0 && !stop.load()) {
         pong.Set();
      }
   });
   for (auto _ : state) {
      ping.Set();
      pong.Wait(INFINITE);
   }
   stop = true;
   ping.Set();
   peer.join();
}
BENCHMARK(PingPong_VMEvent)->UseRealTime();

// The same hand-off with one flag per direction under a mutex and condition variable.
void PingPong_CondVar(benchmark::State &state)
{
   std::mutex mutex;
   std::condition_variable pingCv, pongCv;
   bool ping = false, pong = false, stop = false;
   std::thread peer([&] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
         pingCv.wait(lock, [&] { return ping || stop; });
         if (stop) {
            return;
         }
         ping = false;
         pong = true;
         pongCv.notify_one();
      }
   });
   for (auto _ : state) {
      std::unique_lock<std::mutex> lock(mutex);
      ping = true;
      pingCv.notify_one();
      pongCv.wait(lock, [&] { return pong; });
      pong = false;
   }
   {
      std::lock_guard<std::mutex> hold(mutex);
      stop = true;
   }
   pingCv.notify_one();
   peer.join();
}
BENCHMARK(PingPong_CondVar)->UseRealTime();

void PingPong_EventFd(benchmark::State &state)
{
   const int ping = eventfd(0, 0), pong = eventfd(0, 0);
   std::thread peer([&] {
      uint64_t v;
      while (read(ping, &v, sizeof v) == sizeof v && v == 1) {
         const uint64_t one = 1;
         if (write(pong, &one, sizeof one) != sizeof one) {
            return;
         }
      }
   });
   const uint64_t one = 1;
   uint64_t v;
   for (auto _ : state) {
      if (write(ping, &one, sizeof one) != sizeof one || read(pong, &v, sizeof v) != sizeof v) {
         state.SkipWithError("eventfd failed");
         break;
      }
   }
   const uint64_t two = 2;
   if (write(ping, &two, sizeof two) == sizeof two) {
      peer.join();
   } else {
      peer.detach();
   }
   close(ping);
   close(pong);
}
BENCHMARK(PingPong_EventFd)->UseRealTime();

void WaitMultiple_20(benchmark::State &state)
{
   std::vector<VMEvent> events(20);
   std::vector<VMEvent *> pointers;
   for (VMEvent &e : events) {
      pointers.push_back(&e);
   }
   for (auto _ : state) {
      events.back().Set();
      benchmark::DoNotOptimize(VMEvent::WaitMultiple(pointers, false, INFINITE));
   }
}
BENCHMARK(WaitMultiple_20);

// 100 items that run whenever they are picked (timeout 0): the rate of passes.
void PollThread_100Items(benchmark::State &state)
{
   std::atomic<int64_t> runs{0};
   RCPtr<VMPollThread> poll(new VMPollThread("bench"));
   std::vector<RCPtr<VMPollTask>> tasks;
   for (int i = 0; i < 100; i++) {
      tasks.push_back(poll->AddTask("item", nullptr, 0, [&runs](VMPollTask *, bool) {
         runs++;
         return true;
      }));
   }
   poll->StartScheduler();
   int64_t target = 0;
   for (auto _ : state) {
      target += 100;
      while (runs.load() < target) {
         std::this_thread::yield();
      }
   }
   poll->StopScheduler();
   poll->RemoveAllItems(false);
   state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(PollThread_100Items)->UseRealTime();

constexpr int32_t kChunk = 4096;

void Stream_MemoryStream(benchmark::State &state)
{
   MemoryStream stream("bench", 65536);
   std::vector<char> in(kChunk, 'x'), out(kChunk);
   int32_t n = 0;
   for (auto _ : state) {
      stream.Write(in.data(), kChunk, &n);
      stream.Read(out.data(), kChunk, &n);
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(Stream_MemoryStream);

void Stream_Memcpy(benchmark::State &state)
{
   std::vector<char> ring(65536), in(kChunk, 'x'), out(kChunk);
   size_t at = 0;
   for (auto _ : state) {
      memcpy(ring.data() + at, in.data(), kChunk);
      memcpy(out.data(), ring.data() + at, kChunk);
      at = (at + kChunk) % ring.size();
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(Stream_Memcpy);

void Format_StringUtils(benchmark::State &state)
{
   for (auto _ : state) {
      std::string text = StringUtils::Format("%s: item %d took %.3f s", "Logger", 42, 0.125);
      benchmark::DoNotOptimize(text.data());
   }
}
BENCHMARK(Format_StringUtils);

void Format_Snprintf(benchmark::State &state)
{
   for (auto _ : state) {
      char buffer[256];
      const int n = snprintf(buffer, sizeof buffer, "%s: item %d took %.3f s", "Logger", 42, 0.125);
      std::string text(buffer, size_t(n));
      benchmark::DoNotOptimize(text.data());
   }
}
BENCHMARK(Format_Snprintf);

} // namespace
