// The poll front end: one process-wide implementation table and the class 0 shorthands.

#include "vlkPoll.h"

#include "pollDefaultInt.h"
#include "vlkAssert.h"

#include <atomic>

namespace {

// Null means not initialized. The release store pairs with the acquire loads, so a thread that
// sees the pointer also sees the table behind it.
std::atomic<const PollImpl *> installed{nullptr};

const PollImpl *impl()
{
   const PollImpl *p = installed.load(std::memory_order_acquire);
   VERIFY(p != nullptr);
   return p;
}

// Registration and removal both take their flags from here, because the default table removes an
// entry only if its flags are equal. A callback added as periodic must be removed as periodic.
int deviceFlags(bool periodic)
{
   return POLL_FLAG_REMOVE_AT_POWEROFF | POLL_FLAG_READ | (periodic ? POLL_FLAG_PERIODIC : 0);
}

int timerFlags(bool periodic)
{
   return POLL_FLAG_REMOVE_AT_POWEROFF | (periodic ? POLL_FLAG_PERIODIC : 0);
}

} // namespace

extern "C" {

void Poll_InitWithImpl(const PollImpl *table)
{
   installed.store(table, std::memory_order_release);
   table->Init();
}

void Poll_InitDefault(void) { Poll_InitWithImpl(PollDefaultImpl()); }

void Poll_InitDefaultEx(const PollOptions *options)
{
   // The options go first because the default table's Init copies the invoker from them. Its Exit
   // resets them, so they last for one initialization.
   PollDefaultSetOptions(options);
   Poll_InitDefault();
}

bool Poll_IsInitialized(void) { return installed.load(std::memory_order_acquire) != nullptr; }

void Poll_Exit(void)
{
   const PollImpl *p = installed.load(std::memory_order_acquire);
   if (p == nullptr) {
      return;
   }
   // The pointer is cleared after Exit returns, so the table stays reachable during teardown. A
   // second Poll_Exit finds null and does nothing.
   p->Exit();
   installed.store(nullptr, std::memory_order_release);
}

bool Poll_LockingEnabled(void) { return impl()->LockingEnabled(); }

void Poll_LoopTimeout(bool loop, bool *exitFlag, PollClass pollClass, int timeoutUs)
{
   impl()->LoopTimeout(loop, exitFlag, pollClass, timeoutUs);
}

void Poll_Loop(bool loop, bool *exitFlag, PollClass pollClass)
{
   // Each wait lasts at most 1000000 microseconds, one second, before the loop looks at exitFlag
   // again.
   impl()->LoopTimeout(loop, exitFlag, pollClass, 1000000);
}

// The meaning of info depends on type: a descriptor for POLL_DEVICE, a delay in microseconds for
// POLL_REALTIME. In the default table, an entry whose lock is busy is tried again later.
int Poll_Callback(PollClassSet classSet, int flags, PollerFunction fn, void *clientData,
                  PollEventType type, int64_t info, MXUserRecLock *lock)
{
   return impl()->Callback(classSet, flags, fn, clientData, type, info, lock);
}

// The default table removes one matching entry per call, so a callback registered twice needs two
// removals.
bool Poll_CallbackRemove(PollClassSet classSet, int flags, PollerFunction fn, void *clientData,
                         PollEventType type)
{
   return impl()->CallbackRemove(classSet, flags, fn, clientData, type);
}

bool Poll_CallbackRemoveOneByCB(PollClassSet classSet, int flags, PollerFunction fn,
                                PollEventType type, void **clientData)
{
   return impl()->CallbackRemoveOneByCB(classSet, flags, fn, type, clientData);
}

void Poll_NotifyChange(PollClassSet classSet) { impl()->NotifyChange(classSet); }

int Poll_CB_Device(PollerFunction fn, void *clientData, int fd, bool periodic)
{
   return Poll_Callback(POLL_CS_MAIN, deviceFlags(periodic), fn, clientData, POLL_DEVICE, fd,
                        nullptr);
}

bool Poll_CB_DeviceRemove(PollerFunction fn, void *clientData, bool periodic)
{
   return Poll_CallbackRemove(POLL_CS_MAIN, deviceFlags(periodic), fn, clientData, POLL_DEVICE);
}

// For a periodic timer delayUs is also the period: 250000 asks for a first call after a quarter of
// a second and then for repeats at that interval.
int Poll_CB_RTime(PollerFunction fn, void *clientData, int64_t delayUs, bool periodic,
                  MXUserRecLock *lock)
{
   return Poll_Callback(POLL_CS_MAIN, timerFlags(periodic), fn, clientData, POLL_REALTIME, delayUs,
                        lock);
}

// The default table unqueues a one-shot timer before running it, so its own callback can no longer
// remove it.
bool Poll_CB_RTimeRemove(PollerFunction fn, void *clientData, bool periodic)
{
   return Poll_CallbackRemove(POLL_CS_MAIN, timerFlags(periodic), fn, clientData, POLL_REALTIME);
}

} // extern "C"
