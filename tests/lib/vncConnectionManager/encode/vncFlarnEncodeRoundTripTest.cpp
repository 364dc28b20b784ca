// The Flarn codec encoder feeding the decoder: after every frame the decoder's planes equal the
// encoder's reference planes, over a matrix of contents and configurations; lossless streams
// reproduce the source exactly, build-to-lossless streams converge while the screen is idle, and
// slices coded on a worker pool give the same bytes as slices coded in turn.

#include "flarnFrames.h"
#include "flarnRoundTrip.h"

#include <gtest/gtest.h>

#include "vthread.h"

#include <cmath>
#include <random>

using namespace flarntest;

namespace {

struct Mask {
   VNCBitmask *m;
   Mask(uint32_t w, uint32_t h) : m(VNCBitmask_Create(w, h, 16)) {}
   ~Mask() { VNCBitmask_Destroy(m); }
   Mask(const Mask &) = delete;
   Mask &operator=(const Mask &) = delete;
};

double mse(const std::vector<uint8_t> &shown, const Frame &f)
{
   double err = 0;
   for (size_t i = 0; i < shown.size(); i++) {
      if (i % 4 != 3) {
         double d = static_cast<double>(shown[i]) - f.pixels[i];
         err += d * d;
      }
   }
   return err / (double(f.width) * f.height * 3);
}

// Plays a desktop session into a round trip, checking the planes after every frame: text that
// scrolls, a window that moves and toggles with another, typing, a video-like area, idle frames.
class Session {
 public:
   explicit Session(const RoundTripConfig &cfg)
       : cfg_(cfg), rt_(cfg), f_(cfg.width, cfg.height), dirty_(cfg.width, cfg.height)
   {
      o_.loopFilter = false;
   }

   RoundTrip &rt() { return rt_; }
   const Frame &frame() const { return f_; }
   std::vector<uint8_t> &bytes() { return bytes_; }

   void play(uint32_t idleFrames)
   {
      uint32_t w = cfg_.width, h = cfg_.height;
      f_.fill(0, 0, w, h, 40, 80, 160);
      f_.text(std::min(8u, w / 4), std::min(8u, h / 4), std::max(w / 2, 1u),
              std::max(h * 3 / 4, 1u), 1);
      f_.gradient(w / 2, 0, w - w / 2, h / 2);
      VNCBitmask_Set(dirty_.m);
      step("first frame");
      for (int i = 0; i < 3; i++) {
         f_.scrollUp(0, 0, w / 2, h, std::min(12u, h / 2));
         mark(0, 0, static_cast<int32_t>(w / 2), static_cast<int32_t>(h));
         step("scroll");
      }
      Frame a(std::min(48u, w), std::min(40u, h)), b(a.width, a.height);
      a.text(0, 0, a.width, a.height, 7);
      b.noise(0, 0, b.width, b.height, 9);
      for (int i = 0; i < 6; i++) {
         const Frame &win = i % 2 ? b : a;
         uint32_t x0 = std::min(w - win.width, 4u * (i % 3)), y0 = (h - win.height) / 2;
         for (uint32_t y = 0; y < win.height; y++) {
            for (uint32_t x = 0; x < win.width; x++) {
               const uint8_t *p = &win.pixels[(y * win.width + x) * 4];
               f_.set(x0 + x, y0 + y, p[2], p[1], p[0]);
            }
         }
         mark(static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(win.width),
              static_cast<int32_t>(win.height));
         step("windows");
      }
      for (uint32_t i = 0; i < 4; i++) {
         f_.fill(8 + 6 * i, h > 12 ? h - 12 : 0, 5, 8, 10, 10, 10);
         mark(static_cast<int32_t>(8 + 6 * i), static_cast<int32_t>(h) - 12, 5, 8);
         step("typing");
      }
      for (int i = 0; i < 3; i++) {
         f_.noise(w / 2, h / 2, w - w / 2, h - h / 2, 100 + i);
         mark(static_cast<int32_t>(w / 2), static_cast<int32_t>(h / 2),
              static_cast<int32_t>(w - w / 2), static_cast<int32_t>(h - h / 2));
         step("video");
      }
      for (uint32_t i = 0; i < idleFrames; i++) {
         t_ += 0.3;
         step("idle");
      }
   }

