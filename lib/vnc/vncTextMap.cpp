// The framebuffer text map: grey blocks from 32-bit pixels, measured on invalidation.

#include "vncTextMap.h"

#include "vncTextClassify.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

// Keeps a text-or-not decision for each 16x16 block of a framebuffer and redoes it only where
// pixels have changed. Invalidation just marks blocks; classification takes the blocks that are
// both marked and asked for, turns each to grey, measures it into the shared planes, then decides
// text from those planes. Because measuring and deciding also read the eight surrounding entries,
// a result depends on neighbours measured in earlier calls.
struct VNCTextMap {
   VNCBitmask *textMask = nullptr;
   VNCBitmask *invalidMask = nullptr;
   std::vector<uint8_t> rangeMap;
   std::vector<uint8_t> weakHashes;
   uint32_t width = 0;
   uint32_t height = 0;
   uint32_t blockCols = 0;
   uint32_t blockRows = 0;
   uint32_t mapStride = 0;
   std::vector<uint16_t> metricsMap;
   const uint8_t *framePixels = nullptr;
   int32_t frameStride = 0;

   ~VNCTextMap()
   {
      VNCBitmask_Destroy(textMask);
      VNCBitmask_Destroy(invalidMask);
   }
};

namespace {

// The 16x16 grey block of block (c, r), zero outside the screen.
void greyBlock(const VNCTextMap *map, uint32_t c, uint32_t r, uint8_t grey[256])
{
   memset(grey, 0, 256);
   uint32_t x0 = 16 * c, y0 = 16 * r;
   // The block must lie in the grid, or these subtractions wrap. At width 40, block column 2
   // starts at 32, so w is 8 and the right half stays zero.
   uint32_t w = std::min(16u, map->width - x0), h = std::min(16u, map->height - y0);
   for (uint32_t y = 0; y < h; y++) {
      const uint8_t *px =
          map->framePixels + static_cast<ptrdiff_t>(y0 + y) * map->frameStride + size_t{x0} * 4;
      for (uint32_t x = 0; x < w; x++, px += 4) {
         int32_t b = px[0], g = px[1], red = px[2];
         // Halving twice gives about a quarter blue, half green and a quarter red without leaving
         // 0..255: 10, 200, 50 gives t = 30, then 115.
         int32_t t = b + ((red - b) >> 1);
         grey[16 * y + x] = static_cast<uint8_t>(t + ((g - t) >> 1));
      }
   }
}

template <typename Fn> void forEachBlock(const VNCBitmask *mask, Fn fn)
{
   int32_t cursor = -1, col, row, n;
   while (VNCBitmask_IterateBlockIndexSpan(mask, &cursor, &col, &row, &n)) {
      for (int32_t i = 0; i < n; i++) {
         fn(static_cast<uint32_t>(col + i), static_cast<uint32_t>(row));
      }
   }
}

} // namespace

VNCTextMap *VNCTextMap_Create(uint32_t width, uint32_t height)
{
   auto map = std::make_unique<VNCTextMap>();
   map->width = width;
   map->height = height;
   map->blockCols = (width + 15) / 16;
   map->blockRows = (height + 15) / 16;
   map->mapStride = map->blockCols + 1;
   map->textMask = VNCBitmask_Create(width, height, 16);
   map->invalidMask = VNCBitmask_CreateSimilar(map->textMask);
   map->rangeMap.assign(size_t{map->blockRows} * map->mapStride, 0);
   // The planes carry a border so that 3x3 reads stay inside. A 40x20 screen has 3x2 blocks,
   // stride 4 and 17 entries: block (0, 0) is at 5 with its upper-left neighbour at 0, block (2,
   // 1) at 11 with its lower-right at 16.
   uint32_t entries = VNCTextClassify_PlaneEntries(map->blockCols, map->blockRows);
   map->weakHashes.assign(entries, VNC_TEXT_FLOOR_RANGE_START);
   map->metricsMap.assign(entries, 0);
   return map.release();
}

void VNCTextMap_Destroy(VNCTextMap *map)
{
   delete map;
}

void VNCTextMap_InvalidateRegion(VNCTextMap *map, const VNCBitmask *mask)
{
   VNCBitmask_Union(map->invalidMask, mask);
}

void VNCTextMap_ClassifyRegion(VNCTextMap *map, const uint8_t *pixels, int32_t stride,
                               const VNCBitmask *mask)
{
   VNCBitmask *selected = VNCBitmask_CreateCopy(mask);
   VNCBitmask_Intersect(selected, map->invalidMask);
   // Invalid blocks outside the mask stay marked for a later call.
   VNCBitmask_Subtract(map->invalidMask, selected);
   VNCBitmask_Subtract(map->textMask, selected);
   map->framePixels = pixels;
   map->frameStride = stride;
   forEachBlock(selected, [map](uint32_t c, uint32_t r) {
      uint8_t grey[256];
      greyBlock(map, c, r, grey);
      uint32_t at = VNCTextClassify_PlaneIndex(map->mapStride, c, r);
      map->rangeMap[size_t{r} * map->mapStride + c] =
          static_cast<uint8_t>(VNCTextClassify_MeasureBlock(
              grey, 16, &map->weakHashes[at], &map->metricsMap[at], map->mapStride, nullptr));
   });
   // A second pass, since the decision weighs neighbours' metrics, which must all be fresh first.
   forEachBlock(selected, [map](uint32_t c, uint32_t r) {
      uint32_t at = VNCTextClassify_PlaneIndex(map->mapStride, c, r);
      if (VNCTextClassify_IsText(&map->weakHashes[at], &map->metricsMap[at], map->mapStride)) {
         VNCBitmask_SetBlock(map->textMask, c, r);
      }
   });
   VNCBitmask_Destroy(selected);
   map->framePixels = nullptr;
   map->frameStride = 0;
}

const VNCBitmask *VNCTextMap_GetTextBitmask(const VNCTextMap *map)
{
   return map->textMask;
}

// Writes one byte per block of the mask, in iteration order, without measuring anything.
void VNCTextMap_GatherWeakHashes(const VNCTextMap *map, const VNCBitmask *mask, uint8_t *out)
{
   forEachBlock(mask, [map, &out](uint32_t c, uint32_t r) {
      *out++ = map->weakHashes[VNCTextClassify_PlaneIndex(map->mapStride, c, r)];
   });
}

void VNCTextMap_ValidateWeakHashRegion(VNCTextMap *map, const uint8_t *pixels, int32_t stride,
                                       const VNCBitmask *mask, const uint8_t **plane,
                                       uint32_t *planeStride)
{
   // The returned plane starts past the border, at block (0, 0), and still belongs to the map.
   VNCTextMap_ClassifyRegion(map, pixels, stride, mask);
   *plane = &map->weakHashes[VNCTextClassify_PlaneIndex(map->mapStride, 0, 0)];
   *planeStride = map->mapStride;
}
