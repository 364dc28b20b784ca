// The Flarn codec encoder on real desktop content: a session of xterms paging text under openbox
// in a private Xvfb, driven by xdotool and grabbed with ffmpeg x11grab (flarnDesktopCapture.py),
// coded frame by frame into the decoder. The planes agree after every frame; scrolled text is
// coded with blits of the scroll's vector, a moved window with blits of the move, and windows
// toggled in front of each other are replayed from the block cache.

#include "flarnRoundTrip.h"

#include "peerCommand.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace flarntest;

namespace {

constexpr uint32_t kWidth = 480;
constexpr uint32_t kHeight = 320;

struct Capture {
   std::vector<std::vector<uint8_t>> frames;
   std::vector<std::string> labels;
};

bool toolsPresent()
{
   for (const char *tool : {"Xvfb", "openbox", "xterm", "xdotool", "ffmpeg", "less"}) {
      if (peerOutputTrimmed(std::string("command -v ") + tool).empty()) {
         return false;
      }
   }
   return true;
}

// The session is captured once per test program.
const Capture &capture()
{
   static Capture c = [] {
      Capture out;
      char dir[] = "/tmp/flarnDesktopXXXXXX";
      if (mkdtemp(dir) == nullptr) {
         return out;
      }
      std::string script = std::string(VLK_SOURCE_DIR) +
                           "/tests/lib/vncConnectionManager/encode/flarnDesktopCapture.py";
      std::string cmd = "timeout 120 /usr/bin/python3 " + shellQuote(script) + " " +
                        shellQuote(dir) + " " + std::to_string(kWidth) + " " +
                        std::to_string(kHeight) + " >/dev/null 2>&1 && echo ok";
      if (peerOutputTrimmed(cmd) == "ok") {
         std::ifstream manifest(std::string(dir) + "/manifest");
         int index;
         std::string label;
         while (manifest >> index >> label) {
            char name[32];
            snprintf(name, sizeof name, "/frame%03d.raw", index);
            std::ifstream raw(dir + std::string(name), std::ios::binary);
            std::vector<uint8_t> px(size_t{kWidth} * kHeight * 4);
            raw.read(reinterpret_cast<char *>(px.data()), static_cast<std::streamsize>(px.size()));
            if (raw.gcount() != static_cast<std::streamsize>(px.size())) {
               return Capture{};
            }
            out.frames.push_back(std::move(px));
            out.labels.push_back(label);
         }
      }
      std::filesystem::remove_all(dir);
      return out;
   }();
   return c;
}

// Blocks whose low 24 bits differ anywhere (all blocks without a previous frame).
void diffMask(const std::vector<uint8_t> *previous, const std::vector<uint8_t> &next, VNCBitmask *m)
{
   VNCBitmask_Clear(m);
   for (uint32_t y = 0; y < kHeight; y++) {
      for (uint32_t x = 0; x < kWidth; x++) {
         size_t i = (size_t{y} * kWidth + x) * 4;
         if (previous == nullptr || memcmp(&(*previous)[i], &next[i], 3) != 0) {
            VNCBitmask_SetBlock(m, x / 16, y / 16);
         }
      }
   }
}

std::pair<int, int> dominant(const FrameStats &s)
{
   std::pair<int, int> best{0, 0};
   int uses = 0;
   for (const auto &[v, n] : s.blitVectors) {
      if (n > uses) {
         best = v;
         uses = n;
      }
   }
   return best;
}

struct Totals {
   uint32_t scrollFrames = 0, scrollBlitFrames = 0, scrollVectorOk = 0;
   uint32_t moveFrames = 0, moveVectorOk = 0;
   uint32_t laterToggleReplays = 0;
};

Totals play(const RoundTripConfig &cfg, bool lossless)
{
   const Capture &cap = capture();
   RoundTrip rt(cfg);
   EXPECT_TRUE(rt.valid());
   VNCBitmask *dirty = VNCBitmask_Create(kWidth, kHeight, 16);
   FrameOptions o;
   o.loopFilter = false;
   Totals t;
   uint32_t toggles = 0;
   for (size_t i = 0; i < cap.frames.size(); i++) {
      diffMask(i == 0 ? nullptr : &cap.frames[i - 1], cap.frames[i], dirty);
      o.now = 0.05 * static_cast<double>(i);
      FrameStats s = rt.frame(cap.frames[i].data(), static_cast<int32_t>(kWidth * 4), dirty, o);
      EXPECT_EQ(s.decode, VNC_SUCCESS) << "frame " << i;
      std::string where;
      EXPECT_TRUE(rt.planesAgree(&where)) << "frame " << i << " " << cap.labels[i] << ": " << where;
      if (lossless) {
         for (size_t k = 0; k < cap.frames[i].size(); k += 4) {
            if (memcmp(&rt.framebuffer()[k], &cap.frames[i][k], 3) != 0) {
               ADD_FAILURE() << "lossless frame " << i << " differs at pixel " << k / 4;
               break;
            }
         }
      }
      std::pair<int, int> v = dominant(s);
      if (cap.labels[i] == "scroll") {
         t.scrollFrames++;
         t.scrollBlitFrames += s.blits > 0;
         t.scrollVectorOk += s.blits > 0 && v.first == 0 && v.second > 0;
      } else if (cap.labels[i] == "move") {
         t.moveFrames++;
         t.moveVectorOk += v == std::make_pair(-8, 0);
      } else if (cap.labels[i] == "toggle" && ++toggles > 2) {
         t.laterToggleReplays += s.cacheReplays;
      }
   }
   VNCBitmask_Destroy(dirty);
   return t;
}

class FlarnEncodeDesktop : public testing::Test {
 protected:
   void SetUp() override
   {
      if (!toolsPresent()) {
         GTEST_SKIP() << "Xvfb, openbox, xterm, xdotool, ffmpeg or less missing";
      }
      ASSERT_GE(capture().frames.size(), 16u) << "the desktop capture failed";
   }
};

TEST_F(FlarnEncodeDesktop, OneSliceWithPrivateCache)
{
   RoundTripConfig cfg;
   cfg.width = kWidth;
   cfg.height = kHeight;
   cfg.cacheEntries = 4000;
   Totals t = play(cfg, false);
   EXPECT_EQ(t.scrollBlitFrames, t.scrollFrames);
   EXPECT_EQ(t.scrollVectorOk, t.scrollFrames);
   EXPECT_GE(t.moveVectorOk, t.moveFrames - 1);
   EXPECT_GT(t.laterToggleReplays, 0u);
}

TEST_F(FlarnEncodeDesktop, FourSlicesOnAPoolWithSharedCache)
{
   VThread_Init("flarnDesktop");
   VNCThreadPoolInitParams params{};
   params.name = "flarnDesktopSlices";
   params.numThreads = 4;
   VNCThreadPool *pool = VNCThreadPool_Init(&params);
   RoundTripConfig cfg;
   cfg.width = kWidth;
   cfg.height = kHeight;
   cfg.slices = 4;
   cfg.cacheEntries = 4000;
   cfg.pool = pool;
   Totals t = play(cfg, false);
   EXPECT_EQ(t.scrollVectorOk, t.scrollFrames);
   EXPECT_GT(t.laterToggleReplays, 0u);
   VNCThreadPool_Exit(pool);
}

TEST_F(FlarnEncodeDesktop, AlwaysLosslessReproducesEveryFrame)
{
   RoundTripConfig cfg;
   cfg.width = kWidth;
   cfg.height = kHeight;
   cfg.slices = 2;
   cfg.cacheEntries = 4000;
   cfg.alwaysLossless = true;
   cfg.caps = flarn::kCapBgrPlanes;
   Totals t = play(cfg, true);
   EXPECT_GT(t.laterToggleReplays, 0u);
}

} // namespace