 private:
   // Marks a pixel rectangle dirty, clipped to the screen.
   void mark(int32_t x, int32_t y, int32_t w, int32_t h)
   {
      int32_t right = std::min<int32_t>(x + w, static_cast<int32_t>(cfg_.width));
      int32_t bottom = std::min<int32_t>(y + h, static_cast<int32_t>(cfg_.height));
      x = std::max(x, 0);
      y = std::max(y, 0);
      if (right > x && bottom > y) {
         VNCBitmask_SetXYWH(dirty_.m, x, y, right - x, bottom - y);
      }
   }

   void step(const char *what)
   {
      o_.now = t_;
      t_ += 0.05;
      FrameStats s = rt_.frame(f_.pixels.data(), f_.stride(), dirty_.m, o_);
      ASSERT_EQ(s.decode, VNC_SUCCESS) << what;
      std::string where;
      ASSERT_TRUE(rt_.planesAgree(&where)) << what << ": " << where;
      bytes_.push_back(static_cast<uint8_t>(s.bytes));
      bytes_.push_back(static_cast<uint8_t>(s.bytes >> 8));
      VNCBitmask_Clear(dirty_.m);
   }

   RoundTripConfig cfg_;
   RoundTrip rt_;
   Frame f_;
   Mask dirty_;
   FrameOptions o_;
   double t_ = 0;
   std::vector<uint8_t> bytes_;
};

struct Case {
   const char *name;
   RoundTripConfig cfg;
};

RoundTripConfig config(uint32_t w, uint32_t h, uint32_t slices, uint32_t entries)
{
   RoundTripConfig c;
   c.width = w;
   c.height = h;
   c.slices = slices;
   c.cacheEntries = entries;
   return c;
}

template <typename Fn> RoundTripConfig with(RoundTripConfig c, Fn fn)
{
   fn(c);
   return c;
}

// Every frame lossless, in BGR planes.
RoundTripConfig losslessBgr(RoundTripConfig c)
{
   c.alwaysLossless = true;
   c.caps = flarn::kCapBgrPlanes;
   return c;
}

class FlarnEncodeRoundTrip : public testing::TestWithParam<Case> {};

TEST_P(FlarnEncodeRoundTrip, DesktopSessionAgreesEveryFrame)
{
   const RoundTripConfig &cfg = GetParam().cfg;
   Session s(cfg);
   ASSERT_TRUE(s.rt().valid());
   s.play(12);
   if (HasFatalFailure()) {
      return;
   }
   double err = mse(s.rt().framebuffer(), s.frame());
   if (cfg.alwaysLossless || (cfg.buildToLossless && cfg.requireBgr)) {
      EXPECT_EQ(err, 0.0);
   } else if (cfg.buildToLossless) {
      EXPECT_LT(err, 1.0);
   } else {
      // Boosted to the finest QP while idle (a wide dead zone drops small coefficients there too).
      EXPECT_LT(err, cfg.deadZone != -1 ? 150.0 : cfg.minQp == 1 ? 8.0 : 60.0);
   }
}

const Case kCases[] = {
    {"OneSliceNoCache", config(200, 120, 1, 0)},
    {"OneSlicePrivateCache", config(200, 120, 1, 500)},
    {"OneSliceSharedCache",
     with(config(200, 120, 1, 500), [](RoundTripConfig &c) { c.caps = flarn::kCapSharedCache; })},
    {"OneSliceMultisliceSingleCache", with(config(112, 80, 1, 300),
                                           [](RoundTripConfig &c) {
                                              c.caps =
                                                  flarn::kCapSharedCache | flarn::kCapMultislice;
                                              c.singleCacheWhenOneSlice = true;
                                           })},
    {"TwoSlicesShared", config(203, 131, 2, 700)},
    {"FourSlicesShared", config(160, 160, 4, 900)},
    {"FourSlicesNoCache", config(160, 150, 4, 0)},
    {"AlwaysLossless", losslessBgr(config(120, 96, 1, 300))},
    {"BuildToLosslessBgr", with(config(120, 96, 2, 300),
                                [](RoundTripConfig &c) {
                                   c.buildToLossless = true;
                                   c.requireBgr = true;
                                   c.caps = flarn::kCapBgrPlanes | VNC_FLARN_CAP_BYTE_DELTA;
                                })},
    {"BuildToLosslessMaxQp6", with(config(120, 96, 1, 0),
                                   [](RoundTripConfig &c) {
                                      c.buildToLossless = true;
                                      c.requireBgr = true;
                                      c.maxQp = 6;
                                      c.caps = flarn::kCapBgrPlanes;
                                   })},
    {"FixedQp5ByteDelta", with(config(144, 80, 1, 0),
                               [](RoundTripConfig &c) {
                                  c.minQp = c.maxQp = 5;
                                  c.caps = VNC_FLARN_CAP_BYTE_DELTA | flarn::kCapQuantMatrixDeltas |
                                           flarn::kCapIntraMode5;
                               })},
    {"MaxQp4NoIchNoSkip", with(config(100, 70, 1, 100), [](RoundTripConfig &c) { c.maxQp = 4; })},
    {"FullChromaProtocol2", with(config(96, 64, 1, 200),
                                 [](RoundTripConfig &c) {
                                    c.protocolVersion = 2;
                                    c.fullChroma = true;
                                 })},
    {"Bgr", with(config(96, 64, 1, 0),
                 [](RoundTripConfig &c) {
                    c.requireBgr = true;
                    c.caps = flarn::kCapBgrPlanes;
                 })},
    {"DeadZone", with(config(64, 48, 1, 0), [](RoundTripConfig &c) { c.deadZone = 40; })},
    {"OneBlock", config(16, 16, 1, 50)},
};

INSTANTIATE_TEST_SUITE_P(Configs, FlarnEncodeRoundTrip, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &p) { return p.param.name; });

