// The replay back end through its VNCServerOS table as the connection manager drives it, over
// endless noise of screen rectangles from the input (valid ones, empty ones, ones past 16384
// pixels a side), in lockstep or step-by-key playback: connections made and ended, encoders,
// topology syncs, subscriptions, capture rounds (request, wait for the end, map every screen,
// unmap), new configurations and key presses, in the input's order, with the poll loop pumped by
// this thread as the manager's. Checked: the topology holds at most 16 screens, each as the
// configuration gave it; capture capabilities cover the screens; in lockstep with a valid layout
// every capture round finishes; a mapped screen's pixels are readable from the first to the last
// byte of its rectangle at its stride, and its frame numbers never go back while a connection
// lasts; a screen the topology does not have maps to nothing.

#include "fuzzInput.h"
#include "replayConfig.h"
#include "replayNotes.h"
#include "vncReplay.h"

#include "vlkPoll.h"
#include "vncBitmask.h"
#include "vncServerOS.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace replayNotes;

// A configuration record: the replay fields at their offsets, the one path "noise".
struct Record {
   VNCServerOSConfig config{};
   std::vector<vncr::TopologyRect> rects; // as the back end must show them
   bool lockstep = true;
   bool valid = true; // every screen 1 .. 16384 pixels a side

   template <typename T> void Set(size_t offset, T value)
   {
      memcpy(reinterpret_cast<uint8_t *>(config.words) + offset, &value, sizeof value);
   }
   void Make(FuzzInput &in)
   {
      config = VNCServerOSConfig{};
      const uint8_t how = in.Byte();
      lockstep = how % 4 != 0;
      Set(vncr::kReplayFlagsOffset, lockstep ? vncr::kReplayLockstep : vncr::kReplayStepByKey);
      Set(vncr::kReplayPathCountOffset, int32_t(1));
      static const char *const kPaths[] = {"noise"};
      Set(vncr::kReplayPathsOffset, kPaths);
      // Small readers: the noise frames are made ahead.
      Set(vncr::kReplayWorkersOffset, int32_t(1));
      Set(vncr::kReplayReadaheadOffset, int32_t(1 + how / 64));
      rects.clear();
      valid = true;
      const int n = in.Byte() % 5;
      for (int i = 0; i < n; i++) {
         const int32_t left = int32_t(in.Byte()) - 64;
         const int32_t top = int32_t(in.Byte()) - 64;
         const uint8_t w = in.Byte();
         const uint8_t h = in.Byte();
         vncr::TopologyRect r{left, top, left + w % 97, top + h % 97};
         if (w == 0xff) {
            r.right = left + 16385; // one pixel past the largest side, one row high
            r.bottom = top + 1;
         }
         valid = valid && r.right - r.left >= 1 && r.right - r.left <= 16384 &&
                 r.bottom - r.top >= 1 && r.bottom - r.top <= 16384;
         Set(vncr::kReplayRectsOffset + sizeof r * size_t(i), r);
         rects.push_back(r);
      }
      Set(vncr::kReplayRectCountOffset, int32_t(n));
      if (rects.empty()) {
         rects.push_back({0, 0, 1280, 720});
      }
   }
};

struct Manager {
   VNCServerOS os{};
   Record applied;
   std::vector<VNCServerOSScreen> screens;
   size_t syncedAt = 0; // notes seen when the topology was last synced
   bool connected = false;
   bool subscribed = false;
   std::vector<int32_t> lastFrame;
   size_t handled = 0; // notes whose capture end the manager has handled

