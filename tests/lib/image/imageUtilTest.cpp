// Image utilities against real peers: PNGs and BMPs we write are checked by pngcheck, ImageMagick
// (identify, compare) and Pillow; PNGs ImageMagick makes (palette, low bit depth, RGBA, grey,
// 16-bit, interlaced) are read back and compared with Pillow's pixels, or refused.

#include "imageUtil.h"

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test its own temporary directory, in which images pass between the library and the
// external tools. SetUp creates it, path() names files in it, and TearDown removes it with all its
// contents.
class ImageUtilTest : public ::testing::Test {
 protected:
   std::string dir;

   void SetUp() override
   {
      // mkdtemp replaces the six X characters in place, so this has to be a writable array rather
      // than a pointer to a literal.
      char tmpl[] = "/tmp/vlkImageXXXXXX";
      // A failed assertion returns from SetUp at once, so dir is set only to a directory that
      // exists.
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
   }
   // The command is run for its effect; its output is dropped.
   void TearDown() override { peerOutput("rm -rf " + shellQuote(dir)); }
   std::string path(const std::string &name) const { return dir + "/" + name; }

   // Makes a PNG with ImageMagick's convert; prefix is a format such as "png24:".
   std::string magick(const std::string &args, const std::string &name,
                      const std::string &prefix = "")
   {
      std::string p = path(name);
      // The prefix touches the quoted path without a space, so the shell joins both into one
      // argument such as png24:/tmp/.... The output, errors included, is dropped: a failed
      // conversion shows up later as a missing or empty file.
      peerOutput("convert " + args + " " + prefix + shellQuote(p) + " 2>&1");
      return p;
   }
};

// The RGB bytes of an image file as Pillow decodes it.
std::string pillowRgb(const std::string &file)
{
   // convert('RGB') expands palettes and drops alpha, so every format becomes three bytes per
   // pixel in top-down order without row padding, the same shape that rgbOf produces. The bytes go
   // through sys.stdout.buffer because print would encode them as text.
   return peerOutput(
       "/usr/bin/python3 -c \"import sys; from PIL import Image; "
       "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())\" " +
       shellQuote(file));
}

// One alpha byte per pixel, top-down. getchannel raises an error for an image without an alpha
// channel, so this suits only PNGs that kept theirs.
std::string pillowAlpha(const std::string &file)
{
   return peerOutput(
       "/usr/bin/python3 -c \"import sys; from PIL import Image; "
       "sys.stdout.buffer.write(Image.open(sys.argv[1]).getchannel('A').tobytes())\" " +
       shellQuote(file));
}

// The RGB bytes of a decoded image in top-down order.
std::string rgbOf(const ImageUtilImage &img)
{
   std::string out;
   for (uint32_t y = 0; y < img.height; y++) {
      // Row y counts from the top. In a bottom-up image of height 4, row 0 is stored last, at
      // index 3.
      uint32_t stored = (img.flags & IMAGEUTIL_FLAG_BOTTOM_UP) ? img.height - 1 - y : y;
      // bytesPerLine includes padding, so rows are stepped by it and not by width times pixel
      // size.
      const uint8_t *row = img.data + size_t(stored) * img.bytesPerLine;
      for (uint32_t x = 0; x < img.width; x++) {
         // An 8-bit pixel is an index into the palette; the other formats hold their colours
         // directly.
         if (img.bpp == 8) {
            const ImageUtilPaletteEntry &e = img.palette[row[x]];
            out += char(e.red);
            out += char(e.green);
            out += char(e.blue);
         } else {
            // Handles 24 and 32 bits per pixel, whose bytes run blue, green, red, hence the
            // reversed indices below. A 16-bit pixel has no p[2] of its own, so such images must
            // be decoded to 24 bits before they come here.
            const uint8_t *p = row + x * (img.bpp / 8);
            out += char(p[2]);
            out += char(p[1]);
            out += char(p[0]);
         }
      }
   }
   return out;
}

