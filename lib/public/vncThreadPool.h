/*
 * VNCThreadPool: a named pool of up to 16 worker threads ("<name>-<index>") that runs batches of
 * work items. A batch's completion function runs once, after every item of the batch returned, on
 * the pool thread that finished last. An item may ask for several threads: it then holds that many
 * workers (at most the pool size) while its function runs on one of them.
 *
 * Every pool function accepts a null pool: the items then run on the calling thread before
 * VNCThreadPool_QueueWork returns and the completion is queued on the main poll thread
 * (VNCPoll_ClientDataCallbackInt), so callers need no second code path.
 *
 * Work queued before VNCThreadPool_Exit is run to completion before the pool goes, so that every
 * accepted batch completes exactly once.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCThreadPool VNCThreadPool;

typedef void (*VNCThreadPoolWorkFn)(void *item);
typedef void (*VNCThreadPoolDoneFn)(void *doneData);

typedef struct VNCThreadPoolInitParams {
   const char *name; /* required; copied */
   double cpuRatio;  /* threads per processor, rounded to the nearest */
   uint32_t minThreads;
   uint32_t maxThreads;
   uint32_t numThreads; /* non-zero: exactly this many (the other sizes are then unused) */
} VNCThreadPoolInitParams;

/* The most workers a pool has. */
#define VNC_THREAD_POOL_MAX_THREADS 16

/*
 * Creates and starts a pool of numThreads workers, or else of round(processors x cpuRatio) held
 * within minThreads..maxThreads; at most 16, at least 1. A missing name or a thread that cannot be
 * started stops the process.
 */
VLK_EXPORT VNCThreadPool *VNCThreadPool_Init(const VNCThreadPoolInitParams *params);
/* Runs the queued work, stops the workers and frees the pool; null does nothing. */
VLK_EXPORT void VNCThreadPool_Exit(VNCThreadPool *pool);
/*
 * Queues count items: fn(items[i]) runs once for each, on threadsPerItem[i] workers (null, 0 or a
 * negative entry: 1), and doneFn(doneData) runs once after all of them. A batch of no items is
 * refused: false, and nothing runs.
 */
VLK_EXPORT bool VNCThreadPool_QueueWork(VNCThreadPool *pool, VNCThreadPoolWorkFn fn,
                                        void *const *items, const int32_t *threadsPerItem,
                                        uint32_t count, VNCThreadPoolDoneFn doneFn, void *doneData);
/* VNCThreadPool_QueueWork of one item on threads workers. */
VLK_EXPORT bool VNCThreadPool_QueueSingleWorkItem(VNCThreadPool *pool, VNCThreadPoolWorkFn fn,
                                                  void *item, int32_t threads,
                                                  VNCThreadPoolDoneFn doneFn, void *doneData);
/* Workers running now (fewer than the size until all have started); 0 without a pool. */
VLK_EXPORT uint32_t VNCThreadPool_GetThreadCount(VNCThreadPool *pool);

VLK_EXTERN_C_END
