// Banded regions against a pixel-set model on random boxes, the canonical banded form, and the
// documented edge cases.

#include "miRegion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// The window holds the random boxes, which lie within 0 to 64, with a margin on each side so that
// queries just outside are tested too. Its side is 74.
constexpr int32_t kLo = -4;
constexpr int32_t kHi = 70;
constexpr int32_t kSide = kHi - kLo;

// The pixels of a region inside [kLo, kHi)².
struct Pixels {
   // Row by row from the window's top-left corner: pixel (0, 0) is bit 4 * 74 + 4 = 300.
   std::vector<bool> bits = std::vector<bool>(kSide * kSide);

   bool at(int32_t x, int32_t y) const
   {
      // Pixels outside the window read as unset, which lets the translation and span tests probe
      // shifted coordinates without clipping them first.
      if (x < kLo || x >= kHi || y < kLo || y >= kHi) {
         return false;
      }
      return bits[(y - kLo) * kSide + (x - kLo)];
   }
   void set(int32_t x, int32_t y, bool v = true)
   {
      // Pixels outside the window are dropped, so a model only describes what falls inside it.
      if (x >= kLo && x < kHi && y >= kLo && y < kHi) {
         bits[(y - kLo) * kSide + (x - kLo)] = v;
      }
   }
   void addRect(const Rect &r)
   {
      // Right and bottom are exclusive. A box whose right is not beyond its left, or whose bottom
      // is not below its top, adds nothing.
      for (int32_t y = r.top; y < r.bottom; y++) {
         for (int32_t x = r.left; x < r.right; x++) {
            set(x, y);
         }
      }
   }
   uint32_t count() const
   {
      return static_cast<uint32_t>(std::count(bits.begin(), bits.end(), true));
   }
   bool operator==(const Pixels &o) const { return bits == o.bits; }
};

// Flattens a region to its pixels. Box order, splitting and overlap vanish here, which is why the
// tests check miValidRegion or the area as well.
Pixels pixelsOf(const miRegion *r)
{
   Pixels p;
   int32_t n = miRegionNumRects(r);
   const Rect *b = miRegionBoxes(r);
   for (int32_t i = 0; i < n; i++) {
      p.addRect(b[i]);
   }
   return p;
}

// Applies a boolean function to each pair of pixels, giving the expected result of a region
// operation.
template <typename F> Pixels combine(const Pixels &a, const Pixels &b, F f)
{
   Pixels out;
   for (size_t i = 0; i < out.bits.size(); i++) {
      out.bits[i] = f(a.bits[i], b.bits[i]);
   }
   return out;
}

// A region owned by a test, initialised empty.
struct Region {
   miRegion r;
   Region() { miRegionInit(&r, nullptr, 0); }
   explicit Region(Rect box) { miRegionInit(&r, &box, 0); }
   // A copy would hold the same data pointer, and both destructors would then uninitialise it.
   Region(const Region &) = delete;
   Region &operator=(const Region &) = delete;
   ~Region() { miRegionUninit(&r); }
   // Makes &a yield the inner miRegion pointer, so a Region can be passed straight to the library
   // calls.
   miRegion *operator&() { return &r; }
};

Rect randomBox(std::mt19937 &rng)
{
   // The mt19937 sequence is fixed by the standard but the distribution's mapping is not, so a
   // seed may give other boxes with another standard library.
   std::uniform_int_distribution<int32_t> c(0, 48);
   int32_t x0 = c(rng);
   int32_t y0 = c(rng);
   // Sizes run from 0 to 16, so empty boxes occur too, and the far edge is at most 48 + 16 = 64.
   int32_t w = c(rng) % 17;
   int32_t h = c(rng) % 17;
   return Rect{x0, y0, x0 + w, y0 + h};
}

// A random region of up to n boxes, built by union, and its model.
Pixels randomRegion(std::mt19937 &rng, miRegion *r, int n)
{
   // The model starts empty, so the region passed in has to be empty as well.
   Pixels p;
   int count = static_cast<int>(rng() % (n + 1));
   for (int i = 0; i < count; i++) {
      Rect box = randomBox(rng);
      // The model takes the box before the union, because miApplyRect may overwrite an empty
      // rectangle, as ApplyRectWithEmptyRectangle shows.
      p.addRect(box);
      EXPECT_TRUE(miApplyRect(r, r, &box, miUnion));
   }
   return p;
}

