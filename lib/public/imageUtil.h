/*
 * Whole images: PNG decoding from memory or files, PNG encoding of whole images or row by row,
 * BMP files, combining tiles, cropping and scaling, premultiplying alpha.
 *
 * Pixels of 24 and 32 bits per pixel are blue, green, red (, alpha) bytes. PNG work goes through
 * libpng with memory callbacks; decoding and encoding failures return false with everything
 * released, never stop the process. Decoded images are bounded by a caller limit on width and
 * height (ImageUtil_ReadPNGBufferWithLimits; the other readers use IMAGEUTIL_PNG_MAX_SIDE) and on
 * the pixel bytes (IMAGEUTIL_PNG_MAX_BYTES). Files are written with exclusive creation and never
 * through a symbolic link. Reentrant; an image or encoder is used by one thread at a time.
 */
#pragma once

#include "dynbuf.h"
#include "vncRect.h"

VLK_EXTERN_C_BEGIN

/* Read flags. */
#define IMAGEUTIL_READ_WITH_ALPHA 0x1u /* RGBA images keep their alpha (32 bits per pixel) */
#define IMAGEUTIL_READ_ADD_ALPHA 0x2u  /* RGB images get an opaque alpha byte (32 bits) */
#define IMAGEUTIL_READ_BOTTOM_UP 0x4u  /* rows are stored bottom-up */

/* Image flags. */
#define IMAGEUTIL_FLAG_BOTTOM_UP 0x1u

/* Default decode limits: pixels per side and bytes of pixel data. */
#define IMAGEUTIL_PNG_MAX_SIDE 16384u
#define IMAGEUTIL_PNG_MAX_BYTES (512u * 1024u * 1024u)

/* Image formats of ImageUtil_WriteImage. */
#define IMAGEUTIL_FORMAT_PNG 0
#define IMAGEUTIL_FORMAT_BMP 1

typedef struct ImageUtilPaletteEntry {
   uint8_t blue;
   uint8_t green;
   uint8_t red;
   uint8_t reserved;
} ImageUtilPaletteEntry;

/* A caller-owned image; only data is heap memory (freed by ImageUtil_FreeImageData). */
typedef struct ImageUtilImage {
   uint32_t width;
   uint32_t height;
   uint32_t depth;        /* 8 (palette), 15, 16, 24 */
   uint32_t bpp;          /* 8, 16, 24 or 32 */
   uint32_t bytesPerLine; /* pitch of data */
   uint32_t flags;        /* IMAGEUTIL_FLAG_* */
   uint8_t *data;
   uint32_t numColors;
   ImageUtilPaletteEntry palette[256];
} ImageUtilImage;

/* An allocator for encoded bytes. */
typedef struct ImageUtilAllocator {
   void *context;
   void *(*allocate)(void *context, size_t size);
   void (*free)(void *context, void *pointer);
   void *(*reallocate)(void *context, void *pointer, size_t size);
} ImageUtilAllocator;

typedef struct ImageUtilPNGOptions {
   const ImageUtilAllocator *allocator; /* null: malloc, free, realloc */
   uint8_t setCompressionLevel;         /* apply compressionLevel (0 to 9) */
   int32_t compressionLevel;
   uint8_t dropAlpha;  /* 32-bit input written as RGB */
   uint8_t filterNone; /* every row filter type None */
   uint8_t filterSub;  /* every row filter type Sub (unless filterNone) */
} ImageUtilPNGOptions;

/* The output of an encoder. */
typedef struct ImageUtilPNGBuffer {
   uint8_t *bytes;
   uint32_t length;
   uint32_t capacity;
   uint8_t growSlowly;
} ImageUtilPNGBuffer;

/* An incremental PNG encoder; caller-owned, set up by ImageUtil_StartPNGEncode32. */
typedef struct ImageUtilPNGEncoder {
   uint8_t failed;
   int32_t width;
   int32_t height;
   int32_t rowsWritten;
   ImageUtilPNGBuffer buffer;
   const ImageUtilAllocator *allocator;
   void *png;  /* libpng write structure */
   void *info; /* libpng info structure */
} ImageUtilPNGEncoder;

/*
 * Decodes a PNG held in memory into image (zeroed first): RGBA and RGB give depth 24 at 24 or 32
 * bits per pixel (see the read flags), palette images depth 8 with one byte per pixel and their
 * palette; 16-bit channels are reduced to 8 bits; grey-scale images, sizes beyond
 * IMAGEUTIL_PNG_MAX_SIDE and malformed data are refused.
 */
