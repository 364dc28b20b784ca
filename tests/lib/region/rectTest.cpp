// Rect and Point operations: the documented edge values, saturation at the 32-bit limits, and
// the set-like operations against pixel sets on a small grid.

#include "vncRect.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

namespace {

// The two limits are not symmetric: negating kMin does not fit in 32 bits, and a rectangle from
// kMin to kMax is wider than an int32_t can hold. Several cases below depend on this.
constexpr int32_t kMax = INT32_MAX;
constexpr int32_t kMin = INT32_MIN;

// Compares raw coordinates on purpose. Rect_IsEqual treats empty rectangles as equal whatever
// their coordinates, so it could not pin exact results such as the inverted {20, 20, 10, 10}.
bool same(const Rect &a, const Rect &b)
{
   return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string str(const Rect &r)
{
   return "{" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " +
          std::to_string(r.right) + ", " + std::to_string(r.bottom) + "}";
}

// A macro rather than a function, so that a failure is reported at the caller's line. A braced
// Rect contains commas and must be wrapped in parentheses to count as one argument. On failure the
// actual argument is evaluated a second time for the message, so it should have no side effects.
#define EXPECT_RECT(expected, actual) EXPECT_TRUE(same(expected, actual)) << str(actual)

TEST(RectTest, EqualityIgnoresCoordinatesOfEmptyRectangles)
{
   // In the first row one rectangle has zero width and the other has width -4, yet they count as
   // equal in value and in size. In the last row the width is 4294967295, beyond int32_t, and the
   // sizes must still compare equal.
   struct Case {
      Rect a, b;
      bool equal, sizeEqual;
   } cases[] = {
       {{0, 0, 0, 5}, {7, 7, 3, 3}, true, true},
       {{0, 0, 4, 4}, {0, 0, 4, 5}, false, false},
       {{0, 0, 4, 4}, {10, 10, 14, 14}, false, true},
       {{0, 0, 4, 4}, {0, 0, 4, 4}, true, true},
       {{0, 0, 4, 4}, {0, 0, 0, 4}, false, false},
       {{kMin, 0, kMax, 1}, {kMin, 5, kMax, 6}, false, true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.equal, Rect_IsEqual(&c.a, &c.b)) << str(c.a) << str(c.b);
      EXPECT_EQ(c.sizeEqual, Rect_IsSizeEqual(&c.a, &c.b)) << str(c.a) << str(c.b);
   }
}

TEST(RectTest, ClampedSetXYWHSaturatesAndReports)
{
   // A negative extent becomes 0 on its own axis only: width -3 gives right = left = 5, while
   // height 2 still gives bottom 7. 2147483000 + 1000 passes the limit and stops at kMax, with a
   // false result. kMin + kMax is exactly -1, which fits, so that row reports true.
   struct Case {
      int32_t x, y, w, h;
      Rect expected;
      bool ok;
   } cases[] = {
       {1, 2, 3, 4, {1, 2, 4, 6}, true},
       {5, 5, -3, 2, {5, 5, 5, 7}, false},
       {5, 5, 2, -1, {5, 5, 7, 5}, false},
       {2147483000, 0, 1000, 1, {2147483000, 0, kMax, 1}, false},
       {kMin, kMin, kMax, kMax, {kMin, kMin, -1, -1}, true},
   };
   for (const Case &c : cases) {
      Rect r;
      EXPECT_EQ(c.ok, Rect_ClampedSetXYWH(&r, c.x, c.y, c.w, c.h));
      // Checked for the false rows too: the output is written even when a value had to be clamped.
      EXPECT_RECT(c.expected, r);
   }
}

TEST(RectTest, TranslationSaturatesEachCoordinate)
{
   Rect r = {0, 0, 10, 10};
   Rect out;
   // Left becomes exactly kMax, which fits. Right would be kMax + 10 and is clamped to kMax, so
   // the moved rectangle collapses to zero width and the call returns false.
   Point far = {kMax, 0};
   EXPECT_FALSE(Rect_Translate(&out, &r, &far));
   EXPECT_RECT((Rect{kMax, 0, kMax, 10}), out);

   Point near = {-3, 4};
   EXPECT_TRUE(Rect_Translate(&out, &r, &near));
   EXPECT_RECT((Rect{-3, 4, 7, 14}), out);
   EXPECT_TRUE(Rect_TranslateInv(&out, &out, &near)); // in place
   EXPECT_RECT(r, out);

   // The negation of the smallest offset is itself: moving by -2147483648 again.
   Point minOffset = {kMin, 0};
   // The result is true here, unlike a saturated move: 0 and 10 moved by kMin both fit.
   EXPECT_TRUE(Rect_TranslateInv(&out, &r, &minOffset));
   EXPECT_RECT((Rect{kMin, 0, kMin + 10, 10}), out);
}

TEST(RectTest, IntersectionAdjacencyAndUnion)
{
   Rect a = {0, 0, 10, 10};
   Rect far = {20, 20, 30, 30};
   Rect out;
   EXPECT_FALSE(Rect_Intersect(&out, &a, &far));
   // Without overlap the output is still written, as the larger of the lefts and tops and the
   // smaller of the rights and bottoms: max(0, 20) = 20 and min(10, 30) = 10. Only the return
   // value tells that this inverted rectangle is empty.
   EXPECT_RECT((Rect{20, 20, 10, 10}), out);
   EXPECT_FALSE(Rect_Intersect(nullptr, &a, &far));

   // Right and bottom are exclusive, so a rectangle starting at x = 10 shares no pixel with a, yet
   // it is adjacent. Touching at the single corner (10, 10) is enough. A gap of one column, as in
   // apart below, is not adjacent.
   Rect edge = {10, 0, 20, 10};
   Rect corner = {10, 10, 20, 20};
   for (const Rect &b : {edge, corner}) {
      EXPECT_TRUE(Rect_Adjacent(&a, &b));
      EXPECT_FALSE(Rect_Intersect(nullptr, &a, &b));
   }
   Rect apart = {11, 0, 20, 10};
   EXPECT_FALSE(Rect_Adjacent(&a, &apart));

   // An input empty along one axis gives an empty intersection.
   Rect flat = {2, 5, 8, 5};
   EXPECT_FALSE(Rect_Intersect(&out, &a, &flat));

   // The first argument accumulates. With both inputs empty it takes the second's coordinates;
   // with one empty, the other is the result. The last union also shows that the result is a
   // bounding box: {0, 0, 30, 30} includes the gap between a and far.
   Rect acc = {3, 3, 3, 3};
   Rect emptyR = {5, 5, 5, 9};
   Rect_Union(&acc, &emptyR);
   EXPECT_RECT(emptyR, acc);
   Rect_Union(&acc, &a);
   EXPECT_RECT(a, acc);
   Rect_Union(&acc, &emptyR);
   EXPECT_RECT(a, acc);
   Rect_Union(&acc, &far);
   EXPECT_RECT((Rect{0, 0, 30, 30}), acc);

   Rect bb;
   // Unlike Rect_Union, the bounding box does not skip an empty input: flat has no height but
   // still supplies left 2 and top 5.
   Rect_BoundingBox(&bb, &flat, &far);
   EXPECT_RECT((Rect{2, 5, 30, 30}), bb);
}

// Set operations agree with pixel sets over a small grid.
TEST(RectTest, SetOperationsMatchPixelSets)
{
   std::mt19937 rng(7);
   std::uniform_int_distribution<int32_t> coord(-4, 12);
   auto in = [](const Rect &r, int32_t x, int32_t y) {
      return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
   };
   for (int iter = 0; iter < 2000; iter++) {
      // The four coordinates are drawn independently, so left may exceed right and top may exceed
      // bottom. Inverted rectangles are therefore part of the test.
      Rect a = {coord(rng), coord(rng), coord(rng), coord(rng)};
      Rect b = {coord(rng), coord(rng), coord(rng), coord(rng)};
      Rect isect;
      bool nonEmpty = Rect_Intersect(&isect, &a, &b);
      bool anyShared = false;
      bool containsAll = true;
      uint32_t area = 0;
      // Coordinates lie in -4 to 12, so the scan from -5 to 13 takes in each rectangle whole plus
      // a margin. That makes the counted area complete and tests points just outside the edges.
      for (int32_t y = -5; y < 14; y++) {
         for (int32_t x = -5; x < 14; x++) {
            bool both = in(a, x, y) && in(b, x, y);
            anyShared |= both;
            EXPECT_EQ(both, nonEmpty && in(isect, x, y));
            Point p = {x, y};
            EXPECT_EQ(in(a, x, y), Rect_ContainsPoint(&a, &p));
            // Adds 0 or 1 per pixel. A rectangle inverted on both axes counts 0 pixels, so
            // Rect_Area must not multiply the raw sides: -3 times -4 would give 12.
            area += in(a, x, y);
            if (in(b, x, y) && !in(a, x, y)) {
               containsAll = false;
            }
         }
      }
      EXPECT_EQ(anyShared, nonEmpty);
      EXPECT_EQ(area, Rect_Area(&a));
      // For an empty b containsAll stays true simply because no pixel contradicts it, so
      // containment is compared only when b has pixels.
      bool bEmpty = b.left >= b.right || b.top >= b.bottom;
      if (!bEmpty) {
         EXPECT_EQ(containsAll, Rect_ContainsRect(&a, &b)) << str(a) << str(b);
      }
   }
}

TEST(RectTest, AreaAndPointDistance)
{
   // 70000 * 70000 is 4900000000, more than a uint32_t holds, so the area saturates at 4294967295.
   Rect huge = {0, 0, 70000, 70000};
   EXPECT_EQ(4294967295u, Rect_Area(&huge));
   Rect wide = {kMin, 0, kMax, 1}; // width does not fit: taken as 2147483647
   EXPECT_EQ(2147483647u, Rect_Area(&wide));
   Rect emptyR = {5, 0, 5, 10};
   EXPECT_EQ(0u, Rect_Area(&emptyR));

   Rect r = {0, 0, 10, 10};
   // The distance is measured to the last pixel inside, not to the exclusive edge. (5, 5) is 4
   // away from column 9 and 5 from column 0, and the nearer one gives -4. For (12, 20) the axis
   // distances are 3 and 11, and the larger is taken, not the sum. From kMin the distance of
   // 2147483648 is clamped to kMax.
   struct Case {
      Point p;
      int32_t d;
   } cases[] = {{{9, 9}, 0}, {{5, 5}, -4},   {{-3, 5}, 3},
                {{0, 0}, 0}, {{12, 20}, 11}, {{kMin, 0}, kMax}};
   for (const Case &c : cases) {
      EXPECT_EQ(c.d, Rect_PointDistance(&r, &c.p)) << c.p.x << "," << c.p.y;
   }
}

TEST(RectTest, ApplyDiffMovesLikeTheReference)
{
   Rect a = {10, 10, 20, 20};
   Rect b = {0, 0, 5, 5};
   Rect c = {2, -1, 9, 5};
   Rect out;
   // Each edge of a moves by the difference between the same edges of c and b: left 10 + (2 - 0) =
   // 12, top 10 + (-1 - 0) = 9, right 20 + (9 - 5) = 24, bottom 20 + (5 - 5) = 20.
   EXPECT_TRUE(Rect_ApplyDiff(&out, &a, &b, &c));
   EXPECT_RECT((Rect{12, 9, 24, 20}), out);
   Rect big = {kMin, 0, kMax, 0};
   EXPECT_FALSE(Rect_ApplyDiff(&out, &a, &big, &b));
   // Edges are clamped one by one. Left would be 10 + 2147483648 and stops at kMax, while right is
   // 20 + (5 - 2147483647) = -2147483622, which fits. The result may thus be inverted when the
   // call returns false.
   EXPECT_RECT((Rect{kMax, 10, -2147483622, 25}), out);

   Point pa = {1, 1};
   Point pb = {0, 0};
   Point pc = {kMax, -5};
   Point po;
   EXPECT_FALSE(Rect_ApplyDiffToPoint(&po, &pa, &pb, &pc));
   EXPECT_EQ(kMax, po.x);
   EXPECT_EQ(-4, po.y);
}

TEST(RectTest, ApplyDiffExScalesByExtents)
{
   // Each difference c - b is multiplied by a's extent over b's before it is added to a. In the
   // second row -1 * 10 / 3 gives -3, where rounding down would give -4. In the last two rows left
   // is 0 + kMax, which fits, and 1 + kMax, which is clamped and reported as false.
   struct Case {
      Rect a, b, c, expected;
      bool ok;
   } cases[] = {
       // a twice as wide as b: horizontal differences double; heights equal: unscaled.
       {{0, 0, 20, 10}, {0, 0, 10, 10}, {1, 2, 12, 13}, {2, 2, 24, 13}, true},
       // Truncation toward zero of negative scaled differences.
       {{0, 0, 10, 10}, {0, 0, 3, 10}, {-1, 0, 3, 10}, {-3, 0, 10, 10}, true},
       // a without extent on an axis keeps its coordinates there.
       {{5, 0, 5, 10}, {0, 0, 3, 10}, {1, 1, 4, 11}, {5, 1, 5, 11}, true},
       // b without extent: unscaled.
       {{0, 0, 10, 10}, {0, 0, 0, 10}, {4, 0, 6, 10}, {4, 0, 16, 10}, true},
       {{0, 0, 10, 10}, {0, 0, 10, 10}, {kMax, 0, 10, 10}, {kMax, 0, 10, 10}, true},
       {{1, 0, 11, 10}, {0, 0, 10, 10}, {kMax, 0, 10, 10}, {kMax, 0, 11, 10}, false},
   };
   for (const Case &c : cases) {
      Rect out;
      EXPECT_EQ(c.ok, Rect_ApplyDiffEx(&out, &c.a, &c.b, &c.c)) << str(c.a);
      EXPECT_RECT(c.expected, out);
   }
}

TEST(RectTest, IntersectPairMapsIntoTheOtherSpace)
{
   // The intersection is in the space of a and b; the mapped rectangle is the same part of a,
   // scaled into m. In the second row x is halved and y doubled, so {10, 20, 30, 40} becomes {5,
   // 40, 15, 80}. In the third the origin of a is removed first: (150 - 100) * 10 / 100 = 5. An
   // empty m fails the call even though a and b overlap.
   struct Case {
      Rect a, b, m, isect, mapped;
      bool ok;
   } cases[] = {
       {{0, 0, 100, 100},
        {10, 20, 30, 40},
        {0, 0, 100, 100},
        {10, 20, 30, 40},
        {10, 20, 30, 40},
        true},
       {{0, 0, 100, 100},
        {10, 20, 30, 40},
        {0, 0, 50, 200},
        {10, 20, 30, 40},
        {5, 40, 15, 80},
        true},
       {{100, 100, 200, 200},
        {150, 150, 300, 300},
        {0, 0, 10, 10},
        {150, 150, 200, 200},
        {5, 5, 10, 10},
        true},
       {{0, 0, 10, 10}, {20, 20, 30, 30}, {0, 0, 10, 10}, {0, 0, 0, 0}, {0, 0, 0, 0}, false},
       {{0, 0, 10, 10}, {0, 0, 5, 5}, {3, 3, 3, 9}, {0, 0, 0, 0}, {0, 0, 0, 0}, false},
       // A one-pixel part keeps a pixel in a smaller image.
       {{0, 0, 100, 100}, {50, 0, 51, 100}, {0, 0, 1, 100}, {50, 0, 51, 100}, {0, 0, 1, 100}, true},
   };
   for (const Case &c : cases) {
      // Filled with 9s so that the failing rows prove both outputs are overwritten with zeros, not
      // left untouched.
      Rect isect = {9, 9, 9, 9};
      Rect mapped = {9, 9, 9, 9};
      EXPECT_EQ(c.ok, Rect_IntersectPair(&isect, &c.a, &c.b, &mapped, &c.m)) << str(c.b);
      EXPECT_RECT(c.isect, isect);
      EXPECT_RECT(c.mapped, mapped);
      // Both outputs are optional, and leaving them out must not change the answer.
      EXPECT_EQ(c.ok, Rect_IntersectPair(nullptr, &c.a, &c.b, nullptr, &c.m));
   }
}

TEST(RectTest, MapRectIsRelativeToTheFirstOrigin)
{
   Rect a = {100, 200, 300, 400};
   Rect b = {150, 150, 400, 250};
   Rect out;
   Rect isect;
   EXPECT_TRUE(Rect_MapRect(&a, &b, &out, &isect));
   EXPECT_RECT((Rect{150, 200, 300, 250}), isect);
   // The intersection minus the origin of a: 150 - 100 = 50, 200 - 200 = 0, 300 - 100 = 200 and
   // 250 - 200 = 50.
   EXPECT_RECT((Rect{50, 0, 200, 50}), out);
   Rect far = {0, 0, 10, 10};
   EXPECT_FALSE(Rect_MapRect(&a, &far, &out, &isect));
   EXPECT_RECT((Rect{0, 0, 0, 0}), out);
   // On failure only the mapped rectangle is zeroed. The intersection keeps its inverted
   // coordinates, unlike with Rect_IntersectPair, which zeroes both.
   EXPECT_RECT((Rect{100, 200, 10, 10}), isect);
}

TEST(RectTest, ScalePointRoundsDownAndSnapsTheLastPixel)
{
   // Going from 3 to 10 pixels, the last source pixel lands on 2 * 10 / 3 = 6, so enlarging alone
   // never reaches 9. Snapping sends it there, for each axis separately: (1, 2) gives (3, 9). In
   // the last row x stays 7 and is not even shifted by the origin of from, while y scales to 25.
   struct Case {
      Rect from, to;
      Point p;
      bool snap;
      Point expected;
   } cases[] = {
       {{0, 0, 100, 100}, {0, 0, 50, 50}, {99, 99}, false, {49, 49}},
       {{0, 0, 3, 3}, {0, 0, 10, 10}, {2, 2}, false, {6, 6}},
       {{0, 0, 3, 3}, {0, 0, 10, 10}, {2, 2}, true, {9, 9}},
       {{0, 0, 3, 3}, {0, 0, 10, 10}, {1, 2}, true, {3, 9}},
       // Outside the rectangle to the left: rounded toward minus infinity.
       {{0, 0, 4, 4}, {0, 0, 2, 2}, {-1, -3}, false, {-1, -2}},
       {{10, 10, 20, 20}, {100, 0, 120, 40}, {15, 10}, false, {110, 0}},
       // No extent in from: unscaled.
       {{5, 0, 5, 10}, {0, 0, 50, 50}, {7, 5}, false, {7, 25}},
   };
   for (const Case &c : cases) {
      Point out;
      Rect_ScalePoint(&c.from, &c.to, &c.p, &out, c.snap);
      EXPECT_EQ(c.expected.x, out.x) << c.p.x;
      EXPECT_EQ(c.expected.y, out.y) << c.p.y;
   }
}

TEST(RectTest, ScaleRectCoversAndGrows)
{
   // Left and top round down, right and bottom round up. At 1920 to 1280, pixel 1 covers 0.67 to
   // 1.33, hence 0 to 2. Growing then adds a margin on every side, 2 pixels at the threefold scale
   // and 1 in the downscaling row, and it is not clipped to the target: -1 is a valid result.
   struct Case {
      Rect from, to, r;
      bool grow;
      Rect expected;
   } cases[] = {
       {{0, 0, 100, 100}, {0, 0, 300, 300}, {10, 10, 11, 11}, false, {30, 30, 33, 33}},
       {{0, 0, 100, 100}, {0, 0, 300, 300}, {10, 10, 11, 11}, true, {28, 28, 35, 35}},
       // Downscaling rounds outward.
       {{0, 0, 1920, 1080}, {0, 0, 1280, 720}, {1, 1, 2, 2}, false, {0, 0, 2, 2}},
       {{0, 0, 1920, 1080}, {0, 0, 1280, 720}, {1, 1, 2, 2}, true, {-1, -1, 3, 3}},
       // Equal extents: translation, grow ignored.
       {{10, 10, 20, 20}, {0, 5, 10, 15}, {12, 12, 14, 18}, true, {2, 7, 4, 13}},
       // Far edge left of from: ceiling of a negative quotient.
       {{0, 0, 4, 4}, {0, 0, 6, 6}, {-3, -3, -1, -1}, false, {-5, -5, -1, -1}},
       // No extent in from on the vertical axis: that axis is left unscaled.
       {{0, 0, 10, 0}, {0, 0, 20, 20}, {1, 2, 3, 4}, false, {2, 2, 6, 4}},
   };
   for (const Case &c : cases) {
      Rect out;
      Rect_ScaleRect(&c.from, &c.to, &c.r, &out, c.grow);
      EXPECT_RECT(c.expected, out);
   }
}

// Scaled rectangles cover every target pixel whose source pixel lies in the rectangle.
TEST(RectTest, ScaleRectCoversScaledPoints)
{
   std::mt19937 rng(11);
   std::uniform_int_distribution<int32_t> ext(1, 40);
   std::uniform_int_distribution<int32_t> pos(0, 39);
   for (int iter = 0; iter < 500; iter++) {
      Rect from = {0, 0, ext(rng), ext(rng)};
      // The target origin is not zero, so a missing translation would show.
      Rect to = {3, 4, 3 + ext(rng), 4 + ext(rng)};
      Rect r = {pos(rng) % from.right, pos(rng) % from.bottom, 0, 0};
      // Keeps r non-empty and inside from. With from.right = 10 and left = 7 the width is 1 to 3,
      // so right is at most 10.
      r.right = r.left + 1 + pos(rng) % (from.right - r.left);
      r.bottom = r.top + 1 + pos(rng) % (from.bottom - r.top);
      Rect out;
      Rect_ScaleRect(&from, &to, &r, &out, false);
      for (int32_t y = r.top; y < r.bottom; y++) {
         for (int32_t x = r.left; x < r.right; x++) {
            Point p = {x, y};
            Point q;
            Rect_ScalePoint(&from, &to, &p, &q, false);
            // Holds because points round down while the far edge rounds up. Scaling 3 to 10, pixel
            // 2 maps to 6, and the rectangle from 2 to 3 maps to 6 up to 10.
            ASSERT_TRUE(Rect_ContainsPoint(&out, &q)) << str(from) << str(to) << str(r);
         }
      }
   }
}

} // namespace
