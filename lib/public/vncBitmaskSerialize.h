/*
 * The wire form of block sets in update-cache rectangles: one bit, the value of the first block,
 * then the lengths of the alternating runs as Elias gamma codes (floor(log2 L) zero bits, then L
 * in binary), zero-padded to a byte. The runs cover the blocks exactly: bits 0 .. n - 1 of a dense
 * bit string (bit j is bit j mod 32 of word j / 32), or the blocks of a bitmask touched by a pixel
 * rectangle, row by row, runs continuing from one row into the next.
 *
 * Writers need a buffer of the size bound, which includes the 8 bytes the bit writer may store
 * beyond its position. Readers never read beyond length (missing bits read as zero) and accept
 * codes of at most 28 leading zeros.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCBitmask VNCBitmask;

/* ((3 x n + 1) >> 4) + 9 bytes: enough for the form of any n blocks. */
VLK_EXPORT uint32_t VNCBitmask_GetSerializedMaskSizeBound(uint32_t n);
/* The bound for the cols x rows blocks of bm. */
VLK_EXPORT uint32_t VNCBitmask_GetSerializedSizeBound(const VNCBitmask *bm);

/* Writes the form of the n-bit dense string; returns the bytes written. */
VLK_EXPORT uint32_t VNCBitmask_SerializeMask(const uint32_t *words, uint32_t n, uint8_t *out,
                                             uint32_t outSize);
/*
 * Clears ceil(n / 8) bytes of words, then sets the bits of the runs of value 1 until n bits are
 * covered (a longer last run is cut; data that end early end the decoding). Returns the bytes
 * consumed.
 */
VLK_EXPORT uint32_t VNCBitmask_DeserializeMask(uint32_t *words, uint32_t n, const uint8_t *data,
                                               uint32_t length);

/* Writes the form of the blocks of bm touched by the pixel rectangle, clipped to its area. */
VLK_EXPORT uint32_t VNCBitmask_SerializeXYWH(const VNCBitmask *bm, int32_t x, int32_t y,
                                             int32_t w, int32_t h, uint8_t *out,
                                             uint32_t outSize);
VLK_EXPORT uint32_t VNCBitmask_Serialize(const VNCBitmask *bm, uint8_t *out, uint32_t outSize);
/*
 * Clears the blocks touched by the rectangle, then sets the blocks of the runs of value 1.
 * Returns the bytes consumed, or 4294967295 when the last run reaches beyond the rectangle's
 * last block (the blocks decoded so far stay set).
 */
VLK_EXPORT uint32_t VNCBitmask_DeserializeXYWH(VNCBitmask *bm, int32_t x, int32_t y, int32_t w,
                                               int32_t h, const uint8_t *data, uint32_t length);
VLK_EXPORT uint32_t VNCBitmask_Deserialize(VNCBitmask *bm, const uint8_t *data, uint32_t length);

VLK_EXTERN_C_END