std::vector<Rect> boxesOf(const miRegion *r)
{
   const Rect *b = miRegionBoxes(r);
   return std::vector<Rect>(b, b + miRegionNumRects(r));
}

bool sameBoxes(const std::vector<Rect> &a, const std::vector<Rect> &b)
{
   // The sizes are compared first because std::equal with three iterators would otherwise read
   // past a shorter second list. Order counts, so this also checks how the boxes are banded.
   return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto &x, auto &y) {
             return x.left == y.left && x.top == y.top && x.right == y.right &&
                    x.bottom == y.bottom;
          });
}

// Equal regions; empty ones keep the corner of their old extents, which is not compared.
bool sameRegion(const miRegion *a, const miRegion *b)
{
   if (!miRegionNotEmpty(a) || !miRegionNotEmpty(b)) {
      return miRegionNotEmpty(a) == miRegionNotEmpty(b);
   }
   return miRegionsEqual(a, b);
}

TEST(MiRegionTest, DocumentedShapes)
{
   // Boxes that touch side by side merge, as do stacked bands with the same horizontal spans.
   // Cutting out a hole leaves three bands, the middle one with two boxes; two boxes overlapping
   // at a corner also give three, split at y = 5 and y = 10.
   struct Case {
      Rect a, b;
      miRegionOp op;
      std::vector<Rect> boxes;
   } cases[] = {
       {{0, 0, 10, 10}, {10, 0, 20, 10}, miUnion, {{0, 0, 20, 10}}},
       {{0, 0, 10, 10}, {0, 10, 10, 20}, miUnion, {{0, 0, 10, 20}}},
       {{0, 0, 10, 10},
        {2, 2, 8, 8},
        miSubtract,
        {{0, 0, 10, 2}, {0, 2, 2, 8}, {8, 2, 10, 8}, {0, 8, 10, 10}}},
       {{0, 0, 10, 10}, {5, 5, 15, 15}, miIntersect, {{5, 5, 10, 10}}},
       {{0, 0, 10, 10}, {5, 5, 15, 15}, miUnion, {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}},
   };
   for (const Case &c : cases) {
      Region a(c.a);
      Region out;
      // miApplyRect takes a rectangle it can modify, so the constant case is copied.
      Rect b = c.b;
      ASSERT_TRUE(miApplyRect(&out, &a, &b, c.op));
      EXPECT_TRUE(sameBoxes(c.boxes, boxesOf(&out)));
      EXPECT_TRUE(miValidRegion(&out));
      if (c.boxes.size() == 1) {
         EXPECT_EQ(nullptr, out.r.data); // a single box lives in extents
      }
   }
}

TEST(MiRegionTest, FrameQueries)
{
   Region frame({0, 0, 10, 10});
   Rect hole = {2, 2, 8, 8};
   ASSERT_TRUE(miApplyRect(&frame, &frame, &hole, miSubtract));
   // 100 pixels less the 6 x 6 hole leaves 64. The widest band is the middle one, with a box on
   // either side of the hole.
   EXPECT_EQ(64u, miRegionArea(&frame));
   EXPECT_EQ(2, miFindMaxBand(&frame));
   // {0, 0, 2, 10} is inside although it crosses three bands, so coverage has to be followed from
   // band to band. {-1, 0, 2, 10} sticks out by one column and is partial, and the zero-width
   // rectangle counts as outside.
   struct Case {
      Rect r;
      int expected;
   } cases[] = {
       {{3, 3, 5, 5}, MI_RECT_OUT},    {{0, 0, 10, 2}, MI_RECT_IN},   {{0, 0, 5, 5}, MI_RECT_PART},
       {{0, 0, 2, 10}, MI_RECT_IN},    {{20, 0, 30, 5}, MI_RECT_OUT}, {{0, 0, 0, 5}, MI_RECT_OUT},
       {{-1, 0, 2, 10}, MI_RECT_PART}, {{8, 2, 10, 8}, MI_RECT_IN},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, miRectIn(&frame, &c.r))
          << c.r.left << "," << c.r.top << "," << c.r.right << "," << c.r.bottom;
   }
   Rect box;
   // Point (9, 5) is right of the hole, in box {8, 2, 10, 8}, so the box handed back starts at 8.
   EXPECT_TRUE(miPointInRegion(&frame, 9, 5, &box));
   EXPECT_EQ(8, box.left);
   EXPECT_FALSE(miPointInRegion(&frame, 5, 5, &box));
}

