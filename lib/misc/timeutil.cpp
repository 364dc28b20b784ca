// Calendar dates, day arithmetic, time conversions and the Windows time-zone index.

#include "timeutil.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstring>
#include <sys/time.h>

namespace {

constexpr uint32_t kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr int64_t kNsPerTick = 100;

struct TimeZoneRow {
   int offsetMinutes;
   int index;
   const char *name;
};

// The first row of each offset in Microsoft's time-zone index table.
constexpr TimeZoneRow kTimeZones[] = {
    {-720, 0, "Dateline Standard Time"},
    {-600, 2, "Hawaiian Standard Time"},
    {-540, 3, "Alaskan Standard Time"},
    {-480, 4, "Pacific Standard Time"},
    {-420, 10, "Mountain Standard Time"},
    {-360, 20, "Central Standard Time"},
    {-300, 35, "Eastern Standard Time"},
    {-240, 50, "Atlantic Standard Time"},
    {-210, 60, "Newfoundland Standard Time"},
    {-180, 65, "E. South America Standard Time"},
    {-120, 75, "Mid-Atlantic Standard Time"},
    {-60, 80, "Azores Standard Time"},
    {0, 85, "GMT Standard Time"},
    {60, 110, "W. Europe Standard Time"},
    {120, 115, "E. Europe Standard Time"},
    {180, 150, "Arab Standard Time"},
    {210, 160, "Iran Standard Time"},
    {240, 145, "Russian Standard Time"},
    {270, 175, "Afghanistan Standard Time"},
    {300, 185, "West Asia Standard Time"},
    {330, 190, "India Standard Time"},
    {345, 193, "Nepal Standard Time"},
    {360, 180, "Ekaterinburg Standard Time"},
    {390, 203, "Myanmar Standard Time"},
    {420, 201, "N. Central Asia Standard Time"},
    {480, 210, "China Standard Time"},
    {540, 235, "Tokyo Standard Time"},
    {570, 245, "AUS Central Standard Time"},
    {600, 255, "AUS Eastern Standard Time"},
    {660, 280, "Central Pacific Standard Time"},
    {720, 290, "New Zealand Standard Time"},
    {780, 1, "Samoa Standard Time"},
};

bool isLeapYear(uint32_t year)
{
   return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32_t daysInMonth(uint32_t year, uint32_t month)
{
   if (month < 1 || month > 12) {
      return 31; // a month out of range must still move on, never index past the table
   }
   if (month == 2 && isLeapYear(year)) {
      return 29;
   }
   return kDaysPerMonth[month - 1];
}

bool isValidDay(uint32_t year, uint32_t month, uint32_t day)
{
   return year != 0 && month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

// Days since 0001-01-01 of a valid date.
int64_t dayNumber(const TimeUtil_Date &d)
{
   int64_t y = static_cast<int64_t>(d.year) - 1;
   int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
   for (uint32_t m = 1; m < d.month; m++) {
      days += daysInMonth(d.year, m);
   }
   return days + d.day - 1;
}

struct tm toTm(const TimeUtil_Date *d)
{
   struct tm t;
   memset(&t, 0, sizeof t);
   t.tm_year = static_cast<int>(d->year) - 1900;
   t.tm_mon = static_cast<int>(d->month) - 1;
   t.tm_mday = static_cast<int>(d->day);
   t.tm_hour = static_cast<int>(d->hour);
   t.tm_min = static_cast<int>(d->minute);
   t.tm_sec = static_cast<int>(d->second);
   t.tm_isdst = -1;
   return t;
}

} // namespace

extern "C" {

bool TimeUtil_StringToDate(TimeUtil_Date *d, const char *date)
{
   char digits[8];
   size_t len = strlen(date);
   if (len == 10) {
      char sep = date[4];
      if ((sep != '/' && sep != '-') || date[7] != sep) {
         return false;
      }
      memcpy(digits, date, 4);
      memcpy(digits + 4, date + 5, 2);
      memcpy(digits + 6, date + 8, 2);
   } else if (len == 8) {
      memcpy(digits, date, 8);
   } else {
      return false;
   }
   for (char c : digits) {
      if (c < '0' || c > '9') {
         return false;
      }
   }
   auto number = [&digits](int from, int count) {
      uint32_t v = 0;
      for (int k = from; k < from + count; k++) {
         v = v * 10 + static_cast<uint32_t>(digits[k] - '0');
      }
      return v;
   };
   uint32_t year = number(0, 4);
   uint32_t month = number(4, 2);
   uint32_t day = number(6, 2);
   if (!isValidDay(year, month, day)) {
      return false;
   }
   d->year = year;
   d->month = month;
   d->day = day;
   return true;
}

bool TimeUtil_IsValidDate(const TimeUtil_Date *d)
{
   return isValidDay(d->year, d->month, d->day) && d->hour <= 23 && d->minute <= 59 &&
          d->second <= 60;
}

bool TimeUtil_DateLowerThan(const TimeUtil_Date *left, const TimeUtil_Date *right)
{
   const uint32_t l[] = {left->year, left->month,  left->day,
                         left->hour, left->minute, left->second};
   const uint32_t r[] = {right->year, right->month,  right->day,
                         right->hour, right->minute, right->second};
   for (size_t k = 0; k < VLK_ARRAYSIZE(l); k++) {
      if (l[k] != r[k]) {
         return l[k] < r[k];
      }
   }
   return false;
}

void TimeUtil_DaysAdd(TimeUtil_Date *d, uint32_t nr)
{
   // Day by day, a month at a time where the whole rest of a month is passed.
   uint64_t remaining = nr;
   while (remaining > 0) {
      uint32_t monthLen = daysInMonth(d->year, d->month);
      if (d->day + remaining <= monthLen) {
         d->day += static_cast<uint32_t>(remaining);
         return;
      }
      remaining -= (d->day < monthLen ? monthLen - d->day : 0) + 1;
      d->day = 1;
      if (++d->month > 12) {
         d->month = 1;
         d->year++;
      }
   }
}

bool TimeUtil_DaysSubtract(TimeUtil_Date *d, uint32_t nr)
{
   // An estimate at or before the target, then moved forward in step with a copy nr days ahead
   // until that copy reaches the date.
   int64_t n = nr;
   int64_t b = n + 2 * (n / 365) + 3;
   int64_t day = static_cast<int64_t>(d->day) - ((b % 365) % 30);
   int64_t months = (b % 365) / 30;
   while (day <= 0) {
      day += 30;
      months++;
   }
   int64_t years = b / 365;
   int64_t month = static_cast<int64_t>(d->month) - months;
   while (month <= 0) {
      month += 12;
      years++;
   }
   int64_t year = static_cast<int64_t>(d->year) - years;
   if (year <= 0) {
      // The estimate goes back up to 2 * nr / 365 + 3 days too far; near year 1 it can fall
      // before the calendar although the answer is in it. Start from the first day then.
      year = 1;
      month = 1;
      day = 1;
   }
   if (month == 2 && day > 28) {
      day = 28;
   }

   TimeUtil_Date trailing = *d;
   trailing.year = static_cast<uint32_t>(year);
   trailing.month = static_cast<uint32_t>(month);
   trailing.day = static_cast<uint32_t>(day);
   TimeUtil_Date lead = trailing;
   TimeUtil_DaysAdd(&lead, nr);
   if (TimeUtil_DateLowerThan(d, &lead)) {
      return false; // even from the first day of year 1, nr days lead past the date
   }
   while (TimeUtil_DateLowerThan(&lead, d)) {
      TimeUtil_DaysAdd(&lead, 1);
      TimeUtil_DaysAdd(&trailing, 1);
   }
   d->year = trailing.year;
   d->month = trailing.month;
   d->day = trailing.day;
   return true;
}

int TimeUtil_DeltaDays(const TimeUtil_Date *left, const TimeUtil_Date *right)
{
   TimeUtil_Date a = *left;
   TimeUtil_Date b = *right;
   a.hour = a.minute = a.second = 0;
   b.hour = b.minute = b.second = 0;
   bool negate = false;
   if (TimeUtil_DateLowerThan(&b, &a)) {
      TimeUtil_Date t = a;
      a = b;
      b = t;
      negate = true;
   } else if (!TimeUtil_DateLowerThan(&a, &b)) {
      return 0;
   }
   if (TimeUtil_IsValidDate(&a) && TimeUtil_IsValidDate(&b)) {
      int days = static_cast<int>(dayNumber(b) - dayNumber(a));
      return negate ? -days : days;
   }
   int days = 0;
   do {
      TimeUtil_DaysAdd(&a, 1);
      days++;
   } while (TimeUtil_DateLowerThan(&a, &b));
   return negate ? -days : days;
}

time_t TimeUtil_MakeTime(const TimeUtil_Date *d)
{
   struct tm t = toTm(d);
   return mktime(&t);
}

int64_t TimeUtil_SecondsSinceEpoch(const TimeUtil_Date *d)
{
   if (d->year < 1970) {
      return -1;
   }
   struct tm t = toTm(d);
   return timegm(&t);
}

void TimeUtil_PopulateWithCurrent(bool local, TimeUtil_Date *d)
{
   time_t now = time(nullptr);
   struct tm t;
   struct tm *res = local ? localtime_r(&now, &t) : gmtime_r(&now, &t);
   VERIFY(res != nullptr);
   d->year = static_cast<uint32_t>(t.tm_year + 1900);
   d->month = static_cast<uint32_t>(t.tm_mon + 1);
   d->day = static_cast<uint32_t>(t.tm_mday);
   d->hour = static_cast<uint32_t>(t.tm_hour);
   d->minute = static_cast<uint32_t>(t.tm_min);
   d->second = static_cast<uint32_t>(t.tm_sec);
}

int TimeUtil_GetTimeOfDay(TimeUtil_TimeValue *tv)
{
   struct timeval t;
   int ret = gettimeofday(&t, nullptr);
   tv->seconds = t.tv_sec;
   tv->fraction = t.tv_usec;
   return ret;
}

char *TimeUtil_GetTimeFormat(int64_t t)
{
   time_t when = static_cast<time_t>(t);
   char buf[64];
   if (ctime_r(&when, buf) == nullptr) {
      return nullptr;
   }
   size_t len = strlen(buf);
   if (len > 0 && buf[len - 1] == '\n') {
      buf[len - 1] = '\0';
   }
   return Util_SafeStrdup(buf);
}

int TimeUtil_NtTimeToUnixTime(TimeUtil_TimeValue *unixTime, uint64_t ntTime)
{
   if (ntTime < TIMEUTIL_UNIX_EPOCH_NT_TICKS) {
      unixTime->seconds = 0;
      unixTime->fraction = 0;
      return -1;
   }
   uint64_t since = ntTime - TIMEUTIL_UNIX_EPOCH_NT_TICKS;
   unixTime->seconds = static_cast<int64_t>(since / kTicksPerSecond);
   unixTime->fraction = static_cast<int64_t>(since % kTicksPerSecond) * kNsPerTick;
   return 0;
}

uint64_t TimeUtil_UnixTimeToNtTime(int64_t seconds, int64_t nanoseconds)
{
   return static_cast<uint64_t>(seconds) * kTicksPerSecond +
          static_cast<uint64_t>(nanoseconds / kNsPerTick) + TIMEUTIL_UNIX_EPOCH_NT_TICKS;
}

int TimeUtil_GetLocalWindowsTimeZoneIndexAndName(char **ptzName)
{
   *ptzName = nullptr;
   time_t now = time(nullptr);
   struct tm t;
   if (localtime_r(&now, &t) == nullptr) {
      return -1;
   }
   long offsetMinutes = t.tm_gmtoff / 60;
   if (t.tm_isdst > 0) {
      offsetMinutes -= 60;
   }
   for (const TimeZoneRow &row : kTimeZones) {
      if (row.offsetMinutes == offsetMinutes) {
         *ptzName = Util_SafeStrdup(row.name);
         return row.index;
      }
   }
   return -1;
}

} // extern "C"
