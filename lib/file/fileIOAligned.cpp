// The process-wide pool of page-aligned 1 MiB gather buffers.

#include "fileIOVector.h"
#include "fileIOVectorInt.h"
#include "hostinfo.h"
#include "log.h"
#include "userlock.h"

#include <atomic>
#include <cstdlib>

namespace {

constexpr size_t kPoolBufferBytes = 1048576;
constexpr size_t kPoolAlignBytes = 4096;
constexpr int kPoolSlots = 30;
constexpr int64_t kIdleLimitNs = 1000000000;
constexpr MX_Rank kPoolLockRank = 0xff000000;

struct AlignedPool {
   void *buffers[kPoolSlots];
   int64_t freeTimeNs[kPoolSlots];
   int allocated;
   int busy;
};

MXUserExclLock *gPoolLock;
AlignedPool gPool;
int64_t (*gClockNs)() = nullptr;

int64_t nowNs()
{
   return gClockNs != nullptr ? gClockNs() : Hostinfo_SystemTimerNS();
}

// The one-time complaint of a pool call made without a pool.
bool havePool(const char *func, std::atomic<bool> *warned)
{
   if (gPoolLock != nullptr) {
      return true;
   }
   if (!warned->exchange(true)) {
      Log("%s called without FileIOAligned_Pool lock\n", func);
   }
   return false;
}

} // namespace

namespace vlk::file {

void setAlignedPoolClock(int64_t (*clockNs)())
{
   gClockNs = clockNs;
}

} // namespace vlk::file

void FileIOAligned_PoolInit(void)
{
   MXUser_CreateSingletonExclLockInt(&gPoolLock, "alignedPoolLock", kPoolLockRank);
}

void *FileIOAligned_PoolMalloc(size_t size)
{
   static std::atomic<bool> warned{false};
   if (!havePool("FileIOAligned_PoolMalloc", &warned) || size > kPoolBufferBytes) {
      return nullptr;
   }
   MXUser_AcquireExclLock(gPoolLock);
   void *buf = nullptr;
   if (gPool.busy < kPoolSlots) {
      if (gPool.busy == gPool.allocated) {
         if (posix_memalign(&buf, kPoolAlignBytes, kPoolBufferBytes) != 0) {
            buf = nullptr;
         } else {
            gPool.buffers[gPool.allocated++] = buf;
            gPool.busy++;
         }
      } else {
         buf = gPool.buffers[gPool.busy++];
      }
   }
   MXUser_ReleaseExclLock(gPoolLock);
   return buf;
}

bool FileIOAligned_PoolFree(void *buf)
{
   static std::atomic<bool> warned{false};
   if (!havePool("FileIOAligned_PoolFree", &warned)) {
      return false;
   }
   MXUser_AcquireExclLock(gPoolLock);
   int i = 0;
   while (i < gPool.busy && gPool.buffers[i] != buf) {
      i++;
   }
   if (i == gPool.busy) {
      MXUser_ReleaseExclLock(gPoolLock);
      return false;
   }
   int64_t now = nowNs();
   int last = gPool.busy - 1;
   gPool.buffers[i] = gPool.buffers[last];
   gPool.buffers[last] = buf;
   gPool.busy--;
   gPool.freeTimeNs[gPool.busy] = now;
   while (gPool.allocated > gPool.busy) {
      int top = gPool.allocated - 1;
      if (now - gPool.freeTimeNs[top] <= kIdleLimitNs) {
         break;
      }
      free(gPool.buffers[top]);
      gPool.buffers[top] = nullptr;
      gPool.allocated--;
   }
   MXUser_ReleaseExclLock(gPoolLock);
   return true;
}

void FileIOAligned_PoolExit(void)
{
   static std::atomic<bool> warned{false};
   static std::atomic<bool> warnedBusy{false};
   if (!havePool("FileIOAligned_PoolExit", &warned)) {
      return;
   }
   MXUserExclLock *lock = gPoolLock;
   MXUser_AcquireExclLock(lock);
   if (gPool.busy > 0 && !warnedBusy.exchange(true)) {
      Log("%s: %d busy buffers!  Proceeding with trepidation.\n", "FileIOAligned_PoolExit",
          gPool.busy);
   }
   // Busy buffers stay with their holders: the give-back no longer knows them after the exit,
   // so each holder frees its own directly.
   for (int i = gPool.busy; i < gPool.allocated; i++) {
      free(gPool.buffers[i]);
   }
   gPool = AlignedPool();
   gPoolLock = nullptr;
   MXUser_ReleaseExclLock(lock);
   MXUser_DestroyExclLock(lock);
}
