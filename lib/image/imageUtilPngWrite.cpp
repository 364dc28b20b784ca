// PNG encoding into memory through libpng: the incremental 32-bit encoder and whole images.
// libpng reports errors by longjmp, so the functions that call it hold no destructible state.

#include "imageUtil.h"

#include "raster.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

void *allocateBytes(const ImageUtilAllocator *a, size_t size)
{
   return a != nullptr ? a->allocate(a->context, size) : malloc(size);
}

void *reallocateBytes(const ImageUtilAllocator *a, void *p, size_t size)
{
   if (p == nullptr) {
      return allocateBytes(a, size);
   }
   return a != nullptr ? a->reallocate(a->context, p, size) : realloc(p, size);
}

void freeBytes(const ImageUtilAllocator *a, void *p)
{
   if (p == nullptr) {
      return;
   }
   if (a != nullptr) {
      a->free(a->context, p);
   } else {
      free(p);
   }
}

// Appends to the encoder's buffer: doubling plus 8192 bytes, a tenth more once memory is short.
void appendBytes(png_structp png, png_bytep data, size_t length)
{
   auto *enc = static_cast<ImageUtilPNGEncoder *>(png_get_io_ptr(png));
   ImageUtilPNGBuffer &buf = enc->buffer;
   if (length > 0xffffffffu) {
      png_error(png, "Unable to append data: Length larger than uint32\n");
   }
   uint64_t needed = uint64_t{buf.length} + length;
   if (needed > 0xffffffffu) {
      png_error(png, "Unable to append data: Overflow calculating size\n");
   }
   if (needed > buf.capacity || buf.bytes == nullptr) {
      uint64_t want = buf.growSlowly ? needed + needed / 10 : 2 * needed + 8192;
      want = want > 0xffffffffu ? needed : want;
      void *grown = reallocateBytes(enc->allocator, buf.bytes, static_cast<size_t>(want));
      if (grown == nullptr) {
         buf.growSlowly = 1;
         want = needed;
         grown = reallocateBytes(enc->allocator, buf.bytes, static_cast<size_t>(want));
      }
      if (grown == nullptr) {
         freeBytes(enc->allocator, buf.bytes);
         buf.bytes = nullptr;
         buf.length = 0;
         buf.capacity = 0;
         png_error(png, "Unable to append data: Out of memory");
      }
      buf.bytes = static_cast<uint8_t *>(grown);
      buf.capacity = static_cast<uint32_t>(want);
   }
   memcpy(buf.bytes + buf.length, data, length);
   buf.length = static_cast<uint32_t>(needed);
}

void flushNothing(png_structp) {}
// Returning from the error callback would make libpng print the message: jump straight back.
void quietError(png_structp png, png_const_charp)
{
   png_longjmp(png, 1);
}
void quietWarning(png_structp, png_const_charp) {}

// Releases libpng's structures and the output; the encoder is left failed.
void finishFailed(ImageUtilPNGEncoder *enc)
{
   auto *png = static_cast<png_structp>(enc->png);
   auto *info = static_cast<png_infop>(enc->info);
   png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
   enc->png = nullptr;
   enc->info = nullptr;
   freeBytes(enc->allocator, enc->buffer.bytes);
   enc->buffer = ImageUtilPNGBuffer{nullptr, 0, 0, 0};
   enc->failed = 1;
}

// The header part of the start, run under the error jump.
bool writeHeader(ImageUtilPNGEncoder *enc, uint32_t bpp, const ImageUtilImage *paletteImage,
                 const ImageUtilPNGOptions *options)
{
   auto *png = static_cast<png_structp>(enc->png);
   auto *info = static_cast<png_infop>(enc->info);
   if (setjmp(png_jmpbuf(png))) {
      return false;
   }
   png_set_write_fn(png, enc, appendBytes, flushNothing);
   bool dropAlpha = options->dropAlpha != 0;
   int colorType = bpp == 8    ? PNG_COLOR_TYPE_PALETTE
                   : bpp == 24 ? PNG_COLOR_TYPE_RGB
                               : (dropAlpha ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA);
   png_set_IHDR(png, info, static_cast<png_uint_32>(enc->width),
                static_cast<png_uint_32>(enc->height), 8, colorType, PNG_INTERLACE_NONE,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
   if (options->setCompressionLevel && options->compressionLevel >= 0 &&
       options->compressionLevel <= 9) {
      png_set_compression_level(png, options->compressionLevel);
   }
   png_set_bgr(png);
   if (bpp == 8) {
      png_color palette[256];
      uint32_t count = paletteImage->numColors;
      if (count < 1 || count > 256) {
         return false;
      }
      for (uint32_t i = 0; i < count; i++) {
         palette[i] = png_color{paletteImage->palette[i].red, paletteImage->palette[i].green,
                                paletteImage->palette[i].blue};
      }
      png_set_PLTE(png, info, palette, static_cast<int>(count));
   }
   png_write_info(png, info);
   if (bpp == 32 && dropAlpha) {
      png_set_filler(png, 0, PNG_FILLER_AFTER);
   }
   if (options->filterNone) {
      png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
   } else if (options->filterSub) {
      png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
   }
   return true;
}

// The start shared by the incremental encoder and whole images.
bool start(ImageUtilPNGEncoder *enc, int32_t width, int32_t height, uint32_t bpp,
           const ImageUtilImage *paletteImage, const ImageUtilPNGOptions *options,
           const ImageUtilAllocator *allocator)
{
   memset(enc, 0, sizeof(*enc));
   enc->failed = 1;
   enc->width = width;
   enc->height = height;
   enc->allocator = allocator;
   if (width <= 0 || height <= 0) {
      return false;
   }
   png_structp png =
       png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
   if (png == nullptr) {
      return false;
   }
   enc->png = png;
   enc->info = png_create_info_struct(png);
   if (enc->info == nullptr || !writeHeader(enc, bpp, paletteImage, options)) {
      finishFailed(enc);
      return false;
   }
   enc->failed = 0;
   return true;
}

bool writeRow(ImageUtilPNGEncoder *enc, const uint8_t *row)
{
   auto *png = static_cast<png_structp>(enc->png);
   if (setjmp(png_jmpbuf(png))) {
      return false;
   }
   png_write_row(png, row);
   return true;
}

bool writeEnd(ImageUtilPNGEncoder *enc)
{
   auto *png = static_cast<png_structp>(enc->png);
   if (setjmp(png_jmpbuf(png))) {
      return false;
   }
   png_write_end(png, nullptr);
   return true;
}

const ImageUtilPNGOptions kNoOptions = {};

} // namespace

