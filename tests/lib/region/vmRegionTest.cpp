// Rectangle-list regions against a pixel-set model (disjoint, non-empty rectangles after every
// operation), the lossy snapping, clipping and collapse, and the rectangle queue's merging and
// bitmask walks.

#include "vmRegion.h"
#include "vncRectQueue.h"

#include "logCapture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kSide = 96;   // the model's grid
// Random rectangles start at 63 at most and are up to 23 long, so they end by 86 and fit the
// 96-pixel grid. Larger values here could push pixels off the grid, where the model drops them.
constexpr int32_t kSpread = 64; // where random rectangles start

struct Pixels {
   std::vector<bool> bits = std::vector<bool>(kSide * kSide);
   // Any coordinate may be asked for; outside the grid the answer is false.
   bool at(int32_t x, int32_t y) const
   {
      return x >= 0 && y >= 0 && x < kSide && y < kSide && bits[y * kSide + x];
   }
   // Clamps to the grid, and the loops do nothing for an empty or inverted rectangle, so unions of
   // such rectangles need no special case in the tests.
   void fill(const Rect &r, bool v)
   {
      for (int32_t y = std::max(r.top, 0); y < std::min(r.bottom, kSide); y++) {
         for (int32_t x = std::max(r.left, 0); x < std::min(r.right, kSide); x++) {
            bits[y * kSide + x] = v;
         }
      }
   }
   bool operator==(const Pixels &o) const { return bits == o.bits; }
};

// Ties VMRegion_Create and VMRegion_Destroy to a scope, so the region is released even when a
// failing ASSERT returns early from a test.
struct Region {
   VMRegion r;
   Region() { VMRegion_Create(&r); }
   ~Region() { VMRegion_Destroy(&r); }
   // Lets a Region be passed as &region wherever a VMRegion pointer is wanted. The address of the
   // wrapper itself is therefore not available through &, and fields are reached through the
   // member r.
   VMRegion *operator&() { return &r; }
};

// The region's pixels; fails the test when rectangles are empty or overlap.
Pixels pixelsOf(const VMRegion *r)
{
   Pixels p;
   for (uint32_t i = 0; i < r->numRects; i++) {
      const Rect &a = r->rects[i];
      EXPECT_TRUE(a.left < a.right && a.top < a.bottom) << "empty rectangle " << i;
      // Each pair is checked once. Overlap has to be tested on the rectangles, because filling the
      // same pixel twice would not show in the bitmap.
      for (uint32_t j = 0; j < i; j++) {
         EXPECT_FALSE(Rect_Intersect(nullptr, &a, &r->rects[j])) << "overlap " << i << "," << j;
      }
      p.fill(a, true);
   }
   return p;
}

// Extents run from 0 to 23, so empty rectangles turn up too. Taking the generator's output with %
// gives the same sequence with every standard library, which a distribution object does not
// promise.
Rect randomRect(std::mt19937 &rng)
{
   int32_t x = int32_t(rng() % kSpread), y = int32_t(rng() % kSpread);
   return Rect{x, y, x + int32_t(rng() % 24), y + int32_t(rng() % 24)};
}

// The second rectangle is taken by value so that a braced temporary can be passed, since
// Rect_IsEqual needs addresses. Any two empty rectangles compare equal here.
bool eq(const Rect &a, Rect b)
{
   return Rect_IsEqual(&a, &b);
}

// The region caches its bounding box in bounds, guarded by boundsValid. The cache is compared with
// a fresh computation before VMRegion_GetBoundingBox is called, so it is seen as the last
// operation left it. With no rectangles the cached value is not checked.
void checkBounds(VMRegion *r)
{
   Rect fresh;
   VMRegionComputeBoundingBox(r, &fresh);
   if (r->boundsValid) {
      EXPECT_TRUE(Rect_IsEqual(&fresh, &r->bounds) || (r->numRects == 0));
   }
   Rect box;
   VMRegion_GetBoundingBox(r, &box);
   EXPECT_TRUE(Rect_IsEqual(&fresh, &box));
}

