// Banded regions: the band sweep and the set operations built on it.

#include "miRegionInt.h"

#include <algorithm>
#include <cstring>

namespace {

using mi::Builder;
using mi::coalesce;

// One band function: writes the boxes of rows [top, bottom) from two runs of boxes.
using BandFn = bool (*)(Builder &out, const Rect *r1, const Rect *r1End, const Rect *r2,
                        const Rect *r2End, int32_t top, int32_t bottom);

// Combines two regions by walking their bands from top to bottom. sweep cuts the rows into ranges
// in which neither operand changes, hands each range to appendBand or to the operation's band
// function, and joins a finished band with the one above through coalesce. The public set
// operations first settle the cases that need no sweep, then run it with flags that tell which
// operand's own rows survive, and set the extents afterwards. Boxes go out through Builder, whose
// block can move, so the input runs must not point into it.
bool appendBand(Builder &out, const Rect *r, const Rect *rEnd, int32_t top, int32_t bottom)
{
   for (; r != rEnd; r++) {
      if (!out.add(r->left, top, r->right, bottom)) {
         return false;
      }
   }
   return true;
}

// Walks both runs at once and moves on from whichever box ends first, or from both if they end
// together. [0, 10) against [2, 4) and [6, 12) gives [2, 4) and [6, 10).
bool intersectBand(Builder &out, const Rect *r1, const Rect *r1End, const Rect *r2,
                   const Rect *r2End, int32_t top, int32_t bottom)
{
   while (r1 != r1End && r2 != r2End) {
      int32_t left = std::max(r1->left, r2->left);
      int32_t right = std::min(r1->right, r2->right);
      if (left < right && !out.add(left, top, right, bottom)) {
         return false;
      }
      if (r1->right == right) {
         r1++;
      }
      if (r2->right == right) {
         r2++;
      }
   }
   return true;
}

// Cuts each r1 box from left to right, with left marking where the uncut part starts. [0, 10)
// minus [2, 4) and [6, 12) writes [0, 2), moves left to 4, writes [4, 6) and moves left to 12, so
// no tail remains.
bool subtractBand(Builder &out, const Rect *r1, const Rect *r1End, const Rect *r2,
                  const Rect *r2End, int32_t top, int32_t bottom)
{
   for (; r1 != r1End; r1++) {
      int32_t left = r1->left;
      // Subtrahends that end before this piece do not cut it.
      while (r2 != r2End && r2->right <= left) {
         r2++;
      }
      // A separate cursor, because one subtrahend can reach into the next r1 box too; r2 itself
      // only passes boxes that end at or before left.
      const Rect *cut = r2;
      while (cut != r2End && cut->left < r1->right) {
         if (cut->left > left && !out.add(left, top, cut->left, bottom)) {
            return false;
         }
         left = std::max(left, cut->right);
         if (left >= r1->right) {
            break;
         }
         cut++;
      }
      if (left < r1->right && !out.add(left, top, r1->right, bottom)) {
         return false;
      }
   }
   return true;
}

// Takes boxes from both runs in order of their left edges and holds one span open until a box
// starts beyond it. [0, 5) and [8, 10) joined with [5, 7) give [0, 7) and [8, 10): touching spans
// merge, which keeps a gap between the boxes of a band.
bool unionBand(Builder &out, const Rect *r1, const Rect *r1End, const Rect *r2, const Rect *r2End,
               int32_t top, int32_t bottom)
{
   bool open = false;
   int32_t left = 0;
   int32_t right = 0;
   auto merge = [&](const Rect *r) {
      if (open && r->left <= right) {
         // The max matters for a box inside the open span: [2, 4) must not shorten [0, 10).
         right = std::max(right, r->right);
         return true;
      }
      if (open && !out.add(left, top, right, bottom)) {
         return false;
      }
      open = true;
      left = r->left;
      right = r->right;
      return true;
   };
   while (r1 != r1End || r2 != r2End) {
      const Rect *next;
      if (r2 == r2End || (r1 != r1End && r1->left < r2->left)) {
         next = r1++;
      } else {
         next = r2++;
      }
      if (!merge(next)) {
         return false;
      }
   }
   // The last span is still open when both runs end, and is written here.
   return !open || out.add(left, top, right, bottom);
}

// The sweep: result = f(reg1, reg2) band by band, keeping the parts covered by only one operand
// when its flag says so. Operands may be the result.
bool sweep(miRegion *result, const miRegion *reg1, const miRegion *reg2, BandFn fn, bool keep1,
           bool keep2)
{
   // A broken operand holds no boxes and would otherwise pass for an empty one, so it has to break
   // the result first.
   if (miRegionBroken(reg1) || miRegionBroken(reg2)) {
      return miRegionBreak(result);
   }
   // A data-less operand with an empty extents box has no pixels.
   auto boxCount = [](const miRegion *r) {
      return r->data == nullptr && mi::isEmptyBox(r->extents) ? 0 : miRegionNumRects(r);
   };
   int32_t n1 = boxCount(reg1);
   int32_t n2 = boxCount(reg2);
   // Operand boxes are read from the operand's block; a block the result would overwrite is kept
   // aside until the end. A data-less operand's box sits in extents, which the sweep leaves alone.
   const Rect *r1 = miRegionBoxes(reg1);
   const Rect *r2 = miRegionBoxes(reg2);
   miRegionData *oldData = nullptr;
   if ((result == reg1 && mi::ownsData(reg1)) || (result == reg2 && mi::ownsData(reg2))) {
      // With the sentinel in place of the operand's block, the builder allocates a new one, and r1
      // and r2 stay readable.
      oldData = result->data;
      result->data = &miEmptyData;
   }
   if (result->data == nullptr) {
      // With null data, miRectAlloc would take the old extents as the first box of the result.
      result->data = &miEmptyData;
   } else if (result->data->size != 0) {
      result->data->numRects = 0;
   }
   // A first estimate only: operands of 3 and 5 boxes ask for room for 10, and Builder::add grows
   // the block when more are needed.
   int32_t want = std::max(n1, n2) * 2;
   if (want > result->data->size && !miRectAlloc(result, want - result->data->numRects)) {
      // miRectAlloc has already broken the result; the block kept aside is all that is left to
      // free.
      free(oldData);
      return false;
   }

   Builder out{result};
   const Rect *r1End = r1 + n1;
   const Rect *r2End = r2 + n2;
   int32_t prevBand = 0;
   // ybot is the row down to which everything has been handled; a band that is only partly used up
   // resumes there.
   int32_t ybot = std::min(r1->top, r2->top);
   bool ok = true;
   auto emitBand = [&](auto &&fill) {
      int32_t cur = out.count();
      if (!fill()) {
         return false;
      }
      prevBand = coalesce(out, prevBand, cur);
      return true;
   };

   // Each turn emits the rows that only the upper operand has, then the rows both share, then
   // passes the bands that end at ybot. For rows [0, 10) and [5, 15), [0, 5) comes from the first
   // alone, [5, 10) goes to fn, and [10, 15) is left for the code after the loop.
   while (ok && r1 != r1End && r2 != r2End) {
      const Rect *b1End = mi::bandEnd(r1, r1End);
      const Rect *b2End = mi::bandEnd(r2, r2End);
      int32_t ytop;
      if (r1->top < r2->top) {
         int32_t top = std::max(r1->top, ybot);
         // The lone rows end at the band's own bottom or where the other operand's band starts,
         // whichever comes first.
         int32_t bot = std::min(r1->bottom, r2->top);
         if (keep1 && top != bot) {
            ok = emitBand([&] { return appendBand(out, r1, b1End, top, bot); });
         }
         ytop = r2->top;
      } else if (r2->top < r1->top) {
         int32_t top = std::max(r2->top, ybot);
         int32_t bot = std::min(r2->bottom, r1->top);
         if (keep2 && top != bot) {
            ok = emitBand([&] { return appendBand(out, r2, b2End, top, bot); });
         }
         ytop = r1->top;
      } else {
         ytop = r1->top;
      }
      ybot = std::min(r1->bottom, r2->bottom);
      // Bands that share no rows leave ybot at or above ytop: rows [0, 3) and [5, 10) give 3 and
      // 5, and fn is skipped.
      if (ok && ybot > ytop) {
         ok = emitBand([&] { return fn(out, r1, b1End, r2, b2End, ytop, ybot); });
      }
      if (r1->bottom == ybot) {
         r1 = b1End;
      }
      if (r2->bottom == ybot) {
         r2 = b2End;
      }
   }

   // The rest of the operand that did not run out, its current band clipped below ybot.
   const Rect *rest = r1 != r1End ? r1 : r2;
   const Rect *restEnd = r1 != r1End ? r1End : r2End;
   bool keepRest = r1 != r1End ? keep1 : keep2;
   if (ok && keepRest && rest != restEnd) {
      const Rect *bEnd = mi::bandEnd(rest, restEnd);
      int32_t top = std::max(rest->top, ybot);
      ok = emitBand([&] { return appendBand(out, rest, bEnd, top, rest->bottom); });
      // Only the first remaining band can match the last one written. Later bands are copied as
      // they stand, since the operand's own bands are already joined.
      for (const Rect *p = bEnd; ok && p != restEnd; p++) {
         ok = out.add(p->left, p->top, p->right, p->bottom);
      }
   }
   // Not earlier: the operand pointers, rest included, can point into this block until the copying
   // above ends.
   free(oldData);
   if (!ok) {
      return false; // the builder broke the result
   }

   // Picks the stored form by count. With no boxes or with several, the extents are still stale,
   // and the callers set them.
   int32_t n = out.count();
   if (n == 0) {
      mi::freeData(result);
      result->data = &miEmptyData;
   } else if (n == 1) {
      // Read before the block that holds it is freed.
      result->extents = *out.at(0);
      mi::freeData(result);
      result->data = nullptr;
   } else {
      mi::trimData(result);
   }
   return true;
}

bool isSingleBox(const miRegion *r)
{
   return r->data == nullptr;
}

} // namespace