std::vector<uint8_t> readFile(const std::string &p)
{
   // A file that cannot be opened yields an empty vector, which callers test to notice that a tool
   // made nothing.
   std::ifstream f(p, std::ios::binary);
   return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

void writeFile(const std::string &p, const std::vector<uint8_t> &bytes)
{
   // The stream closes when the function returns, so a tool started afterwards sees the complete
   // file. Existing contents are replaced.
   std::ofstream f(p, std::ios::binary);
   f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// A random image of the given format (pitch padded beyond the row).
struct Owned {
   // img.data points into bytes, so the two must stay together. A copied Owned would still point
   // at the buffer of the original, and resizing bytes later would leave the pointer dangling.
   ImageUtilImage img = {};
   std::vector<uint8_t> bytes;
   Owned(std::mt19937 &rng, uint32_t w, uint32_t h, uint32_t bpp, uint32_t depth)
   {
      img.width = w;
      img.height = h;
      img.bpp = bpp;
      img.depth = depth;
      // Rounds the row up to a multiple of 4 and adds 4 more. At width 37 and 24 bits: 111 becomes
      // 112, then 116. Code that takes rows to be tightly packed or merely 4-byte aligned then
      // reads wrong pixels.
      img.bytesPerLine = (w * (bpp / 8) + 3) / 4 * 4 + 4;
      bytes.resize(size_t(img.bytesPerLine) * h);
      // Padding and alpha bytes are random too, so padding taken for pixels shows up in the
      // comparisons.
      for (auto &b : bytes) {
         b = uint8_t(rng());
      }
      img.data = bytes.data();
      if (bpp == 8) {
         // All 256 entries are filled because the random pixel bytes can index any of them.
         img.numColors = 256;
         for (int i = 0; i < 256; i++) {
            img.palette[i] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
         }
      }
   }
};

TEST_F(ImageUtilTest, WrittenPngsAndBmpsOpenInThePeers)
{
   std::mt19937 rng(1);
   // Covers each pixel layout that is written. Only the 32-bit one is expected to keep an alpha
   // channel; the two 16-bit rows differ in depth alone.
   struct Format {
      uint32_t bpp, depth;
      const char *channels; // ImageMagick's view of our PNG
   } formats[] = {
       {24, 24, "srgb"}, {32, 24, "srgba"}, {8, 8, "srgb"}, {16, 16, "srgb"}, {16, 15, "srgb"}};
   for (const Format &f : formats) {
      // With an odd width, 24-bit rows (111 bytes) do not end on a 4-byte boundary, so the BMP
      // needs row padding.
      Owned o(rng, 37, 23, f.bpp, f.depth);
      const std::string stem = std::to_string(f.bpp) + "_" + std::to_string(f.depth);
      const std::string png = path(stem + ".png");
      const std::string bmp = path(stem + ".bmp");
      ASSERT_TRUE(ImageUtil_WritePNG(&o.img, png.c_str(), nullptr)) << stem;
      DynBuf bmpBuf;
      ASSERT_TRUE(ImageUtil_ConstructBMPBuffer(&o.img, &bmpBuf));
      writeFile(bmp, std::vector<uint8_t>(bmpBuf.data, bmpBuf.data + bmpBuf.size));
      // The buffer is already copied into the file and is not used again.
      DynBuf_Destroy(&bmpBuf);

      // system returns 0 only when the shell ran and pngcheck exited with success.
      EXPECT_EQ(0, system(("pngcheck -q " + shellQuote(png) + " >/dev/null").c_str())) << stem;
      EXPECT_EQ("37 23 " + std::string(f.channels),
                peerOutputTrimmed("identify -format '%w %h %[channels]' " + shellQuote(png)));
      // Both files hold the same pixels.
      EXPECT_EQ("0", peerOutputTrimmed("compare -metric AE -alpha off " + shellQuote(png) + " " +
                                       shellQuote(bmp) + " null: 2>&1"))
          << stem;

      // Pillow sees our pixels: 16-bit ones as widened to 24 bits by our own decoder.
      ImageUtilImage back;
      // Flags of 0 ask for no alpha, so even the 32-bit PNG comes back in a form that can be
      // compared with Pillow's RGB bytes.
      std::vector<uint8_t> bytes = readFile(png);
      ASSERT_TRUE(ImageUtil_ReadPNGBuffer(&back, bytes.data(), bytes.size(), 0));
      EXPECT_EQ(pillowRgb(png), rgbOf(back)) << stem;
      // The BMP is compared with the decoded PNG as well, which ties both writers to one set of
      // pixels.
      EXPECT_EQ(pillowRgb(bmp), rgbOf(back)) << stem;
      // rgbOf cannot read 16-bit pixels, so for those the source image is not compared directly.
      if (f.bpp != 16) {
         EXPECT_EQ(rgbOf(o.img), rgbOf(back)) << stem;
      }
      if (f.bpp == 32) {
         ImageUtilImage withAlpha;
         ASSERT_TRUE(ImageUtil_ReadPNGBuffer(&withAlpha, bytes.data(), bytes.size(),
                                             IMAGEUTIL_READ_WITH_ALPHA));
         // Expected alpha is collected from the source pixels, walking by pitch to leave out the
         // padding.
         std::string alpha;
         for (uint32_t y = 0; y < 23; y++) {
            for (uint32_t x = 0; x < 37; x++) {
               // Alpha is the fourth byte of a pixel. For x = 2 in row 1 with a pitch of 152 this
               // is byte 152 + 8 + 3 = 163.
               alpha += char(o.img.data[y * o.img.bytesPerLine + 4 * x + 3]);
            }
         }
         EXPECT_EQ(pillowAlpha(png), alpha);
         ImageUtil_FreeImageData(&withAlpha);
      }
      ImageUtil_FreeImageData(&back);
   }
}

TEST_F(ImageUtilTest, WriteImageDropsAlphaAndNeverReplacesFiles)
{
   std::mt19937 rng(2);
   Owned o(rng, 8, 5, 32, 24);
   const std::string png = path("rgb.png");
   // The source has 32 bits per pixel, yet the file must have no alpha channel, unlike the result
   // of ImageUtil_WritePNG for the same format in the test above.
   ASSERT_TRUE(ImageUtil_WriteImage(&o.img, png.c_str(), IMAGEUTIL_FORMAT_PNG));
   EXPECT_EQ("srgb", peerOutputTrimmed("identify -format '%[channels]' " + shellQuote(png)));
   // Dropping alpha must leave the colours as they were, neither blended nor premultiplied.
   EXPECT_EQ(pillowRgb(png), rgbOf(o.img));
   // An existing file and a symbolic link are not written through.
   EXPECT_FALSE(ImageUtil_WriteImage(&o.img, png.c_str(), IMAGEUTIL_FORMAT_BMP));
   const std::string target = path("target");
   writeFile(target, {'k', 'e', 'e', 'p'});
   ASSERT_EQ(0, symlink(target.c_str(), path("link.bmp").c_str()));
   EXPECT_FALSE(ImageUtil_WriteImage(&o.img, path("link.bmp").c_str(), IMAGEUTIL_FORMAT_BMP));
   // Still four bytes: the file behind the link was neither truncated nor overwritten by an image.
   EXPECT_EQ(4u, readFile(target).size());
   // The parent directory does not exist, so the file cannot be created.
   EXPECT_FALSE(ImageUtil_WritePNG(&o.img, path("missing/dir.png").c_str(), nullptr));
   // The same image and format succeed under a fresh name, so the refusals above come from the
   // existing paths and not from BMP output.
   ASSERT_TRUE(ImageUtil_WriteImage(&o.img, path("new.bmp").c_str(), IMAGEUTIL_FORMAT_BMP));
   EXPECT_EQ("8 5", peerOutputTrimmed("identify -format '%w %h' " + shellQuote(path("new.bmp"))));
}

TEST_F(ImageUtilTest, PeerPngsReadBackOrAreRefused)
{
   // args is everything given to convert before the output file; a last word ending in a colon is
   // its output prefix. depth and bpp describe a read with flags 0 and are not looked at for
   // refused images.
   struct Case {
      const char *name;
      std::string args;
      bool accepted;
      uint32_t depth, bpp;
   } cases[] = {
       {"pal.png", "-size 17x9 gradient:red-blue -type palette png8:", true, 8, 8},
       {"low.png",
        "-size 17x9 gradient:red-blue -colors 4 -define png:bit-depth=2 -define png:color-type=3",
        true, 8, 8},
       {"one.png",
        "-size 19x9 pattern:checkerboard -colors 2 -define png:bit-depth=1 -define "
        "png:color-type=3",
        true, 8, 8},
       {"rgb.png", "-size 17x9 gradient:red-blue -depth 8 -define png:color-type=2", true, 24, 24},
       {"rgba.png", "-size 17x9 gradient:red-blue -alpha set -channel A -evaluate set 50% png32:",
        true, 24, 24},
       {"deep.png", "-size 17x9 gradient:red-blue -depth 16 png48:", true, 24, 24},
       {"inter.png", "-size 33x21 gradient:green-yellow -interlace PNG png24:", true, 24, 24},
       {"grey.png", "-size 17x9 gradient: -colorspace Gray -depth 8 -define png:color-type=0",
        false, 0, 0},
       {"grey16.png", "-size 17x9 gradient: -type Grayscale", false, 0, 0},
   };
   for (const Case &c : cases) {
      // The colour-type prefixes must stay glued to the file name.
      std::string args = c.args;
      std::string prefix;
      // Despite its name this is the position of the last space. "... -type palette png8:" splits
      // into "... -type palette" and "png8:".
      size_t colon = args.rfind(' ');
      // Only a colon at the very end marks a prefix. The "gradient:" in the middle of the grey
      // case is an input and stays in args.
      if (!args.empty() && args.back() == ':') {
         prefix = args.substr(colon + 1);
         args = args.substr(0, colon);
      }
      std::string file = magick(args, c.name, prefix);
      std::vector<uint8_t> bytes = readFile(file);
      // Stops here if ImageMagick made no file, before that could pass for a correct refusal.
      ASSERT_FALSE(bytes.empty()) << c.name;
      ImageUtilImage img;
      ASSERT_EQ(c.accepted, ImageUtil_ReadPNGBuffer(&img, bytes.data(), bytes.size(), 0)) << c.name;
      if (!c.accepted) {
         // A refused image owns no pixels, so the loop goes on without freeing anything.
         EXPECT_EQ(nullptr, img.data);
         continue;
      }
      EXPECT_EQ(c.depth, img.depth) << c.name;
      EXPECT_EQ(c.bpp, img.bpp) << c.name;
      EXPECT_EQ(0u, img.bytesPerLine % 4);
      EXPECT_EQ(pillowRgb(file), rgbOf(img)) << c.name;
      ImageUtil_FreeImageData(&img);

      // Bottom-up storage and the 32-bit reader.
      const int32_t all32 = IMAGEUTIL_READ_WITH_ALPHA | IMAGEUTIL_READ_ADD_ALPHA;
      // The same PNG again, now stored bottom row first and with alpha kept or added.
      ASSERT_TRUE(ImageUtil_ReadPNGBuffer(&img, bytes.data(), bytes.size(),
                                          IMAGEUTIL_READ_BOTTOM_UP | all32));
      // Tells rgbOf to start from the last stored row. Plain assignment leaves this as the only
      // flag set.
      img.flags = IMAGEUTIL_FLAG_BOTTOM_UP;
      EXPECT_EQ(pillowRgb(file), rgbOf(img)) << c.name;
      // Palette images are left out of this check; the 32-bit reader below has to widen those as
      // well.
      if (c.depth == 24) {
         EXPECT_EQ(32u, img.bpp) << c.name; // RGB with an opaque alpha, RGBA kept 32
      }
      ImageUtil_FreeImageData(&img);
      ASSERT_TRUE(ImageUtil_ReadPNG32(&img, file.c_str(), all32)) << c.name;
      EXPECT_EQ(24u, img.depth);
      EXPECT_EQ(32u, img.bpp);
      // Rows of the 32-bit reader are tightly packed: 17 pixels take exactly 68 bytes.
      EXPECT_EQ(img.width * 4, img.bytesPerLine);
      // The bottom-up flag set on img above must have been overwritten by this read, or rgbOf
      // would turn the rows upside down.
      EXPECT_EQ(pillowRgb(file), rgbOf(img)) << c.name;
      ImageUtil_FreeImageData(&img);
   }
}

TEST_F(ImageUtilTest, ReadFlagsAndTheReaderOfFiles)
{
   // The shell takes # as a comment only at the start of a word, so the colour inside xc:#102030
   // arrives whole without quotes.
   std::string file = magick("-size 6x4 xc:#102030 -depth 8 -define png:color-type=2", "rgb.png");
   ImageUtilImage img;
   ASSERT_TRUE(ImageUtil_ReadPNG(&img, file.c_str(), IMAGEUTIL_READ_ADD_ALPHA));
   EXPECT_EQ(32u, img.bpp);
   // One index walks all 24 pixels: i = 8 is row 1, column 2.
   for (uint32_t i = 0; i < 6 * 4; i++) {
      uint32_t y = i / 6, x = i % 6;
      const uint8_t *p = img.data + y * img.bytesPerLine + 4 * x;
      // For the colour 102030 blue comes first in memory and red third. The added alpha is opaque.
      EXPECT_EQ(0x30, p[0]);
      EXPECT_EQ(0x10, p[2]);
      EXPECT_EQ(0xff, p[3]);
   }
   ImageUtil_FreeImageData(&img);
   ASSERT_TRUE(ImageUtil_ReadPNG(&img, file.c_str(), 0));
   EXPECT_EQ(24u, img.bpp);
   EXPECT_EQ(20u, img.bytesPerLine); // 18 rounded up to a multiple of 4
   ImageUtil_FreeImageData(&img);
   // A missing file is reported by the return value.
   EXPECT_FALSE(ImageUtil_ReadPNG(&img, path("none.png").c_str(), 0));
   // A grey image read as 32 bits is refused and freed.
   std::string grey = magick("-size 4x4 xc:gray -depth 8 -define png:color-type=0", "g.png");
   EXPECT_FALSE(ImageUtil_ReadPNG32(&img, grey.c_str(), 0));
   EXPECT_EQ(nullptr, img.data);
}

TEST_F(ImageUtilTest, MalformedInputIsRefused)
{
   std::string file = magick("-size 300x200 gradient:red-blue -depth 8", "big.png", "png24:");
   std::vector<uint8_t> good = readFile(file);
   ASSERT_GT(good.size(), 100u);
   ImageUtilImage img;
   EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&img, good.data(), 7, 0)); // fewer than 8 bytes
   EXPECT_FALSE(ImageUtil_ReadPNGBuffer(nullptr, good.data(), good.size(), 0));
   EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&img, nullptr, good.size(), 0));
   // The claimed length is far beyond the real buffer, so it has to be refused on its value alone,
   // before any byte is read.
   EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&img, good.data(), uint64_t(1) << 32, 0));
   std::vector<uint8_t> bad = good;
   bad[1] = 'Q'; // signature
   EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&img, bad.data(), bad.size(), 0));
   // The cuts fall inside the header chunk, which ends at byte 33, then just after it, in the
   // middle of the file, and one byte before the final 12-byte IEND chunk, so that the chunk
   // before it is incomplete.
   for (size_t cut : {size_t(20), size_t(40), good.size() / 2, good.size() - 13}) {
      EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&img, good.data(), cut, 0)) << cut;
      // Pixels allocated before the error was met must be released, and the pointer cleared.
      EXPECT_EQ(nullptr, img.data);
   }
   EXPECT_TRUE(ImageUtil_ValidatePNGBuffer(good.data(), good.size()));
   bad = good;
   bad[good.size() / 2] ^= 0x5a; // a corrupted data chunk (CRC)
   EXPECT_FALSE(ImageUtil_ValidatePNGBuffer(bad.data(), bad.size()));
   // A chunk whose length runs past the input is refused before libpng sizes a buffer by it.
   bad.assign(good.begin(), good.begin() + 33);
   // Follows the 33 bytes of signature and header chunk. The first four bytes are the chunk's
   // length and the next four its type; only two data bytes follow, far fewer than the length
   // announces.
   const uint8_t hugeText[] = {0x36, 0x2b, 0x30, 0x30, 't', 'E', 'X', 't', 'a', 'b'};
   bad.insert(bad.end(), hugeText, hugeText + sizeof(hugeText));
   EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&img, bad.data(), bad.size(), 0));
   // The caller's limits refuse images larger than allowed.
   EXPECT_FALSE(ImageUtil_ReadPNGBufferWithLimits(&img, good.data(), good.size(), 0, 299, 200));
   // One pixel too few in either direction is enough to refuse. The limits are inclusive, so
   // exactly 300 by 200 passes.
   EXPECT_FALSE(ImageUtil_ReadPNGBufferWithLimits(&img, good.data(), good.size(), 0, 300, 199));
   ASSERT_TRUE(ImageUtil_ReadPNGBufferWithLimits(&img, good.data(), good.size(), 0, 300, 200));
   ImageUtil_FreeImageData(&img);
}

