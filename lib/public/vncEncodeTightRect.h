/*
 * The tight rectangle writers: one rectangle of 32-bit pixels (blue, green, red, ignored byte)
 * into the update buffer as a solid fill, a JPEG image (optionally coded against the previous
 * JPEG rectangle's first bytes and optionally deflated on the connection's one stream) or a PNG
 * image. A tight context keeps the JPEG compressor, the deflate stream, the delta history and
 * the qualities of one region encoder; it is used by one thread at a time.
 *
 * Each rectangle: the 12-byte header (u16 BE x, y, width, height of the announced rectangle,
 * s32 BE encoding), a control byte (0x80 fill, 0x90 JPEG, 0xA0 PNG, 0xB0 delta-coded JPEG,
 * 0xC0 deflated JPEG, 0xD0 both) and, except for fills, a 3-byte compact length and the data.
 * Images above 1024 x 1024 pixels go out as several rectangles, bands of whole rows, so that
 * every length fits the compact form. Library failures and wrong kinds stop the process.
 */
#pragma once

#include "vlkBase.h"
#include "vncRect.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCEncodeBuf VNCEncodeBuf;
typedef struct VNCEncodeTightContext VNCEncodeTightContext;

/* Kinds: the capability bits of the encodings written. */
#define VNC_TIGHT_KIND_TIGHT 2     /* TightRect, encoding 7 */
#define VNC_TIGHT_KIND_TIGHT_PNG 3 /* TightPNGRect, encoding -260 */
#define VNC_TIGHT_KIND_JPEG 8      /* JpegRect, JPEG only */

/* A context for a client that takes TightDiffCompRect (delta) and TightDeflateRect (deflate). */
VLK_EXPORT VNCEncodeTightContext *VNCEncodeTightContextCreate(bool deltaAllowed,
                                                              bool deflateAllowed);
/* Null is ignored. */
VLK_EXPORT void VNCEncodeTightContextDestroy(VNCEncodeTightContext *ctx);
/* 0..100; below 80 chroma is subsampled (4:2:2) and deflate may be used. */
VLK_EXPORT void VNCEncodeTightSetJPEGQuality(VNCEncodeTightContext *ctx, int32_t quality);
/* 0 fixed palette, 1 adaptive palette, 2 true colour. */
VLK_EXPORT void VNCEncodeTightSetPNGQuality(VNCEncodeTightContext *ctx, uint32_t quality);
/* The deflate stream's first output keeps its 2-byte zlib header. */
VLK_EXPORT void VNCEncodeTightSendDeflateCMFHeader(VNCEncodeTightContext *ctx);
/* The next JPEG carries all tables and no delta; the next deflate output is independent of the
 * earlier data (full flush). */
VLK_EXPORT void VNCEncodeTightResetCompressionState(VNCEncodeTightContext *ctx);
/*
 * A JPEG rectangle of sourceRect (read at its own coordinates from fb, stride bytes per row)
 * announced as headerRect (same size).
 */
VLK_EXPORT void VNCEncodeTightRect(VNCEncodeTightContext *ctx, uint32_t kind,
                                   const Rect *sourceRect, const Rect *headerRect,
                                   VNCEncodeBuf *buf, const uint8_t *fb, int32_t stride);
/* A TightPNGRect of sourceRect; pixels points at its first pixel. */
VLK_EXPORT void VNCEncodeTightPNGRect(VNCEncodeTightContext *ctx, uint32_t unused,
                                      const Rect *sourceRect, const Rect *headerRect,
                                      VNCEncodeBuf *buf, const uint8_t *pixels, int32_t stride);
/*
 * A lossless TightRect of sourceRect for viewers without PNG (pixels points at its first pixel):
 * Tight's basic compression on zlib stream 0 of the context (the first rectangle of a context
 * resets the viewer's stream): a band of one colour as a fill, of 2 colours with the palette
 * filter at one bit a pixel, of up to 256 with the palette filter at one byte a pixel, else the
 * copy filter's 3-byte red-green-blue pixels; filtered data under 12 bytes is sent as it is.
 * The caller keeps rectangles within Tight's 2048-pixel width; taller ones go out as bands of at
 * most 65536 pixels.
 */
VLK_EXPORT void VNCEncodeTightBasicRect(VNCEncodeTightContext *ctx, const Rect *sourceRect,
                                        const Rect *headerRect, VNCEncodeBuf *buf,
                                        const uint8_t *pixels, int32_t stride);
/* A solid fill of colour 0x00RRGGBB (16 bytes). */
VLK_EXPORT void VNCEncodeTightFillRect(VNCEncodeBuf *buf, uint32_t kind, const Rect *rect,
                                       uint32_t colour);

VLK_EXTERN_C_END
