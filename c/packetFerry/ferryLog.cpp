/*
 * Formats log messages and writes them to standard output as whole lines. Log, Warning and Panic
 * pass their arguments to writeStamped, which adds the time, picks the level and tests it against
 * the shared atomic priority; admitted text then goes through logMessage to writeLogLine.
 * logMessage itself tests no level.
 */
#include "ferryLog.h"

#include <sys/time.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<int32_t> logPriority{kLogInfo};

namespace {

constexpr size_t kStampBytes = 100;
constexpr size_t kMessageBytes = 400;

// The index is the level minus 1, so the order must follow the enum: "debug" at index 3 is level
// 4.
const std::array<std::string, 5> kLevelNames = {"error", "warn", "info", "debug", "trace"};

// Transport chatter that Warning never writes.
constexpr const char *kSuppressedWarningPrefixes[] = {
    "socket %d state: ", "socket %d network: ", "socket %d send: ", "socket %d queue: ",
    "socket %d recv: ",  "socket %d loss: ",    "socket %d cc: ",
};

std::string timeStamp()
{
   timeval tv;
   if (gettimeofday(&tv, nullptr) != 0) {
      return std::string();
   }
   tm cal;
   time_t secs = tv.tv_sec;
   if (gmtime_r(&secs, &cal) == nullptr) {
      return std::string();
   }
   char stamp[kStampBytes];
   // tv_usec / 1000 gives whole milliseconds, cut rather than rounded: 45678 becomes .045.
   snprintf(stamp, sizeof stamp, "[%04d-%02d-%02dT%02d:%02d:%02d.%03d]", cal.tm_year + 1900,
            cal.tm_mon + 1, cal.tm_mday, cal.tm_hour, cal.tm_min, cal.tm_sec,
            static_cast<int>(tv.tv_usec / 1000));
   return stamp;
}

void __attribute__((format(printf, 2, 0)))
writeStamped(const char *name, const char *fmt, va_list ap)
{
   std::string stamp = timeStamp();
   char message[kMessageBytes];
   // Text beyond 399 characters is cut off, as the last byte holds the terminator.
   vsnprintf(message, sizeof message, fmt, ap);
   int32_t level;
   std::string text;
   // The first letter of name picks the level; a name starting with neither L nor W is logged as
   // an error.
   if (name[0] == 'L') {
      level = kLogDebug;
      text = stamp + " " + message;
   } else if (name[0] == 'W') {
      level = kLogWarn;
      text = " " + stamp + " " + message;
   } else {
      level = kLogError;
      text = stamp + " " + message;
   }
   if (logAdmits(level)) {
      logMessage(logLevelName(level), text);
   }
}

} // namespace

const std::string &logLevelName(int32_t level)
{
   // Clamped so that the index stays inside the array: 0 gives "error", 9 gives "trace".
   if (level < kLogError) {
      level = kLogError;
   } else if (level > kLogTrace) {
      level = kLogTrace;
   }
   return kLevelNames[static_cast<size_t>(level - 1)];
}

bool setLogPriorityByName(const std::string &name)
{
   for (size_t i = 0; i < kLevelNames.size(); i++) {
      if (name == kLevelNames[i]) {
         logPriority.store(static_cast<int32_t>(i + 1), std::memory_order_relaxed);
         return true;
      }
   }
   return false;
}

bool writeLogLine(const std::string &line)
{
   // With one item of the full size, fwrite returns 1 only for a complete write; an empty line
   // gives 0 and so false.
   if (fwrite(line.data(), line.size(), 1, stdout) != 1) {
      return false;
   }
   fflush(stdout);
   return true;
}

void logMessage(const std::string &levelName, const std::string &text)
{
   std::string line;
   line.reserve(levelName.size() + text.size() + 2);
   line.append(levelName).append(" ").append(text).append("\n");
   writeLogLine(line);
}

void Log(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   writeStamped("Log", fmt, ap);
   va_end(ap);
}

void Warning(const char *fmt, ...)
{
   // The format is compared, not the finished text, so the %d in a prefix matches literally.
   for (const char *prefix : kSuppressedWarningPrefixes) {
      if (strncmp(fmt, prefix, strlen(prefix)) == 0) {
         return;
      }
   }
   va_list ap;
   va_start(ap, fmt);
   writeStamped("Warning", fmt, ap);
   va_end(ap);
}

void Panic(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   writeStamped("Panic", fmt, ap);
   va_end(ap);
}
