// Klc log levels, their configuration and the performance logger thread.

#include "klcLog.h"

#include "config.h"
#include "klclib.h"
#include "str.h"
#include "userlock.h"
#include "vthread.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

// Turns configured or passed-in level names into numbers, stores them in three process-wide
// atomics that the log macros test, and runs an optional thread that prints performance figures.
// KlcLogInit reads the configuration and may start the thread, the set and reset functions change
// single levels later, and KlcLogUninit ends the thread. Figures pass from KlcLog_CachePerfFigures
// to KlcLogPerfStep through a small ring with atomic indices, while the lock and condition only
// serve the thread's waiting and stopping.
std::atomic<uint32_t> gKlcLogLevel{0};
std::atomic<uint32_t> gKlcPktTraceLevel{0};
std::atomic<uint32_t> gKlcMemLogLevel{0};

namespace {

// The index plus one is the level, so the order must match the kKlcLog constants. All first
// letters differ, which makes a single letter a sufficient setting.
constexpr const char *kLogLevelNames[] = {"fatal", "error", "warn",    "info",
                                          "debug", "trace", "verbose", "all"};
constexpr const char *kTraceLevelNames[] = {"all", "none"}; // 2, 1: "all" is tried first
// The longest name in the two tables has seven characters, so this cap does not shorten a
// comparison with them.
constexpr size_t kMaxCompared = 10;
constexpr uint32_t kPerfRingSize = 3;
constexpr int32_t kDefaultPerfIntervalSec = 10;

std::atomic<bool> gCfgInitialised{false};
bool gUseNativeConfig = false;

struct PerfLogger {
   bool enabled = false;
   int32_t intervalSec = kDefaultPerfIntervalSec;
   bool threadRunning = false;
   VThreadID thread = 0;
   MXUserExclLock *lock = nullptr;
   MXUserCondVar *cond = nullptr;
   bool exit = false; // under lock
   // The slot last logged. The writer never moves its index onto it, so it is not overwritten
   // while being printed.
   std::atomic<uint32_t> readIdx{0};
   // The slot filled next. The ring is empty for the reader when this is one ahead of readIdx, as
   // it is at the start.
   std::atomic<uint32_t> writeIdx{1};
   KlcPerfFigures ring[kPerfRingSize] = {};
};
PerfLogger gPerf;

// A setting matches a name when it is a case-insensitive prefix of it.
bool settingMatches(const char *setting, const char *name)
{
   // "warn" and "W" match "warn", but "warning" is longer than the name and matches nothing. An
   // empty setting would be a prefix of every name, so it is refused.
   size_t len = strlen(setting);
   if (len == 0 || len > strlen(name)) {
      return false;
   }
   return strncasecmp(setting, name, len < kMaxCompared ? len : kMaxCompared) == 0;
}

char *readKey(const char *key)
{
   return Config_GetString(nullptr, "%s.%s", "klc", key);
}

uint32_t levelFromKey(const char *key, uint32_t (*convert)(const char *))
{
   // A missing key may give null, which the converters turn into 0 and free accepts.
   char *value = readKey(key);
   uint32_t level = convert(value);
   free(value);
   return level;
}

void loggerThread(void *)
{
   // The lock is held except during the wait. As exit is set under the same lock, it cannot change
   // unnoticed between the test and the wait.
   MXUser_AcquireExclLock(gPerf.lock);
   while (!gPerf.exit) {
      KlcLogPerfStep();
      // The interval is in seconds and the wait in milliseconds: 10 becomes 10000. At most one
      // entry is logged per wake-up.
      MXUser_TimedWaitCondVarExclLock(gPerf.lock, gPerf.cond,
                                      static_cast<uint32_t>(gPerf.intervalSec) * 1000u);
   }
   MXUser_ReleaseExclLock(gPerf.lock);
}

} // namespace

