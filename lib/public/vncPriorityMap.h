/*
 * VNCPriorityMap: per 16 x 16 block, whether it is scheduled and when it expires: one byte per
 * block in units of 2^unitShift microseconds after a base time that moves with the clock, the
 * unit chosen so that twice the longest delay fits a byte. A map may be a band of a parent's mask
 * and byte map, which then keep one time base. No lock.
 */
#pragma once

#include "vncBlockMap.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCPriorityMap {
   uint32_t cols;
   uint32_t rows;
   VNCBitmask *scheduled;
   VNCByteMap *expiry;
   uint64_t current; /* microseconds */
   uint64_t base;
   uint64_t unitShift;
   uint64_t *delays; /* microseconds */
   uint32_t delayCount;
   uint64_t maxDelay;
} VNCPriorityMap;

/*
 * A new map for a pixel area with the given delays (seconds). With a parent mask the scheduled
 * mask and byte map are bands (rows from y, height pixels) of parentMask and parentByteMap.
 */
VLK_EXPORT VNCPriorityMap *VNCPriorityMap_Create(uint32_t width, uint32_t height,
                                                 const double *delays, uint32_t delayCount,
                                                 uint32_t y, VNCBitmask *parentMask,
                                                 double startTime, VNCByteMap *parentByteMap);
/* Re-expresses the bytes relative to referenceTime (seconds), then frees the map; null ignored. */
VLK_EXPORT void VNCPriorityMap_Destroy(VNCPriorityMap *map, double referenceTime);
/* Advances the current time (never backwards), moving the base when the bytes would overflow. */
VLK_EXPORT void VNCPriorityMap_SetTime(VNCPriorityMap *map, double seconds);
/* Schedules one block, or every masked block, to expire delay k from now. */
VLK_EXPORT void VNCPriorityMap_SetBlockDelayIndex(VNCPriorityMap *map, uint32_t col, uint32_t row,
                                                  uint32_t k);
VLK_EXPORT void VNCPriorityMap_SetMaskedDelayIndex(VNCPriorityMap *map, const VNCBitmask *mask,
                                                   uint32_t k);
/* Unschedules the masked blocks. */
VLK_EXPORT void VNCPriorityMap_InvalidateMask(VNCPriorityMap *map, const VNCBitmask *mask);
/* Sets mask to the scheduled blocks expiring at or before now - margin (seconds). */
VLK_EXPORT void VNCPriorityMap_GetExpiredBitmask(const VNCPriorityMap *map, VNCBitmask *mask,
                                                 double margin);
/* The earliest expiry in seconds; false (nothing written) when nothing is scheduled. */
VLK_EXPORT bool VNCPriorityMap_FindNextExpirationTime(const VNCPriorityMap *map, double *seconds);
/* Writes the times to expiry of the scheduled blocks to the log. */
VLK_EXPORT void VNCPriorityMap_PrintPriorityMap(const VNCPriorityMap *map);

VLK_EXTERN_C_END
