// A fake server OS for the display-server tests and fuzz targets: the 46-slot table over a
// synthetic screen with scripted damage, a 32-bit frame per screen and a topology. Its
// notifications are posted on the poll loop like the X11 back end's.
#pragma once

#include "vncBitmask.h"
#include "vncConnectionManager.h"
#include "vncPoll.h"
#include "vncServerOS.h"
#include "vncUtil.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

// One process-wide object stands behind a table of free functions: tests write its fields to
// script the answers and read its counters and vectors to see what the code under test asked for.
// init stores the static config and fills the table; from then on paint and notify raise change
// masks through the config's callback. Painted rectangles gather as damage until mapScreen hands
// them out as a bitmask, along with a copied frame whose size follows the layout getTopology last
// gave. Call reset before init, because reset replaces the whole object, the stored config
// included.
struct FakeScreenState {
   // reset grows screens, pixels, mapped and damage together. mapScreen checks its index against
   // screens alone, so a test that adds a screen by hand must extend the other three as well.
   std::vector<VNCServerOSScreen> screens;
   std::vector<std::vector<uint32_t>> pixels; // one frame per screen, row after row
   // mapScreen gives out a pointer into this storage, so a frame can be read until the next
   // mapScreen of the same screen refills it or reset drops it. unmapScreen leaves it untouched.
   std::vector<std::vector<uint32_t>> mapped; // the copy handed out by MapScreen
   std::vector<std::vector<Rect>> damage;     // per screen, since the last MapScreen
   // The layout the manager last read: mapped frames keep it until the manager reads again,
   // as a real screen source keeps its capture buffers until the change is reported.
   std::vector<VNCServerOSScreen> reported;
   // Filled by init. notify takes its callback from here, so paint and the slots that notify need
   // init to have run.
   VNCServerOSStaticConfig staticConfig{};
   bool subscribeOk = true;
   bool supportsAudioOutputs = false;
   bool syncTopologyOk = true;
   int subscribes = 0;
   int captures = 0;
   // Runs before the capture-finished notice is posted, so whatever it paints is in place when
   // that notice is handled.
   std::function<void()> onCapture; // called in RequestCapture, under the manager's lock
   int maps = 0;
   int unmaps = 0;
   int setTopologyCalls = 0;
   std::vector<VNCServerOSScreen> lastRequestedTopology;
   // The count from the last setAudioOutputs call; the devices themselves are not kept.
   uint32_t audioOutputsSet = 0;
   std::vector<VNCCMgrAudioOutput> audioOutputs; // what GetAudioOutputs reports
   uint32_t audioOutputsAsked = 0;               // the room GetAudioOutputs was given
   int audioOutputsApplied = 0;
   int encodersCreated = 0;
   int encodersDestroyed = 0;
   // Input handed to the slots, in order.
   struct Key {
      uint32_t type;
      uint32_t value;
      bool down;
   };
   std::vector<VNCServerOSMouseEvent> mouseEvents;
   std::vector<Key> keyEvents;
   std::vector<std::vector<uint8_t>> touchData; // 248-byte records
   std::vector<std::vector<uint8_t>> penData;   // 44-byte records
   std::vector<uint32_t> ledsSet;
   std::vector<std::vector<VNCServerOSLocale>> localeLists;
   bool touchSupported = false;
   bool penSupported = false;
   // What the cursor slots report.
   MKSCursor *cursor = nullptr; // owned
   int32_t cursorX = 5;
   int32_t cursorY = 6;
   uint8_t cursorVisible = 1;

   static FakeScreenState &get()
   {
      static FakeScreenState state;
      return state;
   }

