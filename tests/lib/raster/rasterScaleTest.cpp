// Raster_Scale: exact identities, pixel replication, averaging of halved images, interpolation
// bounds, clipping and the cases that draw nothing.

#include "raster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// A 32-bit image with no padding between rows, so two images of the same size can be compared
// through their pixel vectors directly.
struct Image {
   int32_t w, h;
   std::vector<uint32_t> px;
   Image(int32_t width, int32_t height, uint32_t fill = 0)
       : w(width), h(height), px(size_t(width) * height, fill)
   {
   }
   // There is no bounds check, so callers clamp their coordinates first. Widening y keeps the
   // index from overflowing.
   uint32_t &at(int32_t x, int32_t y) { return px[size_t(y) * w + x]; }
   uint8_t *bytes() { return reinterpret_cast<uint8_t *>(px.data()); }
   uint32_t pitch() const { return uint32_t(w) * 4; }
};

// The generator is taken by reference, so successive images in one test differ, while the fixed
// seed in each test keeps runs repeatable.
Image randomImage(std::mt19937 &rng, int32_t w, int32_t h)
{
   Image img(w, h);
   for (auto &p : img.px) {
      p = uint32_t(rng());
   }
   return img;
}

// Supplies both buffers and pitches to Raster_Scale. The rectangles are left, top, right and
// bottom, with the right and bottom edges excluded. Filter 0 replicates pixels and filter 1
// averages or interpolates.
void scale(Image &dst, const Rect &dstRect, const Rect &clip, Image &src, const Rect &srcRect,
           int filter)
{
   Raster_Scale(dst.bytes(), dst.pitch(), &dstRect, &clip, src.bytes(), src.pitch(), &srcRect,
                filter);
}

TEST(RasterScaleTest, EqualSizesReproduceTheSource)
{
   std::mt19937 rng(1);
   Image src = randomImage(rng, 37, 23);
   // At a one-to-one scale each sample falls exactly on a source pixel, so the filter must not
   // change a bit.
   for (int filter : {0, 1}) {
      Image dst(37, 23);
      Rect r = {0, 0, 37, 23};
      scale(dst, r, r, src, r, filter);
      EXPECT_EQ(src.px, dst.px) << filter;
   }
}

TEST(RasterScaleTest, DoublingWithoutFilterReplicatesPixels)
{
   std::mt19937 rng(2);
   Image src = randomImage(rng, 10, 7);
   Image dst(20, 14);
   Rect d = {0, 0, 20, 14};
   Rect s = {0, 0, 10, 7};
   scale(dst, d, d, src, s, 0);
   for (int32_t y = 0; y < 14; y++) {
      for (int32_t x = 0; x < 20; x++) {
         // Integer division maps destination columns 0 and 1 to source column 0, 2 and 3 to column
         // 1, and so on.
         ASSERT_EQ(src.at(x / 2, y / 2), dst.at(x, y)) << x << "," << y;
      }
   }
}

TEST(RasterScaleTest, HalvingWithFilterAveragesWindows)
{
   std::mt19937 rng(3);
   Image src = randomImage(rng, 32, 18);
   Image dst(16, 9);
   Rect d = {0, 0, 16, 9};
   Rect s = {0, 0, 32, 18};
   scale(dst, d, d, src, s, 1);
   for (int32_t y = 0; y < 9; y++) {
      for (int32_t x = 0; x < 16; x++) {
         for (int k = 0; k < 4; k++) {
            // Sampling at pixel centres puts each window at [2x + 0.5, 2x + 2.5): weights of a
            // half, one and a half, the last pixel repeated at the edge.
            double sum = 0;
            // The weights add up to 2 in each direction, so the two-dimensional sum is divided by
            // 4 below.
            const double weights[3] = {0.5, 1.0, 0.5};
            for (int dy = 0; dy < 3; dy++) {
               for (int dx = 0; dx < 3; dx++) {
                  // For the last column, 2 * 15 + 2 = 32 lies outside the image and is clamped to
                  // 31, which repeats the edge pixel.
                  int32_t sx = std::min(2 * x + dx, 31), sy = std::min(2 * y + dy, 17);
                  sum += weights[dx] * weights[dy] * ((src.at(sx, sy) >> (8 * k)) & 0xff);
               }
            }
            int got = int((dst.at(x, y) >> (8 * k)) & 0xff);
            // A tolerance of one level allows for integer rounding in the scaler, as this model
            // works in floating point.
            EXPECT_NEAR(sum / 4.0, got, 1.0) << x << "," << y << " byte " << k;
         }
      }
   }
}

