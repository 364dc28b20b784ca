// The Klc foundation's hot paths beside plain peers in one binary: token resolution at 1, 8 and
// 15 threads against an uncontended mutex plus hash lookup per thread; chunk-header build and
// crack; events delivered inline, through a host poll and on a slot thread against a plain
// mutex and condition-variable hand-off to a consumer thread; counter set and increment at 1 and
// 8 threads against an uncontended read-write lock plus hash lookup per thread.

#include "hashMap.h"
#include "klcEvent.h"
#include "klcInstance.h"
#include "klcIntf.h"
#include "klcListener.h"
#include "klcPerf.h"
#include "klcSession.h"
#include "klcWire.h"
#include "preference.h"
#include "vthread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

// Sizes both the listener table and the peer's map, so an index or key taken modulo 64 has an
// entry in either.
constexpr int kTokens = 64;

// Shared fixture of listeners and one resolved instance. It has no destructor, so the benchmarks
// borrow its pointers for the rest of the process without taking references of their own.
struct Env {
   KlcInstanceHandle main = nullptr;
   KlcInstance *instance = nullptr;
   std::vector<KlcListenerHandle> listeners;

   Env()
   {
      VThread_Init("klcBench");
      KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "bench", nullptr, nullptr, &main);
      instance = KlcResolve<KlcInstance>(main, kKlcMagicInstance, kKlcTagDiag, "bench");
      const KlcListenerEvents events = {
          [](const char *, KlcListenerHandle, KlcSessionHandle, uint32_t, uint32_t, void *) {},
          nullptr, [](KlcListenerHandle, void *) {}, nullptr};
      for (int i = 0; i < kTokens; i++) {
         KlcListenerHandle h = nullptr;
         // The loop index goes in as an argument and into the name, "l0" to "l63", which keeps the
         // 64 listeners distinct.
         KLCLIB_CreateListener(0, i, ("l" + std::to_string(i)).c_str(), &events, nullptr, &h);
         listeners.push_back(h);
      }
   }
};

Env &env()
{
   // Built on the first call, so no library setup runs during static initialisation. If several
   // benchmark threads arrive together, the language lets one construct it while the others wait.
   static Env e;
   return e;
}

void BM_TokenResolve(benchmark::State &state)
{
   Env &e = env();
   // Threads start on neighbouring tokens. The step of 7 shares no factor with 64, so a thread
   // visits all 64 before repeating: thread 1 takes 1, 8, 15 and so on.
   size_t i = static_cast<size_t>(state.thread_index());
   for (auto _ : state) {
      KlcObject *o = nullptr;
      KlcGetHandleFromTokenInt(reinterpret_cast<uintptr_t>(e.listeners[i % kTokens]),
                               kKlcTagGetHandleFromToken, "bench", &o);
      // Drops the reference under the same tag it was resolved with, so iterations don't pile up
      // references on the listeners.
      KlcReleaseAny(o, kKlcTagGetHandleFromToken);
      i += 7;
   }
}
BENCHMARK(BM_TokenResolve)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

// Peer: each thread's own mutex and map, looked up and a counter taken and dropped.
void BM_PeerMutexHashLookup(benchmark::State &state)
{
   // Each benchmark thread runs this function itself, so these locals are private to it and the
   // lock is never contended.
   std::mutex mutex;
   HashMap *map = HashMap_AllocMap(1024, sizeof(uint64_t), 24);
   std::atomic<uint32_t> ref{1};
   for (uint64_t k = 0; k < kTokens; k++) {
      // Key and entry widths must match the sizes given to HashMap_AllocMap, 8 and 24 bytes,
      // because the map sees them only through untyped pointers.
      uint8_t entry[24] = {};
      HashMap_Put(map, &k, entry);
   }
   uint64_t k = 0;
   for (auto _ : state) {
      std::lock_guard<std::mutex> guard(mutex);
      benchmark::DoNotOptimize(HashMap_Get(map, &k));
      ref.fetch_add(1);
      ref.fetch_sub(1);
      // Wraps within the inserted keys, for example 63 to 6, so each lookup is a hit.
      k = (k + 7) % kTokens;
   }
   HashMap_DestroyMap(map);
}
BENCHMARK(BM_PeerMutexHashLookup)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

void BM_ChunkHeaderBuild(benchmark::State &state)
{
   const KlcMptPair mpt{1, 2};
   for (auto _ : state) {
      KlcChunkBuild b;
      uint8_t *h = KlcBuildChunkHeader(300, false, 70000, 65536, &mpt, &b);
      benchmark::DoNotOptimize(h);
      // The caller owns the built header, so the measured time includes freeing it.
      free(h);
   }
}
BENCHMARK(BM_ChunkHeaderBuild);

