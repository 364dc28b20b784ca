/*
 * Managed threads on top of the thread identity: named, joinable threads that inherit their
 * creator's signal mask and profiling timers, a table of enrolled threads under the recursive
 * lock "vThreadHash", priority limits, and an orderly end of a thread or of the process.
 * VThread_Init runs once, on the main thread, before threads are created.
 */
#pragma once

#include "vthreadBase.h"

VLK_EXTERN_C_BEGIN

typedef void (*VThreadStartFunc)(void *arg);

/* Once per process: the table, the main thread's name, and the main thread enrolled. */
VLK_EXPORT void VThread_Init(const char *name);
/*
 * Starts fn(arg) on a new thread named name (null: "vthread-<kernel id>"); when true is answered
 * the thread is enrolled and named and its identifier is in *id (0 there on failure). A failure
 * appends "Cannot start thread: ..." to the message list. The thread must later be passed to
 * VThread_DestroyThread.
 */
VLK_EXPORT bool VThread_CreateThread(VThreadStartFunc fn, void *arg, const char *name,
                                     VThreadID *id);
/* The same with a stack size in bytes (0: the default). */
VLK_EXPORT bool VThread_CreateThreadWithStack(VThreadStartFunc fn, void *arg, const char *name,
                                              size_t stackSize, VThreadID *id);
VLK_EXPORT bool VThread_CreateThreadDefault(VThreadStartFunc fn, void *arg, VThreadID *id);
/* Forgets the thread; joins it, or detaches it when it is the caller. */
VLK_EXPORT void VThread_DestroyThread(VThreadID id);
/*
 * Ends the calling thread, or the process as the last thread: status 0 through exit when clean
 * and VThread_Init ran, else 1 at once. Inside a signal handler the process ends with 1 at once.
 */
VLK_EXPORT void VThread_ExitThread(bool clean) VLK_NORETURN;
VLK_EXPORT void VThread_SetPriorityLimits(int32_t minimum, int32_t maximum);
/* The priority, held within the limits, under the normal policy; false with errno when refused. */
VLK_EXPORT bool VThread_SetThreadPriority(int32_t priority);
/* Called in every new thread before its start function. */
VLK_EXPORT void VThread_SetChildHook(void (*hook)(void));
VLK_EXPORT void VThread_SetDefaultStackSize(size_t bytes);
/* Usable stack bytes (size less guard) of the live enrolled threads. */
VLK_EXPORT int64_t VThread_GetTotalStackSize(void);
/* True when addr lies in the calling thread's usable stack. */
VLK_EXPORT bool VThread_IsStackAddr(const void *addr);
/* Logs every enrolled thread between "VTHREAD begin active threads" and "... end ...". */
VLK_EXPORT void VThread_LogActiveThreads(void);
/* The name given to VThread_Init, or null before. */
VLK_EXPORT const char *VThreadGetMainThreadName(void);

VLK_EXTERN_C_END
