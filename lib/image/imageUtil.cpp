// Image utilities beyond PNG: BMP file images, file writes, combining, cropping and scaling,
// premultiplied alpha.

#include "imageUtil.h"

#include "fileIO.h"
#include "log.h"
#include "raster.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Turns in-memory images into BMP files and derives new images from existing ones by combining,
// cropping, scaling or premultiplying. The writers first build the whole file in a DynBuf and open
// the path only once that has succeeded. Combining and cropping check their geometry in 64 bits,
// allocate the pixels, and fill in the result structure last, so a refused call leaves it
// untouched. The pixel data they return comes from the C allocator and passes to the caller, for
// whom ImageUtil_FreeImageData releases it.
constexpr uint32_t kBmpHeaderBytes = 54;

// Writes the low 16 bits, low byte first, whatever the host's byte order; higher bits are dropped,
// which put32 relies on for its first half.
void put16(uint8_t *p, uint32_t v)
{
   p[0] = static_cast<uint8_t>(v);
   p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
   put16(p, v);
   put16(p + 2, v >> 16);
}

// The pixel-format code of an image's pixels for the conversions.
uint32_t formatCode(const ImageUtilImage *image)
{
   // 15-bit and 16-bit pixels both take 16 bpp, so depth has to tell them apart. Depth 24 is the
   // ambiguous one: stored in 32 bpp it must be reported as 32, or the conversion would step 3
   // bytes per pixel.
   return image->depth == 24 && image->bpp == 32 ? 32 : image->depth;
}

// Writes a buffer as a new file: exclusive creation, no symbolic link followed.
bool writeFile(const char *path, const void *bytes, size_t length)
{
   static const char kWho[] = "ImageUtilWriteBuf";
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult res = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_WRITE | FILEIO_FLAG_NOFOLLOW,
                                  FILEIO_ACTION_CREATE);
   if (res != FILEIO_RESULT_SUCCESS) {
      Log("%s: Failed open file '%s': %s (%d)\n", kWho, path, FileIO_ErrorEnglish(res), res);
      return false;
   }
   size_t written = 0;
   res = FileIO_Write(&fd, bytes, length, &written);
   FileIO_Close(&fd);
   if (res != FILEIO_RESULT_SUCCESS) {
      Log("%s: Failed to write file '%s': %s (%d)\n", kWho, path, FileIO_ErrorEnglish(res), res);
      return false;
   }
   // A successful status with a short count still means a truncated file, so it counts as failure.
   if (written != length) {
      Log("%s: Wrong number of image bytes written to '%s': %s (%d)\n", kWho, path,
          FileIO_ErrorEnglish(res), res);
      return false;
   }
   return true;
}

// Takes over the buffer's contents: they are destroyed whether or not the write succeeds.
bool writeBuffer(DynBuf *buf, const char *path)
{
   bool ok = writeFile(path, buf->data, buf->size);
   DynBuf_Destroy(buf);
   return ok;
}

} // namespace