void BM_ChunkHeaderCrack(benchmark::State &state)
{
   const KlcMptPair mpt{1, 2};
   KlcChunkBuild b;
   uint8_t *h = KlcBuildChunkHeader(300, false, 70000, 65536, &mpt, &b);
   // b.headerLen is the only source of the header's length. The bytes are copied before the free
   // below, and the resize then adds 100 zero bytes after the header.
   std::vector<uint8_t> bytes(h, h + b.headerLen);
   bytes.resize(bytes.size() + 100);
   free(h);
   for (auto _ : state) {
      KlcChunkCrack c;
      KlcCrackChunkHeader(nullptr, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), &c);
      benchmark::DoNotOptimize(c);
   }
}
BENCHMARK(BM_ChunkHeaderCrack);

// Running total across the event benchmarks, never reset. A waiter must therefore compare against
// a target taken from its current value, not against a fixed count.
std::atomic<uint64_t> gDelivered{0};

void countCb(uint32_t, uint32_t, KlcObject *, KlcObject *, void *, uint64_t, uintptr_t)
{
   // Relaxed order is enough because the counter only counts and publishes no other data.
   gDelivered.fetch_add(1, std::memory_order_relaxed);
}

void queueOne(KlcInstance *instance, uint32_t slot)
{
   // The lock ends with this function, so callers run KlcDispatchEvents after it has been dropped.
   KlcInstanceLock guard(instance);
   KlcQueueEvent(instance, slot, kKlcEvSessionOnError, nullptr, nullptr, nullptr, 0, 0, countCb);
}

void BM_EventsInline(benchmark::State &state)
{
   KlcInstance *instance = env().instance;
   for (auto _ : state) {
      queueOne(instance, 0);
      KlcDispatchEvents(instance);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventsInline);

// A host poll that runs its registrations when the test asks.
std::vector<std::pair<KlcPollFn, void *>> gPolls;
// Only records the registration and ignores flags and delay; the benchmark loop decides when the
// callback runs.
uint32_t pollAdd(KlcPollFn cb, void *data, uint32_t, uint64_t)
{
   gPolls.emplace_back(cb, data);
   return 0;
}
uint32_t pollRemove(KlcPollFn, void *, uint32_t)
{
   return 1;
}

void BM_EventsDeferred(benchmark::State &state)
{
   const KlcInstanceBe be = {pollAdd, pollRemove};
   KlcInstanceHandle h = nullptr;
   KLCLIB_Init(KLC_INSTANCE_FLAG_DEFER_EVENTS, nullptr, "deferred", &be, nullptr, &h);
   auto *instance = KlcResolve<KlcInstance>(h, kKlcMagicInstance, kKlcTagDiag, "bench");
   for (auto _ : state) {
      queueOne(instance, 0);
      KlcDispatchEvents(instance);
      // Runs what dispatch registered. gPolls must not grow during this loop, since emplace_back
      // may move its elements; clearing it afterwards keeps the next iteration from running old
      // registrations.
      for (auto &p : gPolls) {
         p.first(p.second);
      }
      gPolls.clear();
   }
   state.SetItemsProcessed(state.iterations());
   // Gives back the reference from KlcResolve before the instance is shut down.
   KlcReleaseInstance(instance, kKlcTagDiag, "bench");
   KLCLIB_Uninit(h);
}
BENCHMARK(BM_EventsDeferred);

// Events per wait, which spreads the cost of waiting for the other thread over 64 hand-offs; the
// peer uses the same batch.
constexpr int kBatch = 64;

void BM_EventsSlotThread(benchmark::State &state)
{
   KlcInstance *instance = env().instance;
   KLCLIB_ResetPluginId();
   KLCLIB_GetNextPluginId(); // slot 1 is in use and has its own thread
   for (auto _ : state) {
      // Valid because the previous iteration waited for its whole batch, leaving nothing in
      // flight: from 1000 delivered, the target is 1064.
      uint64_t target = gDelivered.load() + kBatch;
      for (int i = 0; i < kBatch; i++) {
         queueOne(instance, 1);
         KlcDispatchEvents(instance);
      }
      while (gDelivered.load() < target) {
         std::this_thread::yield();
      }
   }
   state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EventsSlotThread)->UseRealTime();

// Peer: a mutex and condition variable handing records to a consumer thread.
void BM_PeerMutexCondHandoff(benchmark::State &state)
{
   std::mutex mutex;
   std::condition_variable cond;
   std::deque<uint64_t> queue;
   std::atomic<uint64_t> consumed{0};
   bool stop = false;
   std::thread consumer([&] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
         // The predicate is tested under the mutex before sleeping, so a record pushed before the
         // consumer first waits isn't missed.
         cond.wait(lock, [&] { return stop || !queue.empty(); });
         // Leaves only once the queue is drained, so records queued before stop are still counted.
         if (queue.empty() && stop) {
            return;
         }
         while (!queue.empty()) {
            queue.pop_front();
            // Unlocks while counting so the producer can push, then locks again before the queue
            // is next examined.
            lock.unlock();
            consumed.fetch_add(1);
            lock.lock();
         }
      }
   });
   for (auto _ : state) {
      uint64_t target = consumed.load() + kBatch;
      for (int i = 0; i < kBatch; i++) {
         {
            std::lock_guard<std::mutex> guard(mutex);
            queue.push_back(static_cast<uint64_t>(i));
         }
         // Notifies after the guard's scope ends, so the woken consumer needn't block on a mutex
         // the producer still holds.
         cond.notify_all();
      }
      while (consumed.load() < target) {
         std::this_thread::yield();
      }
   }
   {
      // Setting stop under the mutex keeps it from falling between the consumer's predicate test
      // and its sleep, which would lose the wakeup and hang the join.
      std::lock_guard<std::mutex> guard(mutex);
      stop = true;
   }
   cond.notify_all();
   // The consumer captured these locals by reference, so it must finish before they go out of
   // scope.
   consumer.join();
   state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PeerMutexCondHandoff)->UseRealTime();

