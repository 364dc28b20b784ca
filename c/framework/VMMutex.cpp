// Recursive timed locks.

#include "VMMutex.h"

#include "LogDefault.h"
#include "frameworkClock.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr int64_t kDeadlockWarningNs = 30LL * 1000000000;
// Longest single sleep of a waiter; the deadline itself is checked on the framework clock.
constexpr int64_t kTrySliceMs = 50;

} // namespace

VMMutex::VMMutex(bool initialOwner, const char *) : state_(new VMMutexData)
{
   if (initialOwner) {
      Acquire(INFINITE);
   }
}

VMMutex::VMMutex(const VMMutex &other) : RCObject(other), state_(other.state_) {}

VMMutex::VMMutex(VMMutex &&other) noexcept : RCObject(other), state_(std::move(other.state_)) {}

VMMutex &VMMutex::operator=(const VMMutex &other)
{
   state_ = other.state_;
   return *this;
}

VMMutex &VMMutex::operator=(VMMutex &&other) noexcept
{
   state_ = std::move(other.state_);
   return *this;
}

VMMutex::~VMMutex() = default;

bool VMMutex::IsOwner() const
{
   VMMutexData *state = state_.Get();
   return state != nullptr && state->owner.load(std::memory_order_relaxed) == pthread_self();
}

void VMMutex::TakeOwnership(VMMutexData *state)
{
   state->locked = true;
   state->owner.store(pthread_self(), std::memory_order_relaxed);
   state->ownerId.store(GetCurrentThreadId(), std::memory_order_relaxed);
   state->count = 1;
}

bool VMMutex::Acquire(DWORD timeoutMs)
{
   VMMutexData *state = state_.Get();
   if (state == nullptr) {
      return false;
   }
   if (state->owner.load(std::memory_order_relaxed) == pthread_self()) {
      state->count++;
      return true;
   }
   std::unique_lock<std::mutex> lock(state->mutex);
   if (!state->locked) {
      TakeOwnership(state);
      return true;
   }
   if (timeoutMs == 0) {
      return false;
   }
   const int64_t limitNs =
       timeoutMs == INFINITE ? kDeadlockWarningNs : int64_t(timeoutMs) * 1000000;
   const int64_t start = FrameworkMonotonicNs();
   for (;;) {
      const int64_t now = FrameworkMonotonicNs();
      const int64_t leftNs = limitNs - (now - start);
      if (now < 0 || start < 0 || leftNs <= 0) {
         break;
      }
      const int64_t sliceMs = std::min<int64_t>(kTrySliceMs, (leftNs + 999999) / 1000000);
      state->freed.wait_for(lock, std::chrono::milliseconds(sliceMs));
      if (!state->locked) {
         TakeOwnership(state);
         return true;
      }
   }
   if (timeoutMs != INFINITE) {
      return false;
   }
   // Logged without the state's mutex (its holder needs it to let go), and never for the log
   // lock itself, which the line would wait for.
   if (IsLogLevelEnabled(kLogWarn) && state != LogMutex().state_.Get()) {
      const unsigned long holder =
          static_cast<unsigned long>(state->ownerId.load(std::memory_order_relaxed));
      lock.unlock();
      LogDefault("bool VMMutex::Acquire(DWORD)", kLogWarn,
                 "Possible deadlock trying to acquire lock 0x%p held by thread 0x%08lX",
                 static_cast<const void *>(this), holder);
      lock.lock();
   }
   state->freed.wait(lock, [state] { return !state->locked; });
   TakeOwnership(state);
   return true;
}

bool VMMutex::Release()
{
   VMMutexData *state = state_.Get();
   if (state == nullptr || state->owner.load(std::memory_order_relaxed) != pthread_self()) {
      return false;
   }
   if (--state->count == 0) {
      state->ownerId.store(0, std::memory_order_relaxed);
      state->owner.store(pthread_t(), std::memory_order_relaxed);
      // The waiter is woken before the mutex goes: once it owns the lock it may destroy it
      // (a thread deleting the object that holds it), so nothing of the state is touched after.
      std::lock_guard<std::mutex> hold(state->mutex);
      state->locked = false;
      state->freed.notify_one();
   }
   return true;
}
