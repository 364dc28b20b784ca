// Banded regions: lifecycle, copies, queries, printing and translation.

#include "miRegionInt.h"

#include "log.h"

#include <algorithm>
#include <cstring>

extern "C" {

// Keeps a set of pixels as half-open boxes sorted into bands, top to bottom and left to right, and
// creates, copies, tests, prints and moves such sets. The data pointer selects the form: null
// means the region is the single box in extents, a block of size 0 is one of the shared sentinels
// here, and a block with a nonzero size belongs to the region and is freed with it. Failed growth
// or copying ends in miRegionBreak, which marks the region with the broken sentinel so that later
// operations can detect it.
const Rect miEmptyBox = {0, 0, 0, 0};
miRegionData miEmptyData = {0, 0};
// Holds the same values as miEmptyData; only its address tells a broken region from an empty one,
// so the two must stay separate objects.
miRegionData miBrokenData = {0, 0};
miRegion miBrokenRegion = {{0, 0, 0, 0}, &miBrokenData};

} // extern "C"

namespace mi {

void trimData(miRegion *r)
{
   miRegionData *d = r->data;
   // With size 100, 49 boxes trigger a shrink and 50 do not. The count must be nonzero here, since
   // a size of 0 would mark the block as not owned; sweep calls this only with two boxes or more.
   if (d == nullptr || d->size <= 50 || d->numRects >= d->size / 2) {
      return;
   }
   auto *shrunk = static_cast<miRegionData *>(realloc(d, dataBytes(d->numRects)));
   if (shrunk != nullptr) {
      shrunk->size = shrunk->numRects;
      r->data = shrunk;
   }
}

void setExtents(miRegion *r)
{
   if (r->data == nullptr) {
      return;
   }
   if (r->data->size == 0 || r->data->numRects == 0) {
      r->extents.right = r->extents.left;
      r->extents.bottom = r->extents.top;
      return;
   }
   const Rect *b = boxes(r->data);
   int32_t n = r->data->numRects;
   // Banding puts the smallest top in the first box and the largest bottom in the last, but the
   // outermost left and right can sit in any band, so only those need the scan.
   Rect e = {b[0].left, b[0].top, b[0].right, b[n - 1].bottom};
   for (int32_t i = 1; i < n; i++) {
      e.left = std::min(e.left, b[i].left);
      e.right = std::max(e.right, b[i].right);
   }
   r->extents = e;
}

// Works on indexes: with prev 0, cur 2 and a count of 4, both bands have two boxes. If their spans
// agree and the first ends where the second starts, boxes 0 and 1 take the lower bottom, the count
// drops to 2 and 0 is returned, so a third band can join the same one.
int32_t coalesce(Builder &out, int32_t prev, int32_t cur)
{
   int32_t n = out.count() - cur;
   // An empty band (n is 0) returns before any box is read. The first boxes can stand for their
   // bands, as the boxes of a band share top and bottom.
   if (n == 0 || cur - prev != n || out.at(prev)->bottom != out.at(cur)->top) {
      return cur;
   }
   for (int32_t i = 0; i < n; i++) {
      if (out.at(prev + i)->left != out.at(cur + i)->left ||
          out.at(prev + i)->right != out.at(cur + i)->right) {
         return cur;
      }
   }
   int32_t bottom = out.at(cur)->bottom;
   for (int32_t i = 0; i < n; i++) {
      out.at(prev + i)->bottom = bottom;
   }
   out.reg->data->numRects -= n;
   return prev;
}

} // namespace mi

using namespace mi;