// One module with a counter per thread, registered once on a counting session.
uint32_t counterModule()
{
   // The static initialiser runs once even when eight threads call together; later calls just
   // return the id.
   static uint32_t module = [] {
      Env &e = env();
      KlcSession *s = KlcNewSession(e.instance, 77, 0, nullptr, nullptr);
      s->collectsCounters = true;
      uint32_t m = 0;
      KLCLIB_PerfCountersInit(KLC_PERF_OWNER_SESSION, KlcHandleOf(s), "bench", nullptr, nullptr,
                              &m);
      // Thread indexes select counters, so a run with more than 16 threads would need more
      // counters set up here.
      for (uint32_t c = 0; c < 16; c++) {
         KLCLIB_PerfCountersInitValueUint64(m, c, 0);
      }
      return m;
   }();
   return module;
}

void BM_CounterSetAndIncrement(benchmark::State &state)
{
   uint32_t m = counterModule();
   auto c = static_cast<uint32_t>(state.thread_index());
   uint64_t v = 0;
   for (auto _ : state) {
      // Each thread writes only its own counter. With v = 0 it is set to 0 and incremented to 1,
      // and the next round sets 1 and increments to 2.
      KLCLIB_PerfCountersSetValueUint64(m, c, v);
      KLCLIB_PerfCountersIncrementValueUint64(m, c, 1);
      v++;
   }
}
BENCHMARK(BM_CounterSetAndIncrement)->Threads(1)->Threads(8)->UseRealTime();

// Peer: each thread's own read-write lock and map: the same two updates.
void BM_PeerRWLockHashUpdate(benchmark::State &state)
{
   std::shared_mutex lock;
   HashMap *map = HashMap_AllocMap(256, sizeof(uint32_t), sizeof(uint64_t));
   for (uint32_t c = 0; c < 16; c++) {
      uint64_t zero = 0;
      HashMap_Put(map, &c, &zero);
   }
   // Must be one of the 16 inserted keys, because the lookups below are used without a null check.
   uint32_t c = 3;
   uint64_t v = 0;
   for (auto _ : state) {
      {
         std::unique_lock<std::shared_mutex> guard(lock);
         memcpy(HashMap_Get(map, &c), &v, sizeof v);
      }
      {
         // Takes the lock a second time instead of sharing one scope, so each update pays for its
         // own lock and lookup like the two separate counter calls.
         std::unique_lock<std::shared_mutex> guard(lock);
         uint64_t x;
         void *slot = HashMap_Get(map, &c);
         // Copies the value out and back because the slot is untyped memory, which avoids relying
         // on its alignment.
         memcpy(&x, slot, sizeof x);
         x++;
         memcpy(slot, &x, sizeof x);
      }
      v++;
   }
   HashMap_DestroyMap(map);
}
BENCHMARK(BM_PeerRWLockHashUpdate)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
