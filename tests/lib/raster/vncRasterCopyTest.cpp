// Masked, compared, repaired and rotated block copies against a per-pixel model of the block
// rules, on random frames whose blocks differ fully, in one pixel, or only in the top byte.

#include "vncRasterCopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Side of a block in pixels; one mask bit stands for a 16 x 16 square. Mask below spells the 16
// out in its own arithmetic, so the two have to change together.
constexpr int32_t kBlock = 16;

// Four-byte pixels in rows that by default end in 12 bytes of padding, so the stride differs from
// width * 4: a width of 37 gives 37 * 4 + 12 = 160 bytes. The vector starts zeroed, and copying a
// Frame copies its pixels, which the tests use to take snapshots.
struct Frame {
   int32_t width, height, stride;
   std::vector<uint8_t> bytes;
   Frame(int32_t w, int32_t h, int32_t pad = 12)
       : width(w), height(h), stride(w * 4 + pad), bytes(static_cast<size_t>(stride) * h)
   {
   }
   uint32_t px(int32_t x, int32_t y) const
   {
      uint32_t v;
      // memcpy reads the four bytes without needing aligned storage or breaking the aliasing
      // rules. Coordinates are not checked, so callers stay inside the frame.
      memcpy(&v, &bytes[static_cast<size_t>(y) * stride + x * 4], 4);
      return v;
   }
   void setPx(int32_t x, int32_t y, uint32_t v)
   {
      memcpy(&bytes[static_cast<size_t>(y) * stride + x * 4], &v, 4);
   }
   uint8_t *data() { return bytes.data(); }
};

// One bit per block, with rows padded to whole 32-bit words. A 100 x 70 frame gives 7 columns, 5
// rows, a pitch of 4 and 5 words; a width of 640 gives 40 columns and a pitch of 8.
struct Mask {
   // Members are initialised in declaration order: pitch is computed from cols, and words from
   // rows and pitch, so this order has to stay.
   int32_t cols, rows;
   uint32_t pitch; // bytes
   std::vector<uint32_t> words;
   Mask(int32_t w, int32_t h)
       : cols((w + 15) / 16), rows((h + 15) / 16), pitch(((cols + 31) / 32) * 4),
         words(static_cast<size_t>(rows) * pitch / 4)
   {
   }
   // The pitch counts bytes, hence the division by 4 to step through words. With a pitch of 8,
   // column 33 of row 1 is word 1 * 8 / 4 + 33 / 32 = 3, bit 1.
   bool get(int32_t c, int32_t r) const { return (words[r * pitch / 4 + c / 32] >> (c % 32)) & 1; }
   void set(int32_t c, int32_t r, bool v)
   {
      uint32_t &w = words[r * pitch / 4 + c / 32];
      w = v ? (w | (1u << (c % 32))) : (w & ~(1u << (c % 32)));
   }
};

// Random source and reference frames.
void makeFrames(std::mt19937 &rng, Frame &src, Frame &cmp)
{
   // Each frame has its own loop because the source of a quarter turn has swapped dimensions.
   for (int32_t y = 0; y < src.height; y++) {
      for (int32_t x = 0; x < src.width; x++) {
         src.setPx(x, y, static_cast<uint32_t>(rng()));
      }
   }
   for (int32_t y = 0; y < cmp.height; y++) {
      for (int32_t x = 0; x < cmp.width; x++) {
         cmp.setPx(x, y, static_cast<uint32_t>(rng()));
      }
   }
}

