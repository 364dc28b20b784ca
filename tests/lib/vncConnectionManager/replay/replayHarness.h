// What the connection manager is to the replay back end, for its tests: the runtime poll loop
// pumped by the test thread (notifications arrive only while a test waits), a recorder of the
// masks posted to staticConfig.notifyCb, and the capture round trip of an encoder (request, wait
// for the end, map every screen, unmap).
#pragma once

#include "replayRecord.h"
#include "vncReplay.h"

#include "vlkPoll.h"
#include "vncBitmask.h"
#include "vncServerOS.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace replaytest {

struct Note {
   uint32_t mask;
   double seconds; // steady clock, when the poll thread ran the callback
};

inline std::mutex &notesMutex()
{
   static std::mutex m;
   return m;
}

inline std::vector<Note> &notesStore()
{
   static std::vector<Note> v;
   return v;
}

inline double steadySeconds()
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
       .count();
}

inline void recordNote(void *mask)
{
   std::lock_guard<std::mutex> hold(notesMutex());
   notesStore().push_back(
       {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mask)), steadySeconds()});
}

// One mapped screen as an encoder saw it.
struct Mapped {
   VNCServerOSMappedScreen screen{};
   std::vector<bool> blocks; // the dirty mask, block by block
};

class ReplayHarness {
 public:
   ReplayHarness()
   {
      static const bool threadsReady = [] {
         VThread_Init("main");
         return true;
      }();
      (void)threadsReady;
      Poll_InitDefault();
      std::lock_guard<std::mutex> hold(notesMutex());
      notesStore().clear();
   }
   ~ReplayHarness()
   {
      if (running_) {
         os.Exit();
      }
      pump(20);
      Poll_Exit();
   }
   ReplayHarness(const ReplayHarness &) = delete;
   ReplayHarness &operator=(const ReplayHarness &) = delete;

   void init(const ReplayRecord &record)
   {
      VNCServerOSStaticConfig staticConfig{};
      staticConfig.notifyCb = recordNote;
      VNCServerReplay_Init(&staticConfig, &record.record(), &os);
      running_ = true;
   }
   void exit()
   {
      os.Exit();
      running_ = false;
   }

   void pump(int ms)
   {
      const double end = steadySeconds() + ms / 1000.0;
      do {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 2000);
      } while (steadySeconds() < end);
   }
   bool waitFor(const std::function<bool()> &done, int maxMs = 10000)
   {
      const double end = steadySeconds() + maxMs / 1000.0;
      while (!done()) {
         if (steadySeconds() > end) {
            return false;
         }
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 2000);
      }
      return true;
   }

   std::vector<Note> notes() const
   {
      std::lock_guard<std::mutex> hold(notesMutex());
      return notesStore();
   }
   size_t noteCount() const { return notes().size(); }
   // The index of the first note from index from on that has every bit of bits (and, when
   // exact, no screen bit beyond them), or -1.
   long findNote(uint32_t bits, size_t from = 0) const
   {
      const std::vector<Note> all = notes();
      for (size_t i = from; i < all.size(); i++) {
         if ((all[i].mask & bits) == bits) {
            return static_cast<long>(i);
         }
      }
      return -1;
   }
   bool waitForNote(uint32_t bits, size_t from = 0, int maxMs = 10000)
   {
      return waitFor([&] { return findNote(bits, from) >= 0; }, maxMs);
   }

   // The manager's answer to a topology notification.
   std::vector<VNCServerOSScreen> syncTopology()
   {
      EXPECT_TRUE(os.SyncTopology());
      uint32_t count = VNC_SERVEROS_MAX_SCREENS;
      VNCServerOSScreen screens[VNC_SERVEROS_MAX_SCREENS] = {};
      os.GetTopology(&count, screens, nullptr);
      return std::vector<VNCServerOSScreen>(screens, screens + count);
   }

   // Request, wait for CAPTURE_FINISHED (of the type), map every screen; the caller unmaps.
   std::vector<Mapped> capture(const std::vector<VNCServerOSScreen> &screens,
                               VNCServerOSCaptureType type = VNC_SERVEROS_CAPTURE_MEMORY)
   {
      const size_t from = noteCount();
      os.RequestCapture(type);
      const uint32_t done = VNC_SERVEROS_CAPTURE_FINISHED |
                            (type == VNC_SERVEROS_CAPTURE_GPU ? VNC_SERVEROS_CAPTURE_TYPE_ONE : 0);
      EXPECT_TRUE(waitForNote(done, from)) << "no capture finished";
      std::vector<Mapped> out;
      for (uint32_t s = 0; s < screens.size(); s++) {
         const uint32_t w = static_cast<uint32_t>(screens[s].right - screens[s].left);
         const uint32_t h = static_cast<uint32_t>(screens[s].bottom - screens[s].top);
         VNCBitmask *mask = VNCBitmask_Create(w, h, 16);
         Mapped m;
         os.MapScreen(type, s, mask, &m.screen);
         for (uint32_t by = 0; by < (h + 15) / 16; by++) {
            for (uint32_t bx = 0; bx < (w + 15) / 16; bx++) {
               m.blocks.push_back(VNCBitmask_TestBlock(mask, bx, by));
            }
         }
         VNCBitmask_Destroy(mask);
         out.push_back(std::move(m));
      }
      return out;
   }
   void unmapAll(size_t screens, VNCServerOSCaptureType type = VNC_SERVEROS_CAPTURE_MEMORY)
   {
      for (uint32_t s = 0; s < screens; s++) {
         os.UnmapScreen(type, s);
      }
   }

   VNCServerOS os{};

 private:
   bool running_ = false;
};

} // namespace replaytest
