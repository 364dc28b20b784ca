// Process-wide state of the lock family: signature salt, serial numbers, the object list, the
// hooks, the in-panic flag and the dump-and-panic path.

#include "ulInt.h"

#include "log.h"
#include "panic.h"
#include "str.h"
#include "util.h"

#include <cstdarg>
#include <cstdlib>
#include <ctime>

// Holds the process-wide state that the lock types share and the routines they use to register and
// report themselves. A create function fills its header with MXUserInitHeader and links it into a
// circular list with MXUserAddToList; the matching destroy function unlinks it. MXUserTryWalkList
// visits that list, while MXUserDumpAndPanic prints one object through its own dump function and
// then panics. The list lock is made on first use, and the hook pointers stay null until
// MXUserInstallMxHooks stores a set.
MXUserMXLockHook MXUserMX_LockRec;
MXUserMXLockHook MXUserMX_UnlockRec;
MXUserMXTryLockHook MXUserMX_TryLockRec;
MXUserMXIsLockedHook MXUserMX_IsLockedByCurThreadRec;
MXUserMXNameHook MXUserMX_NameRec;

namespace {

std::atomic<uint32_t> gSalt{0};
std::atomic<uint64_t> gSerialCounter{1};

std::atomic<MXRecLock *> gListLock{nullptr};
MXUserHeader *gListHead; // guarded by gListLock

MXUserLockListHook gLockListHook;
MXUserRankHook gRankHook;
MXUserSetInPanicHook gSetInPanicHook;
MXUserInPanicHook gInPanicHook;

std::atomic<bool> gInPanic{false};
int gDumpAndPanicCount; // a plain counter: only the dying paths touch it

} // namespace

// The native mutex gets default attributes, so nesting depends on count and owner. On false
// neither field has been set and there is nothing to destroy.
bool MXRecLockInit(MXRecLock *lock)
{
   if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
      return false;
   }
   lock->count.store(0, std::memory_order_relaxed);
   lock->owner.store(kMXNoOwner, std::memory_order_relaxed);
   return true;
}

void MXRecLockDestroy(MXRecLock *lock)
{
   pthread_mutex_destroy(&lock->mutex);
}

// Puts the type in the top four bits and the salt in the rest: type 2 with salt 0x65A1B2C3 gives
// 0x25A1B2C3.
uint32_t MXUserGetSignature(MXUserObjectType type)
{
   uint32_t salt = gSalt.load(std::memory_order_relaxed);
   if (salt == 0) {
      uint32_t now = static_cast<uint32_t>(time(nullptr));
      uint32_t expected = 0;
      // Zero marks an unset salt, so a clock value of 0 becomes 1. If two threads race, the
      // exchange keeps the first value and the reload below gives both the same salt.
      gSalt.compare_exchange_strong(expected, now == 0 ? 1 : now);
      salt = gSalt.load(std::memory_order_relaxed);
   }
   return (static_cast<uint32_t>(type) << 28) | (salt & 0x0FFFFFFFu);
}

uint64_t MXUserAllocSerialNumber(void)
{
   const uint64_t value = gSerialCounter.fetch_add(1);
   // Numbering starts at 1, so 0 can come up only after the 64-bit counter has wrapped.
   if (value == 0) {
      Panic("%s: too many locks!\n", "MXUserAllocSerialNumber");
   }
   return value;
}

// Creates the lock without holding any other: each racing thread builds one, and the
// compare-exchange publishes a single winner. Returns null if native initialization fails and no
// other thread has published a lock.
MXRecLock *MXUserInternalSingleton(std::atomic<MXRecLock *> *slot)
{
   MXRecLock *lock = slot->load(std::memory_order_acquire);
   if (lock != nullptr) {
      return lock;
   }
   auto *created = static_cast<MXRecLock *>(Util_SafeCalloc(1, sizeof(MXRecLock)));
   if (!MXRecLockInit(created)) {
      free(created);
      return slot->load(std::memory_order_acquire);
   }
   if (slot->compare_exchange_strong(lock, created, std::memory_order_acq_rel)) {
      return created;
   }
   MXRecLockDestroy(created);
   free(created);
   // The failed exchange stored the winner's pointer in lock, so the loser returns the published
   // one.
   return lock;
}

void MXUserAddToList(MXUserHeader *header)
{
   MXRecLock *listLock = MXUserInternalSingleton(&gListLock);
   if (listLock == nullptr) {
      return;
   }
   MXRecLockAcquire(listLock);
   if (gListHead == nullptr) {
      header->item.prev = header;
      header->item.next = header;
      gListHead = header;
   } else {
      // The head's prev is the tail, so appending needs no walk and keeps creation order.
      MXUserHeader *tail = gListHead->item.prev;
      header->item.prev = tail;
      header->item.next = gListHead;
      tail->item.next = header;
      gListHead->item.prev = header;
   }
   MXRecLockRelease(listLock);
}

