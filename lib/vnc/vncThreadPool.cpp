// The worker pool: a FIFO of entries under one named lock; an item that asks for k workers gets k
// consecutive entries, and the k-th worker to reach one of them runs the item while the others
// wait for it to finish.
//
// Idle workers and workers held by a multi-worker item wait on two condition variables, so that a
// wake-up meant for an idle worker is never taken by a held one (which would leave the entry it
// was meant for unserved). Entries queued before Exit are still run; work queued once Exit began
// runs on the queueing thread, as without a pool.

#include "vncThreadPoolInt.h"

#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "vncLock.h"
#include "vncPoll.h"
#include "vthread.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <string>

namespace {

constexpr uint32_t kPoolLockRank = 2000;
constexpr uint32_t kExitWaitMsec = 100;
constexpr uint32_t kUnknownCpus = 0xFFFFFFFFu;

struct Batch;

struct WorkRecord {
   std::atomic<uint32_t> starters{0};
   std::atomic<uint32_t> finishers{0};
   uint32_t threads = 1; // workers the item holds
   bool done = false;    // under the pool lock
   void *item = nullptr;
   Batch *batch = nullptr;
};

// One allocation per batch: its records live until its last item finished, when nobody touches
// any of them any more, and go with it.
struct Batch {
   std::atomic<uint32_t> left; // items not yet finished
   VNCThreadPoolWorkFn fn;
   VNCThreadPoolDoneFn doneFn;
   void *doneData;
   std::unique_ptr<WorkRecord[]> records;
};

struct LockDeleter {
   void operator()(VNCLock *lock) const { VNCLock_Destroy(lock); }
};
struct CondVarDeleter {
   void operator()(VNCCondVar *cv) const { VNCCondVar_Destroy(cv); }
};

void runInline(VNCThreadPoolWorkFn fn, void *const *items, uint32_t count,
               VNCThreadPoolDoneFn doneFn, void *doneData)
{
   for (uint32_t i = 0; i < count; i++) {
      fn(items[i]);
   }
   VNCPoll_ClientDataCallbackInt(doneFn, doneData, "done");
}

} // namespace

struct VNCThreadPool {
   std::string name;
   uint32_t size = 0;
   VThreadID threads[VNC_THREAD_POOL_MAX_THREADS] = {};
   std::unique_ptr<VNCLock, LockDeleter> lock;
   std::unique_ptr<VNCCondVar, CondVarDeleter> workCv; // idle workers and Exit
   std::unique_ptr<VNCCondVar, CondVarDeleter> doneCv; // workers held by a multi-worker item
   // The rest under lock.
   bool stop = false;
   uint32_t running = 0;
   uint32_t waiting = 0;
   std::deque<WorkRecord *> queue; // k consecutive entries for an item on k workers
};

namespace {

void runEntry(VNCThreadPool *pool, WorkRecord *record)
{
   Batch *batch = record->batch;
   const uint32_t startersBefore = record->starters.fetch_sub(1);
   if (record->threads == 1) {
      batch->fn(record->item); // a single-worker item: nobody waits for it
   } else if (startersBefore > 1) {
      VNCLock_Acquire(pool->lock.get(), "runEntry");
      while (!record->done) {
         VNCCondVar_Wait(pool->lock.get(), pool->doneCv.get(), "runEntry");
      }
      VNCLock_Release(pool->lock.get());
   } else {
      batch->fn(record->item);
      VNCLock_Acquire(pool->lock.get(), "runEntry");
      record->done = true;
      VNCCondVar_Broadcast(pool->doneCv.get());
      VNCLock_Release(pool->lock.get());
   }
   if (record->finishers.fetch_sub(1) == 1 && batch->left.fetch_sub(1) == 1) {
      batch->doneFn(batch->doneData);
      delete batch;
   }
}

void workerMain(void *arg)
{
   auto *pool = static_cast<VNCThreadPool *>(arg);
   VNCLock_Acquire(pool->lock.get(), "workerMain");
   pool->running++;
   for (;;) {
      if (pool->queue.empty()) {
         if (pool->stop) {
            break;
         }
         pool->waiting++;
         VNCCondVar_Wait(pool->lock.get(), pool->workCv.get(), "workerMain");
         pool->waiting--;
         continue;
      }
      WorkRecord *entry = pool->queue.front();
      pool->queue.pop_front();
      if (pool->waiting > 0 && !pool->queue.empty()) {
         VNCCondVar_Signal(pool->workCv.get());
      }
      VNCLock_Release(pool->lock.get());
      runEntry(pool, entry);
      VNCLock_Acquire(pool->lock.get(), "workerMain");
   }
   pool->running--;
   VNCCondVar_Broadcast(pool->workCv.get());
   VNCLock_Release(pool->lock.get());
}

} // namespace

