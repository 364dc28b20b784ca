#include "throttledReport.h"

#include <chrono>

bool ThrottledReport::due(int64_t now, uint64_t &held)
{
   std::lock_guard<std::mutex> guard(mutex);
   if (written && now - lastWrittenMs < kPeriodMs) {
      suppressed++;
      return false;
   }
   written = true;
   lastWrittenMs = now;
   held = suppressed;
   suppressed = 0;
   return true;
}

std::string ThrottledReport::annotate(std::string text, uint64_t held)
{
   if (held == 0) {
      return text;
   }
   bool endsInLineFeed = !text.empty() && text.back() == '\n';
   if (endsInLineFeed) {
      text.pop_back();
   }
   text += " (" + std::to_string(held) + " similar lines suppressed)";
   if (endsInLineFeed) {
      text += '\n';
   }
   return text;
}

std::string ThrottledReport::next(int64_t now)
{
   return next(now, [this] { return line; });
}

int64_t ThrottledReport::nowMs()
{
   return std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch())
       .count();
}
