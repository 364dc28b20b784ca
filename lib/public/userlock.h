/*
 * Named user-level locks and waiting primitives: recursive, exclusive, read-write and rank locks,
 * condition variables, semaphores, barriers and events. Every object but a condition variable has
 * a name, a rank and a kind signature and sits in one process-wide list so that it can be dumped.
 * Ranks are kept for dumps and never compared. Detected misuse (destroying a held object,
 * releasing what the thread does not hold, acquiring a read-write lock twice) dumps the object
 * with Warning and stops the process through Panic.
 *
 * A name of null gives a default name: the kind's prefix ("R-", "X-", "RW-", "Rank-", "Sema-",
 * "Barrier-", "Event-") followed by the address of the calling code.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef uint32_t MX_Rank;

typedef struct MXUserRecLock MXUserRecLock;
typedef struct MXUserExclLock MXUserExclLock;
typedef struct MXUserRWLock MXUserRWLock;
typedef struct MXUserRankLock MXUserRankLock;
typedef struct MXUserCondVar MXUserCondVar;
typedef struct MXUserSemaphore MXUserSemaphore;
typedef struct MXUserBarrier MXUserBarrier;
typedef struct MXUserEvent MXUserEvent;

/* An external recursive lock that a recursive lock can be bound to (MXUser_BindMXMutexRec). */
struct MX_MutexRec;

/* Holding queries of MXUser_IsCurThreadHoldingRWLock. */
#define MXUSER_RW_FOR_READ 0
#define MXUSER_RW_FOR_WRITE 1
#define MXUSER_RW_LOCKED 2

/* ---- Recursive locks ---- */

/* A new recursive lock with one reference. */
VLK_EXPORT MXUserRecLock *MXUser_CreateRecLock(const char *name, MX_Rank rank);
/* Drops one reference (null ignored); the last one destroys, and panics when the lock is held. */
VLK_EXPORT void MXUser_DestroyRecLock(MXUserRecLock *lock);
/* Blocks until the calling thread holds the lock; the holder re-enters without blocking. */
VLK_EXPORT void MXUser_AcquireRecLock(MXUserRecLock *lock);
/* Releases one acquisition; a thread that does not hold the lock stops the process. */
VLK_EXPORT void MXUser_ReleaseRecLock(MXUserRecLock *lock);
/* True when acquired (or re-entered by the holder); never blocks. */
VLK_EXPORT bool MXUser_TryAcquireRecLock(MXUserRecLock *lock);
VLK_EXPORT bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock);
/* The lock in *slot, created and installed by compare-and-swap on first use. */
VLK_EXPORT MXUserRecLock *MXUser_CreateSingletonRecLockInt(MXUserRecLock **slot, const char *name,
                                                           MX_Rank rank);
/* Adds or drops one reference (lock must not be null). */
VLK_EXPORT void MXUser_IncRefRecLock(MXUserRecLock *lock);
VLK_EXPORT void MXUser_DecRefRecLock(MXUserRecLock *lock);
/*
 * A recursive lock whose operations go to the external-lock hooks for the given external lock;
 * null unless all five external-lock hooks are installed. Not listed; no dump.
 */
VLK_EXPORT MXUserRecLock *MXUser_BindMXMutexRec(struct MX_MutexRec *mutex, MX_Rank rank);
/* The bound external lock, or null. */
VLK_EXPORT struct MX_MutexRec *MXUser_GetRecLockVmm(const MXUserRecLock *lock);
VLK_EXPORT MX_Rank MXUser_GetRecLockRank(const MXUserRecLock *lock);
/* Writes the lock's dump with Warning. */
VLK_EXPORT void MXUser_DumpRecLock(MXUserRecLock *lock);
/* Statistics are switched off: these accept their arguments, do nothing and answer false. */
VLK_EXPORT bool MXUser_EnableStatsRecLock(MXUserRecLock *lock, bool trackAcquisitionTime,
                                          bool trackHeldTime);
VLK_EXPORT bool MXUser_DisableStatsRecLock(MXUserRecLock *lock);
VLK_EXPORT bool MXUser_SetContentionRatioFloorRecLock(MXUserRecLock *lock, double ratio);
VLK_EXPORT bool MXUser_SetContentionCountFloorRecLock(MXUserRecLock *lock, uint64_t count);
VLK_EXPORT bool MXUser_SetContentionDurationFloorRecLock(MXUserRecLock *lock, uint64_t duration);

/* ---- Exclusive locks (the holder re-enters without blocking, as with recursive locks) ---- */

