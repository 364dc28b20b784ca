// The FEC host: the one poll thread of the process that serves every Tolm socket. It waits on the
// sockets' UDP descriptors and a sorted list of timers and runs their callbacks without holding its
// own lock, so callbacks may take their socket's lock and call back into the host. A connected
// UNIX socket pair wakes the thread when the first timer or the watch list changes; without it
// (fallback mode) the thread polls every 0.1 seconds and retries the pair at growing intervals.
#pragma once

#include <cstdint>

struct FECHost;

typedef void (*FECHostTimerCb)(void *data);
typedef void (*FECHostReadableCb)(void *data, int fd);

// Membership of a listening socket in the host's listener ring (circular, doubly linked). A link
// that is in no ring points at itself.
struct FECHostRingLink {
   FECHostRingLink *prev;
   FECHostRingLink *next;
};

// Called by FECHost_CleanupOnExit with the head of the listener ring.
typedef void (*FECHostListenerCleanupFn)(FECHostRingLink *head);

// A host named name (kept, not copied) with its wake-up pair; enters fallback mode with a warning
// when the pair cannot be made. Null only when memory runs out.
FECHost *FECHost_Create(const char *name);
// Starts the poll loop on a new thread called threadName; false when it could not start.
bool FECHost_StartPollThread(FECHost *host, const char *threadName);
// Asks the poll thread to stop, wakes it and waits for it to end. Deferred descriptor closes
// still queued are carried out; other timers never run but can still be cancelled.
void FECHost_StopPollThread(FECHost *host);
// Hands the listener ring to cleanup (the socket layer's exit clean-up). Called after the thread
// stopped and before FECHost_Destroy.
void FECHost_CleanupOnExit(FECHost *host, FECHostListenerCleanupFn cleanup);
// Closes the wake-up pair and frees the host.
void FECHost_Destroy(FECHost *host);

// Runs cb(data) on the poll thread once the host time passes dueTime. Entries with equal due
// times run in the order they were scheduled.
void FECHost_ScheduleCallback(FECHost *host, FECHostTimerCb cb, void *data, double dueTime);
// The same for a callback that gives back what a deferred step holds: when the poll thread stops
// before dueTime, it runs on the poll thread as the thread ends, after the host lock is released.
void FECHost_ScheduleRelease(FECHost *host, FECHostTimerCb cb, void *data, double dueTime);
// Removes the first entry with this callback and data; false when none matches.
bool FECHost_CancelCallback(FECHost *host, FECHostTimerCb cb, void *data);
// A non-null cb watches fd for readability (cb(data, fd) on the poll thread); a null cb removes
// the first watch entry of fd. Any descriptor number is served.
void FECHost_SetReadableCb(FECHost *host, int fd, void *data, FECHostReadableCb cb);
// Removes the watch entry of fd; the caller holds the host lock (FECHost_Lock).
void FECHostRemoveWatchFd(FECHost *host, int fd);
// Closes fd from the poll thread after any callback already running for it; removes its watch
// entry first. Answers 0.
int FECHost_CloseSocket(FECHost *host, int fd);

// Splices link into the host's listener ring, and takes it out again (link then points at itself).
void FECHost_AddListener(FECHostRingLink *link, FECHost *host);
void FECHost_RemoveListener(FECHostRingLink *link, FECHost *host);
// Initialises link as a member of no ring.
void FECHost_InitRingLink(FECHostRingLink *link);

// The "hostUDP" lock, for callers of FECHostRemoveWatchFd and for walking the listener ring.
void FECHost_Lock(FECHost *host);
void FECHost_Unlock(FECHost *host);

// Host time in seconds from the monotonic clock; *ns (when given) gets the same time in
// nanoseconds.
double FECHost_GetTime(int64_t *ns = nullptr);
// The calling thread's errno.
int FECHost_GetErrno();
// Runs, on the calling thread, every timer due by now, as one pass of the poll loop would. Only
// for a host whose poll thread does not run (an in-memory host driven by its owner).
void FECHost_RunDueCallbacks(FECHost *host);
// Whether the poll thread runs (callbacks may be under way on it).
bool FECHost_IsPollThreadRunning(FECHost *host);
// Whether the host is in fallback mode (no wake-up pair), for diagnostics and tests.
bool FECHost_InFallbackMode(FECHost *host);
