// Rectangle and point operations: every sum and difference formed in 64 bits and saturated.

#include "vncRect.h"

#include <algorithm>
#include <climits>

namespace {

// Saturates v to int32 and records in *ok whether it had to.
int32_t sat(int64_t v, bool *ok)
{
   // *ok is cleared but never set, so one flag that starts as true can collect the outcome of
   // several calls.
   if (v > INT32_MAX) {
      *ok = false;
      return INT32_MAX;
   }
   if (v < INT32_MIN) {
      *ok = false;
      return INT32_MIN;
   }
   return static_cast<int32_t>(v);
}

int32_t sat(int64_t v)
{
   bool ignored = true;
   return sat(v, &ignored);
}

bool isEmpty(const Rect *r)
{
   // Inverted edges count as empty too, which lets callers test the raw result of an intersection.
   return r->left >= r->right || r->top >= r->bottom;
}

// Extent along one axis: 0 when lo >= hi, else the 32-bit difference, 2147483647 when it wraps.
int64_t extent(int32_t lo, int32_t hi)
{
   if (lo >= hi) {
      return 0;
   }
   // Subtracting as unsigned avoids signed overflow: -2000000000 to 2000000000 gives 4000000000,
   // which reads as negative and is capped. The 64-bit return type keeps later products from
   // overflowing.
   int32_t d = static_cast<int32_t>(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo));
   return d < 0 ? INT32_MAX : d;
}

int64_t width(const Rect *r)
{
   return extent(r->left, r->right);
}

int64_t height(const Rect *r)
{
   return extent(r->top, r->bottom);
}

// Division rounding toward minus infinity for a positive divisor.
int64_t floorDiv(int64_t n, int64_t d)
{
   // Plain division truncates toward zero, so negatives are shifted first: -7 / 2 becomes -8 / 2 =
   // -4.
   return n < 0 ? (n - (d - 1)) / d : n / d;
}

// Division rounding toward plus infinity for a positive divisor.
int64_t ceilDiv(int64_t n, int64_t d)
{
   // 7 / 2 becomes 8 / 2 = 4; for -7 / 2 truncation already rounds up, to -3.
   return n + (d - 1) >= 0 ? (n + (d - 1)) / d : n / d;
}

// One axis of Rect_ApplyDiffEx: a's edges moved by b -> c, scaled by ea / eb.
void applyDiffAxis(int32_t aLo, int32_t aHi, int32_t bLo, int32_t bHi, int32_t cLo, int32_t cHi,
                   int64_t ea, int64_t eb, int32_t *lo, int32_t *hi, bool *ok)
{
   // With a 0..10, b 0..100 and c 0..150 the far edge moved by 50, scaled to 50 * 10 / 100 = 5, so
   // a becomes 0..15. An empty b falls back to the unscaled move, which avoids dividing by zero,
   // and an empty a stays put.
   int64_t dLo = static_cast<int64_t>(cLo) - bLo;
   int64_t dHi = static_cast<int64_t>(cHi) - bHi;
   if (ea == eb || eb == 0) {
      *lo = sat(aLo + dLo, ok);
      *hi = sat(aHi + dHi, ok);
   } else if (ea == 0) {
      *lo = aLo;
      *hi = aHi;
   } else {
      *lo = sat(aLo + dLo * ea / eb, ok);
      *hi = sat(aHi + dHi * ea / eb, ok);
   }
}

// One axis of Rect_IntersectPair: i's edges carried from a's space into m's.
void mapAxis(int32_t aLo, int32_t aHi, int32_t iLo, int32_t iHi, int32_t mLo, int32_t mHi,
             int64_t ea, int64_t em, int32_t *lo, int32_t *hi)
{
   // Both offsets are taken from the like edge of a, so an i equal to a lands exactly on m.
   // Truncation then rounds outward: a 0..3, m 0..10 and i 1..2 give offsets 3 and -3, hence 3..7.
   int64_t dLo = static_cast<int64_t>(iLo) - aLo;
   int64_t dHi = static_cast<int64_t>(iHi) - aHi;
   // ea is not 0 here, as the caller has found a non-empty intersection with a.
   if (ea != em) {
      dLo = dLo * em / ea;
      dHi = dHi * em / ea;
   }
   *lo = sat(mLo + dLo);
   *hi = sat(mHi + dHi);
}