VLK_EXPORT MXUserExclLock *MXUser_CreateExclLock(const char *name, MX_Rank rank);
/* Null ignored; panics when the lock is held. */
VLK_EXPORT void MXUser_DestroyExclLock(MXUserExclLock *lock);
VLK_EXPORT void MXUser_AcquireExclLock(MXUserExclLock *lock);
/* Releases one acquisition; a thread that does not hold the lock stops the process. */
VLK_EXPORT void MXUser_ReleaseExclLock(MXUserExclLock *lock);
VLK_EXPORT bool MXUser_TryAcquireExclLock(MXUserExclLock *lock);
VLK_EXPORT bool MXUser_IsCurThreadHoldingExclLock(MXUserExclLock *lock);
VLK_EXPORT MXUserExclLock *MXUser_CreateSingletonExclLockInt(MXUserExclLock **slot,
                                                             const char *name, MX_Rank rank);
VLK_EXPORT bool MXUser_EnableStatsExclLock(MXUserExclLock *lock, bool trackAcquisitionTime,
                                           bool trackHeldTime);
VLK_EXPORT bool MXUser_DisableStatsExclLock(MXUserExclLock *lock);
VLK_EXPORT bool MXUser_SetContentionRatioFloorExclLock(MXUserExclLock *lock, double ratio);
VLK_EXPORT bool MXUser_SetContentionCountFloorExclLock(MXUserExclLock *lock, uint64_t count);
VLK_EXPORT bool MXUser_SetContentionDurationFloorExclLock(MXUserExclLock *lock, uint64_t duration);

/* ---- Condition variables, bound to the lock they are created for ---- */

VLK_EXPORT MXUserCondVar *MXUser_CreateCondVarRecLock(MXUserRecLock *lock);
VLK_EXPORT MXUserCondVar *MXUser_CreateCondVarExclLock(MXUserExclLock *lock);
/*
 * The caller holds the lock (at any depth); the wait releases it completely and restores the depth
 * before returning. The timed forms wait at most that many milliseconds and do not tell a time-out
 * from a wake-up.
 */
VLK_EXPORT void MXUser_WaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar);
VLK_EXPORT void MXUser_TimedWaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar,
                                               uint32_t waitTimeMsec);
VLK_EXPORT void MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar);
VLK_EXPORT void MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar,
                                                uint32_t waitTimeMsec);
/* Wakes one, or every, waiter. */
VLK_EXPORT void MXUser_SignalCondVar(MXUserCondVar *condVar);
VLK_EXPORT void MXUser_BroadcastCondVar(MXUserCondVar *condVar);
/* Null ignored; panics while a thread waits. */
VLK_EXPORT void MXUser_DestroyCondVar(MXUserCondVar *condVar);

/* ---- Read-write locks: a thread holds one at most once, in one mode ---- */

VLK_EXPORT MXUserRWLock *MXUser_CreateRWLock(const char *name, MX_Rank rank);
/* Null ignored; panics while any thread holds the lock. */
VLK_EXPORT void MXUser_DestroyRWLock(MXUserRWLock *lock);
/* Both panic when the calling thread already holds the lock in either mode. */
VLK_EXPORT void MXUser_AcquireForRead(MXUserRWLock *lock);
VLK_EXPORT void MXUser_AcquireForWrite(MXUserRWLock *lock);
/* Panics when the calling thread does not hold the lock. */
VLK_EXPORT void MXUser_ReleaseRWLock(MXUserRWLock *lock);
/* query: MXUSER_RW_FOR_READ, MXUSER_RW_FOR_WRITE or MXUSER_RW_LOCKED; any other panics. */
VLK_EXPORT bool MXUser_IsCurThreadHoldingRWLock(MXUserRWLock *lock, int query);
VLK_EXPORT MXUserRWLock *MXUser_CreateSingletonRWLockInt(MXUserRWLock **slot, const char *name,
                                                         MX_Rank rank);

/* ---- Rank locks: they block nobody and only count acquisitions per thread ---- */

VLK_EXPORT MXUserRankLock *MXUser_CreateRankLock(const char *name, MX_Rank rank);
/* Null ignored; panics while any thread holds the lock. */
VLK_EXPORT void MXUser_DestroyRankLock(MXUserRankLock *lock);
VLK_EXPORT void MXUser_AcquireRankLock(MXUserRankLock *lock);
/* Panics when the calling thread holds no acquisition. */
VLK_EXPORT void MXUser_ReleaseRankLock(MXUserRankLock *lock);