// Slices coded in parallel on a pool give the same streams, frame by frame, as slices coded in
// turn: nothing a slice reads depends on the progress of the others.
TEST(FlarnEncodeRoundTripThreads, PoolIsDeterministic)
{
   VThread_Init("flarnRoundTrip");
   VNCThreadPoolInitParams params{};
   params.name = "flarnSlices";
   params.numThreads = 4;
   VNCThreadPool *pool = VNCThreadPool_Init(&params);
   RoundTripConfig cfg = config(240, 200, 4, 800);
   Session serial(cfg);
   serial.play(6);
   cfg.pool = pool;
   Session parallel(cfg);
   parallel.play(6);
   EXPECT_EQ(serial.bytes(), parallel.bytes());
   VNCThreadPool_Exit(pool);
}

// The watermark stands in the first block of the first slice of what the decoder shows.
TEST(FlarnEncodeRoundTripModes, WatermarkInFirstBlock)
{
   RoundTripConfig cfg = config(64, 48, 2, 0);
   cfg.watermark = true;
   Session s(cfg);
   s.play(8);
   EXPECT_GT(s.rt().sample(0, 0, 0), 180); // a set glyph cell
   EXPECT_LT(s.rt().sample(0, 7, 0), 60);  // an unset one
   EXPECT_LT(s.rt().sample(0, 7, 16), 255);
}

// A video-mode stretch (every block a video block, spans converted as they are coded) keeps the
// planes in step, and the loop filter of the DCT tools marks and smooths the same edges.
TEST(FlarnEncodeRoundTripModes, VideoModeAndLoopFilter)
{
   RoundTripConfig cfg = config(128, 96, 2, 400);
   cfg.maxQp = 8;
   RoundTrip rt(cfg);
   Frame f(cfg.width, cfg.height);
   Mask dirty(cfg.width, cfg.height);
   FrameOptions o;
   o.loopFilter = true;
   o.highChange = true;
   for (int i = 0; i < 8; i++) {
      f.gradient(0, 0, cfg.width, cfg.height);
      f.noise(static_cast<uint32_t>(8 * i), 16, 40, 40, static_cast<uint32_t>(i));
      VNCBitmask_Set(dirty.m);
      o.videoMode = i >= 2 && i < 6;
      o.now = 0.04 * i;
      FrameStats s = rt.frame(f.pixels.data(), f.stride(), dirty.m, o);
      ASSERT_EQ(s.decode, VNC_SUCCESS);
      std::string where;
      ASSERT_TRUE(rt.planesAgree(&where)) << where;
   }
}

