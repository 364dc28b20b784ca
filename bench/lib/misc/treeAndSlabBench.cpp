// The red-black tree against std::multimap, and slabs and pools against malloc with 8 threads.

#include "poolCtx.h"
#include "rbtree.h"
#include "slab.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

namespace {

std::vector<int32_t> keys(size_t n)
{
   std::mt19937 rng(3);
   std::vector<int32_t> k(n);
   for (int32_t &v : k) {
      v = static_cast<int32_t>(rng() & 0x7FFFFFFF);
   }
   return k;
}

// The channel scheduler's pattern: insert, then dequeue the first.
void BM_RbtInt32InsertFirstRemove(benchmark::State &state)
{
   const auto k = keys(static_cast<size_t>(state.range(0)));
   RbtInt32 *t = RbtInt32_AllocTree();
   for (int32_t v : k) {
      RbtInt32_Insert(t, v, nullptr);
   }
   size_t i = 0;
   for (auto _ : state) {
      RbtInt32_Remove(t, RbtInt32_First(t));
      RbtInt32_Insert(t, k[i++ % k.size()], nullptr);
   }
   RbtInt32_FreeTree(t);
}
BENCHMARK(BM_RbtInt32InsertFirstRemove)->Arg(1000)->Arg(100000);

void BM_MultimapInsertFirstRemove(benchmark::State &state)
{
   const auto k = keys(static_cast<size_t>(state.range(0)));
   std::multimap<int32_t, void *> m;
   for (int32_t v : k) {
      m.emplace(v, nullptr);
   }
   size_t i = 0;
   for (auto _ : state) {
      m.erase(m.begin());
      m.emplace(k[i++ % k.size()], nullptr);
   }
}
BENCHMARK(BM_MultimapInsertFirstRemove)->Arg(1000)->Arg(100000);

Slab *sharedSlab;
PoolCtx sharedPool;

void BM_SlabAllocFree(benchmark::State &state)
{
   if (state.thread_index() == 0) {
      sharedSlab = Slab_Create(1500, 128);
   }
   for (auto _ : state) {
      void *p = Slab_Alloc(sharedSlab);
      benchmark::DoNotOptimize(p);
      if (p != nullptr) {
         Slab_Free(sharedSlab, p);
      }
   }
   if (state.thread_index() == 0) {
      Slab_Destroy(sharedSlab);
   }
}
BENCHMARK(BM_SlabAllocFree)->Threads(1)->Threads(8);

void BM_PoolCtxGetRelease(benchmark::State &state)
{
   if (state.thread_index() == 0) {
      PoolCtx_Init(&sharedPool, 1500);
   }
   for (auto _ : state) {
      void *p = PoolCtx_Get(&sharedPool);
      benchmark::DoNotOptimize(p);
      PoolCtx_Release(p);
   }
   if (state.thread_index() == 0) {
      PoolCtx_FreeAll(&sharedPool);
   }
}
BENCHMARK(BM_PoolCtxGetRelease)->Threads(1)->Threads(8);

void BM_MallocFree(benchmark::State &state)
{
   for (auto _ : state) {
      void *p = malloc(1500);
      benchmark::DoNotOptimize(p);
      free(p);
   }
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8);

// The floor for anything whose every get and give-back changes one shared word, as the slab's list
// head under its one lock and the pool's atomic list head are: two atomic read-modify-writes of one
// cache line per iteration and nothing else.
std::atomic<uint64_t> sharedWord;

void BM_SharedWordFloor(benchmark::State &state)
{
   for (auto _ : state) {
      sharedWord.fetch_add(1, std::memory_order_acq_rel);
      sharedWord.fetch_sub(1, std::memory_order_acq_rel);
   }
}
BENCHMARK(BM_SharedWordFloor)->Threads(1)->Threads(8);

} // namespace
