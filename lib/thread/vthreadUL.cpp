// The thread layer's table of enrolled threads, its process-wide settings, destroying and ending
// threads, priority limits and the stack-address test.

#include "vthreadInt.h"

#include "hashTable.h"
#include "log.h"
#include "msg.h"
#include "userlock.h"
#include "util.h"
#include "vlkAssert.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

namespace {

constexpr uint32_t kTableBuckets = 1024;
constexpr MX_Rank kTableLockRank = 0xff000000;

struct Settings {
   std::atomic<bool> initialized{false};
   char *mainName = nullptr;
   bool limitsSet = false;
   int32_t minPriority = 0;
   int32_t maxPriority = 0;
   size_t defaultStackSize = 0;
   std::atomic<int64_t> totalStack{0};
   void (*childHook)(void) = nullptr;
   HashTable *table = nullptr;
   MXUserRecLock *lock = nullptr;
};
Settings gVThread;

struct StackBounds {
   bool known = false;
   uintptr_t lowest = 0;
   uintptr_t end = 0;
};
thread_local StackBounds tStack;

// Runs fn with the table locked; the table exists only after VThread_Init.
template <typename Fn> auto WithTable(Fn fn)
{
   MXUser_AcquireRecLock(gVThread.lock);
   auto result = fn(gVThread.table);
   MXUser_ReleaseRecLock(gVThread.lock);
   return result;
}

int LogOne(const void *, void *value, void *)
{
   const auto *rec = static_cast<const VThreadRecord *>(value);
   Log("VTHREAD   name=%s VThreadID=%lu\n", rec->name, static_cast<unsigned long>(rec->id));
   return 0;
}

} // namespace

void VThread_Init(const char *name)
{
   bool expected = false;
   if (!gVThread.initialized.compare_exchange_strong(expected, true)) {
      return;
   }
   gVThread.lock = MXUser_CreateRecLock("vThreadHash", kTableLockRank);
   gVThread.table = HashTable_Alloc(kTableBuckets, HashKeyInteger, nullptr);
   VThreadBase_SetName(name);
   gVThread.mainName = Util_SafeStrdup(VThreadBase_CurName());
   VThreadHostInitThread(nullptr);
}

const char *VThreadGetMainThreadName(void)
{
   return gVThread.mainName;
}

void VThreadEnroll(VThreadRecord *rec)
{
   if (gVThread.table == nullptr) {
      free(rec); // a thread started before VThread_Init is not tracked
      return;
   }
   WithTable([rec](HashTable *table) {
      return HashTable_ReplaceOrInsert(table, reinterpret_cast<const void *>(rec->id), rec);
   });
}

void VThread_DestroyThread(VThreadID id)
{
   if (gVThread.table == nullptr) {
      return;
   }
   void *value = nullptr;
   if (!WithTable([id, &value](HashTable *table) {
          return HashTable_Lookup(table, reinterpret_cast<const void *>(id), &value);
       })) {
      return;
   }
   WithTable([id](HashTable *table) {
      return HashTable_Delete(table, reinterpret_cast<const void *>(id));
   });
   auto *rec = static_cast<VThreadRecord *>(value);
   if (id != VThreadBase_CurID()) {
      VThreadHostWaitThread(rec);
   } else {
      VThreadHostDestroyThread(rec);
   }
   free(rec);
}

void VThread_ExitThread(bool clean)
{
   const bool mayEnd = clean && gVThread.initialized.load();
   Msg_ExitThread();
   uint32_t others = 0;
   if (gVThread.table != nullptr) {
      const VThreadID self = VThreadBase_CurID();
      others = WithTable([self](HashTable *table) {
         void *unused;
         size_t n = HashTable_GetNumElements(table);
         if (HashTable_Lookup(table, reinterpret_cast<const void *>(self), &unused)) {
            n--;
         }
         return static_cast<uint32_t>(n);
      });
   }
   VThreadHostExitThread(others, mayEnd);
}

void VThread_SetPriorityLimits(int32_t minimum, int32_t maximum)
{
   gVThread.minPriority = minimum;
   gVThread.maxPriority = maximum;
   gVThread.limitsSet = true;
}

bool VThread_SetThreadPriority(int32_t priority)
{
   if (gVThread.limitsSet) {
      if (priority < gVThread.minPriority) {
         priority = gVThread.minPriority;
      }
      if (priority > gVThread.maxPriority) {
         priority = gVThread.maxPriority;
      }
   }
   return VThreadHostSetThreadPriority(priority);
}

void VThread_SetChildHook(void (*hook)(void))
{
   gVThread.childHook = hook;
}

void VThreadRunChildHook(void)
{
   if (gVThread.childHook != nullptr) {
      gVThread.childHook();
   }
}

void VThread_SetDefaultStackSize(size_t bytes)
{
   gVThread.defaultStackSize = bytes;
}

size_t VThreadDefaultStackSize(void)
{
   return gVThread.defaultStackSize;
}

void VThreadAddStackSize(int64_t delta)
{
   gVThread.totalStack.fetch_add(delta);
}

int64_t VThread_GetTotalStackSize(void)
{
   return gVThread.totalStack.load();
}

bool VThread_IsStackAddr(const void *addr)
{
   if (!tStack.known) {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) {
         return false;
      }
      void *base = nullptr;
      size_t size = 0;
      size_t guard = 0;
      const bool ok = pthread_attr_getstack(&attr, &base, &size) == 0 &&
                      pthread_attr_getguardsize(&attr, &guard) == 0;
      pthread_attr_destroy(&attr);
      if (!ok) {
         return false;
      }
      tStack.lowest = reinterpret_cast<uintptr_t>(base) + guard;
      tStack.end = reinterpret_cast<uintptr_t>(base) + size;
      tStack.known = true;
   }
   const auto a = reinterpret_cast<uintptr_t>(addr);
   return tStack.lowest <= a && a < tStack.end;
}

void VThread_LogActiveThreads(void)
{
   Log("VTHREAD begin active threads\n");
   if (gVThread.table != nullptr) {
      WithTable([](HashTable *table) { return HashTable_ForEach(table, LogOne, nullptr); });
   }
   Log("VTHREAD end active threads\n");
}
