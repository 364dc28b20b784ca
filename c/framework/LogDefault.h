// The framework's logging entry points, apart from the runtime's Log. Every call passes the
// calling function's full signature text (shown shortened to Class::Method() in line prefixes),
// a level and a printf format. Callers test the global level first (IsLogLevelEnabled), so a
// process without a started default logger never formats a line. Each entry holds LogMutex()
// and drops a line that its own thread logs from inside another log call.
#pragma once

#include "RCPtr.h"

#include <cstdarg>
#include <vector>

// Levels: smaller is more important; a logger at level L writes the messages of levels 0 to L.
enum LogLevel : int {
   kLogAlways = 0,
   kLogError = 1,
   kLogWarn = 2,
   kLogInfo = 3,
   kLogDebug = 4,
   kLogTrace = 5,
   kLogVerbose = 6,
   kLogNever = 7,
};

class Logger;
class VMMutex;

// The one recursive lock of all framework logging and logger configuration (never destroyed).
VMMutex &LogMutex();

// The level of the default logger while it is started, else 0.
int GetGlobalLogLevel();
// True when a message of this level would pass the global level.
inline bool IsLogLevelEnabled(int level)
{
   return level <= GetGlobalLogLevel();
}

// Logs one line through the default logger; nothing when there is none.
void LogDefault(const char *function, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void LogDefaultV(const char *function, int level, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
// LogDefault behind the level test: the arguments are not even evaluated for a line that would
// not pass.
#define VM_LOG(function, level, ...)                                                               \
   do {                                                                                            \
      if (IsLogLevelEnabled(level)) {                                                              \
         LogDefault(function, level, __VA_ARGS__);                                                 \
      }                                                                                            \
   } while (0)
// As LogDefault, with the logger's start and level tested inside.
void LogDefaultChecked(const char *function, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Logs one line through the given logger; nothing when it is null.
void LogTo(const RCPtr<Logger> &logger, const char *function, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// A hex dump of data (16 bytes a line).
void LogHexTo(const RCPtr<Logger> &logger, const char *function, int level, const void *data,
              int length);
void LogHexDefault(const char *function, int level, const void *data, int length);
// One line to one writer kind, or to a set of kinds in their order.
void LogToWriterTo(const RCPtr<Logger> &logger, const char *function, int level, int kind,
                   const char *text);
void LogToWriterDefault(const char *function, int level, int kind, const char *text);
void LogToWritersTo(const RCPtr<Logger> &logger, const char *function, int level,
                    const std::vector<int> &kinds, const char *text);
void LogToWritersDefault(const char *function, int level, const std::vector<int> &kinds,
                         const char *text);
