/*
 * Allocation descriptors and the simple heap.
 *
 * A MemPool names four allocation functions and a base address, so that a structure can allocate
 * from the process heap or from a heap laid out inside a region the caller owns and store its links
 * as offsets from the base. The simple heap (SH_*) is a first-fit allocator living entirely inside
 * one region and referring to its blocks by offsets, so the region can sit at any address.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct MemPool MemPool;
struct MemPool {
   void *(*alloc)(MemPool *pool, size_t size);
   void *(*calloc)(MemPool *pool, size_t count, size_t size);
   void *(*realloc)(MemPool *pool, void *block, size_t size);
   void (*free)(MemPool *pool, void *block);
   uintptr_t base; /* region start; 0 for the process heap */
   void *context;  /* the lock of a shared heap, else null */
};

/*
 * The process heap: malloc/calloc/realloc/free; exhaustion (and calloc overflow) ends the process.
 * Always true.
 */
VLK_EXPORT bool MemPool_InitOnStdHeap(MemPool *pool);

struct MXUserExclLock;

/*
 * A simple heap in region shared by several users, every call taken under lock (the descriptor's
 * context): exhaustion ends the process as on the process heap. A non-zero size lays out a new heap
 * with SH_Reset first; size 0 attaches to a heap already there. Always true.
 */
VLK_EXPORT bool MemPool_InitOnSharedHeap(MemPool *pool, void *region, size_t size,
                                         struct MXUserExclLock *lock);

/*
 * A simple heap in region, used without a lock: exhaustion comes back as null. A non-zero size lays
 * out a new heap with SH_Reset first; size 0 attaches to a heap already there. Always true.
 */
VLK_EXPORT bool MemPool_InitOnSimpleHeap(MemPool *pool, void *region, size_t size);

/*
 * Lays out an empty heap of size bytes: a 32-byte region header and one free block covering the
 * rest. 0, or -1 (nothing written) when size is 64 bytes or less.
 */
VLK_EXPORT int SH_Reset(void *region, size_t size);

/*
 * First fit of size bytes (rounded up to a multiple of 4), preferring the lower-addressed of the
 * first two fitting free blocks. The payload address, or null when nothing fits or the heap's
 * bookkeeping is damaged.
 */
VLK_EXPORT void *SH_Alloc(void *region, size_t size);

/* Returns the block to the heap, merging free neighbours. Null and foreign addresses are ignored. */
VLK_EXPORT void SH_Free(void *region, void *ptr);

/*
 * Null ptr: SH_Alloc. Size 0: SH_Free and null. The same rounded payload size: the same address.
 * Otherwise a new block holding the smaller of the two payloads and the old block freed; null with the
 * old block kept when nothing fits.
 */
VLK_EXPORT void *SH_Realloc(void *region, void *ptr, size_t size);

VLK_EXTERN_C_END
