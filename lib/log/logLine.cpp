// Time stamps, the line prefix shared by every output, and cutting a full buffer at a character
// boundary.

#include "logInt.h"

#include "str.h"
#include "vthreadBase.h"

#include <cstring>
#include <sys/time.h>
#include <time.h>

namespace {

// The last stamp taken outside a signal handler: year - 1900 in bits 18 to 27, month (0 to 11)
// in 28 to 31, day in 32 to 36, hour in 37 to 41, minute in 42 to 47, second in 48 to 53 and
// milliseconds in 54 to 63; and the same instant in milliseconds since the epoch. A stamp taken in
// a signal handler shows this instant and the time elapsed since, without calling into the C
// library's time conversion.
std::atomic<uint64_t> gCachedPacked{0};
std::atomic<uint64_t> gCachedMsec{0};

uint64_t bits(uint64_t value, unsigned shift, unsigned width)
{
   return (value >> shift) & ((1ull << width) - 1);
}

void stampFromBrokenDown(LogMsgInfo *info, const struct tm &tm, unsigned millis)
{
   Str_Sprintf(info->time, sizeof info->time, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
   Str_Sprintf(info->millis, sizeof info->millis, ".%03u", millis);
}

} // namespace

void LogGetTime(LogMsgInfo *info)
{
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   const auto millis = static_cast<unsigned>(tv.tv_usec / 1000);
   const uint64_t nowMsec = static_cast<uint64_t>(tv.tv_sec) * 1000u + millis;

   const uint64_t packed = gCachedPacked.load(std::memory_order_relaxed);
   if (!VThreadBase_IsInSignal() || packed == 0) {
      struct tm tm;
      const time_t seconds = tv.tv_sec;
      gmtime_r(&seconds, &tm);
      stampFromBrokenDown(info, tm, millis);
      Str_Strcpy(info->zone, VThreadBase_IsInSignal() ? "]" : "Z", sizeof info->zone);
      gCachedPacked.store(
          (static_cast<uint64_t>(tm.tm_year) << 18) | (static_cast<uint64_t>(tm.tm_mon) << 28) |
              (static_cast<uint64_t>(tm.tm_mday) << 32) |
              (static_cast<uint64_t>(tm.tm_hour) << 37) | (static_cast<uint64_t>(tm.tm_min) << 42) |
              (static_cast<uint64_t>(tm.tm_sec) << 48) | (static_cast<uint64_t>(millis) << 54),
          std::memory_order_relaxed);
      gCachedMsec.store(nowMsec, std::memory_order_relaxed);
      return;
   }

   const uint64_t cachedMsec = gCachedMsec.load(std::memory_order_relaxed);
   // The cached instant's whole second is shown; the elapsed time counts from that second.
   const uint64_t cachedSecondMsec = cachedMsec - bits(packed, 54, 10);
   const long elapsed =
       nowMsec > cachedSecondMsec ? static_cast<long>(nowMsec - cachedSecondMsec) : 0;
   Str_Sprintf(info->time, sizeof info->time, "%04d-%02d-%02dT%02d:%02d:%02d%s[+%ld",
               static_cast<int>(bits(packed, 18, 10)) + 1900,
               static_cast<int>(bits(packed, 28, 4)) + 1, static_cast<int>(bits(packed, 32, 5)),
               static_cast<int>(bits(packed, 37, 5)), static_cast<int>(bits(packed, 42, 6)),
               static_cast<int>(bits(packed, 48, 6)), "Z", elapsed / 1000);
   Str_Sprintf(info->millis, sizeof info->millis, ".%03ld", elapsed % 1000);
   Str_Strcpy(info->zone, "]", sizeof info->zone);
}

void LogLinePrefixParms(bool useTimeStamps, bool useMilliseconds, bool useLevelDesignator,
                        bool useThreadName, bool useOpID, const LogMsgInfo *info, size_t size,
                        char *buf, size_t *length)
{
   size_t len = 0;
   buf[0] = '\0';
   if (useTimeStamps) {
      len += useMilliseconds ? Str_Sprintf(buf + len, size - len, "%s%s%s ", info->time,
                                           info->millis, info->zone)
                             : Str_Sprintf(buf + len, size - len, "%s%s ", info->time, info->zone);
   }
   if (useLevelDesignator) {
      len += Str_Sprintf(buf + len, size - len, "%s(%02d)%s ", info->levelEntry->designator,
                         info->levelEntry->level, info->continuation ? "+" : "");
   }
   if (useThreadName) {
      len += Str_Sprintf(buf + len, size - len, "%s ", info->threadName);
   }
   if (useOpID) {
      len += Str_Sprintf(buf + len, size - len, "%s ", info->opId[0] != '\0' ? info->opId : "-");
   }
   *length = len;
}

size_t LogSafeTruncate(size_t size, char *buf)
{
   if (size <= 2) {
      buf[0] = '\n';
      buf[1] = '\0';
      return 1;
   }
   size_t len = size - 1;

   // Drop an incomplete UTF-8 sequence at the end: a lead byte announcing more continuation bytes
   // than follow it.
   size_t start = len;
   while (start > 0 && len - start < 4 &&
          (static_cast<unsigned char>(buf[start - 1]) & 0xC0) == 0x80) {
      start--;
   }
   if (start > 0) {
      const auto lead = static_cast<unsigned char>(buf[start - 1]);
      const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > len - (start - 1)) {
         len = start - 1;
      }
   }
   if (len < 2) {
      buf[0] = '\n';
      buf[1] = '\0';
      return 1;
   }

   // Replace the whole last character by the newline.
   size_t last = len - 1;
   while (last > 0 && len - last < 4 && (static_cast<unsigned char>(buf[last]) & 0xC0) == 0x80) {
      last--;
   }
   buf[last] = '\n';
   buf[last + 1] = '\0';
   return last + 1;
}

extern "C" {

size_t Log_MakeTimeString(bool withMillis, char *buf, size_t size)
{
   LogMsgInfo info;
   memset(&info, 0, sizeof info);
   LogGetTime(&info);
   const int len = withMillis ? Str_Sprintf(buf, size, "%s%s%s", info.time, info.millis, info.zone)
                              : Str_Sprintf(buf, size, "%s%s", info.time, info.zone);
   return static_cast<size_t>(len);
}

long Log_OffsetUtc(void)
{
   const time_t now = time(nullptr);
   struct tm tm;
   localtime_r(&now, &tm);
   return tm.tm_gmtoff;
}

} // extern "C"