// Model of the block rules. srcAt gives the source pixel read for (x, y); unrotated copies
// compare whole rows, rotated ones single pixels.
template <typename SrcAt>
int model(Mask &mask, const Mask *repair, Frame &dst, SrcAt srcAt, const Frame &cmp, int32_t x,
          int32_t y, int32_t w, int32_t h, bool compare, bool byRow)
{
   // Only the low 24 bits take part: 0xff102030 and 0x00102030 count as the same pixel, although a
   // copy still carries all four bytes over.
   auto same = [&](int32_t xx, int32_t yy) {
      return ((srcAt(xx, yy) ^ cmp.px(xx, yy)) & 0xffffff) == 0;
   };
   int counted = 0;
   // Walks the block rows that the rectangle touches. For y = 20 and h = 13 these are rows 1 and
   // 2, as 32 < 33 but 48 is not. The division rounds toward zero, so x and y must not be
   // negative.
   for (int32_t br = y / kBlock; br * kBlock < y + h; br++) {
      for (int32_t bc = x / kBlock; bc * kBlock < x + w; bc++) {
         // The block is clipped to the rectangle, so a partly covered block is compared, written
         // and judged by its covered pixels alone.
         int32_t x0 = std::max(bc * kBlock, x), x1 = std::min(bc * kBlock + kBlock, x + w);
         int32_t y0 = std::max(br * kBlock, y), y1 = std::min(br * kBlock + kBlock, y + h);
         bool m = mask.get(bc, br);
         bool r = repair != nullptr && repair->get(bc, br);
         // A block without a change bit is not counted and its mask bit is left alone. Its repair
         // bit, if set, brings back the reference pixels; without one the loop condition fails at
         // once and dst stays as it was.
         if (!m) {
            for (int32_t yy = y0; yy < y1 && r; yy++) {
               for (int32_t xx = x0; xx < x1; xx++) {
                  dst.setPx(xx, yy, cmp.px(xx, yy));
               }
            }
            continue;
         }
         // Without comparing, a marked block counts as changed from the start, so it is copied in
         // full and keeps its bit.
         bool seen = !compare;
         for (int32_t yy = y0; yy < y1; yy++) {
            // The whole row is tested before any of it is written, so pixels to the left of the
            // first difference are copied as well. Once seen is set, later rows are copied without
            // a test.
            if (byRow && !seen) {
               for (int32_t xx = x0; xx < x1; xx++) {
                  seen |= !same(xx, yy);
               }
            }
            for (int32_t xx = x0; xx < x1; xx++) {
               // Here the test goes pixel by pixel, so pixels of the same row ahead of the first
               // difference are left unwritten. That matters when they differ in the top byte,
               // since dst then keeps its old one.
               if (!byRow && !seen) {
                  seen = !same(xx, yy);
               }
               // A repair bit forces the write even while no difference has been found, because
               // dst may not hold what the reference holds.
               if (seen || r) {
                  dst.setPx(xx, yy, srcAt(xx, yy));
               }
            }
         }
         // The result is the number of touched blocks whose bit survives; a marked block in which
         // nothing differs loses its bit.
         if (seen) {
            counted++;
         } else {
            mask.set(bc, br, false);
         }
      }
   }
   return counted;
}

TEST(VncRasterCopyTest, CompareCopyDropsUnchangedBlocks)
{
   // 48 x 32 pixels make three columns and two rows of blocks.
   Frame src(48, 32), dst(48, 32);
   Mask mask(48, 32);
   for (int32_t y = 0; y < 32; y++) {
      for (int32_t x = 0; x < 48; x++) {
         src.setPx(x, y, 0x00102030u + x);
         dst.setPx(x, y, 0x00102030u + x);
      }
   }
   // Block (0, 0): only the fourth byte differs. Block (1, 0): one pixel differs in row 9.
   // Block (2, 1): unchanged and not marked.
   for (int32_t y = 0; y < 16; y++) {
      for (int32_t x = 0; x < 16; x++) {
         src.setPx(x, y, src.px(x, y) | 0xff000000u);
      }
   }
   // Pixel (20, 9) lies in block (1, 0), at offset 4 across and 9 down.
   src.setPx(20, 9, 0x00abcdefu);
   for (int32_t c = 0; c < 3; c++) {
      mask.set(c, 0, true);
   }
   // The destination doubles as the reference here and is written in place, so its old pixels have
   // to be saved first.
   Frame before = dst;
   int n = VNCRaster_CompareCopyMasked(mask.words.data(), mask.pitch, dst.data(), dst.stride,
                                       src.data(), src.stride, 0, 0, 48, 32, 32, false);
   // Of three marked blocks only (1, 0) counts: the difference in (0, 0) is outside the compared
   // bits, and (2, 0) is equal.
   EXPECT_EQ(1, n);
   EXPECT_FALSE(mask.get(0, 0));
   EXPECT_TRUE(mask.get(1, 0));
   EXPECT_FALSE(mask.get(2, 0));
   // The changed block is copied from the first differing row on; rows above keep dst's.
   EXPECT_EQ(0x00abcdefu, dst.px(20, 9));
   EXPECT_EQ(before.px(16, 8), dst.px(16, 8));
   // The top-byte-only block was not written (no repair bit).
   EXPECT_EQ(before.px(3, 3), dst.px(3, 3));
}