VLK_EXPORT bool ImageUtil_ReadPNGBuffer(ImageUtilImage *image, const uint8_t *bytes,
                                        uint64_t length, int32_t readFlags);
/* ImageUtil_ReadPNGBuffer refusing images wider than maxWidth or higher than maxHeight. */
VLK_EXPORT bool ImageUtil_ReadPNGBufferWithLimits(ImageUtilImage *image, const uint8_t *bytes,
                                                  uint64_t length, int32_t readFlags,
                                                  uint32_t maxWidth, uint32_t maxHeight);
/* Reads a whole file and decodes it; any file error gives false. */
VLK_EXPORT bool ImageUtil_ReadPNG(ImageUtilImage *image, const char *path, int32_t readFlags);
/*
 * ImageUtil_ReadPNG giving 32 bits per pixel: palette images are expanded through their palette
 * (depth 24, pitch width * 4); other formats than 32 bits per pixel are refused and freed.
 */
VLK_EXPORT bool ImageUtil_ReadPNG32(ImageUtilImage *image, const char *path, int32_t readFlags);
/* True when the bytes decode as a PNG. */
VLK_EXPORT bool ImageUtil_ValidatePNGBuffer(const uint8_t *bytes, uint64_t length);
/* Frees data and sets it to null. */
VLK_EXPORT void ImageUtil_FreeImageData(ImageUtilImage *image);

/*
 * Encodes an image (8 bits per pixel with its palette, 16 as 24, 24, or 32) into out, which is
 * initialised first and holds the PNG bytes on success and is destroyed on failure.
 */
VLK_EXPORT bool ImageUtil_ConstructPNGBuffer(const ImageUtilImage *image,
                                             const ImageUtilPNGOptions *options, DynBuf *out);
/* ImageUtil_ConstructPNGBuffer, then a new file at path. */
VLK_EXPORT bool ImageUtil_WritePNG(const ImageUtilImage *image, const char *path,
                                   const ImageUtilPNGOptions *options);
/* The image as a BMP file image (rows bottom-up, 24 bits per pixel above 8). */
VLK_EXPORT bool ImageUtil_ConstructBMPBuffer(const ImageUtilImage *image, DynBuf *out);
/*
 * A new file at path as PNG (RGB, alpha dropped) or BMP; another format stops the process. Fails
 * when the path exists or is a symbolic link.
 */
VLK_EXPORT bool ImageUtil_WriteImage(const ImageUtilImage *image, const char *path, int32_t format);

/* Starts an incremental encoder of a 32-bit image (blue, green, red, alpha bytes per pixel). */
VLK_EXPORT bool ImageUtil_StartPNGEncode32(ImageUtilPNGEncoder *encoder, int32_t width,
                                           int32_t height, const ImageUtilPNGOptions *options);
/* Encodes the next row; false (and the encoder failed) on an error or after a failure. */
VLK_EXPORT bool ImageUtil_EncodePNGRow32(ImageUtilPNGEncoder *encoder, const uint8_t *row);
/*
 * Completes the PNG: on success the caller owns *bytes (from the encoder's allocator) of
 * *length bytes; on failure they are null and 0. A PNG missing rows fails.
 */
VLK_EXPORT bool ImageUtil_FinishPNGEncode32(ImageUtilPNGEncoder *encoder, uint8_t **bytes,
                                            uint32_t *length);

/*
 * One image holding images[i] at positions[i], over their bounding box. Images of one format;
 * where they leave gaps (and are not 32-bit) the result is 32-bit with transparent black gaps.
 */
VLK_EXPORT bool ImageUtil_Combine(const ImageUtilImage *images, const Point *positions,
                                  uint32_t count, ImageUtilImage *out);
/*
 * Crops a 32-bit image to [topLeft, bottomRight) (-1 = the image's edge) and scales it to
 * target's width and height (-1 keeps the aspect ratio); the target's origin must be (0, 0).
 */
VLK_EXPORT bool ImageUtil_CropAndScaleImage(const ImageUtilImage *image, Point topLeft,
                                            Point bottomRight, Rect target, ImageUtilImage *out);
/* Multiplies the colour bytes of every pixel by alpha / 255 (32 bits per pixel). */
VLK_EXPORT void ImageUtil_PremultiplyAlpha(ImageUtilImage *image);

VLK_EXTERN_C_END