uint32_t VNCThreadPoolComputeSize(uint32_t cpus, const VNCThreadPoolInitParams *params)
{
   uint32_t size = params->numThreads;
   if (size == 0) {
      const double wanted =
          std::trunc((cpus == kUnknownCpus ? 1.0 : (double)cpus) * params->cpuRatio + 0.5);
      const uint32_t c = wanted <= 0.0                  ? 0
                         : wanted >= (double)UINT32_MAX ? UINT32_MAX
                                                        : (uint32_t)wanted;
      size = c < params->minThreads ? params->minThreads
                                    : (c < params->maxThreads ? c : params->maxThreads);
   }
   if (size > VNC_THREAD_POOL_MAX_THREADS) {
      size = VNC_THREAD_POOL_MAX_THREADS;
   }
   return size == 0 ? 1 : size;
}

uint32_t VNCThreadPoolGetSize(const VNCThreadPool *pool)
{
   return pool->size;
}

VNCThreadPool *VNCThreadPool_Init(const VNCThreadPoolInitParams *params)
{
   if (params->name == nullptr) {
      Panic("VNCThreadPoolInit called without thread name\n");
   }
   const uint32_t cpus = Hostinfo_NumCPUs();
   auto pool = std::make_unique<VNCThreadPool>();
   pool->name = params->name;
   pool->size = VNCThreadPoolComputeSize(cpus, params);
   Log("Host has %d cpus, creating threadpool %s size %d\n", (int)cpus, pool->name.c_str(),
       (int)pool->size);
   pool->lock.reset(VNCLock_Create(pool->name.c_str(), kPoolLockRank));
   pool->workCv.reset(VNCCondVar_Create(pool->lock.get()));
   pool->doneCv.reset(VNCCondVar_Create(pool->lock.get()));
   for (uint32_t i = 0; i < pool->size; i++) {
      const std::string threadName = pool->name + "-" + std::to_string(i);
      if (!VThread_CreateThread(workerMain, pool.get(), threadName.c_str(), &pool->threads[i])) {
         Panic("Failed to create %s thread[%d]\n", pool->name.c_str(), (int)i);
      }
   }
   return pool.release();
}

void VNCThreadPool_Exit(VNCThreadPool *pool)
{
   if (pool == nullptr) {
      return;
   }
   VNCLock_Acquire(pool->lock.get(), "VNCThreadPool_Exit");
   pool->stop = true;
   VNCCondVar_Broadcast(pool->workCv.get());
   while (pool->running > 0) {
      VNCCondVar_TimedWait(pool->lock.get(), pool->workCv.get(), kExitWaitMsec,
                           "VNCThreadPool_Exit");
      VNCCondVar_Broadcast(pool->workCv.get());
   }
   VNCLock_Release(pool->lock.get());
   for (uint32_t i = 0; i < pool->size; i++) {
      VThread_DestroyThread(pool->threads[i]);
   }
   delete pool;
}

bool VNCThreadPool_QueueWork(VNCThreadPool *pool, VNCThreadPoolWorkFn fn, void *const *items,
                             const int32_t *threadsPerItem, uint32_t count,
                             VNCThreadPoolDoneFn doneFn, void *doneData)
{
   if (count == 0) {
      return false;
   }
   if (pool == nullptr) {
      runInline(fn, items, count, doneFn, doneData);
      return true;
   }
   VNCLock_Acquire(pool->lock.get(), "VNCThreadPool_QueueWork");
   if (pool->stop) {
      VNCLock_Release(pool->lock.get());
      runInline(fn, items, count, doneFn, doneData);
      return true;
   }
   auto *batch = new Batch;
   batch->left.store(count);
   batch->fn = fn;
   batch->doneFn = doneFn;
   batch->doneData = doneData;
   batch->records.reset(new WorkRecord[count]);
   for (uint32_t i = 0; i < count; i++) {
      const int32_t asked = threadsPerItem != nullptr ? threadsPerItem[i] : 0;
      const uint32_t k =
          asked <= 0 ? 1 : ((uint32_t)asked < pool->size ? (uint32_t)asked : pool->size);
      WorkRecord *record = &batch->records[i];
      record->threads = k;
      record->starters.store(k, std::memory_order_relaxed);
      record->finishers.store(k, std::memory_order_relaxed);
      record->item = items[i];
      record->batch = batch;
      for (uint32_t j = 0; j < k; j++) {
         pool->queue.push_back(record);
         if (pool->waiting > 0) {
            VNCCondVar_Signal(pool->workCv.get());
         }
      }
   }
   VNCLock_Release(pool->lock.get());
   return true;
}

bool VNCThreadPool_QueueSingleWorkItem(VNCThreadPool *pool, VNCThreadPoolWorkFn fn, void *item,
                                       int32_t threads, VNCThreadPoolDoneFn doneFn, void *doneData)
{
   void *items[1] = {item};
   return VNCThreadPool_QueueWork(pool, fn, items, &threads, 1, doneFn, doneData);
}

uint32_t VNCThreadPool_GetThreadCount(VNCThreadPool *pool)
{
   if (pool == nullptr) {
      return 0;
   }
   VNCLock_Acquire(pool->lock.get(), "VNCThreadPool_GetThreadCount");
   const uint32_t running = pool->running;
   VNCLock_Release(pool->lock.get());
   return running;
}
