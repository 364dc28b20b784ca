// The run coder behind the bitmask wire form: a first-value bit, then Elias gamma run lengths
// (the gamma code of L is the EG(0) code of L - 1), over any block order the caller walks.
#pragma once

#include "flarnBitReader.h"
#include "flarnBitWriter.h"

#include "vlkAssert.h"

#include <cstdint>

namespace bitmaskwire {

constexpr uint32_t kNoResult = 0xFFFFFFFFu;

// Writes the runs of the n values valueAt(0 .. n - 1); firstValue is the value the form starts
// with (that of block 0, or of the first position even when there are no blocks).
template <typename ValueAt>
uint32_t writeRuns(bool firstValue, uint64_t n, ValueAt valueAt, uint8_t *out, uint32_t outSize)
{
   bool overflowed = false;
   auto flag = [](void *data, const uint8_t *, uint32_t) { *static_cast<bool *>(data) = true; };
   flarn::FlarnBitWriter w(out, outSize, flag, &overflowed);
   w.bit(firstValue);
   bool current = firstValue;
   uint64_t count = 0;
   for (uint64_t i = 0; i < n; i++) {
      if (valueAt(i) == current) {
         count++;
         continue;
      }
      w.eg(0, count - 1);
      current = !current;
      count = 1;
   }
   if (count > 0) {
      w.eg(0, count - 1);
   }
   // The caller's buffer holds the size bound, so nothing reached the callback before the end.
   VERIFY(!overflowed);
   w.flush();
   return VNCBitBuffer_BytesWritten(w.buffer());
}

// Reads runs until n blocks are covered, calling setRun(first, count) for runs of value 1; a run
// longer than what is left is cut to it. Returns the bits consumed in *bits and whether the last
// run ended exactly at block n.
template <typename SetRun>
bool readRuns(const uint8_t *data, uint32_t length, uint64_t n, SetRun setRun, uint64_t *bits)
{
   flarn::FlarnBitReader in(data, length);
   bool value = in.bit();
   uint64_t position = 0;
   bool exact = true;
   while (position < n) {
      uint64_t run = in.eg(0) + 1;
      if (run > n - position) {
         run = n - position;
         exact = false;
      }
      if (value) {
         setRun(position, run);
      }
      position += run;
      value = !value;
   }
   *bits = in.bitsRead();
   return exact;
}

} // namespace bitmaskwire
