#include "throttledReport.h"

std::string ThrottledReport::next(int64_t nowMs)
{
   if (written && nowMs - lastWrittenMs < kPeriodMs) {
      suppressed++;
      return std::string();
   }
   written = true;
   lastWrittenMs = nowMs;
   if (suppressed == 0) {
      return line;
   }
   std::string out = line;
   bool endsInLineFeed = !out.empty() && out.back() == '\n';
   if (endsInLineFeed) {
      out.pop_back();
   }
   out += " (" + std::to_string(suppressed) + " similar lines suppressed)";
   if (endsInLineFeed) {
      out += '\n';
   }
   suppressed = 0;
   return out;
}
