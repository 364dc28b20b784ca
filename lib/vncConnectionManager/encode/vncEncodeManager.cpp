// The encode manager's process-wide values; the times are relaxed atomics, read without the lock.

#include "vncEncodeManager.h"

#include "hostinfo.h"
#include "vlkAssert.h"
#include "vncLock.h"

#include <algorithm>
#include <atomic>

namespace {

constexpr uint32_t kManagerRank = 0xff000000u;
constexpr double kBlitSearchIntervalSec = 2.0;

std::atomic<VNCLock *> gLock{nullptr};
std::atomic<double> gLastInteraction{0.0};
std::atomic<double> gLastKeyboardInteraction{0.0};
std::atomic<double> gLastBlitSearch{0.0};
std::atomic<double> gLastBlitSuccess{0.0};
std::atomic<int32_t> gSessionCount{0};

double load(const std::atomic<double> &v)
{
   return v.load(std::memory_order_relaxed);
}

void store(std::atomic<double> &v, double t)
{
   v.store(t, std::memory_order_relaxed);
}

} // namespace

void VNCEncodeManager_PowerOn(void)
{
   VNCLock *lock = VNCLock_Create("VNCEncodeManager", kManagerRank);
   VNCLock_Destroy(gLock.exchange(lock));
}

void VNCEncodeManager_PowerOff(void)
{
   VNCLock_Destroy(gLock.exchange(nullptr));
}

void VNCEncodeManager_LockInt(const char *callerName)
{
   VNCLock *lock = gLock.load();
   VERIFY(lock != nullptr);
   VNCLock_Acquire(lock, callerName);
}

void VNCEncodeManager_Unlock(void)
{
   VNCLock *lock = gLock.load();
   VERIFY(lock != nullptr);
   VNCLock_Release(lock);
}

void VNCEncodeManager_NoteUserInteraction(bool isKeyboard)
{
   const double now = (double)Hostinfo_SystemTimerNS() * 1e-9;
   store(gLastInteraction, now);
   if (isKeyboard) {
      store(gLastKeyboardInteraction, now);
   }
}

bool VNCEncodeManager_InteractiveMode(double now, double window)
{
   return window > now - load(gLastInteraction);
}

void VNCEncodeManager_NoteBlitSearch(double time)
{
   store(gLastBlitSearch, time);
}

void VNCEncodeManager_NoteBlitSuccess(double time)
{
   store(gLastBlitSuccess, time);
}

bool VNCEncodeManager_TryBlitSearch(int8_t policySeconds, uint8_t useKeyboardTime, double now)
{
   const double input =
       useKeyboardTime != 0 ? load(gLastKeyboardInteraction) : load(gLastInteraction);
   const double ref = std::max(input, load(gLastBlitSuccess));
   if ((double)policySeconds >= now - ref) {
      return true;
   }
   if (now - load(gLastBlitSearch) > kBlitSearchIntervalSec) {
      return true;
   }
   return policySeconds == 0;
}

void VNCEncodeManager_AddVNCSession(void)
{
   gSessionCount.fetch_add(1);
}

void VNCEncodeManager_RemoveVNCSession(void)
{
   gSessionCount.fetch_sub(1);
}

int32_t VNCEncodeManager_NrSessions(void)
{
   return gSessionCount.load();
}
