/*
 * The full panic handler for programs whose Panic forwards to it: the message on standard error
 * and in the log with a backtrace, an optional core dump, an optional wait for a debugger, a post
 * of the panic to the user, then the end of the process (status 255; 1 for a panic during a
 * panic). The settings are process-wide values without a lock, read from configuration by
 * Panic_Init and changed by the setters.
 */
#pragma once

#include "vlkBase.h"

#include <stdarg.h>

VLK_EXTERN_C_BEGIN

VLK_EXPORT void Panic_Panic(const char *fmt, va_list args) VLK_NORETURN VLK_PRINTF(1, 0);
/* Reads "coreDumpOnPanic" (true), "panic.loopOnPanic" (false), "panic.breakOnPanic" and
 * "coreDumpFlags" (0). Call once, after the preferences are loaded. */
VLK_EXPORT void Panic_Init(void);

VLK_EXPORT void Panic_SetPanicMsgPost(bool post);
VLK_EXPORT bool Panic_GetPanicMsgPost(void);
VLK_EXPORT void Panic_SetCoreDumpOnPanic(bool dump);
VLK_EXPORT bool Panic_GetCoreDumpOnPanic(void);
VLK_EXPORT void Panic_SetCoreDumpFlags(int32_t flags);
VLK_EXPORT int32_t Panic_GetCoreDumpFlags(void);
VLK_EXPORT void Panic_SetBreakAction(int32_t action);
VLK_EXPORT int32_t Panic_GetBreakAction(void);
/* True when the break action, taken as unsigned, is above 1. */
VLK_EXPORT bool Panic_GetBreakOnPanic(void);
/* Looping on panic: "Looping pid=N" on stderr, then a one-second sleep until the setting clears. */
VLK_EXPORT void Panic_SetLoopOnPanic(bool loop);
VLK_EXPORT bool Panic_GetLoopOnPanic(void);
VLK_EXPORT void Panic_LoopOnPanic(void);
/* 0: nothing; 1: SIGTRAP to the process with SIGTRAP ignored; above: a breakpoint trap. */
VLK_EXPORT void Panic_BreakOnPanic(void);
VLK_EXPORT void Panic_DumpGuiResources(void);
/* Shows the panic text to the user through the message service when posting is on. */
VLK_EXPORT void Panic_PostPanicMsg(const char *fmt, ...) VLK_PRINTF(1, 2);

VLK_EXTERN_C_END
