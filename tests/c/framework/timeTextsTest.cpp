// Time stamps, durations, byte sizes and level names, with date and numfmt as references.

#include "StringUtils.h"

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

using namespace StringUtils;

// Milliseconds since the epoch of a "%FT%T.%3NZ" text.
int64_t UtcMs(const std::string &text)
{
   // strptime stops at the dot, timegm reads the fields as UTC whatever TZ says, and atoi takes
   // the digits up to the Z. "1970-01-01T00:00:01.250Z" gives 1 * 1000 + 250 = 1250. A text
   // without a fraction gives -1.
   struct tm parts = {};
   const char *rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
   if (rest == nullptr || rest[0] != '.') {
      return -1;
   }
   return int64_t(timegm(&parts)) * 1000 + atoi(rest + 1);
}

TEST(TimeTexts, TimestampsMatchDate)
{
   const std::string ours = GetTimestampString(true);
   const std::string theirs = peerOutputTrimmed("date -u +%FT%T.%3NZ");
   ASSERT_EQ(24u, ours.size()) << ours;
   ASSERT_EQ(24u, theirs.size()) << theirs;
   EXPECT_EQ('T', ours[10]);
   EXPECT_EQ('Z', ours[23]);
   // The stamps are taken one after the other with a process start in between, so they can only be
   // close, not equal.
   EXPECT_LT(std::llabs(UtcMs(ours) - UtcMs(theirs)), 5000) << ours << " vs " << theirs;

   // With TZ set to UTC the local form shows the same hour as the UTC form, so putting the T and Z
   // back makes it comparable with date's text.
   setenv("TZ", "UTC", 1);
   tzset();
   const std::string local = GetTimestampString(false);
   ASSERT_EQ(23u, local.size()) << local;
   EXPECT_EQ(' ', local[10]);
   EXPECT_LT(std::llabs(UtcMs(local.substr(0, 10) + "T" + local.substr(11) + "Z") - UtcMs(theirs)),
             5000);

   // Ten bytes hold nine characters and the terminating null. Those nine reach only into the day
   // ("YYYY-MM-D"), so the time passed since `ours` was taken hardly matters to the comparison.
   char cut[10];
   EXPECT_EQ(9, GetTimestamp(cut, sizeof cut, true));
   EXPECT_EQ(ours.substr(0, 9), cut);
   EXPECT_EQ(0, GetTimestamp(cut, 0, true));
   EXPECT_EQ(0, GetTimestamp(nullptr, 10, true));
}

TEST(TimeTexts, TimeZoneText)
{
   setenv("TZ", "UTC", 1);
   tzset();
   EXPECT_EQ(L"UTC (UTC +0000)", GetTimeZoneText());
   // POSIX zone texts count hours west of Greenwich as positive, so EST5 is printed as -0500.
   setenv("TZ", "EST5", 1);
   tzset();
   EXPECT_EQ(L"EST (UTC -0500)", GetTimeZoneText());
}

TEST(TimeTexts, Durations)
{
   struct Duration {
      int precision;
      double seconds;
      const char *text;
   };
   // Rounding comes before the choice of form: 59.6 at precision 0 becomes 60 and is written
   // 0:01:00, while 12.4 stays "12s". Whole days drop a zero time only at precision 0. A negative
   // precision acts as 0 (0.5 gives "1s"), and negative seconds give "0s".
   const Duration durations[] = {
       {3, 0.25, "250ms"},
       {3, 1.5, "1.500s"},
       {3, 0, "0ms"},
       {0, 59.6, "0:01:00"},
       {0, 3661, "1:01:01"},
       {0, 90000, "1 day 1:00:00"},
       {0, 172800, "2 days"},
       {3, 172800, "2 days 0:00:00.000"},
       {2, 0.5, "0.50s"},
       {6, 0.000042, "42us"},
       {9, 0.0000000075, "7ns"},
       {0, 12.4, "12s"},
       {3, 3725.5, "1:02:05.500"},
       {1, 86400 * 3 + 1, "3 days 0:00:01.0"},
       {-2, 0.5, "1s"},
       {0, -5, "0s"},
       {12, 0.5, "0.500000000000s"},
   };
   for (const Duration &d : durations) {
      EXPECT_EQ(d.text, FormatDuration(d.precision, d.seconds)) << d.precision << " " << d.seconds;
   }
   // Values no count holds stay defined.
   EXPECT_FALSE(FormatDuration(3, NAN).empty());
   EXPECT_FALSE(FormatDuration(32, 1e300).empty());
   // Precision is capped at 32: "0." and 32 digits and "s" make 2 + 32 + 1 = 35 characters.
   EXPECT_EQ(35u, FormatDuration(40, 0.5).size());
}

