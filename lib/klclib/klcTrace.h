/*
 * Per-session trace files: comma-separated history files, one per kind, that a session writes
 * when its trace flags ask for them. Every row starts with the system timer in microseconds and
 * the calling thread's id. Traces hold channel payload bytes (keystrokes, screen data): files
 * are created mode 0600, never through a symbolic link, in the configured folder or the
 * process's private safe temporary directory.
 *
 * The session owns a KlcSessionTrace and passes its lock, which serialises the rows.
 */
#pragma once

#include "userlock.h"

#include <cstdint>
#include <cstdio>
#include <string>

enum KlcTraceKind : uint32_t {
   kKlcTraceRtt = 0,               // 0x1
   kKlcTraceDispatchPeriod = 1,    // 0x2
   kKlcTraceDispatchNewPeriod = 2, // 0x4
   kKlcTraceDispatchPoll = 3,      // 0x8
   kKlcTraceSendCompletion = 4,    // 0x10
   kKlcTraceAckEvent = 5,          // 0x20
   kKlcTraceMsgDispatch = 6,       // 0x40
   kKlcTraceSendRecv = 7,          // 0x80
   kKlcTraceNoFile = 8,            // 0x100 has no file
   kKlcTraceXBeGetNwStats = 9,     // 0x200
   kKlcTraceChanNwStats = 10,      // 0x400
   kKlcTraceKindCount = 11,
};
// The first seven kinds are suppressed when bandwidth detection is disabled.
constexpr uint32_t kKlcTraceBwKinds = 7;
constexpr uint32_t kKlcTraceDefaultDumpLen = 128;

struct KlcSessionTrace {
   uint32_t flags = 0;
   uint32_t dumpLen = kKlcTraceDefaultDumpLen;
   bool bwDetectionDisabled = false;
   uint64_t periodStartUs = 0; // the current dispatch period's start
   FILE *files[kKlcTraceKindCount] = {};
};

// The file kind's name in file names ("rtt-history" ...), its header row, its open-failure text.
const char *KlcDebugTraceKindName(uint32_t kind);
const char *KlcDebugTraceHeader(uint32_t kind);
// "velkor-klc-<instance>-<primary|shadow>-<index>-<id>-<kind>-<pid>-HHMMSS.csv".
std::string KlcDebugTraceFileName(const char *instanceName, int32_t sessionId, uint32_t kind);
// Creates (truncating) a regular file of our own, mode 0600; null on failure.
FILE *KlcDebugTraceFopen(const char *folder, const char *instanceName, int32_t sessionId,
                         uint32_t kind);
// The runtime's safe temporary directory, or "" after a warning.
std::string KlcDebugTraceGetDirectory();
// Stores the flags and opens the files they ask for (folder "" or null: the safe directory).
void KlcDebugTraceSessionStart(KlcSessionTrace *trace, MXUserRecLock *sessionLock,
                               const char *instanceName, int32_t sessionId, uint32_t flags,
                               const char *folder);
void KlcDebugTraceSessionStop(KlcSessionTrace *trace, MXUserRecLock *sessionLock);
// One row ("%lu, %u, " prefix) under the session lock; nothing when the file is not open.
void KlcDebugTraceSessionFprintf(KlcSessionTrace *trace, MXUserRecLock *sessionLock, uint32_t kind,
                                 const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void KlcDebugTraceFprintf(FILE *file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The time column: local date-time, optional milliseconds and the UTC offset (or Z).
void KlcDebugTraceGetTimeString(bool withMs, char *buf, size_t size);
void KlcDebugTraceSendRecvHistoryEntry(KlcSessionTrace *trace, MXUserRecLock *sessionLock,
                                       const char *action, const char *channelName, uint32_t length,
                                       const uint8_t *data);
void KlcDebugTraceXBeGetNwStatsHistoryEntry(FILE *file, const char *reason, const char *canEstimate,
                                            uint64_t bytesToSend, double rateBps,
                                            double dispatchPeriod);
void KlcDebugTraceChanNwStatsHistoryEntry(FILE *file, const char *channelName,
                                          const char *channelState, uint64_t queuedBytes,
                                          uint64_t avgSendSize, const char *canEstimate,
                                          double rateBps, uint32_t beQueuedBytes, double rttSeconds,
                                          double rttVarianceSeconds, double allowed,
                                          double allowedPct);
