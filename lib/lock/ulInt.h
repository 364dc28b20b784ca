// Internals shared by the lock family: the common object header, the counted native lock that
// the recursive and exclusive locks are built on, and the process-wide list, signatures, serial
// numbers and the dump-and-panic path.

#pragma once

#include "userlock.h"
#include "vlkAssert.h"

#include <atomic>
#include <pthread.h>

// Kind codes, stored in bits 28 to 31 of a signature.
enum MXUserObjectType : uint32_t {
   MXUSER_TYPE_RW = 1,
   MXUSER_TYPE_REC = 2,
   MXUSER_TYPE_RANK = 3,
   MXUSER_TYPE_EXCL = 4,
   MXUSER_TYPE_SEMA = 5,
   MXUSER_TYPE_CONDVAR = 6,
   MXUSER_TYPE_BARRIER = 7,
   MXUSER_TYPE_EVENT = 8,
};

struct MXUserHeader;

struct MXUserListLink {
   MXUserHeader *prev;
   MXUserHeader *next;
};

// The common header; each listed object begins with it.
struct MXUserHeader {
   char *name;
   uint32_t signature;
   MX_Rank rank;
   void (*dumpFunc)(MXUserHeader *header);  // null on a bound recursive lock
   void (*statsFunc)(MXUserHeader *header); // always null: statistics are off
   MXUserListLink item;
   uint64_t serialNumber;
};

// A non-recursive native mutex with a hold count and an owner, so the owner can re-enter. The
// count and owner are read by any thread on the fast path, written only by the mutex holder;
// relaxed atomics keep that a plain load and store.
struct MXRecLock {
   pthread_mutex_t mutex;
   std::atomic<int32_t> count;
   std::atomic<pthread_t> owner;
};

constexpr pthread_t kMXNoOwner = static_cast<pthread_t>(~0UL);

// Initialises the mutex (default attributes); false when the native call fails.
bool MXRecLockInit(MXRecLock *lock);
void MXRecLockDestroy(MXRecLock *lock);

inline bool MXRecLockIsOwner(const MXRecLock *lock)
{
   return lock->count.load(std::memory_order_relaxed) > 0 &&
          pthread_equal(lock->owner.load(std::memory_order_relaxed), pthread_self());
}

inline int32_t MXRecLockCount(const MXRecLock *lock)
{
   return lock->count.load(std::memory_order_relaxed);
}

inline void MXRecLockAcquire(MXRecLock *lock)
{
   if (!MXRecLockIsOwner(lock)) {
      pthread_mutex_lock(&lock->mutex);
      lock->owner.store(pthread_self(), std::memory_order_relaxed);
   }
   lock->count.store(MXRecLockCount(lock) + 1, std::memory_order_relaxed);
}

inline bool MXRecLockTryAcquire(MXRecLock *lock)
{
   if (!MXRecLockIsOwner(lock)) {
      if (pthread_mutex_trylock(&lock->mutex) != 0) {
         return false;
      }
      lock->owner.store(pthread_self(), std::memory_order_relaxed);
   }
   lock->count.store(MXRecLockCount(lock) + 1, std::memory_order_relaxed);
   return true;
}

// The caller holds the lock.
inline void MXRecLockRelease(MXRecLock *lock)
{
   const int32_t count = MXRecLockCount(lock) - 1;
   lock->count.store(count, std::memory_order_relaxed);
   if (count == 0) {
      lock->owner.store(kMXNoOwner, std::memory_order_relaxed);
      pthread_mutex_unlock(&lock->mutex);
   }
}

// Signature of a kind: the kind code in bits 28 to 31, the process salt below.
uint32_t MXUserGetSignature(MXUserObjectType type);
// The next serial number (the first is 1); a wrapped counter stops the process.
uint64_t MXUserAllocSerialNumber(void);
// List maintenance; both do nothing when the list lock could not be made.
void MXUserAddToList(MXUserHeader *header);
void MXUserRemoveFromList(MXUserHeader *header);
// Visits every listed object in list order, then calls done (when not null), under the list lock
// taken without waiting (its holder re-enters). False, visiting nothing, when the list lock does
// not exist or another thread holds it.
bool MXUserTryWalkList(void (*visit)(MXUserHeader *header, void *data),
                       void (*done)(void *data), void *data);
// The internal counted lock in *slot, created on first use; null when it cannot be initialised.
MXRecLock *MXUserInternalSingleton(std::atomic<MXRecLock *> *slot);

// Fills the header of a new object: the given name or "<prefix><caller>", signature, rank,
// serial number and dump action. The object is not yet listed.
void MXUserInitHeader(MXUserHeader *header, const char *name, const char *defaultPrefix,
                      const void *caller, MXUserObjectType type, MX_Rank rank,
                      void (*dumpFunc)(MXUserHeader *header));
// Writes the lines every dump shares after its heading.
void MXUserDumpHeaderLines(const MXUserHeader *header);

// Runs the object's dump, then Panic("%s", message). From the sixth call on the in-panic flag is
// set first.
[[noreturn]] void MXUserDumpAndPanic(MXUserHeader *header, const char *fmt, ...) VLK_PRINTF(2, 3);

// The shared steps of the condition variables, for both lock kinds.
MXUserCondVar *MXUserCreateCondVar(MXUserHeader *header, MXRecLock *lock);
void MXUserWaitCondVar(MXUserHeader *header, MXRecLock *lock, MXUserCondVar *condVar,
                       uint32_t waitTimeMsec);
constexpr uint32_t kMXUserWaitForever = 0xFFFFFFFFu;

// External-lock hooks (all null until MXUserInstallMxHooks).
extern MXUserMXLockHook MXUserMX_LockRec;
extern MXUserMXLockHook MXUserMX_UnlockRec;
extern MXUserMXTryLockHook MXUserMX_TryLockRec;
extern MXUserMXIsLockedHook MXUserMX_IsLockedByCurThreadRec;
extern MXUserMXNameHook MXUserMX_NameRec;

// Creates once into an atomic singleton slot: the loser of the race destroys its own object.
template <typename T, typename Create, typename Destroy>
T *MXUserCreateSingleton(T **slot, Create create, Destroy destroy)
{
   auto *atomicSlot = reinterpret_cast<std::atomic<T *> *>(slot);
   T *existing = atomicSlot->load(std::memory_order_acquire);
   if (existing != nullptr) {
      return existing;
   }
   T *created = create();
   if (atomicSlot->compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
      return created;
   }
   destroy(created);
   return existing;
}

// MXUser_CreateEvent with the choice of descriptor made by the caller: an eventfd, or the pipe
// that MXUser_CreateEvent falls back to when no eventfd can be made.
MXUserEvent *MXUserCreateEventInt(const char *name, MX_Rank rank, bool useEventFd,
                                  const void *caller);

struct HashTable;

// A per-thread table of a read-write or rank lock: 256 buckets, integer keys (the thread's
// VThreadBase_CurID), lock-free, values a malloc'd uint32_t freed with the table.
HashTable *MXUserCreatePerThreadTable(void);
// The calling thread's value, made (0) the first time the thread touches the table.
uint32_t *MXUserPerThreadValue(HashTable *table);

// A read-write lock that runs on its fallback counted lock, as when the native read-write lock
// cannot be initialised.
MXUserRWLock *MXUserCreateRWLockFallback(const char *name, MX_Rank rank);