extern "C" {

miRegion *miRegionCreate(const Rect *box, int32_t size)
{
   auto *r = static_cast<miRegion *>(malloc(sizeof(miRegion)));
   if (r == nullptr) {
      // Running out of memory yields the shared broken region instead of null, and miRegionDestroy
      // knows not to free it.
      return &miBrokenRegion;
   }
   miRegionInit(r, box, size);
   return r;
}

// Overwrites data without reading it, so region may be raw memory, while a region that owns a
// block needs miRegionUninit first. With a box, size is ignored; without one, a size above 1
// reserves a block, and a failed reservation just leaves the region empty.
void miRegionInit(miRegion *region, const Rect *box, int32_t size)
{
   if (box != nullptr) {
      region->extents = *box;
      region->data = nullptr;
      return;
   }
   region->extents = miEmptyBox;
   region->data = size > 1 ? allocData(size) : nullptr;
   if (region->data == nullptr) {
      region->data = &miEmptyData;
   }
}

void miRegionDestroy(miRegion *region)
{
   freeData(region);
   if (region != &miBrokenRegion) {
      free(region);
   }
}

// The data pointer is left as it was, so the region must be initialised again before further use.
void miRegionUninit(miRegion *region)
{
   freeData(region);
}

// Returns false in every case, so that a failing function can free, mark and report in one return
// statement.
bool miRegionBreak(miRegion *region)
{
   freeData(region);
   region->extents = miEmptyBox;
   region->data = &miBrokenData;
   return false;
}

// Makes room for n more boxes, or breaks the region. The block can move, so pointers to its boxes
// are stale afterwards.
bool miRectAlloc(miRegion *region, int32_t n)
{
   miRegionData *d = region->data;
   if (d == nullptr) {
      d = allocData(n + 1);
      if (d == nullptr) {
         return miRegionBreak(region);
      }
      // The single box held in extents becomes box 0; it would be lost otherwise, once data is no
      // longer null.
      boxes(d)[0] = region->extents;
      d->numRects = 1;
      region->data = d;
      return true;
   }
   if (d->size == 0) {
      d = allocData(n);
      if (d == nullptr) {
         return miRegionBreak(region);
      }
      region->data = d;
      return true;
   }
   int32_t grow = n;
   // A request for one box doubles a full block (8 becomes 16) and adds 250 once it holds more
   // than 500 boxes. The max below keeps the growth at 1 or more for a block without boxes.
   if (n == 1) {
      grow = d->numRects > 500 ? 250 : d->numRects;
   }
   int64_t newSize = static_cast<int64_t>(d->size) + std::max(grow, 1);
   // Checked in 64 bits before narrowing: the byte count of the boxes must fit in an int32_t.
   if (newSize > INT32_MAX / static_cast<int64_t>(sizeof(Rect))) {
      return miRegionBreak(region);
   }
   auto *grown = static_cast<miRegionData *>(realloc(d, dataBytes(static_cast<int32_t>(newSize))));
   // A failed realloc leaves the old block in region->data, where miRegionBreak frees it.
   if (grown == nullptr) {
      return miRegionBreak(region);
   }
   grown->size = static_cast<int32_t>(newSize);
   region->data = grown;
   return true;
}

// Keeps the top-left corner and collapses the box onto it, (3, 4, 9, 9) becoming (3, 4, 3, 4). A
// broken region turns into a plain empty one.
void miRegionEmpty(miRegion *region)
{
   freeData(region);
   region->extents.right = region->extents.left;
   region->extents.bottom = region->extents.top;
   region->data = &miEmptyData;
}

void miRegionReset(miRegion *region, const Rect *box)
{
   // Copied before the block is freed, so box may point into the region's own block.
   region->extents = *box;
   freeData(region);
   region->data = nullptr;
}

bool miRegionCopy(miRegion *dst, const miRegion *src)
{
   if (dst == src) {
      return true;
   }
   dst->extents = src->extents;
   // Null and sentinel pointers can be shared as they are, so a copy of a broken region is broken
   // too, although the call returns true.
   if (src->data == nullptr || src->data->size == 0) {
      freeData(dst);
      dst->data = src->data;
      return true;
   }
   int32_t n = src->data->numRects;
   // An owned block that is large enough is reused and keeps its capacity; otherwise a block of
   // exactly n boxes replaces it.
   if (!ownsData(dst) || dst->data->size < n) {
      freeData(dst);
      dst->data = allocData(n);
      // data is null at this point, so breaking dst does not free the old block twice.
      if (dst->data == nullptr) {
         return miRegionBreak(dst);
      }
   }
   dst->data->numRects = n;
   memmove(boxes(dst->data), boxes(src->data), sizeof(Rect) * static_cast<size_t>(n));
   return true;
}

bool miRegionDataCopy(miRegion *dst, const miRegion *src)
{
   if (dst->data != nullptr || dst == src || !ownsData(src)) {
      return true;
   }
   dst->data = allocData(src->data->numRects);
   if (dst->data == nullptr) {
      return miRegionBreak(dst);
   }
   dst->data->numRects = src->data->numRects;
   return true;
}

// A null data pointer counts as not empty without a look at the extents; miIsRegionVoid does look.
bool miRegionNotEmpty(const miRegion *region)
{
   return region->data == nullptr || region->data->numRects != 0;
}

// A region without data is void only when both its width and its height are 0. A broken region has
// no boxes and is void too, which is why miUnion tests miRegionBroken as well.
bool miIsRegionVoid(const miRegion *region)
{
   if (region->data != nullptr) {
      return region->data->numRects == 0;
   }
   return region->extents.left == region->extents.right &&
          region->extents.top == region->extents.bottom;
}

bool miRegionBroken(const miRegion *region)
{
   return region->data == &miBrokenData;
}

Rect *miRegionExtents(miRegion *region)
{
   return &region->extents;
}

uint32_t miRegionArea(const miRegion *region)
{
   int32_t n = miRegionNumRects(region);
   const Rect *b = miRegionBoxes(region);
   uint32_t area = 0;
   for (int32_t i = 0; i < n; i++) {
      // Unsigned subtraction keeps wide boxes exact: from -2000000000 to 2000000000 gives
      // 4000000000, which int32_t cannot hold. The sum wraps modulo 2^32.
      uint32_t w = static_cast<uint32_t>(b[i].right) - static_cast<uint32_t>(b[i].left);
      uint32_t h = static_cast<uint32_t>(b[i].bottom) - static_cast<uint32_t>(b[i].top);
      area += w * h;
   }
   return area;
}

// Comparing box lists relies on the canonical banded form that miValidRegion checks, in which
// equal pixel sets have equal lists. Extents count for empty regions too, so (0, 0, 0, 0) and (5,
// 5, 5, 5) differ.
bool miRegionsEqual(const miRegion *reg1, const miRegion *reg2)
{
   const Rect &e1 = reg1->extents;
   const Rect &e2 = reg2->extents;
   if (e1.left != e2.left || e1.top != e2.top || e1.right != e2.right || e1.bottom != e2.bottom) {
      return false;
   }
   int32_t n = miRegionNumRects(reg1);
   if (n != miRegionNumRects(reg2)) {
      return false;
   }
   const Rect *b1 = miRegionBoxes(reg1);
   const Rect *b2 = miRegionBoxes(reg2);
   for (int32_t i = 0; i < n; i++) {
      if (b1[i].left != b2[i].left || b1[i].top != b2[i].top || b1[i].right != b2[i].right ||
          b1[i].bottom != b2[i].bottom) {
         return false;
      }
   }
   return true;
}

// Checks the form the other functions rely on in one pass over the bands, growing box along the
// way to compare it with the stored extents at the end. A broken region fails.
bool miValidRegion(const miRegion *region)
{
   const Rect &e = region->extents;
   if (e.left > e.right || e.top > e.bottom) {
      return false;
   }
   if (region->data == nullptr) {
      return true;
   }
   int32_t n = region->data->numRects;
   if (n == 0) {
      return region->data->size != 0 || region->data == &miEmptyData;
   }
   // One box must be stored as extents with null data, never in a block.
   if (n == 1) {
      return false;
   }
   const Rect *b = boxes(region->data);
   Rect box = {b[0].left, b[0].top, b[0].right, b[n - 1].bottom};
   const Rect *end = b + n;
   const Rect *prevBand = nullptr;
   const Rect *prevBandEnd = nullptr;
   for (const Rect *band = b; band != end;) {
      const Rect *bEnd = bandEnd(band, end);
      for (const Rect *p = band; p != bEnd; p++) {
         if (isEmptyBox(*p) || p->bottom != band->bottom) {
            return false;
         }
         // Boxes of a band need a gap between them: [0, 5) and [5, 9) belong in the single box [0,
         // 9).
         if (p != band && p->left <= (p - 1)->right) {
            return false;
         }
         box.left = std::min(box.left, p->left);
         box.right = std::max(box.right, p->right);
      }
      if (prevBand != nullptr) {
         if (band->top < prevBand->bottom) {
            return false;
         }
         // Touching bands with identical spans belong in one band, the way coalesce joins them, so
         // such a pair makes the region invalid.
         if (band->top == prevBand->bottom && bEnd - band == prevBandEnd - prevBand) {
            bool same = true;
            for (ptrdiff_t i = 0; i < bEnd - band && same; i++) {
               same = band[i].left == prevBand[i].left && band[i].right == prevBand[i].right;
            }
            if (same) {
               return false;
            }
         }
      }
      prevBand = band;
      prevBandEnd = bEnd;
      band = bEnd;
   }
   return box.left == e.left && box.top == e.top && box.right == e.right && box.bottom == e.bottom;
}

// Walks the boxes in band order, so the search can stop at the first box that lies below the point
// or to the right of it. box is written only when the point is found.
bool miPointInRegion(const miRegion *region, int32_t x, int32_t y, Rect *box)
{
   int32_t n = miRegionNumRects(region);
   if (n == 0) {
      return false;
   }
   const Rect &e = region->extents;
   if (x < e.left || x >= e.right || y < e.top || y >= e.bottom) {
      return false;
   }
   const Rect *b = miRegionBoxes(region);
   for (int32_t i = 0; i < n; i++) {
      if (y >= b[i].bottom) {
         continue; // band above the point
      }
      if (y < b[i].top || x < b[i].left) {
         break; // passed the point
      }
      if (x >= b[i].right) {
         continue;
      }
      *box = b[i];
      return true;
   }
   return false;
}

// Tracks coverage by moving (x, y) forward and stops once both a covered and an uncovered part are
// known. For bands [0, 10) on rows 0 to 5 and [0, 20) on rows 5 to 10, rect (0, 0, 10, 10) moves y
// to 5 and then to 10 without a gap, so the answer is MI_RECT_IN.
int miRectIn(const miRegion *region, const Rect *rect)
{
   int32_t n = miRegionNumRects(region);
   if (n == 0 || isEmptyBox(*rect) || !overlaps(region->extents, *rect)) {
      return MI_RECT_OUT;
   }
   if (region->data == nullptr) {
      return contains(region->extents, *rect) ? MI_RECT_IN : MI_RECT_PART;
   }
   bool partIn = false;
   bool partOut = false;
   // (x, y): the first pixel of rect not yet known to be covered, walking row bands downward.
   int32_t x = rect->left;
   int32_t y = rect->top;
   const Rect *b = boxes(region->data);
   for (const Rect *p = b; p != b + n; p++) {
      if (p->bottom <= y) {
         continue; // band above the open row
      }
      if (p->top > y) {
         partOut = true; // gap between the open row and this band
         if (partIn || p->top >= rect->bottom) {
            break;
         }
         y = p->top;
      }
      if (p->right <= x) {
         continue; // left of the open column
      }
      if (p->left > x) {
         partOut = true;
         if (partIn) {
            break;
         }
      }
      if (p->left < rect->right) {
         partIn = true;
         if (partOut) {
            break;
         }
      }
      if (p->right >= rect->right) {
         // With y at the band's bottom, the first test in the loop skips the remaining boxes of
         // this band.
         y = p->bottom; // this band covers the rest of the row
         if (y >= rect->bottom) {
            break;
         }
         x = rect->left;
      } else {
         // Boxes of a band are maximal: the part right of this one is uncovered.
         partOut = true;
         break;
      }
   }
   if (!partIn) {
      return MI_RECT_OUT;
   }
   // Without partOut, a y short of the bottom means the boxes ran out before the last rows of
   // rect, which are therefore uncovered.
   return partOut || y < rect->bottom ? MI_RECT_PART : MI_RECT_IN;
}

// Returns 0 for a region without boxes. For miClipSpans the result is also the largest number of
// pieces one span can be cut into.
int32_t miFindMaxBand(const miRegion *region)
{
   int32_t n = miRegionNumRects(region);
   const Rect *b = miRegionBoxes(region);
   const Rect *end = b + n;
   int32_t best = 0;
   for (const Rect *band = b; band != end;) {
      const Rect *bEnd = bandEnd(band, end);
      best = std::max(best, static_cast<int32_t>(bEnd - band));
      band = bEnd;
   }
   return best;
}

void miPrintRegion(const miRegion *region)
{
   int32_t n = miRegionNumRects(region);
   int32_t size = region->data != nullptr ? region->data->size : 0;
   const Rect &e = region->extents;
   Warning("num: %d size: %d\n", n, size);
   Warning("extents: %d %d %d %d\n", e.left, e.top, e.right, e.bottom);
   if (n <= 0) {
      return;
   }
   const Rect *b = miRegionBoxes(region);
   for (int32_t i = 0; i < n; i++) {
      Warning("%4d %4d %4d %4d", b[i].left, b[i].top, b[i].right, b[i].bottom);
   }
   Warning("\n");
}

void miTranslateRegionByBoundary(miRegion *region, int32_t dx, int32_t dy, int32_t lo, int32_t hi)
{
   // Adds as unsigned, so an overflowing move wraps instead of being undefined.
   auto add = [](int32_t v, int32_t d) {
      return static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(d));
   };
   // Differences to the bounds are formed in 64 bits: the default bounds are 2^31 apart.
   auto sub = [](int32_t a, int32_t b) { return static_cast<int64_t>(a) - b; };
   auto move = [&](Rect *r) {
      r->left = add(r->left, dx);
      r->right = add(r->right, dx);
      r->top = add(r->top, dy);
      r->bottom = add(r->bottom, dy);
   };
   // Outside [lo, hi]: one of the differences is negative, or all four are zero.
   auto outside = [&](const Rect &r) {
      return (sub(r.right, lo) | sub(r.bottom, lo) | sub(hi, r.left) | sub(hi, r.top)) <= 0;
   };
   auto clamp = [&](Rect *r) {
      r->left = std::max(r->left, lo);
      r->top = std::max(r->top, lo);
      r->right = std::min(r->right, hi);
      r->bottom = std::min(r->bottom, hi);
   };

   move(&region->extents);
   int32_t n = region->data != nullptr ? region->data->numRects : 0;
   Rect *b = region->data != nullptr ? boxes(region->data) : nullptr;
   for (int32_t i = 0; i < n; i++) {
      move(&b[i]);
   }
   const Rect &e = region->extents;
   // The OR of the differences is negative exactly when one of them is, so a single comparison
   // tests all four edges. A region still fully inside needs no clipping.
   if ((sub(e.left, lo) | sub(e.top, lo) | sub(hi, e.right) | sub(hi, e.bottom)) >= 0) {
      return;
   }
   if (outside(e)) {
      miRegionEmpty(region);
      return;
   }
   clamp(&region->extents);
   if (region->data == nullptr) {
      return;
   }
   int32_t kept = 0;
   for (int32_t i = 0; i < n; i++) {
      if (outside(b[i])) {
         continue;
      }
      // Compacts in place; kept never exceeds i, so no unread box is overwritten.
      b[kept] = b[i];
      clamp(&b[kept]);
      kept++;
   }
   if (kept == n) {
      setExtents(region);
      return;
   }
   region->data->numRects = kept;
   if (kept == 0) {
      miRegionEmpty(region);
   } else if (kept == 1) {
      // Read from the block before it is freed; a lone box has to live in extents.
      region->extents = b[0];
      freeData(region);
      region->data = nullptr;
   } else {
      setExtents(region);
   }
}

// Pixels pushed past the fixed bounds are clipped away, and moving the region back does not
// restore them.
void miTranslateRegion(miRegion *region, int32_t dx, int32_t dy)
{
   miTranslateRegionByBoundary(region, dx, dy, -1879048193, 268435455);
}

} // extern "C"