// Lossless streams of few-colour content: every frame reproduces the source exactly, and where
// the colours fit the palette's cells (one colour per cell) the palette tool makes the stream
// clearly smaller than the median predictor alone; where they do not (two colours of a block in
// one cell, antialiased greys) the stream is still exact.
struct PaletteCase {
   const char *name;
   std::vector<uint32_t> inks; // 0xRRGGBB; the first is the background
   bool greyStrokes;           // antialiased strokes in place of the inks
   double maxRatio;            // bytes with the palette over bytes without
};

void drawPage(Frame &f, const PaletteCase &c, uint32_t seed)
{
   std::mt19937 rng(seed);
   auto ink = [&](uint32_t x, uint32_t y, uint32_t rgb) {
      f.set(x, y, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
            static_cast<uint8_t>(rgb));
   };
   for (uint32_t y = 0; y < f.height; y++) {
      for (uint32_t x = 0; x < f.width; x++) {
         ink(x, y, c.inks[0]);
      }
   }
   // Glyph cells of 7x13 pixels, one ink per word, 1-pixel strokes.
   for (uint32_t line = 1; line + 13 <= f.height; line += 13) {
      uint32_t word = 1;
      for (uint32_t x = 1; x + 7 <= f.width; x += 7) {
         uint32_t glyph = rng();
         if ((glyph & 7) == 0) {
            word = 1 + rng() % static_cast<uint32_t>(c.inks.size() - 1);
            continue;
         }
         for (uint32_t gy = 2; gy < 11; gy++) {
            for (uint32_t gx = 1; gx < 6; gx++) {
               if ((glyph >> ((gy * 5 + gx) % 31)) & 1) {
                  uint32_t v = rng() % 200;
                  ink(x + gx, line + gy, c.greyStrokes ? v * 0x010101 : c.inks[word]);
               }
            }
         }
      }
   }
}

uint64_t playPage(const PaletteCase &c, bool allowIch)
{
   RoundTripConfig cfg = config(256, 128, 1, 0);
   cfg.alwaysLossless = true;
   cfg.caps = flarn::kCapBgrPlanes;
   cfg.allowIch = allowIch;
   RoundTrip rt(cfg);
   Frame f(cfg.width, cfg.height);
   Mask dirty(cfg.width, cfg.height);
   FrameOptions o;
   o.loopFilter = false;
   uint64_t bytes = 0;
   // A page, a few glyphs retyped, the page scrolled by a line, a new page.
   for (uint32_t i = 0; i < 4; i++) {
      if (i == 0 || i == 3) {
         drawPage(f, c, 1 + i);
         VNCBitmask_Set(dirty.m);
      } else if (i == 1) {
         Frame patch(cfg.width, cfg.height);
         drawPage(patch, c, 9);
         for (uint32_t y = 40; y < 66; y++) {
            std::copy(patch.at(100, y), patch.at(100, y) + 4 * 30, f.at(100, y));
         }
         VNCBitmask_SetXYWH(dirty.m, 100, 40, 30, 26);
      } else {
         f.scrollUp(0, 0, cfg.width, cfg.height, 13);
         VNCBitmask_Set(dirty.m);
      }
      o.now = 0.05 * i;
      FrameStats st = rt.frame(f.pixels.data(), f.stride(), dirty.m, o);
      EXPECT_EQ(st.decode, VNC_SUCCESS) << c.name << " frame " << i;
      std::string where;
      EXPECT_TRUE(rt.planesAgree(&where)) << c.name << " frame " << i << ": " << where;
      EXPECT_EQ(mse(rt.framebuffer(), f), 0.0) << c.name << " frame " << i;
      bytes += st.bytes;
      VNCBitmask_Clear(dirty.m);
   }
   return bytes;
}

