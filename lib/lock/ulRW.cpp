// Read-write locks: a native read-write lock (or a counted lock when that cannot be made) and a
// lock-free per-thread table recording whether each thread holds the lock, and how.

#include "ulInt.h"

#include "hashTable.h"
#include "log.h"
#include "util.h"
#include "vthreadBase.h"

#include <cerrno>
#include <cstdlib>

namespace {

// What one thread holds, as kept in its per-thread value. Unlocked has to be 0, because a new
// value starts out zero-filled. It is a mode and not a depth, so nested acquisitions cannot be
// represented.
enum RWState : uint32_t { kRWUnlocked = 0, kRWReadLocked = 1, kRWWriteLocked = 2 };

} // namespace

struct MXUserRWLock {
   MXUserHeader header;
   bool useNative;
   pthread_rwlock_t nativeLock;
   MXRecLock recursiveLock; // used for both modes when useNative is false
   // Holders over all threads: three concurrent readers make it 3, a writer makes it 1. The
   // per-thread table answers who holds the lock; this answers whether anybody does.
   std::atomic<int32_t> holderCount;
   HashTable *holderTable;
   void *heldStats; // statistics are off: always null
   void *acquireStats;
};

HashTable *MXUserCreatePerThreadTable(void)
{
   return HashTable_Alloc(256, HashKeyInteger | HashFlagAtomic, free);
}

// Returns a pointer into the table that stays valid until the table is freed. Each thread looks up
// its own ID, so callers read and write the value without atomics.
uint32_t *MXUserPerThreadValue(HashTable *table)
{
   const auto key = reinterpret_cast<const void *>(VThreadBase_CurID());
   void *value = nullptr;
   // The lookup comes first so that only a thread's first visit pays for an allocation.
   if (HashTable_Lookup(table, key, &value)) {
      return static_cast<uint32_t *>(value);
   }
   auto *fresh = static_cast<uint32_t *>(Util_SafeCalloc(1, sizeof(uint32_t)));
   value = HashTable_LookupOrInsert(table, key, fresh);
   // If an entry was already present the table hands that one back, and the unused allocation must
   // be freed here.
   if (value != fresh) {
      free(fresh);
   }
   return static_cast<uint32_t *>(value);
}

namespace {

void dumpRWLock(MXUserHeader *header)
{
   auto *lock = reinterpret_cast<MXUserRWLock *>(header);
   Warning("%s: Read-write lock @ 0x%p\n", "MXUserDumpRWLock", static_cast<void *>(lock));
   MXUserDumpHeaderLines(header);
   if (lock->useNative) {
      Warning("\taddress of native lock 0x%p\n", static_cast<void *>(&lock->nativeLock));
   } else {
      Warning("\tcount %d\n", MXRecLockCount(&lock->recursiveLock));
   }
   Warning("\tholderCount %d\n", lock->holderCount.load());
}

MXUserRWLock *createRWLock(const char *name, MX_Rank rank, const void *caller)
{
   auto *lock = static_cast<MXUserRWLock *>(Util_SafeCalloc(1, sizeof(MXUserRWLock)));
   MXUserInitHeader(&lock->header, name, "RW-", caller, MXUSER_TYPE_RW, rank, dumpRWLock);
   // A failure here is not fatal: the lock then runs on recursiveLock, where readers exclude each
   // other as well.
   lock->useNative = pthread_rwlock_init(&lock->nativeLock, nullptr) == 0;
   // Initialised even when the native lock works, so that MXUserCreateRWLockFallback can switch
   // over by clearing a flag and destruction needs no case distinction.
   if (!MXRecLockInit(&lock->recursiveLock)) {
      Panic("%s: native lock initialization routine failed\n", "MXUser_CreateRWLock");
   }
   lock->holderTable = MXUserCreatePerThreadTable();
   // Listed last, because a walk of the list may reach the lock as soon as it is there.
   MXUserAddToList(&lock->header);
   return lock;
}

// Takes the lock in either mode and records it for the calling thread. Any second acquisition by a
// holder panics, read after read included. The check precedes the locking because the native call
// could block on the thread's own hold, while the counted fallback would let it re-enter.
void acquisition(MXUserRWLock *lock, bool forWrite)
{
   uint32_t *state = MXUserPerThreadValue(lock->holderTable);
   if (*state != kRWUnlocked) {
      MXUserDumpAndPanic(&lock->header, "%s: AcquireFor%s after AcquireFor%s\n",
                         "MXUserAcquisition", forWrite ? "Write" : "Read",
                         *state == kRWReadLocked ? "Read" : "Write");
   }
   if (lock->useNative) {
      // Tries without blocking first and waits only on EBUSY. Any other error, from the try or
      // from the wait, ends in the panic below.
      int err = forWrite ? pthread_rwlock_trywrlock(&lock->nativeLock)
                         : pthread_rwlock_tryrdlock(&lock->nativeLock);
      if (err == EBUSY) {
         err = forWrite ? pthread_rwlock_wrlock(&lock->nativeLock)
                        : pthread_rwlock_rdlock(&lock->nativeLock);
      }
      if (err != 0) {
         MXUserDumpAndPanic(&lock->header, "%s: Error %d\n", "MXUserAcquisition", err);
      }
   } else {
      MXRecLockAcquire(&lock->recursiveLock);
   }
   // Counted only once the lock is held, so waiting threads do not show up as holders.
   lock->holderCount.fetch_add(1);
   *state = forWrite ? kRWWriteLocked : kRWReadLocked;
}

} // namespace

