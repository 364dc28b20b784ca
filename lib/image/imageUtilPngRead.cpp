// PNG decoding from memory through libpng. libpng reports errors by longjmp, so the functions
// that call it keep only trivially destructible state and release everything by hand.

#include "imageUtil.h"

#include "fileIO.h"
#include "log.h"
#include "raster.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

constexpr png_alloc_size_t kMaxChunkBytes = 1024 * 1024;
constexpr png_uint_32 kMaxAncillaryChunks = 64;

// The input served to libpng sequentially.
struct Input {
   const uint8_t *bytes;
   uint64_t length;
   uint64_t offset;
};

void readBytes(png_structp png, png_bytep out, size_t length)
{
   auto *in = static_cast<Input *>(png_get_io_ptr(png));
   if (length > 0xffffffffu) {
      png_error(png, "Unable to read data: Length larger than uint32\n");
   }
   if (in->offset + length < in->offset) {
      png_error(png, "Unable to read data: Overflow calculating offset\n");
   }
   if (in->offset + length > in->length) {
      png_error(png, "Unable to read data: Not enough input data\n");
   }
   memcpy(out, in->bytes + in->offset, length);
   in->offset += length;
}

// Every chunk up to IEND lies inside the buffer. libpng allocates an ancillary chunk's buffer
// from its length field before it reads the data, so a length beyond the input is refused here.
bool chunksFit(const uint8_t *bytes, uint64_t length)
{
   uint64_t at = 8;
   while (length - at >= 12) {
      uint64_t size = uint64_t{bytes[at]} << 24 | uint64_t{bytes[at + 1]} << 16 |
                      uint64_t{bytes[at + 2]} << 8 | bytes[at + 3];
      if (size > length - at - 12) {
         return false;
      }
      if (memcmp(bytes + at + 4, "IEND", 4) == 0) {
         return true;
      }
      at += 12 + size;
   }
   return false;
}

// libpng's messages are not printed: errors jump straight back to a false result (returning from
// the callback would make libpng print the message first).
void quietError(png_structp png, png_const_charp)
{
   png_longjmp(png, 1);
}
void quietWarning(png_structp, png_const_charp) {}

// The image in progress; released by hand on every way out of decode.
struct Decode {
   png_structp png;
   png_infop info;
   uint8_t *data;
   png_bytep *rows;
};

void release(Decode *d)
{
   png_destroy_read_struct(&d->png, d->info != nullptr ? &d->info : nullptr, nullptr);
   free(d->rows);
   free(d->data);
   d->rows = nullptr;
   d->data = nullptr;
}

// Sets the transforms and the image fields from the header; false for refused formats.
bool configure(png_structp png, png_infop info, int32_t readFlags, ImageUtilImage *image)
{
   png_uint_32 width = png_get_image_width(png, info);
   png_uint_32 height = png_get_image_height(png, info);
   int bitDepth = png_get_bit_depth(png, info);
   int colorType = png_get_color_type(png, info);
   if (bitDepth == 16) {
      png_set_strip_16(png);
   }
   switch (colorType) {
   case PNG_COLOR_TYPE_RGB_ALPHA:
      image->depth = 24;
      if (readFlags & IMAGEUTIL_READ_WITH_ALPHA) {
         image->bpp = 32;
      } else {
         png_set_strip_alpha(png);
         image->bpp = 24;
      }
      break;
   case PNG_COLOR_TYPE_RGB:
      image->depth = 24;
      if (readFlags & IMAGEUTIL_READ_ADD_ALPHA) {
         png_set_filler(png, 0xff, PNG_FILLER_AFTER);
         image->bpp = 32;
      } else {
         image->bpp = 24;
      }
      break;
   case PNG_COLOR_TYPE_PALETTE: {
      image->depth = 8;
      image->bpp = 8;
      if (bitDepth < 8) {
         png_set_packing(png);
      }
      png_colorp palette = nullptr;
      int count = 0;
      if (png_get_PLTE(png, info, &palette, &count) != PNG_INFO_PLTE || count < 1 || count > 256) {
         return false;
      }
      for (int i = 0; i < count; i++) {
         image->palette[i] =
             ImageUtilPaletteEntry{palette[i].blue, palette[i].green, palette[i].red, 0};
      }
      image->numColors = static_cast<uint32_t>(count);
      break;
   }
   default:
      return false; // grey-scale images
   }
   png_set_bgr(png);
   png_set_interlace_handling(png);
   image->width = width;
   image->height = height;
   return true;
}

