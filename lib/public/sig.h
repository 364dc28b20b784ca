/*
 * The process's POSIX signals. After Sig_Init fatal signals end in a crash report (registers, the
 * top of the stack, a backtrace) and a panic; SIGHUP, SIGINT, SIGTERM and SIGTSTP are logged and
 * then take their default action; SIGCHLD and SIGWINCH are caught and dropped; SIGPIPE, SIGTTIN
 * and SIGTTOU are ignored. A program can attach a callback to a signal, run inside the handler or
 * later on the poll loop, where it may do anything. A per-thread crash catcher lets code that
 * probes memory survive a fault.
 */
#pragma once

#include "vlkBase.h"

#include <setjmp.h>
#include <signal.h>

VLK_EXTERN_C_BEGIN

/* Dispositions given to Sig_Callback. */
#define SigDispDefault 1u   /* remove the callback: default fatal handling again */
#define SigDispPoll 2u      /* run the callback on the poll loop, one delivery at a time */
#define SigDispImmediate 4u /* run the callback inside the signal handler */
#define SigDispIgnore 5u    /* catch and drop the signal */
/*
 * Added to a disposition: with SigDispDefault the previous handler runs instead of the crash
 * handler, with SigDispImmediate before the callback; no effect otherwise.
 */
#define SigDispChain 0x10u

/* Highest signal number of the table. */
#define SIG_NUM_SIGNALS 64

/* A callback; context is null for poll-loop deliveries. */
typedef void (*SigCallbackFunc)(int sig, siginfo_t *info, void *context, void *clientData);

/*
 * Takes over the signals once per process; a second call only logs. Answers true. The crash
 * handler may take "signal.crashHandlerTimeoutSec" seconds (default 30; 0: no limit): then a
 * watchdog writes "Crash handler did not finish in time; aborting." to standard error and ends
 * the process with SIGABRT, so that a crash inside the allocator or the log cannot hang it.
 */
VLK_EXPORT bool Sig_Init(void);
/* Blocks the asynchronous signals the process-wide handlers serve in a thread started later. */
VLK_EXPORT void Sig_InitThread(void);
/* Removes the poll-loop callback, the pipe and the core-dump region table; handlers stay. */
VLK_EXPORT void Sig_Exit(void);
/*
 * Attaches (or with SigDispDefault removes) a callback. Requests that do not fit the signal's
 * state stop the process: a chain over a previous handler without extended information, a
 * removal from a signal without a callback, a second callback.
 */
VLK_EXPORT void Sig_Callback(int sig, uint32_t disposition, SigCallbackFunc callback,
                             void *clientData);
/* Releases the signal's poll-loop delivery: the next one, if any is pending, is queued. */
VLK_EXPORT void Sig_Continue(int sig);
/* A callback that logs "Ignored signal ..." (clientData as text or null) and calls Sig_Continue. */
VLK_EXPORT void Sig_NullHandler(int sig, siginfo_t *info, void *context, void *clientData);
/* The calling thread's crash catcher (null for none); a fault jumps to it with the signal. */
VLK_EXPORT void Sig_SetCrashCatcherJmpBuf(sigjmp_buf *jumpBuffer);
/* Lets the core-dump child of a set-uid process make itself dumpable. */
VLK_EXPORT void Sig_AllowSuidCoreDump(void);
/*
 * Records (add) or forgets a region for core dumps: a region left out is unmapped in the dumping
 * child, any other is copied into private pages so that the core holds it. Lengths round up to
 * 4096. Does nothing before Sig_Init or with "signal.dontUnmap".
 */
VLK_EXPORT void Sig_CoreDumpRegion(bool add, bool leaveOut, void *start, size_t length);
/* The instruction, frame and stack pointers of an interrupted context. */
VLK_EXPORT void Sig_GetRegs(const void *context, uintptr_t *ip, uintptr_t *fp, uintptr_t *sp);

/* Dumps core through a child that aborts itself: the child's pid when it dumped core, else -1. */
VLK_EXPORT int SigCoreDumpViaChild(void);
/* SigCoreDumpViaChild, then logs where the core file is. */
VLK_EXPORT void Sig_CoreDump(void);
/*
 * The core file name the kernel uses for a child pid, from core_pattern and core_uses_pid read
 * under procRoot (normally "/proc"), relative names placed in cwd; a new string, or null.
 */
VLK_EXPORT char *SigGetCoreFileName(const char *procRoot, const char *cwd, int pid);

/* Reserves "panic.addrSpaceReservedKB" KiB (at most 20480) of address space, once. */
VLK_EXPORT void CoreDump_PreloadDebugSupport(void);
/* Gives the reserved address space back, then Sig_CoreDump. */
VLK_EXPORT void CoreDump_CoreDump(void);

VLK_EXTERN_C_END