extern "C" {

bool ImageUtil_ConstructBMPBuffer(const ImageUtilImage *image, DynBuf *out)
{
   const uint32_t bpp = image->bpp;
   if (image->data == nullptr || (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) ||
       (bpp == 16 && image->depth != 15 && image->depth != 16)) {
      DynBuf_Init(out);
      return false;
   }
   // 16 and 32 bpp images are written as 24 bpp, which loses any alpha; 8 bpp images keep their
   // indices and palette.
   const uint32_t outBpp = bpp > 8 ? 24 : bpp;
   // Rows are padded to 4 bytes: 3 pixels at 24 bpp take 9 bytes, stored as 12.
   const uint64_t rowSize = (uint64_t{outBpp / 8} * image->width + 3) & ~uint64_t{3};
   const uint64_t pixelBytes = rowSize * image->height;
   const uint32_t colours = bpp <= 8 ? std::min(image->numColors, 256u) : 0;
   const uint64_t offset = kBmpHeaderBytes + 4 * uint64_t{colours};
   // The file size has to fit the header's 32-bit field. With 256 colours the pixels start at 54 +
   // 1024 = 1078.
   if (offset + pixelBytes > 0xffffffffu) {
      DynBuf_Init(out);
      return false;
   }
   // The extra byte keeps the request above zero for an empty image, so null can only mean
   // failure. Zeroed memory also gives the row padding a fixed value.
   auto *pixels = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(pixelBytes) + 1));
   if (pixels == nullptr) {
      DynBuf_Init(out);
      return false;
   }
   // BMP rows run bottom-up.
   for (uint32_t i = 0; i < image->height; i++) {
      // Row 0 of the file is the lowest row of the picture: for a top-down image of height 3, i =
      // 0 reads row 2.
      uint32_t imageRow = (image->flags & IMAGEUTIL_FLAG_BOTTOM_UP) ? i : image->height - 1 - i;
      const uint8_t *src = image->data + size_t{imageRow} * image->bytesPerLine;
      uint8_t *dst = pixels + rowSize * i;
      if (bpp == 8 || bpp == 24) {
         memcpy(dst, src, size_t{image->width} * (bpp / 8));
      } else {
         Raster_ConvertPixels(dst, static_cast<uint32_t>(rowSize), 24, src, image->bytesPerLine,
                              formatCode(image), false, nullptr, 0, 0, 0, 0, image->width, 1);
      }
   }
   // Fields not set below stay zero, including the compression field, where zero means
   // uncompressed.
   uint8_t header[kBmpHeaderBytes] = {};
   header[0] = 'B';
   header[1] = 'M';
   put32(header + 2, static_cast<uint32_t>(offset + pixelBytes));
   put32(header + 10, static_cast<uint32_t>(offset));
   put32(header + 14, 40);
   put32(header + 18, image->width);
   // A positive height declares the rows bottom-up, matching the order the loop stored them in.
   put32(header + 22, image->height);
   put16(header + 26, 1);
   put16(header + 28, outBpp);
   put32(header + 34, static_cast<uint32_t>(pixelBytes));
   put32(header + 46, colours);
   DynBuf_Init(out);
   bool ok = DynBuf_Append(out, header, sizeof(header)) &&
             DynBuf_Append(out, image->palette, 4 * size_t{colours}) &&
             DynBuf_Append(out, pixels, static_cast<size_t>(pixelBytes));
   free(pixels);
   if (!ok) {
      DynBuf_Destroy(out);
   }
   return ok;
}

bool ImageUtil_WritePNG(const ImageUtilImage *image, const char *path,
                        const ImageUtilPNGOptions *options)
{
   DynBuf buf;
   if (!ImageUtil_ConstructPNGBuffer(image, options, &buf)) {
      return false;
   }
   return writeBuffer(&buf, path);
}

bool ImageUtil_WriteImage(const ImageUtilImage *image, const char *path, int32_t format)
{
   DynBuf buf;
   bool built;
   if (format == IMAGEUTIL_FORMAT_PNG) {
      ImageUtilPNGOptions options = {};
      options.dropAlpha = 1;
      built = ImageUtil_ConstructPNGBuffer(image, &options, &buf);
   } else if (format == IMAGEUTIL_FORMAT_BMP) {
      built = ImageUtil_ConstructBMPBuffer(image, &buf);
   } else {
      NOT_IMPLEMENTED();
   }
   // A failed build stops here, before any file is created.
   return built && writeBuffer(&buf, path);
}

