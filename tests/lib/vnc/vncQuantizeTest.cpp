// Colour quantisation: exact small palettes, 15-bit sharing, popular colours, fixed classes and
// the octree's bound on the palette with every pixel mapped to a near entry.

#include "vncQuantize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Generates images in memory, quantises them and checks the resulting palette and the index of
// each pixel. `Pixels` holds tightly packed 32-bit rows, and `Context` ties Init and Destroy of a
// quantiser to a scope. `Context::map` analyses the whole image first, which sets the palette, and
// then converts it row by row; `entry` packs a palette entry the way `rgb` packs a pixel, so the
// two compare directly. Random images come from fixed seeds.
struct Pixels {
   uint32_t w, h;
   std::vector<uint32_t> px;
   Pixels(uint32_t width, uint32_t height) : w(width), h(height), px(size_t(width) * height) {}
   const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(px.data()); }
};

uint32_t rgb(uint32_t r, uint32_t g, uint32_t b)
{
   return r << 16 | g << 8 | b;
}

// A context on the heap (it is large) destroyed at the end of the test.
struct Context {
   std::unique_ptr<VNCQuantizeContext> ctx = std::make_unique<VNCQuantizeContext>();
   explicit Context(uint32_t type) { VNCQuantize_Init(ctx.get(), type); }
   ~Context() { VNCQuantize_DestroyContext(ctx.get()); }
   VNCQuantizeContext *operator->() { return ctx.get(); }
   // Gives one index byte per pixel, so it suits the palette types only; the copy type writes four
   // bytes per pixel and is tested without it.
   std::vector<uint8_t> map(const Pixels &p)
   {
      VNCQuantize_Analyze(ctx.get(), p.bytes(), p.w * 4, p.w, p.h);
      std::vector<uint8_t> out(p.px.size());
      for (uint32_t y = 0; y < p.h; y++) {
         VNCQuantize_QuantLine(ctx.get(), out.data() + size_t(y) * p.w,
                               p.bytes() + size_t(y) * p.w * 4, p.w);
      }
      return out;
   }
   uint32_t entry(uint8_t i) const
   {
      return rgb(ctx->palette[i][0], ctx->palette[i][1], ctx->palette[i][2]);
   }
};

TEST(VncQuantizeTest, SmallPalettesStayExactInFirstSeenOrder)
{
   Pixels p(20, 20);
   // 200 distinct 15-bit colours, repeated.
   for (size_t i = 0; i < p.px.size(); i++) {
      // k runs from 0 to 199 and puts its low five bits in red and the rest in green: k = 199
      // gives red 7 << 3 = 56 and green 6 << 3 = 48. The low three bits stay zero, so no two k
      // share a 15-bit class.
      uint32_t k = uint32_t(i % 200);
      p.px[i] = rgb((k & 31) << 3, ((k >> 5) & 31) << 3, 0x80);
   }
   Context c(VNCQUANTIZE_HISTOGRAM);
   auto idx = c.map(p);
   EXPECT_EQ(200u, c->paletteSize);
   for (size_t i = 0; i < p.px.size(); i++) {
      // Pixels 0 to 199 each bring a new colour, so entry and position agree; pixels 200 to 399
      // must find those entries again.
      EXPECT_EQ(i % 200, idx[i]);
      EXPECT_EQ(p.px[i] & 0xffffffu, c.entry(idx[i]));
   }
}

TEST(VncQuantizeTest, ColoursOfOneFifteenBitClassShareTheFirstEntry)
{
   Pixels p(2, 1);
   p.px[0] = rgb(0x81, 0x42, 0x23);
   p.px[1] = rgb(0x86, 0x45, 0x27); // same top five bits
   Context c(VNCQUANTIZE_HISTOGRAM);
   auto idx = c.map(p);
   EXPECT_EQ(1u, c->paletteSize);
   EXPECT_EQ(0, idx[0]);
   EXPECT_EQ(0, idx[1]);
   EXPECT_EQ(rgb(0x81, 0x42, 0x23), c.entry(0));
}

