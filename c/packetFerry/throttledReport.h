// A report line written at most once per second: lines within the second after a written one
// are counted, and the next written line carries that count.
#pragma once

#include <cstdint>
#include <string>

class ThrottledReport {
 public:
   // text is written as it stands; a line after suppressed ones gets " (N similar lines
   // suppressed)" before its final line feed.
   explicit ThrottledReport(std::string text) : line(std::move(text)) {}

   // Called once per event by a single thread, with a monotonic time in milliseconds. Returns
   // the line to write now, or an empty string when this one is suppressed.
   std::string next(int64_t nowMs);

 private:
   static constexpr int64_t kPeriodMs = 1000;
   std::string line;
   bool written = false;
   int64_t lastWrittenMs = 0;
   uint64_t suppressed = 0;
};