   bool TopologyChanged() const { return NoteSince(syncedAt, VNC_SERVEROS_TOPOLOGY_CHANGED); }
   void Sync()
   {
      syncedAt = gNotes.size();
      screens = SyncedScreens(os);
      for (const VNCServerOSScreen &s : screens) {
         FUZZ_CHECK(s.right - s.left >= 0 && s.right - s.left <= 16384 && s.bottom - s.top >= 0 &&
                    s.bottom - s.top <= 16384);
      }
      lastFrame.assign(screens.size(), -1);
      uint32_t caps[VNC_SERVEROS_MAX_SCREENS];
      uint32_t n = VNC_SERVEROS_MAX_SCREENS;
      os.GetCaptureCaps(caps, &n);
      FUZZ_CHECK(n == screens.size());
   }
   // Maps every screen of the last capture, reads each one's pixels, and unmaps them all.
   void MapAll()
   {
      for (uint32_t s = 0; s < screens.size(); s++) {
         const uint32_t w = uint32_t(screens[s].right - screens[s].left);
         const uint32_t h = uint32_t(screens[s].bottom - screens[s].top);
         VNCBitmask *mask = VNCBitmask_Create(w, h, 16);
         VNCServerOSMappedScreen out{};
         os.MapScreen(VNC_SERVEROS_CAPTURE_MEMORY, s, mask, &out);
         VNCBitmask_Destroy(mask);
         if (out.pixels != nullptr && w > 0 && h > 0) {
            FUZZ_CHECK(out.strideOrTarget >= 4 * w);
            const auto *bytes = static_cast<const volatile uint8_t *>(out.pixels);
            (void)bytes[0];
            (void)bytes[size_t(h - 1) * out.strideOrTarget + 4 * w - 1];
         }
         if (out.last >= 0) {
            FUZZ_CHECK(out.last >= lastFrame[s]);
            lastFrame[s] = out.last;
         }
      }
      VNCServerOSMappedScreen none{};
      none.pixels = &none;
      os.MapScreen(VNC_SERVEROS_CAPTURE_MEMORY, uint32_t(screens.size()) + 3, nullptr, &none);
      FUZZ_CHECK(none.pixels == nullptr);
      for (uint32_t s = 0; s < screens.size(); s++) {
         os.UnmapScreen(VNC_SERVEROS_CAPTURE_MEMORY, s);
      }
   }
   bool FinishedSince(size_t from) const { return NoteSince(from, VNC_SERVEROS_CAPTURE_FINISHED); }
   // A capture that finished after the manager stopped waiting is mapped as it would be.
   void LateFinish()
   {
      if (FinishedSince(handled)) {
         handled = gNotes.size();
         if (TopologyChanged()) {
            Sync();
         }
         MapAll();
      }
   }
   void Capture()
   {
      if (TopologyChanged()) {
         Sync();
      }
      LateFinish();
      const size_t from = gNotes.size();
      os.RequestCapture(VNC_SERVEROS_CAPTURE_MEMORY);
      const auto finished = [&] {
         if (FinishedSince(from)) {
            return true;
         }
         // The manager syncs the topology it is told of; the capture waits for it.
         if (TopologyChanged()) {
            Sync();
         }
         return false;
      };
      const bool expected = applied.lockstep && applied.valid;
      if (!PumpUntil(finished, expected ? 10000 : 30)) {
         FUZZ_CHECK(!expected);
         handled = from;
         return;
      }
      handled = gNotes.size();
      // A frame of the reader played: a valid layout is shown as configured.
      if (applied.valid) {
         FUZZ_CHECK(screens.size() == applied.rects.size());
         for (size_t i = 0; i < screens.size(); i++) {
            const vncr::TopologyRect &r = applied.rects[i];
            FUZZ_CHECK(screens[i].left == r.left && screens[i].top == r.top &&
                       screens[i].right == r.right && screens[i].bottom == r.bottom);
         }
      }
      MapAll();
   }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   replayNotes::MainThreadReady();
   FuzzInput in(data, size);
   Poll_InitDefault();
   gNotes.clear();
   {
      Manager m;
      m.applied.Make(in);
      VNCServerOSStaticConfig staticConfig{};
      staticConfig.notifyCb = Note;
      VNCServerReplay_Init(&staticConfig, &m.applied.config, &m.os);
      for (int steps = 0; in.More() && steps < 12; steps++) {
         switch (in.Byte() % 8) {
         case 0:
            if (!m.connected) {
               m.os.PrimaryConnectionCreated(nullptr, 0);
               m.connected = true;
            }
            break;
         case 1:
            m.os.EncoderCreated();
            break;
         case 2:
            m.Sync();
            break;
         case 3:
            if (!m.subscribed) {
               int32_t pipelined = 0;
               FUZZ_CHECK(m.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined) &&
                          pipelined == 1);
               m.subscribed = true;
            }
            break;
         case 4:
         case 5:
            if (m.connected && m.subscribed) {
               m.Capture();
            }
            break;
         case 6: {
            Record next;
            next.Make(in);
            m.LateFinish();
            m.os.SetConfig(&next.config);
            m.applied = next;
            m.lastFrame.assign(m.screens.size(), -1); // a new reader numbers from the start
            break;
         }
         default:
            if (in.Byte() % 2 == 0) {
               m.os.InjectKeyboardEvent(0, 0x39, false);
            } else if (m.connected) {
               m.LateFinish();
               m.os.LastConnectionDestroyed();
               m.connected = false;
               m.lastFrame.assign(m.screens.size(), -1); // the replay rewinds
            }
            break;
         }
         PumpUntil([] { return false; }, 1);
      }
      m.os.Exit();
   }
   PumpUntil([] { return false; }, 5);
   Poll_Exit();
   return 0;
}