TEST(MiRegionTest, ApplyRectWithEmptyRectangle)
{
   Region src({1, 2, 30, 40});
   Region dst;
   // Its right edge, 3, is left of its left edge, 5, so it is empty. The union then gives back the
   // source, and the call zeroes the caller's rectangle, as the last checks show.
   Rect emptyR = {5, 5, 3, 9};
   ASSERT_TRUE(miApplyRect(&dst, &src, &emptyR, miUnion));
   EXPECT_TRUE(miRegionsEqual(&dst, &src));
   EXPECT_EQ(0, emptyR.left);
   EXPECT_EQ(0, emptyR.right);
   EXPECT_EQ(0, emptyR.bottom);
}

TEST(MiRegionTest, TranslateClipsToTheBoundary)
{
   // The limit is 268435455, or 2^28 - 1. A shift of 268435450 puts the right edge at 268435460,
   // which is cut back to the limit, while the left edge is still below it. The next shift moves
   // the left edge past the limit and nothing remains.
   struct Case {
      int32_t dx;
      bool empty;
      int32_t right;
   } cases[] = {{268435450, false, 268435455}, {268435460, true, 0}, {-5, false, 5}};
   for (const Case &c : cases) {
      Region r({0, 0, 10, 10});
      miTranslateRegion(&r, c.dx, 0);
      EXPECT_EQ(c.empty, !miRegionNotEmpty(&r)) << c.dx;
      // An empty result has no meaningful right edge, so that case's 0 is not compared.
      if (!c.empty) {
         EXPECT_EQ(c.right, r.r.extents.right);
      }
   }
}

TEST(MiRegionTest, RectsToRegionWithAndWithoutBandedOrder)
{
   // These hold x, y, width and height, not edges. {0, 5, 4, 5} covers x 0 to 4 and y 5 to 10, so
   // the area is 50 + 20 = 70.
   miRectangle banded[] = {{0, 0, 10, 5}, {0, 5, 4, 5}};
   miRectangle swapped[] = {{0, 5, 4, 5}, {0, 0, 10, 5}};
   // The flag is the caller's statement that the list is already in banded order, so only the
   // first array may carry it.
   miRegion *a = miRectsToRegion(2, banded, MI_RECTS_YXBANDED);
   miRegion *b = miRectsToRegion(2, swapped, 0);
   EXPECT_TRUE(miRegionsEqual(a, b));
   EXPECT_TRUE(miValidRegion(a));
   EXPECT_EQ(70u, miRegionArea(b));
   miRegionDestroy(a);
   miRegionDestroy(b);

   // Clipping to the bounds, one rectangle, none, and all clipped away.
   miRectangle one[] = {{-10, -10, 100, 100}};
   // The rectangle spans -10 to 90 and is cut to 0 to 50; being a single box, it needs no data
   // block.
   miRegion *c = miRectsToRegionByBoundary(1, one, 0, 0, 50);
   EXPECT_EQ(nullptr, c->data);
   EXPECT_EQ(50, c->extents.right);
   EXPECT_EQ(0, c->extents.left);
   miRegionDestroy(c);
   // A count of zero still returns a region, which has to be destroyed like the others.
   miRegion *d = miRectsToRegion(0, one, 0);
   EXPECT_FALSE(miRegionNotEmpty(d));
   miRegionDestroy(d);
   miRectangle outside[] = {{100, 100, 5, 5}, {200, 0, 5, 5}};
   miRegion *e = miRectsToRegionByBoundary(2, outside, 0, 0, 50);
   EXPECT_FALSE(miRegionNotEmpty(e));
   EXPECT_TRUE(miValidRegion(e));
   miRegionDestroy(e);
   // Width that would overflow x + width clamps at hi.
   miRectangle edge[] = {{2147483600, 0, 65535, 1}, {0, 0, 1, 1}};
   // 2147483600 + 65535 does not fit in 32 signed bits. Clamped at 2147483647, the box is 47 wide.
   miRegion *f = miRectsToRegionByBoundary(2, edge, 0, 0, 2147483647);
   EXPECT_EQ(2147483647, f->extents.right);
   EXPECT_TRUE(miValidRegion(f));
   miRegionDestroy(f);
}