TEST(VmRegionTest, OperationsMatchPixelSets)
{
   std::mt19937 rng(1);
   for (int iter = 0; iter < 60; iter++) {
      Region a;
      Pixels model;
      for (int step = 0; step < 25; step++) {
         Rect r = randomRect(rng);
         switch (rng() % 5) {
         case 0:
         case 1:
            VMRegion_UnionRect(&a, &r);
            model.fill(r, true);
            break;
         case 2:
            VMRegion_SubtractRect(&a, &r);
            model.fill(r, false);
            break;
         case 3: {
            // Growing r by 20 on each side makes a clip 40 to 63 pixels wide and high. Clipping to
            // r itself would often leave little or nothing for the later steps.
            Rect big = {r.left - 20, r.top - 20, r.right + 20, r.bottom + 20};
            VMRegion_IntersectRect(&a, &big);
            Pixels kept;
            for (int32_t y = 0; y < kSide; y++) {
               for (int32_t x = 0; x < kSide; x++) {
                  Point p = {x, y};
                  kept.bits[y * kSide + x] = model.at(x, y) && Rect_ContainsPoint(&big, &p);
               }
            }
            model = kept;
            break;
         }
         default: {
            // A second region built from three rectangles that may overlap or be empty, so the
            // union of two lists is tested and not just that of a single rectangle.
            Region b;
            Pixels pb;
            for (int k = 0; k < 3; k++) {
               Rect s = randomRect(rng);
               VMRegion_UnionRect(&b, &s);
               pb.fill(s, true);
            }
            VMRegion_UnionRegion(&a, &b);
            for (size_t i = 0; i < model.bits.size(); i++) {
               model.bits[i] = model.bits[i] || pb.bits[i];
            }
            break;
         }
         }
         // Compared after every step, so the message names the first operation that went wrong.
         ASSERT_EQ(model, pixelsOf(&a)) << "iteration " << iter << " step " << step;
         checkBounds(&a);
         Rect q = randomRect(rng);
         // Starts false for an empty q: an empty rectangle must be reported as not contained,
         // although it has no pixel that is missing.
         bool all = q.left < q.right && q.top < q.bottom;
         for (int32_t y = q.top; y < q.bottom && all; y++) {
            for (int32_t x = q.left; x < q.right && all; x++) {
               all = model.at(x, y);
            }
         }
         ASSERT_EQ(all, VMRegion_ContainsRect(&a, &q));
      }
      Region copy;
      VMRegion_CopyRegion(&copy, &a);
      EXPECT_EQ(model, pixelsOf(&copy));
      // Copying a region onto itself must leave its contents intact.
      VMRegion_CopyRegion(&copy, &copy);
      EXPECT_EQ(model, pixelsOf(&copy));
   }
}

TEST(VmRegionTest, DocumentedShapes)
{
   // Touching rectangles stay separate, overlapping ones of the same height become one, and adding
   // a duplicate changes nothing.
   struct Case {
      Rect first, second;
      std::vector<Rect> expected;
   } cases[] = {
       {{0, 0, 10, 10}, {10, 0, 20, 10}, {{10, 0, 20, 10}, {0, 0, 10, 10}}},
       {{0, 0, 10, 10}, {5, 0, 15, 10}, {{0, 0, 15, 10}}},
       {{0, 0, 10, 10}, {0, 0, 10, 10}, {{0, 0, 10, 10}}},
   };
   for (const Case &c : cases) {
      Region r;
      VMRegion_UnionRect(&r, &c.first);
      VMRegion_UnionRect(&r, &c.second);
      ASSERT_EQ(c.expected.size(), r.r.numRects);
      for (uint32_t i = 0; i < r.r.numRects; i++) {
         bool found = false;
         for (const Rect &e : c.expected) {
            // Any position in the list will do, so the order of the rectangles is not part of what
            // is tested.
            found |= Rect_IsEqual(&e, &r.r.rects[i]);
         }
         EXPECT_TRUE(found) << r.r.rects[i].left << "," << r.r.rects[i].right;
      }
   }
   Region frame;
   Rect whole = {0, 0, 10, 10};
   Rect hole = {2, 2, 8, 8};
   VMRegion_UnionRect(&frame, &whole);
   VMRegion_SubtractRect(&frame, &hole);
   Pixels expected;
   expected.fill(whole, true);
   // Must follow the fill of whole, since it erases the middle that fill has just set.
   expected.fill(hole, false);
   EXPECT_EQ(expected, pixelsOf(&frame));
   Rect far = {40, 40, 50, 50};
   // Reuses whole as the output. The box is requested before the intersection, which then removes
   // every rectangle because far lies outside the frame.
   VMRegion_GetBoundingBox(&frame, &whole);
   VMRegion_IntersectRect(&frame, &far);
   EXPECT_EQ(0u, frame.r.numRects);
   EXPECT_FALSE(VMRegion_ContainsRect(&frame, &far));
}

