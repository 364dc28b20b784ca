// Time, duration, byte-size and level texts.

#include "StringUtils.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <strings.h>
#include <sys/time.h>

namespace StringUtils {

namespace {

constexpr int kTextBufferSize = 128;

const char *const kLevelNames[] = {"always", "error", "warn",    "info",
                                   "debug",  "trace", "verbose", "never"};

// Converting a double outside the int64_t range is undefined in C++, so NaN and both limits are
// dealt with before the cast.
int64_t SaturateToInt64(double value)
{
   if (std::isnan(value)) {
      return 0;
   }
   // As a double this literal rounds up to 2^63, the first value that no longer fits; hence >= and
   // not >.
   if (value >= 9223372036854775807.0) {
      return INT64_MAX;
   }
   if (value <= -9223372036854775808.0) {
      return INT64_MIN;
   }
   return int64_t(value);
}

// The whole seconds of a duration, within what the unsigned 64-bit count holds.
uint64_t WholeSeconds(double seconds)
{
   // The negated comparison is also true for NaN, which therefore counts as 0 seconds, as negative
   // durations do.
   if (!(seconds > 0)) {
      return 0;
   }
   if (seconds >= 18446744073709551615.0) {
      return UINT64_MAX;
   }
   return uint64_t(seconds);
}

void Appendf(std::string &text, const char *format, ...) __attribute__((format(printf, 2, 3)));

void Appendf(std::string &text, const char *format, ...)
{
   char piece[kTextBufferSize];
   va_list args;
   va_start(args, format);
   // vsnprintf returns the length the full text would have had, which can exceed the buffer; a cut
   // piece adds the 127 characters that were kept.
   const int n = vsnprintf(piece, sizeof piece, format, args);
   va_end(args);
   if (n > 0) {
      text.append(piece, size_t(n) < sizeof piece ? size_t(n) : sizeof piece - 1);
   }
}

long Fraction(double seconds, uint64_t whole, int digits)
{
   const double fraction = (seconds - double(whole)) * std::pow(10.0, digits);
   if (!(fraction > 0)) {
      return 0;
   }
   // Past 18 digits no long holds the fraction.
   return fraction >= 9.2e18 ? LONG_MAX : long(fraction);
}

} // namespace

// Writes at most size - 1 characters and a terminator, and returns the count without the
// terminator. The UTC form has 24 characters, the local one 23; a buffer of 11 bytes keeps just
// the 10 of the date.
int GetTimestamp(char *buffer, int size, bool utc)
{
   if (buffer == nullptr || size <= 0) {
      return 0;
   }
   struct timeval now;
   struct tm parts;
   if (gettimeofday(&now, nullptr) != 0 ||
       (utc ? gmtime_r(&now.tv_sec, &parts) : localtime_r(&now.tv_sec, &parts)) == nullptr) {
      buffer[0] = '\0';
      return 0;
   }
   char text[kTextBufferSize];
   const int n =
       snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d.%03d%s", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, utc ? 'T' : ' ', parts.tm_hour, parts.tm_min,
                parts.tm_sec, int(now.tv_usec / 1000), utc ? "Z" : "");
   const int kept = n < size ? n : size - 1;
   memcpy(buffer, text, size_t(kept));
   buffer[kept] = '\0';
   return kept;
}

std::string GetTimestampString(bool utc)
{
   char buffer[kTextBufferSize];
   const int n = GetTimestamp(buffer, sizeof buffer, utc);
   return std::string(buffer, size_t(n));
}

// Empty when the local time cannot be had; wcsftime also returns 0 for a text that does not fit,
// which gives an empty string too.
std::wstring GetTimeZoneText()
{
   const time_t now = time(nullptr);
   struct tm parts;
   if (now == time_t(-1) || localtime_r(&now, &parts) == nullptr) {
      return std::wstring();
   }
   wchar_t text[kTextBufferSize];
   const size_t n = wcsftime(text, kTextBufferSize, L"%Z (UTC %z)", &parts);
   return std::wstring(text, n);
}

