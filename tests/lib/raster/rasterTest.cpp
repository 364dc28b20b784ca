// Raster rectangle operations against per-pixel models: fills at every pixel size, overlapping
// copies, the sixteen logical functions and the bit-wise codes, alpha blending, colour keys and
// bit planes.

#include "raster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// A pixel buffer whose bpp is in bytes, not bits. The default 5 bytes of padding per row make
// mistakes with the pitch visible. The bytes vector must stay declared after pitch, because
// members are initialised in declaration order and its size depends on it.
struct Buffer {
   uint32_t width, height, bpp, pitch;
   std::vector<uint8_t> bytes;
   Buffer(uint32_t w, uint32_t h, uint32_t b, uint32_t pad = 5)
       : width(w), height(h), bpp(b), pitch(w * b + pad), bytes(size_t(pitch) * h)
   {
   }
   uint8_t *at(uint32_t x, uint32_t y) { return &bytes[size_t(y) * pitch + size_t(x) * bpp]; }
   // Copies just bpp bytes into a zeroed value, so on a little-endian machine narrow pixels come
   // back zero-extended.
   uint32_t px(uint32_t x, uint32_t y)
   {
      uint32_t v = 0;
      memcpy(&v, at(x, y), bpp);
      return v;
   }
   // Covers the row padding too, so comparing whole buffers also detects writes outside the
   // pixels.
   void randomize(std::mt19937 &rng)
   {
      for (auto &b : bytes) {
         b = uint8_t(rng());
      }
   }
};

// Reference result for one byte. The operands widen to int, so the casts cut the complements back
// to 8 bits.
uint8_t ropModel(uint32_t rop, uint8_t s, uint8_t d)
{
   // The X11 functions for 0 to 15; above, bit i is bit (2 * s_i + d_i) of the code.
   const uint8_t table[16] = {0,
                              uint8_t(s & d),
                              uint8_t(s & ~d),
                              s,
                              uint8_t(~s & d),
                              d,
                              uint8_t(s ^ d),
                              uint8_t(s | d),
                              uint8_t(~(s | d)),
                              uint8_t(~(s ^ d)),
                              uint8_t(~d),
                              uint8_t(s | ~d),
                              uint8_t(~s),
                              uint8_t(~s | d),
                              uint8_t(~(s & d)),
                              0xff};
   if (rop <= 15) {
      return table[rop];
   }
   uint8_t out = 0;
   for (int i = 0; i < 8; i++) {
      // The selector runs from 0 to 3, so only the low four bits of the code matter. 0x96 ends in
      // 0110 and acts as s ^ d; 0xe8 ends in 1000 and acts as s & d.
      uint32_t sel = 2 * ((s >> i) & 1) + ((d >> i) & 1);
      out |= uint8_t(((rop >> sel) & 1) << i);
   }
   return out;
}

TEST(RasterTest, FillSetsEveryPixelAtEverySize)
{
   // The fills include equal bytes and differing bytes, and the padding of 3, 2, 9 and 1 bytes
   // covers rows that do not start on a pixel boundary.
   struct Case {
      uint32_t bpp, fill, pad;
   } cases[] = {{4, 0x11111111, 0}, {4, 0x11223344, 0}, {4, 0x11223344, 3}, {2, 0x5555, 0},
                {2, 0xa55a, 2},     {1, 0x7f, 0},       {1, 0x7f, 9},       {3, 0x00abcdef, 1}};
   for (const Case &c : cases) {
      Buffer b(37, 11, c.bpp, c.pad);
      std::vector<uint8_t> before = b.bytes;
      Raster_RectFill(b.bytes.data(), b.pitch, c.bpp, c.fill, 3, 2, 30, 7);
      // Four bytes need their own case because shifting a 32-bit value by 32 is undefined.
      uint32_t mask = c.bpp == 4 ? 0xffffffffu : (1u << (8 * c.bpp)) - 1;
      for (uint32_t y = 0; y < b.height; y++) {
         for (uint32_t x = 0; x < b.width; x++) {
            // The rectangle starts at 3,2 and is 30 x 7 pixels, so it ends before column 33 and
            // row 9.
            bool inside = x >= 3 && x < 33 && y >= 2 && y < 9;
            if (inside) {
               ASSERT_EQ(c.fill & mask, b.px(x, y)) << c.bpp << " " << x << "," << y;
            }
         }
      }
      // Outside the rectangle nothing changed (including the row padding).
      for (uint32_t y = 0; y < b.height; y++) {
         // Walks bytes rather than pixels so that the padding at the end of each row is checked as
         // well.
         for (uint32_t i = 0; i < b.pitch; i++) {
            bool inside = y >= 2 && y < 9 && i >= 3 * c.bpp && i < 33 * c.bpp;
            if (!inside) {
               ASSERT_EQ(before[size_t(y) * b.pitch + i], b.bytes[size_t(y) * b.pitch + i]);
            }
         }
      }
   }
}