/* ---- Counting semaphores (initial count 0) ---- */

VLK_EXPORT MXUserSemaphore *MXUser_CreateSemaphore(const char *name, MX_Rank rank);
/* Null ignored; panics while a thread is inside a down. */
VLK_EXPORT void MXUser_DestroySemaphore(MXUserSemaphore *sema);
/* Waits for a count and takes it. */
VLK_EXPORT void MXUser_DownSemaphore(MXUserSemaphore *sema);
/* True when a count was taken within the time. */
VLK_EXPORT bool MXUser_TimedDownSemaphore(MXUserSemaphore *sema, uint32_t waitTimeMsec);
VLK_EXPORT bool MXUser_TimedDownSemaphoreNS(MXUserSemaphore *sema, uint64_t waitTimeNsec);
/* True when a count was taken; never blocks. */
VLK_EXPORT bool MXUser_TryDownSemaphore(MXUserSemaphore *sema);
VLK_EXPORT void MXUser_UpSemaphore(MXUserSemaphore *sema);
VLK_EXPORT MXUserSemaphore *MXUser_CreateSingletonSemaphore(MXUserSemaphore **slot,
                                                            const char *name, MX_Rank rank);

/* ---- Reusable barriers for a fixed number of threads ---- */

VLK_EXPORT MXUserBarrier *MXUser_CreateBarrier(const char *name, MX_Rank rank, uint32_t count);
/* Null ignored; panics while a thread is inside. */
VLK_EXPORT void MXUser_DestroyBarrier(MXUserBarrier *barrier);
/* Returns once count threads have entered this generation. */
VLK_EXPORT void MXUser_EnterBarrier(MXUserBarrier *barrier);
VLK_EXPORT MXUserBarrier *MXUser_CreateSingletonBarrier(MXUserBarrier **slot, const char *name,
                                                        MX_Rank rank, uint32_t count);

/* ---- Events: a signalled flag visible as readability of a descriptor ---- */

VLK_EXPORT MXUserEvent *MXUser_CreateEvent(const char *name, MX_Rank rank);
/* Null ignored. */
VLK_EXPORT void MXUser_DestroyEvent(MXUserEvent *event);
/* Sets the event; signals do not accumulate. */
VLK_EXPORT void MXUser_SignalEvent(MXUserEvent *event);
/* True when the event was signalled; it is then reset. Never blocks. */
VLK_EXPORT bool MXUser_TryWaitEvent(MXUserEvent *event);
/* Waits until the event is signalled, then resets it. */
VLK_EXPORT void MXUser_WaitEvent(MXUserEvent *event);
/* The descriptor that is readable while the event is signalled (for poll(2) or the poll loop). */
VLK_EXPORT int MXUser_GetHandleForEvent(MXUserEvent *event);
VLK_EXPORT MXUserEvent *MXUser_CreateSingletonEvent(MXUserEvent **slot, const char *name,
                                                    MX_Rank rank);

/* ---- Process-wide ---- */

typedef void (*MXUserLockListHook)(void);
typedef MX_Rank (*MXUserRankHook)(void);
typedef void (*MXUserMXLockHook)(struct MX_MutexRec *mutex);
typedef bool (*MXUserMXTryLockHook)(struct MX_MutexRec *mutex);
typedef bool (*MXUserMXIsLockedHook)(const struct MX_MutexRec *mutex);
typedef const char *(*MXUserMXNameHook)(const struct MX_MutexRec *mutex);
typedef void (*MXUserSetInPanicHook)(void);
typedef bool (*MXUserInPanicHook)(void);

/*
 * Installs the nine hooks only when every slot is still empty; otherwise does nothing. The five
 * external-lock hooks serve bound recursive locks; the first two are only stored.
 */
VLK_EXPORT void MXUserInstallMxHooks(MXUserLockListHook lockListHook, MXUserRankHook rankHook,
                                     MXUserMXLockHook lockHook, MXUserMXLockHook unlockHook,
                                     MXUserMXTryLockHook tryLockHook,
                                     MXUserMXIsLockedHook isLockedHook, MXUserMXNameHook nameHook,
                                     MXUserSetInPanicHook setInPanicHook,
                                     MXUserInPanicHook inPanicHook);
/* Sets the process's in-panic flag (it stays set), then calls the set-in-panic hook if any. */
VLK_EXPORT void MXUser_SetInPanic(void);
/* True when the flag is set; otherwise the in-panic hook's answer, or false without one. */
VLK_EXPORT bool MXUser_InPanic(void);

VLK_EXTERN_C_END