extern "C" {

bool ImageUtil_StartPNGEncode32(ImageUtilPNGEncoder *encoder, int32_t width, int32_t height,
                                const ImageUtilPNGOptions *options)
{
   const ImageUtilPNGOptions *o = options != nullptr ? options : &kNoOptions;
   return start(encoder, width, height, 32, nullptr, o, o->allocator);
}

bool ImageUtil_EncodePNGRow32(ImageUtilPNGEncoder *encoder, const uint8_t *row)
{
   if (encoder->failed || encoder->rowsWritten >= encoder->height) {
      return false;
   }
   if (!writeRow(encoder, row)) {
      finishFailed(encoder);
      return false;
   }
   encoder->rowsWritten++;
   return true;
}

bool ImageUtil_FinishPNGEncode32(ImageUtilPNGEncoder *encoder, uint8_t **bytes, uint32_t *length)
{
   *bytes = nullptr;
   *length = 0;
   if (encoder->failed) {
      return false;
   }
   if (encoder->rowsWritten != encoder->height || !writeEnd(encoder)) {
      finishFailed(encoder);
      return false;
   }
   auto *png = static_cast<png_structp>(encoder->png);
   auto *info = static_cast<png_infop>(encoder->info);
   png_destroy_write_struct(&png, &info);
   encoder->png = nullptr;
   encoder->info = nullptr;
   *bytes = encoder->buffer.bytes;
   *length = encoder->buffer.length;
   encoder->buffer = ImageUtilPNGBuffer{nullptr, 0, 0, 0};
   return true;
}

bool ImageUtil_ConstructPNGBuffer(const ImageUtilImage *image, const ImageUtilPNGOptions *options,
                                  DynBuf *out)
{
   DynBuf_Init(out);
   uint32_t bpp = image->bpp;
   bool knownFormat = bpp == 8 || bpp == 24 || bpp == 32 ||
                      (bpp == 16 && (image->depth == 15 || image->depth == 16));
   if (!knownFormat || image->data == nullptr || image->width > INT32_MAX ||
       image->height > INT32_MAX) {
      return false;
   }
   // The bytes end in the DynBuf, which needs malloc'ed memory: the default allocator is used.
   ImageUtilPNGOptions o = options != nullptr ? *options : kNoOptions;
   o.allocator = nullptr;
   uint8_t *rowBuffer = nullptr;
   if (bpp == 16) {
      rowBuffer = static_cast<uint8_t *>(malloc(size_t{image->width} * 3));
      if (rowBuffer == nullptr) {
         DynBuf_Destroy(out);
         return false;
      }
   }
   ImageUtilPNGEncoder enc;
   bool ok = start(&enc, static_cast<int32_t>(image->width), static_cast<int32_t>(image->height),
                   bpp == 16 ? 24 : bpp, image, &o, nullptr);
   for (uint32_t y = 0; ok && y < image->height; y++) {
      uint32_t stored = (image->flags & IMAGEUTIL_FLAG_BOTTOM_UP) ? image->height - 1 - y : y;
      const uint8_t *row = image->data + size_t{stored} * image->bytesPerLine;
      if (rowBuffer != nullptr) {
         Raster_ConvertPixels(rowBuffer, image->width * 3, 24, row, image->bytesPerLine,
                              image->depth, false, nullptr, 0, 0, 0, 0, image->width, 1);
         row = rowBuffer;
      }
      ok = ImageUtil_EncodePNGRow32(&enc, row);
   }
   free(rowBuffer);
   uint8_t *bytes;
   uint32_t length;
   if (!ok) {
      if (!enc.failed) {
         finishFailed(&enc);
      }
      DynBuf_Destroy(out);
      return false;
   }
   if (!ImageUtil_FinishPNGEncode32(&enc, &bytes, &length)) {
      DynBuf_Destroy(out);
      return false;
   }
   DynBuf_Attach(out, length, bytes);
   return true;
}

} // extern "C"