TEST(FlarnEncodeLosslessPalette, ExactAndSmallerWhereColoursFitTheCells)
{
   const PaletteCase cases[] = {
       {"BlackOnWhite", {0xFFFFFF, 0x000000}, false, 0.25},
       {"CodeColours",
        {0x1E1E1E, 0xD4D4D4, 0x569CD6, 0xCE9178, 0x6A9955, 0xC586C0, 0xDCDCAA, 0x4EC9B0},
        false,
        0.25},
       // 0xF8F8F8 and 0xFFFFFF share a cell: blocks holding both cannot use the palette.
       {"SharedCell", {0xFFFFFF, 0xF8F8F8, 0x202020}, false, 0.9},
       {"GreyAntialiased", {0xFFFFFF, 0x000000}, true, 1.0},
   };
   for (const PaletteCase &c : cases) {
      uint64_t with = playPage(c, true), without = playPage(c, false);
      EXPECT_LE(static_cast<double>(with), c.maxRatio * static_cast<double>(without))
          << c.name << ": " << with << " bytes with the palette, " << without << " without";
   }
}

// A page of text scrolls by 24 rows a frame (half a block off the grid: blocks come back from the
// blit, and every second frame from the cache) while a few blocks inside the moved area change:
// a red patch is painted into them. Those blocks are covered by the blit yet differ from its
// source, so they must be coded; blocks taken whole from the cache must equal the source.
struct ScrollEditCase {
   const char *name;
   RoundTripConfig cfg;
};

class FlarnEncodeScrollEdits : public testing::TestWithParam<ScrollEditCase> {};

TEST_P(FlarnEncodeScrollEdits, EditedBlocksInAScrollAreCoded)
{
   const RoundTripConfig &cfg = GetParam().cfg;
   const uint32_t w = cfg.width, h = cfg.height, line = 24, frames = 36;
   Frame page(w, h + frames * line);
   page.text(0, 0, w, page.height, 5);
   RoundTrip rt(cfg);
   Frame f(w, h);
   Mask dirty(w, h);
   FrameOptions o;
   o.loopFilter = false;
   uint32_t blits = 0, replays = 0;
   for (uint32_t i = 0; i < frames; i++) {
      std::copy(page.at(0, i * line), page.at(0, i * line) + size_t{w} * h * 4, f.pixels.begin());
      const uint32_t px = 16 * (1 + i % 5) + 5, py = 16 * (2 + i % 3) + 3;
      const bool edited = i > 0 && i % 2 == 1;
      if (edited) {
         f.fill(px, py, 6, 6, 255, 0, 0);
      }
      VNCBitmask_Set(dirty.m);
      o.now = 0.05 * i;
      FrameStats s = rt.frame(f.pixels.data(), f.stride(), dirty.m, o);
      ASSERT_EQ(s.decode, VNC_SUCCESS) << "frame " << i;
      std::string where;
      ASSERT_TRUE(rt.planesAgree(&where)) << "frame " << i << ": " << where;
      if (cfg.alwaysLossless) {
         ASSERT_EQ(mse(rt.framebuffer(), f), 0.0) << "frame " << i;
      } else {
         EXPECT_LT(mse(rt.framebuffer(), f), 60.0) << "frame " << i;
      }
      if (edited) {
         uint32_t red = 0;
         for (uint32_t y = py; y < py + 6; y++) {
            for (uint32_t x = px; x < px + 6; x++) {
               const uint8_t *p = &rt.framebuffer()[(size_t{y} * w + x) * 4];
               red += p[2] > 160 && p[1] < 110 && p[0] < 110;
            }
         }
         EXPECT_GE(red, 30u) << "frame " << i << ": the red patch is missing";
      }
      if (i > 0) {
         blits += s.blits;
         replays += s.cacheReplays;
      }
      VNCBitmask_Clear(dirty.m);
   }
   EXPECT_GT(blits, 0u);
   if (cfg.cacheEntries > 0) {
      EXPECT_GT(replays, 0u);
   }
}

