// The block text classifier and the framebuffer text map: measurement of uniform, edge and text
// blocks, the text decision, invalidation and the weak hashes.

#include "vncTextMap.h"
#include "vncTextClassify.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Measures 16 x 16 blocks of grey bytes directly, then runs the same measurement through a map
// over a 32-bit framebuffer. `Plane` holds two parallel arrays with one entry per block:
// MeasureBlock writes an entry of each, and IsText reads them from the same position with the
// stride, so a neighbourhood has to be measured before its centre is judged. `Frame` supplies grey
// pixels to the map tests, which create a map and a block mask, invalidate the masked blocks,
// classify or validate them and then read hashes or the text mask.
struct Plane {
   uint32_t cols, rows, stride;
   std::vector<uint8_t> floor;
   std::vector<uint16_t> metrics;
   Plane(uint32_t c, uint32_t r)
       : cols(c), rows(r), stride(c + 1), floor(VNCTextClassify_PlaneEntries(c, r), 30),
         metrics(VNCTextClassify_PlaneEntries(c, r), 0)
   {
   }
   uint32_t at(uint32_t c, uint32_t r) const { return VNCTextClassify_PlaneIndex(stride, c, r); }
};

// Antialiased pseudo text: dark strokes of varied grey on white.
void textBlock(uint8_t *p, int32_t stride, uint32_t seed)
{
   std::mt19937 rng(seed);
   for (int y = 0; y < 16; y++) {
      for (int x = 0; x < 16; x++) {
         p[y * stride + x] = 250;
      }
   }
   // Strokes stay in rows 2 to 13 and columns 1 to 14, which leaves a white border. About a third
   // of these 168 pixels become dark, from 0 to 89, so a stroke differs from the white 250 by at
   // least 161.
   for (int y = 2; y < 14; y++) {
      for (int x = 1; x < 15; x++) {
         if (rng() % 3 == 0) {
            p[y * stride + x] = static_cast<uint8_t>(rng() % 90);
         }
      }
   }
}

TEST(VncTextClassify, UniformBlockIsFlatAndNeverText)
{
   Plane plane(1, 1);
   std::vector<uint8_t> block(256, 77);
   VNCTextFeaturePoint f;
   uint32_t at = plane.at(0, 0);
   // A block without contrast measures 0, yet its floor entry is 30, the value `Plane` also starts
   // with. The metrics entry starts at 0, so the flat value checked below was written by this
   // call.
   EXPECT_EQ(VNCTextClassify_MeasureBlock(block.data(), 16, &plane.floor[at], &plane.metrics[at],
                                          plane.stride, &f),
             0u);
   EXPECT_EQ(plane.metrics[at], VNC_TEXT_FLAT_METRICS);
   EXPECT_EQ(plane.floor[at], 30);
   EXPECT_EQ(f.x, 0u);
   EXPECT_EQ(f.y, 0u);
   EXPECT_EQ(f.key, 77u << 24 | 77u << 16 | 77u << 8 | 77u);
   EXPECT_FALSE(VNCTextClassify_IsText(&plane.floor[at], &plane.metrics[at], plane.stride));
}

TEST(VncTextClassify, TextNeighbourhoodIsText)
{
   Plane plane(3, 3);
   std::vector<uint8_t> px(48 * 48);
   for (uint32_t r = 0; r < 3; r++) {
      for (uint32_t c = 0; c < 3; c++) {
         // The block's first pixel is r * 16 rows of 48 bytes plus c * 16: r = 2, c = 1 gives
         // 1552.
         textBlock(&px[r * 16 * 48 + c * 16], 48, r * 3 + c);
      }
   }
   for (uint32_t r = 0; r < 3; r++) {
      for (uint32_t c = 0; c < 3; c++) {
         uint32_t at = plane.at(c, r);
         // A null feature point is accepted when only the measurement is wanted. The limit of 150
         // lies below the smallest contrast of a stroke, 250 - 89 = 161.
         EXPECT_GT(VNCTextClassify_MeasureBlock(&px[r * 16 * 48 + c * 16], 48, &plane.floor[at],
                                                &plane.metrics[at], plane.stride, nullptr),
                   150u);
      }
   }
   uint32_t centre = plane.at(1, 1);
   EXPECT_TRUE(VNCTextClassify_IsText(&plane.floor[centre], &plane.metrics[centre], plane.stride));
   // A smooth ramp in the same place is not.
   for (int y = 0; y < 16; y++) {
      for (int x = 0; x < 16; x++) {
         // Runs from 0 to 120 + 60 = 180, so it fits a byte and has as much contrast as text. The
         // eight neighbours remain text, so the answer has to change through the centre's own
         // metrics.
         px[(16 + y) * 48 + 16 + x] = static_cast<uint8_t>(8 * x + 4 * y);
      }
   }
   VNCTextClassify_MeasureBlock(&px[16 * 48 + 16], 48, &plane.floor[centre], &plane.metrics[centre],
                                plane.stride, nullptr);
   EXPECT_EQ(plane.metrics[centre] & 0xFF, 0);
   EXPECT_FALSE(VNCTextClassify_IsText(&plane.floor[centre], &plane.metrics[centre], plane.stride));
}

