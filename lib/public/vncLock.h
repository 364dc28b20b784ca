/*
 * The display library's locks and condition variables: thin wrappers of the runtime's named
 * recursive locks and of condition variables bound to one of them. A VNCLock handle is the runtime
 * lock itself. The site arguments name the call site for the reader of the code and are not used.
 * Misuse (releasing a lock not held, waiting without holding it) stops the process in the runtime.
 */
#pragma once

#include "userlock.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef MXUserRecLock VNCLock;
typedef MXUserCondVar VNCCondVar;

/* A new recursive lock; the rank is only reported in lock dumps. */
VLK_EXPORT VNCLock *VNCLock_Create(const char *name, uint32_t rank);
/* Destroys the lock, which no thread may hold; null is ignored. */
VLK_EXPORT void VNCLock_Destroy(VNCLock *lock);
/* Acquires the lock; the holder may acquire it again, and each acquire needs its release. */
VLK_EXPORT void VNCLock_Acquire(VNCLock *lock, const char *site);
/* Releases one acquisition. */
VLK_EXPORT void VNCLock_Release(VNCLock *lock);
/* The runtime lock behind the handle, as Poll_Callback takes it. */
VLK_EXPORT MXUserRecLock *VNCLock_Get(VNCLock *lock);
/* True when the calling thread holds the lock. */
VLK_EXPORT bool VNCLock_IsHoldingLock(VNCLock *lock);

/* A condition variable bound to lock; it must only be waited on with that lock. */
VLK_EXPORT VNCCondVar *VNCCondVar_Create(VNCLock *lock);
/* Destroys it while no thread waits; null is ignored. */
VLK_EXPORT void VNCCondVar_Destroy(VNCCondVar *cv);
/* Waits with lock held; the lock is released meanwhile and held again on return. */
VLK_EXPORT void VNCCondVar_Wait(VNCLock *lock, VNCCondVar *cv, const char *site);
/* As VNCCondVar_Wait for at most msec milliseconds; nothing tells a time-out from a wake-up. */
VLK_EXPORT void VNCCondVar_TimedWait(VNCLock *lock, VNCCondVar *cv, uint32_t msec,
                                     const char *site);
/* Wakes one waiter, or every waiter. */
VLK_EXPORT void VNCCondVar_Signal(VNCCondVar *cv);
VLK_EXPORT void VNCCondVar_Broadcast(VNCCondVar *cv);

VLK_EXTERN_C_END
