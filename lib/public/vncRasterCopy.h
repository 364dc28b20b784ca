/*
 * Masked and rotated raster copies: move the changed 16x16 blocks of a framebuffer into another
 * buffer, optionally comparing them first (blocks that did not really change drop out of the change
 * mask), optionally repairing unchanged blocks of the destination from a reference buffer, and
 * optionally rotating the source by quarter turns.
 *
 * Masks are 32-bit words, maskPitch bytes per block row; block (c, r) is bit c mod 32 of word c /
 * 32 of row r (bit c mod 8 of byte c / 8 read as bytes). The repair mask has the same layout with
 * its own pitch. Buffers point at pixel (0, 0) and have row strides in bytes; the rectangle (x, y,
 * width, height) selects the pixels, blocks at its edges being clipped to it. Comparisons of 32-bit
 * pixels look at their low 24 bits only; other pixel sizes compare every byte.
 *
 * Per block of the rectangle, with M its change bit and R its repair bit (0 without a repair mask):
 *   M = 0, R = 1: the block is copied from cmp to dst; not counted.
 *   M = 0, R = 0: nothing.
 *   M = 1 without compare: copied from src to dst; counted.
 *   M = 1 with compare: rows (pixels when rotated) are compared in order between src and cmp;
 *     before the first difference a row is copied to dst only when R = 1, from the first difference
 *     on everything is copied. A block with a difference is counted and keeps M; else M is cleared.
 * Every copy returns the number of blocks counted and updates the change mask in place.
 *
 * Rotation r (0 to 3 quarter turns) reads the source pixel of (x, y) at VNCRaster_RotatePoint(x, y)
 * over the full area W x H; the rotated copies with r != 0 ignore x, y, bitsPerPixel and
 * streamingLoads and work on 32-bit pixels from (0, 0). Any other rotation stops the process.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Copies the changed blocks from src to dst. */
VLK_EXPORT int VNCRaster_CopyMasked(uint32_t *mask, uint32_t maskPitch, uint8_t *dst,
                                    int32_t dstStride, const uint8_t *src, int32_t srcStride,
                                    int32_t x, int32_t y, int32_t width, int32_t height,
                                    int32_t bitsPerPixel, bool streamingLoads);
/* Compares the changed blocks of src with dst first (cmp = dst). */
VLK_EXPORT int VNCRaster_CompareCopyMasked(uint32_t *mask, uint32_t maskPitch, uint8_t *dst,
                                           int32_t dstStride, const uint8_t *src, int32_t srcStride,
                                           int32_t x, int32_t y, int32_t width, int32_t height,
                                           int32_t bitsPerPixel, bool streamingLoads);
/* Copies changed blocks from src and repairs the repair mask's other blocks from cmp. */
VLK_EXPORT int VNCRaster_RepairAndCopy(uint32_t *mask, uint32_t maskPitch,
                                       const uint32_t *repairMask, uint32_t repairPitch,
                                       uint8_t *dst, int32_t dstStride, const uint8_t *src,
                                       int32_t srcStride, const uint8_t *cmp, int32_t cmpStride,
                                       int32_t x, int32_t y, int32_t width, int32_t height,
                                       int32_t bitsPerPixel, bool streamingLoads);
/* VNCRaster_RepairAndCopy comparing changed blocks of src with cmp first. */
VLK_EXPORT int VNCRaster_RepairAndCompareCopy(uint32_t *mask, uint32_t maskPitch,
                                              const uint32_t *repairMask, uint32_t repairPitch,
                                              uint8_t *dst, int32_t dstStride, const uint8_t *src,
                                              int32_t srcStride, const uint8_t *cmp,
                                              int32_t cmpStride, int32_t x, int32_t y,
                                              int32_t width, int32_t height, int32_t bitsPerPixel,
                                              bool streamingLoads);

