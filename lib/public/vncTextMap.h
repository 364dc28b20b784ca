/*
 * VNCTextMap: which 16x16 blocks of a screen hold text, measured on the 32-bit framebuffer (byte 0
 * blue, 1 green, 2 red) for the encoders other than the Flarn codec, and the per-block weak hashes
 * (floored grey-level ranges) that the classification leaves behind for the update cache.
 *
 * Blocks are measured only when they were invalidated since their last measurement. The grey value
 * of a pixel is the Y of the Flarn codec's colour transform; columns beyond the right edge and rows
 * beyond the bottom edge of the screen count as 0. Allocation failure stops the process. No lock.
 */
#pragma once

#include "vncBitmask.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCTextMap VNCTextMap;

VLK_EXPORT VNCTextMap *VNCTextMap_Create(uint32_t width, uint32_t height);
/* Null is ignored. */
VLK_EXPORT void VNCTextMap_Destroy(VNCTextMap *map);
/* Marks the blocks of mask (16-pixel blocks over the screen) for measuring. */
VLK_EXPORT void VNCTextMap_InvalidateRegion(VNCTextMap *map, const VNCBitmask *mask);
/* Measures and classifies the blocks of mask that were invalidated (pixels: the screen's frame). */
VLK_EXPORT void VNCTextMap_ClassifyRegion(VNCTextMap *map, const uint8_t *pixels, int32_t stride,
                                          const VNCBitmask *mask);
/* The text blocks; owned by the map. */
VLK_EXPORT const VNCBitmask *VNCTextMap_GetTextBitmask(const VNCTextMap *map);
/*
 * Appends to out one byte per block of mask, in span order (rows top to bottom, runs left to
 * right): the block's weak hash. out must hold the mask's population.
 */
VLK_EXPORT void VNCTextMap_GatherWeakHashes(const VNCTextMap *map, const VNCBitmask *mask,
                                            uint8_t *out);
/*
 * VNCTextMap_ClassifyRegion on mask, then the weak-hash plane: the hash of block (c, r) is
 * (*plane)[r x *planeStride + c].
 */
VLK_EXPORT void VNCTextMap_ValidateWeakHashRegion(VNCTextMap *map, const uint8_t *pixels,
                                                  int32_t stride, const VNCBitmask *mask,
                                                  const uint8_t **plane, uint32_t *planeStride);

VLK_EXTERN_C_END
