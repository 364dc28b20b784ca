// Debug utilities of the region encoders: matrices and encode-time breakdowns in the log; the
// debug hot keys and dump files, which are inert in this build.

#pragma once

#include <cstdint>
#include <cstdio>

// Up to 15 time points of one encode (seconds), filled by VNCEncodeRegionNoteTime.
struct VNCEncodeRegionTimes {
   uint64_t count;
   double points[15];
};

// Logs title, a HEAD line, one line per row of columns values ("%3d "), a TAIL line (warning).
void VNCEncodeRegionPrintMatrix(const char *title, const uint8_t *values, uint32_t columns,
                                uint32_t rows);
// Stores the current time as the next point; a 16th point is ignored.
void VNCEncodeRegionNoteTime(VNCEncodeRegionTimes *times);
// Appends the gaps between the points and the total up to now (milliseconds) to line, or logs
// them as a line of their own when line is null.
void VNCEncodeRegionPrintTimes(const VNCEncodeRegionTimes *times, void *line);
// No hot key is ever pressed.
int VNCEncodeRegionCheckDebugHotkeys(void);
// Dump files open nothing.
void VNCEncodeRegionOpenFile(FILE **slot, const char *name);
void VNCEncodeRegionCloseFile(FILE **slot);
