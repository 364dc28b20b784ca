// Recursive locks: reference counted, optionally bound to an external lock through the hooks.

#include "ulInt.h"

#include "log.h"
#include "str.h"
#include "util.h"

#include <cstdlib>

// Provides a re-entrant lock that either runs on its own counted lock or forwards to an external
// mutex; a non-null vmmLock selects the external one in acquire, try, release and the holder
// query. Both kinds start with one reference, and the call that drops the last one frees the
// object. A bound lock never enters the process-wide list and never initialises recursiveLock, so
// teardown skips those steps for it.
struct MXUserRecLock {
   MXUserHeader header;
   MXRecLock recursiveLock;
   void *acquisitionStats; // statistics are off: always null
   void *heldStats;
   std::atomic<uint32_t> refCount;
   struct MX_MutexRec *vmmLock;
};

namespace {

void dumpRecLock(MXUserHeader *header)
{
   auto *lock = reinterpret_cast<MXUserRecLock *>(header);
   Warning("%s: Recursive lock @ %p\n", "MXUserDumpRecLock", static_cast<void *>(lock));
   MXUserDumpHeaderLines(header);
   Warning("\treference count %u\n", lock->refCount.load());
   // The internal count and owner say nothing about a bound lock, so the external mutex's address
   // is printed instead.
   if (lock->vmmLock != nullptr) {
      Warning("\tvmmLock %p\n", static_cast<void *>(lock->vmmLock));
   } else {
      Warning("\tlock count %d\n", MXRecLockCount(&lock->recursiveLock));
      Warning("\taddress of owner data %p\n", static_cast<void *>(&lock->recursiveLock.owner));
   }
}

MXUserRecLock *createRecLock(const char *name, MX_Rank rank, const void *caller)
{
   auto *lock = static_cast<MXUserRecLock *>(Util_SafeCalloc(1, sizeof(MXUserRecLock)));
   if (!MXRecLockInit(&lock->recursiveLock)) {
      Panic("%s: native lock initialization routine failed\n", "MXUser_CreateRecLock");
   }
   // The reference count and vmmLock are set before the lock is listed, because the dump reads
   // both.
   lock->refCount.store(1);
   lock->vmmLock = nullptr;
   MXUserInitHeader(&lock->header, name, "R-", caller, MXUSER_TYPE_REC, rank, dumpRecLock);
   MXUserAddToList(&lock->header);
   return lock;
}

// Drops one reference and tears the lock down on the last. After a create and one
// MXUser_IncRefRecLock the count is 2: the first drop sees 2 and returns, the second sees 1 and
// goes on.
void condDestroyRecLock(MXUserRecLock *lock)
{
   if (lock->refCount.fetch_sub(1) != 1) {
      return;
   }
   if (lock->vmmLock == nullptr) {
      // Looks at the count and not the owner, so a hold by the calling thread stops the
      // destruction too.
      if (MXRecLockCount(&lock->recursiveLock) > 0) {
         MXUserDumpAndPanic(&lock->header, "%s: Destroy of an acquired recursive lock\n",
                            "MXUserCondDestroyRecLock");
      }
      MXRecLockDestroy(&lock->recursiveLock);
      MXUserRemoveFromList(&lock->header);
   }
   lock->header.signature = 0;
   free(lock->header.name);
   free(lock);
}

} // namespace

extern "C" {

MXUserRecLock *MXUser_CreateRecLock(const char *name, MX_Rank rank)
{
   return createRecLock(name, rank, __builtin_return_address(0));
}

// Releases the creator's reference, so the lock lives on while others remain. Unlike
// MXUser_DecRefRecLock it accepts null.
void MXUser_DestroyRecLock(MXUserRecLock *lock)
{
   if (lock != nullptr) {
      condDestroyRecLock(lock);
   }
}

void MXUser_DecRefRecLock(MXUserRecLock *lock)
{
   condDestroyRecLock(lock);
}

// The caller must already own a reference; otherwise the last drop could free the lock at the same
// moment.
void MXUser_IncRefRecLock(MXUserRecLock *lock)
{
   lock->refCount.fetch_add(1);
}

void MXUser_AcquireRecLock(MXUserRecLock *lock)
{
   if (lock->vmmLock != nullptr) {
      // The hook needs no null check, as MXUser_BindMXMutexRec creates no bound lock until all
      // five hooks are set.
      MXUserMX_LockRec(lock->vmmLock);
   } else {
      MXRecLockAcquire(&lock->recursiveLock);
   }
}

void MXUser_ReleaseRecLock(MXUserRecLock *lock)
{
   if (lock->vmmLock != nullptr) {
      MXUserMX_UnlockRec(lock->vmmLock);
      return;
   }
   // Releasing a lock one does not hold would corrupt its count and unlock another thread's
   // mutex; stop instead.
   if (!MXRecLockIsOwner(&lock->recursiveLock)) {
      MXUserDumpAndPanic(&lock->header, "%s: Non-owner release of a recursive lock\n",
                         "MXUser_ReleaseRecLock");
   }
   MXRecLockRelease(&lock->recursiveLock);
}

// Does not wait. On an unbound lock the owner always succeeds and goes one level deeper, which
// needs its own release.
bool MXUser_TryAcquireRecLock(MXUserRecLock *lock)
{
   if (lock->vmmLock != nullptr) {
      return MXUserMX_TryLockRec(lock->vmmLock);
   }
   return MXRecLockTryAcquire(&lock->recursiveLock);
}

bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock)
{
   if (lock->vmmLock != nullptr) {
      return MXUserMX_IsLockedByCurThreadRec(lock->vmmLock);
   }
   return MXRecLockIsOwner(&lock->recursiveLock);
}

