// Dates, day arithmetic against python's proleptic Gregorian calendar, conversions and the
// Windows time-zone index.

#include "peerCommand.h"
#include "timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

TimeUtil_Date date(uint32_t y, uint32_t m, uint32_t d)
{
   return TimeUtil_Date{y, m, d, 0, 0, 0};
}

bool sameDay(const TimeUtil_Date &a, const TimeUtil_Date &b)
{
   return a.year == b.year && a.month == b.month && a.day == b.day;
}

TEST(TimeUtilDate, Parsing)
{
   struct Case {
      const char *text;
      bool ok;
      TimeUtil_Date want;
   } const cases[] = {
      {"2024-02-29", true, date(2024, 2, 29)}, {"2024/02/29", true, date(2024, 2, 29)},
      {"20240229", true, date(2024, 2, 29)},   {"00010101", true, date(1, 1, 1)},
      {"2023-02-29", false, {}},               {"2024/02-29", false, {}},
      {"2024-2-29", false, {}},                {"2024-13-01", false, {}},
      {"0000-01-01", false, {}},               {"2024-00-10", false, {}},
      {"2024-04-31", false, {}},               {"2024x02x29", false, {}},
      {"2024-0a-29", false, {}},               {"", false, {}},
      {"2024-02-290", false, {}},
   };
   for (const Case &c : cases) {
      TimeUtil_Date d = date(7, 7, 7);
      d.hour = 5;
      EXPECT_EQ(TimeUtil_StringToDate(&d, c.text), c.ok) << c.text;
      TimeUtil_Date want = c.ok ? c.want : date(7, 7, 7);
      EXPECT_TRUE(sameDay(d, want)) << c.text;
      EXPECT_EQ(d.hour, 5u) << c.text;
   }
}

TEST(TimeUtilDate, ValidationAndOrder)
{
   TimeUtil_Date d{2024, 2, 29, 23, 59, 60};
   EXPECT_TRUE(TimeUtil_IsValidDate(&d));
   d.hour = 24;
   EXPECT_FALSE(TimeUtil_IsValidDate(&d));
   TimeUtil_Date notLeap{2100, 2, 29, 0, 0, 0};
   EXPECT_FALSE(TimeUtil_IsValidDate(&notLeap));

   TimeUtil_Date a{2024, 1, 1, 10, 0, 0};
   TimeUtil_Date b{2024, 1, 1, 10, 0, 1};
   EXPECT_TRUE(TimeUtil_DateLowerThan(&a, &b));
   EXPECT_FALSE(TimeUtil_DateLowerThan(&b, &a));
   EXPECT_FALSE(TimeUtil_DateLowerThan(&a, &a));
}

TEST(TimeUtilDate, EdgeArithmetic)
{
   TimeUtil_Date d = date(2023, 12, 31);
   TimeUtil_DaysAdd(&d, 1);
   EXPECT_TRUE(sameDay(d, date(2024, 1, 1)));
   d = date(2024, 2, 28);
   TimeUtil_DaysAdd(&d, 1);
   EXPECT_TRUE(sameDay(d, date(2024, 2, 29)));
   d = date(2100, 2, 28);
   TimeUtil_DaysAdd(&d, 1);
   EXPECT_TRUE(sameDay(d, date(2100, 3, 1)));

   TimeUtil_Date from = date(2024, 3, 1);
   TimeUtil_Date to = date(2024, 2, 28);
   EXPECT_EQ(TimeUtil_DeltaDays(&from, &to), -2);
   EXPECT_EQ(TimeUtil_DeltaDays(&from, &from), 0);

   d = date(2024, 3, 1);
   ASSERT_TRUE(TimeUtil_DaysSubtract(&d, 1));
   EXPECT_TRUE(sameDay(d, date(2024, 2, 29)));
   d = date(1, 1, 1);
   EXPECT_FALSE(TimeUtil_DaysSubtract(&d, 1));
   EXPECT_TRUE(sameDay(d, date(1, 1, 1)));
   d = date(1, 3, 1);
   EXPECT_FALSE(TimeUtil_DaysSubtract(&d, 365));
   EXPECT_TRUE(sameDay(d, date(1, 3, 1)));
}

