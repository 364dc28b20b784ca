/*
 * VNCTextMap: per 16 x 16 block of a screen of 32-bit pixels (blue, green, red, ignored), the
 * measurements that stay valid until the block is invalidated. So far it keeps the weak hash of
 * each block that the update cache compares: max(range, 30) of the block's grey samples
 * (g = B + ((R - B) >> 1), grey = g + ((G - g) >> 1); columns and rows beyond the screen count
 * as 0), and 30 for a uniform block or one never measured. The text classification is not built
 * yet. No lock: one thread at a time.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCBitmask VNCBitmask;
typedef struct VNCTextMap VNCTextMap;

/* A map of a width x height screen; every block invalid-free and hashed 30. */
VLK_EXPORT VNCTextMap *VNCTextMap_Create(uint32_t width, uint32_t height);
/* Null is ignored. */
VLK_EXPORT void VNCTextMap_Destroy(VNCTextMap *map);
/* The masked blocks are measured again at their next validation. */
VLK_EXPORT void VNCTextMap_InvalidateRegion(VNCTextMap *map, const VNCBitmask *mask);
/*
 * Measures the blocks of mask that are invalid on the frame, then gives the hash plane: the hash
 * of block (c, r) is (*plane)[r * *planeStride + c].
 */
VLK_EXPORT void VNCTextMap_ValidateWeakHashRegion(VNCTextMap *map, const uint8_t *pixels,
                                                  int32_t stride, const VNCBitmask *mask,
                                                  const uint8_t **plane, uint32_t *planeStride);
/* The hashes of the blocks of mask, one byte each, in span order (rows, then runs). */
VLK_EXPORT void VNCTextMap_GatherWeakHashes(const VNCTextMap *map, const VNCBitmask *mask,
                                            uint8_t *out);

VLK_EXTERN_C_END