/* The four copies above reading a source rotated by rotation quarter turns. */
VLK_EXPORT int VNCRaster_RotateCopyMasked(uint32_t *mask, uint32_t maskPitch, uint8_t *dst,
                                          int32_t dstStride, const uint8_t *src, int32_t srcStride,
                                          int32_t x, int32_t y, int32_t width, int32_t height,
                                          int32_t bitsPerPixel, bool streamingLoads,
                                          int32_t rotation);
VLK_EXPORT int VNCRaster_RotateCompareCopyMasked(uint32_t *mask, uint32_t maskPitch, uint8_t *dst,
                                                 int32_t dstStride, const uint8_t *src,
                                                 int32_t srcStride, int32_t x, int32_t y,
                                                 int32_t width, int32_t height,
                                                 int32_t bitsPerPixel, bool streamingLoads,
                                                 int32_t rotation);
VLK_EXPORT int VNCRaster_RotateRepairAndCopy(uint32_t *mask, uint32_t maskPitch,
                                             const uint32_t *repairMask, uint32_t repairPitch,
                                             uint8_t *dst, int32_t dstStride, const uint8_t *src,
                                             int32_t srcStride, const uint8_t *cmp,
                                             int32_t cmpStride, int32_t x, int32_t y, int32_t width,
                                             int32_t height, int32_t bitsPerPixel,
                                             bool streamingLoads, int32_t rotation);
VLK_EXPORT int VNCRaster_RotateRepairAndCompareCopy(
    uint32_t *mask, uint32_t maskPitch, const uint32_t *repairMask, uint32_t repairPitch,
    uint8_t *dst, int32_t dstStride, const uint8_t *src, int32_t srcStride, const uint8_t *cmp,
    int32_t cmpStride, int32_t x, int32_t y, int32_t width, int32_t height, int32_t bitsPerPixel,
    bool streamingLoads, int32_t rotation);

/*
 * Sets the bits of every 16-pixel block touched by the rectangle (block columns x / 16 to
 * (x + width + 15) / 16 - 1, rows likewise), byte-wise; a zero width or height sets nothing.
 */
VLK_EXPORT void VNCRaster_SetMaskXYWH(uint8_t *maskBytes, uint32_t maskPitch, int32_t x, int32_t y,
                                      int32_t width, int32_t height);
/*
 * Maps a rectangle of rotated screen coordinates into the frame by the rotation (1: (frameWidth -
 * y - h, x, h, w); 2: (frameWidth - x - w, frameHeight - y - h, w, h); 3: (y, frameHeight - x - w,
 * h, w)) and sets it with VNCRaster_SetMaskXYWH, logging the mapped rectangle as a warning.
 */
VLK_EXPORT void VNCRaster_RotateSetMaskXYWH(uint32_t *mask, uint32_t maskPitch, int32_t x,
                                            int32_t y, int32_t w, int32_t h, int32_t frameWidth,
                                            int32_t frameHeight, int32_t rotation);
/* words[i] |= otherWords[i] for i < count. */
VLK_EXPORT void VNCRaster_MaskUnion(uint32_t *words, const uint32_t *otherWords, uint32_t count);
/*
 * Copies height rows of width 32-bit pixels, 64 bytes at a time; streamingStores writes them with
 * non-temporal stores (dst 16-byte aligned), and with both flags they are also read with streaming
 * loads.
 */
VLK_EXPORT void VNCRaster_FullscreenCopy(uint8_t *dst, int32_t dstStride, const uint8_t *src,
                                         int32_t srcStride, int32_t width, int32_t height,
                                         int32_t ignored, bool streamingLoads,
                                         bool streamingStores);
/*
 * The source position of (x, y) over an area W x H rotated by rotation quarter turns: 0 -> (x, y);
 * 1 -> (H - 1 - y, x); 2 -> (W - 1 - x, H - 1 - y); 3 -> (y, W - 1 - x).
 */
VLK_EXPORT void VNCRaster_RotatePoint(int32_t x, int32_t y, int32_t *outX, int32_t *outY,
                                      int32_t width, int32_t height, int32_t rotation);

VLK_EXTERN_C_END