const ScrollEditCase kScrollEditCases[] = {
    {"Lossy", config(160, 112, 1, 2000)},
    {"LossyNoCache", config(160, 112, 1, 0)},
    {"LossyTwoSlicesShared", config(160, 112, 2, 2000)},
    {"Lossless", losslessBgr(config(160, 112, 1, 2000))},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlarnEncodeScrollEdits, testing::ValuesIn(kScrollEditCases),
                         [](const testing::TestParamInfo<ScrollEditCase> &p) {
                            return p.param.name;
                         });

// A page of text scrolls up by whole blocks a frame: every moved block is both in the cache (the
// frame before inserted it one position lower) and in the reference at the scroll vector, where
// the blit that copies it is the shorter command and no less exact. The moved blocks must come
// from blits, and the cache must cost the scroll no bytes against a stream without one.
struct CachedScrollCase {
   const char *name;
   RoundTripConfig cfg;
   uint32_t line; // rows a frame, a multiple of 16
};

struct ScrollRun {
   uint64_t bytes = 0;
   uint32_t blits = 0;
   uint32_t replays = 0;
   uint32_t moved = 0; // blocks of the frames after the first that the scroll moved
};

ScrollRun playScroll(const RoundTripConfig &cfg, uint32_t line)
{
   const uint32_t w = cfg.width, h = cfg.height, frames = 12;
   Frame page(w, h + frames * line);
   page.text(0, 0, w, page.height, 7);
   RoundTrip rt(cfg);
   Frame f(w, h);
   Mask dirty(w, h);
   FrameOptions o;
   o.loopFilter = false;
   ScrollRun run;
   for (uint32_t i = 0; i < frames; i++) {
      std::copy(page.at(0, i * line), page.at(0, i * line) + size_t{w} * h * 4, f.pixels.begin());
      VNCBitmask_Set(dirty.m);
      o.now = 0.05 * i;
      FrameStats s = rt.frame(f.pixels.data(), f.stride(), dirty.m, o);
      EXPECT_EQ(s.decode, VNC_SUCCESS) << "frame " << i;
      std::string where;
      EXPECT_TRUE(rt.planesAgree(&where)) << "frame " << i << ": " << where;
      if (cfg.alwaysLossless) {
         EXPECT_EQ(mse(rt.framebuffer(), f), 0.0) << "frame " << i;
      } else {
         EXPECT_LT(mse(rt.framebuffer(), f), 60.0) << "frame " << i;
      }
      if (i > 0) {
         run.bytes += s.bytes;
         run.blits += s.blits;
         run.replays += s.cacheReplays;
         run.moved += (w / 16) * ((h - line) / 16);
      }
      VNCBitmask_Clear(dirty.m);
   }
   return run;
}

class FlarnEncodeCachedScroll : public testing::TestWithParam<CachedScrollCase> {};

TEST_P(FlarnEncodeCachedScroll, MovedBlocksComeFromTheBlitNotTheCache)
{
   const CachedScrollCase &c = GetParam();
   ASSERT_GT(c.cfg.cacheEntries, 0u);
   const ScrollRun cached = playScroll(c.cfg, c.line);
   const ScrollRun plain =
       playScroll(with(c.cfg, [](RoundTripConfig &n) { n.cacheEntries = 0; }), c.line);
   ASSERT_GT(cached.moved, 0u);
   EXPECT_GE(cached.blits, cached.moved * 95 / 100)
       << cached.replays << " replays of " << cached.moved << " moved blocks";
   EXPECT_LE(cached.replays, cached.moved / 20);
   EXPECT_LE(cached.bytes, plain.bytes + plain.bytes / 50)
       << "with the cache " << cached.bytes << " bytes, without " << plain.bytes;
}

