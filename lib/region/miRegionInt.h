// Helpers shared by the region sources: access to a data block's boxes and its ownership.
#pragma once

#include "miRegion.h"

#include <cstdlib>

namespace mi {

inline Rect *boxes(miRegionData *d)
{
   return reinterpret_cast<Rect *>(d + 1);
}

inline const Rect *boxes(const miRegionData *d)
{
   return reinterpret_cast<const Rect *>(d + 1);
}

inline bool ownsData(const miRegion *r)
{
   return r->data != nullptr && r->data->size != 0;
}

inline void freeData(miRegion *r)
{
   if (ownsData(r)) {
      free(r->data);
   }
}

inline size_t dataBytes(int32_t n)
{
   return sizeof(miRegionData) + sizeof(Rect) * static_cast<size_t>(n);
}

// A block for n boxes with numRects 0; null when memory runs out or n is not positive.
inline miRegionData *allocData(int32_t n)
{
   if (n <= 0) {
      return nullptr;
   }
   auto *d = static_cast<miRegionData *>(malloc(dataBytes(n)));
   if (d != nullptr) {
      d->size = n;
      d->numRects = 0;
   }
   return d;
}

inline bool isEmptyBox(const Rect &b)
{
   return b.left >= b.right || b.top >= b.bottom;
}

// Whether two boxes share a pixel (never for an empty box).
inline bool overlaps(const Rect &a, const Rect &b)
{
   return !isEmptyBox(a) && !isEmptyBox(b) && a.right > b.left && a.left < b.right &&
          a.bottom > b.top && a.top < b.bottom;
}

inline bool contains(const Rect &outer, const Rect &inner)
{
   return outer.left <= inner.left && outer.right >= inner.right && outer.top <= inner.top &&
          outer.bottom >= inner.bottom;
}

// Shrinks a block of more than 50 boxes that is less than half used (a failed shrink keeps it).
void trimData(miRegion *r);

// Sets extents to the bounding box of the boxes (the extents' corner for an empty block).
void setExtents(miRegion *r);

// The band of boxes starting at first: one past its last box.
inline const Rect *bandEnd(const Rect *first, const Rect *end)
{
   const Rect *p = first;
   while (p != end && p->top == first->top) {
      p++;
   }
   return p;
}

// A region being built box by box; boxes are addressed by index since the block may move. The
// region must hold a data block (a sentinel or owned).
struct Builder {
   miRegion *reg;

   int32_t count() const { return reg->data->numRects; }
   Rect *at(int32_t i) { return boxes(reg->data) + i; }

   // Appends a box; false with the region broken when memory runs out.
   bool add(int32_t left, int32_t top, int32_t right, int32_t bottom)
   {
      if (reg->data->numRects >= reg->data->size && !miRectAlloc(reg, 1)) {
         return false;
      }
      *at(reg->data->numRects++) = Rect{left, top, right, bottom};
      return true;
   }
};

// Joins the band starting at cur (running to the end) with the one starting at prev when they
// touch and have the same x-spans. Returns where the band that the next one is compared with
// starts.
int32_t coalesce(Builder &out, int32_t prev, int32_t cur);

} // namespace mi