// The fallback path, for tests: a lock whose native read-write lock "could not be made".
MXUserRWLock *MXUserCreateRWLockFallback(const char *name, MX_Rank rank)
{
   MXUserRWLock *lock = createRWLock(name, rank, __builtin_return_address(0));
   if (lock->useNative) {
      // The native lock is destroyed now, since MXUser_DestroyRWLock skips it once useNative is
      // false.
      pthread_rwlock_destroy(&lock->nativeLock);
      lock->useNative = false;
   }
   return lock;
}

extern "C" {

MXUserRWLock *MXUser_CreateRWLock(const char *name, MX_Rank rank)
{
   return createRWLock(name, rank, __builtin_return_address(0));
}

void MXUser_DestroyRWLock(MXUserRWLock *lock)
{
   if (lock == nullptr) {
      return;
   }
   // Checks for holders in any thread, not just the caller, before anything is torn down.
   if (lock->holderCount.load() != 0) {
      MXUserDumpAndPanic(&lock->header, "%s: Destroy on an acquired read-write lock\n",
                         "MXUser_DestroyRWLock");
   }
   if (lock->useNative) {
      const int err = pthread_rwlock_destroy(&lock->nativeLock);
      if (err != 0) {
         MXUserDumpAndPanic(&lock->header, "%s: Internal error (%d)\n", "MXUser_DestroyRWLock",
                            err);
      }
   }
   MXRecLockDestroy(&lock->recursiveLock);
   MXUserRemoveFromList(&lock->header);
   lock->header.signature = 0;
   HashTable_FreeUnsafe(lock->holderTable);
   free(lock->header.name);
   free(lock);
}

void MXUser_AcquireForRead(MXUserRWLock *lock)
{
   acquisition(lock, false);
}

void MXUser_AcquireForWrite(MXUserRWLock *lock)
{
   acquisition(lock, true);
}

// Serves both modes: the native unlock needs no mode, and the thread's state only has to show some
// hold.
void MXUser_ReleaseRWLock(MXUserRWLock *lock)
{
   uint32_t *state = MXUserPerThreadValue(lock->holderTable);
   if (*state == kRWUnlocked) {
      MXUserDumpAndPanic(&lock->header, "%s: Release of an unacquired read-write lock\n",
                         "MXUser_ReleaseRWLock");
   }
   // Lowered while the lock is still held, so a writer that gets in next does not find this hold
   // still counted.
   lock->holderCount.fetch_sub(1);
   if (lock->useNative) {
      const int err = pthread_rwlock_unlock(&lock->nativeLock);
      if (err != 0) {
         MXUserDumpAndPanic(&lock->header, "%s: Internal error (%d)\n", "MXUser_ReleaseRWLock",
                            err);
      }
   } else {
      MXRecLockRelease(&lock->recursiveLock);
   }
   *state = kRWUnlocked;
}

// Answers for the calling thread only. A thread with a read hold gets true for MXUSER_RW_FOR_READ
// and MXUSER_RW_LOCKED, false for MXUSER_RW_FOR_WRITE; an unknown query panics.
bool MXUser_IsCurThreadHoldingRWLock(MXUserRWLock *lock, int query)
{
   const uint32_t state = *MXUserPerThreadValue(lock->holderTable);
   switch (query) {
   case MXUSER_RW_FOR_READ:
      return state == kRWReadLocked;
   case MXUSER_RW_FOR_WRITE:
      return state == kRWWriteLocked;
   case MXUSER_RW_LOCKED:
      return state != kRWUnlocked;
   default:
      Panic("%s: unknown query type %d\n", "MXUser_IsCurThreadHoldingRWLock", query);
   }
}

MXUserRWLock *MXUser_CreateSingletonRWLockInt(MXUserRWLock **slot, const char *name, MX_Rank rank)
{
   // Taken outside the lambda, where the return address would point into the singleton helper
   // instead of the caller. It goes into the default name when no name is given.
   const void *caller = __builtin_return_address(0);
   return MXUserCreateSingleton(
       slot, [&] { return createRWLock(name, rank, caller); },
       [](MXUserRWLock *lock) { MXUser_DestroyRWLock(lock); });
}

} // extern "C"