TEST_F(ImageUtilTest, IncrementalEncoder)
{
   // Serves as the allocator's context, which each callback receives as its first argument.
   struct Counting {
      int allocations = 0, frees = 0;
   } counting;
   // Filled by position: context, allocate, free, reallocate. The lambdas capture nothing, so they
   // convert to plain function pointers. Reallocations are not counted.
   ImageUtilAllocator alloc = {
       &counting,
       [](void *c, size_t n) {
          static_cast<Counting *>(c)->allocations++;
          return malloc(n);
       },
       [](void *c, void *p) {
          static_cast<Counting *>(c)->frees++;
          free(p);
       },
       [](void *, void *p, size_t n) { return realloc(p, n); },
   };
   ImageUtilPNGOptions options = {};
   options.allocator = &alloc;
   options.setCompressionLevel = 1;
   options.compressionLevel = 9;
   options.filterSub = 1;
   ImageUtilPNGEncoder enc;
   ASSERT_TRUE(ImageUtil_StartPNGEncode32(&enc, 16, 3, &options));
   std::vector<uint8_t> row(16 * 4);
   for (int y = 0; y < 3; y++) {
      for (size_t i = 0; i < row.size(); i++) {
         // Each row is shifted by one from the row before, so swapped or repeated rows would be
         // noticed. Values wrap at 256: 63 * 7 + 2 = 443 becomes 187.
         row[i] = uint8_t(i * 7 + y);
      }
      ASSERT_TRUE(ImageUtil_EncodePNGRow32(&enc, row.data()));
   }
   // The surplus row is refused without spoiling the encoder, since finishing still succeeds
   // below.
   EXPECT_FALSE(ImageUtil_EncodePNGRow32(&enc, row.data())); // one row too many
   uint8_t *bytes;
   uint32_t length;
   ASSERT_TRUE(ImageUtil_FinishPNGEncode32(&enc, &bytes, &length));
   // The output starts with one allocation from the caller's allocator; any growth goes through
   // the reallocate callback.
   EXPECT_EQ(1, counting.allocations);
   std::string file = path("inc.png");
   writeFile(file, std::vector<uint8_t>(bytes, bytes + length));
   // The finished PNG belongs to the caller and goes back through the allocator that made it,
   // after the bytes are copied to the file.
   alloc.free(alloc.context, bytes);
   EXPECT_EQ(0, system(("pngcheck -q " + shellQuote(file)).c_str()));
   EXPECT_EQ("16 3 srgba",
             peerOutputTrimmed("identify -format '%w %h %[channels]' " + shellQuote(file)));
   std::string rgb;
   // Rebuilds the expected RGB from the row formula. For x = 1, y = 2: red is 6 * 7 + 2 = 44,
   // green 37 and blue 30.
   for (int y = 0; y < 3; y++) {
      for (int x = 0; x < 16; x++) {
         // Input bytes are blue, green, red, alpha.
         rgb += char(uint8_t((4 * x + 2) * 7 + y));
         rgb += char(uint8_t((4 * x + 1) * 7 + y));
         rgb += char(uint8_t((4 * x) * 7 + y));
      }
   }
   EXPECT_EQ(rgb, pillowRgb(file));

   // A PNG missing rows fails and gives nothing back.
   ASSERT_TRUE(ImageUtil_StartPNGEncode32(&enc, 4, 4, nullptr));
   // A row of width 4 needs 16 bytes; the 64-byte buffer from above is more than enough.
   ASSERT_TRUE(ImageUtil_EncodePNGRow32(&enc, row.data()));
   EXPECT_FALSE(ImageUtil_FinishPNGEncode32(&enc, &bytes, &length));
   // Both outputs still held values from the first encoding, so the failed finish must have reset
   // them.
   EXPECT_EQ(nullptr, bytes);
   EXPECT_EQ(0u, length);
   // A finished encoder takes no more rows, even after a failure.
   EXPECT_FALSE(ImageUtil_EncodePNGRow32(&enc, row.data()));
   EXPECT_FALSE(ImageUtil_StartPNGEncode32(&enc, 0, 4, nullptr));
}

