// Cursor rasters: sizes at the 32-bit limits, visibility, copies, comparison and hashing,
// drawing, the conversions between forms, scaling and the driver layouts.

#include "rasterCursor.h"

#include "util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A mask cursor of 32-bit planes with the given AND and XOR pixels.
MKSCursor *maskCursor(uint32_t w, uint32_t h, uint32_t andPixel, uint32_t xorPixel)
{
   // Zeroed memory leaves the hot spot at 0,0 and the alpha image null. The struct and both planes
   // are separate heap blocks, which the caller releases together with RasterCursor_Free.
   auto *c = static_cast<MKSCursor *>(UtilSafeCalloc0(1, sizeof(MKSCursor)));
   c->kind = MKS_CURSOR_MASK;
   c->width = w;
   c->height = h;
   c->maskDepth = 24;
   c->imageBpp = 32;
   // Widening before the multiplication keeps the byte count from wrapping at 32 bits.
   c->andMask = static_cast<uint8_t *>(UtilSafeMalloc0(size_t{w} * h * 4));
   c->xorImage = static_cast<uint8_t *>(UtilSafeMalloc0(size_t{w} * h * 4));
   for (uint32_t i = 0; i < w * h; i++) {
      memcpy(c->andMask + 4 * i, &andPixel, 4);
      memcpy(c->xorImage + 4 * i, &xorPixel, 4);
   }
   return c;
}

// Reads one pixel of a plane whose rows are exactly w pixels long, so w must be the width of the
// cursor that owns the plane.
uint32_t px(const uint8_t *plane, uint32_t w, uint32_t x, uint32_t y)
{
   uint32_t v;
   memcpy(&v, plane + (size_t{y} * w + x) * 4, 4);
   return v;
}

TEST(RasterCursorTest, PlaneSizes)
{
   // Rows are padded to 32 bits: 33 one-bit pixels take 8 bytes, so two rows take 16. A row's bit
   // count must also fit 32 bits after padding. 0x7ffffff0 pixels of 2 bits make 0xffffffe0 bits
   // and pass, while one pixel more overflows when rounded up, and the size is then 0xffffffff.
   struct Case {
      uint32_t w, h, bpp, size;
   } cases[] = {{33, 2, 1, 16},
                {32, 32, 32, 4096},
                {0x08000000, 1, 32, 0xffffffffu},
                {0x7ffffff0, 1, 2, 0x1ffffffcu},
                {0x7ffffff1, 1, 2, 0xffffffffu},
                {65536, 65536, 1, 0x20000000u},
                {65536, 65537, 32, 0xffffffffu},
                {0, 10, 32, 0}};
   for (const Case &c : cases) {
      EXPECT_EQ(c.size, Raster_CalculateCursorSize(c.w, c.h, c.bpp)) << c.w << "x" << c.h;
   }
   MKSCursor *m = maskCursor(4, 3, 0, 0);
   // Two planes of 4 x 3 pixels at 4 bytes each: 48 + 48.
   EXPECT_EQ(96u, RasterCursor_CalculateCursorMemSize(m));
   // This copy shares its planes with m and serves for the size alone, so it must not be freed.
   MKSCursor planar = *m;
   planar.kind = MKS_CURSOR_PLANAR;
   planar.maskDepth = 1;
   // The image plane still takes 48 bytes, and the 1-bit mask takes one padded 4-byte row for each
   // of the 3 lines.
   EXPECT_EQ(48u + 12u, RasterCursor_CalculateCursorMemSize(&planar));
   EXPECT_EQ(0u, RasterCursor_CalculateCursorMemSize(nullptr));
   RasterCursor_Free(m);
}