MXUserRecLock *MXUser_CreateSingletonRecLockInt(MXUserRecLock **slot, const char *name,
                                                MX_Rank rank)
{
   // Read here because inside the lambda it would give the helper's address, and default names are
   // built from it.
   const void *caller = __builtin_return_address(0);
   return MXUserCreateSingleton(
       slot, [&] { return createRecLock(name, rank, caller); },
       [](MXUserRecLock *lock) { MXUser_DestroyRecLock(lock); });
}

// Wraps an external mutex in a new object with one reference. Returns null while any hook is
// missing, so callers must check. The mutex stays the property of its owner: dropping the last
// reference frees only the wrapper.
MXUserRecLock *MXUser_BindMXMutexRec(struct MX_MutexRec *mutex, MX_Rank rank)
{
   if (MXUserMX_LockRec == nullptr || MXUserMX_UnlockRec == nullptr ||
       MXUserMX_TryLockRec == nullptr || MXUserMX_IsLockedByCurThreadRec == nullptr ||
       MXUserMX_NameRec == nullptr) {
      return nullptr;
   }
   auto *lock = static_cast<MXUserRecLock *>(Util_SafeCalloc(1, sizeof(MXUserRecLock)));
   const char *externalName = MXUserMX_NameRec(mutex);
   // Either branch yields an allocated string, which teardown frees. An external name "foo"
   // becomes "foo *"; without one the mutex address is used.
   lock->header.name = externalName != nullptr
                           ? Str_SafeAsprintf(nullptr, "%s *", externalName)
                           : Str_SafeAsprintf(nullptr, "MX_%p", static_cast<void *>(mutex));
   // The header is filled by hand, leaving dumpFunc null from the zeroed allocation.
   lock->header.signature = MXUserGetSignature(MXUSER_TYPE_REC);
   lock->header.rank = rank;
   lock->header.serialNumber = MXUserAllocSerialNumber();
   lock->refCount.store(1);
   lock->vmmLock = mutex;
   return lock;
}

// Null means that the lock is not bound.
struct MX_MutexRec *MXUser_GetRecLockVmm(const MXUserRecLock *lock)
{
   return lock->vmmLock;
}

MX_Rank MXUser_GetRecLockRank(const MXUserRecLock *lock)
{
   return lock->header.rank;
}

// Calls the dump directly, so it also works for bound locks, whose header has no dump function.
void MXUser_DumpRecLock(MXUserRecLock *lock)
{
   dumpRecLock(&lock->header);
}

// This and the four functions after it ignore their arguments and return false, since no
// statistics are kept.
bool MXUser_EnableStatsRecLock(MXUserRecLock *, bool, bool)
{
   return false;
}
bool MXUser_DisableStatsRecLock(MXUserRecLock *)
{
   return false;
}
bool MXUser_SetContentionRatioFloorRecLock(MXUserRecLock *, double)
{
   return false;
}
bool MXUser_SetContentionCountFloorRecLock(MXUserRecLock *, uint64_t)
{
   return false;
}
bool MXUser_SetContentionDurationFloorRecLock(MXUserRecLock *, uint64_t)
{
   return false;
}

// The condition variable is tied to the internal counted lock, with the header passed along for
// the shared steps.
MXUserCondVar *MXUser_CreateCondVarRecLock(MXUserRecLock *lock)
{
   return MXUserCreateCondVar(&lock->header, &lock->recursiveLock);
}

void MXUser_WaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar)
{
   MXUserWaitCondVar(&lock->header, &lock->recursiveLock, condVar, kMXUserWaitForever);
}

// A waitTimeMsec of 0xFFFFFFFF equals kMXUserWaitForever, which makes the call identical to
// MXUser_WaitCondVarRecLock.
void MXUser_TimedWaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar,
                                    uint32_t waitTimeMsec)
{
   MXUserWaitCondVar(&lock->header, &lock->recursiveLock, condVar, waitTimeMsec);
}

} // extern "C"
