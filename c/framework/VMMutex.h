// A recursive lock handle with a timed acquire. Copies share one state; an unlimited acquire that
// has waited 30 seconds warns once ("Possible deadlock ...") and keeps waiting. Time-outs run on
// the framework clock (frameworkClock.h).
#pragma once

#include "RCPtr.h"
#include "frameworkTypes.h"
#include "threadId.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

class VMMutexData : public RCObject {
 public:
   // locked is the lock itself, under mutex; waiters sleep on freed.
   std::mutex mutex;
   std::condition_variable freed;
   bool locked = false;
   std::atomic<pthread_t> owner{pthread_t()};
   std::atomic<VMThreadId> ownerId{0};
   // Changed only by the owning thread.
   int64_t count = 0;
};

class VMMutex : public RCObject {
 public:
   // A free lock, acquired at once when initialOwner is set; the name is not used.
   explicit VMMutex(bool initialOwner = false, const char *name = nullptr);
   VMMutex(const VMMutex &other);
   VMMutex(VMMutex &&other) noexcept;
   VMMutex &operator=(const VMMutex &other);
   VMMutex &operator=(VMMutex &&other) noexcept;
   ~VMMutex() override;

   // Acquires the lock, recursively for its owner; false when timeoutMs passed first or there is
   // no state. INFINITE waits without limit.
   bool Acquire(DWORD timeoutMs = INFINITE);
   // Undoes one Acquire of the caller; false, with nothing changed, for a caller that does not own
   // the lock.
   bool Release();
   // True when the caller owns the lock.
   bool IsOwner() const;
   bool IsValid() const { return state_.Get() != nullptr; }
   const void *GetHandle() const { return state_.Get(); }

 private:
   // Under the state's mutex.
   void TakeOwnership(VMMutexData *state);

   RCPtr<VMMutexData> state_;
};

// Holds a VMMutex from construction to destruction (or Unlock).
class VMMutexHolder {
 public:
   explicit VMMutexHolder(VMMutex &mutex) : mutex_(&mutex) { mutex_->Acquire(INFINITE); }
   ~VMMutexHolder() { Unlock(); }
   VMMutexHolder(const VMMutexHolder &) = delete;
   VMMutexHolder &operator=(const VMMutexHolder &) = delete;
   void Unlock()
   {
      if (mutex_ != nullptr) {
         mutex_->Release();
         mutex_ = nullptr;
      }
   }

 private:
   VMMutex *mutex_;
};
