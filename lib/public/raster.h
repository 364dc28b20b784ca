/*
 * Raster operations on caller-owned framebuffers: fills, copies and logical combinations of
 * rectangles, alpha blending, colour keying, bit planes to pixels and back, pixel-format
 * conversion and scaling.
 *
 * A buffer is a base address, a pitch (bytes from one row to the next) and pixel coordinates:
 * pixel (x, y) is at base + y * pitch + x * bytes-per-pixel. 32-bit pixels are 0xAARRGGBB stored
 * little-endian (blue in byte 0). No operation checks that a rectangle lies inside its buffers;
 * the caller guarantees it. Unsupported pixel sizes and format pairs are programming errors that
 * stop the process. Everything is reentrant; only Raster_Scale allocates (its work buffer).
 *
 * Pixel-format codes ("bppdepth") of the conversions:
 *   3  one byte: red bit 2, green bit 5, blue bit 7     (masks 0x04, 0x20, 0x80)
 *   6  one byte: red bits 4-5, green 2-3, blue 0-1      (masks 0x30, 0x0c, 0x03)
 *   8  one byte: red bits 0-2, green 3-5, blue 6-7      (masks 0x07, 0x38, 0xc0), or with
 *      pseudo colour an index into a palette of 256 0x00RRGGBB colours
 *   15 x1r5g5b5, 16 r5g6b5, 24 bytes blue, green, red, 32 0xAARRGGBB.
 *
 * Raster operations (rop) are the sixteen X11 logical functions of source s and destination d:
 * 0 clear, 1 s AND d, 2 s AND NOT d, 3 s, 4 NOT s AND d, 5 d, 6 s XOR d, 7 s OR d, 8 NOR,
 * 9 NOT (s XOR d), 10 NOT d, 11 s OR NOT d, 12 NOT s, 13 NOT s OR d, 14 NAND, 15 set. A code above
 * 15 is applied bit by bit to the low 8 bits: result bit i is bit (2 * s_i + d_i) of the code.
 */
#pragma once

#include "vncRect.h"

VLK_EXTERN_C_BEGIN

/* Sets every pixel of the rectangle to the low bpp bytes of fill (bpp bytes per pixel). */
VLK_EXPORT void Raster_RectFill(uint8_t *dst, uint32_t pitch, uint32_t bpp, uint32_t fill,
                                uint32_t x, uint32_t y, uint32_t width, uint32_t height);
/* Copies a rectangle; source and destination may overlap, also within one buffer. */
VLK_EXPORT void Raster_RectCopy(uint8_t *dst, uint32_t dstPitch, const uint8_t *src,
                                uint32_t srcPitch, uint32_t bpp, uint32_t srcX, uint32_t srcY,
                                uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height);
/* Combines every byte of every pixel with the matching byte of fill (as s) through rop. */
VLK_EXPORT void Raster_RectROPFill(uint8_t *dst, uint32_t pitch, uint32_t bpp, uint32_t fill,
                                   uint32_t rop, uint32_t x, uint32_t y, uint32_t width,
                                   uint32_t height);
/* Combines a source rectangle (as s) into the destination through rop; no overlap handling. */
VLK_EXPORT void Raster_RectROPCopy(uint8_t *dst, uint32_t dstPitch, const uint8_t *src,
                                   uint32_t srcPitch, uint32_t bpp, uint32_t srcX, uint32_t srcY,
                                   uint32_t rop, uint32_t dstX, uint32_t dstY, uint32_t width,
                                   uint32_t height);
/* Sets the alpha byte (byte 3) of every 32-bit pixel of the rectangle. */
VLK_EXPORT void Raster_RectFillAlpha(uint8_t *dst, uint32_t pitch, uint8_t alpha, uint32_t x,
                                     uint32_t y, uint32_t width, uint32_t height);
/*
 * Blends premultiplied 32-bit source pixels over the destination: per colour byte
 * d = min(255, d * (255 - source alpha) / 255 + s); the destination alpha stays.
 */
VLK_EXPORT void Raster_AlphaBlendOver(uint8_t *dst, uint32_t dstX, uint32_t dstY, uint32_t dstPitch,
                                      const uint8_t *src, uint32_t srcX, uint32_t srcY,
                                      uint32_t srcPitch, uint32_t width, uint32_t height);
/*
 * For every pixel (x + i, y + j) whose key-image pixel equals key, the 32-bit destination pixel
 * there becomes source pixel (i, j). Key pixels compare on their low 24 bits at 32 bits per
 * pixel, on 16 bits at 16, and on one byte otherwise.
 */
VLK_EXPORT void Raster_ApplyColorKey(uint8_t *dst, const uint8_t *src, const uint8_t *keyImage,
                                     uint32_t dstPitch, uint32_t srcPitch, uint32_t keyPitch,
                                     uint32_t key, uint32_t x, uint32_t y, uint32_t width,
                                     uint32_t height, uint32_t keyBitsPerPixel);