TEST(TimeTexts, ByteSizes)
{
   struct Size {
      int precision;
      double bytes;
      const char *text;
   };
   // The unit changes at 1000 but the division is by 1024, so 1000 bytes are 0.977 KB, shown as
   // "1.0KB". PB is the largest unit: 1e20 / 2^50 stays 88817.8PB. Precision 0 can pad with a
   // leading space, as in " 1MB".
   const Size sizes[] = {
       {1, 999, "999B"},       {1, 1000, "1.0KB"},
       {1, 1536, "1.5KB"},     {2, 5.0 * (1 << 30), "5.00GB"},
       {0, 1048576, " 1MB"},   {1, -2048, "-2.0KB"},
       {1, 1e20, "88817.8PB"},
   };
   for (const Size &s : sizes) {
      EXPECT_EQ(s.text, FormatByteSize(s.precision, s.bytes)) << s.bytes;
   }
}

TEST(TimeTexts, ByteSizesMatchNumfmt)
{
   // Where both pick the same unit (numfmt switches at 1024, this text at 1000).
   for (double bytes : {1024.0, 1536.0, 10240.0, 123456.0, 5368709120.0, 999999999.0}) {
      for (int precision : {1, 2}) {
         std::string ours = FormatByteSize(precision, bytes);
         ours.erase(0, ours.find_first_not_of(' '));
         // numfmt writes 1.5K where this text has 1.5KB, so the final B goes before the
         // comparison.
         ours.pop_back();
         const std::string theirs =
             peerOutputTrimmed("numfmt --to=iec --round=nearest --format=%." +
                               std::to_string(precision) + "f " + std::to_string(int64_t(bytes)));
         EXPECT_EQ(theirs, ours) << bytes;
      }
   }
}

TEST(TimeTexts, ParsedSizes)
{
   struct Parsed {
      const char *text;
      int64_t size;
   };
   // A unit counts only when it directly follows the number and ends in B, in either case: "10MB"
   // is 10 * 1024 * 1024 = 10485760, but "10M" and "10 KB" are both 10. Results beyond 64 bits
   // saturate at the nearer limit, and "nan" or a text without a number gives 0.
   const Parsed parsed[] = {
       {"10MB", 10485760},
       {"1.5kb", 1536},
       {"10M", 10},
       {"10 KB", 10},
       {"0KB", 0},
       {"no number", 0},
       {"2gB", 2147483648},
       {"1TB", 1099511627776},
       {"1PB", 1125899906842624},
       {"3XB", 3},
       {"42", 42},
       {"-1KB", -1024},
       {"1e30PB", INT64_MAX},
       {"-1e30PB", INT64_MIN},
       {"nan", 0},
       {"inf", INT64_MAX},
   };
   for (const Parsed &p : parsed) {
      EXPECT_EQ(p.size, ParseSize(p.text)) << p.text;
   }
   EXPECT_EQ(0, ParseSize(static_cast<const char *>(nullptr)));
   // 4GB is 4294967296, past the 32-bit range, so the result is clamped rather than wrapped to 0.
   EXPECT_EQ(2147483647, ParseSize32("4GB"));
   EXPECT_EQ(INT32_MIN, ParseSize32(std::string("-4GB")));
}

TEST(TimeTexts, ParsedSizesMatchNumfmt)
{
   for (const char *number : {"1K", "10M", "1.5K", "3G", "2T", "0.25M", "7P"}) {
      const std::string theirs = peerOutputTrimmed(std::string("numfmt --from=iec ") + number);
      // The B is added because ParseSize ignores a bare K or M, while numfmt takes the unit
      // without it.
      EXPECT_EQ(theirs, std::to_string(ParseSize(std::string(number) + "B"))) << number;
   }
}

TEST(TimeTexts, LevelNames)
{
   struct Level {
      const char *name;
      unsigned defaultLevel;
      int level;
   };
   // A known name wins over the default whatever its case, so "info" with default 7 is 3. An
   // unknown, empty or null name gives the default, and a default outside 0 to 7 becomes 3, as
   // "loud" with 9 shows.
   const Level levels[] = {
       {"always", 3, 0}, {"ERROR", 3, 1}, {"Warn", 3, 2},    {"info", 7, 3},
       {"DEBUG", 3, 4},  {"trace", 3, 5}, {"verbose", 3, 6}, {"never", 3, 7},
       {"loud", 7, 7},   {"loud", 9, 3},  {nullptr, 0, 0},   {"", 5, 5},
   };
   for (const Level &l : levels) {
      EXPECT_EQ(l.level, GetLogLevel(l.name, l.defaultLevel)) << (l.name ? l.name : "null");
   }
   EXPECT_EQ(4, GetLogLevel(std::string("debug"), 0));
}

} // namespace
