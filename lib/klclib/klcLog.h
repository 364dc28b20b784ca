/*
 * The channel layer's own log levels on top of the runtime log: a process-wide current level
 * that every Klc statement tests before it formats anything (1 fatal, 2 error, 3 warn, 4 info,
 * 5 debug, 6 trace, 7 verbose, 8 all; 0 before KlcLogInit), a packet-trace level and a memory
 * level (1 none, 2 all), and the optional performance logger thread "KlcPerfLog" that logs the
 * session figures cached in a three-entry ring.
 */
#pragma once

#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

enum : uint32_t {
   kKlcLogFatal = 1,
   kKlcLogError = 2,
   kKlcLogWarn = 3,
   kKlcLogInfo = 4,
   kKlcLogDebug = 5,
   kKlcLogTrace = 6,
   kKlcLogVerbose = 7,
   kKlcLogAll = 8,
};
enum : uint32_t { kKlcTraceNone = 1, kKlcTraceAll = 2 };

extern std::atomic<uint32_t> gKlcLogLevel;
extern std::atomic<uint32_t> gKlcPktTraceLevel;
extern std::atomic<uint32_t> gKlcMemLogLevel;

inline bool KlcLogActive(uint32_t level)
{
   return gKlcLogLevel.load(std::memory_order_relaxed) >= level;
}
inline bool KlcPktTraceActive()
{
   return gKlcPktTraceLevel.load(std::memory_order_relaxed) > kKlcTraceNone;
}

// Statement forms: errors and warnings go to Warning, the rest to Log.
#define KLC_ERROR(fmt, ...)                                                                        \
   do {                                                                                            \
      if (KlcLogActive(kKlcLogError))                                                              \
         Warning("KLC: (ERROR) " fmt, ##__VA_ARGS__);                                              \
   } while (0)
#define KLC_WARN(fmt, ...)                                                                         \
   do {                                                                                            \
      if (KlcLogActive(kKlcLogWarn))                                                               \
         Warning("KLC: " fmt, ##__VA_ARGS__);                                                      \
   } while (0)
#define KLC_INFO(fmt, ...)                                                                         \
   do {                                                                                            \
      if (KlcLogActive(kKlcLogInfo))                                                               \
         Log("KLC: " fmt, ##__VA_ARGS__);                                                          \
   } while (0)
#define KLC_DEBUG(fmt, ...)                                                                        \
   do {                                                                                            \
      if (KlcLogActive(kKlcLogDebug))                                                              \
         Log("KLC: (DEBUG) " fmt, ##__VA_ARGS__);                                                  \
   } while (0)
#define KLC_TRACE(fmt, ...)                                                                        \
   do {                                                                                            \
      if (KlcLogActive(kKlcLogTrace))                                                              \
         Log("KLC: (TRACE) " fmt, ##__VA_ARGS__);                                                  \
   } while (0)
#define KLC_VERBOSE(fmt, ...)                                                                      \
   do {                                                                                            \
      if (KlcLogActive(kKlcLogVerbose))                                                            \
         Log("KLC: (VERBOSE) " fmt, ##__VA_ARGS__);                                                \
   } while (0)
#define KLC_PKTTRACE(fmt, ...)                                                                     \
   do {                                                                                            \
      if (KlcPktTraceActive())                                                                     \
         Log("KLC: (PKTTRACE) " fmt, ##__VA_ARGS__);                                               \
   } while (0)

// Level names to numbers; 0 for an empty, missing or unknown setting.
uint32_t KlcUserSettingToLogLevel(const char *setting);
uint32_t KlcUserSettingToMemLogLevel(const char *setting);
uint32_t KlcUserSettingToPktTraceLevel(const char *setting);
const char *KlcLogLevelName(uint32_t level);

// True on the first call of the process only.
bool KlcCfg_Initialise();
// Reads the "klc.*" log keys once (while the level is 0) and starts the performance logger when
// "klc.logPerfData" is set.
void KlcLogInit();
// Stops and joins the performance logger.
void KlcLogUninit();
bool IsLogLevelActive(uint32_t level);

bool KlcSetLogLevel(const char *name);
bool KlcSetMemLogLevel(const char *name);
bool KlcSetPktTraceLevel(const char *name);
void KlcResetLogLevel();
void KlcResetMemLogLevel();
void KlcResetPktTraceLevel();

// The ten running figures of a session, in ring order.
struct KlcPerfFigures {
   double inBps;
   double sendBps;
   uint64_t inQueueBytes;
   uint64_t sendQueueBytes;
   uint64_t msgSchedulePeriodAvg;
   uint64_t bandwidthAvg;
   uint64_t maxInFlightAvg;
   uint64_t bytesToSendAvg;
   uint64_t inFlightBytesAvg;
   uint64_t rttAvg;
};
// Copies the figures into the ring entry at the write index and moves the index on unless it
// would step onto the reader's entry.
void KlcLog_CachePerfFigures(const KlcPerfFigures &figures);
// One step of the logger: logs the next cached entry when there is one; true when it did.
bool KlcLogPerfStep();

// Log callback of the channel validation hooks: kind 0 error, 1 info, 2 trace.
void KlcLog_VChanValidate(int kind, const char *prefix, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

struct AsyncSocket;
// Send completion of a back end's control keep-alive: only logged (debug).
void KlcCtrlKeepAliveSendCompleteCb(void *buf, int len, AsyncSocket *asock, void *clientData);
