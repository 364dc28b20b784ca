// The poll wrappers: every registration on the main class, a refused one fatal.

#include "vncPoll.h"

#include "panic.h"

namespace {

constexpr PollClassSet kMainClass = POLL_CS_MAIN;

void registerOrPanic(int flags, PollerFunction fn, void *data, PollEventType type, int64_t info,
                     MXUserRecLock *lock)
{
   int status = Poll_Callback(kMainClass, flags, fn, data, type, info, lock);
   if (status != POLL_STATUS_OK) {
      Panic("%s: Poll_Callback returned %u\n", "VNCPollHandleFailure", (unsigned)status);
   }
}

} // namespace

void VNCPoll_Init(const PollOptions *options)
{
   if (options != nullptr) {
      Poll_InitDefaultEx(options);
   } else {
      Poll_InitDefault();
   }
}

void VNCPoll_Exit(void)
{
   Poll_Exit();
}

void VNCPoll_DelayedClientDataInt(PollerFunction fn, int64_t delayUs, void *data,
                                  const char * /*site*/)
{
   registerOrPanic(0, fn, data, POLL_REALTIME, delayUs, nullptr);
}

void VNCPoll_DelayedCallbackInt(PollerFunction fn, int64_t delayUs, const char *site)
{
   VNCPoll_DelayedClientDataInt(fn, delayUs, nullptr, site);
}

bool VNCPoll_RemoveDelayedClientData(PollerFunction fn, void *data)
{
   return Poll_CallbackRemove(kMainClass, 0, fn, data, POLL_REALTIME);
}

bool VNCPoll_RemoveDelayed(PollerFunction fn)
{
   return VNCPoll_RemoveDelayedClientData(fn, nullptr);
}

void VNCPoll_PeriodicCallbackInt(PollerFunction fn, int64_t periodUs, const char * /*site*/)
{
   registerOrPanic(POLL_FLAG_PERIODIC, fn, nullptr, POLL_REALTIME, periodUs, nullptr);
}

bool VNCPoll_RemovePeriodic(PollerFunction fn)
{
   return Poll_CallbackRemove(kMainClass, POLL_FLAG_PERIODIC, fn, nullptr, POLL_REALTIME);
}

void VNCPoll_ClientDataCallbackInt(PollerFunction fn, void *data, const char * /*site*/)
{
   registerOrPanic(0, fn, data, POLL_MAIN_LOOP, 1, nullptr);
   Poll_NotifyChange(kMainClass);
}

void VNCPoll_CallbackInt(PollerFunction fn, const char *site)
{
   VNCPoll_ClientDataCallbackInt(fn, nullptr, site);
}

bool VNCPoll_RemoveClientData(PollerFunction fn, void *data)
{
   return Poll_CallbackRemove(kMainClass, 0, fn, data, POLL_MAIN_LOOP);
}

bool VNCPoll_Remove(PollerFunction fn)
{
   return VNCPoll_RemoveClientData(fn, nullptr);
}

void VNCPoll_FullCallbackInt(int flags, PollerFunction fn, void *data, PollEventType type,
                             int64_t info, VNCLock *lock)
{
   registerOrPanic(flags, fn, data, type, info, lock != nullptr ? VNCLock_Get(lock) : nullptr);
}

bool VNCPoll_RemoveFull(int flags, PollerFunction fn, void *data, PollEventType type)
{
   return Poll_CallbackRemove(kMainClass, flags, fn, data, type);
}