TEST(VncRasterCopyTest, RepairRestoresFromTheReference)
{
   Frame src(32, 16), dst(32, 16), cmp(32, 16);
   Mask mask(32, 16), repair(32, 16);
   for (int32_t y = 0; y < 16; y++) {
      for (int32_t x = 0; x < 32; x++) {
         src.setPx(x, y, 0x11111111u);
         dst.setPx(x, y, 0x22222222u);
         cmp.setPx(x, y, 0x11111111u);
      }
   }
   // Block 0: repair bit only, the source differs from dst: restored from cmp.
   repair.set(0, 0, true);
   // Block 1: both bits and unchanged against cmp: written from src, change bit cleared.
   mask.set(1, 0, true);
   repair.set(1, 0, true);
   int n = VNCRaster_RepairAndCompareCopy(
       mask.words.data(), mask.pitch, repair.words.data(), repair.pitch, dst.data(), dst.stride,
       src.data(), src.stride, cmp.data(), cmp.stride, 0, 0, 32, 16, 32, true);
   // Block 0 has no change bit to count and block 1 loses its own, so the count is zero even
   // though both blocks are written.
   EXPECT_EQ(0, n);
   EXPECT_FALSE(mask.get(1, 0));
   EXPECT_EQ(0x11111111u, dst.px(0, 0));
   EXPECT_EQ(0x11111111u, dst.px(31, 15));
}