uint32_t KlcUserSettingToLogLevel(const char *setting)
{
   if (setting == nullptr) {
      return 0;
   }
   for (size_t i = 0; i < VLK_ARRAYSIZE(kLogLevelNames); i++) {
      if (settingMatches(setting, kLogLevelNames[i])) {
         // "info" is found at index 3 and gives 4; 0 stays free to mean "no such level".
         return static_cast<uint32_t>(i + 1);
      }
   }
   return 0;
}

uint32_t KlcUserSettingToPktTraceLevel(const char *setting)
{
   if (setting == nullptr) {
      return 0;
   }
   for (size_t i = 0; i < VLK_ARRAYSIZE(kTraceLevelNames); i++) {
      if (settingMatches(setting, kTraceLevelNames[i])) {
         return i == 0 ? kKlcTraceAll : kKlcTraceNone;
      }
   }
   return 0;
}

uint32_t KlcUserSettingToMemLogLevel(const char *setting)
{
   return KlcUserSettingToPktTraceLevel(setting);
}

const char *KlcLogLevelName(uint32_t level)
{
   // The range test comes first because level 0 would otherwise index before the table.
   return level >= 1 && level <= VLK_ARRAYSIZE(kLogLevelNames) ? kLogLevelNames[level - 1]
                                                               : "unknown";
}

static const char *traceLevelName(uint32_t level)
{
   return level == kKlcTraceAll ? "all" : level == kKlcTraceNone ? "none" : "unknown";
}

bool KlcCfg_Initialise()
{
   bool expected = false;
   // The exchange lets exactly one caller through, even when several threads arrive together.
   if (!gCfgInitialised.compare_exchange_strong(expected, true)) {
      return false;
   }
   gUseNativeConfig = true;
   return true;
}

void KlcLogInit()
{
   // Any non-zero level counts as initialised, also one set earlier through KlcSetLogLevel; then
   // neither the keys are read nor the logger started.
   if (gKlcLogLevel.load() != 0) {
      return;
   }
   uint32_t level = levelFromKey("logLevel", KlcUserSettingToLogLevel);
   uint32_t mem = levelFromKey("memLogLevel", KlcUserSettingToMemLogLevel);
   uint32_t trace = levelFromKey("pktTraceLevel", KlcUserSettingToPktTraceLevel);
   // Log statements stay silent until this store, because level 0 passes none of their tests.
   // Missing or unknown settings fall back to info here and to none for the other two.
   gKlcLogLevel = level != 0 ? level : kKlcLogInfo;
   gKlcMemLogLevel = mem != 0 ? mem : kKlcTraceNone;
   gKlcPktTraceLevel = trace != 0 ? trace : kKlcTraceNone;

   if (!Config_GetBool(false, "%s.%s", "klc", "logPerfData") || gPerf.threadRunning) {
      return;
   }
   gPerf.intervalSec =
       Config_GetLong(kDefaultPerfIntervalSec, "%s.%s", "klc", "perfDataIntervalSec");
   // loggerThread casts the interval to unsigned, where a negative value would become a huge wait.
   if (gPerf.intervalSec <= 0) {
      gPerf.intervalSec = kDefaultPerfIntervalSec;
   }
   // The ring is put into its empty state before the thread that reads it exists.
   gPerf.readIdx = 0;
   gPerf.writeIdx = 1;
   gPerf.enabled = true;
   KLC_INFO("Starting performance data logging at %d seconds intervals\n", gPerf.intervalSec);
   if (gPerf.lock != nullptr) {
      KLC_ERROR("Exclusive lock for thread already exits. Exiting perf logger thread\n");
      return;
   }
   gPerf.lock = MXUser_CreateExclLock("KlcPerfLog", 0);
   gPerf.cond = MXUser_CreateCondVarExclLock(gPerf.lock);
   gPerf.exit = false;
   gPerf.threadRunning = VThread_CreateThread(loggerThread, nullptr, "KlcPerfLog", &gPerf.thread);
   if (!gPerf.threadRunning) {
      // The condition was created on the lock, so it goes first. Both pointers are cleared because
      // a non-null lock is taken as a logger already set up.
      MXUser_DestroyCondVar(gPerf.cond);
      MXUser_DestroyExclLock(gPerf.lock);
      gPerf.cond = nullptr;
      gPerf.lock = nullptr;
   }
}

