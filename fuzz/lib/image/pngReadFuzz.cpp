// The PNG reader on outside bytes (server cursors, replay frames): never a crash, a refusal or a
// consistent image; every accepted image re-encodes and decodes back to the same pixels.

#include "imageUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint32_t kMaxSide = 512;

void roundTrip(const ImageUtilImage &img)
{
   DynBuf png;
   if (!ImageUtil_ConstructPNGBuffer(&img, nullptr, &png)) {
      abort(); // every format the reader gives can be written
   }
   ImageUtilImage back;
   if (!ImageUtil_ReadPNGBuffer(&back, reinterpret_cast<const uint8_t *>(png.data), png.size,
                                IMAGEUTIL_READ_WITH_ALPHA)) {
      abort();
   }
   uint32_t rowBytes = img.width * (img.bpp / 8);
   if (back.width != img.width || back.height != img.height || back.bpp != img.bpp) {
      abort();
   }
   for (uint32_t y = 0; y < img.height; y++) {
      if (memcmp(img.data + size_t(y) * img.bytesPerLine, back.data + size_t(y) * back.bytesPerLine,
                 rowBytes) != 0) {
         abort();
      }
   }
   if (img.bpp == 8 && memcmp(img.palette, back.palette, 4 * size_t(img.numColors)) != 0) {
      abort();
   }
   ImageUtil_FreeImageData(&back);
   DynBuf_Destroy(&png);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   for (int32_t flags : {0, 1, 2, 7}) {
      ImageUtilImage img;
      if (!ImageUtil_ReadPNGBufferWithLimits(&img, data, size, flags, kMaxSide, kMaxSide)) {
         if (img.data != nullptr) {
            abort();
         }
         continue;
      }
      if (img.data == nullptr || img.width == 0 || img.height == 0 || img.width > kMaxSide ||
          img.height > kMaxSide || img.bytesPerLine < img.width * (img.bpp / 8) ||
          img.bytesPerLine % 4 != 0 || (img.bpp == 8 && img.numColors == 0)) {
         abort();
      }
      // Palette indices beyond the palette are left as libpng gives them; the bytes are readable.
      volatile uint8_t sink = img.data[size_t(img.height - 1) * img.bytesPerLine];
      (void)sink;
      if (flags == 1) {
         roundTrip(img);
      }
      ImageUtil_FreeImageData(&img);
   }
   return 0;
}
