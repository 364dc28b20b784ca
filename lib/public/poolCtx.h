/*
 * A lock-free pool of equal-sized buffers. Released buffers are recycled through an atomic free
 * list; each buffer is preceded by one header word naming its pool while in use (null for a buffer
 * that is freed instead of pooled) and linking the free list while it waits there.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct PoolCtx {
   uint64_t bufferSize;
   int32_t count;  /* buffers in the free list */
   void *freeList; /* head of the free list */
} PoolCtx;

/* An empty pool of buffers of bufferSize bytes. */
VLK_EXPORT void PoolCtx_Init(PoolCtx *pool, uint64_t bufferSize);

/* A buffer of the pool's size: a recycled one, or a new one (allocation failure ends the process). */
VLK_EXPORT void *PoolCtx_Get(PoolCtx *pool);

/* Gives a buffer back to its pool (or frees one that belongs to none). Null is ignored. */
VLK_EXPORT void PoolCtx_Release(void *buffer);

/* Frees every buffer in the free list; buffers in use are not touched. */
VLK_EXPORT void PoolCtx_FreeAll(PoolCtx *pool);

VLK_EXTERN_C_END