const CachedScrollCase kCachedScrollCases[] = {
    {"LossyOneBlock", config(256, 160, 1, 4000), 16},
    {"LossyTwoBlocks", config(256, 160, 1, 4000), 32},
    {"LossyTwoSlicesShared", config(256, 160, 2, 4000), 16},
    {"Lossless", losslessBgr(config(256, 160, 1, 4000)), 16},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlarnEncodeCachedScroll, testing::ValuesIn(kCachedScrollCases),
                         [](const testing::TestParamInfo<CachedScrollCase> &p) {
                            return p.param.name;
                         });

// ---- One plane set ----

// Moves rows [y, y + h) of the frame by dy (down when positive), the uncovered rows keeping theirs.
void moveRows(Frame &f, uint32_t y, uint32_t h, int32_t dy)
{
   std::vector<uint8_t> rows(f.at(0, y), f.at(0, y) + size_t{h} * f.width * 4);
   std::copy(rows.begin(), rows.end(),
             f.at(0, static_cast<uint32_t>(static_cast<int32_t>(y) + dy)));
}

struct Twin {
   FrameStats one, two;
};

// The same frames through a slice coding into one plane set and one keeping two.
class OneAndTwoSets {
 public:
   // Without the loop filter the text map tracks features: candidate vectors for blits.
   explicit OneAndTwoSets(RoundTripConfig cfg, bool loopFilter = false)
       : one_(cfg), two_(with(cfg, [](RoundTripConfig &c) { c.twoPlaneSets = true; })),
         f_(cfg.width, cfg.height), dirty_(cfg.width, cfg.height)
   {
      o_.loopFilter = loopFilter;
   }
   Frame &frame() { return f_; }
   FrameOptions &options() { return o_; }

   // Codes the frame with the rows [y, y + h) dirty (all with h 0).
   Twin step(uint32_t y, uint32_t h)
   {
      if (h == 0) {
         VNCBitmask_Set(dirty_.m);
      } else {
         VNCBitmask_SetXYWH(dirty_.m, 0, static_cast<int32_t>(y), static_cast<int32_t>(f_.width),
                            static_cast<int32_t>(h));
      }
      return code();
   }
   // A frame with nothing dirty after a pause: the boost pass runs.
   Twin idle()
   {
      t_ += 0.5;
      return code();
   }

 private:
   Twin code()
   {
      o_.now = t_;
      t_ += 0.05;
      Twin t{one_.frame(f_.pixels.data(), f_.stride(), dirty_.m, o_),
             two_.frame(f_.pixels.data(), f_.stride(), dirty_.m, o_)};
      VNCBitmask_Clear(dirty_.m);
      std::string where;
      EXPECT_EQ(t.one.decode, VNC_SUCCESS);
      EXPECT_TRUE(one_.planesAgree(&where)) << "one set: " << where;
      EXPECT_TRUE(two_.planesAgree(&where)) << "two sets: " << where;
      return t;
   }

   RoundTrip one_, two_;
   Frame f_;
   Mask dirty_;
   FrameOptions o_;
   double t_ = 0;
};

struct BandCase {
   const char *name;
   RoundTripConfig cfg;
   int32_t dy; // each frame's move of the text area
};

class FlarnEncodeOneSet : public testing::TestWithParam<BandCase> {};

// Text moved up, or down by less than the band's rows, codes the same stream from one set as from
// two: each reference it picks still holds the previous frame. 25 block rows wrap the band's ring
// three times; the lossy cases' boosts code in place.
TEST_P(FlarnEncodeOneSet, CodesTheStreamOfTwoSetsWhileReferencesStayInTheBand)
{
   const BandCase &c = GetParam();
   OneAndTwoSets t(c.cfg);
   Frame &f = t.frame();
   f.text(0, 0, c.cfg.width, c.cfg.height, 3);
   f.gradient(0, 300, c.cfg.width / 2, 100);
   Twin first = t.step(0, 0);
   EXPECT_EQ(first.one.streamHash, first.two.streamHash);
   Frame fresh(c.cfg.width, c.cfg.height);
   uint32_t blits = 0;
   for (uint32_t i = 0; i < 8; i++) {
      const uint32_t top = 32, h = 240, step = static_cast<uint32_t>(std::abs(c.dy));
      if (c.dy < 0) {
         moveRows(f, top + step, h - step, c.dy);
      } else {
         moveRows(f, top, h - step, c.dy);
      }
      fresh.text(0, 0, c.cfg.width, step, 50 + i);
      uint32_t at = c.dy < 0 ? top + h - step : top;
      std::copy(fresh.pixels.begin(), fresh.pixels.begin() + size_t{step} * f.width * 4,
                f.at(0, at));
      Twin m = t.step(top, h);
      EXPECT_EQ(m.one.streamHash, m.two.streamHash) << "frame " << i;
      blits += m.one.blits;
      Twin b = t.idle();
      EXPECT_EQ(b.one.streamHash, b.two.streamHash) << "boost after frame " << i;
   }
   EXPECT_GT(blits, 8u * 10);
}

