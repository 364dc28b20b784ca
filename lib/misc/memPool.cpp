// Allocation descriptors over the process heap and over a simple heap in a region.

#include "memPool.h"

#include "panic.h"
#include "userlock.h"

#include <cstdlib>
#include <cstring>

namespace {

// Fills a MemPool descriptor with allocation functions for one of three backings: the process
// heap, a simple heap inside a caller's region, or that same heap guarded by a lock. Callers go
// through the descriptor's function pointers, which receive the pool and find the region in base
// and the lock in context. Exhaustion ends in a panic on the process and shared heaps, while the
// plain simple heap hands the null back.
[[noreturn]] void outOfMemory(size_t size)
{
   Panic("Out of memory trying to allocate %zu bytes.", size);
}

void *stdAlloc(MemPool *, size_t size)
{
   void *p = malloc(size);
   if (p == nullptr) {
      outOfMemory(size);
   }
   return p;
}

void *stdCalloc(MemPool *, size_t count, size_t size)
{
   size_t total;
   // calloc would detect the overflow too, but the product is also needed for the out-of-memory
   // message.
   if (__builtin_mul_overflow(count, size, &total)) {
      Panic("%s: integer overflow (%zu, %zu", "MemPoolStdHeapCalloc", count, size);
   }
   void *p = calloc(count, size);
   if (p == nullptr) {
      outOfMemory(total);
   }
   return p;
}

void *stdRealloc(MemPool *, void *block, size_t size)
{
   void *p = realloc(block, size);
   // A null result for size 0 is not a failure, because realloc may free the block and return null
   // then.
   if (p == nullptr && size != 0) {
      outOfMemory(size);
   }
   return p;
}

void stdFree(MemPool *, void *block) { free(block); }

void *region(MemPool *pool) { return reinterpret_cast<void *>(pool->base); }

void *simpleAlloc(MemPool *pool, size_t size) { return SH_Alloc(region(pool), size); }

void *simpleCalloc(MemPool *pool, size_t count, size_t size)
{
   size_t total;
   if (__builtin_mul_overflow(count, size, &total)) {
      // Overflow is reported as null here, like exhaustion; the two other calloc variants panic
      // instead.
      return nullptr;
   }
   void *p = SH_Alloc(region(pool), total);
   if (p != nullptr) {
      memset(p, 0, total);
   }
   return p;
}

void *simpleRealloc(MemPool *pool, void *block, size_t size)
{
   return SH_Realloc(region(pool), block, size);
}

void simpleFree(MemPool *pool, void *block) { SH_Free(region(pool), block); }

// The shared heap: the simple heap under the descriptor's lock, exhaustion ending the process.
class SharedHeapLock {
public:
   // Holds the pool's lock for the lifetime of the object, so early returns release it as well.
   // Copying is disabled because two copies would release the lock twice.
   explicit SharedHeapLock(MemPool *pool) : lock_(static_cast<MXUserExclLock *>(pool->context))
   {
      MXUser_AcquireExclLock(lock_);
   }
   ~SharedHeapLock() { MXUser_ReleaseExclLock(lock_); }
   SharedHeapLock(const SharedHeapLock &) = delete;
   SharedHeapLock &operator=(const SharedHeapLock &) = delete;

private:
   MXUserExclLock *lock_;
};

void *sharedAlloc(MemPool *pool, size_t size)
{
   SharedHeapLock hold(pool);
   void *p = SH_Alloc(region(pool), size);
   if (p == nullptr) {
      outOfMemory(size);
   }
   return p;
}

void *sharedCalloc(MemPool *pool, size_t count, size_t size)
{
   size_t total;
   if (__builtin_mul_overflow(count, size, &total)) {
      Panic("%s: integer overflow (%zu, %zu", "MemPoolSharedHeapCalloc", count, size);
   }
   SharedHeapLock hold(pool);
   void *p = SH_Alloc(region(pool), total);
   if (p == nullptr) {
      outOfMemory(total);
   }
   // Still under the lock, which is released when hold goes out of scope after the return value is
   // set.
   memset(p, 0, total);
   return p;
}

void *sharedRealloc(MemPool *pool, void *block, size_t size)
{
   SharedHeapLock hold(pool);
   void *p = SH_Realloc(region(pool), block, size);
   if (p == nullptr && size != 0) {
      outOfMemory(size);
   }
   return p;
}

void sharedFree(MemPool *pool, void *block)
{
   SharedHeapLock hold(pool);
   SH_Free(region(pool), block);
}

using AllocFn = void *(*)(MemPool *, size_t);
using CallocFn = void *(*)(MemPool *, size_t, size_t);
using ReallocFn = void *(*)(MemPool *, void *, size_t);
using FreeFn = void (*)(MemPool *, void *);

// Sets the complete descriptor. It cannot fail, so the init functions return true without
// exception.
bool fill(MemPool *pool, AllocFn a, CallocFn c, ReallocFn r, FreeFn f, void *base, void *context)
{
   pool->alloc = a;
   pool->calloc = c;
   pool->realloc = r;
   pool->free = f;
   pool->base = reinterpret_cast<uintptr_t>(base);
   pool->context = context;
   return true;
}

} // namespace

extern "C" {

bool MemPool_InitOnStdHeap(MemPool *pool)
{
   return fill(pool, stdAlloc, stdCalloc, stdRealloc, stdFree, nullptr, nullptr);
}

bool MemPool_InitOnSimpleHeap(MemPool *pool, void *regionStart, size_t size)
{
   // A size of 0 skips the reset and leaves the region's contents as they are, so the region must
   // already hold a heap.
   if (size != 0) {
      SH_Reset(regionStart, size);
   }
   return fill(pool, simpleAlloc, simpleCalloc, simpleRealloc, simpleFree, regionStart, nullptr);
}

// The pool stores the pointer to the lock without taking ownership: the lock must exist before the
// first allocation and outlast the last one.
bool MemPool_InitOnSharedHeap(MemPool *pool, void *regionStart, size_t size, MXUserExclLock *lock)
{
   if (size != 0) {
      SH_Reset(regionStart, size);
   }
   return fill(pool, sharedAlloc, sharedCalloc, sharedRealloc, sharedFree, regionStart, lock);
}

} // extern "C"
