// The Flarn region encoder's tests through the display-server double: a session of one or more
// screens whose encoders are the Flarn region encoder, set up as a capable client and agent, with
// the helpers that read the codec rectangles of an update.
#pragma once

#include "vncEncodeRegionFlarnInt.h"

#include "frameTestSupport.h"
#include "regionServerDouble.h"
#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <memory>

namespace flarnregiontest {

using regiontest::ServerDouble;
using regiontest::WireRect;

struct PoolDeleter {
   void operator()(VNCThreadPool *p) const { VNCThreadPool_Exit(p); }
};
using Pool = std::unique_ptr<VNCThreadPool, PoolDeleter>;

inline Pool makePool(uint32_t threads)
{
   VThread_Init("flarnRegionTest"); // pool threads end without ending the process
   VNCThreadPoolInitParams p = {};
   p.name = "flarnTestSlices";
   p.numThreads = threads;
   return Pool(VNCThreadPool_Init(&p));
}

inline VNCEncodeRegionFlarn *flarnOf(VNCRegionEncoder *e)
{
   EXPECT_EQ(VNCRegionEncoder_GetType(e), (uint32_t)VNC_REGENC_FLARN);
   return reinterpret_cast<VNCEncodeRegionFlarn *>(e);
}

inline uint32_t kindOf(const VNCEncodeBuf &b, const WireRect &r)
{
   return regiontest::rd16(b.data + r.offset + 12);
}

// The codec kinds of a screen's rectangles in the last update.
inline std::vector<uint32_t> kinds(const ServerDouble &s, size_t screen)
{
   std::vector<uint32_t> out;
   for (const WireRect &r : s.screenRects[screen]) {
      EXPECT_EQ(r.encoding, VNC_ENCODING_FLARN_CODEC_RECT);
      out.push_back(kindOf(s.last.b, r));
   }
   return out;
}

// Screens (in desktop coordinates) of Flarn region encoders and the client decoder: slices on
// pool (or none), a shared cache of sharedEntries (or none), a private cache share from
// privateKiB, the lossless configuration or the lossy one; frames start at one colour.
struct Session {
   ServerDouble s;
   std::vector<TestFrame> frames;
   std::vector<const TestFrame *> views;
   double t = VNCRegionEncoderNow(); // frame times are on the system timer
   uint32_t step = 0;

   Session(std::vector<Rect> screens, VNCThreadPool *pool, uint32_t sharedEntries,
           uint32_t privateKiB, bool lossless)
       : s(std::move(screens))
   {
      VThread_Init("flarnRegionTest"); // the client's pool threads too
      s.client.options.allowFlarnCodec = true;
      s.client.options.flarnMaxProtocolVersion = 3;
      s.client.options.allowFlarnSlices = true;
      s.client.options.allowFlarnDynamicSlices = true;
      VNCDynamicConfig &d = s.base.dynamicConfig;
      d.allowFlarnCodec = 1;
      d.flarnMaxVersion = 3;
      d.allowFlarnSharedCache = 1;
      d.allowFlarnMultislice = 1;
      d.allowFlarnDynamicSlices = 1;
      d.alwaysLossless = lossless;
      d.allowFlarnDespiteLossless = 1;
      d.flarnAllowICH = 1; // with QPs up to 8 (quality level 1)
      d.flarnAllowSkipOne = 1;
      d.quality.qualityLevel = 1;
      s.base.excludeStartup = 1;
      s.base.clientFlarnPrimary = 1;
      s.base.sliceThreadPool = pool;
      s.updateCacheKiB = privateKiB;
      if (sharedEntries > 0) {
         s.makeSharedCache(sharedEntries, 0);
      }
   }

   void start()
   {
      ASSERT_NO_FATAL_FAILURE(s.connect());
      ASSERT_NO_FATAL_FAILURE(s.createEncoders());
      frames.clear();
      for (const Rect &r : s.screens) {
         frames.emplace_back((uint32_t)(r.right - r.left), (uint32_t)(r.bottom - r.top),
                             0x00204060);
      }
      views.clear();
      for (const TestFrame &f : frames) {
         views.push_back(&f);
      }
   }

   VNCEncodeRegionFlarn *enc(size_t i) { return flarnOf(s.encoders[i]); }

   // One update with every screen changed (text, a scroll, noise in turn), or idle.
   void update(bool change)
   {
      std::vector<VNCBitmask *> dirty(frames.size(), nullptr);
      if (change) {
         for (size_t i = 0; i < frames.size(); i++) {
            TestFrame before = frames[i];
            TestFrame &f = frames[i];
            const int32_t w = (int32_t)f.width, h = (int32_t)f.height;
            switch (step % 3) {
            case 0:
               fillText(f, 8, 8, w - 24, h - 24, step * 7 + (uint32_t)i);
               break;
            case 1:
               moveArea(f, before, 0, 0, w, h, 0, -16);
               fillText(f, 0, h - 16, w, 16, step);
               break;
            default:
               fillNoise(f, w / 4, h / 4, 40, 24, step + (uint32_t)i);
               break;
            }
            dirty[i] = diffMask(before, f);
         }
         step++;
      }
      t += 0.05;
      s.update(views, dirty, t, 1e7, 1u << 20);
      for (VNCBitmask *m : dirty) {
         VNCBitmask_Destroy(m);
      }
   }
};

} // namespace flarnregiontest
