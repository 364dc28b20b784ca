// The viewer's desktop pictures: comparison with an RGBA grab (pixel order, PSNR, the 16-pixel
// block map at the picture's ragged edges), and the PNG files as ImageMagick reads them.

#include "demoImage.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

namespace {

// A picture of w x h whose pixel (x, y) is 0x00RRGGBB = f(x, y), and its RGBA grab.
struct Scene {
   uint32_t w, h;
   std::vector<uint8_t> ours, rgba;

   Scene(uint32_t width, uint32_t height)
       : w(width), h(height), ours(width * height * 4), rgba(width * height * 4)
   {
      for (uint32_t y = 0; y < h; y++) {
         for (uint32_t x = 0; x < w; x++) {
            // The three channels follow different formulas, so a swap of red and blue shows up.
            // Pixel (1, 0) has r 7, g 0, b 1: bytes 1, 0, 7, 0 in ours and 7, 0, 1, 255 in rgba.
            // The fourth bytes differ everywhere, so an unedited Scene compares as identical only
            // when that byte is skipped.
            const uint8_t r = uint8_t(x * 7 + y), g = uint8_t(y * 3), b = uint8_t(x ^ y);
            uint8_t *o = &ours[4 * (y * w + x)], *p = &rgba[4 * (y * w + x)];
            o[0] = b, o[1] = g, o[2] = r, o[3] = 0;
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
         }
      }
   }
   // The picture points into ours, so the Scene must outlive it.
   demo::Picture picture() const { return {ours.data(), w, h, {}}; }
};

struct CompareCase {
   const char *name;
   uint32_t width, height;
   // Changes to the reference: pixel (x, y), channel (0 red .. 3 alpha), added value.
   std::vector<std::array<uint32_t, 4>> edits;
   bool sizeMatches;
   uint64_t differingPixels;
   uint32_t differingBlocks;
   std::vector<uint32_t> blocks; // indices of the differing blocks
   // Left empty, the whole picture counts; otherwise only pixels inside one of these areas (x, y,
   // width, height) do.
   std::vector<demo::Area> screens = {};
};

// Blocks are numbered row by row. A 64-pixel width has 4 to a row, so pixel (0, 16) is in block 4;
// a 40-pixel width has 3, the last only 8 pixels wide, so (39, 19) is in block 5. In the screen
// cases (40, 5) falls in the gap between the areas and (20, 31) just below the first one, which
// ends at row 30.
const CompareCase kCompareCases[] = {
    {"identical", 64, 32, {}, true, 0, 0, {}},
    {"alpha is ignored", 64, 32, {{5, 5, 3, 1}}, true, 0, 0, {}},
    {"one red value", 64, 32, {{17, 3, 0, 1}}, true, 1, 1, {1}},
    {"one blue value (byte order)", 64, 32, {{0, 16, 2, 9}}, true, 1, 1, {4}},
    {"two pixels of one block", 64, 32, {{0, 0, 1, 2}, {15, 15, 1, 2}}, true, 2, 1, {0}},
    {"ragged right and bottom edges", 40, 20, {{39, 19, 0, 1}, {32, 0, 1, 1}}, true, 2, 2, {2, 5}},
    {"outside the screens nothing counts",
     64,
     32,
     {{40, 5, 0, 1}, {20, 31, 0, 1}},
     true,
     0,
     0,
     {},
     {{0, 0, 32, 31}, {48, 0, 16, 32}}},
    {"inside the second screen",
     64,
     32,
     {{40, 5, 0, 1}, {50, 31, 0, 1}},
     true,
     1,
     1,
     {7},
     {{0, 0, 32, 31}, {48, 0, 16, 32}}},
};

TEST(DemoImageTest, ComparisonTable)
{
   for (const CompareCase &c : kCompareCases) {
      SCOPED_TRACE(c.name);
      Scene s(c.width, c.height);
      for (const auto &e : c.edits) {
         // The sum wraps at 256, but an added value of 1 to 255 still changes the byte.
         s.rgba[4 * (e[1] * c.width + e[0]) + e[2]] += uint8_t(e[3]);
      }
      demo::Picture picture = s.picture();
      picture.screens = c.screens;
      demo::Comparison r = demo::Compare(picture, s.rgba);
      EXPECT_EQ(r.sizeMatches, c.sizeMatches);
      EXPECT_EQ(r.differingPixels, c.differingPixels);
      EXPECT_EQ(r.differingBlocks, c.differingBlocks);
      // Rounded up so that partial blocks count: 40 x 20 gives 3 * 2 = 6.
      EXPECT_EQ(r.blocks, ((c.width + 15) / 16) * ((c.height + 15) / 16));
      std::vector<uint32_t> differing;
      // Indices are gathered in ascending order, so the blocks of a case must be listed that way
      // too.
      for (uint32_t i = 0; i < r.blockDiffers.size(); i++) {
         if (r.blockDiffers[i] != 0) {
            differing.push_back(i);
         }
      }
      EXPECT_EQ(differing, c.blocks);
      // No counted error means a mean square error of 0 and an infinite PSNR; ignored edits must
      // not make it finite.
      EXPECT_EQ(std::isinf(r.psnr), c.differingPixels == 0);
   }
}

TEST(DemoImageTest, PsnrOfAKnownError)
{
   // Every pixel off by 4 in green: MSE 16 / 3, PSNR 10 log10(255^2 * 3 / 16) = 40.86 dB.
   Scene s(48, 48);
   for (size_t i = 0; i < s.rgba.size(); i += 4) {
      // Flipping bit 2 moves the value by exactly 4 up or down. Adding 4 would wrap for values
      // above 251 and spoil the known error.
      s.rgba[i + 1] = uint8_t(s.rgba[i + 1] ^ 4);
   }
   demo::Comparison r = demo::Compare(s.picture(), s.rgba);
   EXPECT_NEAR(r.psnr, 10 * std::log10(255.0 * 255.0 * 3 / 16), 1e-9);
   EXPECT_EQ(r.differingBlocks, 9u);
   EXPECT_EQ(demo::Describe(r), "PSNR 40.86 dB, 9 of 9 blocks differ");
}

TEST(DemoImageTest, ReferenceOfAnotherSizeIsASizeMismatch)
{
   Scene s(32, 32);
   // Nothing at all, one pixel short and one pixel over: 0, 4092 and 4100 bytes where 4096 are
   // due.
   for (size_t bytes : {size_t(0), s.rgba.size() - 4, s.rgba.size() + 4}) {
      std::vector<uint8_t> ref(bytes, 0);
      demo::Comparison r = demo::Compare(s.picture(), ref);
      EXPECT_FALSE(r.sizeMatches) << bytes;
      EXPECT_EQ(demo::Describe(r), "size differs");
   }
}

class DemoPngTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // mkdtemp writes the final name over the X's, so this must be a writable array.
      char tmpl[] = "/tmp/vlkDemoPngXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
   }
   void TearDown() override { peerOutput("rm -rf " + shellQuote(dir_)); }
   // The file as ImageMagick decodes it: RGB bytes.
   std::string rgbOf(const std::string &path)
   {
      // The rgb: format has no header, so the output is exactly width * height * 3 bytes.
      return peerOutput("/usr/bin/convert " + shellQuote(path) + " rgb:-");
   }
   std::string dir_;
};

