// Internals of the log core shared with the outputs: the per-message record, the output header,
// the process state, the early-message ring buffer and the line-prefix and time helpers.

#pragma once

#include "log.h"
#include "userlock.h"

#include <atomic>

constexpr uint32_t kLogMaxOutputs = 10;
constexpr size_t kLogThreadNameBytes = 32;
constexpr size_t kLogOpIdBytes = 33;
// Space a record occupies in a ring-buffer entry.
constexpr size_t kLogMsgInfoBytes = 144;
// Largest formatted message: the big buffer's formatting size.
constexpr size_t kLogBigBufferFormatBytes = 32767;
// Size of the on-stack buffer that most messages fit in.
constexpr size_t kLogSmallBufferFormatBytes = 319;
constexpr size_t kLogFifoBytes = 65536;
// Limit with which the core takes texts out of the ring buffer.
constexpr size_t kLogReplayBytes = 32768;
// Room every output gives LogLinePrefixParms.
constexpr size_t kLogPrefixBytes = 160;

// Type codes of the output kinds.
constexpr uint32_t kLogOutputFile = 0x12345;
constexpr uint32_t kLogOutputStdio = 0x23456;
constexpr uint32_t kLogOutputSyslog = 0x34567;
constexpr uint32_t kLogOutputCustom = 0x45678;
constexpr uint32_t kLogOutputExclusive = 0x56789;

struct LogState;

// The record that travels with a message's text to the outputs; stored verbatim in ring-buffer
// entries.
struct LogMsgInfo {
   // The log threshold of the pair (log, stderr) that admitted the message: the default pair or
   // a group's.
   const int32_t *levels;
   const LogLevelEntry *levelEntry;
   uint8_t continuation; // 1 on the second and later lines of a message
   char threadName[kLogThreadNameBytes];
   char opId[kLogOpIdBytes];
   char time[40];
   char millis[8];
   char zone[2]; // "Z", or "]" for a stamp taken in a signal handler
};
static_assert(sizeof(LogMsgInfo) <= kLogMsgInfoBytes, "record must fit its ring-buffer slot");

struct LogOutput {
   uint32_t version; // 1
   uint32_t type;    // one of the kLogOutput* codes
   bool wholeMessages;
   char *typeName; // owned
   LogState *state;
   int32_t level;
   int32_t stderrLevel;
   // One line (or a whole message with wholeMessages) ending in '\n'.
   void (*logFn)(LogOutput *output, LogMsgInfo *info, size_t length, const char *text);
   bool (*startFn)(LogOutput *output);
   void (*freeFn)(LogOutput *output);
   void (*disableThrottlingFn)(LogOutput *output);
   int32_t (*setStatsDataFn)(LogOutput *output, void *stats);
};

// Handlers for outputs without a start step, throttling or statistics (the last answers 1), and
// a free for an output that owns nothing but its type name.
bool LogOutputStartNothing(LogOutput *output);
void LogOutputNoThrottling(LogOutput *output);
int32_t LogOutputNoStats(LogOutput *output, void *stats);
void LogOutputFreePlain(LogOutput *output);

// A byte ring buffer of entries: u16 (144 + text length), the 144-byte record, the text.
struct LogFifo {
   uint8_t *buffer;
   uint64_t writePos;
   uint64_t readPos;
   uint64_t used;
   uint64_t capacity;
};

struct LogState {
   const char *lockName;
   std::atomic<MXUserRecLock *> lock;
   MX_Rank lockRank;
   std::atomic<bool> skipLocking;
   std::atomic<int32_t> lockCreations;
   std::atomic<uint32_t> lockDepth; // changed by the lock holder only
   // The default pair; records point at level, stderrLevel follows it. Read without the lock.
   int32_t level;
   int32_t stderrLevel;
   std::atomic<char *> bigBuffer;
   LogFifo *fifo;
   uint32_t numOutputs;
   LogOutput *outputs[kLogMaxOutputs];
   LogOpIdFunc opIdFunc;
   // Dispatches under way (an output may release the lock while it writes); outputs unregistered
   // meanwhile are freed only once none is under way.
   uint32_t dispatching;
};

// What Log_SetProductInfo kept (null when unset).
struct LogProductInfo {
   const char *name;
   const char *version;
   const char *buildNumber;
   const char *compilationOption;
};
LogProductInfo LogGetProductInfo(void);

// The group table; group n is entry n - 1.
extern LogGroupEntry gLogGroups[VLK_LOG_NUM_GROUPS];

// The process's single state.
LogState *LogGetState(void);

// The common path of every logging entry point.
void LogAddNewMessage(LogState *state, uint32_t levelWord, const char *fmt, va_list args)
    VLK_PRINTF(3, 0);

// Takes (true) or drops (false) the log lock, creating it on first use.
void LogLock(LogState *state, bool acquire);
bool LogIsLockHeld(LogState *state);

bool LogAddOutput(LogState *state, LogOutput *output);
bool LogFreeOutput(LogState *state, LogOutput *output);
bool LogReplaceOutput(LogState *state, LogOutput *old, LogOutput *newOutput, bool copyContents);
void LogExit(LogState *state);

// Fills the record's time, millis and zone.
void LogGetTime(LogMsgInfo *info);

// The monotonic clock (microseconds) of the file outputs' throttles; null gives back the
// system's. For tests that cannot wait the throttle's minutes.
void LogFileSetClock(uint64_t (*nowUs)());

// The line prefix of every output, in buf (size bytes); its length goes to *length.
void LogLinePrefixParms(bool useTimeStamps, bool useMilliseconds, bool useLevelDesignator,
                        bool useThreadName, bool useOpID, const LogMsgInfo *info, size_t size,
                        char *buf, size_t *length);

// For a buffer whose text fills size - 1 bytes: drops an incomplete UTF-8 sequence at the end,
// replaces the last character by '\n' and terminates. Answers the new length (at least 1).
size_t LogSafeTruncate(size_t size, char *buf);

// Sets up a ring buffer over a caller's area of capacity bytes.
void LogFifoInit(LogFifo *fifo, uint8_t *area, uint64_t capacity);
// A ring buffer over a new area of capacity bytes; null when allocation fails.
LogFifo *LogFifoCreate(uint64_t capacity);
void LogFifoDestroy(LogFifo *fifo);
void LogFifoEmpty(LogFifo *fifo);
// Stores one entry, dropping the oldest ones until it fits. Texts are at most Log_MaxLineLength.
void LogFifoAddMsg(LogFifo *fifo, const LogMsgInfo *info, size_t length, const char *text);
// Takes out the oldest entry: its record, and its text (at most maxLength - 1 bytes, cut with
// LogSafeTruncate when longer, terminated) in text. False when the buffer is empty.
bool LogFifoRemoveMsg(LogFifo *fifo, size_t maxLength, LogMsgInfo *info, size_t *length,
                      char *text);