TEST_F(ImageUtilTest, DocumentedBmpLayout)
{
   // Two rows of two 3-byte pixels, each padded from 6 to 8 bytes. The values differ, so a byte's
   // place in the file tells which row it came from.
   uint8_t pixels[2 * 8] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
   ImageUtilImage img = {};
   img.width = 2;
   img.height = 2;
   img.depth = 24;
   img.bpp = 24;
   img.bytesPerLine = 8;
   img.data = pixels;
   DynBuf buf;
   ASSERT_TRUE(ImageUtil_ConstructBMPBuffer(&img, &buf));
   // 54 bytes of headers plus two rows of 8 make 70.
   ASSERT_EQ(70u, buf.size);
   auto *b = reinterpret_cast<uint8_t *>(buf.data);
   EXPECT_EQ('B', b[0]);
   EXPECT_EQ('M', b[1]);
   // Low bytes of little-endian header fields: file size 70, pixel data offset 54, 24 bits per
   // pixel and 2 * 8 = 16 bytes of pixel data.
   EXPECT_EQ(70, b[2]);
   EXPECT_EQ(54, b[10]);
   EXPECT_EQ(24, b[28]);
   EXPECT_EQ(16, b[34]);
   EXPECT_EQ(7, b[54]); // the bottom row first
   // The top row follows the bottom one, at 54 + 8 = 62.
   EXPECT_EQ(1, b[62]);
   DynBuf_Destroy(&buf);
}

