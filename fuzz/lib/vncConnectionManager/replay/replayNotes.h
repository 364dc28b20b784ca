// The replay harnesses' record of the back end's notifications (each mask it reports, in order)
// and the poll loop pumped on this thread until a condition holds.

#pragma once

#include "vlkPoll.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace replayNotes {

inline std::vector<uint32_t> gNotes;

// The notification callback: records the mask it carries.
inline void Note(void *mask)
{
   gNotes.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mask)));
}

// Runs the poll loop until done or the limit; false at the limit.
inline bool PumpUntil(const std::function<bool()> &done, int limitMs)
{
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 2000);
   }
   return true;
}

// Whether a notification with any of the bits came at or after index from.
inline bool NoteSince(size_t from, uint32_t bits)
{
   for (size_t i = from; i < gNotes.size(); i++) {
      if ((gNotes[i] & bits) != 0) {
         return true;
      }
   }
   return false;
}

} // namespace replayNotes
