// Banded regions from unordered boxes: validation, appending and conversion from rectangles.

#include "miRegionInt.h"

#include <algorithm>
#include <cstring>

namespace {

using mi::boxes;

// One of the valid regions that validation scatters the sorted boxes into.
struct Piece {
   // The first box seeds a piece, so reg's list holds at least one box from the start; placeBox
   // relies on that when it looks at the last one.
   miRegion reg;
   // Indexes into reg's list where the last two bands start; both are 0 while the piece has a
   // single band.
   int32_t prevBand;
   int32_t curBand;
};

// Finishes a piece: last band coalesced, extents made the bounding box, one box moved to extents.
void finishPiece(Piece &p)
{
   // The last band had no successor to trigger its coalescing in placeBox, so that step is made up
   // for here.
   mi::Builder out{&p.reg};
   mi::coalesce(out, p.prevBand, p.curBand);
   if (p.reg.data->numRects == 1) {
      // The box has to be copied out before its block is freed; null data then says that extents
      // is the single box.
      p.reg.extents = boxes(p.reg.data)[0];
      mi::freeData(&p.reg);
      p.reg.data = nullptr;
   } else {
      mi::setExtents(&p.reg);
   }
}

// Places box into the first piece where it continues the last band or starts a band below it.
// False when it fits none.
bool placeBox(Piece *pieces, int32_t numPieces, const Rect &box, bool *overlap, bool *ok)
{
   // Boxes arrive sorted by top, then left, so comparing with a piece's last box is enough to
   // decide whether it fits.
   for (int32_t j = 0; j < numPieces; j++) {
      Piece &p = pieces[j];
      mi::Builder out{&p.reg};
      Rect *last = out.at(out.count() - 1);
      if (box.top == last->top && box.bottom == last->bottom) {
         // Touching boxes merge without counting as overlap: last 0..10 and box 10..20 become
         // 0..20, while box 8..20 gives the same result but sets *overlap.
         if (box.left <= last->right) {
            if (box.left < last->right) {
               *overlap = true;
            }
            last->right = std::max(last->right, box.right);
         } else {
            *ok = out.add(box.left, box.top, box.right, box.bottom);
         }
         return true;
      }
      if (box.top >= last->bottom) {
         // A new band closes the current one, which can now be coalesced with the band above;
         // curBand then takes the index the new box is about to get.
         p.prevBand = mi::coalesce(out, p.prevBand, p.curBand);
         p.curBand = out.count();
         *ok = out.add(box.left, box.top, box.right, box.bottom);
         // True means that a piece was chosen; a failed add is reported through *ok alone.
         return true;
      }
   }
   return false;
}

void freePieces(Piece *pieces, int32_t numPieces)
{
   for (int32_t j = 0; j < numPieces; j++) {
      mi::freeData(&pieces[j].reg);
   }
   free(pieces);
}

} // namespace