int32_t scaleCoord(int32_t v, int32_t fromLo, int64_t ef, int32_t toLo, int64_t et, bool snapLast)
{
   // An empty source axis has no scale, so the coordinate passes through unchanged.
   if (ef == 0) {
      return v;
   }
   // From 0..10 to 0..100, coordinate 9 would floor to 90; with snapLast it becomes 99, so the
   // last position maps to the last position.
   if (snapLast && static_cast<int64_t>(v) == fromLo + ef - 1) {
      return sat(toLo + et - 1);
   }
   return sat(toLo + floorDiv((static_cast<int64_t>(v) - fromLo) * et, ef));
}

// One axis of Rect_ScaleRect in the scaled case.
void scaleAxis(int32_t rLo, int32_t rHi, int32_t fromLo, int64_t ef, int32_t toLo, int64_t et,
               bool grow, int32_t *lo, int32_t *hi)
{
   if (ef == 0) {
      *lo = rLo;
      *hi = rHi;
      return;
   }
   // The near edge rounds down and the far edge up, so the result covers all of the scaled
   // rectangle.
   int32_t nearEdge = sat(toLo + floorDiv((static_cast<int64_t>(rLo) - fromLo) * et, ef));
   int32_t farEdge = sat(toLo + ceilDiv((static_cast<int64_t>(rHi) - fromLo) * et, ef));
   if (grow) {
      uint32_t ue = static_cast<uint32_t>(ef);
      // Half of the rounded-up scale factor, itself rounded up: et = 30 and ef = 10 give (3 + 1) /
      // 2 = 2 on either side, et = 5 gives 1.
      uint32_t g = ((static_cast<uint32_t>(et) + ue - 1) / ue + 1) / 2;
      nearEdge = static_cast<int32_t>(static_cast<uint32_t>(nearEdge) - g);
      farEdge = static_cast<int32_t>(static_cast<uint32_t>(farEdge) + g);
   }
   *lo = nearEdge;
   *hi = farEdge;
}

} // namespace

