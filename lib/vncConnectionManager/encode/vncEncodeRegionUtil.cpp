// Debug utilities of the region encoders.

#include "vncEncodeRegionUtil.h"

#include "hostinfo.h"
#include "log.h"

#include <string>

namespace {

constexpr const char *kPrefix = "VNCENCODE 0 RegEnc-Util: ";
constexpr uint64_t kMaxPoints = 15;

// Converts the nanosecond system timer to seconds. The printing code below uses these values only
// as differences, scaled to milliseconds.
double nowSec()
{
   return (double)Hostinfo_SystemTimerNS() * 1e-9;
}

} // namespace

void VNCEncodeRegionPrintMatrix(const char *title, const uint8_t *values, uint32_t columns,
                                uint32_t rows)
{
   Warning("%s\n", kPrefix);
   Warning("%s%s - HEAD\n", kPrefix, title);
   for (uint32_t r = 0; r < rows; r++) {
      std::string line = std::string(title) + " - ";
      char cell[8];
      for (uint32_t c = 0; c < columns; c++) {
         snprintf(cell, sizeof cell, "%3d ", values[(size_t)r * columns + c]);
         line += cell;
      }
      Warning("%s%s\n", kPrefix, line.c_str());
   }
   Warning("%s%s - TAIL\n", kPrefix, title);
}

void VNCEncodeRegionNoteTime(VNCEncodeRegionTimes *times)
{
   // Checking the count before the store keeps the index at 14 or less. Surplus calls leave the
   // earlier points intact, so the total still starts at the first one.
   if (times->count >= kMaxPoints) {
      return;
   }
   times->points[times->count++] = nowSec();
}

void VNCEncodeRegionPrintTimes(const VNCEncodeRegionTimes *times, void *line)
{
   const double now = nowSec();
   void *out = line;
   // A null line means this function begins the buffer and ends it below. A line passed in stays
   // open for its owner to finish.
   if (out == nullptr) {
      out = Log_BufBegin();
      Log_BufAppend(out, "%s", kPrefix);
      Log_BufAppend(out, "Encode times detail (ms): ");
   }
   const uint64_t n = times->count < kMaxPoints ? times->count : kMaxPoints;
   // Gap i needs points i - 1 and i, so the loop starts at 1, and a zero point ends the list.
   // Points 1.000, 1.004 and 1.010 print 4.0 and 6.0.
   for (uint64_t i = 1; i < n && times->points[i] != 0 && i <= 14; i++) {
      Log_BufAppend(out, "%5.1f ", (times->points[i] - times->points[i - 1]) * 1000);
   }
   Log_BufAppend(out, " - Total: %5.1f", n > 0 ? (now - times->points[0]) * 1000 : 0.0);
   if (line == nullptr) {
      Log_BufEndLevel(out, VLK_LOG_INFO);
   }
}

int VNCEncodeRegionCheckDebugHotkeys(void)
{
   return 0;
}

void VNCEncodeRegionOpenFile(FILE **slot, const char *)
{
   *slot = nullptr;
}

void VNCEncodeRegionCloseFile(FILE **) {}
