// The text map's block measurements: the weak hashes of the update cache.

#include "vncTextMap.h"

#include "vncBitmask.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint8_t kHashFloor = 30;

} // namespace

struct VNCTextMap {
   uint32_t width;
   uint32_t height;
   uint32_t cols;
   uint32_t rows;
   uint32_t mapStride;          // cols + 1
   VNCBitmask *invalid;         // to be measured again
   std::vector<uint8_t> ranges; // rows x mapStride
   std::vector<uint8_t> hashes; // bordered: (rows + 2) x mapStride + 1
   uint8_t *hash(uint32_t c, uint32_t r) { return &hashes[1 + (r + 1) * mapStride + c]; }
};

namespace {

// Range of the grey samples of block (c, r); samples beyond the screen are 0.
uint8_t measure(const VNCTextMap *m, const uint8_t *pixels, int32_t stride, uint32_t c, uint32_t r)
{
   const uint32_t x0 = c * 16, y0 = r * 16;
   const uint32_t w = std::min<uint32_t>(16, m->width - x0);
   const uint32_t h = std::min<uint32_t>(16, m->height - y0);
   int lo = 255, hi = 0;
   for (uint32_t y = 0; y < h; y++) {
      const uint8_t *p = pixels + (ptrdiff_t)(y0 + y) * stride + (ptrdiff_t)x0 * 4;
      for (uint32_t x = 0; x < w; x++, p += 4) {
         const int g = p[0] + ((p[2] - p[0]) >> 1);
         const int grey = g + ((p[1] - g) >> 1);
         lo = std::min(lo, grey);
         hi = std::max(hi, grey);
      }
   }
   if (w < 16 || h < 16) {
      lo = 0;
   }
   return (uint8_t)(hi - lo);
}

} // namespace

VNCTextMap *VNCTextMap_Create(uint32_t width, uint32_t height)
{
   auto *m = new VNCTextMap();
   m->width = width;
   m->height = height;
   m->cols = (width + 15) / 16;
   m->rows = (height + 15) / 16;
   m->mapStride = m->cols + 1;
   m->invalid = VNCBitmask_Create(width, height, 16);
   m->ranges.assign((size_t)m->rows * m->mapStride, 0);
   m->hashes.assign((size_t)(m->rows + 2) * m->mapStride + 1, kHashFloor);
   return m;
}

void VNCTextMap_Destroy(VNCTextMap *map)
{
   if (map != nullptr) {
      VNCBitmask_Destroy(map->invalid);
      delete map;
   }
}

void VNCTextMap_InvalidateRegion(VNCTextMap *map, const VNCBitmask *mask)
{
   VNCBitmask_Union(map->invalid, mask);
}

void VNCTextMap_ValidateWeakHashRegion(VNCTextMap *map, const uint8_t *pixels, int32_t stride,
                                       const VNCBitmask *mask, const uint8_t **plane,
                                       uint32_t *planeStride)
{
   VNCBitmask *todo = VNCBitmask_CreateCopy(mask);
   VNCBitmask_Intersect(todo, map->invalid);
   VNCBitmask_Subtract(map->invalid, todo);
   int32_t cursor = -1, col, row, len;
   while (VNCBitmask_IterateBlockIndexSpan(todo, &cursor, &col, &row, &len)) {
      for (int32_t c = col; c < col + len; c++) {
         const uint8_t range = measure(map, pixels, stride, (uint32_t)c, (uint32_t)row);
         map->ranges[(size_t)row * map->mapStride + c] = range;
         *map->hash((uint32_t)c, (uint32_t)row) =
             range == 0 ? kHashFloor : std::max(range, kHashFloor);
      }
   }
   VNCBitmask_Destroy(todo);
   *plane = map->hash(0, 0);
   *planeStride = map->mapStride;
}

void VNCTextMap_GatherWeakHashes(const VNCTextMap *map, const VNCBitmask *mask, uint8_t *out)
{
   auto *m = const_cast<VNCTextMap *>(map);
   int32_t cursor = -1, col, row, len;
   while (VNCBitmask_IterateBlockIndexSpan(mask, &cursor, &col, &row, &len)) {
      for (int32_t c = col; c < col + len; c++) {
         *out++ = *m->hash((uint32_t)c, (uint32_t)row);
      }
   }
}