TEST(RasterTest, LargeContiguousFill)
{
   // Rows without padding fill as one block; big enough for the string-store path.
   Buffer b(128, 64, 4, 0);
   // The rectangle spans whole rows, 512 bytes each, so the 32768 bytes are contiguous.
   Raster_RectFill(b.bytes.data(), b.pitch, 4, 0xa1b2c3d4u, 0, 0, 128, 64);
   for (uint32_t y = 0; y < 64; y++) {
      for (uint32_t x = 0; x < 128; x++) {
         ASSERT_EQ(0xa1b2c3d4u, b.px(x, y));
      }
   }
   // The same rows seen as 256 two-byte pixels. The last four-byte pixel then holds two of them,
   // 0x12341234.
   Raster_RectFill(b.bytes.data(), b.pitch, 2, 0x1234u, 0, 0, 256, 64);
   EXPECT_EQ(0x12341234u, b.px(127, 63));
}

TEST(RasterTest, OverlappingCopiesMatchACopyThroughAnotherBuffer)
{
   std::mt19937 rng(1);
   // Source position, destination position and size. The overlaps run down, up, right, up-left and
   // down-right; then come a copy onto itself and one row moved to a place it does not overlap.
   struct Case {
      uint32_t sx, sy, dx, dy, w, h;
   } cases[] = {{0, 0, 0, 1, 8, 4}, {0, 1, 0, 0, 8, 4}, {0, 0, 3, 0, 5, 6}, {3, 2, 0, 0, 5, 6},
                {1, 1, 2, 2, 6, 6}, {0, 0, 0, 0, 9, 9}, {0, 0, 0, 8, 9, 1}};
   for (uint32_t bpp : {1u, 2u, 3u, 4u}) {
      for (const Case &c : cases) {
         Buffer b(9, 9, bpp, 0);
         b.randomize(rng);
         Buffer copy = b;
         Buffer expected = b;
         // The reference copy reads from a separate buffer, so its result does not depend on the
         // order in which rows or bytes are moved.
         Raster_RectCopy(expected.bytes.data(), expected.pitch, copy.bytes.data(), copy.pitch, bpp,
                         c.sx, c.sy, c.dx, c.dy, c.w, c.h);
         // Source and destination are the same memory here. Copying in the wrong direction would
         // read bytes already overwritten and differ from the reference.
         Raster_RectCopy(b.bytes.data(), b.pitch, b.bytes.data(), b.pitch, bpp, c.sx, c.sy, c.dx,
                         c.dy, c.w, c.h);
         EXPECT_EQ(expected.bytes, b.bytes)
             << bpp << " " << c.sx << "," << c.sy << "->" << c.dx << "," << c.dy;
      }
   }
}

TEST(RasterTest, LogicalFunctionsByteByByte)
{
   std::mt19937 rng(2);
   for (uint32_t rop :
        {0u, 1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 0x96u, 0xe8u, 3u}) {
      for (uint32_t bpp : {1u, 3u, 4u}) {
         Buffer src(6, 4, bpp), dst(6, 4, bpp);
         src.randomize(rng);
         dst.randomize(rng);
         Buffer expected = dst;
         for (uint32_t y = 1; y < 4; y++) {
            for (uint32_t x = 2; x < 6; x++) {
               for (uint32_t k = 0; k < bpp; k++) {
                  // The source rectangle starts at 1,0 and the destination at 2,1, so each pixel
                  // takes its source one column left and one row up.
                  expected.at(x, y)[k] = ropModel(rop, src.at(x - 1, y - 1)[k], dst.at(x, y)[k]);
               }
            }
         }
         Raster_RectROPCopy(dst.bytes.data(), dst.pitch, src.bytes.data(), src.pitch, bpp, 1, 0,
                            rop, 2, 1, 4, 3);
         // Compares whole buffers, so a change outside the 4 x 3 rectangle or in the padding fails
         // too.
         EXPECT_EQ(expected.bytes, dst.bytes) << "rop " << rop << " bpp " << bpp;

         // Both fill buffers start from the copy's expected result, so an error in the copy does
         // not carry over into the fill check.
         Buffer filled = expected;
         Buffer fillExpected = expected;
         uint32_t fill = uint32_t(rng());
         for (uint32_t y = 0; y < 2; y++) {
            for (uint32_t x = 0; x < 3; x++) {
               for (uint32_t k = 0; k < bpp; k++) {
                  // Byte k of each pixel uses byte k of the fill value; with three-byte pixels the
                  // top byte goes unused.
                  fillExpected.at(x, y)[k] =
                      rop == 3 ? uint8_t(fill >> (8 * k))
                               : ropModel(rop, uint8_t(fill >> (8 * k)), filled.at(x, y)[k]);
               }
            }
         }
         Raster_RectROPFill(filled.bytes.data(), filled.pitch, bpp, fill, rop, 0, 0, 3, 2);
         EXPECT_EQ(fillExpected.bytes, filled.bytes) << "fill rop " << rop << " bpp " << bpp;
      }
   }
}