   // Lays count screens of equal size side by side from x = 0: width 640 and count 2 give 0 to 640
   // and 640 to 1280. They all start with the same pixel pattern and without damage.
   void reset(uint32_t width, uint32_t height, uint32_t count = 1)
   {
      // Has to come before the assignment below, which sets the pointer back to null together with
      // the counters, the hook and the static config.
      VNCUtil_FreeMKSCursor(cursor);
      *this = FakeScreenState();
      for (uint32_t i = 0; i < count; i++) {
         auto left = static_cast<int32_t>(i * width);
         screens.push_back({left, 0, left + static_cast<int32_t>(width),
                            static_cast<int32_t>(height), 0, 60, 96, 0});
         std::vector<uint32_t> frame(width * height);
         for (uint32_t p = 0; p < frame.size(); p++) {
            // The odd multiplier maps distinct indices to distinct 24-bit values as long as the
            // frame has at most 2^24 pixels, so a misplaced pixel shows up in a comparison. Index
            // 0 gives 0, index 1 gives 0x3779b1, and the top byte stays zero.
            frame[p] = (p * 2654435761u) & 0xffffff;
         }
         pixels.push_back(frame);
         mapped.emplace_back();
         damage.emplace_back();
      }
   }

   uint32_t width(size_t i) const
   {
      return static_cast<uint32_t>(screens[i].right - screens[i].left);
   }
   uint32_t height(size_t i) const
   {
      return static_cast<uint32_t>(screens[i].bottom - screens[i].top);
   }

   // Paints a rectangle of screen i and reports it as damage (posted like the X11 back end).
   void paint(size_t i, const Rect &r, uint32_t colour)
   {
      // The rectangle is relative to screen i, not to the desktop, and its right and bottom are
      // exclusive. Nothing clips it, so the caller must keep it within the screen.
      for (int32_t y = r.top; y < r.bottom; y++) {
         for (int32_t x = r.left; x < r.right; x++) {
            pixels[i][y * width(i) + x] = colour;
         }
      }
      // Recorded before the notice goes out, so that the mapScreen it leads to finds the
      // rectangle.
      damage[i].push_back(r);
      // Bit i stands for screen i. The mask with the dirty group keeps an index beyond that group
      // from being read as another kind of notice.
      notify(VNC_SERVEROS_SCREENS_DIRTY & (1u << i));
   }

   // The mask travels inside the pointer argument itself, so nothing is allocated for a notice and
   // nothing has to be freed after it.
   void notify(uint32_t mask)
   {
      VNCPoll_ClientDataCallbackInt(staticConfig.notifyCb,
                                    reinterpret_cast<void *>(static_cast<uintptr_t>(mask)),
                                    "fakeServerOSNotify");
   }

   // Defined at the end of the header: it names the functions of fakeos, which in turn need this
   // struct complete.
   static void init(const VNCServerOSStaticConfig *sc, const VNCServerOSConfig *, VNCServerOS *os);
};