void MXUserRemoveFromList(MXUserHeader *header)
{
   MXRecLock *listLock = MXUserInternalSingleton(&gListLock);
   if (listLock == nullptr) {
      return;
   }
   MXRecLockAcquire(listLock);
   // An element that is its own neighbour is the last one, so the list becomes empty.
   if (header->item.next == header) {
      gListHead = nullptr;
   } else {
      header->item.prev->item.next = header->item.next;
      header->item.next->item.prev = header->item.prev;
      if (gListHead == header) {
         gListHead = header->item.next;
      }
   }
   header->item.prev = nullptr;
   header->item.next = nullptr;
   MXRecLockRelease(listLock);
}

void MXUserInitHeader(MXUserHeader *header, const char *name, const char *defaultPrefix,
                      const void *caller, MXUserObjectType type, MX_Rank rank,
                      void (*dumpFunc)(MXUserHeader *header))
{
   // Both branches yield a heap string that the header owns and the destroy functions free.
   // Without a name, the prefix and the caller's address identify the creation site.
   header->name = name != nullptr ? Util_SafeStrdup(name)
                                  : Str_SafeAsprintf(nullptr, "%s%p", defaultPrefix, caller);
   header->signature = MXUserGetSignature(type);
   header->rank = rank;
   header->dumpFunc = dumpFunc;
   header->statsFunc = nullptr;
   header->serialNumber = MXUserAllocSerialNumber();
}

void MXUserDumpHeaderLines(const MXUserHeader *header)
{
   Warning("\tsignature 0x%X\n", header->signature);
   Warning("\tname %s\n", header->name);
   Warning("\trank 0x%X\n", header->rank);
   Warning("\tserial number %lu\n", static_cast<unsigned long>(header->serialNumber));
}

// Callers have no recovery path after this call. The first five calls leave the in-panic flag
// alone; the sixth sets it before dumping.
void MXUserDumpAndPanic(MXUserHeader *header, const char *fmt, ...)
{
   if (++gDumpAndPanicCount > 5) {
      MXUser_SetInPanic();
   }
   if (header->dumpFunc != nullptr) {
      header->dumpFunc(header);
   }
   va_list args;
   va_start(args, fmt);
   char *message = Str_SafeVasprintf(nullptr, fmt, args);
   va_end(args);
   Panic("%s", message);
}

extern "C" {

void MXUserInstallMxHooks(MXUserLockListHook lockListHook, MXUserRankHook rankHook,
                          MXUserMXLockHook lockHook, MXUserMXLockHook unlockHook,
                          MXUserMXTryLockHook tryLockHook, MXUserMXIsLockedHook isLockedHook,
                          MXUserMXNameHook nameHook, MXUserSetInPanicHook setInPanicHook,
                          MXUserInPanicHook inPanicHook)
{
   // The first set wins as a whole: one non-null hook already in place makes the call a no-op, so
   // sets are not mixed. The pointers are plain variables, so install them before other threads
   // use them.
   if (gLockListHook != nullptr || gRankHook != nullptr || MXUserMX_LockRec != nullptr ||
       MXUserMX_UnlockRec != nullptr || MXUserMX_TryLockRec != nullptr ||
       MXUserMX_IsLockedByCurThreadRec != nullptr || MXUserMX_NameRec != nullptr ||
       gSetInPanicHook != nullptr || gInPanicHook != nullptr) {
      return;
   }
   gLockListHook = lockListHook;
   gRankHook = rankHook;
   MXUserMX_LockRec = lockHook;
   MXUserMX_UnlockRec = unlockHook;
   MXUserMX_TryLockRec = tryLockHook;
   MXUserMX_IsLockedByCurThreadRec = isLockedHook;
   MXUserMX_NameRec = nameHook;
   gSetInPanicHook = setInPanicHook;
   gInPanicHook = inPanicHook;
}

void MXUser_SetInPanic(void)
{
   // Set before the hook runs, so a hook that asks MXUser_InPanic already gets true.
   gInPanic.store(true);
   if (gSetInPanicHook != nullptr) {
      gSetInPanicHook();
   }
}

bool MXUser_InPanic(void)
{
   if (gInPanic.load()) {
      return true;
   }
   return gInPanicHook != nullptr && gInPanicHook();
}

} // extern "C"

// Neither waits for the list lock nor creates it; on false, no callback has run. Both callbacks
// run under the lock, and done is called even for an empty list.
bool MXUserTryWalkList(void (*visit)(MXUserHeader *header, void *data),
                       void (*done)(void *data), void *data)
{
   MXRecLock *listLock = gListLock.load(std::memory_order_acquire);
   if (listLock == nullptr || !MXRecLockTryAcquire(listLock)) {
      return false;
   }
   if (gListHead != nullptr) {
      MXUserHeader *header = gListHead;
      do {
         visit(header, data);
         // Read after visit returns, so visit must not unlink or free the header it is given.
         header = header->item.next;
      } while (header != gListHead);
   }
   if (done != nullptr) {
      done(data);
   }
   MXRecLockRelease(listLock);
   return true;
}
