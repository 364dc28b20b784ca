// Acquire/release of the named locks against the native locks they are built on: uncontended
// (with the ratio to the peer in the "vsPeer" counter) and contended by 8 threads (the peer runs as
// its own benchmark beside ours).

#include "userlock.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <pthread.h>

namespace {

constexpr int kPeerIterations = 2000000;

// Nanoseconds per call of op over a fixed count.
template <typename Op> double nsPerOp(Op op)
{
   const auto start = std::chrono::steady_clock::now();
   for (int i = 0; i < kPeerIterations; i++) {
      op();
   }
   const std::chrono::duration<double, std::nano> elapsed =
       std::chrono::steady_clock::now() - start;
   return elapsed.count() / kPeerIterations;
}

template <typename Ours, typename Peer>
void withRatio(benchmark::State &state, Ours ours, Peer peer)
{
   for (auto _ : state) {
      ours();
   }
   const double oursNs = nsPerOp(ours);
   state.counters["vsPeer"] = oursNs / nsPerOp(peer);
}

pthread_mutex_t gPthreadMutex = PTHREAD_MUTEX_INITIALIZER;
std::recursive_mutex gStdRecursive;
pthread_rwlock_t gPthreadRW = PTHREAD_RWLOCK_INITIALIZER;

void BM_RecLockUncontendedVsStdRecursiveMutex(benchmark::State &state)
{
   MXUserRecLock *lock = MXUser_CreateRecLock("benchRec", 0);
   withRatio(
       state,
       [lock] {
          MXUser_AcquireRecLock(lock);
          MXUser_ReleaseRecLock(lock);
       },
       [] {
          gStdRecursive.lock();
          gStdRecursive.unlock();
       });
   MXUser_DestroyRecLock(lock);
}
BENCHMARK(BM_RecLockUncontendedVsStdRecursiveMutex);

void BM_ExclLockUncontendedVsPthreadMutex(benchmark::State &state)
{
   MXUserExclLock *lock = MXUser_CreateExclLock("benchExcl", 0);
   withRatio(
       state,
       [lock] {
          MXUser_AcquireExclLock(lock);
          MXUser_ReleaseExclLock(lock);
       },
       [] {
          pthread_mutex_lock(&gPthreadMutex);
          pthread_mutex_unlock(&gPthreadMutex);
       });
   MXUser_DestroyExclLock(lock);
}
BENCHMARK(BM_ExclLockUncontendedVsPthreadMutex);

void BM_RWLockReadVsPthreadRWLock(benchmark::State &state)
{
   MXUserRWLock *lock = MXUser_CreateRWLock("benchRW", 0);
   withRatio(
       state,
       [lock] {
          MXUser_AcquireForRead(lock);
          MXUser_ReleaseRWLock(lock);
       },
       [] {
          pthread_rwlock_rdlock(&gPthreadRW);
          pthread_rwlock_unlock(&gPthreadRW);
       });
   MXUser_DestroyRWLock(lock);
}
BENCHMARK(BM_RWLockReadVsPthreadRWLock);

// Contended: the lock outlives the threads of one run; created by thread 0 before the loop.
MXUserRecLock *gContendedRec;
MXUserExclLock *gContendedExcl;

void BM_RecLockContended(benchmark::State &state)
{
   MXUserRecLock *lock = MXUser_CreateSingletonRecLockInt(&gContendedRec, "contendedRec", 0);
   for (auto _ : state) {
      MXUser_AcquireRecLock(lock);
      MXUser_ReleaseRecLock(lock);
   }
}
BENCHMARK(BM_RecLockContended)->Threads(8)->UseRealTime();

void BM_PeerStdRecursiveMutexContended(benchmark::State &state)
{
   for (auto _ : state) {
      gStdRecursive.lock();
      gStdRecursive.unlock();
   }
}
BENCHMARK(BM_PeerStdRecursiveMutexContended)->Threads(8)->UseRealTime();

void BM_ExclLockContended(benchmark::State &state)
{
   MXUserExclLock *lock = MXUser_CreateSingletonExclLockInt(&gContendedExcl, "contendedExcl", 0);
   for (auto _ : state) {
      MXUser_AcquireExclLock(lock);
      MXUser_ReleaseExclLock(lock);
   }
}
BENCHMARK(BM_ExclLockContended)->Threads(8)->UseRealTime();

void BM_PeerPthreadMutexContended(benchmark::State &state)
{
   for (auto _ : state) {
      pthread_mutex_lock(&gPthreadMutex);
      pthread_mutex_unlock(&gPthreadMutex);
   }
}
BENCHMARK(BM_PeerPthreadMutexContended)->Threads(8)->UseRealTime();

} // namespace
