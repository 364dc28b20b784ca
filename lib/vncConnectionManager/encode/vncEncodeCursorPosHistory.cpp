// The cursor position ring of the encoder.

#include "vncEncodeCursorPosHistory.h"

#include <cstdlib>

namespace {

// Must equal the length of entries in the header, since the indexes wrap at this value.
constexpr uint16_t kSize = 256;

uint16_t Next(uint16_t i)
{
   return static_cast<uint16_t>((i + 1) % kSize);
}

} // namespace

void VNCEncodeCursorPosHistory_Init(VNCEncodeCursorPosHistory *history)
{
   history->read = 0;
   history->write = 0;
}

bool VNCEncodeCursorPosHistory_IsEmpty(const VNCEncodeCursorPosHistory *history)
{
   return history->read == history->write;
}

void VNCEncodeCursorPosHistory_Add(VNCEncodeCursorPosHistory *history, VNCEncodeCursorPos p)
{
   history->entries[history->write] = p;
   history->write = Next(history->write);
   // Equal indexes mean empty, so one slot stays free. After 256 adds to a fresh ring write is
   // back at 0; read then moves to 1, which drops the oldest entry and leaves 255.
   if (history->write == history->read) {
      history->read = Next(history->read);
   }
}

bool VNCEncodeCursorPosHistory_Last(const VNCEncodeCursorPosHistory *history,
                                    VNCEncodeCursorPos *out)
{
   if (VNCEncodeCursorPosHistory_IsEmpty(history)) {
      return false;
   }
   *out = history->entries[(history->write + kSize - 1) % kSize];
   return true;
}

bool VNCEncodeCursorPosHistory_FindRemove(VNCEncodeCursorPosHistory *history, VNCEncodeCursorPos p,
                                          int32_t maxDistance, VNCEncodeCursorPos *out)
{
   int64_t best = -1;
   uint16_t bestIndex = 0;
   for (uint16_t i = history->read; i != history->write; i = Next(i)) {
      const VNCEncodeCursorPos &e = history->entries[i];
      // Widened to 64 bits, as the difference of two distant 32-bit coordinates could overflow.
      const int64_t d =
          std::llabs(static_cast<int64_t>(e.x) - p.x) + std::llabs(static_cast<int64_t>(e.y) - p.y);
      if (best < 0 || d < best) {
         best = d;
         bestIndex = i;
         if (d == 0) {
            break;
         }
      }
   }
   if (best < 0 || best > maxDistance) {
      return false;
   }
   if (out != nullptr) {
      *out = history->entries[bestIndex];
   }
   // Moving read past the match removes it and all before it: from read 3, a match at 5 gives 6.
   // If the match was the newest entry, read meets write and the ring is empty.
   history->read = Next(bestIndex);
   return true;
}
