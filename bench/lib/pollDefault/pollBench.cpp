// The poll loop: timer dispatch with 10k (and 1k to 100k) periodic timers, ready-descriptor
// dispatch with 1, 100 and 4095 descriptors side by side with libevent 2.1 on epoll, and the
// wake-up latency from Poll_NotifyChange to the callback.

#include "vlkPoll.h"

#include <benchmark/benchmark.h>
#include <event2/event.h>

#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void count(void *data) { ++*static_cast<int64_t *>(data); }

void BM_PollTimers10k(benchmark::State &state)
{
   Poll_InitDefault();
   int64_t fired = 0;
   for (int i = 0; i < 10000; i++) {
      Poll_CB_RTime(count, &fired, 0, true, nullptr); // due on every pass
   }
   for (auto _ : state) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
   }
   state.SetItemsProcessed(fired);
   Poll_Exit();
}
BENCHMARK(BM_PollTimers10k)->Unit(benchmark::kMillisecond);

// The same for 1k to 100k timers: the time per timer stays flat when a pass is O(n log n).
void BM_PollTimersDue(benchmark::State &state)
{
   Poll_InitDefault();
   int64_t fired = 0;
   for (int64_t i = 0; i < state.range(0); i++) {
      Poll_CB_RTime(count, &fired, 0, true, nullptr);
   }
   for (auto _ : state) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
   }
   state.SetItemsProcessed(fired);
   state.counters["ns_per_timer"] = benchmark::Counter(
       static_cast<double>(fired), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
       benchmark::Counter::OneK::kIs1000);
   Poll_Exit();
}
BENCHMARK(BM_PollTimersDue)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Socket pairs whose read ends are all readable.
struct ReadyPairs {
   std::vector<int> readEnds, writeEnds;
   explicit ReadyPairs(int n)
   {
      for (int i = 0; i < n; i++) {
         int sv[2];
         socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
         (void)!write(sv[1], "x", 1);
         readEnds.push_back(sv[0]);
         writeEnds.push_back(sv[1]);
      }
   }
   ~ReadyPairs()
   {
      for (int fd : readEnds) {
         close(fd);
      }
      for (int fd : writeEnds) {
         close(fd);
      }
   }
};

void BM_PollReadyDescriptors(benchmark::State &state)
{
   const int n = static_cast<int>(state.range(0));
   ReadyPairs pairs(n);
   Poll_InitDefault();
   int64_t fired = 0;
   for (int fd : pairs.readEnds) {
      Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, count, &fired, POLL_DEVICE,
                    fd, nullptr);
   }
   for (auto _ : state) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
   }
   state.SetItemsProcessed(fired);
   Poll_Exit();
}
BENCHMARK(BM_PollReadyDescriptors)->Arg(1)->Arg(100)->Arg(4095);

void onEvent(evutil_socket_t, short, void *data) { ++*static_cast<int64_t *>(data); }

void BM_LibeventReadyDescriptors(benchmark::State &state)
{
   const int n = static_cast<int>(state.range(0));
   ReadyPairs pairs(n);
   event_config *cfg = event_config_new();
   event_config_avoid_method(cfg, "poll");
   event_config_avoid_method(cfg, "select");
   event_base *base = event_base_new_with_config(cfg);
   int64_t fired = 0;
   std::vector<event *> events;
   for (int fd : pairs.readEnds) {
      event *ev = event_new(base, fd, EV_READ | EV_PERSIST, onEvent, &fired);
      event_add(ev, nullptr);
      events.push_back(ev);
   }
   for (auto _ : state) {
      event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
   }
   state.SetItemsProcessed(fired);
   state.SetLabel(event_base_get_method(base));
   for (event *ev : events) {
      event_free(ev);
   }
   event_base_free(base);
   event_config_free(cfg);
}
BENCHMARK(BM_LibeventReadyDescriptors)->Arg(1)->Arg(100)->Arg(4095);

// Another thread waits in the loop; each round notifies it and waits for the main-loop callback.
void BM_PollWakeUpLatency(benchmark::State &state)
{
   Poll_InitDefault();
   std::atomic<int64_t> ran{0};
   bool exitFlag = false;
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC,
                 [](void *d) { static_cast<std::atomic<int64_t> *>(d)->fetch_add(1); }, &ran,
                 POLL_MAIN_LOOP, 1, nullptr);
   std::thread loop([&] { Poll_LoopTimeout(true, &exitFlag, POLL_CLASS_MAIN, 1000000); });
   for (auto _ : state) {
      const int64_t before = ran.load();
      Poll_NotifyChange(POLL_CS_MAIN);
      while (ran.load() == before) {
      }
   }
   exitFlag = true;
   Poll_NotifyChange(POLL_CS_MAIN);
   loop.join();
   Poll_Exit();
}
BENCHMARK(BM_PollWakeUpLatency)->UseRealTime();

} // namespace