void KlcLogUninit()
{
   if (!gPerf.threadRunning) {
      return;
   }
   // Exit is set and signalled under the lock, and the lock is released before the join, since the
   // thread needs it to return from its wait. The log level is kept, so a later KlcLogInit returns
   // at once.
   MXUser_AcquireExclLock(gPerf.lock);
   gPerf.exit = true;
   MXUser_BroadcastCondVar(gPerf.cond);
   MXUser_ReleaseExclLock(gPerf.lock);
   VThread_DestroyThread(gPerf.thread);
   gPerf.threadRunning = false;
   gPerf.exit = false;
   MXUser_DestroyCondVar(gPerf.cond);
   MXUser_DestroyExclLock(gPerf.lock);
   gPerf.cond = nullptr;
   gPerf.lock = nullptr;
}

bool IsLogLevelActive(uint32_t level)
{
   return KlcLogActive(level);
}

namespace {

// Keeps a null name apart from an unknown one, so the callers can log different messages.
enum class SetResult { kSet, kUnknown, kNull };

SetResult setLevel(std::atomic<uint32_t> *level, uint32_t (*convert)(const char *),
                   const char *name)
{
   if (name == nullptr) {
      return SetResult::kNull;
   }
   // The level is only stored after the name has been recognised; a bad name leaves the old one in
   // force.
   uint32_t value = convert(name);
   if (value == 0) {
      return SetResult::kUnknown;
   }
   *level = value;
   return SetResult::kSet;
}

} // namespace

bool KlcSetLogLevel(const char *name)
{
   switch (setLevel(&gKlcLogLevel, KlcUserSettingToLogLevel, name)) {
   case SetResult::kSet:
      // Tested against the level just set: after a change to "error" this message is no longer
      // printed.
      KLC_INFO("Set log level to %s\n", name);
      return true;
   case SetResult::kUnknown:
      KLC_ERROR("Passed in unknown log level '%s'\n", name);
      return false;
   default:
      KLC_ERROR("Passed in NULL for log level\n");
      return false;
   }
}

bool KlcSetMemLogLevel(const char *name)
{
   switch (setLevel(&gKlcMemLogLevel, KlcUserSettingToMemLogLevel, name)) {
   case SetResult::kSet:
      KLC_INFO("Set mem log level to %s\n", name);
      return true;
   case SetResult::kUnknown:
      KLC_ERROR("Passed in unknown mem log level '%s'\n", name);
      return false;
   default:
      KLC_ERROR("Passed in NULL for mem log level\n");
      return false;
   }
}

bool KlcSetPktTraceLevel(const char *name)
{
   switch (setLevel(&gKlcPktTraceLevel, KlcUserSettingToPktTraceLevel, name)) {
   case SetResult::kSet:
      KLC_INFO("Set pkt trace level to %s\n", name);
      return true;
   case SetResult::kUnknown:
      KLC_ERROR("Passed in unknown pkt trace level '%s'\n", name);
      return false;
   default:
      KLC_ERROR("Passed in NULL for pkt trace level\n");
      return false;
   }
}

void KlcResetLogLevel()
{
   // Reads the configuration again, so a key changed since KlcLogInit takes effect here.
   uint32_t level = levelFromKey("logLevel", KlcUserSettingToLogLevel);
   if (level == 0) {
      gKlcLogLevel = kKlcLogInfo;
      KLC_INFO("Reset log level to info\n");
   } else {
      gKlcLogLevel = level;
      KLC_INFO("Reset log level to %s\n", KlcLogLevelName(level));
   }
}

