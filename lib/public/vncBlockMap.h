/*
 * Block value maps: one 8-, 16- or 64-bit value per 16 x 16 block of a screen (VNCByteMap,
 * VNCWordMap, VNCUint64Map), row by row, cols values per row; block (col, row) is the value at
 * dense index col + row * cols. Values start at zero. Bitmasks given to a map are 16-pixel
 * VNCBitmasks over the same area (or the matching slice); their runs select values. A slice is a
 * header over block rows of another map, which must outlive it. No locks: slices of one map may
 * be used by different threads when their rows differ.
 */
#pragma once

#include "vncBitmask.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCByteMap {
   uint32_t cols; /* ceil(width / 16) */
   uint32_t rows; /* ceil(height / 16) */
   uint8_t *values;
} VNCByteMap;

typedef struct VNCWordMap {
   uint32_t cols;
   uint32_t rows;
   uint16_t *values;
} VNCWordMap;

typedef struct VNCUint64Map {
   uint32_t cols;
   uint32_t rows;
   uint64_t *values;
} VNCUint64Map;

/*
 * The operations of each map: Create (zeroed, for a pixel area), CreateCopy, CreateSlice (block
 * rows from y / 16 on, ceil(h / 16) rows), Destroy (null ignored; a slice frees only its header),
 * Clear, CopyMasked (dst takes src's values of the blocks set in mask), SetMasked, the getters and
 * setters by pixel, block and dense index, and Print (through Warning, framed by "- HEAD" and
 * "- TAIL" lines).
 */
#define VNC_BLOCK_MAP_DECLARE(Map, T)                                                              \
   VLK_EXPORT Map *Map##_Create(uint32_t width, uint32_t height);                                  \
   VLK_EXPORT Map *Map##_CreateCopy(const Map *map);                                               \
   VLK_EXPORT Map *Map##_CreateSlice(const Map *map, uint32_t y, uint32_t h);                      \
   VLK_EXPORT void Map##_Destroy(Map *map);                                                        \
   VLK_EXPORT void Map##_Clear(Map *map);                                                          \
   VLK_EXPORT void Map##_CopyMasked(Map *dst, const VNCBitmask *mask, const Map *src);             \
   VLK_EXPORT void Map##_SetMasked(Map *map, const VNCBitmask *mask, T value);                     \
   VLK_EXPORT T Map##_GetAtPixel(const Map *map, uint32_t x, uint32_t y);                          \
   VLK_EXPORT void Map##_SetAtPixel(Map *map, uint32_t x, uint32_t y, T value);                    \
   VLK_EXPORT T Map##_GetAtBlock(const Map *map, uint32_t col, uint32_t row);                      \
   VLK_EXPORT void Map##_SetAtBlock(Map *map, uint32_t col, uint32_t row, T value);                \
   VLK_EXPORT T Map##_GetAtIndex(const Map *map, uint32_t index);                                  \
   VLK_EXPORT void Map##_SetAtIndex(Map *map, uint32_t index, T value);                            \
   VLK_EXPORT void Map##_Print(const Map *map);

VNC_BLOCK_MAP_DECLARE(VNCByteMap, uint8_t)
VNC_BLOCK_MAP_DECLARE(VNCWordMap, uint16_t)
VNC_BLOCK_MAP_DECLARE(VNCUint64Map, uint64_t)

/* Clears mask and sets the blocks whose value is above v. */
VLK_EXPORT void VNCByteMap_GetBitmaskGreaterThan(const VNCByteMap *map, uint8_t v,
                                                 VNCBitmask *mask);
/* Clears mask and sets the blocks whose value is below v. */
VLK_EXPORT void VNCByteMap_GetBitmaskLessThan(const VNCByteMap *map, uint8_t v, VNCBitmask *mask);
/* Raises every masked value below v to v. */
VLK_EXPORT void VNCByteMap_ApplyMaskedFloor(VNCByteMap *map, const VNCBitmask *mask, uint8_t v);
/* Raises every masked value below v to v and leaves in mask exactly the blocks raised. */
VLK_EXPORT void VNCByteMap_RefineAndApplyMaskedFloor(VNCByteMap *map, VNCBitmask *mask, uint8_t v);
/* The smallest masked value (stopping early at 0); 255 when nothing is masked. */
VLK_EXPORT uint8_t VNCByteMap_FindMaskedMinimum(const VNCByteMap *map, const VNCBitmask *mask);
/* Every value minus (plus) v, saturating at 0 (255). */
VLK_EXPORT void VNCByteMap_SubtractWithSaturation(VNCByteMap *map, uint8_t v);
VLK_EXPORT void VNCByteMap_AddWithSaturation(VNCByteMap *map, uint8_t v);
/* Every value shifted right (left) by s bits; s of 8 or more gives 0. */
VLK_EXPORT void VNCByteMap_LogicalShiftRight(VNCByteMap *map, uint32_t s);
VLK_EXPORT void VNCByteMap_ShiftLeft(VNCByteMap *map, uint32_t s);
/* Address of the first value of a block row. */
VLK_EXPORT uint8_t *VNCByteMap_GetSpanPointer(VNCByteMap *map, uint32_t row);

/* n values from a dense index copied out to, or in from, a caller's buffer. */
VLK_EXPORT void VNCUint64Map_GetSpan(const VNCUint64Map *map, uint32_t index, uint32_t n,
                                     uint64_t *buffer);
VLK_EXPORT void VNCUint64Map_SetSpan(VNCUint64Map *map, uint32_t index, uint32_t n,
                                     const uint64_t *buffer);

VLK_EXTERN_C_END
