// Helpers shared by SoundLib's back ends.
#pragma once

#include "hostinfo.h"
#include "soundLibBackend.h"
#include "userlock.h"
#include "vlkAssert.h"

#include <new>
#include <utility>

namespace soundlib {

// A new T; like the runtime's allocators, memory exhaustion stops the process.
template <class T, class... Args> T *make(Args &&...args)
{
   T *p = new (std::nothrow) T(std::forward<Args>(args)...);
   VERIFY_MEM_ALLOC(p != nullptr);
   return p;
}

// The monotonic system timer in microseconds.
inline uint64_t nowUs()
{
   return static_cast<uint64_t>(Hostinfo_SystemTimerNS() / 1000);
}

// The back-end operations every back end of this library shares: the head's API bit, the
// capabilities {1, 0, 0, 0}, the range (0, 0) and free().
uint32_t headGetApi(SoundLibBackend *backend);
void headGetCapabilities(SoundLibBackend *backend, SoundLibCapabilities *caps);
void headGetRange(SoundLibBackend *backend, uint64_t *low, uint64_t *high);
void headFree(SoundLibBackend *backend, void *memory);

// The server PulseAudio back ends connect to (SoundLib_SetPulseServer), a new string or null.
char *pulseServerCopy();

// Holds an optional recursive lock for a scope.
class OptionalRecLockGuard {
 public:
   explicit OptionalRecLockGuard(MXUserRecLock *lock) : lock_(lock)
   {
      if (lock_ != nullptr) {
         MXUser_AcquireRecLock(lock_);
      }
   }
   ~OptionalRecLockGuard()
   {
      if (lock_ != nullptr) {
         MXUser_ReleaseRecLock(lock_);
      }
   }
   OptionalRecLockGuard(const OptionalRecLockGuard &) = delete;
   OptionalRecLockGuard &operator=(const OptionalRecLockGuard &) = delete;

 private:
   MXUserRecLock *lock_;
};

} // namespace soundlib
