/*
 * The poll loop: callbacks run when a descriptor becomes readable or writable, when a timer expires,
 * and once per pass (main-loop callbacks). Callbacks belong to classes; a thread serves one class by
 * running Poll_Loop for it, while any thread registers, removes and notifies.
 *
 * The front end forwards every operation to an installed implementation table; Poll_InitDefault
 * installs the default one (poll(2), self-pipe wake-ups, one exclusive lock dropped while waiting and
 * while a callback runs). A callback registered with a lock runs with that recursive lock held; the
 * loop only try-acquires it and defers the callback while it is busy.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

struct MXUserRecLock;

typedef void (*PollerFunction)(void *clientData);
/* Called in place of every callback when installed through Poll_InitDefaultEx. */
typedef void (*PollInvoker)(PollerFunction fn, void *clientData, void *invokerData);

/* Classes 0 to 5; class 0 is the main class. A class set is a mask of (1 << class). */
typedef int PollClass;
typedef uint64_t PollClassSet;
#define POLL_CLASS_MAIN 0
#define POLL_CLASS_SOCKET 5
#define POLL_MAX_CLASS 5
#define POLL_CS_MAIN ((PollClassSet)1 << POLL_CLASS_MAIN)
#define POLL_CS_SOCKET ((PollClassSet)1 << POLL_CLASS_SOCKET)

/* Callback types (the info argument: delay in microseconds, descriptor, ordering increment). */
typedef enum PollEventType {
   POLL_REALTIME = 1,
   POLL_DEVICE = 2,
   POLL_MAIN_LOOP = 3,
} PollEventType;

/* Flags. Other bits are stored and only take part in matching on removal. */
#define POLL_FLAG_PERIODIC 0x01
#define POLL_FLAG_REMOVE_AT_POWEROFF 0x02 /* always set by the Poll_CB_* helpers */
#define POLL_FLAG_READ 0x04
#define POLL_FLAG_WRITE 0x08
#define POLL_FLAG_NO_BULL 0x100 /* no report for an invalid descriptor */

/* Results of Poll_Callback. */
#define POLL_STATUS_OK 0
#define POLL_STATUS_LIMIT 3 /* refused at a limit; nothing registered */

/* The most descriptors per class and queued main-loop callbacks. */
#define POLL_MAX_ENTRIES 4095

typedef struct PollImpl {
   void (*Init)(void);
   void (*Exit)(void);
   void (*LoopTimeout)(bool loop, bool *exitFlag, PollClass pollClass, int timeoutUs);
   int (*Callback)(PollClassSet classSet, int flags, PollerFunction fn, void *clientData,
                   PollEventType type, int64_t info, struct MXUserRecLock *lock);
   bool (*CallbackRemove)(PollClassSet classSet, int flags, PollerFunction fn, void *clientData,
                          PollEventType type);
   bool (*CallbackRemoveOneByCB)(PollClassSet classSet, int flags, PollerFunction fn,
                                 PollEventType type, void **clientData);
   bool (*LockingEnabled)(void);
   void (*NotifyChange)(PollClassSet classSet);
} PollImpl;

/* The parameter block of Poll_InitDefaultEx: only the invoker hook is read. */
typedef struct PollOptions {
   uint8_t reserved0[16];
   PollInvoker invoker;
   void *invokerData;
   uint8_t reserved1[16];
} PollOptions;

/* Installs impl and runs its Init. */
VLK_EXPORT void Poll_InitWithImpl(const PollImpl *impl);
/* Installs the default implementation. */
VLK_EXPORT void Poll_InitDefault(void);
/* Keeps a copy of the options (the invoker hook), then as Poll_InitDefault. */
VLK_EXPORT void Poll_InitDefaultEx(const PollOptions *options);
/* A table is installed. */
VLK_EXPORT bool Poll_IsInitialized(void);
/* Runs Exit and uninstalls the table; nothing when none is installed. */
VLK_EXPORT void Poll_Exit(void);
VLK_EXPORT bool Poll_LockingEnabled(void);

/*
 * Runs passes of the loop for one class: main-loop callbacks, due timers, a poll step waiting up to
 * timeoutUs (0: no wait). With loop false one pass; otherwise until *exitFlag is set.
 */
VLK_EXPORT void Poll_LoopTimeout(bool loop, bool *exitFlag, PollClass pollClass, int timeoutUs);
/* Poll_LoopTimeout with a one-second wait. */
VLK_EXPORT void Poll_Loop(bool loop, bool *exitFlag, PollClass pollClass);

/*
 * Registers fn(clientData) for the classes of classSet. POLL_STATUS_OK, or POLL_STATUS_LIMIT when a
 * class already holds POLL_MAX_ENTRIES descriptors or that many main-loop callbacks are queued.
 */
VLK_EXPORT int Poll_Callback(PollClassSet classSet, int flags, PollerFunction fn, void *clientData,
                             PollEventType type, int64_t info, struct MXUserRecLock *lock);
/* Removes the first entry with the same function, data, class set and flags; true if one was. */
VLK_EXPORT bool Poll_CallbackRemove(PollClassSet classSet, int flags, PollerFunction fn,
                                    void *clientData, PollEventType type);
/* Removes the first entry with the same function, class set and flags and stores its data. */
VLK_EXPORT bool Poll_CallbackRemoveOneByCB(PollClassSet classSet, int flags, PollerFunction fn,
                                           PollEventType type, void **clientData);
/* Wakes the loop serving the lowest class of classSet. */
VLK_EXPORT void Poll_NotifyChange(PollClassSet classSet);

/* Class 0 shorthands: a readable descriptor, and a timer of delayUs microseconds. */
VLK_EXPORT int Poll_CB_Device(PollerFunction fn, void *clientData, int fd, bool periodic);
VLK_EXPORT bool Poll_CB_DeviceRemove(PollerFunction fn, void *clientData, bool periodic);
VLK_EXPORT int Poll_CB_RTime(PollerFunction fn, void *clientData, int64_t delayUs, bool periodic,
                             struct MXUserRecLock *lock);
VLK_EXPORT bool Poll_CB_RTimeRemove(PollerFunction fn, void *clientData, bool periodic);

VLK_EXTERN_C_END