TEST(MiRegionTest, BrokenOperandsBreakTheResult)
{
   // Marked broken by pointing at the shared miBrokenData record. It is a plain miRegion, so no
   // destructor runs on it.
   miRegion broken = {{0, 0, 0, 0}, &miBrokenData};
   miRegionOp ops[] = {miUnion, miIntersect, miSubtract};
   for (miRegionOp op : ops) {
      Region good({0, 0, 10, 10});
      // The outputs start with a valid box, so a call that fails without touching its output would
      // be noticed.
      Region out({1, 1, 2, 2});
      EXPECT_FALSE(op(&out, &broken, &good));
      EXPECT_TRUE(miRegionBroken(&out));
      Region out2({1, 1, 2, 2});
      EXPECT_FALSE(op(&out2, &good, &broken));
      EXPECT_TRUE(miRegionBroken(&out2));
   }
   Region inv;
   Rect box = {0, 0, 5, 5};
   EXPECT_FALSE(miInverse(&inv, &broken, &box));
   EXPECT_TRUE(miRegionBroken(&inv));
   Region appended;
   EXPECT_FALSE(miRegionAppend(&appended, &broken));
   EXPECT_TRUE(miRegionBroken(&appended));
   // A copy from a good region mends it.
   Region good({0, 0, 3, 3});
   EXPECT_TRUE(miRegionCopy(&appended, &good));
   EXPECT_FALSE(miRegionBroken(&appended));
   // The shared broken record is never freed.
   miRegionDestroy(&miBrokenRegion);
   EXPECT_TRUE(miRegionBroken(&miBrokenRegion));
}

// The parameter is a seed. The tests of this suite add 0, 100, 200 or 300 to it, so they do not
// share random sequences.
class MiRegionRandomTest : public ::testing::TestWithParam<int> {};

TEST_P(MiRegionRandomTest, SetOperationsMatchPixelSets)
{
   std::mt19937 rng(GetParam());
   for (int iter = 0; iter < 150; iter++) {
      Region a;
      Region b;
      Pixels pa = randomRegion(rng, &a, 8);
      Pixels pb = randomRegion(rng, &b, 8);
      ASSERT_TRUE(miValidRegion(&a));
      ASSERT_EQ(pa, pixelsOf(&a));
      // The area would exceed the pixel count if any boxes overlapped, which the pixel comparison
      // alone cannot show.
      EXPECT_EQ(pa.count(), miRegionArea(&a));

      // Pairs each region operation with its per-pixel rule; lambdas without captures convert to
      // plain function pointers.
      struct Op {
         miRegionOp fn;
         bool (*model)(bool, bool);
      } ops[] = {
          {miUnion, [](bool x, bool y) { return x || y; }},
          {miIntersect, [](bool x, bool y) { return x && y; }},
          {miSubtract, [](bool x, bool y) { return x && !y; }},
      };
      for (const Op &op : ops) {
         Pixels expected = combine(pa, pb, op.model);
         Region out;
         ASSERT_TRUE(op.fn(&out, &a, &b));
         EXPECT_TRUE(miValidRegion(&out));
         EXPECT_EQ(expected, pixelsOf(&out));
         // The result may be either operand.
         Region a2;
         // The aliased calls overwrite an operand, so they work on copies and leave a and b intact
         // for the next operation.
         Region b2;
         miRegionCopy(&a2, &a);
         miRegionCopy(&b2, &b);
         ASSERT_TRUE(op.fn(&a2, &a2, &b));
         ASSERT_TRUE(op.fn(&b2, &a, &b2));
         // sameRegion is used because an empty result may keep different leftover extents
         // depending on which operand was overwritten.
         EXPECT_TRUE(sameRegion(&out, &a2));
         EXPECT_TRUE(sameRegion(&out, &b2));
         // An operation of a region with itself.
         Region self;
         // Union and intersection with itself give the region back; subtraction gives an empty
         // one.
         ASSERT_TRUE(op.fn(&self, &a, &a));
         EXPECT_EQ(combine(pa, pa, op.model), pixelsOf(&self));
      }

      Rect box = randomBox(rng);
      Region inv;
      ASSERT_TRUE(miInverse(&inv, &a, &box));
      Pixels pbox;
      pbox.addRect(box);
      // The inverse is taken within the box: the box's pixels that are not in the region.
      EXPECT_EQ(combine(pbox, pa, [](bool x, bool y) { return x && !y; }), pixelsOf(&inv));
      EXPECT_TRUE(miValidRegion(&inv)) << box.left << "," << box.top << "," << box.right << ","
                                       << box.bottom << " n=" << miRegionNumRects(&inv);

      // Union built in the other order gives the same canonical boxes.
      Region ab;
      Region ba;
      miUnion(&ab, &a, &b);
      miUnion(&ba, &b, &a);
      EXPECT_TRUE(miRegionsEqual(&ab, &ba));
   }
}

