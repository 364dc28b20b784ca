/*
 * Calendar dates (Gregorian, years 1 to 9999 and beyond), day arithmetic, conversions between
 * POSIX time, broken-down time and the 100-nanosecond ticks since 1601 of Windows peers, and the
 * Windows time-zone index of the local offset.
 */
#pragma once

#include "vlkBase.h"

#include <time.h>

VLK_EXTERN_C_BEGIN

/* A date and time of day; month 1-12, day 1-31. */
typedef struct TimeUtil_Date {
   uint32_t year;
   uint32_t month;
   uint32_t day;
   uint32_t hour;
   uint32_t minute;
   uint32_t second;
} TimeUtil_Date;

/* Seconds and a fraction: microseconds for the time of day, nanoseconds for tick conversions. */
typedef struct TimeUtil_TimeValue {
   int64_t seconds;
   int64_t fraction;
} TimeUtil_TimeValue;

/* The POSIX epoch in Windows ticks (100 ns since 1601-01-01 UTC). */
#define TIMEUTIL_UNIX_EPOCH_NT_TICKS 116444736000000000ULL

/*
 * Parses "YYYYMMDD", "YYYY-MM-DD" or "YYYY/MM/DD" (one separator throughout) into year, month
 * and day. False, leaving the date unchanged, for any other text or an impossible date.
 */
VLK_EXPORT bool TimeUtil_StringToDate(TimeUtil_Date *d, const char *date);

/* Month 1-12, year not 0, a day of the month, hour <= 23, minute <= 59, second <= 60. */
VLK_EXPORT bool TimeUtil_IsValidDate(const TimeUtil_Date *d);

/* True when left is strictly earlier than right (all six fields compared). */
VLK_EXPORT bool TimeUtil_DateLowerThan(const TimeUtil_Date *left, const TimeUtil_Date *right);

/* Moves year, month and day forward by nr days. */
VLK_EXPORT void TimeUtil_DaysAdd(TimeUtil_Date *d, uint32_t nr);

/* Moves year, month and day back by nr days; false (date unchanged) before year 1. */
VLK_EXPORT bool TimeUtil_DaysSubtract(TimeUtil_Date *d, uint32_t nr);

/* Days from left to right, negative when right is earlier; times of day are ignored. */
VLK_EXPORT int TimeUtil_DeltaDays(const TimeUtil_Date *left, const TimeUtil_Date *right);

/* POSIX time of the date read as local time (mktime, daylight saving unknown). */
VLK_EXPORT time_t TimeUtil_MakeTime(const TimeUtil_Date *d);

/* POSIX time of the date read as UTC; -1 for years before 1970. */
VLK_EXPORT int64_t TimeUtil_SecondsSinceEpoch(const TimeUtil_Date *d);

/* The current local (local true) or UTC time. */
VLK_EXPORT void TimeUtil_PopulateWithCurrent(bool local, TimeUtil_Date *d);

/* The current real time in seconds and microseconds; gettimeofday's result. */
VLK_EXPORT int TimeUtil_GetTimeOfDay(TimeUtil_TimeValue *tv);

/* The ctime text of t in local time without its line feed, new; null when ctime cannot show t. */
VLK_EXPORT char *TimeUtil_GetTimeFormat(int64_t t);

/* Ticks to seconds and nanoseconds since the POSIX epoch; -1 (pair zeroed) for earlier ticks. */
VLK_EXPORT int TimeUtil_NtTimeToUnixTime(TimeUtil_TimeValue *unixTime, uint64_t ntTime);

/* Seconds and nanoseconds since the POSIX epoch to ticks. */
VLK_EXPORT uint64_t TimeUtil_UnixTimeToNtTime(int64_t seconds, int64_t nanoseconds);

/*
 * The Windows time-zone index of the local standard offset, with its name as new UTF-8 in
 * *ptzName; -1 (no name) when the offset has no entry.
 */
VLK_EXPORT int TimeUtil_GetLocalWindowsTimeZoneIndexAndName(char **ptzName);

VLK_EXTERN_C_END
