/*
 * The display library's poll-loop wrappers and the poll watchdog.
 *
 * Every registration goes to the main poll class; a registration that the poll loop refuses stops
 * the process ("VNCPollHandleFailure: Poll_Callback returned <status>"). Each remover passes the
 * parameters of its registration back and returns whether an entry was found. The site arguments
 * name the call site for the reader of the code and are not used.
 *
 * The watchdog is a thread, "poll-watch", that checks the heartbeats of the main poll loop (class
 * 0, "kest") and of the Flarn socket poll loop (class 5, "flarnSocket") and warns, or stops the
 * process, when one of them has not beaten for too long. Its heartbeat period and thresholds come
 * from the settings "vncPoll.heartbeatMsec" (1000), "vncPoll.heartbeatWarnMsec" (5000) and
 * "vncPoll.heartbeatPanicMsec" (0 = never stop the process); a threshold counts from the last
 * heartbeat plus one period. A loop that never beat is never reported.
 */
#pragma once

#include "vlkPoll.h"
#include "vncLock.h"

VLK_EXTERN_C_BEGIN

/* Starts the runtime poll loop: Poll_InitDefaultEx(options), or Poll_InitDefault for null. */
VLK_EXPORT void VNCPoll_Init(const PollOptions *options);
/* Ends the runtime poll loop. */
VLK_EXPORT void VNCPoll_Exit(void);

/* fn(data) runs once, delayUs microseconds from now, on the main poll thread. */
VLK_EXPORT void VNCPoll_DelayedClientDataInt(PollerFunction fn, int64_t delayUs, void *data,
                                             const char *site);
VLK_EXPORT void VNCPoll_DelayedCallbackInt(PollerFunction fn, int64_t delayUs, const char *site);
VLK_EXPORT bool VNCPoll_RemoveDelayedClientData(PollerFunction fn, void *data);
VLK_EXPORT bool VNCPoll_RemoveDelayed(PollerFunction fn);

/* fn(null) runs every periodUs microseconds until removed. */
VLK_EXPORT void VNCPoll_PeriodicCallbackInt(PollerFunction fn, int64_t periodUs, const char *site);
VLK_EXPORT bool VNCPoll_RemovePeriodic(PollerFunction fn);

/*
 * fn(data) runs once on the main poll thread at the loop's next pass; the loop is woken. This is
 * how other threads hand work back to the poll thread.
 */
VLK_EXPORT void VNCPoll_ClientDataCallbackInt(PollerFunction fn, void *data, const char *site);
VLK_EXPORT void VNCPoll_CallbackInt(PollerFunction fn, const char *site);
VLK_EXPORT bool VNCPoll_RemoveClientData(PollerFunction fn, void *data);
VLK_EXPORT bool VNCPoll_Remove(PollerFunction fn);

/* Any registration on the main class; a non-null lock is held around each call of fn. */
VLK_EXPORT void VNCPoll_FullCallbackInt(int flags, PollerFunction fn, void *data,
                                        PollEventType type, int64_t info, VNCLock *lock);
VLK_EXPORT bool VNCPoll_RemoveFull(int flags, PollerFunction fn, void *data, PollEventType type);

/*
 * Queues the watchdog's set-up on the main poll thread, which reads the settings and starts the
 * thread and the heartbeats (or logs "vncPoll: watchdog is disabled.").
 */
VLK_EXPORT void VNCPoll_StartWatchdog(void);
/*
 * Removes the heartbeats and a set-up not yet run, stops and joins the thread and frees its state,
 * so that the watchdog can be started again. Harmless when it is not running.
 */
VLK_EXPORT void VNCPoll_StopWatchdog(void);

VLK_EXTERN_C_END
