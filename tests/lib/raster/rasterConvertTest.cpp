// Pixel-format conversions checked against the channel formulas over every 16-bit value, the
// one-byte layouts, palettes and the refused pairs.

#include "raster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Repeats the top bits in the freed low bits so that the full range is reached: 31 becomes 248 | 7
// = 255, 16 becomes 128 | 4 = 132, and 0 stays 0.
uint32_t widen5(uint32_t c)
{
   return (c << 3) | (c >> 2);
}

// The same replication for six bits: 63 becomes 252 | 3 = 255.
uint32_t widen6(uint32_t c)
{
   return (c << 2) | (c >> 4);
}

// Converts one row of n pixels.
std::vector<uint8_t> convertRow(const void *src, uint32_t n, uint32_t from, uint32_t to,
                                bool pseudo = false, const uint32_t *palette = nullptr)
{
   // Turns a depth into bytes per pixel. Depth 15 occupies two bytes and depths 3 and 6 occupy a
   // whole byte; dividing those by 8 would give 1, 0 and 0.
   uint32_t outBytes = to == 15 ? 2 : to == 3 || to == 6 ? 1 : to / 8;
   uint32_t inBytes = from == 15 ? 2 : from == 3 || from == 6 ? 1 : from / 8;
   // Rows are packed without padding, so the pitch is simply n times the pixel size and pixel i
   // starts at i times that size.
   std::vector<uint8_t> out(size_t(n) * outBytes);
   Raster_ConvertPixels(out.data(), n * outBytes, to, static_cast<const uint8_t *>(src),
                        n * inBytes, from, pseudo, palette, 0, 0, 0, 0, n, 1);
   return out;
}

std::vector<uint16_t> all16()
{
   std::vector<uint16_t> v(65536);
   // The counter is wider than the pixel type because a 16-bit one would wrap to 0 and never reach
   // 65536.
   for (uint32_t i = 0; i < 65536; i++) {
      v[i] = uint16_t(i);
   }
   return v;
}

TEST(RasterConvertTest, SixteenBitFormatsOverEveryValue)
{
   std::vector<uint16_t> in = all16();
   auto to32 = convertRow(in.data(), 65536, 16, 32);
   auto from15to32 = convertRow(in.data(), 65536, 15, 32);
   auto to15 = convertRow(in.data(), 65536, 16, 15);
   auto from15to16 = convertRow(in.data(), 65536, 15, 16);
   auto to24 = convertRow(in.data(), 65536, 16, 24);
   auto to8 = convertRow(in.data(), 65536, 16, 8);
   auto to6 = convertRow(in.data(), 65536, 16, 6);
   auto to3 = convertRow(in.data(), 65536, 16, 3);
   for (uint32_t v = 0; v < 65536; v++) {
      uint32_t r = v >> 11, g = (v >> 5) & 0x3f, b = v & 0x1f;
      uint32_t expected = 0xff000000u | widen5(r) << 16 | widen6(g) << 8 | widen5(b);
      uint32_t got;
      // Pixels are copied out with memcpy since the byte vector gives no right to read it through
      // a wider pointer type.
      memcpy(&got, &to32[4 * v], 4);
      ASSERT_EQ(expected, got) << std::hex << v;
      // In memory a 24-bit pixel is blue, green, red, the low bytes of the 32-bit value in
      // little-endian order.
      ASSERT_EQ(widen5(b), to24[3 * v]);
      ASSERT_EQ(widen6(g), to24[3 * v + 1]);
      ASSERT_EQ(widen5(r), to24[3 * v + 2]);

      uint16_t g15;
      memcpy(&g15, &to15[2 * v], 2);
      ASSERT_EQ(uint16_t(r << 10 | (g >> 1) << 5 | b), g15) << v; // green drops its low bit

      // One-byte layouts keep the top bits of each channel in their masks.
      ASSERT_EQ((r >> 2) | (g >> 3) << 3 | (b >> 3) << 6, to8[v]) << v;
      // Depth 6 has red in bits 4 and 5, green in bits 2 and 3 and blue in bits 0 and 1. Red is
      // thus on top here, while the 8-bit layout above has it in the lowest three bits.
      ASSERT_EQ((r >> 3) << 4 | (g >> 4) << 2 | (b >> 3), to6[v]) << v;
      // Depth 3 keeps one bit per channel and the bits are not adjacent: red is bit 2, green bit 5
      // and blue bit 7.
      ASSERT_EQ((r >> 4) << 2 | (g >> 5) << 5 | (b >> 4) << 7, to3[v]) << v;

      // Bit 15 is masked off, so two inputs that differ only there must convert to the same pixel.
      uint32_t r5 = (v >> 10) & 0x1f, g5 = (v >> 5) & 0x1f;
      uint32_t e15 = 0xff000000u | widen5(r5) << 16 | widen5(g5) << 8 | widen5(b);
      memcpy(&got, &from15to32[4 * v], 4);
      ASSERT_EQ(e15, got) << v;
      uint16_t g16;
      memcpy(&g16, &from15to16[2 * v], 2);
      // Red and green move up a bit; green's new low bit is its old top bit.
      ASSERT_EQ(uint16_t(r5 << 11 | (g5 << 1 | g5 >> 4) << 5 | b), g16) << v;
   }
}

