// Banded regions: clipping horizontal spans.

#include "miRegionInt.h"

#include <algorithm>
#include <utility>

namespace {

// Cuts horizontal spans to the boxes of a region. Points and widths are parallel arrays, so a swap
// has to move both entries together. When the region has a data block, miClipSpans sorts the spans
// by row unless told they are sorted, then walks spans and bands downward side by side and lets
// clipSpan write the pieces.
void swapSpans(Point *points, int32_t *widths, int32_t i, int32_t j)
{
   std::swap(points[i], points[j]);
   std::swap(widths[i], widths[j]);
}

// Sorts points and widths together by row: quicksort on the middle element, insertion sort for
// eight spans or fewer. Recursion goes into the smaller side only.
void sortSpans(Point *points, int32_t *widths, int32_t count)
{
   while (count > 8) {
      // The pivot sits at index 0 during the partition, where it also stops the downward scan of
      // j, which has no bounds test of its own.
      swapSpans(points, widths, 0, count / 2);
      int32_t pivot = points[0].y;
      int32_t i = 0;
      int32_t j = count;
      for (;;) {
         do {
            i++;
         } while (i < count && points[i].y < pivot);
         do {
            j--;
         } while (points[j].y > pivot);
         if (i >= j) {
            break;
         }
         swapSpans(points, widths, i, j);
      }
      swapSpans(points, widths, 0, j);
      // [0, j) <= pivot, [j + 1, count) >= pivot
      if (j < count - j - 1) {
         // Recursing into the smaller side and looping on the larger keeps the depth logarithmic
         // even with bad pivots.
         sortSpans(points, widths, j);
         points += j + 1;
         widths += j + 1;
         count -= j + 1;
      } else {
         sortSpans(points + j + 1, widths + j + 1, count - j - 1);
         count = j;
      }
   }
   for (int32_t i = 1; i < count; i++) {
      Point p = points[i];
      int32_t w = widths[i];
      int32_t j = i;
      for (; j > 0 && points[j - 1].y > p.y; j--) {
         points[j] = points[j - 1];
         widths[j] = widths[j - 1];
      }
      points[j] = p;
      widths[j] = w;
   }
}

// Writes the part of span [x, x + w) inside [left, right); returns whether there was one.
bool clipSpan(int32_t x, int32_t y, int32_t w, int32_t left, int32_t right, Point *outPoint,
              int32_t *outWidth)
{
   // A width of 0 or less gives an empty range and no output; 64-bit ends keep x + w from
   // overflowing.
   int64_t from = std::max<int64_t>(x, left);
   int64_t to = std::min<int64_t>(static_cast<int64_t>(x) + w, right);
   if (from >= to) {
      return false;
   }
   *outPoint = Point{static_cast<int32_t>(from), y};
   *outWidth = static_cast<int32_t>(to - from);
   return true;
}

} // namespace

// Returns the number of pieces written. One span can give a piece for each box of a band, so the
// output arrays need room for count times the widest band, as miFindMaxBand reports it.
extern "C" int32_t miClipSpans(const miRegion *region, Point *points, int32_t *widths,
                               int32_t count, Point *outPoints, int32_t *outWidths, bool sorted)
{
   int32_t written = 0;
   if (count <= 0) {
      return 0;
   }
   if (region->data == nullptr) {
      const Rect &e = region->extents;
      for (int32_t i = 0; i < count; i++) {
         if (points[i].y >= e.top && points[i].y < e.bottom &&
             clipSpan(points[i].x, points[i].y, widths[i], e.left, e.right, &outPoints[written],
                      &outWidths[written])) {
            written++;
         }
      }
      return written;
   }
   int32_t n = region->data->numRects;
   if (n == 0) {
      return 0;
   }
   // Reorders the caller's arrays in place. Row order is required because band never moves back: a
   // span above a band already passed would find nothing.
   if (!sorted && count > 1) {
      sortSpans(points, widths, count);
   }
   const Rect *band = mi::boxes(region->data);
   const Rect *end = band + n;
   for (int32_t i = 0; i < count && band != end; i++) {
      int32_t y = points[i].y;
      while (band != end && band->bottom <= y) {
         band = mi::bandEnd(band, end);
      }
      if (band == end || y < band->top) {
         continue;
      }
      // A separate cursor leaves band in place for further spans on the same row. A span at x 0 of
      // width 10 against [1, 3) and [5, 20) gives width 2 at 1 and width 5 at 5.
      for (const Rect *b = band; b != end && b->top == band->top; b++) {
         if (clipSpan(points[i].x, y, widths[i], b->left, b->right, &outPoints[written],
                      &outWidths[written])) {
            written++;
         }
      }
   }
   return written;
}
