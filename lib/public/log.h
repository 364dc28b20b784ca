/*
 * The log core: the process-wide logging front end. A message is filtered by its level and log
 * group, formatted, stamped (time, thread name, level, operation identifier), optionally copied
 * to standard error and handed line by line to the registered outputs. Messages logged before any
 * output exists wait in a ring buffer and reach the first output added, with their original
 * stamps. Every logging entry point preserves errno.
 *
 * A level word holds the level (0 to 23, lower is more severe) in bits 0 to 4 and a log-group
 * number above them (0 is the default group).
 */
#pragma once

#include "vlkBase.h"

#include <stdarg.h>

VLK_EXTERN_C_BEGIN

/* Levels. A threshold T admits the levels 0 to T; VLK_LOG_NONE admits nothing. */
#define VLK_LOG_NONE (-1)
#define VLK_LOG_AUDIT 0
#define VLK_LOG_PANIC 1
#define VLK_LOG_ERROR 2
#define VLK_LOG_WARNING 3
#define VLK_LOG_NOTICE 4
#define VLK_LOG_INFO 5
#define VLK_LOG_VERBOSE 6
#define VLK_LOG_TRIVIA 7
#define VLK_LOG_DEBUG 8
#define VLK_LOG_DEBUG_01 9
#define VLK_LOG_DEBUG_15 23
#define VLK_LOG_MAX_LEVEL 23

/* Level-word layout and the group table's size. */
#define VLK_LOG_LEVEL_MASK 31u
#define VLK_LOG_GROUP_SHIFT 5
#define VLK_LOG_NUM_GROUPS 316
/* A level word of a level in a group. */
#define VLK_LOG_LEVEL_WORD(group, level) \
   (((uint32_t)(group) << VLK_LOG_GROUP_SHIFT) | (VLK_LOG_LEVEL_MASK & (uint32_t)(level)))

typedef struct LogLevelEntry {
   int32_t level;
   const char *name;       /* "audit", "panic", ..., "debug15" */
   const char *designator; /* two letters, such as "Wa" */
} LogLevelEntry;

typedef struct LogGroupEntry {
   const char *name;
   int32_t minLogLevel;    /* -1 until configured */
   int32_t minStderrLevel; /* -1 until configured */
} LogGroupEntry;

/* The common header of every output (file, stdio, syslog, custom), opaque to callers. */
typedef struct LogOutput LogOutput;

/* ---- Logging ---- */