TEST(VncQuantizeTest, AHalfCoveringColourIsKeptAsPopular)
{
   std::mt19937 rng(3);
   Pixels p(64, 64);
   for (size_t i = 0; i < p.px.size(); i++) {
      p.px[i] = i % 2 == 0 ? rgb(0x40, 0x80, 0xc0) : uint32_t(rng()) & 0xffffff;
   }
   Context c(VNCQUANTIZE_HISTOGRAM);
   auto idx = c.map(p);
   ASSERT_LE(c->paletteSize, 256u);
   ASSERT_GE(c->tree.popularCount, 1u);
   // Popular entries fill the end of the palette, so this is the index of the first one. The two
   // assertions above keep it within 0 to 255. Its colour is the 15-bit class widened to 8 bits:
   // 0x40 >> 3 = 8, and 8 << 3 | 8 >> 2 = 0x42.
   uint8_t last = uint8_t(c->paletteSize - c->tree.popularCount);
   // The most popular colour comes first among the popular entries, as its representative.
   EXPECT_EQ(rgb(0x42, 0x84, 0xc6), c.entry(last));
   EXPECT_EQ(last, idx[0]);
   EXPECT_EQ(last, idx[2]);
   // The random rest maps to entries of the tree part, on average near its colour.
   double err = 0;
   for (size_t i = 1; i < p.px.size(); i += 2) {
      ASSERT_LT(idx[i], last);
      uint32_t e = c.entry(idx[i]);
      for (int k = 0; k < 3; k++) {
         err += std::abs(int((e >> (8 * k)) & 0xff) - int((p.px[i] >> (8 * k)) & 0xff));
      }
   }
   EXPECT_LT(err / (3.0 * p.px.size() / 2), 48.0);
}

TEST(VncQuantizeTest, FixedClasses)
{
   Pixels p(4, 1);
   p.px = {rgb(255, 0, 0), rgb(0, 0, 255), rgb(250, 3, 1), rgb(0, 255, 0)};
   Context c(VNCQUANTIZE_FIXED);
   auto idx = c.map(p);
   EXPECT_EQ(3u, c->paletteSize);
   // Class 7 fits red in the low three bits and class 192 blue in the top two; `classIndex` leads
   // from the class to the palette entry. The pixel (250, 3, 1) falls into class 7 too and so gets
   // index 0.
   EXPECT_EQ(0, c->classIndex[7]);
   EXPECT_EQ(1, c->classIndex[192]);
   EXPECT_EQ(rgb(255, 0, 0), c.entry(0));
   EXPECT_EQ(rgb(0, 0, 255), c.entry(1));
   EXPECT_EQ(rgb(0, 255, 0), c.entry(2));
   EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 2}), idx);
}

TEST(VncQuantizeTest, OctreeBoundsThePaletteAndMapsNear)
{
   std::mt19937 rng(9);
   for (uint32_t type : {uint32_t(VNCQUANTIZE_OCTREE), uint32_t(VNCQUANTIZE_HISTOGRAM)}) {
      Pixels p(128, 96);
      for (size_t i = 0; i < p.px.size(); i++) {
         // A smooth gradient with noise: many colours, close neighbours.
         uint32_t x = uint32_t(i % 128), y = uint32_t(i / 128);
         // Red wraps at the right edge: 254 + 7 = 261 becomes 5. The generator runs on from one
         // type to the next, so the two images differ in their noise.
         p.px[i] = rgb((x * 2 + rng() % 8) & 0xff, (y * 2 + rng() % 8) & 0xff, (x + y) & 0xff);
      }
      Context c(type);
      auto idx = c.map(p);
      ASSERT_GT(c->paletteSize, 16u) << type;
      ASSERT_LE(c->paletteSize, 256u) << type;
      double err = 0;
      for (size_t i = 0; i < p.px.size(); i++) {
         ASSERT_LT(idx[i], c->paletteSize);
         uint32_t e = c.entry(idx[i]);
         for (int k = 0; k < 3; k++) {
            err += std::abs(int((e >> (8 * k)) & 0xff) - int((p.px[i] >> (8 * k)) & 0xff));
         }
      }
      // Mean absolute difference per channel, over three channels of each pixel.
      EXPECT_LT(err / (3.0 * p.px.size()), 16.0) << type;
   }
}

TEST(VncQuantizeTest, CopyTypeCopiesRows)
{
   Pixels p(3, 1);
   p.px = {1, 2, 3};
   Context c(VNCQUANTIZE_COPY);
   VNCQuantize_Analyze(c.ctx.get(), p.bytes(), 12, 3, 1);
   uint32_t out[3] = {};
   VNCQuantize_QuantLine(c.ctx.get(), reinterpret_cast<uint8_t *>(out), p.bytes(), 3);
   EXPECT_EQ(3u, out[2]);
}

TEST(VncQuantizeDeathTest, UnknownTypeStops)
{
   auto ctx = std::make_unique<VNCQuantizeContext>();
   // Init is called directly, since the `Context` wrapper would already run it in its constructor.
   EXPECT_DEATH(VNCQuantize_Init(ctx.get(), 5), "NOT_IMPLEMENTED lib/vnc/vncQuantize");
}

} // namespace
