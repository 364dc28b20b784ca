/*
 * VNCProbabilityMap: per 16 x 16 block, an exponentially decaying estimate (0 to 255) of the
 * chance that the block changes in the next frame. Rows hold pitch bytes (the columns rounded up
 * to 32, the bytes beyond the columns staying 0), so that a row lines up with a bitmask row. The
 * update model (4, 8, 16 or 32) sets decay and raise:
 *   4: p - (p >> 2) - 19, + 68    8: p - (p >> 3) - 5, + 32
 *   16: p - (p >> 4) - 2, + 16    32: p - (p >> 5) - 1, + 8   (saturating)
 * Masks are 16-pixel bitmasks of the same area or slice. No lock: slices with different rows may
 * be updated by different threads.
 */
#pragma once

#include "vncBitmask.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCProbabilityMap {
   uint32_t cols;
   uint32_t pitch; /* cols rounded up to a multiple of 32 */
   uint32_t rows;
   uint32_t totalBytes; /* pitch * rows */
   uint32_t model;
   uint8_t *bytes;
} VNCProbabilityMap;

/* A new map with every block at start * 255 (start from 0 to 1). */
VLK_EXPORT VNCProbabilityMap *VNCProbabilityMap_Create(uint32_t width, uint32_t height,
                                                       uint32_t model, double start);
/* A view of the block rows from y / 16 on, ceil(h / 16) rows, sharing the bytes. */
VLK_EXPORT VNCProbabilityMap *VNCProbabilityMap_CreateSlice(const VNCProbabilityMap *map,
                                                            uint32_t y, uint32_t h);
/* Frees the map (a slice only its header); null is ignored. */
VLK_EXPORT void VNCProbabilityMap_Destroy(VNCProbabilityMap *map);
/* Decays every block, then raises the blocks set in hits; an unknown model stops the process. */
VLK_EXPORT void VNCProbabilityMap_UpdateAll(VNCProbabilityMap *map, const VNCBitmask *hits);
/* Decays only the blocks set in decayMask, then raises the blocks set in hits. */
VLK_EXPORT void VNCProbabilityMap_UpdateMasked(VNCProbabilityMap *map, const VNCBitmask *hits,
                                               const VNCBitmask *decayMask);
/* Writes mask from the blocks above threshold * 255 (at most that for LessEqual). */
VLK_EXPORT void VNCProbabilityMap_GetBitmaskGreater(const VNCProbabilityMap *map, VNCBitmask *mask,
                                                    double threshold);
VLK_EXPORT void VNCProbabilityMap_GetBitmaskLessEqual(const VNCProbabilityMap *map,
                                                      VNCBitmask *mask, double threshold);

VLK_EXTERN_C_END
