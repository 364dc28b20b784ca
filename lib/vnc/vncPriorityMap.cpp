// Priority maps: per-block expiry times in one byte over a moving base.

#include "vncPriorityMap.h"

#include "log.h"
#include "util.h"

#include <algorithm>

namespace {

int64_t micros(double seconds)
{
   return static_cast<int64_t>(seconds * 1000000);
}

// Moves every byte by delta units, saturating.
void shiftBytes(VNCByteMap *bytes, int64_t delta)
{
   if (delta > 0) {
      VNCByteMap_SubtractWithSaturation(bytes, static_cast<uint8_t>(std::min<int64_t>(delta, 255)));
   } else if (delta < 0) {
      VNCByteMap_AddWithSaturation(bytes, static_cast<uint8_t>(std::min<int64_t>(-delta, 255)));
   }
}

uint8_t expiryByte(const VNCPriorityMap *map, uint32_t k)
{
   uint64_t units = (map->current + map->delays[k] - map->base) >> map->unitShift;
   return static_cast<uint8_t>(std::min<uint64_t>(units, 255));
}

} // namespace

extern "C" {

VNCPriorityMap *VNCPriorityMap_Create(uint32_t width, uint32_t height, const double *delays,
                                      uint32_t delayCount, uint32_t y, VNCBitmask *parentMask,
                                      double startTime, VNCByteMap *parentByteMap)
{
   auto *map = static_cast<VNCPriorityMap *>(UtilSafeCalloc0(1, sizeof(VNCPriorityMap)));
   if (parentMask != nullptr) {
      map->scheduled = VNCBitmask_CreateSlice(parentMask, y, height);
      map->expiry = VNCByteMap_CreateSlice(parentByteMap, y, height);
   } else {
      map->scheduled = VNCBitmask_Create(width, height, 16);
      map->expiry = VNCByteMap_Create(width, height);
   }
   map->cols = map->expiry->cols;
   map->rows = map->expiry->rows;
   map->delayCount = delayCount;
   map->delays = static_cast<uint64_t *>(UtilSafeCalloc0(delayCount == 0 ? 1 : delayCount, 8));
   for (uint32_t i = 0; i < delayCount; i++) {
      map->delays[i] = static_cast<uint64_t>(std::max<int64_t>(micros(delays[i]), 0));
      map->maxDelay = std::max(map->maxDelay, map->delays[i]);
   }
   map->current = map->base = static_cast<uint64_t>(std::max<int64_t>(micros(startTime), 0));
   uint64_t twice = 2 * map->maxDelay;
   if (twice > 255) {
      map->unitShift = static_cast<uint64_t>(63 - __builtin_clzll(twice >> 8)) + 1;
   }
   return map;
}

void VNCPriorityMap_Destroy(VNCPriorityMap *map, double referenceTime)
{
   if (map == nullptr) {
      return;
   }
   int64_t b = (micros(referenceTime) - static_cast<int64_t>(map->base)) >>
               static_cast<int64_t>(map->unitShift);
   shiftBytes(map->expiry, b);
   VNCByteMap_Destroy(map->expiry);
   VNCBitmask_Destroy(map->scheduled);
   free(map->delays);
   free(map);
}

void VNCPriorityMap_SetTime(VNCPriorityMap *map, double seconds)
{
   map->current = std::max<uint64_t>(map->current,
                                     static_cast<uint64_t>(std::max<int64_t>(micros(seconds), 0)));
   uint64_t span = map->current + map->maxDelay - map->base;
   if ((span >> map->unitShift) <= 255) {
      return;
   }
   uint64_t a = (span - (uint64_t{128} << map->unitShift)) >> map->unitShift;
   if (a != 0) {
      shiftBytes(map->expiry, static_cast<int64_t>(std::min<uint64_t>(a, 255)));
      map->base += a << map->unitShift;
   }
}

void VNCPriorityMap_SetBlockDelayIndex(VNCPriorityMap *map, uint32_t col, uint32_t row, uint32_t k)
{
   VNCByteMap_SetAtBlock(map->expiry, col, row, expiryByte(map, k));
   VNCBitmask_SetBlock(map->scheduled, col, row);
}

void VNCPriorityMap_SetMaskedDelayIndex(VNCPriorityMap *map, const VNCBitmask *mask, uint32_t k)
{
   VNCByteMap_SetMasked(map->expiry, mask, expiryByte(map, k));
   VNCBitmask_Union(map->scheduled, mask);
}

void VNCPriorityMap_InvalidateMask(VNCPriorityMap *map, const VNCBitmask *mask)
{
   VNCBitmask_Subtract(map->scheduled, mask);
}

void VNCPriorityMap_GetExpiredBitmask(const VNCPriorityMap *map, VNCBitmask *mask, double margin)
{
   int64_t half = map->unitShift == 0 ? 0 : int64_t{1} << (map->unitShift - 1);
   int64_t x = (static_cast<int64_t>(map->current - map->base) - micros(margin) + half) >>
               static_cast<int64_t>(map->unitShift);
   if (x > 254) {
      VNCBitmask_Copy(mask, map->scheduled);
   } else if (x < 0) {
      VNCBitmask_Clear(mask);
   } else {
      VNCByteMap_GetBitmaskGreaterThan(map->expiry, static_cast<uint8_t>(x), mask);
      VNCBitmask_Invert(mask);
      VNCBitmask_Intersect(mask, map->scheduled);
   }
}

bool VNCPriorityMap_FindNextExpirationTime(const VNCPriorityMap *map, double *seconds)
{
   if (VNCBitmask_IsEmpty(map->scheduled)) {
      return false;
   }
   uint64_t first = VNCByteMap_FindMaskedMinimum(map->expiry, map->scheduled);
   *seconds = static_cast<double>(map->base + (first << map->unitShift)) / 1000000;
   return true;
}

void VNCPriorityMap_PrintPriorityMap(const VNCPriorityMap *map)
{
   Warning("\nPriorityMap - HEAD");
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   int32_t n;
   while (VNCBitmask_IterateBlockIndexSpan(map->scheduled, &cursor, &col, &row, &n)) {
      void *line = Log_BufBegin();
      Log_BufAppend(line, "PriorityMap - %d,%d: ", col, row);
      for (int32_t i = 0; i < n; i++) {
         uint64_t at = map->base + (uint64_t{VNCByteMap_GetAtBlock(map->expiry, col + i, row)}
                                    << map->unitShift);
         Log_BufAppend(line, "%.1f ",
                       (static_cast<double>(at) - static_cast<double>(map->current)) / 1000);
      }
      Log_BufEndLevel(line, VLK_LOG_WARNING);
   }
   Warning("PriorityMap - TAIL");
}

} // extern "C"
