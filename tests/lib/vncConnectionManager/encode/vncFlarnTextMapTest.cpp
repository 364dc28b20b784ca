// The Flarn codec's text map: candidate vectors from matched features of scrolled content, the
// untracked frames' region maps, the first frame's text marking and the blit plausibility check.

#include "vncFlarnTextMap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

constexpr uint32_t kW = 128;
constexpr uint32_t kH = 128;

struct Region {
   VNCWordMap *sad = VNCWordMap_Create(kW, kH);
   VNCByteMap *mad = VNCByteMap_Create(kW, kH);
   VNCUint64Map *features = VNCUint64Map_Create(kW, kH);
   VNCFlarnTextMap *map;
   VNCBitmask *dirty = VNCBitmask_Create(kW, kH, 16);
   std::vector<uint8_t> plane = std::vector<uint8_t>(kW * kH, 250);

   Region()
   {
      for (uint32_t r = 0; r < kH / 16; r++) {
         for (uint32_t c = 0; c < kW / 16; c++) {
            VNCUint64Map_SetAtBlock(features, c, r, uint64_t{16 * c} | uint64_t{16 * r} << 16);
         }
      }
      map = VNCFlarnTextMap_Create(kW, kH, 0, kH, sad, mad, features);
   }
   ~Region()
   {
      VNCFlarnTextMap_Destroy(map);
      VNCBitmask_Destroy(dirty);
      VNCWordMap_Destroy(sad);
      VNCByteMap_Destroy(mad);
      VNCUint64Map_Destroy(features);
   }
   // Antialiased text rows whose content is a function of the row in the document.
   void drawText(uint32_t scroll)
   {
      for (uint32_t y = 0; y < kH; y++) {
         std::mt19937 rng(y + scroll);
         for (uint32_t x = 0; x < kW; x++) {
            plane[y * kW + x] = rng() % 4 == 0 ? static_cast<uint8_t>(rng() % 120) : 250;
         }
      }
   }
   int32_t classify(bool track, int16_t *cx, int16_t *cy)
   {
      VNCBitmask_Set(dirty);
      const VNCFlarnTextMapRows rows{rowOf, this, kW};
      int32_t n = VNCFlarnTextMap_ClassifyRegionGetCandidateMV(
          map, &rows, dirty, VNCBitmask_PopCount(dirty), track, cx, cy, 4);
      return n;
   }
   static const uint8_t *rowOf(void *opaque, uint32_t blockRow)
   {
      return static_cast<Region *>(opaque)->plane.data() + size_t{16} * kW * blockRow;
   }
};

TEST(VncFlarnTextMap, ScrolledTextGivesTheScrollVector)
{
   Region r;
   int16_t cx[4], cy[4];
   r.drawText(0);
   EXPECT_EQ(r.classify(true, cx, cy), 0); // nothing to match against
   VNCFlarnTextMap_EndFrame(r.map);
   for (uint32_t k : {5u, 12u, 16u}) {
      r.drawText(k * (k == 5 ? 1 : 2));
      int32_t n = r.classify(true, cx, cy);
      ASSERT_GE(n, 1) << "scroll " << k;
      // Content moved up: the vector points from the new position to the old one.
      EXPECT_EQ(cx[0], 0);
      EXPECT_EQ(cy[0], static_cast<int16_t>(k == 5 ? 5 : k == 12 ? 19 : 8)) << "scroll " << k;
      VNCFlarnTextMap_EndFrame(r.map);
   }
}

TEST(VncFlarnTextMap, UnrelatedContentGivesNoCandidates)
{
   Region r;
   int16_t cx[4], cy[4];
   r.drawText(0);
   r.classify(true, cx, cy);
   VNCFlarnTextMap_EndFrame(r.map);
   std::mt19937 rng(99);
   for (uint8_t &v : r.plane) {
      v = static_cast<uint8_t>(rng());
   }
   EXPECT_EQ(r.classify(true, cx, cy), 0);
}

TEST(VncFlarnTextMap, UntrackedFramesLeaveUnlimitedSadAndNoFeature)
{
   Region r;
   int16_t cx[4], cy[4];
   r.drawText(0);
   EXPECT_EQ(r.classify(false, cx, cy), 0);
   VNCFlarnTextMap_EndFrame(r.map);
   EXPECT_EQ(VNCWordMap_GetAtBlock(r.sad, 3, 3), 0x7FFF);
   EXPECT_EQ(VNCByteMap_GetAtBlock(r.mad, 3, 3), 255);
   EXPECT_EQ(VNCUint64Map_GetAtBlock(r.features, 3, 3), 0u);
   // A first frame without tracking marks text on every block.
   EXPECT_FALSE(VNCBitmask_IsEmpty(VNCFlarnTextMap_GetTextBitmask(r.map)));
}

TEST(VncFlarnTextMap, BlitCheckNeedsTheSourceErrorsToCover)
{
   Region r;
   int16_t cx[4], cy[4];
   r.drawText(0);
   r.classify(true, cx, cy);
   for (uint32_t i = 0; i < (kW / 16) * (kH / 16); i++) {
      VNCFlarnTextMap_UpdateDirtyBlockSADMAD(r.map, i, 0, 0); // coded exactly
   }
   VNCFlarnTextMap_EndFrame(r.map);
   r.drawText(16);
   r.classify(true, cx, cy);
   // The source area was exact: only an exact blit is plausible there.
   EXPECT_TRUE(VNCFlarnTextMap_CheckBlitFeature(r.map, 0, 16, 2, 2, 0, 0));
   EXPECT_FALSE(VNCFlarnTextMap_CheckBlitFeature(r.map, 0, 16, 2, 2, 3, 40));
   // A vector that lands the source's features on other samples is refused.
   EXPECT_FALSE(VNCFlarnTextMap_CheckBlitFeature(r.map, 0, 5, 2, 2, 0, 0));
}

} // namespace
