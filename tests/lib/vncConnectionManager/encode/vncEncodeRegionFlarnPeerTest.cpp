// The Flarn region encoder on real desktop content: the session of flarnDesktopCapture.py
// (xterms paging, scrolling, toggled and moved under openbox in a private Xvfb, grabbed with
// ffmpeg x11grab) through the display-server double into the client decoder, in one slice and in
// four slices on a pool: lossless streams show every frame exactly, lossy ones converge while
// the screen is still, and the changed frames cost a fraction of the first.

#include "flarnDesktopFrames.h"
#include "flarnRegionSession.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace flarnregiontest;

namespace {

constexpr uint32_t kWidth = 480;
constexpr uint32_t kHeight = 320;

const flarntest::DesktopCapture &capture()
{
   static const flarntest::DesktopCapture c = flarntest::captureDesktop(kWidth, kHeight);
   return c;
}

TEST(VNCEncodeRegionFlarnPeer, DesktopSessionThroughTheClient)
{
   if (!flarntest::desktopToolsPresent()) {
      GTEST_SKIP() << "Xvfb, openbox, xterm, xdotool, ffmpeg or less missing";
   }
   const flarntest::DesktopCapture &cap = capture();
   ASSERT_GE(cap.frames.size(), 16u) << "the desktop capture failed";
   Pool pool = makePool(4);
   struct Case {
      const char *what;
      bool pool;
      uint32_t slices;
      bool lossless;
   };
   const Case cases[] = {
       {"one slice, private cache, lossless", false, 1, true},
       {"four slices, shared cache, lossless", true, 4, true},
       {"four slices, shared cache, lossy", true, 4, false},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Session x({{0, 0, (int32_t)kWidth, (int32_t)kHeight}}, k.pool ? pool.get() : nullptr,
                k.pool ? 8192 : 0, k.pool ? 0 : 16384, k.lossless);
      x.s.base.dynamicConfig.allowFlarnDynamicSlices = 0;
      ASSERT_NO_FATAL_FAILURE(x.start());
      VNCEncodeRegionFlarn *e = x.enc(0);
      e->maxSlices = k.slices; // a small screen would have one
      TestFrame &f = x.frames[0];
      uint32_t firstBytes = 0;
      uint64_t laterBytes = 0;
      for (size_t i = 0; i < cap.frames.size(); i++) {
         const TestFrame before = f;
         memcpy(f.data(), cap.frames[i].data(), cap.frames[i].size());
         VNCBitmask *dirty = diffMask(before, f);
         x.t += 0.05;
         ASSERT_NO_FATAL_FAILURE(x.s.update(x.views, {dirty}, x.t, 1e7, 1u << 20));
         VNCBitmask_Destroy(dirty);
         if (i == 0) {
            firstBytes = x.s.last.b.used;
         } else {
            laterBytes += x.s.last.b.used;
         }
         if (i == 0) {
            EXPECT_EQ(kinds(x.s, 0).at(0), (uint32_t)VNC_FLARN_RECT_STREAM_INIT);
            EXPECT_EQ(e->sliceCount, k.slices);
         }
         if (k.lossless) {
            ASSERT_TRUE(x.s.showsExactly(x.views)) << "frame " << i << " " << cap.labels[i];
         }
      }
      // Scrolls, moves and toggles cost far less than the whole screen.
      EXPECT_LT(laterBytes / (cap.frames.size() - 1), firstBytes / 3);
      for (int i = 0; i < 30; i++) {
         x.t += 1.0;
         ASSERT_NO_FATAL_FAILURE(x.s.update(x.views, {nullptr}, x.t, 1e7, 1u << 20));
      }
      EXPECT_LT(x.s.meanSquaredError(x.views), k.lossless ? 0.0001 : 2.0);
   }
}

} // namespace