// One parameter set. The two flags pick a family of copy functions, and a rotation other than 0
// picks the rotating member of that family.
struct Variant {
   const char *name;
   bool compare;
   bool repair;
   // Quarter turns, from 0 to 3.
   int rotation;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of the
// raw bytes of the struct.
void PrintTo(const Variant &v, std::ostream *os)
{
   *os << v.name;
}

class VncRasterCopyModelTest : public ::testing::TestWithParam<Variant> {};

TEST_P(VncRasterCopyModelTest, MatchesTheBlockRules)
{
   const Variant v = GetParam();
   // The seed is fixed per variant, so a failure can be replayed, and it differs between variants:
   // rotation 2 with compare gives 42 + 8 + 2 = 52.
   std::mt19937 rng(42 + v.rotation * 4 + v.compare * 2 + v.repair);
   // 48 x 32 is made of whole blocks. The others end in partial ones: 100 x 70 has a last column 4
   // wide and a last row 6 high, and 37 x 53 has 5 for both.
   const int32_t sizes[][2] = {{100, 70}, {48, 32}, {37, 53}};
   for (const auto &size : sizes) {
      int32_t w = size[0], h = size[1];
      // Rotations 1 and 3 read a source of swapped dimensions.
      bool swap = v.rotation % 2 == 1;
      Frame src(swap ? h : w, swap ? w : h), cmp(w, h), dst(w, h);
      for (int iter = 0; iter < 20; iter++) {
         makeFrames(rng, src, cmp);
         // Maps a destination pixel to the source pixel that lands on it; w and h are the
         // destination's size. The mapping comes from the library, so this test relies on the
         // fixed points checked in RotatedMaskAndPoints.
         auto srcAt = [&](int32_t x, int32_t y) {
            int32_t sx, sy;
            VNCRaster_RotatePoint(x, y, &sx, &sy, w, h, v.rotation);
            return src.px(sx, sy);
         };
         // Make most blocks of cmp equal to the source read, some only in the top byte.
         for (int32_t y = 0; y < h; y++) {
            for (int32_t x = 0; x < w; x++) {
               // The kind is constant within a block and moves on with each iteration: block (1,
               // 1) is kind (7 + 3 + 0) % 4 = 2 at first, then 3. Kind 3 keeps the random
               // reference.
               int kind = ((x / 16) * 7 + (y / 16) * 3 + iter) % 4;
               if (kind == 0) {
                  cmp.setPx(x, y, srcAt(x, y));
               } else if (kind == 1) {
                  cmp.setPx(x, y, srcAt(x, y) ^ 0xff000000u);
               } else if (kind == 2 && (x % 16 != 5 || y % 16 != 7)) {
                  cmp.setPx(x, y, srcAt(x, y));
               }
            }
         }
         Mask mask(w, h), repair(w, h);
         for (int32_t r = 0; r < mask.rows; r++) {
            for (int32_t c = 0; c < mask.cols; c++) {
               // About two thirds of the blocks are marked. Repair bits are drawn separately, so
               // blocks with both bits, either one or neither turn up.
               mask.set(c, r, rng() % 3 != 0);
               repair.set(c, r, v.repair && rng() % 2 == 0);
            }
         }
         int32_t x = 0, y = 0, rw = w, rh = h;
         // Odd iterations of the unrotated variants use a partial rectangle. The offsets stop at
         // 19 and the smallest side is 32, so w - x and h - y stay positive and the remainders
         // below are defined; the added 1 rules out empty rectangles.
         if (v.rotation == 0 && iter % 2 == 1) {
            x = static_cast<int32_t>(rng() % 20);
            y = static_cast<int32_t>(rng() % 20);
            rw = 1 + static_cast<int32_t>(rng() % (w - x));
            rh = 1 + static_cast<int32_t>(rng() % (h - y));
         }
         // With compare and no repair the reference is dst itself.
         Frame dstInit = v.compare && !v.repair ? cmp : dst;
         for (int32_t yy = 0; yy < h; yy++) {
            for (int32_t xx = 0; xx < w; xx++) {
               // Where dst is not the reference it gets pixels of its own, so a pixel that was
               // wrongly written or wrongly skipped shows up.
               if (!(v.compare && !v.repair)) {
                  dstInit.setPx(xx, yy, static_cast<uint32_t>(rng()));
               }
            }
         }
         const Frame &ref = v.compare && !v.repair ? dstInit : cmp;
         Frame expected = dstInit;
         Mask expectedMask = mask;
         Frame refCopy = ref;
         // The model works on its own copies of the mask and the destination, which leaves the
         // starting state untouched for the real call.
         int want = model(expectedMask, v.repair ? &repair : nullptr, expected, srcAt, refCopy, x,
                          y, rw, rh, v.compare, v.rotation == 0);

         Frame got = dstInit;
         Mask gotMask = mask;
         int n = 0;
         // The model takes no such flag, so both settings must give the same result. In the
         // unrotated variants, iterations 3, 9 and 15 combine it with a partial rectangle.
         bool stream = iter % 3 == 0;
         uint32_t *m = gotMask.words.data();
         if (!v.repair && !v.compare) {
            n = v.rotation == 0
                    ? VNCRaster_CopyMasked(m, gotMask.pitch, got.data(), got.stride, src.data(),
                                           src.stride, x, y, rw, rh, 32, stream)
                    : VNCRaster_RotateCopyMasked(m, gotMask.pitch, got.data(), got.stride,
                                                 src.data(), src.stride, x, y, rw, rh, 32, stream,
                                                 v.rotation);
         } else if (!v.repair) {
            n = v.rotation == 0
                    ? VNCRaster_CompareCopyMasked(m, gotMask.pitch, got.data(), got.stride,
                                                  src.data(), src.stride, x, y, rw, rh, 32, stream)
                    : VNCRaster_RotateCompareCopyMasked(m, gotMask.pitch, got.data(), got.stride,
                                                        src.data(), src.stride, x, y, rw, rh, 32,
                                                        stream, v.rotation);
         } else if (!v.compare) {
            n = v.rotation == 0
                    ? VNCRaster_RepairAndCopy(m, gotMask.pitch, repair.words.data(), repair.pitch,
                                              got.data(), got.stride, src.data(), src.stride,
                                              cmp.data(), cmp.stride, x, y, rw, rh, 32, stream)
                    : VNCRaster_RotateRepairAndCopy(m, gotMask.pitch, repair.words.data(),
                                                    repair.pitch, got.data(), got.stride,
                                                    src.data(), src.stride, cmp.data(), cmp.stride,
                                                    x, y, rw, rh, 32, stream, v.rotation);
         } else {
            n = v.rotation == 0
                    ? VNCRaster_RepairAndCompareCopy(m, gotMask.pitch, repair.words.data(),
                                                     repair.pitch, got.data(), got.stride,
                                                     src.data(), src.stride, cmp.data(), cmp.stride,
                                                     x, y, rw, rh, 32, stream)
                    : VNCRaster_RotateRepairAndCompareCopy(
                          m, gotMask.pitch, repair.words.data(), repair.pitch, got.data(),
                          got.stride, src.data(), src.stride, cmp.data(), cmp.stride, x, y, rw, rh,
                          32, stream, v.rotation);
         }
         ASSERT_EQ(want, n) << w << "x" << h << " iter " << iter;
         // Whole mask words are compared, so a bit changed outside the rectangle fails too.
         ASSERT_EQ(expectedMask.words, gotMask.words);
         // The full frame is checked with all four bytes of each pixel, which catches writes
         // outside the rectangle and top bytes that were copied or kept wrongly.
         for (int32_t yy = 0; yy < h; yy++) {
            for (int32_t xx = 0; xx < w; xx++) {
               ASSERT_EQ(expected.px(xx, yy), got.px(xx, yy)) << xx << "," << yy;
            }
         }
      }
   }
}

// The names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Variants, VncRasterCopyModelTest,
    ::testing::Values(Variant{"Copy", false, false, 0}, Variant{"Compare", true, false, 0},
                      Variant{"Repair", false, true, 0}, Variant{"RepairCompare", true, true, 0},
                      Variant{"RotCopy1", false, false, 1}, Variant{"RotCompare2", true, false, 2},
                      Variant{"RotRepair3", false, true, 3},
                      Variant{"RotRepairCompare1", true, true, 1},
                      Variant{"RotCompare3", true, false, 3}),
    [](const ::testing::TestParamInfo<Variant> &p) { return std::string(p.param.name); });