TEST(VmRegionTest, LossySnappingClippingAndCollapse)
{
   Region r;
   // A granularity of 16 is stored as its logarithm, 4. Edges then snap outward to multiples of
   // 16: left 3 goes to 0, right 17 to 32, top 5 to 0 and bottom 20 to 32.
   VMRegion_SetLossy(&r, 0, 16, nullptr);
   EXPECT_TRUE(r.r.lossy);
   EXPECT_EQ(4u, r.r.granularityLog2);
   Rect a = {3, 5, 17, 20};
   VMRegion_UnionRect(&r, &a);
   ASSERT_EQ(1u, r.r.numRects);
   EXPECT_TRUE(eq(r.r.rects[0], Rect{0, 0, 32, 32}));

   Region clipped;
   // 20 is not a multiple of 16, which shows that clipping comes after snapping: the right edge
   // goes from 17 to 32 and is then cut to 20. Snapping last would have left 32.
   Rect clip = {0, 0, 20, 20};
   VMRegion_SetLossy(&clipped, 0, 16, &clip);
   VMRegion_UnionRect(&clipped, &a);
   ASSERT_EQ(1u, clipped.r.numRects);
   EXPECT_TRUE(Rect_IsEqual(&clipped.r.rects[0], &clip));
   Rect outside = {30, 30, 40, 40};
   VMRegion_UnionRect(&clipped, &outside);
   EXPECT_EQ(1u, clipped.r.numRects);

   Region plain;
   // A granularity of 1 snaps nothing, and with no clip either the region does not become lossy.
   VMRegion_SetLossy(&plain, 0, 1, nullptr);
   EXPECT_FALSE(plain.r.lossy);

   // Collapse to the bounding box with maxRects 3 on a region without lossy settings.
   Region five;
   for (int i = 0; i < 5; i++) {
      // The rectangles are 4 wide and start 10 apart, so none touch and five stay in the list. The
      // last is {40, 12, 44, 14}, which gives the collapsed box its far corner.
      Rect s = {i * 10, i * 3, i * 10 + 4, i * 3 + 2};
      VMRegion_UnionRect(&five, &s);
   }
   ASSERT_EQ(5u, five.r.numRects);
   VMRegion_Collapse(&five, 3);
   ASSERT_EQ(1u, five.r.numRects);
   EXPECT_TRUE(eq(five.r.rects[0], Rect{0, 0, 44, 14}));

   // A lossy region stays short and covers at least what was added.
   std::mt19937 rng(3);
   Region bounded;
   VMRegion_SetLossy(&bounded, 16, 4, nullptr);
   Pixels added;
   for (int i = 0; i < 200; i++) {
      Rect s = randomRect(rng);
      // Caps the additions at 3 by 3 pixels, so that they are small and scattered and the limit of
      // 16 rectangles is really put to the test.
      s.right = std::min(s.right, s.left + 3);
      s.bottom = std::min(s.bottom, s.top + 3);
      VMRegion_UnionRect(&bounded, &s);
      added.fill(s, true);
      ASSERT_LE(bounded.r.numRects, 16u);
      Pixels got = pixelsOf(&bounded);
      for (size_t p = 0; p < got.bits.size(); p++) {
         // A one-way check: the region may cover more than was added, but never less.
         ASSERT_TRUE(!added.bits[p] || got.bits[p]) << "lost pixel " << p << " at " << i;
      }
   }
}