// The decode proper; false on any error, with d holding what must be released.
bool decode(Decode *d, Input *in, int32_t readFlags, uint32_t maxWidth, uint32_t maxHeight,
            ImageUtilImage *image)
{
   d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
   if (d->png == nullptr) {
      return false;
   }
   d->info = png_create_info_struct(d->png);
   if (d->info == nullptr) {
      return false;
   }
   if (setjmp(png_jmpbuf(d->png))) {
      return false;
   }
   png_set_user_limits(d->png, maxWidth, maxHeight);
   // Ancillary chunks (text, profiles) are not used: a length field cannot make libpng allocate
   // more than this for one, nor keep more than a few of them.
   png_set_chunk_malloc_max(d->png, kMaxChunkBytes);
   png_set_chunk_cache_max(d->png, kMaxAncillaryChunks);
   png_set_read_fn(d->png, in, readBytes);
   png_read_info(d->png, d->info);
   if (!configure(d->png, d->info, readFlags, image)) {
      return false;
   }
   png_read_update_info(d->png, d->info);

   // Row sizes checked against what the format says and against the byte limit.
   uint64_t rowBytes = png_get_rowbytes(d->png, d->info);
   uint64_t expected = uint64_t{image->width} * (image->bpp / 8);
   uint64_t pitch = (rowBytes + 3) & ~uint64_t{3};
   if (image->height == 0 || rowBytes != expected ||
       pitch * image->height > IMAGEUTIL_PNG_MAX_BYTES) {
      return false;
   }
   d->data = static_cast<uint8_t *>(malloc(pitch * image->height));
   d->rows = static_cast<png_bytep *>(malloc(sizeof(png_bytep) * image->height));
   if (d->data == nullptr || d->rows == nullptr) {
      return false;
   }
   for (uint32_t y = 0; y < image->height; y++) {
      uint32_t stored = (readFlags & IMAGEUTIL_READ_BOTTOM_UP) ? image->height - 1 - y : y;
      d->rows[y] = d->data + pitch * stored;
   }
   png_read_image(d->png, d->rows);
   png_read_end(d->png, nullptr);
   // Indices beyond the palette would make an image that cannot be written back: refused.
   if (image->bpp == 8) {
      for (uint32_t y = 0; y < image->height; y++) {
         const uint8_t *row = d->data + pitch * y;
         for (uint32_t x = 0; x < image->width; x++) {
            if (row[x] >= image->numColors) {
               return false;
            }
         }
      }
   }

   image->bytesPerLine = static_cast<uint32_t>(pitch);
   image->flags = 0;
   image->data = d->data;
   d->data = nullptr;
   return true;
}

} // namespace