namespace fakeos {

inline FakeScreenState &S()
{
   return FakeScreenState::get();
}

inline void setConfig(const VNCServerOSConfig *) {}
inline void getCaptureCaps(uint32_t *caps, uint32_t *count)
{
   // On entry the count is the room in caps, on return the number filled: room for 8 with 2
   // screens writes two entries and returns 2.
   uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(S().screens.size()));
   for (uint32_t i = 0; i < n; i++) {
      caps[i] = VNC_SERVEROS_CAPS_CAPTURE_MEMORY;
   }
   *count = n;
}
inline void getDisplayCaps(uint32_t *flags)
{
   *flags = 0;
}
inline bool subscribe(VNCServerOSCaptureType, const uint32_t *, int32_t *pipelined)
{
   // Counted before the scripted answer, so refused subscriptions show up as well.
   S().subscribes++;
   *pipelined = 1;
   return S().subscribeOk;
}
inline void unsubscribe(VNCServerOSCaptureType) {}
inline void primaryCreated(const VNCServerOSScreen *, uint32_t) {}
inline void nothing() {}
// Like the X11 back end: a new encoder makes the source report its topology.
inline void encoderCreated()
{
   S().encodersCreated++;
   S().notify(VNC_SERVEROS_TOPOLOGY_CHANGED);
}
inline void encoderDestroyed()
{
   S().encodersDestroyed++;
}
inline bool syncTopology()
{
   return S().syncTopologyOk;
}
inline void getTopology(uint32_t *count, VNCServerOSScreen *screens, uint32_t *)
{
   // The count works both ways here too: room on entry, screens written on return.
   uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(S().screens.size()));
   memcpy(screens, S().screens.data(), n * sizeof *screens);
   *count = n;
   // The full layout is kept even if the caller's room cut the list short. From here on mapScreen
   // sizes its frames by it.
   S().reported = S().screens;
}
inline void requestCapture(VNCServerOSCaptureType)
{
   S().captures++;
   if (S().onCapture) {
      S().onCapture();
   }
   S().notify(VNC_SERVEROS_CAPTURE_FINISHED);
}
inline void mapScreen(VNCServerOSCaptureType, uint32_t screen, VNCBitmask *dirty,
                      VNCServerOSMappedScreen *mapped)
{
   FakeScreenState &s = S();
   s.maps++;
   // Cleared first, so that an unknown screen index returns with null pixels and last at -1. Such
   // a call still counts in maps and leaves dirty alone.
   memset(mapped, 0, sizeof *mapped);
   mapped->last = -1;
   if (screen >= s.screens.size()) {
      return;
   }
   const uint32_t w = s.width(screen), h = s.height(screen);
   // The frame takes the size last reported, or the present one if this screen was never reported.
   // After a change from 640x480 to 800x600 it stays 640x480 until getTopology is called again.
   uint32_t mw = w, mh = h;
   if (screen < s.reported.size()) {
      mw = static_cast<uint32_t>(s.reported[screen].right - s.reported[screen].left);
      mh = static_cast<uint32_t>(s.reported[screen].bottom - s.reported[screen].top);
   }
   // Zero-filled, so the part of a reported layout that a shrunken screen no longer covers reads
   // as 0.
   s.mapped[screen].assign(static_cast<size_t>(mw) * mh, 0);
   for (uint32_t y = 0; y < std::min(h, mh); y++) {
      // Source and copy have different row lengths, w and mw, so rows are copied one at a time and
      // only over the area both sizes share.
      std::copy_n(&s.pixels[screen][static_cast<size_t>(y) * w], std::min(w, mw),
                  &s.mapped[screen][static_cast<size_t>(y) * mw]);
   }
   mapped->pixels = s.mapped[screen].data();
   // In bytes, at 4 per pixel: a 640-pixel row gives 2560.
   mapped->strideOrTarget = mw * 4;
   mapped->timestamp = 1.0;
   if (dirty != nullptr) {
      for (const Rect &r : s.damage[screen]) {
         VNCBitmask_SetRectangle(dirty, &r);
      }
   }
   // Dropped even when the caller passed no bitmask, so that damage is not reported by a later
   // map.
   s.damage[screen].clear();
}
inline void unmapScreen(VNCServerOSCaptureType, uint32_t)
{
   S().unmaps++;
}
// Sits at index 15 of the table, counting from 0, and writes to neither argument.
inline void reserved15(void *, uint32_t *) {}
inline void injectMouse(const VNCServerOSMouseEvent *event)
{
   S().mouseEvents.push_back(*event);
}
inline void injectKey(uint32_t type, uint32_t value, bool down)
{
   S().keyEvents.push_back({type, value, down});
}
inline bool keyTypeSupported(uint32_t)
{
   return true;
}
inline void getLeds(uint32_t *leds)
{
   *leds = 2;
}
inline void setLeds(uint32_t leds)
{
   S().ledsSet.push_back(leds);
}
inline void setLocales(const VNCServerOSLocale *locales, uint32_t count)
{
   S().localeLists.emplace_back(locales, locales + count);
}
inline void getMouseCaps(uint32_t *a, uint32_t *b, uint32_t *c)
{
   *a = 1;
   *b = 0;
   *c = 3;
}
inline void processTouch(const void *data)
{
   const auto *p = static_cast<const uint8_t *>(data);
   // Copies a fixed 248 bytes, so data must point to at least that many.
   S().touchData.emplace_back(p, p + 248);
}
inline void processPen(const void *data)
{
   const auto *p = static_cast<const uint8_t *>(data);
   S().penData.emplace_back(p, p + 44);
}
inline bool touchSupported()
{
   return S().touchSupported;
}
inline bool penSupported()
{
   return S().penSupported;
}
inline bool no()
{
   return false;
}
inline void getCursor(MKSCursor **cursor)
{
   // The argument is both input and output: it must hold null or a cursor the caller owns, which
   // is released here. Without a scripted cursor the caller is left with null.
   VNCUtil_FreeMKSCursor(*cursor);
   *cursor = nullptr;
   if (S().cursor != nullptr) {
      VNCUtil_CopyMKSCursor(S().cursor, cursor);
   }
}
inline void getCursorPosition(int32_t *x, int32_t *y)
{
   *x = S().cursorX;
   *y = S().cursorY;
}
inline void getCursorVisibility(uint8_t *visible)
{
   *visible = S().cursorVisible;
}
// Records the request and accepts it, but leaves screens as they are. A test that wants the new
// layout to take effect changes screens and notifies by itself.
inline bool setTopology(const VNCServerOSScreen *screens, uint32_t count)
{
   S().setTopologyCalls++;
   S().lastRequestedTopology.assign(screens, screens + count);
   return true;
}
inline bool yes()
{
   return true;
}
inline void setAudioOutputs(const void *, uint32_t count)
{
   S().audioOutputsSet = count;
}
inline void getAudioOutputs(void *devices, uint32_t *count)
{
   // Saved before the count is overwritten below with the number of devices returned.
   S().audioOutputsAsked = *count;
   uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(S().audioOutputs.size()));
   // The untyped pointer must lead to an array of VNCCMgrAudioOutput with room for the count
   // passed in.
   std::copy_n(S().audioOutputs.begin(), n, static_cast<VNCCMgrAudioOutput *>(devices));
   *count = n;
}
inline void applyAudioOutputs()
{
   S().audioOutputsApplied++;
}
inline bool supportsAudioOutputs()
{
   return S().supportsAudioOutputs;
}
// Returns false without writing the volume, so the caller's variable keeps its old value.
inline bool getVolume(uint32_t, uint32_t, double *)
{
   return false;
}
inline bool getMute(uint32_t, bool *)
{
   return false;
}
inline bool getDisplayInfo(void *)
{
   return false;
}
inline void getMonitorInfo(void *, uint32_t *count)
{
   *count = 0;
}
inline void traceEvent(const char *, uint32_t, uint32_t, const char *, int64_t) {}

} // namespace fakeos

