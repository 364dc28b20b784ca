/*
 * Helpers the Flarn server and client sides share: the process-wide "flarnSocketLock" (the lock
 * of every Flarn socket), the optional "flarnSocket" poll thread, real-time poll registrations
 * and small socket utilities.
 */
#pragma once

#include "asyncsocket.h"
#include "userlock.h"
#include "vlkPoll.h"
#include "webSocket.h"

/* Creates "flarnSocketLock" (the process stops when it cannot); Exit destroys it. */
void FlarnSocketLock_Init(void);
void FlarnSocketLock_Exit(void);
void FlarnSocket_Lock(void);
void FlarnSocket_Unlock(void);
/* Whether this thread holds the lock; false when it does not exist. */
bool FlarnSocket_IsLocked(void);
MXUserRecLock *FlarnSocket_GetLock(void);

/*
 * Releases every level of the listed recursive locks that this thread holds (in reverse order)
 * for its lifetime and takes them back in order: the way host callbacks and calls into Klc are
 * made from inside socket callbacks. Null locks are skipped.
 */
class FlarnUnlockAll {
 public:
   explicit FlarnUnlockAll(MXUserRecLock *first, MXUserRecLock *second = nullptr);
   ~FlarnUnlockAll();
   FlarnUnlockAll(const FlarnUnlockAll &) = delete;
   FlarnUnlockAll &operator=(const FlarnUnlockAll &) = delete;

 private:
   MXUserRecLock *locks_[2];
   int levels_[2] = {0, 0};
};

/*
 * Starts the "flarnSocket" thread running poll class 5 (the process stops when it cannot); Exit
 * asks it to end and waits for it. Both take "flarnSocketLock".
 */
void FlarnSocketThread_Init(void);
void FlarnSocketThread_Exit(void);

/* A real-time callback in classSet after delayUs, without a lock; true on success. */
bool FlarnSocketPollCallback(PollClassSet classSet, PollerFunction fn, void *clientData,
                             bool periodic, int64_t delayUs);
/* Removes one; true when one was removed. */
bool FlarnSocketPollCallbackRemove(PollClassSet classSet, PollerFunction fn, void *clientData,
                                   bool periodic);

/* AF_INET or AF_INET6 of the socket's peer address; false (and 0) when it has none. */
bool FlarnSocketGetAddrFamilyFromAsock(AsyncSocket *asock, int *family);
/* The process group id. */
uint32_t FlarnSocketGetCurrentProcessId(void);
uint32_t FlarnSocketGetNumCores(void);