TEST_F(ImageUtilTest, CombineCropScaleAndPremultiply)
{
   std::mt19937 rng(7);
   Owned a(rng, 4, 3, 24, 24), b(rng, 2, 3, 24, 24);
   ImageUtilImage tiles[2] = {a.img, b.img};
   // The first tile covers columns 10 to 13 and the second starts at 14, so they touch. Positions
   // matter only relative to each other: the output spans 10 to 16, a width of 6.
   Point at[2] = {{10, 20}, {14, 20}};
   ImageUtilImage out;
   ASSERT_TRUE(ImageUtil_Combine(tiles, at, 2, &out));
   EXPECT_EQ(6u, out.width);
   EXPECT_EQ(24u, out.bpp);
   // The second tile begins at output column 4, and each pixel takes 3 bytes.
   EXPECT_EQ(b.img.data[0], out.data[4 * 3]);
   ImageUtil_FreeImageData(&out);
   // A gap: 32-bit output with transparent black in it and opaque tiles.
   at[1] = {16, 20};
   ASSERT_TRUE(ImageUtil_Combine(tiles, at, 2, &out));
   EXPECT_EQ(8u, out.width);
   EXPECT_EQ(32u, out.bpp);
   // Columns 4 and 5 belong to no tile. The alpha of column 4 is at 4 * 4 + 3 and stays zero.
   EXPECT_EQ(0u, out.data[4 * 4 + 3]);
   EXPECT_EQ(0xff, out.data[3]);
   EXPECT_EQ(a.img.data[2], out.data[2]);
   ImageUtil_FreeImageData(&out);

   Owned c(rng, 10, 8, 32, 24);
   // A -1 in the lower right corner means the image's own edge, and a -1 in the target size means
   // the cropped size: 10 - 2 = 8 by 8 - 1 = 7.
   ASSERT_TRUE(ImageUtil_CropAndScaleImage(&c.img, {2, 1}, {-1, -1}, {0, 0, -1, -1}, &out));
   EXPECT_EQ(8u, out.width);
   EXPECT_EQ(7u, out.height);
   // The first output row must be source row 1 from column 2 on: skip one pitch and 2 * 4 = 8
   // bytes, then compare 8 pixels of 4 bytes.
   EXPECT_EQ(0, memcmp(out.data, c.img.data + c.img.bytesPerLine + 8, 32));
   ImageUtil_FreeImageData(&out);
   // With only the width given, the height follows the proportions: 8 * 5 / 10 = 4.
   ASSERT_TRUE(ImageUtil_CropAndScaleImage(&c.img, {0, 0}, {-1, -1}, {0, 0, 5, -1}, &out));
   EXPECT_EQ(5u, out.width);
   EXPECT_EQ(4u, out.height);
   ImageUtil_FreeImageData(&out);
   // In order: a negative left edge, a crop of zero width, a right edge at 11 in an image 10 wide,
   // a target that does not start at 0, and a target of zero width.
   struct Refused {
      Point tl, br;
      Rect target;
   } refused[] = {{{-1, 0}, {-1, -1}, {0, 0, 4, 4}},
                  {{3, 0}, {3, -1}, {0, 0, 4, 4}},
                  {{0, 0}, {11, -1}, {0, 0, 4, 4}},
                  {{0, 0}, {-1, -1}, {1, 0, 4, 4}},
                  {{0, 0}, {-1, -1}, {0, 0, 0, 4}}};
   for (const Refused &r : refused) {
      EXPECT_FALSE(ImageUtil_CropAndScaleImage(&c.img, r.tl, r.br, r.target, &out));
   }

   // Two pixels in blue, green, red, alpha order: one half transparent, one fully transparent.
   // With a single row no pitch is needed, so bytesPerLine stays 0.
   uint8_t px[8] = {200, 100, 50, 128, 255, 255, 255, 0};
   ImageUtilImage p = {};
   p.width = 2;
   p.height = 1;
   p.bpp = 32;
   p.data = px;
   ImageUtil_PremultiplyAlpha(&p);
   // Works in place with division that rounds down: 25600 / 255 gives 100 and 6400 / 255 gives 25.
   // Alpha 0 turns the white pixel black.
   EXPECT_EQ(200 * 128 / 255, px[0]);
   EXPECT_EQ(50 * 128 / 255, px[2]);
   EXPECT_EQ(0, px[4]);
}

} // namespace