TEST_F(DemoPngTest, PngHoldsThePixelsAndReplacesAnOldFile)
{
   Scene s(37, 19);
   const std::string path = dir_ + "/picture.png";
   // Without a real replacement, the decoder would find this text instead of a PNG.
   peerOutput("echo old > " + shellQuote(path));
   ASSERT_TRUE(demo::WritePng(s.picture(), path));
   std::string rgb = rgbOf(path);
   // Must hold before the loop, which indexes rgb without further checks.
   ASSERT_EQ(rgb.size(), size_t(37 * 19 * 3));
   for (size_t i = 0; i < size_t(37 * 19); i++) {
      ASSERT_EQ(uint8_t(rgb[3 * i]), s.rgba[4 * i]) << i;
      ASSERT_EQ(uint8_t(rgb[3 * i + 1]), s.rgba[4 * i + 1]) << i;
      ASSERT_EQ(uint8_t(rgb[3 * i + 2]), s.rgba[4 * i + 2]) << i;
   }
   EXPECT_FALSE(demo::WritePng({nullptr, 0, 0, {}}, dir_ + "/empty.png"));
}

TEST_F(DemoPngTest, DiffMapMarksExactlyTheDifferingBlocks)
{
   Scene s(64, 48);
   s.rgba[4 * (20 * 64 + 40)] ^= 0x80; // block (2, 1)
   demo::Comparison c = demo::Compare(s.picture(), s.rgba);
   const std::string path = dir_ + "/map.png";
   ASSERT_TRUE(demo::WriteDiffMap(s.picture(), s.rgba, c, path));
   std::string rgb = rgbOf(path);
   ASSERT_EQ(rgb.size(), size_t(64 * 48 * 3));
   auto pixel = [&](uint32_t x, uint32_t y) {
      const size_t i = 3 * (size_t(y) * 64 + x);
      return std::array<uint8_t, 3>{uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2])};
   };
   // Block (2, 1) covers x 32 to 47 and y 16 to 31, so these two pixels are opposite corners of
   // its outline.
   EXPECT_EQ(pixel(32, 16), (std::array<uint8_t, 3>{255, 0, 0})); // outline of block (2, 1)
   EXPECT_EQ(pixel(47, 31), (std::array<uint8_t, 3>{255, 0, 0}));
   // The reference red here is 48, which dimming alone would turn into 16.
   EXPECT_GE(pixel(40, 24)[0], 128); // tinted inside
   // The last three points touch the block on its left, right and lower side, so an outline drawn
   // one pixel too wide fails. At (31, 16) red 233 becomes 77 and blue 15 becomes 5.
   for (auto xy : {std::array<uint32_t, 2>{0, 0}, {31, 16}, {48, 16}, {32, 32}}) {
      const auto p = pixel(xy[0], xy[1]);
      const uint8_t *ref = &s.rgba[4 * (xy[1] * 64 + xy[0])];
      EXPECT_EQ(p[0], ref[0] / 3) << xy[0] << "," << xy[1]; // dimmed elsewhere
      EXPECT_EQ(p[2], ref[2] / 3) << xy[0] << "," << xy[1];
   }
   demo::Comparison mismatch = demo::Compare(s.picture(), {});
   EXPECT_FALSE(demo::WriteDiffMap(s.picture(), {}, mismatch, dir_ + "/none.png"));
}

} // namespace
