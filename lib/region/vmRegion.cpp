// Rectangle-list regions: disjoint rectangles merged and split on a nine-cell grid, with an
// optional lossy mode that snaps, clips and collapses the list onto a coarse grid.

#include "vmRegion.h"

#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kInitialCapacity = 10;
// The largest capacity that may still be doubled: twice this value fits in 32 bits.
// VMRegion_Collapse also uses it as a limit on box size.
constexpr uint32_t kMaxCapacity = 2147483646;
// Bounds the cell grid in VMRegion_Collapse, which caps its row and column counts to fit.
constexpr uint32_t kOccupancyBits = 1024;

bool isEmpty(const Rect &r)
{
   return r.left >= r.right || r.top >= r.bottom;
}

// The extent of an axis: 0 when empty, else the 32-bit difference (2147483647 when it wraps).
uint32_t extent(int32_t lo, int32_t hi)
{
   if (lo >= hi) {
      return 0;
   }
   int32_t d = static_cast<int32_t>(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo));
   return d < 0 ? INT32_MAX : static_cast<uint32_t>(d);
}

// Doubles the capacity until needed fits, starting from 1 for a region that was destroyed. The
// list moves to a new block, so pointers and references into r->rects do not survive the call.
void grow(VMRegion *r, uint64_t needed)
{
   if (r->capacity >= needed) {
      return;
   }
   uint64_t capacity = r->capacity;
   while (capacity < needed) {
      VERIFY(capacity <= kMaxCapacity);
      capacity = capacity == 0 ? 1 : capacity * 2;
   }
   auto *rects = static_cast<Rect *>(UtilSafeMalloc0(sizeof(Rect) * capacity));
   if (r->numRects != 0) {
      memcpy(rects, r->rects, sizeof(Rect) * r->numRects);
   }
   free(r->rects);
   r->rects = rects;
   r->capacity = static_cast<uint32_t>(capacity);
}

// rect must not refer into r's own list, because grow may free that before the copy. Neither
// bounds nor disjointness is looked after here; that is up to the caller.
void append(VMRegion *r, const Rect &rect)
{
   grow(r, uint64_t{r->numRects} + 1);
   r->rects[r->numRects++] = rect;
}

void appendRegion(VMRegion *r, const VMRegion *other)
{
   grow(r, uint64_t{r->numRects} + other->numRects);
   memcpy(r->rects + r->numRects, other->rects, sizeof(Rect) * other->numRects);
   r->numRects += other->numRects;
}

// The block and the lossy settings stay, so the region can be refilled at once. Zero bounds are
// the valid bounds of an empty list.
void makeEmpty(VMRegion *r)
{
   r->numRects = 0;
   r->boundsValid = true;
   r->bounds = Rect{0, 0, 0, 0};
}

// The nine cells of two rectangles' edges and the selection of the non-empty ones (bit 3i + j).
struct Grid {
   // Indexed by row, then column, from the top left.
   Rect cell[3][3];
   uint32_t mask;

   bool selected(int i, int j) const { return (mask >> (3 * i + j)) & 1; }
   void unselect(int i, int j) { mask &= ~(1u << (3 * i + j)); }
};

void sort4(int32_t v[4])
{
   for (int i = 1; i < 4; i++) {
      int32_t x = v[i];
      int j = i;
      for (; j > 0 && v[j - 1] > x; j--) {
         v[j] = v[j - 1];
      }
      v[j] = x;
   }
}

Grid splitRects(const Rect &a, const Rect &b)
{
   // With a 0..10 and b 5..15 the columns are 0..5, 5..10 and 10..15. Since the cuts run along all
   // edges, a cell lies wholly inside or wholly outside either rectangle.
   int32_t xs[4] = {a.left, b.left, a.right, b.right};
   int32_t ys[4] = {a.top, b.top, a.bottom, b.bottom};
   sort4(xs);
   sort4(ys);
   Grid g{};
   for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 3; j++) {
         g.cell[i][j] = Rect{xs[j], ys[i], xs[j + 1], ys[i + 1]};
         // Equal edges produce cells without area, which must not be selected: 0..10 beside 10..20
         // has an empty middle column.
         if (!isEmpty(g.cell[i][j])) {
            g.mask |= 1u << (3 * i + j);
         }
      }
   }
   return g;
}

// Keeps the selected cells for which keep(cell) holds.
template <typename Keep> void select(Grid &g, Keep keep)
{
   for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 3; j++) {
         if (g.selected(i, j) && !keep(g.cell[i][j])) {
            g.unselect(i, j);
         }
      }
   }
}