TEST(RasterCursorTest, VisibilityCopyDiffAndHash)
{
   // An AND mask of ones keeps the screen and an XOR image of zeros changes nothing, so this
   // cursor cannot be seen.
   MKSCursor *c = maskCursor(8, 8, 0xffffffffu, 0);
   bool invisible = false;
   ASSERT_TRUE(Raster_IsCursorImageInvisible(c, &invisible));
   EXPECT_TRUE(invisible);
   // One non-zero byte, part of pixel 19, is enough to make the cursor visible.
   c->xorImage[77] = 1;
   ASSERT_TRUE(Raster_IsCursorImageInvisible(c, &invisible));
   EXPECT_FALSE(invisible);
   // The return value says whether the question could be answered; the answer itself goes to the
   // output argument.
   EXPECT_FALSE(Raster_IsCursorImageInvisible(nullptr, &invisible));

   MKSCursor *copy = RasterCursor_AllocCopy(c);
   ASSERT_NE(nullptr, copy);
   // The copy has planes of its own, so changing it below leaves the original alone and both must
   // be freed.
   EXPECT_NE(c->andMask, copy->andMask);
   EXPECT_EQ(0, RasterCursor_DiffCursors(c, copy));
   EXPECT_EQ(RasterCursor_HashCursor(c), RasterCursor_HashCursor(copy));
   copy->hotX = 1;
   EXPECT_EQ(1, RasterCursor_DiffCursors(c, copy));
   EXPECT_NE(RasterCursor_HashCursor(c), RasterCursor_HashCursor(copy));
   // Restored before the mask is touched, so that the next checks see a single difference again.
   copy->hotX = 0;
   copy->andMask[3] ^= 1;
   EXPECT_EQ(1, RasterCursor_DiffCursors(c, copy));
   EXPECT_NE(RasterCursor_HashCursor(c), RasterCursor_HashCursor(copy));
   EXPECT_EQ(0, RasterCursor_DiffCursors(nullptr, nullptr));
   EXPECT_EQ(1, RasterCursor_DiffCursors(c, nullptr));
   EXPECT_EQ(0u, RasterCursor_HashCursor(nullptr));

   // Borrows the planes of c and must not be freed. A cursor with zero width has nothing to copy
   // and yields null.
   MKSCursor empty = *c;
   empty.width = 0;
   EXPECT_EQ(nullptr, RasterCursor_AllocCopy(&empty));
   RasterCursor_Free(copy);
   RasterCursor_Free(c);
   RasterCursor_Free(nullptr);
}

TEST(RasterCursorTest, DrawMaskAndAlphaCursors)
{
   // A 2 x 1 mask cursor: a transparent pixel and an inverting one.
   MKSCursor *c = maskCursor(2, 1, 0xffffffffu, 0);
   // With the AND mask at ones, an XOR value of ones flips the colour bits: 0x102030 becomes
   // 0xefdfcf.
   uint32_t inv = 0x00ffffffu;
   memcpy(c->xorImage + 4, &inv, 4);
   uint32_t fb[4] = {0x00102030u, 0x00102030u, 0x00102030u, 0x00102030u};
   // Places the two pixels at column 1, so fb[0] and fb[3] lie outside the cursor.
   RasterCursorPlacement at = {1, 0, 2, 1, 0, 0};
   Raster_DrawCursor(reinterpret_cast<uint8_t *>(fb), 16, c, &at);
   EXPECT_EQ(0x00102030u, fb[1]);
   EXPECT_EQ(0x00efdfcfu, fb[2]);
   EXPECT_EQ(0x00102030u, fb[3]);
   RasterCursor_Free(c);

   auto *a = static_cast<MKSCursor *>(UtilSafeCalloc0(1, sizeof(MKSCursor)));
   a->kind = MKS_CURSOR_ALPHA;
   a->width = 1;
   a->height = 1;
   a->alphaImage = static_cast<uint32_t *>(UtilSafeMalloc0(4));
   // Opaque blue. The blend replaces the colour but keeps the destination's top byte, so the
   // framebuffer ends with 0x000000ff and not with the source's 0xff on top.
   a->alphaImage[0] = 0xff0000ffu;
   RasterCursorPlacement one = {0, 0, 1, 1, 0, 0};
   Raster_DrawCursor(reinterpret_cast<uint8_t *>(fb), 16, a, &one);
   EXPECT_EQ(0x000000ffu, fb[0]);
   RasterCursor_Free(a);
}