// Random dates and day counts over years 1 to 9999, the answers from python's date ordinals.
TEST(TimeUtilDate, DayArithmeticMatchesPython)
{
   const char *script =
      "import random,datetime\n"
      "r=random.Random(2024)\n"
      "lo=datetime.date(1,1,1).toordinal();hi=datetime.date(9999,12,31).toordinal()\n"
      "for i in range(3000):\n"
      " a=r.randint(lo,hi);n=r.choice([r.randint(0,40),r.randint(0,800),r.randint(0,hi-lo)])\n"
      " d=datetime.date.fromordinal(a)\n"
      " f=datetime.date.fromordinal(a+n) if a+n<=hi else None\n"
      " b=datetime.date.fromordinal(a-n) if a-n>=lo else None\n"
      " print(d.year,d.month,d.day,n,*(f.timetuple()[:3] if f else (0,0,0)),"
      "*(b.timetuple()[:3] if b else (0,0,0)))\n";
   std::istringstream in(peerOutput(std::string("/usr/bin/python3 -c '") + script + "'"));
   int count = 0;
   uint32_t y, m, d, n, fy, fm, fd, by, bm, bd;
   while (in >> y >> m >> d >> n >> fy >> fm >> fd >> by >> bm >> bd) {
      count++;
      TimeUtil_Date start = date(y, m, d);
      std::string what = std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d) +
                         " n=" + std::to_string(n);
      if (fy != 0) {
         TimeUtil_Date f = start;
         TimeUtil_DaysAdd(&f, n);
         EXPECT_TRUE(sameDay(f, date(fy, fm, fd))) << "add " << what;
         EXPECT_EQ(TimeUtil_DeltaDays(&start, &f), static_cast<int>(n)) << what;
         EXPECT_EQ(TimeUtil_DeltaDays(&f, &start), -static_cast<int>(n)) << what;
      }
      TimeUtil_Date b = start;
      if (by != 0) {
         ASSERT_TRUE(TimeUtil_DaysSubtract(&b, n)) << "subtract " << what;
         EXPECT_TRUE(sameDay(b, date(by, bm, bd)))
            << "subtract " << what << " got " << b.year << "-" << b.month << "-" << b.day;
      }
   }
   EXPECT_EQ(count, 3000) << "python3 gave no reference dates";
}

TEST(TimeUtilConvert, NtTicks)
{
   TimeUtil_TimeValue tv{5, 5};
   EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&tv, 116444736000000000ULL), 0);
   EXPECT_EQ(tv.seconds, 0);
   EXPECT_EQ(tv.fraction, 0);
   tv = {5, 5};
   EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&tv, 116444736000000000ULL - 1), -1);
   EXPECT_EQ(tv.seconds, 0);
   EXPECT_EQ(tv.fraction, 0);
   EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&tv, 116444736000000000ULL + 12345678901ULL), 0);
   EXPECT_EQ(tv.seconds, 1234);
   EXPECT_EQ(tv.fraction, 5678901 * 100);
   EXPECT_EQ(TimeUtil_UnixTimeToNtTime(1234, 567890199), 116444736000000000ULL + 12345678901ULL);
}

TEST(TimeUtilConvert, UtcAndLocal)
{
   TimeUtil_Date d{2024, 2, 29, 12, 30, 15};
   EXPECT_EQ(TimeUtil_SecondsSinceEpoch(&d), 1709209815);
   TimeUtil_Date old{1969, 12, 31, 23, 59, 59};
   EXPECT_EQ(TimeUtil_SecondsSinceEpoch(&old), -1);

   setenv("TZ", "Europe/Berlin", 1);
   tzset();
   EXPECT_EQ(TimeUtil_MakeTime(&d), 1709209815 - 3600);
   char *text = TimeUtil_GetTimeFormat(1709209815);
   EXPECT_STREQ(text, "Thu Feb 29 13:30:15 2024");
   free(text);

   TimeUtil_Date now{};
   TimeUtil_PopulateWithCurrent(false, &now);
   EXPECT_TRUE(TimeUtil_IsValidDate(&now));
   EXPECT_GE(now.year, 2024u);
}

TEST(TimeUtilZone, BerlinIsWesternEurope)
{
   // Summer and winter both give the standard offset of +60 minutes.
   setenv("TZ", "Europe/Berlin", 1);
   tzset();
   char *name = nullptr;
   EXPECT_EQ(TimeUtil_GetLocalWindowsTimeZoneIndexAndName(&name), 110);
   EXPECT_STREQ(name, "W. Europe Standard Time");
   free(name);

   setenv("TZ", "UTC", 1);
   tzset();
   EXPECT_EQ(TimeUtil_GetLocalWindowsTimeZoneIndexAndName(&name), 85);
   free(name);

   setenv("TZ", "Pacific/Marquesas", 1); // -9:30 has no entry
   tzset();
   name = reinterpret_cast<char *>(1);
   EXPECT_EQ(TimeUtil_GetLocalWindowsTimeZoneIndexAndName(&name), -1);
   EXPECT_EQ(name, nullptr);
}

TEST(TimeUtilConvert, TimeOfDay)
{
   TimeUtil_TimeValue tv{};
   EXPECT_EQ(TimeUtil_GetTimeOfDay(&tv), 0);
   EXPECT_GT(tv.seconds, 1700000000);
   EXPECT_GE(tv.fraction, 0);
   EXPECT_LT(tv.fraction, 1000000);
}

} // namespace