// Merges the selected cells into few rectangles and appends them.
void addGridCells(VMRegion *r, Grid &g)
{
   // Taking the right cell of the middle row out first lets the rows merge better. For 0xfb the
   // rows hold columns 0-1, 0-2 and 0-1; without that cell they are alike and form one rectangle,
   // so two are appended in total.
   if (g.mask == 0xfb || g.mask == 0x28 || g.mask == 0x68 || g.mask == 0x69) {
      append(r, g.cell[1][2]);
      g.unselect(1, 2);
   }
   auto rowBits = [&g](int i) { return (g.mask >> (3 * i)) & 7; };
   for (int i = 0; i < 2; i++) {
      // Rows with the same columns fuse downward, and the upper one is cleared. Three equal rows
      // end up in row 2, as row 1 keeps its bits for the second comparison.
      if (rowBits(i) == rowBits(i + 1)) {
         for (int j = 0; j < 3; j++) {
            Rect_Union(&g.cell[i + 1][j], &g.cell[i][j]);
         }
         g.mask &= ~(7u << (3 * i));
      }
   }
   for (int i = 0; i < 3; i++) {
      // Without the middle cell nothing in this row touches, so there is nothing to join.
      if (g.selected(i, 0) && !g.selected(i, 1)) {
         continue;
      }
      // Neighbours fuse to the right: a full row passes cell 0 into 1, then 1 into 2, leaving a
      // single rectangle.
      if (g.selected(i, 0) && g.selected(i, 1)) {
         Rect_Union(&g.cell[i][1], &g.cell[i][0]);
         g.unselect(i, 0);
      }
      if (g.selected(i, 1) && g.selected(i, 2)) {
         Rect_Union(&g.cell[i][2], &g.cell[i][1]);
         g.unselect(i, 1);
      }
   }
   for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 3; j++) {
         if (g.selected(i, j)) {
            append(r, g.cell[i][j]);
         }
      }
   }
}

void collapseIfLong(VMRegion *r)
{
   // A negative maxRects makes a region lossy in VMRegion_SetLossy but sets no limit here.
   if (r->lossy && r->maxRects > 0 && r->numRects > static_cast<uint32_t>(r->maxRects)) {
      VMRegion_Collapse(r, static_cast<uint32_t>(r->maxRects));
   }
}

// A bit set of fixed size without range checks: indexes must stay below kOccupancyBits.
struct Occupancy {
   uint64_t words[kOccupancyBits / 64] = {};
   bool test(uint32_t i) const { return (words[i / 64] >> (i % 64)) & 1; }
   void set(uint32_t i) { words[i / 64] |= uint64_t{1} << (i % 64); }
   void clear(uint32_t i) { words[i / 64] &= ~(uint64_t{1} << (i % 64)); }
};

} // namespace