extern "C" {

bool Rect_IsEqual(const Rect *a, const Rect *b)
{
   bool ea = isEmpty(a);
   bool eb = isEmpty(b);
   // All empty rectangles are equal, wherever they lie; one empty and one non-empty never are.
   if (ea || eb) {
      return ea && eb;
   }
   return a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

bool Rect_IsSizeEqual(const Rect *a, const Rect *b)
{
   bool ea = isEmpty(a);
   bool eb = isEmpty(b);
   if (ea || eb) {
      return ea && eb;
   }
   // Unsigned differences hold the full range, so two sizes above 2147483647 still compare as
   // different, which the capped width and height would not show.
   auto diff = [](int32_t lo, int32_t hi) {
      return static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo);
   };
   return diff(a->left, a->right) == diff(b->left, b->right) &&
          diff(a->top, a->bottom) == diff(b->top, b->bottom);
}

// A negative size becomes 0 and a far edge past the range is cut to it; either makes the result
// false, but r is filled in regardless.
bool Rect_ClampedSetXYWH(Rect *r, int32_t x, int32_t y, int32_t w, int32_t h)
{
   bool ok = true;
   if (w < 0) {
      w = 0;
      ok = false;
   }
   if (h < 0) {
      h = 0;
      ok = false;
   }
   r->left = x;
   r->top = y;
   r->right = sat(static_cast<int64_t>(x) + w, &ok);
   r->bottom = sat(static_cast<int64_t>(y) + h, &ok);
   return ok;
}

// Edges saturate one by one, so a rectangle pushed against the limit shrinks and the call returns
// false. The result is built in a local, which lets dst be r.
bool Rect_Translate(Rect *dst, const Rect *r, const Point *offset)
{
   bool ok = true;
   int64_t dx = offset->x;
   int64_t dy = offset->y;
   Rect out;
   out.left = sat(r->left + dx, &ok);
   out.top = sat(r->top + dy, &ok);
   out.right = sat(r->right + dx, &ok);
   out.bottom = sat(r->bottom + dy, &ok);
   *dst = out;
   return ok;
}

bool Rect_TranslateInv(Rect *dst, const Rect *r, const Point *offset)
{
   Point neg;
   neg.x = static_cast<int32_t>(0u - static_cast<uint32_t>(offset->x));
   neg.y = static_cast<int32_t>(0u - static_cast<uint32_t>(offset->y));
   return Rect_Translate(dst, r, &neg);
}

// dst may be null for a plain overlap test. It is written even without overlap and then has
// crossed edges: 0..5 with 10..20 gives 10..5.
bool Rect_Intersect(Rect *dst, const Rect *a, const Rect *b)
{
   Rect out;
   out.left = std::max(a->left, b->left);
   out.top = std::max(a->top, b->top);
   out.right = std::min(a->right, b->right);
   out.bottom = std::min(a->bottom, b->bottom);
   if (dst != nullptr) {
      *dst = out;
   }
   return !isEmpty(&out);
}

// Sharing an edge or just a corner is enough, since the comparisons allow equality.
bool Rect_Adjacent(const Rect *a, const Rect *b)
{
   return std::max(a->left, b->left) <= std::min(a->right, b->right) &&
          std::max(a->top, b->top) <= std::min(a->bottom, b->bottom);
}

// An empty acc is replaced rather than extended, so accumulation can start from {0, 0, 0, 0}
// without pulling in the origin.
void Rect_Union(Rect *acc, const Rect *r)
{
   if (isEmpty(acc)) {
      *acc = *r;
   } else if (!isEmpty(r)) {
      Rect_BoundingBox(acc, acc, r);
   }
}

// Unlike Rect_Union, this does not skip empty inputs: their coordinates stretch the box too.
void Rect_BoundingBox(Rect *dst, const Rect *a, const Rect *b)
{
   Rect out;
   out.left = std::min(a->left, b->left);
   out.top = std::min(a->top, b->top);
   out.right = std::max(a->right, b->right);
   out.bottom = std::max(a->bottom, b->bottom);
   *dst = out;
}

// Just edges are compared, so an empty inner rectangle is judged by its coordinates.
bool Rect_ContainsRect(const Rect *outer, const Rect *inner)
{
   return outer->left <= inner->left && outer->top <= inner->top && inner->right <= outer->right &&
          inner->bottom <= outer->bottom;
}

bool Rect_ContainsPoint(const Rect *r, const Point *p)
{
   return r->left <= p->x && p->x < r->right && r->top <= p->y && p->y < r->bottom;
}

// The largest of four signed distances, not a Euclidean one. For 0..10 on both axes, point (15,
// 12) gives max(6, 3) = 6, an edge pixel gives 0 and (5, 5) gives -4.
int32_t Rect_PointDistance(const Rect *r, const Point *p)
{
   int32_t d = sat(static_cast<int64_t>(r->top) - p->y);
   d = std::max(d, sat(static_cast<int64_t>(r->left) - p->x));
   d = std::max(d, sat(static_cast<int64_t>(p->y) - (static_cast<int64_t>(r->bottom) - 1)));
   d = std::max(d, sat(static_cast<int64_t>(p->x) - (static_cast<int64_t>(r->right) - 1)));
   return d;
}

uint32_t Rect_Area(const Rect *r)
{
   if (isEmpty(r)) {
      return 0;
   }
   // Both factors are at most 2147483647, so the product fits 64 bits; 65536 x 65536 is one too
   // many for the result and returns 4294967295.
   uint64_t area = static_cast<uint64_t>(width(r)) * static_cast<uint64_t>(height(r));
   return area > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(area);
}

// Each edge of a moves by as much as that edge differs between b and c: 50 with 100 -> 120 becomes
// 70. False means that an edge was saturated.
bool Rect_ApplyDiff(Rect *dst, const Rect *a, const Rect *b, const Rect *c)
{
   bool ok = true;
   auto apply = [&ok](int32_t av, int32_t bv, int32_t cv) {
      return sat(av + (static_cast<int64_t>(cv) - bv), &ok);
   };
   Rect out;
   out.left = apply(a->left, b->left, c->left);
   out.top = apply(a->top, b->top, c->top);
   out.right = apply(a->right, b->right, c->right);
   out.bottom = apply(a->bottom, b->bottom, c->bottom);
   *dst = out;
   return ok;
}

bool Rect_ApplyDiffToPoint(Point *dst, const Point *a, const Point *b, const Point *c)
{
   bool ok = true;
   Point out;
   out.x = sat(a->x + (static_cast<int64_t>(c->x) - b->x), &ok);
   out.y = sat(a->y + (static_cast<int64_t>(c->y) - b->y), &ok);
   *dst = out;
   return ok;
}

// Like Rect_ApplyDiff, but the moves are scaled by a's size relative to b's, separately per axis.
bool Rect_ApplyDiffEx(Rect *dst, const Rect *a, const Rect *b, const Rect *c)
{
   bool ok = true;
   Rect out;
   applyDiffAxis(a->left, a->right, b->left, b->right, c->left, c->right, width(a), width(b),
                 &out.left, &out.right, &ok);
   applyDiffAxis(a->top, a->bottom, b->top, b->bottom, c->top, c->bottom, height(a), height(b),
                 &out.top, &out.bottom, &ok);
   *dst = out;
   return ok;
}

// Cuts a to b and finds the matching part of m, where m corresponds to the whole of a. Both
// outputs may be null, and on false both are zeroed.
bool Rect_IntersectPair(Rect *isect, const Rect *a, const Rect *b, Rect *mapped, const Rect *m)
{
   Rect i;
   Rect out = {0, 0, 0, 0};
   bool ok = Rect_Intersect(&i, a, b) && !isEmpty(m);
   if (ok) {
      mapAxis(a->left, a->right, i.left, i.right, m->left, m->right, width(a), width(m), &out.left,
              &out.right);
      mapAxis(a->top, a->bottom, i.top, i.bottom, m->top, m->bottom, height(a), height(m), &out.top,
              &out.bottom);
      ok = !isEmpty(&out);
   }
   if (!ok) {
      i = Rect{0, 0, 0, 0};
      out = i;
   }
   // Outputs are written after the last read of the inputs, so they may alias them.
   if (isect != nullptr) {
      *isect = i;
   }
   if (mapped != nullptr) {
      *mapped = out;
   }
   return ok;
}

bool Rect_MapRect(const Rect *a, const Rect *b, Rect *out, Rect *isect)
{
   Rect i;
   bool overlap = Rect_Intersect(&i, b, a);
   Rect o = {0, 0, 0, 0};
   if (overlap) {
      auto sub = [](int32_t x, int32_t y) {
         return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
      };
      auto add = [](int32_t x, int64_t y) {
         return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
      };
      o.left = sub(i.left, a->left);
      o.top = sub(i.top, a->top);
      o.right = add(o.left, width(&i));
      o.bottom = add(o.top, height(&i));
   }
   if (isect != nullptr) {
      *isect = i;
   }
   *out = o;
   return overlap;
}

void Rect_ScalePoint(const Rect *from, const Rect *to, const Point *p, Point *out, bool snapLast)
{
   Point o;
   o.x = scaleCoord(p->x, from->left, width(from), to->left, width(to), snapLast);
   o.y = scaleCoord(p->y, from->top, height(from), to->top, height(to), snapLast);
   *out = o;
}

void Rect_ScaleRect(const Rect *from, const Rect *to, const Rect *r, Rect *out, bool grow)
{
   int64_t efx = width(from);
   int64_t efy = height(from);
   int64_t etx = width(to);
   int64_t ety = height(to);
   // Equal sizes on both axes need just a move, and grow is ignored. If one axis differs, both go
   // through scaleAxis, where an axis of unchanged size still grows by 1.
   if (efx == etx && efy == ety) {
      int64_t dx = static_cast<int64_t>(to->left) - from->left;
      int64_t dy = static_cast<int64_t>(to->top) - from->top;
      Rect o;
      o.left = sat(r->left + dx);
      o.top = sat(r->top + dy);
      o.right = sat(r->right + dx);
      o.bottom = sat(r->bottom + dy);
      *out = o;
      return;
   }
   Rect o;
   scaleAxis(r->left, r->right, from->left, efx, to->left, etx, grow, &o.left, &o.right);
   scaleAxis(r->top, r->bottom, from->top, efy, to->top, ety, grow, &o.top, &o.bottom);
   *out = o;
}

} // extern "C"