TEST_P(MiRegionRandomTest, QueriesMatchPixelSets)
{
   std::mt19937 rng(GetParam() + 100);
   for (int iter = 0; iter < 150; iter++) {
      Region a;
      Pixels pa = randomRegion(rng, &a, 10);
      for (int k = 0; k < 20; k++) {
         Rect r = randomBox(rng);
         int inside = 0;
         int total = 0;
         for (int32_t y = r.top; y < r.bottom; y++) {
            for (int32_t x = r.left; x < r.right; x++) {
               inside += pa.at(x, y);
               total++;
            }
         }
         // The test for zero comes first on purpose. An empty box has inside and total both 0 and
         // must be reported as outside, not as fully contained.
         int expected = inside == 0 ? MI_RECT_OUT : inside == total ? MI_RECT_IN : MI_RECT_PART;
         ASSERT_EQ(expected, miRectIn(&a, &r));
      }
      // Steps of 3 and 2 sample the window, including the margin that no random box reaches.
      for (int32_t y = kLo; y < kHi; y += 3) {
         for (int32_t x = kLo; x < kHi; x += 2) {
            Rect box;
            bool in = miPointInRegion(&a, x, y, &box);
            ASSERT_EQ(pa.at(x, y), in);
            // The box is only examined after a hit, when it must contain the point.
            if (in) {
               Point p = {x, y};
               EXPECT_TRUE(Rect_ContainsPoint(&box, &p));
            }
         }
      }
   }
}

