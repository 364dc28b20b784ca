/*
 * The block text classifier shared by the text maps of the encoders (VNCTextMap on 32-bit
 * framebuffers, the Flarn codec's text map on its first plane): one 16x16 block of 8-bit grey
 * samples is measured into a range, a floored range and two texture shares, and a block is text
 * when its neighbourhood is sharp and flat at once.
 *
 * The per-block planes are bordered: entry (c, r) of a plane of mapStride = blockCols + 1 entries
 * per row lies at 1 + (r + 1) x mapStride + c, so every block has its eight neighbours inside the
 * plane. Floor-range planes start at 30 everywhere, metrics planes at 0 (flat share << 8 | sharp
 * share, each 0..225); the border keeps its start value.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

#define VNC_TEXT_FLOOR_RANGE_START 30
#define VNC_TEXT_FLAT_METRICS 0xE100u

/* Where a block's strongest 2x2 corner lies (block-relative) and the four samples there. */
typedef struct VNCTextFeaturePoint {
   uint32_t x;
   uint32_t y;
   /* (samples (x, y), (x + 1, y)) << 16 | (samples (x, y + 1), (x + 1, y + 1)), little-endian. */
   uint32_t key;
} VNCTextFeaturePoint;

/* Entries of a bordered per-block plane for blockCols x blockRows blocks. */
VLK_EXPORT uint32_t VNCTextClassify_PlaneEntries(uint32_t blockCols, uint32_t blockRows);
/* Offset of block (c, r) in a bordered plane. */
VLK_EXPORT uint32_t VNCTextClassify_PlaneIndex(uint32_t mapStride, uint32_t c, uint32_t r);

/*
 * Measures the block at samples (rows of stride bytes): stores max(range, 30) (30 for a uniform
 * block) at floorRange, the metrics word at metrics, and, when feature is not null, the block's
 * feature point. floorRange and metrics point at the block's entries of bordered planes of
 * mapStride entries per row. Returns the raw range (maximum - minimum).
 */
VLK_EXPORT uint32_t VNCTextClassify_MeasureBlock(const uint8_t *samples, int32_t stride,
                                                 uint8_t *floorRange, uint16_t *metrics,
                                                 uint32_t mapStride, VNCTextFeaturePoint *feature);

/* The text decision for the block whose entries are floorRange and metrics (bordered planes). */
VLK_EXPORT bool VNCTextClassify_IsText(const uint8_t *floorRange, const uint16_t *metrics,
                                       uint32_t mapStride);

/* The strength of a 2x2 key: | |byte 3 - byte 0| - |byte 2 - byte 1| |. */
VLK_EXPORT uint32_t VNCTextClassify_KeyStrength(uint32_t key);

VLK_EXTERN_C_END