TEST(RasterTest, AlphaBlendKeysAndColourOrder)
{
   struct Blend {
      uint32_t src, dst, expected;
   } blends[] = {
       {0xff102030u, 0x80ffffffu, 0x80102030u}, // opaque source replaces the colour
       {0x00000000u, 0x12345678u, 0x12345678u}, // transparent black leaves it
       {0x80404040u, 0x00ffffffu, 0x00bfbfbfu}, // 255 * 127 / 255 + 64
       {0x7f100000u, 0x00200000u, 0x00200000u}, // 32 * 128 / 255 + 16, truncated
       {0x01ff0000u, 0x33ff0000u, 0x33ff0000u}, // 254 + 255 clamped; alpha kept
   };
   // The source colour is already multiplied by its alpha, so it is added unscaled to the
   // destination colour times 255 minus alpha over 255. The destination keeps its own alpha.
   for (const Blend &b : blends) {
      uint32_t s = b.src, d = b.dst;
      Raster_AlphaBlendOver(reinterpret_cast<uint8_t *>(&d), 0, 0, 4,
                            reinterpret_cast<const uint8_t *>(&s), 0, 0, 4, 1, 1);
      EXPECT_EQ(b.expected, d) << std::hex << b.src;
   }

   Buffer dst(4, 2, 4), src(2, 2, 4), key(4, 2, 4);
   for (uint32_t y = 0; y < 2; y++) {
      for (uint32_t x = 0; x < 4; x++) {
         // Both alternating values match the key, as they differ in the ignored top byte alone.
         // Column 3 gets a value that does not match.
         uint32_t k = (x + y) % 2 ? 0xff00ff00u : 0x0000ff00u; // top byte ignored at 32 bits
         if (x == 3) {
            k = 0x00123456;
         }
         memcpy(key.at(x, y), &k, 4);
      }
   }
   for (uint32_t y = 0; y < 2; y++) {
      for (uint32_t x = 0; x < 2; x++) {
         // Encodes row and column in the value, so the checks can tell which source pixel arrived.
         uint32_t v = 0xa0000000u + y * 16 + x;
         memcpy(src.at(x, y), &v, 4);
      }
   }
   // The rectangle at 2,0 applies to the destination and the key, while the source is read from
   // its own origin: destination 2,1 receives source 0,1, which is 0xa0000010.
   Raster_ApplyColorKey(dst.bytes.data(), src.bytes.data(), key.bytes.data(), dst.pitch, src.pitch,
                        key.pitch, 0x0000ff00u, 2, 0, 2, 2, 32);
   EXPECT_EQ(0xa0000000u, dst.px(2, 0));
   EXPECT_EQ(0u, dst.px(3, 0)); // key differs
   EXPECT_EQ(0xa0000010u, dst.px(2, 1));
   EXPECT_EQ(0u, dst.px(1, 0)); // outside the rectangle

   Buffer rgb(3, 1, 3);
   uint8_t in[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
   // Swaps the first and third byte of each pixel, so 1, 2, 3 becomes 3, 2, 1 and the third pixel
   // starts with 9.
   Raster_ConvertColorOrder(rgb.bytes.data(), rgb.pitch, in, 9, 3, 0, 0, 0, 0, 3, 1);
   EXPECT_EQ(3, rgb.bytes[0]);
   EXPECT_EQ(2, rgb.bytes[1]);
   EXPECT_EQ(1, rgb.bytes[2]);
   EXPECT_EQ(9, rgb.bytes[6]);
   uint32_t argb = 0x11223344u, out = 0;
   // At four bytes the top byte and green stay in place while red and blue trade positions.
   Raster_ConvertColorOrder(reinterpret_cast<uint8_t *>(&out), 4,
                            reinterpret_cast<const uint8_t *>(&argb), 4, 4, 0, 0, 0, 0, 1, 1);
   EXPECT_EQ(0x11443322u, out);
   // Writes the top byte alone and leaves the colour from the previous call, so this check depends
   // on that call's result.
   Raster_RectFillAlpha(reinterpret_cast<uint8_t *>(&out), 4, 0x7f, 0, 0, 1, 1);
   EXPECT_EQ(0x7f443322u, out);
}

TEST(RasterTest, BitPlanesRoundTrip)
{
   std::mt19937 rng(3);
   // A width of 21 ends in the middle of the third byte, and the fourth byte of each row is
   // padding.
   const uint32_t w = 21, h = 5, bitsPitch = 4;
   std::vector<uint8_t> bits(bitsPitch * h);
   for (auto &b : bits) {
      b = uint8_t(rng());
   }
   for (uint32_t bpp : {1u, 2u, 4u}) {
      Buffer pixels(w, h, bpp);
      // A set bit becomes the first colour and a clear bit the second, each cut to the pixel size.
      Raster_BitsToPixels(bits.data(), bitsPitch, pixels.bytes.data(), pixels.pitch, bpp, w, h,
                          0x00ffffffu, 0x00010203u);
      uint32_t mask = bpp == 4 ? 0xffffffffu : (1u << (8 * bpp)) - 1;
      for (uint32_t y = 0; y < h; y++) {
         for (uint32_t x = 0; x < w; x++) {
            // The highest bit is the leftmost pixel: column 10 is bit 5 of byte 1.
            bool set = (bits[y * bitsPitch + x / 8] >> (7 - x % 8)) & 1;
            ASSERT_EQ((set ? 0x00ffffffu : 0x00010203u) & mask, pixels.px(x, y));
         }
      }
      // The way back is tested with four-byte pixels alone, as Raster_PixelsToBits takes no pixel
      // size.
      if (bpp == 4) {
         // Prefilled with alternating bits so that a bit the call fails to set or clear is
         // noticed.
         std::vector<uint8_t> back(bitsPitch * h, 0xaa);
         // The top byte is ignored when matching.
         pixels.at(0, 0)[3] = 0x55;
         ASSERT_TRUE(Raster_PixelsToBits(pixels.bytes.data(), pixels.pitch, 0, back.data(),
                                         bitsPitch, 0, 0, w, h, 0x00ffffffu, 0x00010203u, nullptr,
                                         nullptr, nullptr));
         for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
               // Compares just the w bits of each row, so leftover bits in the padding do not
               // matter.
               ASSERT_EQ((bits[y * bitsPitch + x / 8] >> (7 - x % 8)) & 1,
                         (back[y * bitsPitch + x / 8] >> (7 - x % 8)) & 1);
            }
         }
         uint32_t odd = 0x00777777u;
         // This pixel matches neither colour. The conversion must then return false and report the
         // pixel's value and its position; on success above, null is accepted for these outputs.
         memcpy(pixels.at(5, 3), &odd, 4);
         uint32_t value = 0, ox = 0, oy = 0;
         EXPECT_FALSE(Raster_PixelsToBits(pixels.bytes.data(), pixels.pitch, 0, back.data(),
                                          bitsPitch, 0, 0, w, h, 0x00ffffffu, 0x00010203u, &value,
                                          &ox, &oy));
         EXPECT_EQ(odd, value);
         EXPECT_EQ(5u, ox);
         EXPECT_EQ(3u, oy);
      }
   }
}

TEST(RasterDeathTest, BitsToPixelsOfThreeBytesStops)
{
   uint8_t bits[4] = {};
   uint8_t out[16];
   // Four pixels of three bytes would fit in the 16-byte output, so the stop comes from the pixel
   // size and not from a lack of room.
   EXPECT_DEATH(Raster_BitsToPixels(bits, 4, out, 16, 3, 4, 1, 1, 0), "NOT_IMPLEMENTED lib/raster");
}

} // namespace