// Examples: (0, 90061) gives "1 day 1:01:01", (3, 5.25) gives "5.250s" and (3, 0.25) gives
// "250ms". Days appear only when there are some, and the clock form only with days, hours or
// minutes.
std::string FormatDuration(int precision, double seconds)
{
   int p = 0;
   uint64_t whole;
   long fraction = 0;
   if (precision > 0) {
      p = precision < 32 ? precision : 32;
      whole = WholeSeconds(seconds);
      fraction = Fraction(seconds, whole, p);
   } else {
      // Without decimals the duration is rounded to the nearest second before it is split, so that
      // 59.6 becomes 60 and prints as "0:01:00", not as "60s".
      whole = WholeSeconds(seconds + 0.5);
   }
   const unsigned long long days = whole / 86400;
   const int hours = int(whole / 3600 % 24);
   const int minutes = int(whole / 60 % 60);
   const int secs = int(whole % 60);

   std::string text;
   const bool clock = hours != 0 || minutes != 0 || secs != 0;
   if (days > 0) {
      Appendf(text, "%llu day%s ", days, days == 1 ? "" : "s");
      // The day piece ends in a space for the clock that follows; a duration of exactly 86400
      // seconds has no clock and must read "1 day".
      if (!clock && p == 0) {
         text.pop_back();
      }
   }
   // With decimals asked for, whole days still show a clock: 86400 at precision 3 gives "1 day
   // 0:00:00.000".
   if ((days > 0 && (clock || p > 0)) || (days == 0 && (hours != 0 || minutes != 0))) {
      if (p == 0) {
         Appendf(text, "%d:%02d:%02d", hours, minutes, secs);
      } else {
         Appendf(text, "%d:%02d:%02d.%0*ld", hours, minutes, secs, p, fraction);
      }
   } else if (days == 0) {
      if (p == 0) {
         Appendf(text, "%ds", secs);
      } else if (secs != 0) {
         Appendf(text, "%d.%0*lds", secs, p, fraction);
      } else if (p == 3) {
         // Below one second the fraction is already a count of milli-, micro- or nanoseconds at
         // these precisions; another precision keeps the seconds form, as 0.25 at precision 2
         // gives "0.25s".
         Appendf(text, "%ldms", fraction);
      } else if (p == 6) {
         Appendf(text, "%ldus", fraction);
      } else if (p == 9) {
         Appendf(text, "%ldns", fraction);
      } else {
         Appendf(text, "%d.%0*lds", 0, p, fraction);
      }
   }
   // The text is made in a 128-byte buffer.
   if (text.size() > kTextBufferSize - 1) {
      text.resize(kTextBufferSize - 1);
   }
   return text;
}

// A unit is a factor of 1024, but the step to the next one comes at 1000: 1000 bytes at precision
// 2 give "0.98KB", not "1000B". Past the last unit the number just grows.
std::string FormatByteSize(int precision, double bytes)
{
   char text[kTextBufferSize];
   if (std::fabs(bytes) < 1000) {
      snprintf(text, sizeof text, "%dB", int(bytes));
      return text;
   }
   static const char kUnits[] = "KMGTP";
   int unit = 0;
   double value = bytes;
   do {
      value /= 1024;
      unit++;
   } while (std::fabs(value) >= 1000 && unit < 5);
   // Wider texts would not fit the buffer anyway.
   const int digits = precision < 0 ? 0 : precision > 64 ? 64 : precision;
   // The width covers one digit, the point and the decimals. At precision 0 a single digit
   // therefore gets a leading space: 5120 bytes give " 5KB".
   snprintf(text, sizeof text, "%*.*f%cB", digits + 2, digits, value, kUnits[unit - 1]);
   return text;
}

// A number with an optional two-letter unit directly behind it, in either case: "1.5KB" gives
// 1536. "1.5K" and "10 MB" do not match the unit form and give 1 and 10.
int64_t ParseSize(const char *text)
{
   if (text == nullptr) {
      return 0;
   }
   char *end = nullptr;
   const double value = strtod(text, &end);
   // This also ends the parse for text without a number, and it ensures that end[0] is a
   // character, so reading end[1] below stays within the string.
   if (value == 0 || *end == '\0') {
      return SaturateToInt64(value);
   }
   if (end[1] == 'B' || end[1] == 'b') {
      double factor = 0;
      switch (end[0]) {
      case 'K':
      case 'k':
         factor = 1024.0;
         break;
      case 'M':
      case 'm':
         factor = 1024.0 * 1024;
         break;
      case 'G':
      case 'g':
         factor = 1024.0 * 1024 * 1024;
         break;
      case 'T':
      case 't':
         factor = 1024.0 * 1024 * 1024 * 1024;
         break;
      case 'P':
      case 'p':
         factor = 1024.0 * 1024 * 1024 * 1024 * 1024;
         break;
      default:
         break;
      }
      if (factor != 0) {
         return SaturateToInt64(value * factor);
      }
   }
   return SaturateToInt64(value);
}

int64_t ParseSize(const std::string &text)
{
   return ParseSize(text.c_str());
}

// Clamps where ParseSize has the wider range: "4GB" is 4294967296 and gives INT32_MAX.
int32_t ParseSize32(const char *text)
{
   const int64_t size = ParseSize(text);
   return size > INT32_MAX ? INT32_MAX : size < INT32_MIN ? INT32_MIN : int32_t(size);
}

int32_t ParseSize32(const std::string &text)
{
   return ParseSize32(text.c_str());
}

// The level is the name's index in kLevelNames, so "WARN" gives 2. A null or unknown name gives
// the default, and a default outside 0 to 7 gives 3, "info".
int GetLogLevel(const char *name, unsigned defaultLevel)
{
   if (name != nullptr) {
      for (int level = 0; level < 8; level++) {
         if (strcasecmp(name, kLevelNames[level]) == 0) {
            return level;
         }
      }
   }
   return defaultLevel < 8 ? int(defaultLevel) : 3;
}

int GetLogLevel(const std::string &name, unsigned defaultLevel)
{
   return GetLogLevel(name.c_str(), defaultLevel);
}

} // namespace StringUtils
