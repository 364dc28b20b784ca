// The lock-free buffer pool. The free list changes only through an atomic exchange of the whole
// list (taking) and compare-and-swap pushes (giving back), so no buffer is handed out twice and a
// push cannot suffer from reuse of a head it saw.

#include "poolCtx.h"

#include "util.h"

#include <cstdlib>

namespace {

void **headerOf(void *buffer) { return static_cast<void **>(buffer) - 1; }

void *nextOf(void *block) { return *static_cast<void **>(block); }

void setNext(void *block, void *next) { *static_cast<void **>(block) = next; }

void *takeAll(PoolCtx *pool)
{
   return __atomic_exchange_n(&pool->freeList, nullptr, __ATOMIC_ACQ_REL);
}

// Puts a list back; when buffers arrived meanwhile, they are taken and ours appended behind them.
void putBack(PoolCtx *pool, void *list)
{
   while (list != nullptr) {
      void *expected = nullptr;
      if (__atomic_compare_exchange_n(&pool->freeList, &expected, list, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
         return;
      }
      void *arrived = takeAll(pool);
      if (arrived == nullptr) {
         continue;
      }
      void *last = arrived;
      while (nextOf(last) != nullptr) {
         last = nextOf(last);
      }
      setNext(last, list);
      list = arrived;
   }
}

} // namespace

extern "C" {

void PoolCtx_Init(PoolCtx *pool, uint64_t bufferSize)
{
   pool->bufferSize = bufferSize;
   pool->count = 0;
   pool->freeList = nullptr;
}

void *PoolCtx_Get(PoolCtx *pool)
{
   void *block = takeAll(pool);
   if (block != nullptr) {
      __atomic_fetch_sub(&pool->count, 1, __ATOMIC_ACQ_REL);
      putBack(pool, nextOf(block));
      setNext(block, pool);
      return static_cast<void **>(block) + 1;
   }
   auto **fresh = static_cast<void **>(UtilSafeMalloc0(sizeof(void *) + pool->bufferSize));
   // A non-zero count means buffers are on their way into the list; this one is then freed on
   // release instead of being pooled.
   fresh[0] = __atomic_load_n(&pool->count, __ATOMIC_ACQUIRE) == 0 ? pool : nullptr;
   return fresh + 1;
}

void PoolCtx_Release(void *buffer)
{
   if (buffer == nullptr) {
      return;
   }
   void **header = headerOf(buffer);
   auto *pool = static_cast<PoolCtx *>(*header);
   if (pool == nullptr) {
      free(header);
      return;
   }
   __atomic_fetch_add(&pool->count, 1, __ATOMIC_ACQ_REL);
   void *head = __atomic_load_n(&pool->freeList, __ATOMIC_ACQUIRE);
   do {
      setNext(header, head);
   } while (!__atomic_compare_exchange_n(&pool->freeList, &head, header, true, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE));
}

void PoolCtx_FreeAll(PoolCtx *pool)
{
   void *block = takeAll(pool);
   int32_t freed = 0;
   while (block != nullptr) {
      void *next = nextOf(block);
      free(block);
      block = next;
      freed++;
   }
   __atomic_fetch_sub(&pool->count, freed, __ATOMIC_ACQ_REL);
}

} // extern "C"
