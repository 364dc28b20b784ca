// The worker pool against a plain pthread and condition-variable queue with the same contract
// (workers take items in order, the last item of a batch runs its completion): the latency of a
// one-item batch from queueing to completion, and the throughput of 64-item batches. The
// "vsPeer" counter is our time over the peer's (goal: at most 1).

#include "vncThreadPool.h"
#include "vthread.h"

#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

namespace {

constexpr uint32_t kWorkers = 4;
constexpr int kRatioRounds = 3000;

// The peer: pthread workers over one mutex, one condition variable and a FIFO.
class PlainQueue {
 public:
   struct Batch {
      std::atomic<uint32_t> left;
      VNCThreadPoolDoneFn done;
      void *doneData;
   };

   PlainQueue()
   {
      pthread_mutex_init(&mutex_, nullptr);
      pthread_cond_init(&cond_, nullptr);
      for (pthread_t &t : threads_) {
         pthread_create(&t, nullptr, worker, this);
      }
   }
   ~PlainQueue()
   {
      pthread_mutex_lock(&mutex_);
      stop_ = true;
      pthread_cond_broadcast(&cond_);
      pthread_mutex_unlock(&mutex_);
      for (pthread_t t : threads_) {
         pthread_join(t, nullptr);
      }
      pthread_cond_destroy(&cond_);
      pthread_mutex_destroy(&mutex_);
   }
   void queue(VNCThreadPoolWorkFn fn, void *const *items, uint32_t count, Batch *batch)
   {
      pthread_mutex_lock(&mutex_);
      for (uint32_t i = 0; i < count; i++) {
         entries_.push_back({fn, items[i], batch});
         pthread_cond_signal(&cond_);
      }
      pthread_mutex_unlock(&mutex_);
   }

 private:
   struct Entry {
      VNCThreadPoolWorkFn fn;
      void *item;
      Batch *batch;
   };
   static void *worker(void *arg)
   {
      auto *q = static_cast<PlainQueue *>(arg);
      pthread_mutex_lock(&q->mutex_);
      for (;;) {
         while (q->entries_.empty() && !q->stop_) {
            pthread_cond_wait(&q->cond_, &q->mutex_);
         }
         if (q->entries_.empty()) {
            break;
         }
         Entry e = q->entries_.front();
         q->entries_.pop_front();
         pthread_mutex_unlock(&q->mutex_);
         e.fn(e.item);
         if (e.batch->left.fetch_sub(1) == 1) {
            e.batch->done(e.batch->doneData);
         }
         pthread_mutex_lock(&q->mutex_);
      }
      pthread_mutex_unlock(&q->mutex_);
      return nullptr;
   }

   pthread_mutex_t mutex_;
   pthread_cond_t cond_;
   bool stop_ = false;
   std::deque<Entry> entries_;
   pthread_t threads_[kWorkers];
};

// A completion the queueing thread waits for by spinning, so that only the pools are measured.
struct Completion {
   std::atomic<bool> done{false};
   static void fire(void *data) { static_cast<Completion *>(data)->done.store(true); }
   void wait()
   {
      while (!done.load(std::memory_order_acquire)) {
      }
      done.store(false, std::memory_order_relaxed);
   }
};

void work(void *item)
{
   benchmark::DoNotOptimize(static_cast<std::atomic<uint64_t> *>(item)->fetch_add(1));
}

struct Setup {
   VNCThreadPool *pool;
   PlainQueue peer;
   std::atomic<uint64_t> counter{0};
   std::vector<void *> items;
   Completion completion;
   explicit Setup(uint32_t batch) : items(batch, &counter)
   {
      VThread_Init("bench");
      VNCThreadPoolInitParams params = {"benchPool", 1.0, 1, 16, kWorkers};
      pool = VNCThreadPool_Init(&params);
   }
   ~Setup() { VNCThreadPool_Exit(pool); }

   void ours()
   {
      VNCThreadPool_QueueWork(pool, work, items.data(), nullptr, (uint32_t)items.size(),
                              Completion::fire, &completion);
      completion.wait();
   }
   void theirs()
   {
      PlainQueue::Batch batch{{(uint32_t)items.size()}, Completion::fire, &completion};
      peer.queue(work, items.data(), (uint32_t)items.size(), &batch);
      completion.wait();
   }
};

template <typename Op> double nsPerRound(Op op)
{
   const auto start = std::chrono::steady_clock::now();
   for (int i = 0; i < kRatioRounds; i++) {
      op();
   }
   const std::chrono::duration<double, std::nano> elapsed =
       std::chrono::steady_clock::now() - start;
   return elapsed.count() / kRatioRounds;
}

void runBatches(benchmark::State &state, uint32_t batch)
{
   Setup s(batch);
   for (auto _ : state) {
      s.ours();
   }
   state.SetItemsProcessed((int64_t)state.iterations() * batch);
   // Interleaved twice, so that neither side gets a warmer machine.
   double ours = 0;
   double theirs = 0;
   for (int round = 0; round < 2; round++) {
      ours += nsPerRound([&] { s.ours(); });
      theirs += nsPerRound([&] { s.theirs(); });
   }
   state.counters["vsPeer"] = ours / theirs;
}

void BM_DispatchLatencyOneItem(benchmark::State &state)
{
   runBatches(state, 1);
}
BENCHMARK(BM_DispatchLatencyOneItem)->UseRealTime();

void BM_ThroughputBatchOf64(benchmark::State &state)
{
   runBatches(state, 64);
}
BENCHMARK(BM_ThroughputBatchOf64)->UseRealTime();

} // namespace
