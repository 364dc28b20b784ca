// Block bitmasks: geometry, the linear-index division, and every set and rectangle operation
// against a bool-per-block model over odd widths and all block sizes.

#include "bitmaskModel.h"
#include "logCapture.h"
#include "vncBitmaskInt.h"

#include <cstring>
#include <string>

namespace {

TEST(VncBitmaskTest, FullHdGeometry)
{
   Mask m(1920, 1080, 16);
   EXPECT_EQ(120u, m->cols);
   EXPECT_EQ(68u, m->rows);
   EXPECT_EQ(4u, m->pitch);
   EXPECT_EQ(128u, m->rowBits);
   EXPECT_EQ(272u, m->wordCount);
   EXPECT_EQ(16u, VNCBitmask_GetMaskPitch(m));
   EXPECT_EQ(1088u, VNCBitmask_GetMaskSize(m));
   EXPECT_EQ(sizeof(VNCBitmask) + 1088u, VNCBitmask_CalculateBitmaskSize(1920, 1080, 16));
   VNCBitmask_Set(m);
   EXPECT_EQ(0x00ffffffu, m->words[3]); // the upper 8 bits of each row's last word are spare
   EXPECT_EQ(120u * 68u, VNCBitmask_PopCount(m));
   EXPECT_EQ(120u * 68u * 256u, VNCBitmask_Area(m));
   uint32_t *words;
   uint32_t pitch;
   uint32_t log2;
   EXPECT_EQ(4u, VNCBitmask_GetMask(m, &words, &pitch, &log2));
   EXPECT_EQ(m->words, words);
   EXPECT_EQ(16u, pitch);
}

TEST(VncBitmaskTest, DivisionByRowBitsIsExact)
{
   std::mt19937 rng(3);
   for (uint32_t pitch = 1; pitch <= 300; pitch++) {
      Mask m(pitch * 32 * 16, 16, 16);
      ASSERT_EQ(pitch * 32, m->rowBits);
      uint32_t probes[] = {0, m->rowBits - 1, m->rowBits, 0x7fffffffu, 0x7fffffffu - m->rowBits};
      for (uint32_t i : probes) {
         ASSERT_EQ(i / m->rowBits, bitmask::rowOf(m, i)) << pitch << " " << i;
      }
      for (int k = 0; k < 2000; k++) {
         uint32_t i = static_cast<uint32_t>(rng()) & 0x7fffffffu;
         ASSERT_EQ(i / m->rowBits, bitmask::rowOf(m, i)) << pitch << " " << i;
      }
   }
}

TEST(VncBitmaskTest, CreateFormsAgree)
{
   Mask a(100, 70, 16);
   VNCBitmask_SetBlock(a, 6, 4);
   Mask copy(VNCBitmask_CreateCopy(a));
   EXPECT_EQ(0, VNCBitmask_Compare(a, copy));
   Mask similar(VNCBitmask_CreateSimilar(a));
   EXPECT_TRUE(VNCBitmask_IsEmpty(similar));
   EXPECT_NE(0, VNCBitmask_Compare(a, similar));
   EXPECT_EQ(a->divMagic, similar->divMagic);

   std::vector<uint32_t> words(a->wordCount, 0);
   Mask over(VNCBitmask_CreateWithMaskBuffer(100, 70, words.data(), 16));
   VNCBitmask_SetBlock(over, 1, 1);
   EXPECT_EQ(1u << 1, words[1 * over->pitch]);

   uint32_t size = VNCBitmask_CalculateBitmaskSize(100, 70, 16);
   std::vector<uint64_t> block((size + 7) / 8, 0);
   VNCBitmask *placed = VNCBitmask_InitWithPtr(block.data(), size, 100, 70, 16);
   VNCBitmask_SetBlock(placed, 6, 4);
   EXPECT_EQ(0, VNCBitmask_Compare(a, placed));

   // A slice shares the words of its block rows.
   Mask full(64, 64, 16);
   Mask slice(VNCBitmask_CreateSlice(full, 32, 20));
   EXPECT_EQ(2u, slice->rows);
   EXPECT_EQ(20u, VNCBitmask_GetPixelHeight(slice));
   VNCBitmask_SetBlock(slice, 3, 1);
   EXPECT_TRUE(VNCBitmask_TestBlock(full, 3, 3));
   Mask shared(VNCBitmask_CreateShared(full));
   EXPECT_TRUE(VNCBitmask_TestBlock(shared, 3, 3));
   VNCBitmask_Validate(shared);
   VNCBitmask_Destroy(nullptr);
}

TEST(VncBitmaskDeathTest, MisuseStops)
{
   EXPECT_DEATH(VNCBitmask_Create(10, 10, 12), "NOT_REACHED lib/vnc/vncBitmask");
   std::vector<uint64_t> block(64);
   EXPECT_DEATH(VNCBitmask_InitWithPtr(block.data(), 100, 10, 10, 16), "VERIFY lib/vnc/vncBitmask");
}

class VncBitmaskModelTest : public ::testing::TestWithParam<Geometry> {
 protected:
   std::mt19937 rng{static_cast<uint32_t>(GetParam().width * 31 + GetParam().blockSize)};
   int32_t cols = 0;
   int32_t rows = 0;
   Mask a{GetParam().width, GetParam().height, GetParam().blockSize};
   Mask b{GetParam().width, GetParam().height, GetParam().blockSize};