TEST(RasterConvertTest, ThirtyTwoBitToNarrowFormats)
{
   // The fixed seed gives the same pixels on each run, so a failure can be repeated.
   std::mt19937 rng(5);
   std::vector<uint32_t> in(20000);
   for (auto &p : in) {
      p = uint32_t(rng());
   }
   auto to16 = convertRow(in.data(), uint32_t(in.size()), 32, 16);
   auto to15 = convertRow(in.data(), uint32_t(in.size()), 32, 15);
   auto to24 = convertRow(in.data(), uint32_t(in.size()), 32, 24);
   // Going through 24 bits and back loses the top byte alone, which is why the comparison below
   // masks it and expects 0xff in its place.
   auto back = convertRow(to24.data(), uint32_t(in.size()), 24, 32);
   for (size_t i = 0; i < in.size(); i++) {
      uint32_t r = (in[i] >> 16) & 0xff, g = (in[i] >> 8) & 0xff, b = in[i] & 0xff;
      uint16_t v16, v15;
      memcpy(&v16, &to16[2 * i], 2);
      memcpy(&v15, &to15[2 * i], 2);
      ASSERT_EQ(uint16_t((r >> 3) << 11 | (g >> 2) << 5 | b >> 3), v16);
      ASSERT_EQ(uint16_t((r >> 3) << 10 | (g >> 3) << 5 | b >> 3), v15);
      uint32_t round;
      memcpy(&round, &back[4 * i], 4);
      ASSERT_EQ((in[i] & 0x00ffffffu) | 0xff000000u, round); // alpha 0xff when widening
   }
   // 32 to 32 is a plain copy, alpha included.
   auto same = convertRow(in.data(), 4, 32, 32);
   EXPECT_EQ(0, memcmp(same.data(), in.data(), 16));
}

TEST(RasterConvertTest, DocumentedValues)
{
   // The third row traced: 0x00ff8040 has red 255 >> 3 = 31, green 128 >> 3 = 16 and blue 64 >> 3
   // = 8, so the result is 0x7c00 | 0x0200 | 0x0008 = 0x7e08.
   struct Case {
      uint32_t from, to, in, out;
   } cases[] = {
       {16, 32, 0xf800, 0xffff0000u}, {16, 32, 0x07e0, 0xff00ff00u}, {32, 15, 0x00ff8040u, 0x7e08},
       {32, 8, 0x00ff0000u, 0x07},    {32, 8, 0x000000ffu, 0xc0},    {32, 8, 0x0000ff00u, 0x38},
       {32, 6, 0x00ffffffu, 0x3f},    {32, 3, 0x00ff0000u, 0x04},    {8, 32, 0x07, 0xffff0000u},
       {6, 32, 0x0c, 0xff00ff00u},    {3, 32, 0x80, 0xff0000ffu},    {24, 16, 0x00ff00, 0x07e0},
   };
   for (const Case &c : cases) {
      // Passing the address of a 32-bit value works for narrower sources because little-endian
      // storage puts its low bytes first.
      auto out = convertRow(&c.in, 1, c.from, c.to);
      // Zeroed first, since narrow results fill just the low bytes.
      uint32_t got = 0;
      memcpy(&got, out.data(), out.size());
      EXPECT_EQ(c.out, got) << c.from << "->" << c.to << " " << std::hex << c.in;
   }
   // The arguments are depth, bits per pixel and pseudo colour. A depth must fit its pixel size,
   // and 8 bits per pixel passes here with pseudo colour but not without it.
   EXPECT_TRUE(Raster_IsModeReasonable(15, 16, false));
   EXPECT_TRUE(Raster_IsModeReasonable(24, 32, false));
   EXPECT_TRUE(Raster_IsModeReasonable(0, 8, true));
   EXPECT_FALSE(Raster_IsModeReasonable(24, 16, false));
   EXPECT_FALSE(Raster_IsModeReasonable(8, 8, false));
   EXPECT_FALSE(Raster_IsModeReasonable(24, 24, true));
}

