/*
 * VNCAgeMap: per 16 x 16 block, the time of its last touch in tenths of a second, one byte per
 * block relative to a base time that moves with the clock. Blocks untouched for longer than the
 * byte can tell read as at least 5 seconds old. No lock.
 */
#pragma once

#include "vncBlockMap.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCAgeMap {
   uint32_t width;
   uint32_t height;
   uint32_t cols;
   uint32_t rows;
   VNCByteMap *bytes; /* last touch - base */
   int64_t current;   /* tenths of a second */
   int64_t base;
} VNCAgeMap;

/* A new map; times 0. */
VLK_EXPORT VNCAgeMap *VNCAgeMap_Create(uint32_t width, uint32_t height);
/* Frees the map; null is ignored. */
VLK_EXPORT void VNCAgeMap_Destroy(VNCAgeMap *map);
/* The current time in seconds (kept in tenths); the base follows when the bytes would overflow. */
VLK_EXPORT void VNCAgeMap_SetTime(VNCAgeMap *map, double seconds);
/* Stamps the masked blocks (or one block) with the current time. */
VLK_EXPORT void VNCAgeMap_TouchBitmask(VNCAgeMap *map, const VNCBitmask *mask);
VLK_EXPORT void VNCAgeMap_TouchBlock(VNCAgeMap *map, uint32_t col, uint32_t row);
/*
 * Sets mask to the blocks last touched before now - seconds. A negative age (beyond what the map
 * can hold) stops the process.
 */
VLK_EXPORT void VNCAgeMap_GetBitmaskOlder(const VNCAgeMap *map, VNCBitmask *mask, double seconds);
/* Age of a block in tenths of a second, at most 50. */
VLK_EXPORT uint8_t VNCAgeMap_GetBlockAge(const VNCAgeMap *map, uint32_t col, uint32_t row);
/* Writes the ages (capped at 50) to the log, one line per block row. */
VLK_EXPORT void VNCAgeMap_PrintAgeMap(const VNCAgeMap *map);

VLK_EXTERN_C_END