   void SetUp() override
   {
      cols = static_cast<int32_t>(a->cols);
      rows = static_cast<int32_t>(a->rows);
   }
   int32_t size() const { return static_cast<int32_t>(GetParam().blockSize); }
   // A pixel rectangle partly outside the area.
   Rect anyRect()
   {
      int32_t w = static_cast<int32_t>(GetParam().width);
      int32_t h = static_cast<int32_t>(GetParam().height);
      int32_t x = static_cast<int32_t>(rng() % (w + 40)) - 20;
      int32_t y = static_cast<int32_t>(rng() % (h + 40)) - 20;
      return Rect{x, y, x + static_cast<int32_t>(rng() % (w / 2 + 2)),
                  y + static_cast<int32_t>(rng() % (h / 2 + 2))};
   }
   // A pixel rectangle inside the area (possibly of zero size).
   Rect insideRect()
   {
      int32_t w = static_cast<int32_t>(GetParam().width);
      int32_t h = static_cast<int32_t>(GetParam().height);
      int32_t x = static_cast<int32_t>(rng() % w);
      int32_t y = static_cast<int32_t>(rng() % h);
      return Rect{x, y, x + static_cast<int32_t>(rng() % (w - x + 1)),
                  y + static_cast<int32_t>(rng() % (h - y + 1))};
   }
   // Touched blocks of a rectangle, clipped, as a model.
   BlockModel touchedModel(const Rect &r)
   {
      BlockModel t(cols, rows);
      if (r.right <= r.left || r.bottom <= r.top) {
         return t;
      }
      auto floorDiv = [this](int64_t v) {
         return v >= 0 ? v / size() : -((-v + size() - 1) / size());
      };
      for (int64_t br = floorDiv(r.top);
           br < (static_cast<int64_t>(r.bottom) + size() - 1) / size(); br++) {
         for (int64_t bc = floorDiv(r.left);
              bc < (static_cast<int64_t>(r.right) + size() - 1) / size(); bc++) {
            if (br >= 0 && br < rows && bc >= 0 && bc < cols) {
               t.set(static_cast<int32_t>(bc), static_cast<int32_t>(br));
            }
         }
      }
      return t;
   }
};

TEST_P(VncBitmaskModelTest, WholeMaskOperations)
{
   for (int iter = 0; iter < 20; iter++) {
      BlockModel ma = randomModel(rng, cols, rows);
      BlockModel mb = randomModel(rng, cols, rows);
      loadModel(a, ma);
      loadModel(b, mb);
      ASSERT_EQ(ma, modelOf(a));
      bool anyShared = false;
      bool superset = true;
      for (size_t i = 0; i < ma.bits.size(); i++) {
         anyShared |= ma.bits[i] && mb.bits[i];
         superset &= ma.bits[i] || !mb.bits[i];
      }
      EXPECT_EQ(anyShared, VNCBitmask_IsIntersecting(a, b));
      EXPECT_EQ(superset, VNCBitmask_IsSupersetOf(a, b));
      EXPECT_EQ(static_cast<uint32_t>(ma.count()), VNCBitmask_PopCount(a));
      EXPECT_EQ(ma.count() == 0, VNCBitmask_IsEmpty(a));
      EXPECT_EQ(ma == mb, VNCBitmask_Compare(a, b) == 0);

      struct Op {
         void (*fn)(VNCBitmask *, const VNCBitmask *);
         bool (*model)(bool, bool);
      } ops[] = {
          {VNCBitmask_Union, [](bool x, bool y) { return x || y; }},
          {VNCBitmask_Subtract, [](bool x, bool y) { return x && !y; }},
          {VNCBitmask_Intersect, [](bool x, bool y) { return x && y; }},
          {VNCBitmask_Copy, [](bool, bool y) { return y; }},
      };
      for (const Op &op : ops) {
         loadModel(a, ma);
         op.fn(a, b);
         BlockModel expected(cols, rows);
         for (size_t i = 0; i < ma.bits.size(); i++) {
            expected.bits[i] = op.model(ma.bits[i], mb.bits[i]);
         }
         EXPECT_EQ(expected, modelOf(a));
      }
      loadModel(a, ma);
      VNCBitmask_Invert(a);
      BlockModel inverted = ma;
      inverted.bits.flip();
      EXPECT_EQ(inverted, modelOf(a));
   }
   VNCBitmask_Set(a);
   BlockModel full(cols, rows);
   full.bits.assign(full.bits.size(), true);
   EXPECT_EQ(full, modelOf(a));
   VNCBitmask_Clear(a);
   EXPECT_TRUE(VNCBitmask_IsEmpty(a));
}

TEST_P(VncBitmaskModelTest, RectangleOperations)
{
   for (int iter = 0; iter < 60; iter++) {
      BlockModel ma = randomModel(rng, cols, rows);
      Rect r = anyRect();
      BlockModel t = touchedModel(r);
      int32_t w = r.right - r.left;
      int32_t h = r.bottom - r.top;

      bool all = true;
      bool any = false;
      for (size_t i = 0; i < t.bits.size(); i++) {
         if (t.bits[i]) {
            all &= ma.bits[i];
            any |= ma.bits[i];
         }
      }
      loadModel(a, ma);
      EXPECT_EQ(all, VNCBitmask_TestXYWH_All(a, r.left, r.top, w, h));
      EXPECT_EQ(any, VNCBitmask_TestXYWH_Any(a, r.left, r.top, w, h));

      VNCBitmask_ClearXYWH(a, r.left, r.top, w, h);
      BlockModel cleared = ma;
      for (size_t i = 0; i < t.bits.size(); i++) {
         cleared.bits[i] = ma.bits[i] && !t.bits[i];
      }
      EXPECT_EQ(cleared, modelOf(a));

      loadModel(a, ma);
      VNCBitmask_IntersectRectangle(a, &r);
      BlockModel kept = ma;
      for (size_t i = 0; i < t.bits.size(); i++) {
         kept.bits[i] = ma.bits[i] && t.bits[i];
      }
      EXPECT_EQ(kept, modelOf(a));

      // Setters inside the area.
      Rect in = insideRect();
      BlockModel tin = touchedModel(in);
      loadModel(a, ma);
      VNCBitmask_SetRectangle(a, &in);
      BlockModel set = ma;
      for (size_t i = 0; i < tin.bits.size(); i++) {
         set.bits[i] = ma.bits[i] || tin.bits[i];
      }
      EXPECT_EQ(set, modelOf(a));
      loadModel(a, ma);
      VNCBitmask_SetRectangleR(a, &in);
      EXPECT_EQ(set, modelOf(a));
      // A rectangle reaching past the area sets the blocks it touches there and writes
      // nothing outside the mask.
      loadModel(a, ma);
      VNCBitmask_SetXYWH(a, r.left, r.top, w, h);
      BlockModel setOut = ma;
      for (size_t i = 0; i < t.bits.size(); i++) {
         setOut.bits[i] = ma.bits[i] || t.bits[i];
      }
      EXPECT_EQ(setOut, modelOf(a));

      Rect bounds;
      loadModel(a, ma);
      bool found = VNCBitmask_GetBoundsWithinRect(a, &r, &bounds);
      BlockModel within(cols, rows);
      for (size_t i = 0; i < t.bits.size(); i++) {
         within.bits[i] = ma.bits[i] && t.bits[i];
      }
      EXPECT_EQ(within.count() > 0, found);
      if (found) {
         // The bounds cover exactly the matching blocks' bounding box.
         Mask withinMask(GetParam().width, GetParam().height, GetParam().blockSize);
         loadModel(withinMask, within);
         Rect expected;
         ASSERT_TRUE(VNCBitmask_GetBounds(withinMask, &expected));
         EXPECT_TRUE(Rect_IsEqual(&expected, &bounds));
      }
   }
}

TEST_P(VncBitmaskModelTest, SelectAreaKeepsTheFirstBlocks)
{
   for (int iter = 0; iter < 30; iter++) {
      BlockModel ma = randomModel(rng, cols, rows);
      uint32_t budget = static_cast<uint32_t>(rng() % (ma.count() + 3));
      loadModel(a, ma);
      bool kept = VNCBitmask_SelectArea(a, budget * size() * size());
      BlockModel expected = ma;
      uint32_t left = budget;
      for (int32_t r = 0; r < rows; r++) {
         for (int32_t c = 0; c < cols; c++) {
            if (expected.at(c, r)) {
               if (left > 0) {
                  left--;
               } else {
                  expected.set(c, r, false);
               }
            }
         }
      }
      EXPECT_EQ(expected, modelOf(a));
      EXPECT_EQ(expected == ma, kept);
   }
}

TEST_P(VncBitmaskModelTest, ExpandAndResample)
{
   for (int iter = 0; iter < 20; iter++) {
      BlockModel ms = randomModel(rng, cols, rows);
      BlockModel md = randomModel(rng, cols, rows);
      loadModel(a, ms);
      for (bool upLeft : {true, false}) {
         loadModel(b, md);
         upLeft ? VNCBitmask_ExpandUpLeft(b, a) : VNCBitmask_ExpandDownRight(b, a);
         BlockModel expected = md;
         int32_t d = upLeft ? -1 : 1;
         for (int32_t r = 0; r < rows; r++) {
            for (int32_t c = 0; c < cols; c++) {
               if (!ms.at(c, r)) {
                  continue;
               }
               if (r + d >= 0 && r + d < rows) {
                  expected.set(c, r + d);
               }
               if (c + d >= 0 && c + d < cols) {
                  expected.set(c + d, r);
               }
            }
         }
         EXPECT_EQ(expected, modelOf(b)) << (upLeft ? "up-left" : "down-right");
      }
   }

   // Resampling to and from every other block size over a rectangle.
   for (uint32_t otherSize : {8u, 16u, 32u}) {
      Mask other(GetParam().width, GetParam().height, otherSize);
      for (int iter = 0; iter < 10; iter++) {
         BlockModel ms =
             randomModel(rng, static_cast<int32_t>(other->cols), static_cast<int32_t>(other->rows));
         loadModel(other, ms);
         VNCBitmask_Clear(a);
         Rect r = insideRect();
         VNCBitmask_Resample(a, other, r.left, r.top, r.right - r.left, r.bottom - r.top);
         BlockModel expected(cols, rows);
         int32_t ss = static_cast<int32_t>(otherSize);
         if (r.right > r.left && r.bottom > r.top && ss < size()) {
            // A finer source: each touched set source block marks the block that holds it.
            for (int32_t br = r.top / ss; br < (r.bottom + ss - 1) / ss; br++) {
               for (int32_t bc = r.left / ss; bc < (r.right + ss - 1) / ss; bc++) {
                  if (ms.at(bc, br)) {
                     expected.set(bc * ss / size(), br * ss / size());
                  }
               }
            }
         } else if (r.right > r.left && r.bottom > r.top) {
            // An equal or coarser source: each touched destination block tests the source block
            // that holds it.
            for (int32_t br = r.top / size(); br * size() < r.bottom; br++) {
               for (int32_t bc = r.left / size(); bc * size() < r.right; bc++) {
                  if (ms.at(bc * size() / ss, br * size() / ss)) {
                     expected.set(bc, br);
                  }
               }
            }
         }
         EXPECT_EQ(expected, modelOf(a)) << otherSize;
      }
   }
}

TEST_P(VncBitmaskModelTest, RotateResampleMovesBlocks)
{
   BlockModel ms = randomModel(rng, cols, rows);
   loadModel(a, ms);
   for (int32_t rotation = 0; rotation < 4; rotation++) {
      // Rotations 1 and 3 swap the grid's sides.
      bool swap = rotation % 2 == 1;
      Mask out(swap ? a->rows * GetParam().blockSize : GetParam().width,
               swap ? a->cols * GetParam().blockSize : GetParam().height, GetParam().blockSize);
      VNCBitmask_RotateResample(out, a, rotation);
      BlockModel expected(static_cast<int32_t>(out->cols), static_cast<int32_t>(out->rows));
      for (int32_t r = 0; r < rows; r++) {
         for (int32_t c = 0; c < cols; c++) {
            if (!ms.at(c, r)) {
               continue;
            }
            int32_t pos[4][2] = {
                {c, r}, {rows - 1 - r, c}, {cols - 1 - c, rows - 1 - r}, {r, cols - 1 - c}};
            expected.set(pos[rotation][0], pos[rotation][1]);
         }
      }
      EXPECT_EQ(expected, modelOf(out)) << rotation;
   }
}

TEST_P(VncBitmaskModelTest, SingleBlocksAndSpans)
{
   for (int iter = 0; iter < 40; iter++) {
      BlockModel m = randomModel(rng, cols, rows);
      loadModel(a, m);
      int32_t r = static_cast<int32_t>(rng() % rows);
      int32_t c = static_cast<int32_t>(rng() % cols);
      int32_t n = static_cast<int32_t>(rng() % (cols - c + 1));
      bool set = rng() % 2 == 0;
      if (set) {
         VNCBitmask_SetBlockSpan(a, c, r, n);
      } else {
         VNCBitmask_ClearBlockSpan(a, c, r, n);
      }
      for (int32_t k = c; k < c + n; k++) {
         m.set(k, r, set);
      }
      EXPECT_EQ(m, modelOf(a));
      EXPECT_EQ(m.at(c, r), VNCBitmask_TestBlockIndex(a, static_cast<uint32_t>(r * cols + c)));
      EXPECT_EQ(m.at(c, r), VNCBitmask_TestBlockAtPixel(a, c * size() + size() - 1, r * size()));
      VNCBitmask_ClearBlockAtPixel(a, c * size(), r * size() + 1);
      EXPECT_FALSE(VNCBitmask_TestBlock(a, c, r));
   }
   if (cols >= 32) {
      VNCBitmask_Clear(a);
      VNCBitmask_SetBlockSpan16(a, 16, 0, 0x8001);
      EXPECT_TRUE(VNCBitmask_TestBlock(a, 16, 0));
      EXPECT_TRUE(VNCBitmask_TestBlock(a, 31, 0));
      EXPECT_EQ(2u, VNCBitmask_PopCount(a));
   }
}

INSTANTIATE_TEST_SUITE_P(Geometries, VncBitmaskModelTest, ::testing::ValuesIn(geometries()),
                         [](const ::testing::TestParamInfo<Geometry> &p) {
                            return std::to_string(p.param.width) + "x" +
                                   std::to_string(p.param.height) + "b" +
                                   std::to_string(p.param.blockSize);
                         });

TEST(VncBitmaskTest, DocumentedRectangleCases)
{
   Mask m(100, 50, 16);
   VNCBitmask_Invert(m);
   EXPECT_EQ(0x7fu, m->words[0]);
   EXPECT_EQ(7u * 4u, VNCBitmask_PopCount(m));

   VNCBitmask_ClearXYWH(m, 0, 0, 0, 50);
   EXPECT_EQ(28u, VNCBitmask_PopCount(m));
   VNCBitmask_IntersectXYWH(m, 0, 0, 0, 50);
   EXPECT_TRUE(VNCBitmask_IsEmpty(m));

   Mask full(1920, 1080, 16);
   struct Case {
      Rect in, out;
      bool ok;
   } cases[] = {
       {{-5, -5, 5000, 5000}, {0, 0, 1920, 1080}, true},
       {{10, 10, 20, 20}, {10, 10, 20, 20}, true},
       {{1920, 0, 2000, 10}, {1920, 0, 1920, 10}, false},
       // A rectangle wholly left of the area stays outside it.
       {{-10, -10, -5, -5}, {0, 0, -5, -5}, false},
   };
   for (const Case &c : cases) {
      Rect r = c.in;
      EXPECT_EQ(c.ok, VNCBitmask_TrimRectangle(full, &r));
      EXPECT_EQ(c.out.left, r.left);
      EXPECT_EQ(c.out.top, r.top);
      EXPECT_EQ(c.out.right, r.right);
      EXPECT_EQ(c.out.bottom, r.bottom);
   }

   // SelectArea: three blocks of 16 x 16 from five set blocks in one word.
   Mask sel(320, 16, 16);
   VNCBitmask_SetBlockSpan(sel, 2, 0, 5);
   EXPECT_FALSE(VNCBitmask_SelectArea(sel, 768));
   EXPECT_EQ(0x1cu, sel->words[0]);
   EXPECT_TRUE(VNCBitmask_SelectArea(sel, 768));
   EXPECT_EQ(0x1cu, sel->words[0]);
   EXPECT_FALSE(VNCBitmask_SelectArea(sel, 0));
   EXPECT_TRUE(VNCBitmask_IsEmpty(sel));

   // Saturated extents of the R forms.
   Mask r(64, 64, 16);
   VNCBitmask_Set(r);
   Rect huge = {16, 16, 2147483647, 2147483647};
   VNCBitmask_ClearRectangleR(r, &huge);
   EXPECT_EQ(7u, VNCBitmask_PopCount(r));
   Rect wide = {-100, 0, 2147483647, 16}; // the width does not fit: taken as 2147483647
   VNCBitmask_ClearRectangleR(r, &wide);
   EXPECT_EQ(3u, VNCBitmask_PopCount(r));
}

TEST(VncBitmaskTest, RegionsAndRotatedSetters)
{
   Mask m(128, 64, 16);
   miRegion region;
   Rect a = {0, 0, 20, 10};
   Rect b = {64, 40, 80, 64};
   miRegionInit(&region, &a, 0);
   miApplyRect(&region, &region, &b, miUnion);
   VNCBitmask_SetRegion(m, &region);
   EXPECT_EQ(2u + 2u, VNCBitmask_PopCount(m));
   miRegion back;
   miRegionInit(&back, nullptr, 0);
   VNCBitmask_CopyToRegion(m, &back);
   EXPECT_EQ(32u * 16u + 16u * 32u, miRegionArea(&back));
   miRegionUninit(&back);
   miRegionUninit(&region);

   Mask rot(64, 48, 16);
   VNCBitmask_RotateSetXYWH(rot, 16, 32, 16, 16, 1);
   EXPECT_TRUE(VNCBitmask_TestBlock(rot, 1, 1));
   EXPECT_EQ(1u, VNCBitmask_PopCount(rot));

   Mask band(128, 32, 16);
   VNCBitmask_SetBlock(m, 7, 3);
   VNCBitmask_UnionRowSubset(band, m, 32);
   EXPECT_TRUE(VNCBitmask_TestBlock(band, 4, 0));
   EXPECT_TRUE(VNCBitmask_TestBlock(band, 7, 1));
   EXPECT_TRUE(VNCBitmask_TestBlock(band, 4, 1));
   EXPECT_FALSE(VNCBitmask_TestBlock(band, 0, 0));
}

TEST(VncBitmaskTest, DebugDrawsTheRows)
{
   LogCapture log;
   Mask m(40, 20, 16);
   VNCBitmask_SetBlock(m, 1, 0);
   VNCBitmask_SetBlock(m, 2, 1);
   log.clear();
   VNCBitmask_Debug(m, "dirty");
   VNCBitmask_Debug(m, nullptr);
   std::string dashes(37, '-');
   EXPECT_EQ("\n[dirty]" + dashes + "\n[dirty].*.\n[dirty]..*\n\n" + "\n" + dashes +
                 "\n.*.\n..*\n\n",
             log.lines());
}

} // namespace