// The table is filled by position, so the order must match the members of VNCServerOS. Many slots
// share a signature, and the compiler would accept two of those swapped. The names qualified with
// fakeos are also data members of this struct, which would otherwise hide the functions. The
// config is copied, so sc need not outlive the call.
inline void FakeScreenState::init(const VNCServerOSStaticConfig *sc, const VNCServerOSConfig *,
                                  VNCServerOS *os)
{
   using namespace fakeos;
   get().staticConfig = *sc;
   *os = VNCServerOS{setConfig,
                     getCaptureCaps,
                     getDisplayCaps,
                     subscribe,
                     unsubscribe,
                     primaryCreated,
                     nothing,
                     encoderCreated,
                     encoderDestroyed,
                     nothing,
                     syncTopology,
                     getTopology,
                     requestCapture,
                     mapScreen,
                     unmapScreen,
                     reserved15,
                     injectMouse,
                     injectKey,
                     keyTypeSupported,
                     getLeds,
                     setLeds,
                     setLocales,
                     getMouseCaps,
                     processTouch,
                     fakeos::touchSupported,
                     getCursor,
                     getCursorPosition,
                     getCursorVisibility,
                     setTopology,
                     nothing,
                     yes,
                     nothing,
                     processPen,
                     fakeos::penSupported,
                     nothing,
                     setAudioOutputs,
                     applyAudioOutputs,
                     getAudioOutputs,
                     fakeos::supportsAudioOutputs,
                     no,
                     getVolume,
                     getMute,
                     getDisplayInfo,
                     getMonitorInfo,
                     traceEvent,
                     nullptr};
}