TEST(VncRasterCopyTest, SetMaskSpansBytes)
{
   // A pixel rectangle and the block columns and rows it should mark. Pixels 120 to 135 touch
   // columns 7 and 8; 5 to 304 touch 0 to 19, since 304 / 16 = 19; a zero width marks nothing.
   struct Case {
      int32_t x, y, w, h;
      std::vector<int> cols;
      std::vector<int> rows;
   } cases[] = {
       {120, 0, 16, 1, {7, 8}, {0}},
       {8, 8, 1, 9, {0}, {0, 1}},
       {0, 0, 0, 10, {}, {}},
       {5,
        17,
        300,
        16,
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
        {1, 2}},
   };
   for (const Case &c : cases) {
      Mask mask(640, 64);
      // The function addresses the mask by bytes while Mask reads 32-bit words. The two views
      // agree on a little-endian machine, where bit 0 of byte 1 is bit 8 of the word.
      VNCRaster_SetMaskXYWH(reinterpret_cast<uint8_t *>(mask.words.data()), mask.pitch, c.x, c.y,
                            c.w, c.h);
      for (int32_t r = 0; r < mask.rows; r++) {
         for (int32_t col = 0; col < mask.cols; col++) {
            bool want = std::count(c.cols.begin(), c.cols.end(), col) &&
                        std::count(c.rows.begin(), c.rows.end(), r);
            EXPECT_EQ(want, mask.get(col, r)) << c.x << " col " << col << " row " << r;
         }
      }
   }
   // x = 120, width 16: one bit in byte 0, one in byte 1.
   Mask mask(640, 16);
   VNCRaster_SetMaskXYWH(reinterpret_cast<uint8_t *>(mask.words.data()), mask.pitch, 120, 0, 16, 1);
   // Bits 7 and 8 together are 0x80 + 0x100 = 0x180.
   EXPECT_EQ(0x180u, mask.words[0]);
}