TEST(VmRegionTest, CollapseWithoutExtentIsANoOp)
{
   // Rectangles placed by hand on one column of zero width: no cell size exists.
   VMRegion manual;
   // Uses the plain type, so it must be destroyed by hand at the end of the test.
   VMRegion_Create(&manual);
   for (int32_t i = 0; i < 6; i++) {
      manual.rects[i] = Rect{4, i, 4, i + 1};
   }
   manual.numRects = 6;
   // The rectangles were written straight into the array, so a cached box would not describe them
   // and has to be marked stale.
   manual.boundsValid = false;
   VMRegion_Collapse(&manual, 4);
   // The count stays above the limit of 4: the list is left alone when it cannot be reduced.
   EXPECT_EQ(6u, manual.numRects);
   VMRegion_Destroy(&manual);
}

TEST(VmRegionTest, LogLines)
{
   LogCapture log;
   Region r;
   VMRegion_Log(&r, "dirty");
   EXPECT_NE(std::string::npos, log.lines().find("region dirty> empty\n"));
   Rect a = {1, 2, 4, 8};
   VMRegion_UnionRect(&r, &a);
   // Drops the earlier output so that the searches below see only the second call.
   log.clear();
   // A region with content logs its bounding box and then its rectangles. With a single rectangle
   // both lines carry the same numbers: width 4 - 1 = 3 and height 8 - 2 = 6.
   VMRegion_Log(&r, "dirty");
   EXPECT_NE(std::string::npos,
             log.lines().find("region dirty bbox> xywh(1, 2, 3, 6) ltrb(1, 2, 4, 8)\n"));
   EXPECT_NE(std::string::npos,
             log.lines().find("region dirty> xywh(1, 2, 3, 6) ltrb(1, 2, 4, 8)\n"));
}

TEST(VncRectQueueTest, MergingFollowsTheCosts)
{
   VNCRectQueue *q = VNCRectQueue_Create(INT32_MAX);
   Rect a = {0, 0, 16, 16};
   Rect b = {48, 0, 64, 16};
   // A rectangle costs the fixed amount plus its area times the per-pixel cost. Apart, a and b
   // cost 2 * (100000 + 256) = 200512; merged, 100000 + 64 * 16 = 101024, so they merge even
   // though the gap is included. With a fixed cost of 0 it is 512 against 1024, and they stay
   // apart.
   VNCRectQueue_Reset(q, 16, INT32_MAX, 100000.0f, 1.0f);
   ASSERT_TRUE(VNCRectQueue_EnqueueRect(q, &a));
   ASSERT_TRUE(VNCRectQueue_EnqueueRect(q, &b));
   Rect *rects;
   int32_t n;
   // The returned array is not freed here, and its contents are read before the queue is used
   // again.
   VNCRectQueue_GetMergedRects(q, &rects, &n);
   ASSERT_EQ(1, n);
   EXPECT_TRUE(eq(rects[0], Rect{0, 0, 64, 16}));
   EXPECT_EQ(100000 + 1024, q->totalCost);

   VNCRectQueue_Reset(q, 16, INT32_MAX, 0.0f, 1.0f);
   VNCRectQueue_EnqueueRect(q, &a);
   VNCRectQueue_EnqueueRect(q, &b);
   VNCRectQueue_GetMergedRects(q, &rects, &n);
   EXPECT_EQ(2, n);

   // The 65th rectangle, and one past the budget, are refused.
   VNCRectQueue_Reset(q, 16, INT32_MAX, 0.0f, 1.0f);
   for (int i = 0; i < 64; i++) {
      Rect r = {i * 20, 0, i * 20 + 16, 16};
      ASSERT_TRUE(VNCRectQueue_EnqueueRect(q, &r));
   }
   Rect extra = {0, 100, 16, 116};
   // Refused although the budget is unlimited: the number of rectangles has a cap of its own.
   EXPECT_FALSE(VNCRectQueue_EnqueueRect(q, &extra));
   VNCRectQueue_Reset(q, 16, 600, 10.0f, 1.0f);
   EXPECT_TRUE(VNCRectQueue_EnqueueRect(q, &a)); // 266
   EXPECT_TRUE(VNCRectQueue_EnqueueRect(q, &b)); // 532
   // A third rectangle would bring the cost to 798, over the budget of 600. A refusal leaves
   // totalCost at 532.
   EXPECT_FALSE(VNCRectQueue_EnqueueRect(q, &extra));
   EXPECT_EQ(532, q->totalCost);
   // The area is far beyond 32 bits. It must be refused, not wrap round to a small cost that fits
   // the budget.
   Rect huge = {-2147483647 - 1, 0, 2147483647, 2147483647};
   EXPECT_FALSE(VNCRectQueue_EnqueueRect(q, &huge));
   VNCRectQueue_Destroy(q);

   // Merges never exceed the side limit.
   VNCRectQueue *small = VNCRectQueue_Create(32);
   VNCRectQueue_Reset(small, 16, INT32_MAX, 100000.0f, 1.0f);
   VNCRectQueue_EnqueueRect(small, &a);
   // Merging would be cheaper, but the merged rectangle would be 64 wide, over the limit of 32.
   VNCRectQueue_EnqueueRect(small, &b);
   VNCRectQueue_GetMergedRects(small, &rects, &n);
   EXPECT_EQ(2, n);
   VNCRectQueue_Destroy(small);
}

