// The Flarn codec encoder feeding the decoder: after every frame the decoder's planes equal the
// encoder's reference planes, over a matrix of contents and configurations.

#include "flarnFrames.h"
#include "flarnRoundTrip.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace flarntest;

namespace {

struct Mask {
   VNCBitmask *m;
   Mask(uint32_t w, uint32_t h) : m(VNCBitmask_Create(w, h, 16)) {}
   ~Mask() { VNCBitmask_Destroy(m); }
   void all() { VNCBitmask_Set(m); }
};

double mse(const std::vector<uint8_t> &a, const Frame &f)
{
   double err = 0;
   for (size_t i = 0; i < a.size(); i++) {
      if (i % 4 != 3) {
         double d = static_cast<double>(a[i]) - f.pixels[i];
         err += d * d;
      }
   }
   return err / (double(f.width) * f.height * 3);
}

struct Case {
   const char *name;
   RoundTripConfig cfg;
};

RoundTripConfig makeConfig(uint32_t w, uint32_t h, uint32_t slices, uint32_t entries)
{
   RoundTripConfig c;
   c.width = w;
   c.height = h;
   c.slices = slices;
   c.cacheEntries = entries;
   return c;
}

class FlarnEncodeRoundTrip : public testing::TestWithParam<Case> {};

// A desktop session: text that scrolls, a window that moves and toggles with another, typing,
// a noisy video-like area, then idle frames that let the boost pass refine everything.
TEST_P(FlarnEncodeRoundTrip, DesktopSessionAgreesEveryFrame)
{
   RoundTripConfig cfg = GetParam().cfg;
   RoundTrip rt(cfg);
   ASSERT_TRUE(rt.valid());
   Frame f(cfg.width, cfg.height);
   Mask dirty(cfg.width, cfg.height);
   FrameOptions o;
   o.loopFilter = false;
   double t = 0;
   auto step = [&](const char *what, bool all) {
      if (all) {
         dirty.all();
      }
      o.now = t;
      t += 0.05;
      FrameStats s = rt.frame(f.pixels.data(), f.stride(), dirty.m, o);
      ASSERT_EQ(s.decode, VNC_SUCCESS) << what;
      std::string where;
      ASSERT_TRUE(rt.planesAgree(&where)) << what << ": " << where;
      VNCBitmask_Clear(dirty.m);
   };
   f.fill(0, 0, cfg.width, cfg.height, 40, 80, 160);
   f.text(8, 8, cfg.width / 2, cfg.height - 16, 1);
   f.gradient(cfg.width / 2 + 16, 0, cfg.width / 2 - 16, cfg.height / 2);
   step("first frame", true);
   for (int i = 0; i < 4; i++) {
      f.scrollUp(8, 8, cfg.width / 2, cfg.height - 16, 12);
      VNCBitmask_SetXYWH(dirty.m, 8, 8, static_cast<int32_t>(cfg.width / 2),
                         static_cast<int32_t>(cfg.height - 16));
      step("scroll", false);
   }
   Frame window(48, 40);
   window.text(0, 0, 48, 40, 7);
   Frame other(48, 40);
   other.noise(0, 0, 48, 40, 9);
   for (int i = 0; i < 6; i++) {
      const Frame &w = i % 2 ? other : window;
      uint32_t x0 = 20 + 4 * (i % 3), y0 = 30;
      for (uint32_t y = 0; y < w.height && y0 + y < cfg.height; y++) {
         for (uint32_t x = 0; x < w.width && x0 + x < cfg.width; x++) {
            const uint8_t *p = &w.pixels[(y * w.width + x) * 4];
            f.set(x0 + x, y0 + y, p[2], p[1], p[0]);
         }
      }
      VNCBitmask_SetXYWH(dirty.m, 16, 16, 80, 64);
      step("windows", false);
   }
   for (int i = 0; i < 3; i++) {
      f.noise(cfg.width / 2, cfg.height / 2, cfg.width / 2, cfg.height / 2, 100 + i);
      VNCBitmask_SetXYWH(dirty.m, static_cast<int32_t>(cfg.width / 2),
                         static_cast<int32_t>(cfg.height / 2), static_cast<int32_t>(cfg.width / 2),
                         static_cast<int32_t>(cfg.height / 2));
      step("video", false);
   }
   for (int i = 0; i < 12; i++) {
      t += 0.3;
      step("idle", false);
   }
   if (cfg.alwaysLossless) {
      EXPECT_EQ(mse(rt.framebuffer(), f), 0.0);
   } else if (cfg.buildToLossless && cfg.maxQp > 1) {
      EXPECT_LT(mse(rt.framebuffer(), f), 1.0);
   }
}

const Case kCases[] = {
   {"OneSliceNoCache", makeConfig(200, 120, 1, 0)},
   {"OneSlicePrivateCache", makeConfig(200, 120, 1, 500)},
   {"TwoSlicesShared", makeConfig(203, 131, 2, 700)},
   {"FourSlicesShared", makeConfig(160, 160, 4, 900)},
   {"AlwaysLossless",
    [] {
       RoundTripConfig c = makeConfig(120, 96, 1, 300);
       c.alwaysLossless = true;
       c.caps = flarn::kCapBgrPlanes;
       return c;
    }()},
   {"BuildToLossless",
    [] {
       RoundTripConfig c = makeConfig(120, 96, 2, 300);
       c.buildToLossless = true;
       c.caps = flarn::kCapBgrPlanes | VNC_FLARN_CAP_BYTE_DELTA;
       return c;
    }()},
   {"FixedQp5ByteDelta",
    [] {
       RoundTripConfig c = makeConfig(144, 80, 1, 0);
       c.minQp = c.maxQp = 5;
       c.caps = VNC_FLARN_CAP_BYTE_DELTA | flarn::kCapQuantMatrixDeltas | flarn::kCapIntraMode5;
       return c;
    }()},
   {"FullChromaProtocol2",
    [] {
       RoundTripConfig c = makeConfig(96, 64, 1, 200);
       c.protocolVersion = 2;
       c.fullChroma = true;
       return c;
    }()},
   {"Bgr",
    [] {
       RoundTripConfig c = makeConfig(96, 64, 1, 0);
       c.requireBgr = true;
       c.caps = flarn::kCapBgrPlanes;
       return c;
    }()},
};

INSTANTIATE_TEST_SUITE_P(Configs, FlarnEncodeRoundTrip, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &p) { return p.param.name; });

} // namespace