TEST_P(MiRegionRandomTest, UnorderedListsValidateToTheUnion)
{
   std::mt19937 rng(GetParam() + 200);
   for (int iter = 0; iter < 100; iter++) {
      int n = 2 + static_cast<int>(rng() % 30);
      std::vector<miRectangle> rects;
      Pixels expected;
      Region byUnion;
      for (int i = 0; i < n; i++) {
         Rect b = randomBox(rng);
         // The sizes are at most 16, so narrowing them to 16 bits loses nothing. Zero-sized
         // rectangles go into the list as well.
         rects.push_back({b.left, b.top, static_cast<uint16_t>(b.right - b.left),
                          static_cast<uint16_t>(b.bottom - b.top)});
         expected.addRect(b);
         // Building the same union one box at a time gives a second reference, which must match
         // box for box and not just by pixels.
         miApplyRect(&byUnion, &byUnion, &b, miUnion);
      }
      miRegion *r = miRectsToRegion(n, rects.data(), 0);
      EXPECT_TRUE(miValidRegion(r));
      EXPECT_EQ(expected, pixelsOf(r));
      EXPECT_TRUE(miRegionsEqual(r, &byUnion));

      // The boxes of a valid region taken as banded input rebuild it.
      std::vector<miRectangle> banded;
      for (const Rect &b : boxesOf(r)) {
         banded.push_back({b.left, b.top, static_cast<uint16_t>(b.right - b.left),
                           static_cast<uint16_t>(b.bottom - b.top)});
      }
      // Only lists of two or more are rebuilt here; RectsToRegionWithAndWithoutBandedOrder covers
      // counts of one and zero.
      if (banded.size() > 1) {
         miRegion *again =
             miRectsToRegion(static_cast<int32_t>(banded.size()), banded.data(), MI_RECTS_YXBANDED);
         EXPECT_TRUE(miRegionsEqual(r, again));
         miRegionDestroy(again);
      }

      // Appending regions in any order and validating gives the union.
      Region appended;
      Region a;
      Region b;
      Pixels pa = randomRegion(rng, &a, 6);
      Pixels pb = randomRegion(rng, &b, 6);
      ASSERT_TRUE(miRegionAppend(&appended, r));
      ASSERT_TRUE(miRegionAppend(&appended, &a));
      ASSERT_TRUE(miRegionAppend(&appended, &b));
      bool overlap;
      // Appending only collects boxes, so they may overlap or be out of order. Validation has to
      // run before the region is checked or read as a banded one.
      ASSERT_TRUE(miRegionValidate(&appended, &overlap));
      EXPECT_TRUE(miValidRegion(&appended));
      Pixels all = combine(combine(expected, pa, [](bool x, bool y) { return x || y; }), pb,
                           [](bool x, bool y) { return x || y; });
      EXPECT_EQ(all, pixelsOf(&appended));
      // Destroyed only now, because the append above still reads it.
      miRegionDestroy(r);
   }
}

TEST_P(MiRegionRandomTest, TranslationAndSpanClipping)
{
   std::mt19937 rng(GetParam() + 300);
   for (int iter = 0; iter < 100; iter++) {
      Region a;
      Pixels pa = randomRegion(rng, &a, 8);
      // Shifts run from -10 to 10. The cast comes before the subtraction, which would otherwise
      // wrap around in unsigned arithmetic.
      int32_t dx = static_cast<int32_t>(rng() % 21) - 10;
      int32_t dy = static_cast<int32_t>(rng() % 21) - 10;
      Region moved;
      miRegionCopy(&moved, &a);
      miTranslateRegionByBoundary(&moved, dx, dy, 0, 40);
      Pixels expected;
      for (int32_t y = 0; y < 40; y++) {
         for (int32_t x = 0; x < 40; x++) {
            // The pixel now at (x, y) came from (x - dx, y - dy). Clipping to 0 to 40 applies to
            // both axes, so the model fills only that square.
            expected.set(x, y, pa.at(x - dx, y - dy));
         }
      }
      EXPECT_EQ(expected, pixelsOf(&moved));

      int count = 1 + static_cast<int>(rng() % 20);
      std::vector<Point> points(count);
      std::vector<int32_t> widths(count);
      for (int i = 0; i < count; i++) {
         // Spans start between -5 and 54 and are up to 29 long, so some begin before the region,
         // run past it or have zero length.
         points[i] = {static_cast<int32_t>(rng() % 60) - 5, static_cast<int32_t>(rng() % 60) - 5};
         widths[i] = static_cast<int32_t>(rng() % 30);
      }
      Pixels spanModel;
      for (int i = 0; i < count; i++) {
         for (int32_t x = points[i].x; x < points[i].x + widths[i]; x++) {
            // Where spans overlap, a later one cannot erase an earlier one's pixel, since both
            // take the value from the same pixel of the region.
            spanModel.set(x, points[i].y, pa.at(x, points[i].y));
         }
      }
      // A span lies on one row and so within one band, which means it can be split into at most as
      // many pieces as the widest band has boxes. The minimum of 1 keeps the arrays non-empty for
      // an empty region.
      int32_t room = count * std::max(1, miFindMaxBand(&a));
      std::vector<Point> outPoints(room);
      std::vector<int32_t> outWidths(room);
      int32_t n = miClipSpans(&a, points.data(), widths.data(), count, outPoints.data(),
                              outWidths.data(), false);
      // Checked before the loop, which would otherwise index past the arrays.
      ASSERT_LE(n, room);
      Pixels clipped;
      for (int32_t i = 0; i < n; i++) {
         ASSERT_GT(outWidths[i], 0);
         for (int32_t x = outPoints[i].x; x < outPoints[i].x + outWidths[i]; x++) {
            ASSERT_TRUE(pa.at(x, outPoints[i].y));
            clipped.set(x, outPoints[i].y);
         }
      }
      // Compared as pixel sets, so the order of the output spans does not matter.
      EXPECT_EQ(spanModel, clipped);
   }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MiRegionRandomTest, ::testing::Values(1, 2, 3));