const BandCase kBandCases[] = {
    {"TextUp", config(320, 400, 1, 0), -12},
    {"TextDown", config(320, 400, 1, 0), 40},
    {"TextDownNearTheBand", config(320, 400, 1, 4000), 96},
    {"LosslessCachedUp", losslessBgr(config(320, 400, 1, 4000)), -16},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlarnEncodeOneSet, testing::ValuesIn(kBandCases),
                         [](const testing::TestParamInfo<BandCase> &p) { return p.param.name; });

// Lossy pictures moving under the loop filter, which reads two rows above a block and writes one:
// at each turn of the ring those rows are the guard's copy of the slot before.
TEST(FlarnEncodeOneSetFilter, LossyFramesUnderTheLoopFilterCodeTheSameAcrossTheRing)
{
   OneAndTwoSets t(config(320, 400, 1, 0), true);
   t.options().byteBudget = 3000; // coarse quantisers, whose filter is strong
   Frame &f = t.frame();
   f.gradient(0, 0, 320, 400);
   f.noise(40, 100, 200, 200, 5);
   t.step(0, 0);
   for (uint32_t i = 0; i < 6; i++) {
      moveRows(f, 60, 300, 8);
      f.noise(100 + 10 * i, 20, 60, 340, 20 + i);
      Twin m = t.step(0, 400);
      EXPECT_EQ(m.one.streamHash, m.two.streamHash) << "frame " << i;
      EXPECT_GT(m.one.inter + m.one.intra, 100u) << "frame " << i;
      Twin b = t.idle();
      EXPECT_EQ(b.one.streamHash, b.two.streamHash) << "boost after frame " << i;
   }
}

// A window dragged down further than the band's rows: two sets blit it from its old place, one
// set may not (those rows already hold the new frame) and codes it otherwise. Beside it, a text
// that appears both where the window was and beside its new place would match the overwritten
// rows exactly: a blit from them would show the decoder the previous frame's background.
TEST(FlarnEncodeOneSetFar, AMoveFromAboveTheBandIsNotBlitFromOverwrittenRows)
{
   OneAndTwoSets t(config(320, 400, 1, 0));
   Frame &f = t.frame();
   Frame win(160, 64), other(160, 64);
   win.text(0, 0, 160, 64, 11);
   other.text(0, 0, 160, 64, 12);
   auto paste = [&](Frame &from, uint32_t x, uint32_t y) {
      for (uint32_t r = 0; r < from.height; r++) {
         std::copy(from.at(0, r), from.at(0, r) + size_t{from.width} * 4, f.at(x, y + r));
      }
   };
   f.fill(0, 0, 320, 400, 40, 80, 160);
   paste(win, 0, 16);
   t.step(0, 0);
   f.fill(0, 0, 320, 400, 40, 80, 160);
   paste(win, 0, 16 + 224);
   paste(other, 160, 16);
   paste(other, 160, 16 + 224);
   Twin m = t.step(0, 400);
   const std::pair<int, int> far{0, -224};
   EXPECT_GT(m.two.blitVectors[far], 0) << "two sets blit the window from its old place";
   EXPECT_EQ(m.one.blitVectors.count(far), 0u) << "one set blit from rows it had overwritten";
}
} // namespace
