// Lines that clients can cause as often as they like go through a throttle: in each second the
// first kBurst are written and the rest counted; the next written line is preceded by one
// saying how many were left out. One throttle per message site, safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>

class LogThrottle {
 public:
   static constexpr uint32_t kBurst = 10;
   static constexpr int64_t kWindowMs = 1000;

   // True when a line may be written now; suppressed gets the count left out before it.
   bool admit(uint64_t &suppressed);
   // The same at a given monotonic time in milliseconds.
   bool admitAt(int64_t nowMs, uint64_t &suppressed);

 private:
   std::mutex mutex_;
   bool started_ = false;
   int64_t windowStartMs_ = 0;
   uint32_t written_ = 0;
   uint64_t suppressed_ = 0;
};

// Writes one line through logFn (a printf-style log helper) unless its site's throttle holds it
// back.
#define FLARN_THROTTLED(logFn, ...)                                                                \
   do {                                                                                            \
      static LogThrottle throttle_;                                                                \
      uint64_t suppressed_ = 0;                                                                    \
      if (throttle_.admit(suppressed_)) {                                                          \
         if (suppressed_ != 0) {                                                                   \
            logFn("(%llu similar lines suppressed)\n",                                             \
                  static_cast<unsigned long long>(suppressed_));                                   \
         }                                                                                         \
         logFn(__VA_ARGS__);                                                                       \
      }                                                                                            \
   } while (0)