// The context must point to an int32_t holding the least accepted width; a box of exactly that
// width is accepted.
bool wideBox(const Rect *box, void *context)
{
   return box->right - box->left >= *static_cast<int32_t *>(context);
}

TEST(MiRegionTest, MatchKeepsTheBoxesThePredicateAccepts)
{
   Region a;
   // The widths are 20, 3 and 20, and the last two boxes share a band, so the match has to drop
   // one box from a band and keep its neighbour.
   Rect boxes[] = {{0, 0, 20, 5}, {0, 10, 3, 15}, {10, 10, 30, 15}};
   for (Rect b : boxes) {
      miApplyRect(&a, &a, &b, miUnion);
   }
   // Starts with an unrelated box, which must be gone after the match.
   Region out({100, 100, 200, 200});
   int32_t minWidth = 10;
   EXPECT_TRUE(miRegionMatch(&out, &a, wideBox, &minWidth));
   // Each surviving box covers 20 * 5 = 100 pixels.
   EXPECT_EQ(100u + 100u, miRegionArea(&out));
   // The predicate reads the threshold through the pointer, so changing the variable is enough.
   // With no box 100 wide the call returns false and empties the output.
   minWidth = 100;
   EXPECT_FALSE(miRegionMatch(&out, &a, wideBox, &minWidth));
   EXPECT_FALSE(miRegionNotEmpty(&out));
}

TEST(MiRegionTest, CreateCopyAndReset)
{
   // Asking for room for ten boxes allocates a data block even though the region is empty.
   miRegion *r = miRegionCreate(nullptr, 10);
   ASSERT_NE(nullptr, r->data);
   EXPECT_EQ(10, r->data->size);
   EXPECT_TRUE(miIsRegionVoid(r));
   Rect box = {1, 1, 5, 5};
   miRegionReset(r, &box);
   EXPECT_EQ(nullptr, r->data);
   EXPECT_FALSE(miIsRegionVoid(r));
   miRegion *big = miRegionCreate(nullptr, 0);
   for (int i = 0; i < 40; i++) {
      // Single pixels, each three columns and two rows on from the last. The blank row between
      // them prevents merging, so 40 boxes remain and the list has to grow from no reserved room.
      Rect b = {i * 3, i * 2, i * 3 + 1, i * 2 + 1};
      miApplyRect(big, big, &b, miUnion);
   }
   EXPECT_EQ(40, miRegionNumRects(big));
   // The target holds a single box with no data block at this point, so the copy has to provide
   // storage for 40.
   ASSERT_TRUE(miRegionCopy(r, big));
   EXPECT_TRUE(miRegionsEqual(r, big));
   miRegion fresh = {{0, 0, 0, 0}, nullptr};
   EXPECT_TRUE(miRegionDataCopy(&fresh, big));
   EXPECT_EQ(40, fresh.data->numRects);
   // This miRegion is a plain local without the Region wrapper, so its copied data has to be
   // released by hand.
   miRegionUninit(&fresh);
   miRegionEmpty(r);
   EXPECT_FALSE(miRegionNotEmpty(r));
   EXPECT_TRUE(miValidRegion(r));
   miRegionDestroy(r);
   miRegionDestroy(big);
}

} // namespace
