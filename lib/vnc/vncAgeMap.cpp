// Age maps: last-touch times in tenths of a second, one byte per block over a moving base.

#include "vncAgeMap.h"

#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>

namespace {

constexpr int64_t kMaxAge = 50; // tenths of a second reported at most

} // namespace

extern "C" {

VNCAgeMap *VNCAgeMap_Create(uint32_t width, uint32_t height)
{
   auto *map = static_cast<VNCAgeMap *>(UtilSafeCalloc0(1, sizeof(VNCAgeMap)));
   map->width = width;
   map->height = height;
   map->bytes = VNCByteMap_Create(width, height);
   map->cols = map->bytes->cols;
   map->rows = map->bytes->rows;
   return map;
}

void VNCAgeMap_Destroy(VNCAgeMap *map)
{
   if (map != nullptr) {
      VNCByteMap_Destroy(map->bytes);
      free(map);
   }
}

void VNCAgeMap_SetTime(VNCAgeMap *map, double seconds)
{
   map->current = static_cast<int64_t>(seconds * 10);
   if (map->current - map->base <= 255) {
      return;
   }
   int64_t newBase = map->current - kMaxAge;
   int64_t step = newBase - map->base;
   if (step > 254) {
      VNCByteMap_Clear(map->bytes);
   } else if (step > 0) {
      VNCByteMap_SubtractWithSaturation(map->bytes, static_cast<uint8_t>(step));
   }
   map->base = newBase;
}

void VNCAgeMap_TouchBitmask(VNCAgeMap *map, const VNCBitmask *mask)
{
   VNCByteMap_SetMasked(map->bytes, mask, static_cast<uint8_t>(map->current - map->base));
}

void VNCAgeMap_TouchBlock(VNCAgeMap *map, uint32_t col, uint32_t row)
{
   VNCByteMap_SetAtBlock(map->bytes, col, row, static_cast<uint8_t>(map->current - map->base));
}

void VNCAgeMap_GetBitmaskOlder(const VNCAgeMap *map, VNCBitmask *mask, double seconds)
{
   int64_t threshold = map->current - static_cast<int64_t>(seconds * 10) - map->base;
   threshold = std::max<int64_t>(threshold, 0);
   if (threshold > 255) {
      NOT_REACHED();
   }
   VNCByteMap_GetBitmaskLessThan(map->bytes, static_cast<uint8_t>(threshold), mask);
}

uint8_t VNCAgeMap_GetBlockAge(const VNCAgeMap *map, uint32_t col, uint32_t row)
{
   int64_t age = map->current - map->base - VNCByteMap_GetAtBlock(map->bytes, col, row);
   return static_cast<uint8_t>(std::clamp<int64_t>(age, 0, kMaxAge));
}

void VNCAgeMap_PrintAgeMap(const VNCAgeMap *map)
{
   Warning("\nAgeMap - HEAD");
   for (uint32_t r = 0; r < map->rows; r++) {
      void *line = Log_BufBegin();
      Log_BufAppend(line, "AgeMap - ");
      for (uint32_t c = 0; c < map->cols; c++) {
         Log_BufAppend(line, "%3u ", static_cast<unsigned>(VNCAgeMap_GetBlockAge(map, c, r)));
      }
      Log_BufEndLevel(line, VLK_LOG_WARNING);
   }
   Warning("AgeMap - TAIL");
}

} // extern "C"