bool ImageUtil_Combine(const ImageUtilImage *images, const Point *positions, uint32_t count,
                       ImageUtilImage *out)
{
   if (count == 0) {
      return false;
   }
   const ImageUtilImage &first = images[0];
   Rect box = {0, 0, 0, 0};
   uint64_t covered = 0;
   for (uint32_t i = 0; i < count; i++) {
      // One format must fit all the images, because the first one's bpp, depth and palette are
      // applied to every image in the copy loop.
      if (images[i].bpp != first.bpp || images[i].depth != first.depth ||
          images[i].data == nullptr || images[i].width > INT32_MAX ||
          images[i].height > INT32_MAX) {
         return false;
      }
      Rect r;
      if (!Rect_ClampedSetXYWH(&r, positions[i].x, positions[i].y,
                               static_cast<int32_t>(images[i].width),
                               static_cast<int32_t>(images[i].height))) {
         return false;
      }
      Rect_Union(&box, &r);
      covered += uint64_t{images[i].width} * images[i].height;
   }
   // The subtraction wraps in 64 bits and still gives the distance when an edge is negative: left
   // -10 and right 20 give 30.
   const uint64_t boxW = static_cast<uint64_t>(box.right) - box.left;
   const uint64_t boxH = static_cast<uint64_t>(box.bottom) - box.top;
   // Equal areas are taken to mean no gaps, and the source format is kept. Two 10x10 images side
   // by side cover 200 of 20x10 = 200; moved 5 apart, they cover 200 of 250, so the result becomes
   // 32 bpp to let the gap be transparent.
   const bool direct = covered == boxW * boxH || first.bpp == 32;
   const uint32_t outBpp = direct ? first.bpp : 32;
   const uint32_t bytes = outBpp / 8;
   if (bytes == 0 || boxW > 0xffffu * 4 || boxH > 0xffffu * 4) {
      return false;
   }
   const uint64_t pitch = (boxW * bytes + 3) & ~uint64_t{3};
   // Pixels that no image covers keep these zero bytes, which at 32 bpp means alpha 0.
   auto *data = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(pitch * boxH) + 1));
   if (data == nullptr) {
      return false;
   }
   uint32_t palette[256] = {};
   for (uint32_t i = 0; i < first.numColors && i < 256; i++) {
      // Entries are 0x00RRGGBB: red 1, green 2, blue 3 give 0x010203.
      palette[i] = uint32_t{first.palette[i].red} << 16 | uint32_t{first.palette[i].green} << 8 |
                   first.palette[i].blue;
   }
   for (uint32_t i = 0; i < count; i++) {
      // Positions may be negative, so they are shifted to make the box's corner the origin: x = 5
      // with left = -10 lands in column 15. Images are drawn in order, so a later one overwrites
      // an earlier one where they overlap.
      uint32_t dx = static_cast<uint32_t>(static_cast<int64_t>(positions[i].x) - box.left);
      uint32_t dy = static_cast<uint32_t>(static_cast<int64_t>(positions[i].y) - box.top);
      const ImageUtilImage &img = images[i];
      if (direct) {
         Raster_RectCopy(data, static_cast<uint32_t>(pitch), img.data, img.bytesPerLine, bytes, 0,
                         0, dx, dy, img.width, img.height);
      } else {
         Raster_ConvertPixels(data, static_cast<uint32_t>(pitch), 32, img.data, img.bytesPerLine,
                              formatCode(&first), first.depth == 8, palette, 0, 0, dx, dy,
                              img.width, img.height);
         // Marks just this image's area opaque, after its pixels are in place, which sets it apart
         // from the gaps.
         Raster_RectFillAlpha(data, static_cast<uint32_t>(pitch), 0xff, dx, dy, img.width,
                              img.height);
      }
   }
   memset(out, 0, sizeof(*out));
   out->width = static_cast<uint32_t>(boxW);
   out->height = static_cast<uint32_t>(boxH);
   out->depth = direct ? first.depth : 24;
   out->bpp = outBpp;
   out->bytesPerLine = static_cast<uint32_t>(pitch);
   out->data = data;
   if (direct) {
      out->numColors = first.numColors;
      memcpy(out->palette, first.palette, sizeof(out->palette));
   }
   return true;
}

