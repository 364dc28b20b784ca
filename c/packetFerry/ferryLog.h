// The relay's log: one line per message on standard output, starting with the level name.
#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

enum : int32_t {
   kLogError = 1,
   kLogWarn = 2,
   kLogInfo = 3,
   kLogDebug = 4,
   kLogTrace = 5,
};

// Process-wide priority, info at start: a level is written when the priority is at least it.
extern std::atomic<int32_t> logPriority;

inline bool logAdmits(int32_t level)
{
   return logPriority.load(std::memory_order_relaxed) >= level;
}

// "error", "warn", "info", "debug" or "trace" for levels 1..5.
const std::string &logLevelName(int32_t level);

// Sets the priority to the level named exactly name; false and no change for any other name.
bool setLogPriorityByName(const std::string &name);

// Writes "<level name> <text>\n" to standard output. Callers test logAdmits first.
void logMessage(const std::string &levelName, const std::string &text);

// Writes the line with one fwrite and flushes; false when it was not written.
bool writeLogLine(const std::string &line);

// printf-style writers with a UTC time stamp, at debug, warn and error. Warning drops the
// per-socket transport formats. Panic only logs; it does not end the process.
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Composes and writes a message only when its level is admitted:
//    FERRY_LOG(kLogInfo, "created upstream recvThread " << id);
#define FERRY_LOG(level, streamExpr)                                                               \
   do {                                                                                            \
      if (logAdmits(level)) {                                                                      \
         std::ostringstream ferryLogStream_;                                                       \
         ferryLogStream_ << streamExpr;                                                            \
         logMessage(logLevelName(level), ferryLogStream_.str());                                   \
      }                                                                                            \
   } while (0)
