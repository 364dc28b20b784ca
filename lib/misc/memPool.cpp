// Allocation descriptors over the process heap and over a simple heap in a region.

#include "memPool.h"

#include "panic.h"

#include <cstdlib>
#include <cstring>

namespace {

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

} // namespace

extern "C" {

bool MemPool_InitOnStdHeap(MemPool *pool)
{
   pool->alloc = stdAlloc;
   pool->calloc = stdCalloc;
   pool->realloc = stdRealloc;
   pool->free = stdFree;
   pool->base = 0;
   pool->context = nullptr;
   return true;
}

bool MemPool_InitOnSimpleHeap(MemPool *pool, void *regionStart, size_t size)
{
   if (size != 0) {
      SH_Reset(regionStart, size);
   }
   pool->alloc = simpleAlloc;
   pool->calloc = simpleCalloc;
   pool->realloc = simpleRealloc;
   pool->free = simpleFree;
   pool->base = reinterpret_cast<uintptr_t>(regionStart);
   pool->context = nullptr;
   return true;
}

} // extern "C"
