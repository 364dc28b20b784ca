// Heat maps: per-block temperatures heated by changes and cooled every frame.

#include "vncHeatMap.h"

#include "util.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kCoolFactor = 249;
constexpr uint32_t kHeatStep = 25;

template <typename F> void forMasked(VNCHeatMap *map, const VNCBitmask *mask, F f)
{
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   int32_t n;
   while (VNCBitmask_IterateBlockIndexSpan(mask, &cursor, &col, &row, &n)) {
      uint8_t *t = map->temperatures + size_t(row) * map->blockCols + static_cast<uint32_t>(col);
      for (int32_t i = 0; i < n; i++) {
         t[i] = f(t[i]);
      }
   }
}

template <typename Test> void markBlocks(const VNCHeatMap *map, VNCBitmask *mask, Test test)
{
   for (uint32_t r = 0; r < map->blockRows; r++) {
      const uint8_t *row = map->temperatures + size_t{r} * map->blockCols;
      for (uint32_t c = 0; c < map->blockCols; c++) {
         if (test(row[c])) {
            VNCBitmask_SetBlock(mask, c, r);
         }
      }
   }
}

uint32_t threshold(double level)
{
   return static_cast<uint32_t>(std::clamp(std::trunc(level * 255.0), 0.0, 256.0));
}

} // namespace

extern "C" {

VNCHeatMap *VNCHeatMap_Create(uint32_t width, uint32_t height)
{
   uint32_t cols = (width + 15) / 16;
   uint32_t rows = (height + 15) / 16;
   auto *map =
       static_cast<VNCHeatMap *>(UtilSafeCalloc0(1, sizeof(VNCHeatMap) + size_t{cols} * rows));
   map->width = width;
   map->height = height;
   map->blockCols = cols;
   map->blockRows = rows;
   map->coolFactor = kCoolFactor;
   map->heatStep = kHeatStep;
   map->temperatures = reinterpret_cast<uint8_t *>(map + 1);
   return map;
}

void VNCHeatMap_Destroy(VNCHeatMap *map)
{
   free(map);
}

void VNCHeatMap_Reset(VNCHeatMap *map)
{
   memset(map->temperatures, 0, size_t{map->blockCols} * map->blockRows);
}

void VNCHeatMap_HeatMask(VNCHeatMap *map, const VNCBitmask *mask)
{
   uint32_t step = map->heatStep;
   forMasked(map, mask,
             [step](uint8_t t) { return static_cast<uint8_t>(std::min(255u, t + step)); });
}

void VNCHeatMap_CoolAll(VNCHeatMap *map)
{
   size_t n = size_t{map->blockCols} * map->blockRows;
   for (size_t i = 0; i < n; i++) {
      map->temperatures[i] = static_cast<uint8_t>((map->temperatures[i] * map->coolFactor) >> 8);
   }
}

void VNCHeatMap_CoolMask(VNCHeatMap *map, const VNCBitmask *mask)
{
   uint32_t factor = map->coolFactor;
   forMasked(map, mask, [factor](uint8_t t) { return static_cast<uint8_t>((t * factor) >> 8); });
}

void VNCHeatMap_GetBitmaskHotter(const VNCHeatMap *map, VNCBitmask *mask, double level)
{
   uint32_t t = threshold(level);
   markBlocks(map, mask, [t](uint8_t v) { return v >= t; });
}

void VNCHeatMap_GetBitmaskColder(const VNCHeatMap *map, VNCBitmask *mask, double level)
{
   uint32_t t = threshold(level);
   markBlocks(map, mask, [t](uint8_t v) { return v < t; });
}

} // extern "C"