TEST(RasterConvertTest, PaletteImages)
{
   uint32_t palette[256];
   for (uint32_t i = 0; i < 256; i++) {
      // The mask keeps the top byte zero, which the shift by 19 in the 16-bit check relies on to
      // yield five red bits.
      palette[i] = i * 0x010203u & 0x00ffffffu;
   }
   std::vector<uint8_t> in(11);
   for (size_t i = 0; i < in.size(); i++) {
      in[i] = uint8_t(i * 23);
   }
   auto to32 = convertRow(in.data(), 11, 8, 32, true, palette);
   auto to16 = convertRow(in.data(), 11, 8, 16, true, palette);
   for (size_t i = 0; i < in.size(); i++) {
      uint32_t got;
      memcpy(&got, &to32[4 * i], 4);
      // A palette entry is delivered as it is, with its zero top byte, whereas the direct
      // conversions to 32 bits set that byte to 0xff.
      EXPECT_EQ(palette[in[i]], got);
      uint32_t p = palette[in[i]];
      uint16_t v16;
      memcpy(&v16, &to16[2 * i], 2);
      EXPECT_EQ(uint16_t((p >> 19) << 11 | ((p >> 10) & 0x3f) << 5 | (p & 0xff) >> 3), v16);
   }
   // Sub-rectangles address both buffers by their own coordinates.
   uint8_t src[4 * 3] = {};
   // Marks column 1 of row 2 in a source with 4 bytes per row. The call reads it from there and
   // writes column 2 of row 1 in a destination three pixels wide.
   src[2 * 4 + 1] = 5;
   uint32_t dst[3 * 2] = {};
   Raster_ConvertIndexTo32(reinterpret_cast<uint8_t *>(dst), 12, src, 4, palette, 1, 2, 2, 1, 1, 1);
   EXPECT_EQ(palette[5], dst[1 * 3 + 2]);
}

TEST(RasterConvertDeathTest, RefusedPairsStop)
{
   uint8_t buf[64] = {};
   // The death checks run the statement in a child process and match its error output against a
   // regular expression, hence the escaped parentheses. Without pseudo colour an 8-bit source
   // cannot go to 16 bits, though the palette test makes that very conversion.
   EXPECT_DEATH(Raster_ConvertPixels(buf, 8, 16, buf, 8, 8, false, nullptr, 0, 0, 0, 0, 1, 1),
                "invalid conversion \\(case=5, src_bppdepth=8, bppdepth=16\\)");
   // Pseudo colour is refused for a 24-bit source even though the plain conversion from 24 to 16
   // is supported.
   EXPECT_DEATH(Raster_ConvertPixels(buf, 8, 16, buf, 8, 16 + 8, true, nullptr, 0, 0, 0, 0, 1, 1),
                "invalid depth for pseudo color 24");
   EXPECT_DEATH(Raster_ConvertPixelsTo32(buf, 8, buf, 8, 7, false, nullptr, 0, 0, 0, 0, 1, 1),
                "invalid source depth 7");
   EXPECT_DEATH(Raster_ConvertPixelsFrom32(buf, 8, 5, buf, 8, 0, 0, 0, 0, 1, 1), "invalid depth 5");
}

} // namespace