extern "C" {

// Overwrites the struct without freeing anything, so a region that already holds a list has to be
// destroyed first. Lossy mode starts off.
void VMRegion_Create(VMRegion *region)
{
   memset(region, 0, sizeof(*region));
   region->capacity = kInitialCapacity;
   region->rects = static_cast<Rect *>(UtilSafeMalloc0(sizeof(Rect) * kInitialCapacity));
   region->boundsValid = true;
}

void VMRegion_Destroy(VMRegion *region)
{
   free(region->rects);
   memset(region, 0, sizeof(*region));
}

// Affects later operations; rectangles already listed are not snapped or clipped.
void VMRegion_SetLossy(VMRegion *region, int32_t maxRects, uint32_t granularity, const Rect *clip)
{
   region->maxRects = maxRects;
   if (granularity < 2) {
      region->granularity = 0;
      region->granularityLog2 = 0;
   } else {
      region->granularity = granularity;
      // The grid step is the largest power of two not above granularity: 20 gives 31 - 27 = 4, a
      // step of 16.
      region->granularityLog2 = static_cast<uint32_t>(31 - __builtin_clz(granularity));
   }
   region->hasClip = clip != nullptr;
   if (clip != nullptr) {
      region->clip = *clip;
   }
   region->lossy = maxRects != 0 || granularity >= 2 || clip != nullptr;
}

// Collects rect and the listed rectangles that touch it in a separate list, re-cut so that they
// stay disjoint, then moves that list back into region.
void VMRegion_UnionRect(VMRegion *region, const Rect *rect)
{
   if (isEmpty(*rect)) {
      return;
   }
   Rect r = *rect;
   if (region->lossy) {
      if (region->granularity != 0) {
         uint32_t g = 1u << region->granularityLog2;
         // Snapping goes outward, so no covered area is lost: with a step of 16, 5..33 becomes
         // 0..48, and a left edge of -5 becomes -16.
         auto down = [g](int32_t v) {
            return static_cast<int32_t>(static_cast<uint32_t>(v) & (0u - g));
         };
         auto up = [g](int32_t v) {
            return static_cast<int32_t>((static_cast<uint32_t>(v) + g - 1) & (0u - g));
         };
         r = Rect{down(r.left), down(r.top), up(r.right), up(r.bottom)};
      }
      // Clipping comes after snapping, so the result stays inside the clip even where that is off
      // the grid.
      if (region->hasClip) {
         Rect_Intersect(&r, &r, &region->clip);
      }
      if (isEmpty(r)) {
         return;
      }
   }
   if (region->boundsValid) {
      Rect_Union(&region->bounds, &r);
   }
   if (region->numRects == 0) {
      append(region, r);
      return;
   }
   bool made = false;
   VMRegion merged;
   for (uint32_t i = 0; i < region->numRects;) {
      Rect listed = region->rects[i];
      if (!Rect_Adjacent(&listed, &r)) {
         i++;
         continue;
      }
      if (!made) {
         VMRegion_Create(&merged);
         // merged is filled by plain appends that do not track bounds, so its cached box must not
         // count as valid.
         merged.boundsValid = false;
         append(&merged, r);
         made = true;
      }
      // merged covers r and what was absorbed so far. Taking r out before adding the cells of r
      // and listed keeps it disjoint, as those cells cover r again.
      VMRegion_SubtractRect(&merged, &r);
      Grid g = splitRects(r, listed);
      select(g, [&](const Rect &c) {
         return Rect_ContainsRect(&r, &c) || Rect_ContainsRect(&listed, &c);
      });
      addGridCells(&merged, g);
      // The last rectangle takes the freed slot and has not been looked at yet, so i stays. List
      // order is not kept.
      region->rects[i] = region->rects[--region->numRects];
   }
   if (made) {
      appendRegion(region, &merged);
      VMRegion_Destroy(&merged);
   } else {
      append(region, r);
   }
   collapseIfLong(region);
}

// Replaces each rectangle that rect cuts by its remaining cells. rect must not point into region's
// own list, which may be moved or rewritten. In a lossy region the closing collapse can cover
// parts of rect again.
void VMRegion_SubtractRect(VMRegion *region, const Rect *rect)
{
   if (isEmpty(*rect)) {
      return;
   }
   region->boundsValid = false;
   // Leftover cells are appended past end; they cannot meet rect, so they need no visit.
   uint32_t end = region->numRects;
   for (uint32_t i = 0; i < end;) {
      // Copied, since addGridCells may reallocate the list.
      Rect listed = region->rects[i];
      if (!Rect_Intersect(nullptr, &listed, rect)) {
         i++;
         continue;
      }
      Grid g = splitRects(listed, *rect);
      select(g, [&](const Rect &c) {
         return Rect_ContainsRect(&listed, &c) && !Rect_ContainsRect(rect, &c);
      });
      addGridCells(region, g);
      // One rectangle cut through its middle: two cells make the count 3, the last fills slot 0,
      // the count drops to 2 and end stays 1. With no cells left over, the last old entry moves in
      // and end shrinks.
      region->rects[i] = region->rects[region->numRects - 1];
      region->numRects--;
      end = std::min(end, region->numRects);
   }
   collapseIfLong(region);
}

void VMRegion_IntersectRect(VMRegion *region, const Rect *rect)
{
   // Disjoint bounds settle the result without a walk over the list.
   if (region->boundsValid && !Rect_Intersect(nullptr, &region->bounds, rect)) {
      makeEmpty(region);
      return;
   }
   // The box may shrink, so it is recomputed when next asked for.
   region->boundsValid = false;
   for (uint32_t i = 0; i < region->numRects;) {
      Rect kept;
      if (Rect_Intersect(&kept, &region->rects[i], rect)) {
         region->rects[i++] = kept;
      } else {
         region->rects[i] = region->rects[--region->numRects];
      }
   }
}

// Adds just those parts of other that region does not cover yet, which keeps the list disjoint;
// other itself is unchanged.
void VMRegion_UnionRegion(VMRegion *region, const VMRegion *other)
{
   if (other->numRects == 0) {
      return;
   }
   if (other->numRects == 1) {
      VMRegion_UnionRect(region, &other->rects[0]);
      return;
   }
   if (region->boundsValid && other->boundsValid) {
      Rect_Union(&region->bounds, &other->bounds);
   } else {
      // If either box is unknown, so is their union.
      region->boundsValid = false;
   }
   if (region->numRects == 0) {
      appendRegion(region, other);
      return;
   }
   VMRegion rest;
   VMRegion_Create(&rest);
   appendRegion(&rest, other);
   // Stops early once everything in other is found to be covered.
   for (uint32_t i = 0; i < region->numRects && rest.numRects != 0; i++) {
      VMRegion_SubtractRect(&rest, &region->rects[i]);
   }
   appendRegion(region, &rest);
   VMRegion_Destroy(&rest);
   collapseIfLong(region);
}

void VMRegion_CopyRegion(VMRegion *region, const VMRegion *other)
{
   // Without this test makeEmpty would wipe the source of the copy.
   if (region == other) {
      return;
   }
   makeEmpty(region);
   VMRegion_UnionRegion(region, other);
}

// Starts from rect and takes away the listed rectangles one by one; rect is contained when nothing
// remains. An empty rect meets no listed rectangle and gives false.
bool VMRegion_ContainsRect(VMRegion *region, const Rect *rect)
{
   if ((region->boundsValid && !Rect_ContainsRect(&region->bounds, rect)) ||
       region->numRects == 0) {
      return false;
   }
   bool made = false;
   VMRegion uncovered;
   for (uint32_t i = 0; i < region->numRects; i++) {
      const Rect &listed = region->rects[i];
      if (!Rect_Intersect(nullptr, &listed, rect)) {
         continue;
      }
      if (!made) {
         // Testing the first overlap is enough: the list is disjoint, so a rectangle equal to rect
         // is the sole one to meet it. This also saves the temporary region.
         if (Rect_IsEqual(&listed, rect)) {
            return true;
         }
         VMRegion_Create(&uncovered);
         append(&uncovered, *rect);
         made = true;
      }
      VMRegion_SubtractRect(&uncovered, &listed);
      if (uncovered.numRects == 0) {
         break;
      }
   }
   if (!made) {
      return false;
   }
   bool covered = uncovered.numRects == 0;
   VMRegion_Destroy(&uncovered);
   return covered;
}

// Fills the cached box on demand, which is why region is not const.
void VMRegion_GetBoundingBox(VMRegion *region, Rect *out)
{
   if (!region->boundsValid) {
      VMRegionComputeBoundingBox(region, &region->bounds);
      region->boundsValid = true;
   }
   *out = region->bounds;
}

void VMRegionComputeBoundingBox(const VMRegion *region, Rect *out)
{
   Rect box = {0, 0, 0, 0};
   for (uint32_t i = 0; i < region->numRects; i++) {
      Rect_Union(&box, &region->rects[i]);
   }
   *out = box;
}

// Trades accuracy for length: marks which cells of a coarse grid over the bounding box are
// touched, then rebuilds the list from runs of marked cells. Gaps inside a marked cell become
// covered.
void VMRegion_Collapse(VMRegion *region, uint32_t maxRects)
{
   uint32_t n = maxRects == 0 ? 1 : maxRects;
   if (region->numRects <= n) {
      return;
   }
   Rect b;
   VMRegion_GetBoundingBox(region, &b);
   uint32_t w = extent(b.left, b.right);
   uint32_t h = extent(b.top, b.bottom);
   auto tooWide = [](int32_t lo, int32_t hi) {
      return lo<hi &&static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo)> kMaxCapacity;
   };
   // Small limits and boxes too large for the cell arithmetic end as one rectangle. It goes
   // through VMRegion_UnionRect, so lossy snapping and clipping apply to it as well.
   if (maxRects <= 3 || tooWide(b.left, b.right) || tooWide(b.top, b.bottom)) {
      makeEmpty(region);
      VMRegion_UnionRect(region, &b);
      return;
   }
   if (w == 0 || h == 0) {
      return; // no cell size: the list is left as it is
   }
   // For maxRects = 100 this is 100 - 12 = 88, so k = 9 and the grid has at most 9 columns and 18
   // rows.
   uint32_t t = maxRects - maxRects / 8;
   // At t = 512, k is 22 and the grid 22 x 44 = 968 cells, which fits the 1024 bits of Occupancy.
   if (uint64_t{t} * 2 >= 1025) {
      t = 512;
   }
   auto k = static_cast<uint32_t>(std::sqrt(static_cast<float>(t)));
   // No more columns than pixels, so cells are at least one pixel wide; the same goes for rows.
   uint32_t cols = std::min(k, w);
   uint32_t rows = std::min(2 * k, h);
   // Rounded up so that the grid reaches the far edge: w = 100 with 9 columns gives 12, covering
   // 108.
   uint32_t cw = (w + cols - 1) / cols;
   uint32_t ch = (h + rows - 1) / rows;
   if (region->lossy && region->granularity != 0) {
      uint32_t g = 1u << region->granularityLog2;
      cw = (cw + g - 1) & (0u - g);
      ch = (ch + g - 1) & (0u - g);
   }
   Occupancy cells;
   for (uint32_t i = 0; i < region->numRects; i++) {
      const Rect &r = region->rects[i];
      uint32_t c0 = (static_cast<uint32_t>(r.left) - static_cast<uint32_t>(b.left)) / cw;
      // The far edge is exclusive, hence the - 1: with cw = 12, a rectangle from 10 to 24 touches
      // columns 0 and 1, not 2.
      uint32_t c1 = (static_cast<uint32_t>(r.right) - static_cast<uint32_t>(b.left) - 1) / cw;
      uint32_t r0 = (static_cast<uint32_t>(r.top) - static_cast<uint32_t>(b.top)) / ch;
      uint32_t r1 = (static_cast<uint32_t>(r.bottom) - static_cast<uint32_t>(b.top) - 1) / ch;
      for (uint32_t row = r0; row <= r1 && row < rows; row++) {
         for (uint32_t col = c0; col <= c1 && col < cols; col++) {
            cells.set(row * cols + col);
         }
      }
   }
   makeEmpty(region);
   for (uint32_t row = 0; row < rows; row++) {
      for (uint32_t c = 0; c < cols;) {
         if (!cells.test(row * cols + c)) {
            c++;
            continue;
         }
         // Takes the longest run of marked cells in this row, then extends it down over rows where
         // the whole run is marked.
         uint32_t len = 1;
         while (c + len < cols && cells.test(row * cols + c + len)) {
            len++;
         }
         uint32_t m = 1;
         for (; row + m < rows; m++) {
            bool full = true;
            for (uint32_t j = c; j < c + len && full; j++) {
               full = cells.test((row + m) * cols + j);
            }
            if (!full) {
               break;
            }
            // Cells absorbed from lower rows are cleared, or those rows would emit them a second
            // time and the list would overlap.
            for (uint32_t j = c; j < c + len; j++) {
               cells.clear((row + m) * cols + j);
            }
         }
         // Rounded-up cells can reach past the 32-bit range, so the sum is formed in 64 bits and
         // capped.
         auto coord = [](int32_t origin, uint64_t offset) {
            return static_cast<int32_t>(
                std::min<int64_t>(origin + static_cast<int64_t>(offset), INT32_MAX));
         };
         Rect cell = {coord(b.left, uint64_t{c} * cw), coord(b.top, uint64_t{row} * ch),
                      coord(b.left, uint64_t{c + len} * cw), coord(b.top, uint64_t{row + m} * ch)};
         // Cells in the last column or row may overshoot the box and are trimmed back to it.
         Rect_Intersect(&cell, &cell, &b);
         append(region, cell);
         c += len;
      }
   }
   // The new list covers the old one and stays inside b, so b is still exact; makeEmpty had reset
   // it.
   region->bounds = b;
   region->boundsValid = true;
}

void VMRegion_Log(VMRegion *region, const char *label)
{
   if (region->numRects == 0) {
      Log("region %s> empty\n", label);
      return;
   }
   auto line = [label](const char *what, const Rect &r) {
      Log("region %s%s> xywh(%d, %d, %d, %d) ltrb(%d, %d, %d, %d)\n", label, what, r.left, r.top,
          static_cast<int32_t>(extent(r.left, r.right)),
          static_cast<int32_t>(extent(r.top, r.bottom)), r.left, r.top, r.right, r.bottom);
   };
   Rect box;
   // This may compute and cache the box, so even logging can change region.
   VMRegion_GetBoundingBox(region, &box);
   line(" bbox", box);
   for (uint32_t i = 0; i < region->numRects; i++) {
      line("", region->rects[i]);
   }
}

} // extern "C"
