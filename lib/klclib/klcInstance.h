/*
 * The Klc instance: root of the channel layer in a process. It owns its listeners, sessions and
 * event slots; the main instance (one per process, shared by every main KLCLIB_Init through an
 * init count) also owns the token maps, the plug-in loader and the counters database.
 * Lock order: session lock, then the instance lock ("klcInstance"), then token-map locks.
 */
#pragma once

#include "klcEvent.h"
#include "klcList.h"
#include "klcObject.h"
#include "klclib.h"
#include "userlock.h"

#include <atomic>
#include <string>

struct KlcPerfDb;

constexpr MX_Rank kKlcInstanceLockRank = 0xF0000000;
constexpr MX_Rank kKlcGlobalLockRank = 0xEFFFFFFE;
constexpr MX_Rank kKlcSessionLockRank = 0xEFFFFFFF;

constexpr uint32_t kKlcApiVersionMajor = 2;
constexpr uint32_t kKlcApiVersionMinor = 0;

struct KlcInstance : KlcObject {
   KlcInstance(void *data) : KlcObject(kKlcMagicInstance, data) {}

   MXUserRecLock *lock = nullptr;
   std::atomic<uint32_t> flags{0}; // deferral bits are cleared under the lock at release
   std::string name;
   KlcLink listeners; // creation order
   KlcLink sessions;
   KlcLink zombies; // sessions kept for network continuity
   KlcInstanceBe instanceBe{};
   KlcInstanceEvents events{};
   bool perfCounters = false;
   uint32_t queueSeqNo = 0;
   KlcEventSlot slots[kKlcEventSlotCount];
   KlcPerfDb *perfDb = nullptr; // main instance only
};

inline bool KlcIsMainInstance(const KlcInstance *instance)
{
   return (instance->flags.load() & KLC_INSTANCE_FLAG_MAIN) != 0;
}
inline KlcInstanceHandle KlcHandleOf(const KlcInstance *instance)
{
   return reinterpret_cast<KlcInstanceHandle>(instance->tokenHandle);
}

// RAII holder of the instance lock.
class KlcInstanceLock {
 public:
   explicit KlcInstanceLock(KlcInstance *instance) : lock_(instance->lock)
   {
      MXUser_AcquireRecLock(lock_);
   }
   ~KlcInstanceLock() { MXUser_ReleaseRecLock(lock_); }
   KlcInstanceLock(const KlcInstanceLock &) = delete;
   KlcInstanceLock &operator=(const KlcInstanceLock &) = delete;

 private:
   MXUserRecLock *lock_;
};

// The main instance with a reference (tag 38), or null.
KlcInstance *KlcGetMainInstance();
// The main instance without a reference, for read-only checks under the global lock.
bool KlcHasMainInstance();
void KlcAddRefInstance(KlcInstance *instance, uint32_t tag, const char *caller);
// Drops one reference; the last removes the token, destroys the counters database and the
// instance (onDestroy is called).
void KlcReleaseInstance(KlcInstance *instance, uint32_t tag, const char *caller);
// The current process's session id (process group id, low 16 bits); always true.
bool KlcGetCurrentSessionId(uint32_t *sessionId);
