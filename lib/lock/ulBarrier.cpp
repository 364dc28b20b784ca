// Reusable barriers: two alternating contexts so that a thread re-entering at once waits for the
// next generation while the last one is still leaving.

#include "ulInt.h"

#include "log.h"
#include "util.h"

#include <cstdlib>
#include <initializer_list>

namespace {

// Makes a fixed number of threads wait for one another, again and again. MXUser_EnterBarrier
// counts a thread into the current context; the last arrival switches to the other context and
// wakes the sleepers, which then count themselves out. One exclusive lock guards both contexts,
// and each has its own condition variable, so a wake-up reaches just its own generation.
struct BarrierContext {
   uint32_t count; // threads inside
   MXUserCondVar *condVar;
};

} // namespace

struct MXUserBarrier {
   // Must stay the first member: dumpBarrier casts the header pointer back to the barrier.
   MXUserHeader header;
   MXUserExclLock *lock;
   uint32_t configCount;
   uint32_t curContext; // guarded by lock
   BarrierContext contexts[2];
};

namespace {

void dumpBarrier(MXUserHeader *header)
{
   auto *barrier = reinterpret_cast<MXUserBarrier *>(header);
   Warning("%s: Barrier @ 0x%p\n", "MXUserDumpBarrier", static_cast<void *>(barrier));
   MXUserDumpHeaderLines(header);
   Warning("\tlock 0x%p\n", static_cast<void *>(barrier->lock));
   Warning("\tconfigured count %u\n", barrier->configCount);
   const uint32_t cur = barrier->curContext;
   Warning("\tcurrent context %u\n", cur);
   // The current context is printed first; since the index is 0 or 1, 1 - cur names the other.
   for (uint32_t i : {cur, 1 - cur}) {
      Warning("\tcontext[%u] count %u\n", i, barrier->contexts[i].count);
      Warning("\tcontext[%u] condVar 0x%p\n", i,
              static_cast<void *>(&barrier->contexts[i].condVar));
   }
}

MXUserBarrier *createBarrier(const char *name, MX_Rank rank, uint32_t count, const void *caller)
{
   auto *barrier = static_cast<MXUserBarrier *>(Util_SafeCalloc(1, sizeof(MXUserBarrier)));
   MXUserInitHeader(&barrier->header, name, "Barrier-", caller, MXUSER_TYPE_BARRIER, rank,
                    dumpBarrier);
   // Uses the header's name, so it follows MXUserInitHeader and also gets the generated name when
   // the caller gave none.
   barrier->lock = MXUser_CreateExclLock(barrier->header.name, rank);
   barrier->contexts[0].condVar = MXUser_CreateCondVarExclLock(barrier->lock);
   barrier->contexts[1].condVar = MXUser_CreateCondVarExclLock(barrier->lock);
   barrier->configCount = count;
   barrier->curContext = 0;
   // Linked last, so that a list walk finds the lock and condition variables in place.
   MXUserAddToList(&barrier->header);
   return barrier;
}

} // namespace

extern "C" {

MXUserBarrier *MXUser_CreateBarrier(const char *name, MX_Rank rank, uint32_t count)
{
   return createBarrier(name, rank, count, __builtin_return_address(0));
}

void MXUser_DestroyBarrier(MXUserBarrier *barrier)
{
   if (barrier == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(barrier->lock);
   // Both contexts count, because threads still leaving the previous generation are held in the
   // one that is no longer current.
   const bool inUse = barrier->contexts[0].count != 0 || barrier->contexts[1].count != 0;
   MXUser_ReleaseExclLock(barrier->lock);
   if (inUse) {
      MXUserDumpAndPanic(&barrier->header, "%s: Attempted destroy on barrier while in use\n",
                         "MXUser_DestroyBarrier");
   }
   barrier->header.signature = 0;
   MXUserRemoveFromList(&barrier->header);
   // The condition variables point into the lock, so they go before it.
   MXUser_DestroyCondVar(barrier->contexts[0].condVar);
   MXUser_DestroyCondVar(barrier->contexts[1].condVar);
   MXUser_DestroyExclLock(barrier->lock);
   free(barrier->header.name);
   free(barrier);
}

// With a configured count of 3, two threads raise the count to 1 and 2 and sleep; the third makes
// it 3, flips the context from 0 to 1 and broadcasts, and the count falls back to 0 as they leave.
// With a count of 1 the caller passes at once.
void MXUser_EnterBarrier(MXUserBarrier *barrier)
{
   MXUser_AcquireExclLock(barrier->lock);
   const uint32_t context = barrier->curContext;
   BarrierContext &ctx = barrier->contexts[context];
   ctx.count++;
   if (ctx.count == barrier->configCount) {
      barrier->curContext = 1 - context;
      MXUser_BroadcastCondVar(ctx.condVar);
   } else {
      // Tests the context and not the count, which drops as others leave. The loop also absorbs
      // spurious wake-ups.
      while (barrier->curContext == context) {
         MXUser_WaitCondVarExclLock(barrier->lock, ctx.condVar);
      }
   }
   ctx.count--;
   MXUser_ReleaseExclLock(barrier->lock);
}

MXUserBarrier *MXUser_CreateSingletonBarrier(MXUserBarrier **slot, const char *name, MX_Rank rank,
                                             uint32_t count)
{
   // Taken here because inside the lambda it would give an address within the singleton code.
   const void *caller = __builtin_return_address(0);
   return MXUserCreateSingleton(
       slot, [&] { return createBarrier(name, rank, count, caller); },
       [](MXUserBarrier *barrier) { MXUser_DestroyBarrier(barrier); });
}

} // extern "C"