TEST(VncTextClassify, KeyStrength)
{
   // | |byte 3 - byte 0| - |byte 2 - byte 1| |
   EXPECT_EQ(VNCTextClassify_KeyStrength(0xFF000000u), 255u);
   // |0x10 - 0x40| = 48 and |0x20 - 0x30| = 16, which differ by 32. In the next key both
   // differences are 1 and cancel out.
   EXPECT_EQ(VNCTextClassify_KeyStrength(0x10203040u), 32u);
   EXPECT_EQ(VNCTextClassify_KeyStrength(0x02030201u), 0u);
   EXPECT_EQ(VNCTextClassify_KeyStrength(0x00FF0000u), 255u);
}

struct Frame {
   uint32_t w, h;
   std::vector<uint8_t> px;
   Frame(uint32_t width, uint32_t height) : w(width), h(height), px(size_t{width} * height * 4, 0)
   {
   }
   void set(uint32_t x, uint32_t y, uint8_t v)
   {
      uint8_t *p = &px[(size_t{y} * w + x) * 4];
      // Equal colour channels keep the pixel grey, so a hash can be compared with v itself; the
      // fourth byte stays 0.
      p[0] = p[1] = p[2] = v;
   }
};

TEST(VncTextMap, RightEdgeBlockIsPaddedWithZeros)
{
   // 1000 / 16 = 62.5, so the last of 63 block columns has 8 real pixel columns. The expected
   // stride is 63 + 1 = 64.
   Frame f(1000, 16);
   for (uint32_t y = 0; y < 16; y++) {
      for (uint32_t x = 0; x < 1000; x++) {
         f.set(x, y, 255);
      }
   }
   VNCTextMap *map = VNCTextMap_Create(1000, 16);
   VNCBitmask *mask = VNCBitmask_Create(1000, 16, 16);
   VNCBitmask_Set(mask);
   VNCTextMap_InvalidateRegion(map, mask);
   const uint8_t *plane;
   uint32_t stride;
   VNCTextMap_ValidateWeakHashRegion(map, f.px.data(), 4000, mask, &plane, &stride);
   EXPECT_EQ(stride, 64u);
   EXPECT_EQ(plane[0], 30);   // uniform white
   EXPECT_EQ(plane[62], 255); // 8 white columns, 8 padding zeros: range 255
   VNCBitmask_Destroy(mask);
   VNCTextMap_Destroy(map);
}

TEST(VncTextMap, MeasuresOnlyInvalidatedBlocksOnce)
{
   Frame f(64, 32);
   VNCTextMap *map = VNCTextMap_Create(64, 32);
   VNCBitmask *mask = VNCBitmask_Create(64, 32, 16);
   VNCBitmask_Set(mask);
   // One byte for each of the 4 x 2 blocks in the mask.
   std::vector<uint8_t> hashes(8);
   // Never measured: 30 everywhere, and a classification without invalidation changes nothing.
   for (uint32_t x = 0; x < 16; x++) {
      // A line through the first block only: 200 on black gives that block a hash of 200 once it
      // is measured.
      f.set(x, 3, 200);
   }
   VNCTextMap_ClassifyRegion(map, f.px.data(), 256, mask);
   VNCTextMap_GatherWeakHashes(map, mask, hashes.data());
   EXPECT_EQ(hashes, std::vector<uint8_t>(8, 30));
   VNCTextMap_InvalidateRegion(map, mask);
   VNCTextMap_ClassifyRegion(map, f.px.data(), 256, mask);
   VNCTextMap_GatherWeakHashes(map, mask, hashes.data());
   EXPECT_EQ(hashes[0], 200);
   // A second classification after one invalidation does not measure again.
   for (uint32_t x = 0; x < 16; x++) {
      // The block is uniform black again, so a new measurement would give 30; the hash of 200
      // below shows that the old result was kept.
      f.set(x, 3, 0);
   }
   VNCTextMap_ClassifyRegion(map, f.px.data(), 256, mask);
   VNCTextMap_GatherWeakHashes(map, mask, hashes.data());
   EXPECT_EQ(hashes[0], 200);
   EXPECT_TRUE(VNCBitmask_IsEmpty(VNCTextMap_GetTextBitmask(map)));
   VNCBitmask_Destroy(mask);
   VNCTextMap_Destroy(map);
}

TEST(VncTextMap, ClassifiesTextOfTheFramebuffer)
{
   Frame f(48, 48);
   std::vector<uint8_t> grey(48 * 48);
   for (uint32_t r = 0; r < 3; r++) {
      for (uint32_t c = 0; c < 3; c++) {
         textBlock(&grey[r * 16 * 48 + c * 16], 48, 10 + r * 3 + c);
      }
   }
   for (uint32_t y = 0; y < 48; y++) {
      for (uint32_t x = 0; x < 48; x++) {
         f.set(x, y, grey[y * 48 + x]);
      }
   }
   VNCTextMap *map = VNCTextMap_Create(48, 48);
   VNCBitmask *mask = VNCBitmask_Create(48, 48, 16);
   VNCBitmask_Set(mask);
   VNCTextMap_InvalidateRegion(map, mask);
   VNCTextMap_ClassifyRegion(map, f.px.data(), 48 * 4, mask);
   // Block (1, 1) is the only one of the nine with neighbours on all sides.
   EXPECT_TRUE(VNCBitmask_TestBlock(VNCTextMap_GetTextBitmask(map), 1, 1));
   VNCBitmask_Destroy(mask);
   VNCTextMap_Destroy(map);
}

} // namespace
