// FlarnMtfList: the move-to-front lists through which the Flarn codec codes command words, skip
// counts, intra modes, plane masks and toggle selectors. A list of N entries starts as zeros and
// lives in the slice context. A code number c selects entry c + Skip while c + Skip < N (that
// entry moves to the front, the ones before it move one place back); any larger c pushes the
// literal c - (N - Skip) to the front and the last entry drops. Skip is 0 for every list but the
// intra mode list, whose entry 0 (the last mode) is sent by leaving the command's mode flag clear.
#pragma once

#include <cstdint>
#include <cstring>

namespace flarn {

template <uint32_t N, uint32_t Skip = 0> class FlarnMtfList {
   static_assert(N > Skip, "the list needs a selectable entry");

public:
   static constexpr uint32_t kEntries = N;

   uint32_t at(uint32_t i) const { return entries_[i]; }

   // The value coded by c, applying the list update. Literals are returned in full so that
   // callers check their range before trusting the stored copy.
   uint64_t decode(uint64_t c)
   {
      if (c + Skip < N) {
         uint32_t i = static_cast<uint32_t>(c) + Skip;
         uint32_t v = entries_[i];
         moveToFront(i, v);
         return v;
      }
      uint64_t v = c - (N - Skip);
      moveToFront(N - 1, static_cast<uint32_t>(v));
      return v;
   }

   // The code number for v (its list position when present, else the literal), with the update
   // that decode applies to that code.
   uint64_t encode(uint32_t v)
   {
      for (uint32_t i = Skip; i < N; i++) {
         if (entries_[i] == v) {
            moveToFront(i, v);
            return i - Skip;
         }
      }
      moveToFront(N - 1, v);
      return static_cast<uint64_t>(v) + (N - Skip);
   }

private:
   void moveToFront(uint32_t i, uint32_t v)
   {
      if (i > 0) {
         std::memmove(&entries_[1], &entries_[0], i * sizeof entries_[0]);
      }
      entries_[0] = v;
   }

   uint32_t entries_[N] = {};
};

} // namespace flarn
