/*
 * Backtraces of the calling thread as text: cheap captures of return addresses (the C library's
 * backtrace) and full ones (the stack unwinder), symbol texts in three styles with a per-address
 * cache, a compact Base64 "context" block for one log line, and the list of loaded modules.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* A printf-style line writer and its client data. */
typedef void (*CoreDumpOutputFunc)(void *clientData, const char *fmt, ...) VLK_PRINTF(2, 3);

/* ---- The backtrace writer of the panic and crash paths ---- */

/*
 * Writes "Backtrace:\n" (or "Backtrace for bugNr=%d\n"), one register line "Backtrace[n] ..." per
 * frame and then one symbol line "SymBacktrace[n] ..." per frame of the calling thread through fn.
 * Frames below the caller, and everything after a frame address that goes down or after 500 frames,
 * are left out. Answers the unwinder's result of the second walk.
 */
VLK_EXPORT int Util_BacktraceWithFunc(int bugNr, CoreDumpOutputFunc fn, void *clientData);
/* Util_BacktraceWithFunc into the log at info, each line cut to 508 bytes and ending in '\n'. */
VLK_EXPORT void Util_Backtrace(int bugNr);

/* ---- Symbol styles ---- */

typedef struct CoreDumpSymbolStyleRec CoreDumpSymbolStyleRec;
typedef const CoreDumpSymbolStyleRec *CoreDumpSymbolStyle;
/* "function <symbol> in object <module> loaded at <base>" */
VLK_EXPORT extern const CoreDumpSymbolStyle CoreDumpSymbolStyleLegacyUtil;
/* "[<module> base <base>] <simple text>", or "[no module data] <simple text>" */
VLK_EXPORT extern const CoreDumpSymbolStyle CoreDumpSymbolStyleVerbose;
/* the symbol; else "<module>+offset"; else "???" */
VLK_EXPORT extern const CoreDumpSymbolStyle CoreDumpSymbolStyleSimple;

/* What the dynamic linker knows of an address; missing items are null. */
typedef struct CoreDumpAddrInfo {
   const void *addr;
   const char *moduleName;
   const void *moduleBase;
   uint32_t segmentNumber;  /* 0 on this platform */
   const void *segmentBase; /* null on this platform */
   const char *symbolName;
   const void *symbolStart;
} CoreDumpAddrInfo;

/*
 * True when addr lies in a loaded module: its base and file name, and the nearest symbol's start
 * and name when symStart/symName are not null (those may come back null).
 */
VLK_EXPORT bool CoreDumpGetModuleOfAddr(const void *addr, const void **moduleBase,
                                        const char **moduleName, const void **symStart,
                                        const char **symName);
/* A new string (free it) describing addr in the style (null for Verbose). */
VLK_EXPORT char *CoreDump_AddressString(const void *addr, CoreDumpSymbolStyle style);
/* The same text cached for the life of the process; never free it. */
VLK_EXPORT const char *CoreDump_CachedAddressString(const void *addr, CoreDumpSymbolStyle style);

/* ---- Captures ---- */

/*
 * Up to maxFrames return addresses from the C library's backtrace, the first skip dropped (at
 * most 100 are taken before dropping); a 0 follows them when fewer than maxFrames are stored.
 * Answers the number stored, also in *count when not null.
 */
VLK_EXPORT uint32_t CoreDump_CaptureFastBacktrace(uint32_t skip, uint32_t maxFrames,
                                                  uintptr_t *frames, uint32_t *count);
/* The same through the stack unwinder, starting at the caller's frame. */
VLK_EXPORT uint32_t CoreDump_CaptureFullBacktrace(uint32_t skip, uint32_t maxFrames,
                                                  uintptr_t *frames, uint32_t *count);

/* ---- Writers ---- */

/* Options of the full writers; a zeroed record means the defaults. */
typedef struct CoreDumpFullBacktraceOptions {
   uint32_t maxFrames; /* 0: no maximum */
   uint32_t skipFrames;
   const void *lowestFrame;   /* null: the caller's frame */
   int32_t bugNr;             /* 0: none */
   const char *prefix;        /* null: "" */
   const char *suffix;        /* null: "\n" */
   CoreDumpSymbolStyle style; /* null: LegacyUtil */
} CoreDumpFullBacktraceOptions;

typedef struct CoreDumpFastBacktraceOptions {
   uint32_t unused;
   const char *prefix;        /* null: "" */
   const char *suffix;        /* null: "\n" */
   CoreDumpSymbolStyle style; /* null: Verbose */
} CoreDumpFastBacktraceOptions;

/* A header, then a register line and a symbol line per accepted frame (at most 100 frames). */
VLK_EXPORT void CoreDump_LogFullBacktraceToFunc(const CoreDumpFullBacktraceOptions *options,
                                                CoreDumpOutputFunc fn, void *clientData);
/* The same into the log at info, leaving out its own frame. */
VLK_EXPORT void CoreDump_LogFullBacktrace(const CoreDumpFullBacktraceOptions *options);
/* "backtrace[NN] IP <addr> <text>" for each frame until count frames or a 0 entry. */
VLK_EXPORT void CoreDump_LogFastBacktraceToFunc(uint32_t count, const uintptr_t *frames,
                                                const CoreDumpFastBacktraceOptions *options,
                                                CoreDumpOutputFunc fn, void *clientData);
VLK_EXPORT void CoreDump_LogFastBacktrace(uint32_t count, const uintptr_t *frames,
                                          const CoreDumpFastBacktraceOptions *options);

/*
 * "[context]<Base64 of the context record>[/context]" in out: at most 64 frames as module indexes
 * and offsets, module names once each, the record at most 640 bytes. False, writing nothing, when
 * outSize is below 1024.
 */
VLK_EXPORT bool CoreDump_Base64BacktraceFormat(uint32_t count, const uintptr_t *frames, char *out,
                                               size_t outSize, const char *annotation);

/*
 * Logs "[0x<start>-0x<end>): <name>" for the first loadable read-only segment of each module:
 * with all every module between "Printing loaded objects" and "End printing loaded objects",
 * otherwise only the main program.
 */
VLK_EXPORT void CoreDump_LogModules(bool all);

VLK_EXTERN_C_END