TEST(RasterCursorTest, ConversionsBetweenForms)
{
   // Planar: a 1-bit AND plane and a 1-bit XOR plane, 3 x 2 pixels.
   uint8_t andBits[8] = {0xa0, 0, 0, 0, 0x40, 0, 0, 0}; // rows padded to 32 bits
   // The leftmost pixel is the highest bit. The XOR rows 0x20 and 0xe0 read 001 and 111, and the
   // AND rows 0xa0 and 0x40 read 101 and 010.
   uint8_t xorBits[8] = {0x20, 0, 0, 0, 0xe0, 0, 0, 0};
   // Built on the stack over stack arrays, so neither this cursor nor the copy made from it may go
   // to RasterCursor_Free.
   MKSCursor planar = {};
   planar.kind = MKS_CURSOR_PLANAR;
   planar.width = 3;
   planar.height = 2;
   planar.hotX = 1;
   planar.maskDepth = 1;
   planar.imageBpp = 1;
   planar.andMask = andBits;
   planar.xorImage = xorBits;
   MKSCursor *c32 = RasterCursor_ConvertAndXorTo32Bpp(&planar, nullptr);
   ASSERT_NE(nullptr, c32);
   EXPECT_EQ(24u, c32->maskDepth);
   EXPECT_EQ(32u, c32->imageBpp);
   EXPECT_EQ(1u, c32->hotX);
   // Each bit becomes a whole pixel of ones or zeros. A pixel with both planes set inverts the
   // screen, which is the case at indices 2 and 4.
   const uint32_t andExpect[6] = {~0u, 0, ~0u, 0, ~0u, 0};
   const uint32_t xorExpect[6] = {0, 0, ~0u, ~0u, ~0u, ~0u};
   for (uint32_t i = 0; i < 6; i++) {
      EXPECT_EQ(andExpect[i], px(c32->andMask, 3, i % 3, i / 3)) << i;
      EXPECT_EQ(xorExpect[i], px(c32->xorImage, 3, i % 3, i / 3)) << i;
   }
   // Pixel 2 of row 0 and pixels 0 and 2 of row 1 invert: refused without allowInverted.
   EXPECT_EQ(nullptr, RasterCursor_ConvertColorToAlpha(c32, false));
   MKSCursor *alpha = RasterCursor_ConvertColorToAlpha(c32, true);
   ASSERT_NE(nullptr, alpha);
   EXPECT_EQ(MKS_CURSOR_ALPHA, alpha->kind);
   EXPECT_EQ(0u, alpha->alphaImage[0]);          // white mask, black image: transparent
   EXPECT_EQ(0xff000000u, alpha->alphaImage[1]); // black mask: the image colour, opaque
   EXPECT_EQ(0xff808080u, alpha->alphaImage[2]); // inverting white: mid grey
   EXPECT_EQ(0xffffffffu, alpha->alphaImage[3]);
   EXPECT_EQ(0xff808080u, alpha->alphaImage[4]);
   RasterCursor_Free(alpha);

   // 15-bit planes cannot be converted; a palette converts 8-bit ones.
   planar.maskDepth = 15;
   EXPECT_EQ(nullptr, RasterCursor_ConvertAndXorTo32Bpp(&planar, nullptr));
   // Rows of three one-byte indices are padded to four bytes. Column 1 of row 0 holds index 2, so
   // it must come out as 0x00123456.
   uint8_t idx[8] = {1, 2, 0, 0, 2, 1, 0, 0};
   MKSCursor indexed = planar;
   indexed.maskDepth = 8;
   indexed.imageBpp = 8;
   indexed.andMask = idx;
   indexed.xorImage = idx;
   uint32_t palette[256] = {0, 0x00ffffff, 0x00123456};
   MKSCursor *from8 = RasterCursor_ConvertAndXorTo32Bpp(&indexed, palette);
   ASSERT_NE(nullptr, from8);
   EXPECT_EQ(0x00123456u, px(from8->xorImage, 3, 1, 0)); // the palette value as it is
   // Indices mean nothing without a palette, so the conversion returns null.
   EXPECT_EQ(nullptr, RasterCursor_ConvertAndXorTo32Bpp(&indexed, nullptr));
   RasterCursor_Free(from8);

   // Receives a second view of the same planes and not a copy: the pointers are equal, and the
   // mask depth goes from 24 to the 32 bits actually stored. Freeing c32 releases the planes,
   // after which alias must not be used.
   MKSCursor alias = {};
   RasterCursor_ConvertColorToPlanarInPlace(c32, &alias);
   EXPECT_EQ(MKS_CURSOR_PLANAR, alias.kind);
   EXPECT_EQ(c32->andMask, alias.andMask);
   EXPECT_EQ(32u, alias.maskDepth);
   RasterCursor_Free(c32);
}

TEST(RasterCursorTest, ScalingPadsAndMovesTheHotSpot)
{
   MKSCursor *c = maskCursor(32, 32, 0, 0x00ff0000u);
   // A margin of 3 pixels goes on each side before scaling, so the width is (32 + 6) * 2 = 76 and
   // the hot spot moves from 0 to (0 + 3) * 2 = 6.
   MKSCursor *big = RasterCursor_Scale(c, 2.0, 2.0);
   ASSERT_NE(nullptr, big);
   EXPECT_EQ(76u, big->width);
   EXPECT_EQ(76u, big->height);
   EXPECT_EQ(6u, big->hotX);
   EXPECT_EQ(6u, big->hotY);
   // The margin is transparent: AND all ones, XOR 0; the body keeps its colour.
   EXPECT_EQ(0xffffffffu, px(big->andMask, 76, 0, 0));
   EXPECT_EQ(0u, px(big->xorImage, 76, 0, 0));
   // The centre of the result is well inside the body, away from the blended border next to the
   // margin.
   EXPECT_EQ(0u, px(big->andMask, 76, 38, 38));
   EXPECT_EQ(0x00ff0000u, px(big->xorImage, 76, 38, 38));
   RasterCursor_Free(big);

   MKSCursor *small = RasterCursor_Scale(c, 0.5, 0.5);
   ASSERT_NE(nullptr, small);
   EXPECT_EQ(uint32_t(std::ceil((32 + 6) * 0.5)), small->width); // pad max(2, 0) + 1 = 3
   RasterCursor_Free(small);
   // A zero factor, a result too large, a result too small and a missing cursor all give null.
   EXPECT_EQ(nullptr, RasterCursor_Scale(c, 0.0, 1.0));
   EXPECT_EQ(nullptr, RasterCursor_Scale(c, 1e9, 1.0));
   EXPECT_EQ(nullptr, RasterCursor_Scale(c, 1e-9, 1.0));
   EXPECT_EQ(nullptr, RasterCursor_Scale(nullptr, 2.0, 2.0));
   RasterCursor_Free(c);
}