// Blends two pixels byte by byte with a weight from 0 to 256, dropping the fraction. Bytes 10 and
// 20 at weight 128 give (1280 + 2560) >> 8 = 15. A weight of 256 gives the second pixel exactly.
uint32_t lerpModel(uint32_t a, uint32_t b, uint32_t w)
{
   uint32_t out = 0;
   for (int k = 0; k < 4; k++) {
      uint32_t x = (a >> (8 * k)) & 0xff, y = (b >> (8 * k)) & 0xff;
      out |= ((x * (256 - w) + y * w) >> 8) << (8 * k);
   }
   return out;
}

// Interpolating scales (steps between 1 and 2, or below 1) against the 16.16 formulas.
TEST(RasterScaleTest, InterpolationMatchesTheFixedPointFormulas)
{
   std::mt19937 rng(6);
   // Source width and height, then destination width and height. The steps stay below 2, so these
   // cases interpolate and do not average windows.
   const int32_t sizes[][4] = {
       {40, 30, 60, 45}, {240, 135, 160, 90}, {17, 9, 31, 13}, {100, 3, 77, 2}};
   for (const auto &sz : sizes) {
      Image src = randomImage(rng, sz[0], sz[1]);
      Image dst(sz[2], sz[3]);
      Rect d = {0, 0, sz[2], sz[3]};
      Rect s = {0, 0, sz[0], sz[1]};
      scale(dst, d, d, src, s, 1);
      // The step is computed in float because the comparison is exact and another precision could
      // truncate to a different value. From 40 to 60 pixels, 65536 / 1.5 gives 43690.
      int64_t stepX = int64_t(65536.0f / (float(sz[2]) / float(sz[0])));
      int64_t stepY = int64_t(65536.0f / (float(sz[3]) / float(sz[1])));
      // Positions outside the image take the nearest edge pixel.
      auto clampTo = [](int64_t v, int64_t n) { return v < 0 ? 0 : v >= n ? n - 1 : v; };
      auto row = [&](int64_t r, int32_t i) {
         // Aligns pixel centres: half a step minus half a source pixel. With a step of 43690 the
         // first position is 21845 - 32768 = -10923. Its whole part is -1, so both neighbours
         // clamp to pixel 0 and the weight has no effect.
         int64_t pos = stepX / 2 - 0x8000 + i * stepX;
         // Rounds the 16-bit fraction to 8 bits. A fraction of 0xffff gives 256, so the weight can
         // reach the full value.
         uint32_t w = uint32_t(((pos & 0xffff) + 128) >> 8);
         return lerpModel(src.at(int32_t(clampTo(pos >> 16, sz[0])), int32_t(r)),
                          src.at(int32_t(clampTo((pos >> 16) + 1, sz[0])), int32_t(r)), w);
      };
      for (int32_t j = 0; j < sz[3]; j++) {
         int64_t b = stepY / 2 - 0x8000 + j * stepY;
         uint32_t w = uint32_t(((b & 0xffff) + 128) >> 8);
         int64_t r0 = clampTo(b >> 16, sz[1]), r1 = clampTo((b >> 16) + 1, sz[1]);
         for (int32_t i = 0; i < sz[2]; i++) {
            // Both rows are blended horizontally first and the results vertically. Each blend
            // truncates, so the other order could differ in the last bit.
            ASSERT_EQ(lerpModel(row(r0, i), row(r1, i), w), dst.at(i, j))
                << sz[0] << "->" << sz[2] << " at " << i << "," << j;
         }
      }
   }
}