extern "C" {

// Sorts the boxes, scatters them over pieces that are banded regions in themselves, then unites
// the pieces pairwise. Returns false when memory runs out or the region was already broken.
bool miRegionValidate(miRegion *region, bool *overlap)
{
   *overlap = false;
   // Null data means one box held in extents, which needs no sorting.
   if (region->data == nullptr) {
      return true;
   }
   int32_t n = region->data->numRects;
   if (n == 0) {
      return !miRegionBroken(region);
   }
   // Extents with a width say that the boxes are still in order; miRegionAppend collapses them to
   // zero width once order is lost.
   if (region->extents.left < region->extents.right) {
      if (n == 1) {
         region->extents = boxes(region->data)[0];
         mi::freeData(region);
         region->data = nullptr;
      } else {
         mi::trimData(region);
      }
      return true;
   }

   Rect *b = boxes(region->data);
   std::sort(b, b + n, [](const Rect &x, const Rect &y) {
      return x.top != y.top ? x.top < y.top : x.left < y.left;
   });

   int32_t roomPieces = 4;
   auto *pieces = static_cast<Piece *>(malloc(sizeof(Piece) * roomPieces));
   if (pieces == nullptr) {
      return miRegionBreak(region);
   }
   // Piece 0 reuses the input block: it is written only at or below the box being read.
   pieces[0] = Piece{{b[0], region->data}, 0, 0};
   region->data->numRects = 1;
   int32_t numPieces = 1;
   bool ok = true;
   for (int32_t i = 1; i < n && ok; i++) {
      // A copy, because piece 0 may write into slot i itself when it has taken all the boxes so
      // far.
      Rect box = b[i];
      if (placeBox(pieces, numPieces, box, overlap, &ok)) {
         continue;
      }
      if (numPieces == roomPieces) {
         // On failure realloc leaves the old array intact, so the cleanup below can still free it.
         auto *grown = static_cast<Piece *>(realloc(pieces, sizeof(Piece) * roomPieces * 2));
         if (grown == nullptr) {
            ok = false;
            break;
         }
         pieces = grown;
         roomPieces *= 2;
      }
      // Room for this box plus an even share of those left: n = 100, i = 20 and 4 pieces give 84 /
      // 4 = 21.
      int32_t room = (n - i + numPieces) / numPieces;
      miRegionData *d = mi::allocData(std::max(room, 1));
      if (d == nullptr) {
         ok = false;
         break;
      }
      boxes(d)[0] = box;
      d->numRects = 1;
      pieces[numPieces++] = Piece{{box, d}, 0, 0};
   }
   for (int32_t j = 0; j < numPieces && ok; j++) {
      ok = !miRegionBroken(&pieces[j].reg);
   }
   if (!ok) {
      // This frees the input block too, as piece 0 holds it, so region is pointed straight at the
      // broken marker afterwards.
      freePieces(pieces, numPieces);
      region->extents = miEmptyBox;
      region->data = &miBrokenData;
      return false;
   }
   for (int32_t j = 0; j < numPieces; j++) {
      finishPiece(pieces[j]);
   }

   // Unite the second half into the first half until one piece remains.
   while (numPieces > 1 && ok) {
      // With 5 pieces, 3 and 4 go into 0 and 1, then 2 into 0, then 1 into 0; an odd piece waits
      // for the next round.
      int32_t half = numPieces / 2;
      for (int32_t k = 0; k < half && ok; k++) {
         Piece &from = pieces[k + numPieces - half];
         ok = miUnion(&pieces[k].reg, &pieces[k].reg, &from.reg);
         mi::freeData(&from.reg);
         from.reg.data = nullptr;
      }
      numPieces -= half;
   }
   if (!ok) {
      freePieces(pieces, numPieces);
      region->extents = miEmptyBox;
      region->data = &miBrokenData;
      return false;
   }
   *region = pieces[0].reg;
   // Just the array goes: piece 0's list now belongs to region.
   free(pieces);
   return true;
}

// Adds src's boxes without merging them. If neither list continues the other, dst is left unsorted
// and needs miRegionValidate before use as a region.
bool miRegionAppend(miRegion *dst, const miRegion *src)
{
   if (miRegionBroken(src)) {
      return miRegionBreak(dst);
   }
   if (src->data == nullptr && dst->data == &miEmptyData) {
      dst->extents = src->extents;
      dst->data = nullptr;
      return true;
   }
   int32_t n = miRegionNumRects(src);
   if (n == 0 || dst == src) {
      return true;
   }
   int32_t dn = miRegionNumRects(dst);
   // The first append reserves at least 200 boxes, so a run of small appends need not reallocate
   // each time.
   int32_t room = dn == 0 ? std::max(n, 200) : n;
   if (!miRectAlloc(dst, room)) {
      return false;
   }
   // The allocation may have moved the list, or created it for a dst whose box sat in extents, so
   // count and pointers are taken after it.
   dn = dst->data->numRects;
   const Rect *in = miRegionBoxes(src);
   Rect *out = boxes(dst->data);
   bool prepend = false;
   Rect &e = dst->extents;
   if (dn == 0) {
      e = src->extents;
   } else if (e.left < e.right) {
      const Rect &dFirst = out[0];
      const Rect &dLast = out[dn - 1];
      const Rect &sFirst = in[0];
      const Rect &sLast = in[n - 1];
      // Comparisons are strict: a top of 10 under a bottom of 10 does not continue the list, since
      // touching bands may need coalescing and touching boxes merging.
      auto continues = [](const Rect &above, const Rect &below) {
         return below.top > above.bottom ||
                (below.top == above.top && below.bottom == above.bottom &&
                 below.left > above.right);
      };
      if (continues(dLast, sFirst)) {
         e.left = std::min(e.left, src->extents.left);
         e.right = std::max(e.right, src->extents.right);
         e.bottom = src->extents.bottom;
      } else if (continues(sLast, dFirst)) {
         prepend = true;
         e.left = std::min(e.left, src->extents.left);
         e.right = std::max(e.right, src->extents.right);
         e.top = src->extents.top;
      } else {
         e.right = e.left; // marked for miRegionValidate
      }
   }
   if (prepend) {
      // dst's boxes move up before src's are written, or they would be overwritten; the two ranges
      // can overlap, hence memmove.
      memmove(out + n, out, sizeof(Rect) * static_cast<size_t>(dn));
      memcpy(out, in, sizeof(Rect) * static_cast<size_t>(n));
   } else {
      memcpy(out + dn, in, sizeof(Rect) * static_cast<size_t>(n));
   }
   dst->data->numRects = dn + n;
   return true;
}

miRegion *miRectsToRegionByBoundary(int32_t count, const miRectangle *rects, int32_t ordering,
                                    int32_t lo, int32_t hi)
{
   miRegion *region = miRegionCreate(nullptr, 0);
   if (miRegionBroken(region) || count == 0) {
      return region;
   }
   // Far edges are summed in 64 bits, so x = 2147483000 with width 1000 is cut to hi instead of
   // wrapping negative.
   auto clip = [lo, hi](const miRectangle &r) {
      return Rect{
          std::max(r.x, lo), std::max(r.y, lo),
          static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(r.x) + r.width, hi)),
          static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(r.y) + r.height, hi))};
   };
   if (count == 1) {
      Rect box = clip(rects[0]);
      if (!mi::isEmptyBox(box)) {
         region->extents = box;
         region->data = nullptr;
      }
      return region;
   }
   if (count < 0) {
      return region;
   }
   miRegionData *d = mi::allocData(count);
   if (d == nullptr) {
      miRegionBreak(region);
      return region;
   }
   Rect *b = boxes(d);
   for (int32_t i = 0; i < count; i++) {
      Rect box = clip(rects[i]);
      if (!mi::isEmptyBox(box)) {
         b[d->numRects++] = box;
      }
   }
   if (d->numRects == 0) {
      free(d);
      return region;
   }
   region->data = d;
   if (d->numRects == 1) {
      region->extents = b[0];
      mi::freeData(region);
      region->data = nullptr;
   } else if (ordering == MI_RECTS_YXBANDED) {
      // The caller's promise of banded order is taken as given: nothing is sorted or merged here.
      mi::setExtents(region);
   } else {
      // Extents without width send miRegionValidate down its sorting path.
      region->extents = miEmptyBox;
      bool overlap;
      // The result can be dropped because a failure leaves region itself marked broken.
      miRegionValidate(region, &overlap);
   }
   return region;
}

miRegion *miRectsToRegion(int32_t count, const miRectangle *rects, int32_t ordering)
{
   // Boxes are cut to these bounds: x = 268435400 with width 100 ends at 268435455.
   return miRectsToRegionByBoundary(count, rects, ordering, -1879048193, 268435455);
}

} // extern "C"