TEST(RasterCursorTest, DriverLayouts)
{
   // Colour: a pixel with a non-zero top byte inverts.
   MKSCursor *c = maskCursor(2, 2, 0, 0);
   // Each row holds two pixels and one of padding, 12 bytes in all, so row 1 starts at src[3].
   uint32_t src[2 * 3] = {0xff000011u, 0x00000022u, 0, 0x00000033u, 0x01abcdefu, 0};
   // The top byte turns into a full AND mask and is cleared from the colour. The value 0x01abcdef
   // shows that any non-zero top byte counts, not just 0xff.
   Raster_FillColorCursorDataFromDXGK(c, 12, 0, reinterpret_cast<uint8_t *>(src));
   EXPECT_EQ(0xffffffffu, px(c->andMask, 2, 0, 0));
   EXPECT_EQ(0x11u, px(c->xorImage, 2, 0, 0));
   EXPECT_EQ(0u, px(c->andMask, 2, 1, 0));
   EXPECT_EQ(0x22u, px(c->xorImage, 2, 1, 0));
   EXPECT_EQ(0x00abcdefu, px(c->xorImage, 2, 1, 1));
   EXPECT_EQ(0x00000011u, src[0]); // changed in place

   // Monochrome: the AND rows, then the XOR rows, each srcPitch bytes.
   uint8_t mono[2 * 2 * 2] = {0x80, 0x55, 0x40, 0x55, 0x40, 0x55, 0xc0, 0x55};
   // Rows are two bytes apart and 0x55 is padding that must be ignored. The AND rows read 10 and
   // 01, the XOR rows 01 and 11. The cursor is reused, so ones left from the colour case must be
   // overwritten with zeros where a bit is clear.
   Raster_FillColorCursorDataFromDXGK(c, 2, 1, mono);
   EXPECT_EQ(0xffffffffu, px(c->andMask, 2, 0, 0));
   EXPECT_EQ(0u, px(c->andMask, 2, 1, 0));
   EXPECT_EQ(0xffffffffu, px(c->andMask, 2, 1, 1));
   EXPECT_EQ(0u, px(c->xorImage, 2, 0, 0));
   EXPECT_EQ(0xffffffffu, px(c->xorImage, 2, 0, 1));
   RasterCursor_Free(c);

   // The alpha image is left null: the fill call has to supply it, and RasterCursor_Free releases
   // it at the end.
   auto *a = static_cast<MKSCursor *>(UtilSafeCalloc0(1, sizeof(MKSCursor)));
   a->kind = MKS_CURSOR_ALPHA;
   a->width = 2;
   a->height = 2;
   // The pitch is four pixels for a width of two, so the nines are padding and must not reach the
   // image.
   uint32_t rows[2 * 4] = {1, 2, 9, 9, 3, 4, 9, 9};
   Raster_FillAlphaCursorDataFromDXGK(a, 16, reinterpret_cast<uint8_t *>(rows));
   EXPECT_EQ(1u, a->alphaImage[0]);
   EXPECT_EQ(4u, a->alphaImage[3]);
   RasterCursor_Free(a);
}

TEST(RasterCursorDeathTest, ProgrammingErrorsStop)
{
   uint8_t bits[4] = {};
   uint8_t out[64];
   // A 4 x 4 plane expanded to 32 bits needs 64 bytes; a size of 63 is one short and must stop the
   // program before anything is written past the end.
   EXPECT_DEATH(Raster_ExpandCursorBitPlane(4, 4, 32, bits, out, 63), "VERIFY lib/raster");
   EXPECT_DEATH(Raster_ExpandPlanarCursorData(1, 1, 8, bits, 1, bits, 32, out, 64),
                "NOT_IMPLEMENTED");
   MKSCursor odd = {};
   // This matches none of the kinds the other tests use, and freeing or copying such a cursor
   // stops the program instead of guessing at its planes.
   odd.kind = 7;
   EXPECT_DEATH(RasterCursor_Free(&odd), "NOT_IMPLEMENTED");
   // The size must be non-zero for the copy to get as far as the kind, because an empty cursor
   // simply yields null.
   odd.width = 1;
   odd.height = 1;
   EXPECT_DEATH(RasterCursor_AllocCopy(&odd), "NOT_IMPLEMENTED");
}

} // namespace