/* At level info (5), default group. */
VLK_EXPORT void Log(const char *fmt, ...) VLK_PRINTF(1, 2);
/* At level warning (3), default group. */
VLK_EXPORT void Warning(const char *fmt, ...) VLK_PRINTF(1, 2);
VLK_EXPORT void Log_Level(uint32_t levelWord, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void LogV(uint32_t levelWord, const char *fmt, va_list args) VLK_PRINTF(2, 0);
/*
 * Increment *count and log (at info, or warning) only when Util_Throttle admits the new count.
 */
VLK_EXPORT void LogThrottled(uint32_t *count, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void WarningThrottled(uint32_t *count, const char *fmt, ...) VLK_PRINTF(2, 3);

/*
 * A line built in parts: Log_BufBegin gives a new buffer, Log_BufAppend appends formatted text,
 * Log_BufEndLevel logs the whole text at the level word and frees the buffer.
 */
VLK_EXPORT void *Log_BufBegin(void);
VLK_EXPORT void Log_BufAppend(void *buf, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void Log_BufEndLevel(void *buf, uint32_t levelWord);

/*
 * One line per 16 bytes: "<prefix> <offset>: " (three hex digits), the bytes in hex and the
 * printable ones as text. Nothing for length 0. Log_HexDump logs at info.
 */
VLK_EXPORT void Log_HexDumpLevel(uint32_t levelWord, const char *prefix, const void *data,
                                 size_t length);
VLK_EXPORT void Log_HexDump(const char *prefix, const void *data, size_t length);

/* ---- Queries and settings ---- */

/* Whether a message of the level word would reach the outputs (false without outputs). */
VLK_EXPORT bool Log_IsEnabled(uint32_t levelWord);
/* The level's entry; a level above 23 maps to info. Never null. */
VLK_EXPORT const LogLevelEntry *Log_MapByLevel(uint32_t level);
/* The entry of a level name, ignoring case, or null. */
VLK_EXPORT const LogLevelEntry *Log_MapByName(const char *name);
/* The number (1 to 316) of the group with exactly that name, or 317. */
VLK_EXPORT uint32_t Log_LookupGroupNumber(const char *name);
/*
 * Thresholds of a group (0 is the default group). The getters answer the value, the setters the
 * value now set; a group above 316 changes nothing and answers -1.
 */
VLK_EXPORT int32_t Log_GetLogLevel(uint32_t group);
VLK_EXPORT int32_t Log_SetLogLevel(uint32_t group, int32_t level);
VLK_EXPORT int32_t Log_GetStderrLevel(uint32_t group);
VLK_EXPORT int32_t Log_SetStderrLevel(uint32_t group, int32_t level);
/* Longest text that one ring-buffer entry holds: 32623 bytes. */
VLK_EXPORT size_t Log_MaxLineLength(void);
/* True when at least one output is registered. */
VLK_EXPORT bool Log_Outputting(void);

/* Fills an operation identifier of at most size - 1 bytes; false when there is none. */
typedef bool (*LogOpIdFunc)(uint32_t size, char *buf);
/* Installs the operation-identifier hook (called with size 33 for every message). */
VLK_EXPORT void Log_RegisterOpIdFunction(LogOpIdFunc func);
/* Each of the four is kept (copied) by the first call that finds it unset; null leaves it. */
VLK_EXPORT void Log_SetProductInfo(const char *name, const char *version, const char *buildNumber,
                                   const char *compilationOption);

/* A fresh UTC stamp "YYYY-MM-DDTHH:MM:SS[.mmm]Z" in buf; answers its length. */
VLK_EXPORT size_t Log_MakeTimeString(bool withMillis, char *buf, size_t size);
/* The local offset from UTC in seconds. */
VLK_EXPORT long Log_OffsetUtc(void);

/* ---- Outputs and life cycle ---- */

/*
 * Starts and registers an output. False when it did not start (it stays the caller's) or was
 * refused (started; the caller frees it with Log_FreeOutput). The first output added receives
 * what waits in the ring buffer.
 */
VLK_EXPORT bool Log_AddOutput(LogOutput *output);
/* Frees an output that is not registered: true (also for null); false for a registered one. */
VLK_EXPORT bool Log_FreeOutput(LogOutput *output);
/*
 * Replaces the registered output old by newOutput (same type code and name), or removes old when
 * newOutput is null; old is freed. False, with nothing changed, when a condition fails.
 */
VLK_EXPORT bool Log_ReplaceOutput(LogOutput *old, LogOutput *newOutput, bool copyContents);
/* Sets an output's level; answers the previous one. */
VLK_EXPORT int32_t Log_SetOutputLevel(LogOutput *output, int32_t level);
VLK_EXPORT void Log_DisableThrottling(void);
/* Hands a caller-owned statistics record to the output; answers the output's result. */
VLK_EXPORT int32_t Log_SetStatsData(LogOutput *output, void *stats);
/*
 * Unregisters and frees every output. Thresholds, the lock and what waits in the ring buffer stay;
 * the next output added receives what is logged in between.
 */
VLK_EXPORT void Log_Exit(void);
/* Switches the log lock off (true) or on again (false). */
VLK_EXPORT void Log_SkipLocking(bool skip);
/*
 * While the calling thread is quiet, its messages less severe than errors are dropped (a peer's
 * connection whose lines a listener holds back runs so). Answers the previous state.
 */
VLK_EXPORT bool Log_SetThreadQuiet(bool quiet);

VLK_EXTERN_C_END
