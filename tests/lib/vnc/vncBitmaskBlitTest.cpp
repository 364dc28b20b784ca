// Block bitmasks over framebuffers: masked compares on aligned and unaligned rectangles, masked
// copies of packed and planar images, the overlay blend and the raster copy wrappers.

#include "bitmaskModel.h"
#include "vncBitmaskCompare.h"

#include <cstring>

namespace {

// Checks masked compares, copies and blends on small 32-bit images, where a mask of 16 by 16 pixel
// blocks decides what takes part. Frame keeps 8 spare bytes after each row, so code that takes the
// width for the stride goes wrong visibly. The compare test finds the expected blocks pixel by
// pixel in a BlockModel and holds the SSE2 walk, the AVX2 walk and the public call to it. A
// compare rewrites its mask, so the walks get copies and the public call uses the original last.
struct Frame {
   int32_t width, height, stride;
   std::vector<uint8_t> bytes;
   // The size of bytes uses stride, which works because members are initialised in the order they
   // are declared. The pixels start at zero.
   Frame(int32_t w, int32_t h) : width(w), height(h), stride(w * 4 + 8), bytes(size_t(stride) * h)
   {
   }
   uint32_t px(int32_t x, int32_t y) const
   {
      // memcpy reads the pixel from the byte array without alignment or aliasing trouble.
      uint32_t v;
      memcpy(&v, &bytes[size_t(y) * stride + x * 4], 4);
      return v;
   }
   void setPx(int32_t x, int32_t y, uint32_t v)
   {
      memcpy(&bytes[size_t(y) * stride + x * 4], &v, 4);
   }
   uint8_t *at(int32_t x, int32_t y) { return &bytes[size_t(y) * stride + x * 4]; }
};

TEST(VncBitmaskBlitTest, CompareMaskedMatchesTheModel)
{
   std::mt19937 rng(9);
   const int32_t sizes[][2] = {{100, 70}, {1919, 37}, {64, 64}};
   for (const auto &sz : sizes) {
      int32_t w = sz[0], h = sz[1];
      Frame fa(w, h), fb(w, h);
      Mask m(uint32_t(w), uint32_t(h), 16);
      for (int iter = 0; iter < 25; iter++) {
         for (int32_t y = 0; y < h; y++) {
            for (int32_t x = 0; x < w; x++) {
               uint32_t v = uint32_t(rng());
               fa.setPx(x, y, v);
               // Blocks differ nowhere, in the top byte only, or in one pixel.
               int kind = int(((x / 16) * 5 + (y / 16) * 3 + iter) % 3);
               uint32_t other = v;
               if (kind == 1) {
                  // These blocks count as equal when the top byte is ignored and as different
                  // otherwise.
                  other ^= 0xff000000u;
               } else if (kind == 2 && x % 16 == (iter % 16) && y % 16 == 3) {
                  // At most one pixel in a block changes, in its fourth row, and its column moves
                  // with iter so that different lanes of the vector code are tried.
                  other ^= 0x00010000u;
               }
               fb.setPx(x, y, other);
            }
         }
         BlockModel mm = randomModel(rng, int32_t(m->cols), int32_t(m->rows));
         loadModel(m, mm);
         int32_t rx = int32_t(rng() % w), ry = int32_t(rng() % h);
         // The size is at least 1 and at most what is left from the corner, so the rectangle stays
         // inside the frame.
         int32_t rw = 1 + int32_t(rng() % (w - rx)), rh = 1 + int32_t(rng() % (h - ry));
         // Every fifth round covers the whole frame, the aligned case.
         if (iter % 5 == 0) {
            rx = ry = 0;
            rw = w;
            rh = h;
         }
         bool ignoreTop = iter % 2 == 0;
         BlockModel expected = mm;
         bool anyDiff = false;
         // Starts at the block that holds the top edge and ends with the last one touched: ry 20
         // and rh 20 give the rows 1 and 2.
         for (int32_t br = ry / 16; br * 16 < ry + rh; br++) {
            for (int32_t bc = rx / 16; bc * 16 < rx + rw; bc++) {
               // An unmarked block is not compared. It stays unmarked and cannot make the result
               // true.
               if (!mm.at(bc, br)) {
                  continue;
               }
               bool differs = false;
               // Clips the block to the rectangle, because pixels outside it have no say.
               for (int32_t y = std::max(br * 16, ry); y < std::min(br * 16 + 16, ry + rh); y++) {
                  for (int32_t x = std::max(bc * 16, rx); x < std::min(bc * 16 + 16, rx + rw);
                       x++) {
                     uint32_t d = fa.px(x, y) ^ fb.px(x, y);
                     differs |= (ignoreTop ? d & 0x00ffffffu : d) != 0;
                  }
               }
               anyDiff |= differs;
               // A marked block stays marked only if it differs. Blocks the loops do not reach
               // keep their bits.
               expected.set(bc, br, differs);
            }
         }
         // The 128-bit and the 256-bit walks agree with each other and with the model.
         Mask sse(uint32_t(w), uint32_t(h), 16);
         VNCBitmask_Copy(sse, m);
         // The image pointers are already moved to the rectangle's corner, while rx and ry still
         // tell the walk where that corner lies in the block grid.
         bitmaskCompare::Args args = {
             sse, fa.at(rx, ry), fa.stride, fb.at(rx, ry), fb.stride, rx, ry, rw, rh, ignoreTop};
         EXPECT_EQ(anyDiff, bitmaskCompare::walkSse2(args));
         ASSERT_EQ(expected, modelOf(sse));
         // The AVX2 instructions would stop the process on a CPU without them.
         if (__builtin_cpu_supports("avx2")) {
            // The first walk has rewritten this mask, so it is filled from m again.
            VNCBitmask_Copy(sse, m);
            EXPECT_EQ(anyDiff, bitmaskCompare::walkAvx2(args));
            ASSERT_EQ(expected, modelOf(sse));
         }
         bool result = VNCBitmask_BlitCompareMasked(m, fa.at(rx, ry), fa.stride, fb.at(rx, ry),
                                                    fb.stride, rx, ry, rw, rh, 32, ignoreTop);
         EXPECT_EQ(anyDiff, result);
         ASSERT_EQ(expected, modelOf(m))
             << w << "x" << h << " rect " << rx << "," << ry << " " << rw << "x" << rh;
      }
   }
}

TEST(VncBitmaskBlitTest, BlockStraddlingTheEdgeIsJudgedInside)
{
   Frame fa(64, 32), fb(64, 32);
   fb.setPx(3, 3, 0x00123456u); // outside the rectangle, in block (0, 0)
   Mask m(64, 32, 16);
   VNCBitmask_SetBlock(m, 0, 0);
   VNCBitmask_SetBlock(m, 3, 1); // outside the rectangle: untouched
   // The rectangle covers columns 8 to 27 and rows 0 to 9. The changed pixel at (3, 3) shares
   // block (0, 0) with it but lies outside, so the block counts as equal and loses its mark.
   EXPECT_FALSE(VNCBitmask_BlitCompareMasked(m, fa.at(8, 0), fa.stride, fb.at(8, 0), fb.stride, 8,
                                             0, 20, 10, 32, false));
   EXPECT_FALSE(VNCBitmask_TestBlock(m, 0, 0));
   EXPECT_TRUE(VNCBitmask_TestBlock(m, 3, 1));

   // BlitCompare: afterwards the rectangle's blocks are exactly those that differ.
   fb.setPx(40, 20, 0x00ffffffu);
   Mask c(64, 32, 16);
   // The mask starts empty, so the call itself has to mark the blocks to compare. The pixels at
   // (3, 3) and (40, 20) lie in the blocks (0, 0) and (2, 1).
   EXPECT_TRUE(VNCBitmask_BlitCompare(c, fa.at(0, 0), fa.stride, fb.at(0, 0), fb.stride, 0, 0, 64,
                                      32, 32, true));
   EXPECT_EQ(2u, VNCBitmask_PopCount(c));
   EXPECT_TRUE(VNCBitmask_TestBlock(c, 0, 0));
   EXPECT_TRUE(VNCBitmask_TestBlock(c, 2, 1));

   // The inverse compare works on a copy: bm is unchanged.
   Mask inv(64, 32, 16);
   VNCBitmask_SetBlock(inv, 0, 0);
   VNCBitmask_SetBlock(inv, 2, 1);
   // True means that the blocks outside the mask are equal. Both differing blocks are marked here;
   // once (2, 1) is cleared its difference is no longer covered, and the second call gives false.
   EXPECT_TRUE(VNCBitmask_BlitCompareInvMasked(inv, fa.at(0, 0), fa.stride, fb.at(0, 0), fb.stride,
                                               0, 0, 64, 32, 32, false));
   EXPECT_EQ(2u, VNCBitmask_PopCount(inv));
   VNCBitmask_ClearBlock(inv, 2, 1);
   EXPECT_FALSE(VNCBitmask_BlitCompareInvMasked(inv, fa.at(0, 0), fa.stride, fb.at(0, 0), fb.stride,
                                                0, 0, 64, 32, 32, false));
}

TEST(VncBitmaskBlitTest, MaskedCopies)
{
   std::mt19937 rng(4);
   // The first size is made of whole blocks; the second leaves a last column 4 pixels wide and a
   // last row 6 pixels high.
   for (auto dims : {std::pair<int32_t, int32_t>{64, 48}, {100, 70}}) {
      Frame src(dims.first, dims.second), dst(dims.first, dims.second);
      for (auto &b : src.bytes) {
         b = uint8_t(rng());
      }
      Mask m(uint32_t(dims.first), uint32_t(dims.second), 16);
      BlockModel mm = randomModel(rng, int32_t(m->cols), int32_t(m->rows));
      loadModel(m, mm);
      VNCBitmask_BlitCopyFullscreenMasked(m, dst.at(0, 0), dst.stride, src.at(0, 0), src.stride);
      for (int32_t y = 0; y < dims.second; y++) {
         for (int32_t x = 0; x < dims.first; x++) {
            // Pixels of unmarked blocks keep the zero that dst started with.
            ASSERT_EQ(mm.at(x / 16, y / 16) ? src.px(x, y) : 0u, dst.px(x, y)) << x << "," << y;
         }
      }
   }

   // Planar 4:4:4: three planes, step bytes per row.
   const int32_t w = 48, h = 32, step = 64, planeSize = step * h;
   std::vector<uint8_t> src(3 * planeSize), dst(3 * planeSize, 0);
   for (auto &b : src) {
      b = uint8_t(rng());
   }
   Mask m(w, h, 16);
   VNCBitmask_SetBlock(m, 1, 0);
   VNCBitmask_SetBlockSpan(m, 0, 1, 2);
   VNCBitmask_BlitCopyPlanar444Masked(m, dst.data(), src.data(), step, planeSize);
   for (int32_t p = 0; p < 3; p++) {
      for (int32_t y = 0; y < h; y++) {
         for (int32_t x = 0; x < step; x++) {
            size_t at = size_t(p) * planeSize + size_t(y) * step + x;
            // Bytes 48 to 63 of each row are padding and must stay zero. The width test comes
            // first, so no column past the mask is looked up.
            bool copied = x < w && VNCBitmask_TestBlock(m, uint32_t(x / 16), uint32_t(y / 16));
            ASSERT_EQ(copied ? src[at] : 0, dst[at]) << p << ":" << x << "," << y;
         }
      }
   }
}

TEST(VncBitmaskBlitTest, WrappersPassTheMask)
{
   Frame src(32, 16), dst(32, 16), cmp(32, 16);
   for (int32_t x = 0; x < 32; x++) {
      for (int32_t y = 0; y < 16; y++) {
         // The halves hold 7 and 9 and cmp holds 7 throughout, so only block (1, 0) differs.
         src.setPx(x, y, x < 16 ? 7u : 9u);
         cmp.setPx(x, y, 7u);
      }
   }
   Mask m(32, 16, 16);
   // CompareCopy marks the rectangle first; the unchanged left block drops out.
   EXPECT_EQ(1, VNCBitmask_CompareCopy(m, cmp.at(0, 0), cmp.stride, src.at(0, 0), src.stride, 0, 0,
                                       32, 16, 32, 256)); // 256 narrows to a zero byte
   EXPECT_FALSE(VNCBitmask_TestBlock(m, 0, 0));
   EXPECT_TRUE(VNCBitmask_TestBlock(m, 1, 0));
   // The differing block was also copied, so cmp now matches src there.
   EXPECT_EQ(9u, cmp.px(20, 5));

   Mask repair(32, 16, 16);
   VNCBitmask_SetBlock(repair, 0, 0);
   Mask changed(32, 16, 16);
   VNCBitmask_SetBlock(changed, 1, 0);
   // The two masks name different blocks, and dst starts at zero, so each half shows which image
   // it came from.
   EXPECT_EQ(1,
             VNCBitmask_RepairAndCopy(changed, repair, dst.at(0, 0), dst.stride, src.at(0, 0),
                                      src.stride, cmp.at(0, 0), cmp.stride, 0, 0, 32, 16, 32, 0));
   EXPECT_EQ(7u, dst.px(0, 0));   // repaired from cmp
   EXPECT_EQ(9u, dst.px(31, 15)); // copied from src

   Mask rot(32, 16, 16);
   VNCBitmask_Set(rot);
   Frame rotated(32, 16);
   EXPECT_EQ(2, VNCBitmask_RotateBlitCopyMasked(rot, rotated.at(0, 0), rotated.stride, src.at(0, 0),
                                                src.stride, 0, 0, 32, 16, 32, 0, 2));
   EXPECT_EQ(9u, rotated.px(0, 0)); // rotated by a half turn
   EXPECT_EQ(7u, rotated.px(31, 0));
}

TEST(VncBitmaskBlitTest, OverlayBlendsMarkedBlocks)
{
   Frame src(32, 16), dst(32, 16);
   for (int32_t x = 0; x < 32; x++) {
      for (int32_t y = 0; y < 16; y++) {
         src.setPx(x, y, 0x10203040u);
      }
   }
   Mask m(32, 16, 16);
   VNCBitmask_SetBlock(m, 1, 0);
   Rect r = {0, 0, 32, 16};
   const uint32_t colour = 0xff00ff80u;
   VNCBitmask_Overlay(m, &r, colour, src.at(0, 0), src.stride, dst.at(0, 0), 0.5f, dst.stride);
   // This block is not marked, yet it no longer holds dst's zeros: unmarked blocks receive the
   // source pixels without the colour.
   EXPECT_EQ(0x10203040u, dst.px(3, 3));
   // Each byte moves a / 256 of the way to the colour's byte.
   auto blend = [&](uint32_t a) {
      uint32_t out = 0;
      for (int byte = 0; byte < 4; byte++) {
         uint32_t p = (0x10203040u >> (8 * byte)) & 0xff;
         uint32_t c = (colour >> (8 * byte)) & 0xff;
         // The lowest byte with a = 127 goes from 0x40 towards 0x80: (64 * 129 + 128 * 127) >> 8
         // is 95.
         out |= ((p * (256 - a) + c * a) >> 8) << (8 * byte);
      }
      return out;
   };
   // 0.5 * 255 is 127.5, and the fraction is dropped.
   EXPECT_EQ(blend(127), dst.px(20, 10)); // 0.5 * 255
   VNCBitmask_Overlay(m, &r, colour, src.at(0, 0), src.stride, dst.at(0, 0), 4.0f, dst.stride);
   // The blend starts from src again and not from the result already in dst. Because the weight
   // stops at 255 of 256, the lowest byte reaches 127 and not quite the colour's 128.
   EXPECT_EQ(blend(255), dst.px(20, 10)); // capped at 255
}

} // namespace
