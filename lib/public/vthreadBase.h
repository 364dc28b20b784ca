/*
 * Identity of the calling thread: its identifier, kernel thread id and name, and the nesting of
 * signal handlers running on it. All data is per thread and needs no set-up, so every thread of
 * the process can use it, also threads that the runtime did not start.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* A thread's identifier: its native thread handle. */
typedef uintptr_t VThreadID;

/* Longest thread name kept, in bytes, without the terminating NUL. */
#define VTHREADBASE_MAX_NAME 31

/* The calling thread's identifier. */
VLK_EXPORT VThreadID VThreadBase_CurID(void);

/*
 * The calling thread's kernel thread id (gettid), read once and cached; read again when the process
 * id has changed since (in the child of a fork).
 */
VLK_EXPORT int32_t VThreadBase_GetKernelID(void);

/*
 * The calling thread's name. A thread that never got one is first named "host-<kernel id>" and
 * keeps that name. The text lives as long as the thread and changes with VThreadBase_SetName.
 */
VLK_EXPORT const char *VThreadBase_CurName(void);

/* Names the calling thread; at most VTHREADBASE_MAX_NAME bytes of name are kept. */
VLK_EXPORT void VThreadBase_SetName(const char *name);

/* Names the calling thread "<prefix>-<kernel id>", cut to VTHREADBASE_MAX_NAME bytes. */
VLK_EXPORT void VThreadBase_SetNamePrefix(const char *prefix);

/* Clears the calling thread's name; the next VThreadBase_CurName names it anew. */
VLK_EXPORT void VThreadBase_ForgetSelf(void);

/* Entering (true) or leaving (false) a signal handler on the calling thread; handlers nest. */
VLK_EXPORT void VThreadBase_SetIsInSignal(bool isInSignal);

/* True while at least one signal handler runs on the calling thread. */
VLK_EXPORT bool VThreadBase_IsInSignal(void);

VLK_EXTERN_C_END