TEST(RasterScaleTest, FilteredResultsStayWithinTheirNeighbours)
{
   std::mt19937 rng(4);
   const int32_t sizes[][4] = {
       {40, 30, 60, 45}, {1920 / 8, 1080 / 8, 1280 / 8, 720 / 8}, {13, 17, 5, 3}, {7, 5, 70, 50}};
   for (const auto &sz : sizes) {
      Image src = randomImage(rng, sz[0], sz[1]);
      // A constant image stays constant at any scale.
      Image flat(sz[0], sz[1], 0x80402010u);
      // The same destination serves both scales; each covers it completely, so nothing of the
      // first is left for the second check.
      Image dst(sz[2], sz[3]);
      Rect d = {0, 0, sz[2], sz[3]};
      Rect s = {0, 0, sz[0], sz[1]};
      scale(dst, d, d, flat, s, 1);
      // This holds only if the weights add up to exactly one at each position; otherwise a
      // constant colour would drift.
      for (uint32_t p : dst.px) {
         ASSERT_EQ(0x80402010u, p) << sz[0] << "->" << sz[2];
      }
      // Every filtered byte lies within the range of its source's bytes.
      scale(dst, d, d, src, s, 1);
      // The limits start reversed, lowest at 255 and highest at 0, so the first pixel sets both.
      // They are kept per byte because the channels are filtered separately.
      uint32_t lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
      for (uint32_t p : src.px) {
         for (int k = 0; k < 4; k++) {
            lo[k] = std::min(lo[k], (p >> (8 * k)) & 0xff);
            hi[k] = std::max(hi[k], (p >> (8 * k)) & 0xff);
         }
      }
      for (uint32_t p : dst.px) {
         for (int k = 0; k < 4; k++) {
            // Weighted averages cannot leave the range of their inputs, so a byte outside it means
            // a carry between channels or a bad weight.
            ASSERT_GE((p >> (8 * k)) & 0xff, lo[k]);
            ASSERT_LE((p >> (8 * k)) & 0xff, hi[k]);
         }
      }
   }
}

TEST(RasterScaleTest, ClipLimitsTheDrawnPixels)
{
   std::mt19937 rng(5);
   Image src = randomImage(rng, 20, 20);
   Image full(40, 40);
   Rect d = {0, 0, 40, 40};
   Rect s = {0, 0, 20, 20};
   scale(full, d, d, src, s, 1);
   // The fill value marks pixels that the scaler must leave untouched.
   Image clipped(40, 40, 0xdeadbeefu);
   Rect clip = {5, 7, 31, 22};
   // Clipping must not shift the sampling: pixels inside the clip have to equal those of the
   // unclipped result, not a rescaled picture fitted into the clip.
   scale(clipped, d, clip, src, s, 1);
   for (int32_t y = 0; y < 40; y++) {
      for (int32_t x = 0; x < 40; x++) {
         Point p = {x, y};
         uint32_t expected = Rect_ContainsPoint(&clip, &p) ? full.at(x, y) : 0xdeadbeefu;
         ASSERT_EQ(expected, clipped.at(x, y)) << x << "," << y;
      }
   }
   // A source rectangle inside a larger image and a destination offset.
   Image big(50, 50, 0);
   // Pixels around this rectangle are 0. Samples at its border must clamp to the rectangle and not
   // to the larger image, or zeros would bleed in and the comparison with the full result would
   // fail.
   Rect inner = {10, 10, 30, 30};
   Image offset(60, 60, 0);
   for (int32_t y = 0; y < 20; y++) {
      for (int32_t x = 0; x < 20; x++) {
         big.at(10 + x, 10 + y) = src.at(x, y);
      }
   }
   // The same 40 x 40 size as before, moved by 20, so results must match pixel for pixel after
   // subtracting the offset.
   Rect d2 = {20, 20, 60, 60};
   scale(offset, d2, d2, big, inner, 1);
   for (int32_t y = 0; y < 40; y++) {
      for (int32_t x = 0; x < 40; x++) {
         ASSERT_EQ(full.at(x, y), offset.at(20 + x, 20 + y));
      }
   }
}

TEST(RasterScaleTest, EmptyCasesDrawNothing)
{
   Image src(4, 4, 0x11111111u);
   Image dst(8, 8, 0x22222222u);
   Rect s = {0, 0, 4, 4};
   Rect d = {0, 0, 8, 8};
   // Left equals right, so the width is zero despite a height of 5. It is used once as destination
   // and once as source.
   Rect emptyR = {3, 3, 3, 8};
   // Lies wholly outside the 8 x 8 destination, so the clip and the destination rectangle do not
   // meet.
   Rect far = {20, 20, 30, 30};
   scale(dst, emptyR, d, src, s, 1);
   scale(dst, d, d, src, emptyR, 1);
   scale(dst, d, far, src, s, 1);
   for (uint32_t p : dst.px) {
      ASSERT_EQ(0x22222222u, p);
   }
   Raster_Test();
}

} // namespace
