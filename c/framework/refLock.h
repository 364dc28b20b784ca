// The reference lock: one process-wide recursive lock that guards every reference count, the weak
// reference of every object and the target of every weak reference. Created on first use and
// never destroyed, so objects released during exit still find it.
// Every AddRef and Release takes it, so the uncontended path is a compare-and-swap to take and an
// exchange to let go; waiters sleep on a futex.
#pragma once

#include <atomic>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

class RecursiveLock {
 public:
   void lock()
   {
      const pthread_t self = pthread_self();
      // Only this thread ever stores its own handle, so a relaxed read that sees it is exact.
      if (owner_.load(std::memory_order_relaxed) == self) {
         depth_++;
         return;
      }
      int expected = kFree;
      if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) {
         LockSlow(expected);
      }
      owner_.store(self, std::memory_order_relaxed);
      depth_ = 1;
   }
   void unlock()
   {
      if (--depth_ != 0) {
         return;
      }
      owner_.store(pthread_t(), std::memory_order_relaxed);
      if (state_.exchange(kFree, std::memory_order_release) == kContended) {
         syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      }
   }

 private:
   static constexpr int kFree = 0;
   static constexpr int kLocked = 1;
   static constexpr int kContended = 2;

   void LockSlow(int seen)
   {
      // Marked contended while anybody sleeps, so the unlock knows to wake one.
      if (seen != kContended) {
         seen = state_.exchange(kContended, std::memory_order_acquire);
      }
      while (seen != kFree) {
         syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
         seen = state_.exchange(kContended, std::memory_order_acquire);
      }
   }

   std::atomic<int> state_{kFree};
   std::atomic<pthread_t> owner_{pthread_t()};
   long depth_ = 0;
};

// The process's reference lock.
RecursiveLock &ReferenceLock();