extern "C" {

bool miIntersect(miRegion *result, const miRegion *reg1, const miRegion *reg2)
{
   if (miRegionNumRects(reg1) == 0 || miRegionNumRects(reg2) == 0 ||
       !mi::overlaps(reg1->extents, reg2->extents)) {
      // Broken regions hold no boxes, so they land in this branch and must be told apart from
      // empty ones.
      if (miRegionBroken(reg1) || miRegionBroken(reg2)) {
         return miRegionBreak(result);
      }
      miRegionEmpty(result);
      return true;
   }
   if (isSingleBox(reg1) && isSingleBox(reg2)) {
      // Formed in a local because result can be one of the operands whose extents are being read.
      Rect e;
      Rect_Intersect(&e, &reg1->extents, &reg2->extents);
      mi::freeData(result);
      result->extents = e;
      result->data = nullptr;
      return true;
   }
   // A single box that contains the other operand changes nothing, so a copy replaces the sweep.
   if (isSingleBox(reg2) && mi::contains(reg2->extents, reg1->extents)) {
      return miRegionCopy(result, reg1);
   }
   if (isSingleBox(reg1) && mi::contains(reg1->extents, reg2->extents)) {
      return miRegionCopy(result, reg2);
   }
   if (reg1 == reg2) {
      return miRegionCopy(result, reg1);
   }
   // Both flags are false: rows that only one operand covers are not part of an intersection.
   if (!sweep(result, reg1, reg2, intersectBand, false, false)) {
      return false;
   }
   // The pixels left can span less than the overlap of the two extents, so the extents are
   // recomputed from the boxes.
   mi::setExtents(result);
   return true;
}

bool miUnion(miRegion *result, const miRegion *reg1, const miRegion *reg2)
{
   if (reg1 == reg2) {
      return miRegionCopy(result, reg1);
   }
   if (miIsRegionVoid(reg1)) {
      if (miRegionBroken(reg1)) {
         return miRegionBreak(result);
      }
      return result == reg2 || miRegionCopy(result, reg2);
   }
   if (miIsRegionVoid(reg2)) {
      if (miRegionBroken(reg2)) {
         return miRegionBreak(result);
      }
      return result == reg1 || miRegionCopy(result, reg1);
   }
   if (isSingleBox(reg1) && mi::contains(reg1->extents, reg2->extents)) {
      return miRegionCopy(result, reg1);
   }
   if (isSingleBox(reg2) && mi::contains(reg2->extents, reg1->extents)) {
      return miRegionCopy(result, reg2);
   }
   // Taken before the sweep, which can overwrite the extents of a result that is also an operand.
   // The bounding box of both operands is exact for a union, so no rescan is needed.
   Rect bounds;
   Rect_BoundingBox(&bounds, &reg1->extents, &reg2->extents);
   if (!sweep(result, reg1, reg2, unionBand, true, true)) {
      return false;
   }
   result->extents = bounds;
   return true;
}

bool miSubtract(miRegion *regD, const miRegion *regM, const miRegion *regS)
{
   if (miRegionNumRects(regM) == 0 || miRegionNumRects(regS) == 0 ||
       !mi::overlaps(regM->extents, regS->extents)) {
      if (miRegionBroken(regM) || miRegionBroken(regS)) {
         return miRegionBreak(regD);
      }
      return miRegionCopy(regD, regM);
   }
   if (regM == regS) {
      miRegionEmpty(regD);
      return true;
   }
   // Rows of regM that regS does not reach are kept whole; rows that only regS has are dropped.
   if (!sweep(regD, regM, regS, subtractBand, true, false)) {
      return false;
   }
   mi::setExtents(regD);
   return true;
}

bool miInverse(miRegion *result, const miRegion *reg, const Rect *box)
{
   if (miRegionNumRects(reg) == 0 || !mi::overlaps(*box, reg->extents)) {
      if (miRegionBroken(reg)) {
         return miRegionBreak(result);
      }
      mi::freeData(result);
      result->extents = *box;
      result->data = nullptr;
      return true;
   }
   // A stack region without data serves as the first operand, so the inverse is a subtraction from
   // box. Box (0, 0, 10, 10) with reg covering (2, 2, 4, 4) gives four boxes in three bands: one
   // above, two beside and one below.
   miRegion whole = {*box, nullptr};
   if (!sweep(result, &whole, reg, subtractBand, true, false)) {
      return false;
   }
   mi::setExtents(result);
   return true;
}

bool miApplyRect(miRegion *dst, const miRegion *src, Rect *rect, miRegionOp op)
{
   miRegion r;
   // An empty rect reaches op as an empty region rather than as a data-less box, which
   // miRegionNotEmpty would count as not empty. The caller's rect is overwritten with miEmptyBox
   // as well.
   if (mi::isEmptyBox(*rect)) {
      *rect = miEmptyBox;
      r.extents = miEmptyBox;
      r.data = &miEmptyData;
   } else {
      r.extents = *rect;
      r.data = nullptr;
   }
   return op(dst, src, &r);
}

// Collects the matches in a temporary and writes dst last, so dst may be src. A false return means
// either no match, with dst empty, or a failure, with dst broken.
bool miRegionMatch(miRegion *dst, const miRegion *src, miRegionPredicate predicate, void *context)
{
   miRegion acc;
   miRegionInit(&acc, nullptr, 0);
   int32_t n = miRegionNumRects(src);
   const Rect *b = miRegionBoxes(src);
   bool matched = false;
   bool ok = true;
   for (int32_t i = 0; i < n && ok; i++) {
      if (predicate(&b[i], context)) {
         // miApplyRect can write through its rect argument, so it gets a copy instead of the
         // region's own box.
         Rect box = b[i];
         matched = true;
         ok = miApplyRect(&acc, &acc, &box, miUnion);
      }
   }
   ok = ok && miRegionCopy(dst, &acc);
   miRegionUninit(&acc);
   if (!ok) {
      miRegionBreak(dst);
      return false;
   }
   return matched;
}

} // extern "C"
