// Condition variables bound to a recursive or exclusive lock.

#include "ulInt.h"

#include "panic.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <sys/time.h>

// Lets a thread sleep on a native condition while giving up a lock that it may hold several levels
// deep. Creation ties the variable to one lock, and MXUserWaitCondVar panics if it is used with
// another. A wait clears the lock's count and owner, sleeps on its mutex and restores both on
// waking. The number of waiters is tracked so that destruction can be refused while threads still
// wait.
struct MXUserCondVar {
   uint32_t signature;
   // Borrowed, not owned: the lock has to outlive the condition variable, since failure messages
   // read its name.
   MXUserHeader *header; // the lock it was made for, for messages
   MXRecLock *ownerLock;
   std::atomic<int32_t> referenceCount; // threads waiting
   pthread_cond_t condObject;
};

MXUserCondVar *MXUserCreateCondVar(MXUserHeader *header, MXRecLock *lock)
{
   auto *condVar = static_cast<MXUserCondVar *>(Util_SafeCalloc(1, sizeof(MXUserCondVar)));
   if (pthread_cond_init(&condVar->condObject, nullptr) != 0) {
      Panic("%s: native lock initialization routine failed\n", "MXUserCreateCondVar");
   }
   condVar->signature = MXUserGetSignature(MXUSER_TYPE_CONDVAR);
   condVar->header = header;
   condVar->ownerLock = lock;
   return condVar;
}

// The calling thread must hold the lock. Nothing tells the caller whether the wait ended by
// signal, timeout or spuriously, so it must recheck its own condition.
void MXUserWaitCondVar(MXUserHeader *header, MXRecLock *lock, MXUserCondVar *condVar,
                       uint32_t waitTimeMsec)
{
   if (condVar->ownerLock != lock) {
      Panic("%s: invalid use of lock %s with condVar (0x%p; %s)\n", "MXUserWaitCondVar",
            header->name, static_cast<void *>(condVar), condVar->header->name);
   }
   condVar->referenceCount.fetch_add(1);

   // Release a recursively held lock completely for the wait.
   const int32_t savedCount = MXRecLockCount(lock);
   // The native wait unlocks the mutex but knows nothing of these fields; left as they were, they
   // would still name the sleeper as owner while another thread holds the lock.
   lock->count.store(0, std::memory_order_relaxed);
   lock->owner.store(kMXNoOwner, std::memory_order_relaxed);

   int err;
   if (waitTimeMsec == kMXUserWaitForever) {
      err = pthread_cond_wait(&condVar->condObject, &lock->mutex);
   } else {
      struct timeval now;
      gettimeofday(&now, nullptr);
      // The native call wants an absolute time on the realtime clock. At 10.9 s with a wait of 250
      // ms, the sum is 11150000000 ns, split into 11 s and 150000000 ns. The casts come before the
      // products because 5000 ms in nanoseconds already exceeds 32 bits.
      const uint64_t endNs = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                             static_cast<uint64_t>(now.tv_usec) * 1000u +
                             static_cast<uint64_t>(waitTimeMsec) * 1000000u;
      struct timespec deadline;
      deadline.tv_sec = static_cast<time_t>(endNs / 1000000000u);
      deadline.tv_nsec = static_cast<long>(endNs % 1000000000u);
      err = pthread_cond_timedwait(&condVar->condObject, &lock->mutex, &deadline);
   }

   const int32_t count = MXRecLockCount(lock);
   // The mutex is held again here. A lock taken three deep went from 3 to 0 and now returns to 3,
   // so the caller's releases still balance.
   lock->count.store(count + savedCount, std::memory_order_relaxed);
   if (count == 0) {
      lock->owner.store(pthread_self(), std::memory_order_relaxed);
   }

   if (err != 0 && err != ETIMEDOUT) {
      Panic("%s: failure %d on condVar (0x%p; %s)\n", "MXUserWaitInternal", err,
            static_cast<void *>(condVar), header->name);
   }
   condVar->referenceCount.fetch_sub(1);
}

extern "C" {

void MXUser_SignalCondVar(MXUserCondVar *condVar)
{
   const int err = pthread_cond_signal(&condVar->condObject);
   if (err != 0) {
      Panic("%s: failure %d on condVar (0x%p; %s) \n", "MXUser_SignalCondVar", err,
            static_cast<void *>(condVar), condVar->header->name);
   }
}

void MXUser_BroadcastCondVar(MXUserCondVar *condVar)
{
   const int err = pthread_cond_broadcast(&condVar->condObject);
   if (err != 0) {
      Panic("%s: failure %d on condVar (0x%p; %s) \n", "MXUser_BroadcastCondVar", err,
            static_cast<void *>(condVar), condVar->header->name);
   }
}

void MXUser_DestroyCondVar(MXUserCondVar *condVar)
{
   if (condVar == nullptr) {
      return;
   }
   // A waiter counts itself before it gives up the lock and until it has it back, so zero means
   // none is inside the wait.
   if (condVar->referenceCount.load() != 0) {
      Panic("%s: Attempted destroy on active condVar (0x%p; %s)\n", "MXUser_DestroyCondVar",
            static_cast<void *>(condVar), condVar->header->name);
   }
   condVar->signature = 0;
   pthread_cond_destroy(&condVar->condObject);
   free(condVar);
}

} // extern "C"
