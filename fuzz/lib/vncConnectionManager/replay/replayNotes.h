// What the replay harnesses share: the record of the back end's notifications (each mask it
// reports, in order), the poll loop pumped on this thread until a condition holds, the topology
// read back after a sync, and the thread library's start on the harness's thread.

#pragma once

#include "fuzzInput.h"
#include "vlkPoll.h"
#include "vncServerOS.h"
#include "vthread.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace replayNotes {

// Makes the calling thread known to the thread library as "main", on the first call only.
inline void MainThreadReady()
{
   static const bool ready = (VThread_Init("main"), true);
   (void)ready;
}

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

// Syncs the back end's topology and gives the screens it then holds (at most the maximum).
inline std::vector<VNCServerOSScreen> SyncedScreens(VNCServerOS &os)
{
   FUZZ_CHECK(os.SyncTopology());
   uint32_t count = VNC_SERVEROS_MAX_SCREENS;
   VNCServerOSScreen records[VNC_SERVEROS_MAX_SCREENS] = {};
   os.GetTopology(&count, records, nullptr);
   FUZZ_CHECK(count <= VNC_SERVEROS_MAX_SCREENS);
   return std::vector<VNCServerOSScreen>(records, records + count);
}

} // namespace replayNotes
