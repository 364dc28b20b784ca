/*
 * Measures how far a decoded desktop is from a reference grab and reports it as numbers, text or a
 * picture. Compare fills a Comparison with one flag per block, which WriteDiffMap later reads by
 * the same block index, so it must be given the picture and rgba that Compare saw. Both PNG
 * writers pack their pixels into three bytes, blue first, and finish in writeRgb.
 */
#include "demoImage.h"

#include "imageUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace demo {

namespace {

constexpr uint32_t kBlock = 16;

// Rounds up, so a partial block at the right edge gets its own column: 1920 pixels give 120
// columns, 1921 give 121.
uint32_t blockColumns(uint32_t width)
{
   return (width + kBlock - 1) / kBlock;
}

} // namespace

Comparison Compare(const Picture &picture, const std::vector<uint8_t> &rgba)
{
   Comparison c;
   const size_t pixels = size_t(picture.width) * picture.height;
   // The default Comparison returned here has sizeMatches false, which WriteDiffMap and Describe
   // check before anything else.
   if (picture.pixels == nullptr || pixels == 0 || rgba.size() != pixels * 4) {
      return c;
   }
   c.sizeMatches = true;
   const uint32_t columns = blockColumns(picture.width);
   c.blocks = columns * ((picture.height + kBlock - 1) / kBlock);
   c.blockDiffers.assign(c.blocks, 0);
   const std::vector<Area> whole = {{0, 0, picture.width, picture.height}};
   const std::vector<Area> &screens = picture.screens.empty() ? whole : picture.screens;
   std::vector<uint8_t> shown(picture.width);
   double squared = 0;
   uint64_t counted = 0;
   for (uint32_t y = 0; y < picture.height; y++) {
      const uint8_t *ours = picture.pixels + size_t(y) * picture.width * 4;
      const uint8_t *ref = rgba.data() + size_t(y) * picture.width * 4;
      // The mask is rebuilt for each row, so a pixel under two overlapping screens still counts
      // once.
      std::fill(shown.begin(), shown.end(), 0);
      for (const Area &a : screens) {
         // Subtracting after y >= a.y cannot wrap, whereas a.y + a.height could. The width is
         // clipped likewise: a screen at x 1900, 100 wide, marks 20 pixels of a 1920 desktop.
         if (y >= a.y && y - a.y < a.height && a.x < picture.width) {
            std::fill_n(shown.begin() + a.x, std::min(a.width, picture.width - a.x), 1);
         }
      }
      for (uint32_t x = 0; x < picture.width; x++) {
         if (shown[x] == 0) {
            continue;
         }
         counted++;
         // ours: blue, green, red, unused; the reference: red, green, blue, alpha.
         const int dr = int(ours[4 * x + 2]) - ref[4 * x];
         const int dg = int(ours[4 * x + 1]) - ref[4 * x + 1];
         const int db = int(ours[4 * x]) - ref[4 * x + 2];
         if (dr != 0 || dg != 0 || db != 0) {
            c.differingPixels++;
            c.blockDiffers[(y / kBlock) * columns + x / kBlock] = 1;
            squared += double(dr * dr + dg * dg + db * db);
         }
      }
   }
   for (uint8_t b : c.blockDiffers) {
      c.differingBlocks += b;
   }
   // The mean is per channel, hence the 3: if every channel is off by 1, mse is 1 and the PSNR
   // about 48.13 dB. With no pixel counted it is 0, which gives infinity.
   const double mse = counted == 0 ? 0 : squared / (3.0 * double(counted));
   c.psnr =
       mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
   return c;
}

namespace {

bool writeRgb(const std::vector<uint8_t> &bgr, uint32_t width, uint32_t height,
              const std::string &path)
{
   ImageUtilImage image{};
   image.width = width;
   image.height = height;
   image.depth = 24;
   image.bpp = 24;
   image.bytesPerLine = width * 3;
   image.data = const_cast<uint8_t *>(bgr.data());
   // Removing the old name first makes the PNG a new file, so another hard link to the old one
   // keeps its content. A missing file is no error here.
   unlink(path.c_str());
   return ImageUtil_WritePNG(&image, path.c_str(), nullptr);
}

} // namespace

bool WritePng(const Picture &picture, const std::string &path)
{
   if (picture.pixels == nullptr || picture.width == 0 || picture.height == 0) {
      return false;
   }
   std::vector<uint8_t> bgr(size_t(picture.width) * picture.height * 3);
   for (size_t i = 0, n = size_t(picture.width) * picture.height; i < n; i++) {
      memcpy(&bgr[3 * i], picture.pixels + 4 * i, 3);
   }
   return writeRgb(bgr, picture.width, picture.height, path);
}

bool WriteDiffMap(const Picture &picture, const std::vector<uint8_t> &rgba, const Comparison &c,
                  const std::string &path)
{
   if (!c.sizeMatches) {
      return false;
   }
   const uint32_t columns = blockColumns(picture.width);
   std::vector<uint8_t> bgr(size_t(picture.width) * picture.height * 3);
   for (uint32_t y = 0; y < picture.height; y++) {
      for (uint32_t x = 0; x < picture.width; x++) {
         const size_t i = size_t(y) * picture.width + x;
         const uint8_t *ref = &rgba[4 * i];
         uint8_t *out = &bgr[3 * i];
         const bool differs = c.blockDiffers[(y / kBlock) * columns + x / kBlock] != 0;
         // The outline is the block's own first and last row and column, 0 and 15, then 16 and 31.
         // A block cut off by the desktop's edge has no line there.
         const bool edge = x % kBlock == 0 || y % kBlock == 0 || x % kBlock == kBlock - 1 ||
                           y % kBlock == kBlock - 1;
         if (differs && edge) {
            out[0] = 0, out[1] = 0, out[2] = 255;
         } else {
            out[0] = uint8_t(ref[2] / 3);
            out[1] = uint8_t(ref[1] / 3);
            // Red stays within a byte: 128 + 255 / 2 is 255, while a dimmed channel reaches at
            // most 85.
            out[2] = uint8_t(differs ? 128 + ref[0] / 2 : ref[0] / 3);
         }
      }
   }
   return writeRgb(bgr, picture.width, picture.height, path);
}

std::string Describe(const Comparison &c)
{
   if (!c.sizeMatches) {
      return "size differs";
   }
   if (c.differingPixels == 0) {
      return "exact";
   }
   char line[128];
   snprintf(line, sizeof line, "PSNR %.2f dB, %u of %u blocks differ", c.psnr, c.differingBlocks,
            c.blocks);
   return line;
}

} // namespace demo
