// Timing and distribution helpers of the log, and the empty level-extension hooks.

#include "logTime.h"

#include "hostinfo.h"
#include "log.h"

#include <cstring>

extern "C" {

// Logs elapsed times and power-of-two histograms, keeping all state in variables the caller owns.
// Log_Time restarts its timer on each call, so successive calls measure adjacent intervals; a
// count of 0 only starts it, and a larger count adds an average. Log_Histogram collects samples
// until logEvery is reached, prints them and begins again.
void Log_Time(uint64_t *timer, int count, const char *label)
{
   const uint64_t now = static_cast<uint64_t>(Hostinfo_SystemTimerNS()) / 1000;
   const uint32_t elapsed = static_cast<uint32_t>(now - *timer);
   *timer = now;
   if (count == 0) {
      if (label != nullptr) {
         Log("%s: start timing\n", label);
      }
   } else if (count == 1) {
      Log("%s: elapsed time %uus\n", label, elapsed);
   } else {
      Log("%s: elapsed time %uus / %d = %.2fus\n", label, elapsed, count,
          static_cast<double>(elapsed) / count);
   }
}

// The caller sets *counter to 0 before the first sample, which clears the buckets here.
void Log_Histogram(uint32_t value, uint32_t *buckets, int numBuckets, const char *label,
                   int *counter, int logEvery)
{
   if (numBuckets <= 0) {
      return;
   }
   if (*counter == 0) {
      memset(buckets, 0, static_cast<size_t>(numBuckets) * sizeof *buckets);
   }
   // Takes the position of the highest set bit: 5 goes to bucket 2, which covers 4 to 7. Zero is
   // handled apart because __builtin_clz(0) is undefined.
   const int top = value <= 1 ? 0 : 31 - __builtin_clz(value);
   // The last bucket collects the overflow: with 4 buckets, 100 lands in bucket 3 instead of 6.
   buckets[top < numBuckets - 1 ? top : numBuckets - 1]++;
   if (++*counter < logEvery) {
      return;
   }
   // A 32-bit value reaches bucket 31 at most; 2^i is printed as an unsigned int.
   const int shown = numBuckets < 32 ? numBuckets : 32;
   // Prints four buckets per line; 6 buckets give a line of four and one of two.
   for (int i = 0; i < shown; i += 4) {
      const auto b = [&](int k) { return 1u << (i + k); };
      const auto c = [&](int k) { return static_cast<int>(buckets[i + k]); };
      switch (shown - i) {
      case 1:
         Log("%s: %8u,%-5d\n", label, b(0), c(0));
         break;
      case 2:
         Log("%s: %8u,%-5d %8u,%-5d\n", label, b(0), c(0), b(1), c(1));
         break;
      case 3:
         Log("%s: %8u,%-5d %8u,%-5d %8u,%-5d\n", label, b(0), c(0), b(1), c(1), b(2), c(2));
         break;
      default:
         Log("%s: %8u,%-5d %8u,%-5d %8u,%-5d %8u,%-5d\n", label, b(0), c(0), b(1), c(1), b(2),
             c(2), b(3), c(3));
         break;
      }
   }
   *counter = 0;
}

void LogLevel_UserExtensionCreate(void) {}

void LogLevel_UserExtensionDestroy(void) {}

void LogLevel_Configure(const void *) {}

// Ignores its arguments and answers -1 on every call.
int LogLevel_Set(const char *, const char *, int) { return -1; }

} // extern "C"