TEST(VncRectQueueTest, RectanglesFromBitmasks)
{
   std::mt19937 rng(9);
   VNCRectQueue *q = VNCRectQueue_Create(256);
   VNCBitmask *mask = VNCBitmask_Create(640, 320, 16);
   for (int iter = 0; iter < 30; iter++) {
      VNCBitmask_Clear(mask);
      for (int k = 0; k < 20; k++) {
         // The same block may be drawn twice, so up to 20 blocks are set. The checks below hold
         // for any selection.
         VNCBitmask_SetBlock(mask, rng() % mask->cols, rng() % mask->rows);
      }
      VNCBitmask *before = VNCBitmask_CreateCopy(mask);
      int32_t cursor = -1;
      Rect *rects;
      int32_t n;
      VNCRectQueue_RectsFromBitmask(q, mask, &cursor, 16, INT32_MAX, &rects, 0.0f, 1.0f, &n);
      EXPECT_EQ(0, VNCBitmask_Compare(mask, before)); // the mask is left alone
      // Without a per-rectangle cost nothing merges: the rectangles are exactly the blocks.
      VNCBitmask *covered = VNCBitmask_CreateSimilar(mask);
      for (int32_t i = 0; i < n; i++) {
         // Testing before setting proves that no two rectangles share a block. Together with the
         // comparison after the loop this means each block is covered exactly once.
         ASSERT_FALSE(VNCBitmask_TestXYWH_Any(covered, rects[i].left, rects[i].top,
                                              rects[i].right - rects[i].left,
                                              rects[i].bottom - rects[i].top));
         VNCBitmask_SetRectangle(covered, &rects[i]);
      }
      EXPECT_EQ(0, VNCBitmask_Compare(covered, mask));
      // With a high per-rectangle cost the few merged rectangles still cover every block.
      cursor = -1;
      VNCRectQueue_RectsFromBitmask(q, mask, &cursor, 16, INT32_MAX, &rects, 100000.0f, 1.0f, &n);
      VNCBitmask_Clear(covered);
      for (int32_t i = 0; i < n; i++) {
         VNCBitmask_SetRectangle(covered, &rects[i]);
         EXPECT_LE(rects[i].right - rects[i].left, 256);
      }
      EXPECT_TRUE(VNCBitmask_IsSupersetOf(covered, mask));
      VNCBitmask_Destroy(covered);
      VNCBitmask_Destroy(before);
   }

   // A cursor inside the mask wraps once to the start; -1 does not.
   VNCBitmask_Clear(mask);
   VNCBitmask_SetBlock(mask, 1, 0);
   VNCBitmask_SetBlock(mask, 5, 10);
   Rect *rects;
   int32_t n;
   // Row 5 lies between the two set blocks, so the block in row 10 is met first, at 5 * 16 = 80,
   // and the one in row 0 only after wrapping, at 16.
   int32_t cursor = VNCBitmask_GetIterBound(mask, 0, 5);
   VNCRectQueue_RectsFromBitmask(q, mask, &cursor, 16, INT32_MAX, &rects, 0.0f, 1.0f, &n);
   EXPECT_EQ(2, n);
   EXPECT_EQ(80, rects[0].left); // from the cursor on first
   EXPECT_EQ(16, rects[1].left);
   cursor = -1;
   VNCRectQueue_RectsFromBitmask(q, mask, &cursor, 16, INT32_MAX, &rects, 0.0f, 1.0f, &n);
   EXPECT_EQ(2, n);
   // A budget for two blocks and a little: the four-block run is cut to what it pays for.
   VNCBitmask_Clear(mask);
   VNCBitmask_SetBlockSpan(mask, 0, 0, 4);
   cursor = -1;
   // The budget is 563. Two blocks cost 1 + 512 = 513 and fit, three would cost 769, so the
   // rectangle ends after two blocks, 32 pixels wide.
   VNCRectQueue_RectsFromBitmask(q, mask, &cursor, 16, 2 * 256 + 51, &rects, 1.0f, 1.0f, &n);
   ASSERT_EQ(1, n);
   EXPECT_EQ(32, rects[0].right - rects[0].left);
   VNCBitmask_Destroy(mask);
   VNCRectQueue_Destroy(q);
}

