// The colour conversion of the video encoders: the full-range kernels against their formulas
// (with odd last columns and rows), and span conversion into even-sized planes whose padding
// repeats the screen's last column and row.

#include "vncEncodeYUV.h"

#include <gtest/gtest.h>

#include <libyuv/convert_from_argb.h>

#include <random>
#include <vector>

namespace {

struct Image {
   int width;
   int height;
   std::vector<uint8_t> bgra;
   Image(int w, int h, uint32_t seed) : width(w), height(h), bgra((size_t)w * h * 4)
   {
      std::mt19937 rng(seed);
      for (uint8_t &b : bgra) {
         b = (uint8_t)rng();
      }
   }
   const uint8_t *px(int x, int y) const { return &bgra[((size_t)y * width + x) * 4]; }
};

int yOf(const uint8_t *p)
{
   return (54 * p[2] + 183 * p[1] + 18 * p[0] + 128) >> 8;
}
int uOf(int b, int g, int r)
{
   return (127 * b - 98 * g - 29 * r + 32896) >> 8;
}
int vOf(int b, int g, int r)
{
   return (127 * r - 116 * g - 11 * b + 32896) >> 8;
}
int up(int a, int b)
{
   return (a + b + 1) >> 1;
}

TEST(FullRangeKernels, WhiteBlackAndGreyKeepTheirLevels)
{
   const uint8_t px[3][4] = {{255, 255, 255, 255}, {0, 0, 0, 255}, {128, 128, 128, 255}};
   const int expectY[3] = {254, 0, 128};
   for (int i = 0; i < 3; i++) {
      uint8_t y, u, v, uv[2];
      ASSERT_EQ(ARGBToF444(px[i], 4, &y, 1, &u, 1, &v, 1, 1, 1), 0);
      EXPECT_EQ(y, expectY[i]);
      EXPECT_EQ(u, 128);
      EXPECT_EQ(v, 128);
      ASSERT_EQ(ARGBToNV12F(px[i], 4, &y, 1, uv, 2, 1, 1), 0);
      EXPECT_EQ(y, expectY[i]);
      EXPECT_EQ(uv[0], 128);
      EXPECT_EQ(uv[1], 128);
   }
}

class KernelSizes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(KernelSizes, F444MatchesTheFormulas)
{
   const auto [w, h] = GetParam();
   Image img(w, h, (uint32_t)(w * 131 + h));
   std::vector<uint8_t> y(w * h), u(w * h), v(w * h);
   ASSERT_EQ(ARGBToF444(img.bgra.data(), w * 4, y.data(), w, u.data(), w, v.data(), w, w, h), 0);
   for (int row = 0; row < h; row++) {
      for (int col = 0; col < w; col++) {
         const uint8_t *p = img.px(col, row);
         const size_t i = (size_t)row * w + col;
         ASSERT_EQ(y[i], yOf(p));
         ASSERT_EQ(u[i], uOf(p[0], p[1], p[2]));
         ASSERT_EQ(v[i], vOf(p[0], p[1], p[2]));
      }
   }
}

TEST_P(KernelSizes, NV12FAveragesColumnsThenRowsRoundingUp)
{
   const auto [w, h] = GetParam();
   Image img(w, h, (uint32_t)(w * 7 + h * 3));
   const int cw = (w + 1) / 2;
   const int ch = (h + 1) / 2;
   std::vector<uint8_t> y(w * h), uv(cw * 2 * ch + 1, 0xee);
   ASSERT_EQ(ARGBToNV12F(img.bgra.data(), w * 4, y.data(), w, uv.data(), cw * 2, w, h), 0);
   EXPECT_EQ(uv.back(), 0xee) << "wrote past the chroma plane";
   for (int row = 0; row < h; row++) {
      for (int col = 0; col < w; col++) {
         ASSERT_EQ(y[(size_t)row * w + col], yOf(img.px(col, row)));
      }
   }
   for (int cy = 0; cy < ch; cy++) {
      for (int cx = 0; cx < cw; cx++) {
         const int r0 = 2 * cy, r1 = std::min(2 * cy + 1, h - 1);
         const int c0 = 2 * cx;
         int avg[3];
         for (int k = 0; k < 3; k++) {
            const int left = up(img.px(c0, r0)[k], img.px(c0, r1)[k]);
            avg[k] = c0 + 1 < w ? up(left, up(img.px(c0 + 1, r0)[k], img.px(c0 + 1, r1)[k])) : left;
         }
         ASSERT_EQ(uv[(size_t)cy * cw * 2 + 2 * cx], uOf(avg[0], avg[1], avg[2]))
             << cx << "," << cy;
         ASSERT_EQ(uv[(size_t)cy * cw * 2 + 2 * cx + 1], vOf(avg[0], avg[1], avg[2]));
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Sizes, KernelSizes,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(2, 2),
                                           std::make_pair(7, 5), std::make_pair(16, 16),
                                           std::make_pair(33, 17), std::make_pair(64, 3)));

TEST(FullRangeKernels, RefuseEmptyInput)
{
   uint8_t b[4] = {};
   EXPECT_EQ(ARGBToF444(b, 4, b, 1, b, 1, b, 1, 0, 1), -1);
   EXPECT_EQ(ARGBToNV12F(b, 4, b, 1, b, 2, 1, 0), -1);
   EXPECT_EQ(ARGBToNV12F(nullptr, 4, b, 1, b, 2, 1, 1), -1);
}

// Planes of an odd screen, each tightly allocated so that a write past them shows under ASan.
struct Planes {
   uint32_t sw, sh, ew, eh;
   VNCYUVLayout layout;
   std::vector<uint8_t> p[3];
   VNCYUVPlanes view;
   Planes(uint32_t w, uint32_t h, VNCYUVLayout l)
       : sw(w), sh(h), ew((w + 1) & ~1u), eh((h + 1) & ~1u), layout(l)
   {
      const bool full = l == VNCYUVLayout::I444;
      const uint32_t cw = full ? ew : (l == VNCYUVLayout::NV12 ? ew : ew / 2);
      const uint32_t ch = full ? eh : eh / 2;
      p[0].assign((size_t)ew * eh, 0);
      p[1].assign((size_t)cw * ch, 0);
      p[2].assign(l == VNCYUVLayout::NV12 ? 1 : (size_t)cw * ch, 0);
      view = {{p[0].data(), p[1].data(), p[2].data()},
              {(int32_t)ew, (int32_t)cw, (int32_t)cw},
              sw,
              sh,
              ew,
              eh};
   }
};

class SpanLayouts : public ::testing::TestWithParam<VNCYUVLayout> {};

// A 3x3 screen in an 8x8 picture (a library's smallest): every padding sample repeats the last
// screen column or row, chroma too.
TEST_P(SpanLayouts, SmallScreenPadsTheWholePicture)
{
   const VNCYUVLayout layout = GetParam();
   Image img(3, 3, 17);
   const bool full = layout == VNCYUVLayout::I444;
   const uint32_t cw = full ? 8 : 4, cpw = layout == VNCYUVLayout::NV12 ? 8 : cw;
   std::vector<uint8_t> y(64), c1(cpw * (full ? 8 : 4)), c2(c1.size());
   VNCYUVPlanes view = {
       {y.data(), c1.data(), c2.data()}, {8, (int32_t)cpw, (int32_t)cpw}, 3, 3, 8, 8};
   VNCEncodeYUVConvertSpan(layout, false, view, img.bgra.data(), 3 * 4, 0, 0, 3, 3);
   auto check = [](const std::vector<uint8_t> &p, uint32_t stride, uint32_t bytes, uint32_t sw,
                   uint32_t sh, uint32_t pw, uint32_t ph) {
      for (uint32_t r = 0; r < ph; r++) {
         for (uint32_t c = 0; c < pw; c++) {
            const uint32_t sr = std::min(r, sh - 1), sc = std::min(c, sw - 1);
            for (uint32_t b = 0; b < bytes; b++) {
               ASSERT_EQ(p[r * stride + c * bytes + b], p[sr * stride + sc * bytes + b])
                   << c << "," << r;
            }
         }
      }
   };
   check(y, 8, 1, 3, 3, 8, 8);
   if (full) {
      check(c1, 8, 1, 3, 3, 8, 8);
      check(c2, 8, 1, 3, 3, 8, 8);
   } else if (layout == VNCYUVLayout::NV12) {
      check(c1, 8, 2, 2, 2, 4, 4);
   } else {
      check(c1, 4, 1, 2, 2, 4, 4);
      check(c2, 4, 1, 2, 2, 4, 4);
   }
}

TEST_P(SpanLayouts, OddScreenPaddingRepeatsTheLastColumnAndRow)
{
   constexpr uint32_t kW = 33, kH = 17;
   Image img(kW, kH, 5);
   Planes pl(kW, kH, GetParam());
   // Two spans meeting at the corner: the right band and the bottom band.
   VNCEncodeYUVConvertSpan(GetParam(), false, pl.view, img.bgra.data(), kW * 4, 16, 0, 17, kH);
   VNCEncodeYUVConvertSpan(GetParam(), false, pl.view, img.bgra.data(), kW * 4, 0, 16, kW, 1);
   const int planes = GetParam() == VNCYUVLayout::I444 ? 3 : 1;
   for (int i = 0; i < planes; i++) {
      const std::vector<uint8_t> &p = pl.p[i];
      for (uint32_t y = 0; y < kH; y++) {
         ASSERT_EQ(p[y * pl.ew + kW], p[y * pl.ew + kW - 1]) << "plane " << i << " row " << y;
      }
      for (uint32_t x = 0; x < pl.ew; x++) {
         ASSERT_EQ(p[kH * pl.ew + x], p[(kH - 1) * pl.ew + x]) << "plane " << i << " col " << x;
      }
   }
}

TEST_P(SpanLayouts, SpanMatchesTheWholeFrameConversion)
{
   constexpr uint32_t kW = 64, kH = 32;
   Image img(kW, kH, 9);
   Planes whole(kW, kH, GetParam()), span(kW, kH, GetParam());
   VNCEncodeYUVConvertSpan(GetParam(), false, whole.view, img.bgra.data(), kW * 4, 0, 0, kW, kH);
   // An odd-aligned span widens to (16, 6) .. (34, 20).
   VNCEncodeYUVConvertSpan(GetParam(), false, span.view, img.bgra.data(), kW * 4, 17, 7, 16, 12);
   for (uint32_t y = 0; y < kH; y++) {
      for (uint32_t x = 0; x < kW; x++) {
         const bool in = x >= 16 && x < 34 && y >= 6 && y < 20;
         const uint8_t want = in ? whole.p[0][y * kW + x] : 0;
         ASSERT_EQ(span.p[0][y * kW + x], want) << x << "," << y;
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SpanLayouts,
                         ::testing::Values(VNCYUVLayout::I444, VNCYUVLayout::NV12,
                                           VNCYUVLayout::I420));

TEST(SpanConversion, FullRangeNV12UsesTheFullRangeKernel)
{
   constexpr uint32_t kW = 8, kH = 4;
   Image img(kW, kH, 3);
   Planes pl(kW, kH, VNCYUVLayout::NV12);
   VNCEncodeYUVConvertSpan(VNCYUVLayout::NV12, true, pl.view, img.bgra.data(), kW * 4, 0, 0, kW,
                           kH);
   std::vector<uint8_t> y(kW * kH), uv(kW * kH / 2);
   ARGBToNV12F(img.bgra.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
   EXPECT_EQ(pl.p[0], y);
   EXPECT_EQ(pl.p[1], uv);
}

// HEVC's 4:2:0 at full range: NV12F's samples, chroma planes apart, odd sizes included.
TEST(SpanConversion, FullRangeI420TakesTheNV12FSamples)
{
   constexpr uint32_t kW = 9, kH = 5;
   Image img(kW, kH, 11);
   Planes pl(kW, kH, VNCYUVLayout::I420);
   VNCEncodeYUVConvertSpan(VNCYUVLayout::I420, true, pl.view, img.bgra.data(), kW * 4, 0, 0, kW,
                           kH);
   std::vector<uint8_t> y(kW * kH), uv(10 * 3);
   ARGBToNV12F(img.bgra.data(), kW * 4, y.data(), kW, uv.data(), 10, kW, kH);
   for (uint32_t r = 0; r < kH; r++) {
      for (uint32_t c = 0; c < kW; c++) {
         ASSERT_EQ(pl.p[0][r * pl.ew + c], y[r * kW + c]);
      }
   }
   for (uint32_t r = 0; r < 3; r++) {
      for (uint32_t c = 0; c < 5; c++) {
         ASSERT_EQ(pl.p[1][r * 5 + c], uv[r * 10 + 2 * c]) << c << "," << r;
         ASSERT_EQ(pl.p[2][r * 5 + c], uv[r * 10 + 2 * c + 1]);
      }
   }
}

} // namespace