bool ImageUtil_CropAndScaleImage(const ImageUtilImage *image, Point topLeft, Point bottomRight,
                                 Rect target, ImageUtilImage *out)
{
   // Only 32 bpp is accepted because the sizes and copies below assume 4 bytes per pixel. A target
   // side is a positive size or -1, meaning that it is derived from the crop.
   if (image->bpp != 32 || image->data == nullptr || topLeft.x < 0 || topLeft.y < 0 ||
       target.left != 0 || target.top != 0 || target.right == 0 || target.bottom == 0 ||
       target.right < -1 || target.bottom < -1) {
      return false;
   }
   // -1 stands for the image's far edge. Other negative values fail the next check, as does an
   // empty crop.
   int64_t x2 = bottomRight.x == -1 ? image->width : bottomRight.x;
   int64_t y2 = bottomRight.y == -1 ? image->height : bottomRight.y;
   if (x2 > image->width || y2 > image->height || topLeft.x >= x2 || topLeft.y >= y2) {
      return false;
   }
   uint32_t cropW = static_cast<uint32_t>(x2 - topLeft.x);
   uint32_t cropH = static_cast<uint32_t>(y2 - topLeft.y);
   // A side of -1 becomes a huge number here, but each such case is replaced in the branches
   // below.
   uint64_t width = static_cast<uint32_t>(target.right);
   uint64_t height = static_cast<uint32_t>(target.bottom);
   if (target.right == -1 && target.bottom == -1) {
      width = cropW;
      height = cropH;
   } else if (target.right == -1) {
      // Keeps the crop's proportions: a 200x100 crop with target height 50 gives width 100.
      // Division rounds down, so a very thin crop can reach 0, which is refused below.
      width = height * cropW / cropH;
   } else if (target.bottom == -1) {
      height = uint64_t{cropH} * width / cropW;
   }
   // The side limits come first so that the byte product cannot overflow 64 bits.
   if (width == 0 || height == 0 || width > INT32_MAX / 4 || height > INT32_MAX ||
       width * 4 * height > IMAGEUTIL_PNG_MAX_BYTES) {
      return false;
   }
   auto *data = static_cast<uint8_t *>(malloc(static_cast<size_t>(width * 4 * height)));
   if (data == nullptr) {
      return false;
   }
   const uint32_t pitch = static_cast<uint32_t>(width * 4);
   if (width != cropW || height != cropH) {
      Rect dst = {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
      Rect src = {topLeft.x, topLeft.y, static_cast<int32_t>(x2), static_cast<int32_t>(y2)};
      Raster_Scale(data, pitch, &dst, &dst, image->data, image->bytesPerLine, &src, 1);
   } else if (cropW == image->width && image->bytesPerLine == pitch) {
      memcpy(data, image->data + size_t{image->bytesPerLine} * topLeft.y, size_t{pitch} * height);
   } else {
      Raster_RectCopy(data, pitch, image->data, image->bytesPerLine, 4,
                      static_cast<uint32_t>(topLeft.x), static_cast<uint32_t>(topLeft.y), 0, 0,
                      cropW, cropH);
   }
   // image is still read after this, so out must be a different object.
   memset(out, 0, sizeof(*out));
   out->width = static_cast<uint32_t>(width);
   out->height = static_cast<uint32_t>(height);
   out->depth = image->depth;
   out->bpp = image->bpp;
   out->bytesPerLine = pitch;
   out->data = data;
   return true;
}

void ImageUtil_PremultiplyAlpha(ImageUtilImage *image)
{
   if (image->bpp < 32) {
      return;
   }
   // Walks the pixels as one run without using bytesPerLine, so rows must be exactly 4 x width
   // bytes apart.
   size_t pixels = size_t{image->width} * image->height;
   for (size_t i = 0; i < pixels; i++) {
      uint8_t *p = image->data + 4 * i;
      for (int k = 0; k < 3; k++) {
         // Rounds down: 200 at alpha 128 becomes 25600 / 255 = 100. Alpha itself is kept, so a
         // second call would scale the colours again, to 50.
         p[k] = static_cast<uint8_t>(p[k] * p[3] / 255);
      }
   }
}

} // extern "C"
