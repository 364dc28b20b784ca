/*
 * VNCHeatMap: one temperature byte per 16 x 16 block. Changed blocks are heated by a fixed step,
 * all blocks cool by a fixed factor per frame, and thresholds give bitmasks of hot (often
 * changing) or cold (settled) blocks. Masks are 16-pixel bitmasks of the same area. No lock.
 */
#pragma once

#include "vncBitmask.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCHeatMap {
   uint32_t width;
   uint32_t height;
   uint32_t blockCols;
   uint32_t blockRows;
   uint32_t coolFactor; /* 249: t becomes (t * 249) >> 8 */
   uint32_t heatStep;   /* 25 */
   uint8_t *temperatures;
} VNCHeatMap;

/* A new map, every block at 0. */
VLK_EXPORT VNCHeatMap *VNCHeatMap_Create(uint32_t width, uint32_t height);
/* Frees the map; null is ignored. */
VLK_EXPORT void VNCHeatMap_Destroy(VNCHeatMap *map);
/* Every temperature to 0. */
VLK_EXPORT void VNCHeatMap_Reset(VNCHeatMap *map);
/* The blocks of mask get min(255, t + heatStep). */
VLK_EXPORT void VNCHeatMap_HeatMask(VNCHeatMap *map, const VNCBitmask *mask);
/* Every block (or the blocks of mask) cools: t = (t * coolFactor) >> 8. */
VLK_EXPORT void VNCHeatMap_CoolAll(VNCHeatMap *map);
VLK_EXPORT void VNCHeatMap_CoolMask(VNCHeatMap *map, const VNCBitmask *mask);
/*
 * Sets in mask (without clearing it) the blocks with t >= trunc(level * 255), or with
 * t < trunc(level * 255) for Colder.
 */
VLK_EXPORT void VNCHeatMap_GetBitmaskHotter(const VNCHeatMap *map, VNCBitmask *mask, double level);
VLK_EXPORT void VNCHeatMap_GetBitmaskColder(const VNCHeatMap *map, VNCBitmask *mask, double level);

VLK_EXTERN_C_END