/* Copies a rectangle swapping red and blue (bytes 0 and 2) at 3 or 4 bytes per pixel. */
VLK_EXPORT void Raster_ConvertColorOrder(uint8_t *dst, uint32_t dstPitch, const uint8_t *src,
                                         uint32_t srcPitch, uint32_t bpp, uint32_t srcX,
                                         uint32_t srcY, uint32_t dstX, uint32_t dstY,
                                         uint32_t width, uint32_t height);

/*
 * Bit j of each bit row (most significant bit of each byte first) becomes fg when set and bg
 * when clear, at bpp (1, 2 or 4) bytes per pixel; any other size stops the process.
 */
VLK_EXPORT void Raster_BitsToPixels(const uint8_t *bits, uint32_t bitsPitch, uint8_t *dst,
                                    uint32_t dstPitch, uint32_t bpp, uint32_t width,
                                    uint32_t height, uint32_t fg, uint32_t bg);
/*
 * Sets bit x + i of bit row y + j for each 32-bit pixel (x + i, y + j) equal to fg on the low 24
 * bits and clears it for bg. A pixel of neither colour ends with false, its value and position
 * written to the out arguments that are not null. True when every pixel matched.
 */
VLK_EXPORT bool Raster_PixelsToBits(const uint8_t *src, uint32_t srcPitch, uint32_t ignored,
                                    uint8_t *bits, uint32_t bitsPitch, uint32_t x, uint32_t y,
                                    uint32_t width, uint32_t height, uint32_t fg, uint32_t bg,
                                    uint32_t *outPixel, uint32_t *outX, uint32_t *outY);

/*
 * True for 8 bits per pixel with pseudo colour; without, for 24 or 32 bits per pixel at depth 24
 * and 16 bits per pixel at depth 15 or 16.
 */
VLK_EXPORT bool Raster_IsModeReasonable(uint32_t depth, uint32_t bitsPerPixel, bool pseudoColor);
/* Converts a rectangle between pixel-format codes (palette of 256 colours for pseudo colour). */
VLK_EXPORT void Raster_ConvertPixels(uint8_t *dst, uint32_t dstPitch, uint32_t dstBppdepth,
                                     const uint8_t *src, uint32_t srcPitch, uint32_t srcBppdepth,
                                     bool pseudoColor, const uint32_t *palette, uint32_t srcX,
                                     uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width,
                                     uint32_t height);
/* The conversions into code 32. */
VLK_EXPORT void Raster_ConvertPixelsTo32(uint8_t *dst, uint32_t dstPitch, const uint8_t *src,
                                         uint32_t srcPitch, uint32_t srcDepth, bool pseudoColor,
                                         const uint32_t *palette, uint32_t srcX, uint32_t srcY,
                                         uint32_t dstX, uint32_t dstY, uint32_t width,
                                         uint32_t height);
/* The conversions out of code 32. */
VLK_EXPORT void Raster_ConvertPixelsFrom32(uint8_t *dst, uint32_t dstPitch, uint32_t dstBppdepth,
                                           const uint8_t *src, uint32_t srcPitch, uint32_t srcX,
                                           uint32_t srcY, uint32_t dstX, uint32_t dstY,
                                           uint32_t width, uint32_t height);
/* dst pixel = palette[source byte]. */
VLK_EXPORT void Raster_ConvertIndexTo32(uint8_t *dst, uint32_t dstPitch, const uint8_t *src,
                                        uint32_t srcPitch, const uint32_t *palette, uint32_t srcX,
                                        uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width,
                                        uint32_t height);
/* Raster_RectCopy with the bytes per pixel of a pixel-format code. */
VLK_EXPORT void RasterCopyPixels(uint8_t *dst, uint32_t dstPitch, const uint8_t *src,
                                 uint32_t srcPitch, uint32_t bppdepth, uint32_t srcX, uint32_t srcY,
                                 uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height);

/*
 * Scales the 32-bit pixels of srcRect to cover dstRect and writes the part inside clipRect, in
 * 16.16 fixed point; filter 1 interpolates (or averages when reducing by half or more), 0 takes
 * the nearest pixel. Nothing is drawn for an empty dstRect, a srcRect without extent or an empty
 * dstRect ∩ clipRect.
 */
VLK_EXPORT void Raster_Scale(uint8_t *dst, uint32_t dstPitch, const Rect *dstRect,
                             const Rect *clipRect, const uint8_t *src, uint32_t srcPitch,
                             const Rect *srcRect, int32_t filter);
/* Self-test hook; does nothing. */
VLK_EXPORT void Raster_Test(void);

VLK_EXTERN_C_END
