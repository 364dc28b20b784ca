/*
 * Operations on the pixels of MKSCursor records: plane sizes, expanding one-bit planes, copies,
 * comparison and hashing, drawing into a framebuffer, scaling, conversion between the mask forms
 * and the alpha form, and filling from the two pointer-shape layouts of display drivers (DXGK:
 * a monochrome pair of bit planes, or 32-bit pixels whose top byte marks inverting pixels).
 *
 * Mask cursors draw as destination = (destination AND mask) XOR image; alpha cursors are
 * premultiplied 0xAARRGGBB and blend over. Sizes that do not fit in 32 bits come back as
 * 4294967295. Unknown kinds and unsupported plane depths stop the process; conversions that meet
 * an unsupported depth return null. Reentrant; a record is used by one thread at a time.
 */
#pragma once

#include "vncProtocol.h"

VLK_EXTERN_C_BEGIN

/* Where a cursor is drawn: the framebuffer rectangle and the cursor pixel it starts from. */
typedef struct RasterCursorPlacement {
   uint32_t dstX;
   uint32_t dstY;
   uint32_t width;
   uint32_t height;
   uint32_t srcX;
   uint32_t srcY;
} RasterCursorPlacement;

/* Bytes of a plane: rows of ((width * bitsPerPixel + 31) >> 5) * 4 bytes, times height. */
VLK_EXPORT uint32_t Raster_CalculateCursorSize(uint32_t width, uint32_t height,
                                               uint32_t bitsPerPixel);
/* Bytes of pixel data of a cursor (0 for null). */
VLK_EXPORT uint32_t RasterCursor_CalculateCursorMemSize(const MKSCursor *cursor);
/*
 * Expands a one-bit plane to bitsPerPixel (8, 16 or 32): set bits become all-ones pixels. outLen
 * below the plane size stops the process.
 */
VLK_EXPORT void Raster_ExpandCursorBitPlane(uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                                            const uint8_t *bits, uint8_t *out, uint32_t outLen);
/*
 * Writes two planes at targetBpp one after the other: a plane of depth 1 is expanded, one of
 * targetBpp copied; other depths, and outSize below two planes, stop the process.
 */
VLK_EXPORT void Raster_ExpandPlanarCursorData(uint32_t width, uint32_t height, uint32_t depth1,
                                              const uint8_t *data1, uint32_t depth2,
                                              const uint8_t *data2, uint32_t targetBpp,
                                              uint8_t *out, uint32_t outSize);
/* Draws a cursor into a 32-bit framebuffer: AND then XOR for mask cursors, blending otherwise. */
VLK_EXPORT void Raster_DrawCursor(uint8_t *fb, uint32_t fbPitch, const MKSCursor *cursor,
                                  const RasterCursorPlacement *placement);
/* A deep copy; null for null, an empty cursor or planes too large to size. */
VLK_EXPORT MKSCursor *RasterCursor_AllocCopy(const MKSCursor *cursor);
/* Frees the planes (or image) and the record; null is ignored. */
VLK_EXPORT void RasterCursor_Free(MKSCursor *cursor);
/*
 * For a mask cursor: *invisible is true when the planes are empty or the AND mask is all ones and
 * the XOR image all zeros. False (nothing written) for null and other kinds.
 */
VLK_EXPORT bool Raster_IsCursorImageInvisible(const MKSCursor *cursor, bool *invisible);
/* 0 when both are null, the same record or equal in kind, hot spot, size and pixels; else 1. */
VLK_EXPORT int RasterCursor_DiffCursors(const MKSCursor *a, const MKSCursor *b);
/* A 64-bit hash of the planes, kind, hot spot and size; 0 for null. */
VLK_EXPORT uint64_t RasterCursor_HashCursor(const MKSCursor *cursor);
/* Makes dst a planar alias of src's planes at src's imageBpp (no copy; src keeps ownership). */
VLK_EXPORT void RasterCursor_ConvertColorToPlanarInPlace(const MKSCursor *src, MKSCursor *dst);
/*
 * A new mask cursor with both planes at 32 bits per pixel (maskDepth 24, imageBpp 32) from a mask
 * or planar cursor, converting planes of depth 1, 8 (with a palette), 16, 24 and 32; null for
 * other depths and kinds.
 */
VLK_EXPORT MKSCursor *RasterCursor_ConvertAndXorTo32Bpp(const MKSCursor *cursor,
                                                        const uint32_t *palette);
/*
 * A new alpha cursor from a 32-bit mask cursor: transparent where the mask is white and the image
 * black, opaque image colour where the mask is black. Inverting pixels make it fail unless
 * allowInverted, which draws them opaque mid grey (white on white) or translucent grey.
 */
VLK_EXPORT MKSCursor *RasterCursor_ConvertColorToAlpha(const MKSCursor *cursor, bool allowInverted);
/*
 * A new cursor scaled by the factors, on a transparent margin (the hot spot moves with it): alpha
 * images filtered, mask planes by nearest pixel. Null for null, for factors that are not positive
 * and finite, or a result too large; kinds other than mask and alpha stop the process.
 */
VLK_EXPORT MKSCursor *RasterCursor_Scale(const MKSCursor *cursor, double scaleX, double scaleY);
/* Reallocates the alpha image to width x height x 4 bytes and copies rows srcPitch apart. */
VLK_EXPORT void Raster_FillAlphaCursorDataFromDXGK(MKSCursor *cursor, uint32_t srcPitch,
                                                   const uint8_t *src);
/*
 * Reallocates both planes to width x height x 4 bytes and fills them from a monochrome pair of
 * bit planes (expanded to imageBpp) or from 32-bit pixels, where a non-zero top byte marks an
 * inverting pixel (the source is changed in place).
 */
VLK_EXPORT void Raster_FillColorCursorDataFromDXGK(MKSCursor *cursor, uint32_t srcPitch,
                                                   int32_t monochrome, uint8_t *src);

VLK_EXTERN_C_END
