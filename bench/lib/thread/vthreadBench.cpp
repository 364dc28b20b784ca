// Thread create and destroy through the thread layer against pthread_create and pthread_join.

#include "vthread.h"

#include <benchmark/benchmark.h>

#include <pthread.h>

namespace {

// Times one thread creation and teardown per iteration, through the VThread calls and through
// plain pthreads, with empty thread bodies so that the cost of starting and ending a thread
// dominates.
void Nothing(void *) {}

void *PthreadNothing(void *)
{
   return nullptr;
}

void BM_VThreadCreateDestroy(benchmark::State &state)
{
   // Done once before the loop, so its cost stays out of the timing.
   VThread_Init("bench");
   for (auto _ : state) {
      VThreadID id = 0;
      VThread_CreateThread(Nothing, nullptr, "worker", &id);
      VThread_DestroyThread(id);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VThreadCreateDestroy);

void BM_PthreadCreateJoin(benchmark::State &state)
{
   for (auto _ : state) {
      pthread_t t;
      pthread_create(&t, nullptr, PthreadNothing, nullptr);
      pthread_join(t, nullptr);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PthreadCreateJoin);

} // namespace