TEST(VncRasterCopyTest, RotatedMaskAndPoints)
{
   struct Case {
      int rotation;
      int32_t x, y, w, h;
      int32_t col, row; // the single block expected
   } cases[] = {
       {0, 16, 32, 16, 16, 1, 2},
       {1, 16, 32, 16, 16, 1, 1}, // (64 - 32 - 16, 16) in a 64 x 48 frame
       {2, 16, 32, 16, 16, 2, 0}, // (64 - 16 - 16, 48 - 32 - 16)
       {3, 16, 0, 16, 16, 0, 1},  // (0, 48 - 16 - 16)
   };
   for (const Case &c : cases) {
      Mask mask(64, 48);
      // 64 and 48 are the mask's own dimensions, after the turn. In case 1 the rectangle's rows 32
      // to 47 become pixel columns 16 to 31, which is block column 1.
      VNCRaster_RotateSetMaskXYWH(mask.words.data(), mask.pitch, c.x, c.y, c.w, c.h, 64, 48,
                                  c.rotation);
      for (int32_t r = 0; r < mask.rows; r++) {
         for (int32_t col = 0; col < mask.cols; col++) {
            // All twelve blocks are checked, so a stray extra bit fails as well.
            EXPECT_EQ(col == c.col && r == c.row, mask.get(col, r)) << c.rotation;
         }
      }
   }
   int32_t ox, oy;
   // The source of a quarter turn of a 10 x 5 frame is 5 wide and 10 high, so the corner lands in
   // its last column, 5 - 1 = 4; with rotation 3 it lands in the last row, 10 - 1 = 9.
   VNCRaster_RotatePoint(0, 0, &ox, &oy, 10, 5, 1);
   EXPECT_EQ(4, ox);
   EXPECT_EQ(0, oy);
   VNCRaster_RotatePoint(0, 0, &ox, &oy, 10, 5, 3);
   EXPECT_EQ(0, ox);
   EXPECT_EQ(9, oy);
   // A half turn mirrors both axes: 10 - 1 - 1 = 8 and 5 - 1 - 2 = 2.
   VNCRaster_RotatePoint(1, 2, &ox, &oy, 10, 5, 2);
   EXPECT_EQ(8, ox);
   EXPECT_EQ(2, oy);
}

TEST(VncRasterCopyDeathTest, BadRotationStops)
{
   int32_t ox, oy;
   // The statement runs in a child process, and its error output must match the pattern. 4 and -1
   // are the nearest values on either side of the valid range.
   EXPECT_DEATH(VNCRaster_RotatePoint(0, 0, &ox, &oy, 1, 1, 4), "NOT_REACHED lib/raster/");
   std::vector<uint32_t> mask(4);
   EXPECT_DEATH(VNCRaster_RotateSetMaskXYWH(mask.data(), 4, 0, 0, 1, 1, 16, 16, -1), "NOT_REACHED");
}

TEST(VncRasterCopyTest, UnionAndFullscreenCopy)
{
   // Eleven is not a multiple of 2, 4 or 8, so code that takes several words at a time is left
   // with a remainder.
   std::vector<uint32_t> a(11), b(11);
   for (uint32_t i = 0; i < 11; i++) {
      // Word i has bit i in one mask and bit 31 - i in the other. These never coincide, so losing
      // either operand changes the result.
      a[i] = 1u << i;
      b[i] = 0x80000000u >> i;
   }
   VNCRaster_MaskUnion(a.data(), b.data(), 11);
   for (uint32_t i = 0; i < 11; i++) {
      EXPECT_EQ((1u << i) | (0x80000000u >> i), a[i]);
   }
   // One generator feeds all four passes, so each copies new bytes and leftovers of the previous
   // pass in the static buffer do not match.
   std::mt19937 rng(5);
   for (bool loads : {false, true}) {
      for (bool stores : {false, true}) {
         // Without padding a source row is 148 bytes, so row starts move by 4 against a 16-byte
         // boundary from one row to the next, while destination rows stay aligned.
         Frame src(37, 9, 0);
         for (auto &byte : src.bytes) {
            byte = static_cast<uint8_t>(rng());
         }
         // 16-byte aligned destination rows for the non-temporal stores.
         alignas(16) static uint8_t aligned[9 * 160];
         VNCRaster_FullscreenCopy(aligned, 160, src.data(), src.stride, 37, 9, 0, loads, stores);
         for (int32_t y = 0; y < 9; y++) {
            EXPECT_EQ(0, memcmp(aligned + y * 160, &src.bytes[y * src.stride], 37 * 4));
         }
      }
   }
}

} // namespace