extern "C" {

bool ImageUtil_ReadPNGBufferWithLimits(ImageUtilImage *image, const uint8_t *bytes, uint64_t length,
                                       int32_t readFlags, uint32_t maxWidth, uint32_t maxHeight)
{
   if (image == nullptr) {
      return false;
   }
   memset(image, 0, sizeof(*image));
   if (bytes == nullptr || length == 0) {
      return false;
   }
   if (length > 0xffffffffu) {
      Log("PNG input data size larger than uint32\n");
      return false;
   }
   if (length < 8 || png_sig_cmp(bytes, 0, 8) != 0 || !chunksFit(bytes, length)) {
      return false;
   }
   // State reached through pointers only: nothing that the jump skips lives in a register.
   auto *in = static_cast<Input *>(malloc(sizeof(Input)));
   auto *d = static_cast<Decode *>(calloc(1, sizeof(Decode)));
   if (in == nullptr || d == nullptr) {
      free(in);
      free(d);
      return false;
   }
   *in = Input{bytes, length, 0};
   bool ok = decode(d, in, readFlags, maxWidth, maxHeight, image);
   release(d);
   free(d);
   free(in);
   if (!ok) {
      memset(image, 0, sizeof(*image));
   }
   return ok;
}

bool ImageUtil_ReadPNGBuffer(ImageUtilImage *image, const uint8_t *bytes, uint64_t length,
                             int32_t readFlags)
{
   return ImageUtil_ReadPNGBufferWithLimits(image, bytes, length, readFlags, IMAGEUTIL_PNG_MAX_SIDE,
                                            IMAGEUTIL_PNG_MAX_SIDE);
}

bool ImageUtil_ValidatePNGBuffer(const uint8_t *bytes, uint64_t length)
{
   ImageUtilImage image;
   if (!ImageUtil_ReadPNGBuffer(&image, bytes, length, IMAGEUTIL_READ_WITH_ALPHA)) {
      return false;
   }
   ImageUtil_FreeImageData(&image);
   return true;
}

void ImageUtil_FreeImageData(ImageUtilImage *image)
{
   free(image->data);
   image->data = nullptr;
}

bool ImageUtil_ReadPNG(ImageUtilImage *image, const char *path, int32_t readFlags)
{
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   if (FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN) !=
       FILEIO_RESULT_SUCCESS) {
      return false;
   }
   int64_t size = FileIO_GetSize(&fd);
   // A file too large to be a PNG of the allowed size is refused before it is read.
   if (size <= 0 || static_cast<uint64_t>(size) > IMAGEUTIL_PNG_MAX_BYTES) {
      FileIO_Close(&fd);
      return false;
   }
   auto *buffer = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(size)));
   if (buffer == nullptr) {
      FileIO_Close(&fd);
      return false;
   }
   size_t got = 0;
   FileIOResult res = FileIO_Read(&fd, buffer, static_cast<size_t>(size), &got);
   FileIO_Close(&fd);
   bool ok = res == FILEIO_RESULT_SUCCESS && got == static_cast<size_t>(size) &&
             ImageUtil_ReadPNGBuffer(image, buffer, static_cast<uint64_t>(size), readFlags);
   free(buffer);
   return ok;
}

bool ImageUtil_ReadPNG32(ImageUtilImage *image, const char *path, int32_t readFlags)
{
   if (!ImageUtil_ReadPNG(image, path, readFlags)) {
      return false;
   }
   if (image->depth == 8 && image->bpp == 8 && image->numColors >= 1 && image->numColors <= 256) {
      uint32_t palette[256] = {};
      for (uint32_t i = 0; i < image->numColors; i++) {
         const ImageUtilPaletteEntry &e = image->palette[i];
         palette[i] = uint32_t{e.red} << 16 | uint32_t{e.green} << 8 | e.blue;
      }
      uint64_t pitch = uint64_t{image->width} * 4;
      auto *data = static_cast<uint8_t *>(malloc(pitch * image->height));
      if (data == nullptr) {
         ImageUtil_FreeImageData(image);
         return false;
      }
      Raster_ConvertIndexTo32(data, static_cast<uint32_t>(pitch), image->data, image->bytesPerLine,
                              palette, 0, 0, 0, 0, image->width, image->height);
      free(image->data);
      image->data = data;
      image->bytesPerLine = static_cast<uint32_t>(pitch);
      image->depth = 24;
      image->bpp = 32;
      return true;
   }
   if ((image->depth == 24 || image->depth == 32) && image->bpp == 32) {
      return true;
   }
   Log("Unsupported PNG format detected: depth=%d, bpp=%d, numColors=%d\n",
       static_cast<int>(image->depth), static_cast<int>(image->bpp),
       static_cast<int>(image->numColors));
   ImageUtil_FreeImageData(image);
   return false;
}

} // extern "C"
