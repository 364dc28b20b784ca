// A report line written at most once per second: lines within the second after a written one
// are counted, and the next written line carries that count. Safe to use from several threads.
#pragma once

#include "ferryLog.h"

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

class ThrottledReport {
 public:
   ThrottledReport() = default;
   // text is written as it stands; a line after suppressed ones gets " (N similar lines
   // suppressed)" before its final line feed.
   explicit ThrottledReport(std::string text) : line(std::move(text)) {}
   ThrottledReport(const ThrottledReport &) = delete;
   ThrottledReport &operator=(const ThrottledReport &) = delete;

   // Called once per event, with a monotonic time in milliseconds (now). Returns the line to write
   // now, or an empty string when this one is suppressed.
   std::string next(int64_t now);

   // The same for a line composed per event: compose() is called only when a line is due.
   template <class Compose> std::string next(int64_t now, Compose compose)
   {
      uint64_t held = 0;
      if (!due(now, held)) {
         return std::string();
      }
      return annotate(compose(), held);
   }

   // Milliseconds of the monotonic clock, for nowMs.
   static int64_t nowMs();

 private:
   static constexpr int64_t kPeriodMs = 1000;
   // True when a line may be written now; held receives the count suppressed before it.
   bool due(int64_t now, uint64_t &held);
   static std::string annotate(std::string text, uint64_t held);

   std::mutex mutex;
   std::string line;
   bool written = false;
   int64_t lastWrittenMs = 0;
   uint64_t suppressed = 0;
};

// FERRY_LOG through a throttle for lines that a stream of datagrams can repeat: composed and
// written only when the level is admitted and the throttle lets the line through.
//    static ThrottledReport throttle;
//    FERRY_LOG_THROTTLED(throttle, kLogWarn, "bad datagram of label " << label);
#define FERRY_LOG_THROTTLED(report, level, streamExpr)                                             \
   do {                                                                                            \
      if (logAdmits(level)) {                                                                      \
         std::string ferryThrottledLine_ = (report).next(ThrottledReport::nowMs(), [&] {           \
            std::ostringstream ferryLogStream_;                                                    \
            ferryLogStream_ << streamExpr;                                                         \
            return ferryLogStream_.str();                                                          \
         });                                                                                       \
         if (!ferryThrottledLine_.empty()) {                                                       \
            logMessage(logLevelName(level), ferryThrottledLine_);                                  \
         }                                                                                         \
      }                                                                                            \
   } while (0)