void KlcResetMemLogLevel()
{
   uint32_t level = levelFromKey("memLogLevel", KlcUserSettingToMemLogLevel);
   gKlcMemLogLevel = level != 0 ? level : kKlcTraceNone;
   if (level == 0) {
      KLC_INFO("Reset mem log level to none\n");
   } else {
      KLC_INFO("Reset mem log level to %s\n", traceLevelName(level));
   }
}

void KlcResetPktTraceLevel()
{
   uint32_t level = levelFromKey("pktTraceLevel", KlcUserSettingToPktTraceLevel);
   gKlcPktTraceLevel = level != 0 ? level : kKlcTraceNone;
   if (level == 0) {
      KLC_INFO("Reset packet trace level to none\n");
   } else {
      KLC_INFO("Reset packet trace level to %s\n", traceLevelName(level));
   }
}

void KlcLog_CachePerfFigures(const KlcPerfFigures &figures)
{
   // Load, fill and store are separate steps, so only one caller at a time may cache figures.
   uint32_t write = gPerf.writeIdx.load();
   gPerf.ring[write] = figures;
   uint32_t next = (write + 1) % kPerfRingSize;
   // From read 0 and write 1, the first call fills slot 1 and moves on to 2. The second fills slot
   // 2 but stays, as the next slot, 0, is the reader's; a third call then overwrites slot 2 with
   // newer figures.
   if (next != gPerf.readIdx.load()) {
      gPerf.writeIdx = next;
   }
}

bool KlcLogPerfStep()
{
   uint32_t next = (gPerf.readIdx.load() + 1) % kPerfRingSize;
   if (next == gPerf.writeIdx.load()) {
      return false;
   }
   // Moving the index before reading the slot keeps the writer from stepping onto it during the
   // print.
   gPerf.readIdx = next;
   const KlcPerfFigures &e = gPerf.ring[next];
   KLC_INFO("[KLC_PERF:01] InBps=%f   SendBps=%f   InQueueBytes=%lu   SendQueueBytes=%lu   "
            "MsgSchedulePeriodAvg=%lu   BandwidthAvg=%lu   MaxInFlightAvg=%lu   "
            "BytesToSendAvg=%lu   InFlightBytesAvg=%lu   RttAvg=%lu\n",
            e.inBps, e.sendBps, e.inQueueBytes, e.sendQueueBytes, e.msgSchedulePeriodAvg,
            e.bandwidthAvg, e.maxInFlightAvg, e.bytesToSendAvg, e.inFlightBytesAvg, e.rttAvg);
   return true;
}

void KlcLog_VChanValidate(int kind, const char *prefix, const char *fmt, va_list args)
{
   char text[4096];
   Str_Vsnprintf(text, sizeof text, fmt, args); // a longer text is logged cut
   switch (kind) {
   case 1:
      // The finished text is passed as an argument, so percent signs in it are not interpreted
      // again. No newline is added; the caller's format has to bring it.
      KLC_INFO("[VCHAN] %s: %s", prefix, text);
      break;
   case 2:
      KLC_TRACE("[VCHAN] %s: %s", prefix, text);
      break;
   case 0:
      KLC_ERROR("[VCHAN] %s: %s", prefix, text);
      break;
   default:
      KLC_ERROR("[VCHAN] %s: %s", prefix, "Log level is not supported.\n");
      break;
   }
}

bool KLCLIB_SetLogLevel(int32_t, const char *name)
{
   // Null means "back to the configured level" here, while KlcSetLogLevel itself treats it as an
   // error.
   if (name == nullptr) {
      KlcResetLogLevel();
      return true;
   }
   return KlcSetLogLevel(name);
}

bool KLCLIB_SetMemLogLevel(int32_t, const char *name)
{
   if (name == nullptr) {
      KlcResetMemLogLevel();
      return true;
   }
   return KlcSetMemLogLevel(name);
}

void KlcCtrlKeepAliveSendCompleteCb(void *, int, AsyncSocket *asock, void *)
{
   KLC_DEBUG("KlcCtrlKeepAliveSendCompleteCb - asock: %p\n", static_cast<void *>(asock));
}