TEST(VncRectQueueTest, CoalesceIntoABandedRegion)
{
   std::mt19937 rng(10);
   VNCBitmask *mask = VNCBitmask_Create(640, 480, 16);
   for (int iter = 0; iter < 20; iter++) {
      VNCBitmask_Clear(mask);
      // 5 to 34 blocks out of 40 * 30, few enough for the sparse path.
      int sparse = 5 + int(rng() % 30);
      for (int k = 0; k < sparse; k++) {
         VNCBitmask_SetBlock(mask, rng() % mask->cols, rng() % mask->rows);
      }
      // The call below empties the mask, so the blocks to look for have to be saved first.
      VNCBitmask *before = VNCBitmask_CreateCopy(mask);
      miRegion region;
      miRegionInit(&region, nullptr, 0);
      Point offset = {100, -16};
      VNCRectQueue_CoalesceToRegionWithOffset(mask, &region, &offset);
      EXPECT_TRUE(VNCBitmask_IsEmpty(mask)); // the sparse path clears the mask
      int32_t cursor = -1;
      Rect block;
      while (VNCBitmask_IterateSpans(before, &cursor, &block)) {
         Rect moved;
         Rect_Translate(&moved, &block, &offset);
         // Each moved span must lie wholly inside the region, as a partial overlap would give a
         // different result. This shows that no block is lost, not that nothing extra was added.
         ASSERT_EQ(MI_RECT_IN, miRectIn(&region, &moved));
      }
      EXPECT_TRUE(miValidRegion(&region));
      miRegionUninit(&region);
      VNCBitmask_Destroy(before);
   }
   // A dense mask becomes its bounds, and the mask stays.
   VNCBitmask_Clear(mask);
   // Sets 4 by 4 blocks, columns and rows 2 to 5. Clearing block (3, 3) leaves 15, a hole that the
   // bounds will cover.
   VNCBitmask_SetXYWH(mask, 32, 32, 64, 64);
   VNCBitmask_ClearBlock(mask, 3, 3);
   miRegion region;
   miRegionInit(&region, nullptr, 0);
   VNCRectQueue_CoalesceToRegionWithOffset(mask, &region, nullptr);
   EXPECT_EQ(15u, VNCBitmask_PopCount(mask));
   // In this region type a single rectangle is held in extents alone, with a null data pointer.
   // The region is thus one solid rectangle, and the null offset leaves it in place, from 32 to
   // 96.
   EXPECT_EQ(nullptr, region.data);
   EXPECT_EQ(32, region.extents.left);
   EXPECT_EQ(96, region.extents.right);
   miRegionUninit(&region);
   VNCBitmask_Destroy(mask);
}

} // namespace
