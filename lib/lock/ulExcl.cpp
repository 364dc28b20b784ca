// Exclusive locks: a counted native lock without references or binding.

#include "ulInt.h"

#include "log.h"
#include "util.h"

#include <cstdlib>

// Wraps a recursive lock in a named, listed object that one thread at a time can hold. Acquire,
// try and release pass through to the inner lock, with an ownership check before release. The
// condition variable functions hand the same inner lock to the shared wait code, and the
// statistics functions do nothing but report false.
struct MXUserExclLock {
   // Has to come first, since dumpExclLock turns a header pointer into the lock by a cast.
   MXUserHeader header;
   MXRecLock recursiveLock;
   void *acquisitionStats; // statistics are off: always null
   void *heldStats;
};

namespace {

void dumpExclLock(MXUserHeader *header)
{
   auto *lock = reinterpret_cast<MXUserExclLock *>(header);
   Warning("%s: Exclusive lock @ %p\n", "MXUserDumpExclLock", static_cast<void *>(lock));
   MXUserDumpHeaderLines(header);
   Warning("\tlock count %d\n", MXRecLockCount(&lock->recursiveLock));
   Warning("\taddress of owner data %p\n", static_cast<void *>(&lock->recursiveLock.owner));
}

MXUserExclLock *createExclLock(const char *name, MX_Rank rank, const void *caller)
{
   auto *lock = static_cast<MXUserExclLock *>(Util_SafeCalloc(1, sizeof(MXUserExclLock)));
   // Done before the header is set up, so a failure panics directly instead of dumping a
   // half-built object.
   if (!MXRecLockInit(&lock->recursiveLock)) {
      Panic("%s: native lock initialization routine failed\n", "MXUser_CreateExclLock");
   }
   MXUserInitHeader(&lock->header, name, "X-", caller, MXUSER_TYPE_EXCL, rank, dumpExclLock);
   // From here on a list walk can reach the lock, so all fields it dumps are already set.
   MXUserAddToList(&lock->header);
   return lock;
}

} // namespace

extern "C" {

MXUserExclLock *MXUser_CreateExclLock(const char *name, MX_Rank rank)
{
   return createExclLock(name, rank, __builtin_return_address(0));
}

void MXUser_DestroyExclLock(MXUserExclLock *lock)
{
   if (lock == nullptr) {
      return;
   }
   // Tests the count and not the owner, so a hold by any thread, the caller included, stops the
   // destruction.
   if (MXRecLockCount(&lock->recursiveLock) > 0) {
      MXUserDumpAndPanic(&lock->header, "%s: Destroy of an acquired exclusive lock\n",
                         "MXUser_DestroyExclLock");
   }
   MXRecLockDestroy(&lock->recursiveLock);
   MXUserRemoveFromList(&lock->header);
   lock->header.signature = 0;
   free(lock->header.name);
   free(lock);
}

// The owner may acquire again; each acquire then needs its own release before other threads can
// enter.
void MXUser_AcquireExclLock(MXUserExclLock *lock)
{
   MXRecLockAcquire(&lock->recursiveLock);
}

void MXUser_ReleaseExclLock(MXUserExclLock *lock)
{
   // Releasing a lock one does not hold would corrupt its count and unlock another thread's
   // mutex; stop instead.
   if (!MXRecLockIsOwner(&lock->recursiveLock)) {
      MXUserDumpAndPanic(&lock->header, "%s: Non-owner release of an exclusive lock\n",
                         "MXUser_ReleaseExclLock");
   }
   MXRecLockRelease(&lock->recursiveLock);
}

// Returns false instead of waiting when the lock cannot be had; the caller must release only after
// true.
bool MXUser_TryAcquireExclLock(MXUserExclLock *lock)
{
   return MXRecLockTryAcquire(&lock->recursiveLock);
}

// Answers for the calling thread alone: false can also mean that another thread holds the lock.
bool MXUser_IsCurThreadHoldingExclLock(MXUserExclLock *lock)
{
   return MXRecLockIsOwner(&lock->recursiveLock);
}

MXUserExclLock *MXUser_CreateSingletonExclLockInt(MXUserExclLock **slot, const char *name,
                                                  MX_Rank rank)
{
   // Captured outside the lambda so that an unnamed lock is labelled with the address of this
   // function's caller.
   const void *caller = __builtin_return_address(0);
   return MXUserCreateSingleton(
       slot, [&] { return createExclLock(name, rank, caller); },
       [](MXUserExclLock *lock) { MXUser_DestroyExclLock(lock); });
}

// Statistics are not kept, so this and the four functions after it ignore their arguments and
// return false to say that nothing was changed.
bool MXUser_EnableStatsExclLock(MXUserExclLock *, bool, bool)
{
   return false;
}
bool MXUser_DisableStatsExclLock(MXUserExclLock *)
{
   return false;
}
bool MXUser_SetContentionRatioFloorExclLock(MXUserExclLock *, double)
{
   return false;
}
bool MXUser_SetContentionCountFloorExclLock(MXUserExclLock *, uint64_t)
{
   return false;
}
bool MXUser_SetContentionDurationFloorExclLock(MXUserExclLock *, uint64_t)
{
   return false;
}

// The result keeps pointers to this lock's header and inner lock, so destroy it before the lock,
// as the barrier code does.
MXUserCondVar *MXUser_CreateCondVarExclLock(MXUserExclLock *lock)
{
   return MXUserCreateCondVar(&lock->header, &lock->recursiveLock);
}

// Gives up every level the caller holds, not just one, and restores them before returning. Data
// guarded by an outer acquire may therefore have changed.
void MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar)
{
   MXUserWaitCondVar(&lock->header, &lock->recursiveLock, condVar, kMXUserWaitForever);
}

// The time is relative, in milliseconds; passing kMXUserWaitForever makes it the untimed wait. A
// timeout returns normally with the lock held again, so callers that care must check the clock or
// their condition.
void MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar,
                                     uint32_t waitTimeMsec)
{
   MXUserWaitCondVar(&lock->header, &lock->recursiveLock, condVar, waitTimeMsec);
}

} // extern "C"
