// Rank locks: they block nobody and only count each thread's acquisitions.

#include "ulInt.h"

#include "hashTable.h"
#include "log.h"
#include "util.h"

#include <cstdlib>

// Counts acquisitions twice, once over all threads in holderCount and once per thread in
// holderTable, and never makes a thread wait. Acquire raises both and release lowers both, so
// holderCount is the sum of the per-thread counts: two acquisitions by one thread and one by
// another give 3, 2 and 1. Release checks the caller's own count, while destruction requires the
// total to be zero.
struct MXUserRankLock {
   MXUserHeader header;
   std::atomic<int32_t> holderCount;
   HashTable *holderTable;
};

namespace {

void dumpRankLock(MXUserHeader *header)
{
   auto *lock = reinterpret_cast<MXUserRankLock *>(header);
   Warning("%s: Rank lock @ 0x%p\n", "MXUserDumpRankLock", static_cast<void *>(lock));
   MXUserDumpHeaderLines(header);
   Warning("\tholderCount %d\n", lock->holderCount.load());
   // This is the count of the thread that runs the dump, which gets a zero entry if it had none.
   Warning("\tmyCount %d\n", static_cast<int>(*MXUserPerThreadValue(lock->holderTable)));
}

} // namespace

extern "C" {

MXUserRankLock *MXUser_CreateRankLock(const char *name, MX_Rank rank)
{
   auto *lock = static_cast<MXUserRankLock *>(Util_SafeCalloc(1, sizeof(MXUserRankLock)));
   MXUserInitHeader(&lock->header, name, "Rank-", __builtin_return_address(0), MXUSER_TYPE_RANK,
                    rank, dumpRankLock);
   lock->holderTable = MXUserCreatePerThreadTable();
   MXUserAddToList(&lock->header);
   return lock;
}

// Accepts null. Otherwise a hold left by any thread panics before the lock is dismantled.
void MXUser_DestroyRankLock(MXUserRankLock *lock)
{
   if (lock == nullptr) {
      return;
   }
   if (lock->holderCount.load() != 0) {
      MXUserDumpAndPanic(&lock->header, "%s: Destroy on an acquired rank lock\n",
                         "MXUser_DestroyRankLock");
   }
   lock->header.signature = 0;
   MXUserRemoveFromList(&lock->header);
   HashTable_FreeUnsafe(lock->holderTable);
   free(lock->header.name);
   free(lock);
}

void MXUser_AcquireRankLock(MXUserRankLock *lock)
{
   uint32_t *count = MXUserPerThreadValue(lock->holderTable);
   lock->holderCount.fetch_add(1);
   ++*count;
}

void MXUser_ReleaseRankLock(MXUserRankLock *lock)
{
   uint32_t *count = MXUserPerThreadValue(lock->holderTable);
   // The thread's own count decides, even if others hold the lock. The message tells the cases
   // apart: "acquired" when the total is nonzero, "unacquired" when nobody holds it.
   if (*count == 0) {
      MXUserDumpAndPanic(&lock->header, "%s: Non-owner release of an %s rank lock\n",
                         "MXUser_ReleaseRankLock",
                         lock->holderCount.load() != 0 ? "acquired" : "unacquired");
   }
   lock->holderCount.fetch_sub(1);
   --*count;
}

} // extern "C"
