/*
 * miRegion: an exact set of pixels held as a sorted list of boxes in y-x banded form, with union,
 * intersection, subtraction, inversion, translation, point and rectangle tests, span clipping and
 * conversion from rectangle lists, all built on one band-sweep engine.
 *
 * A box is a Rect (half-open). A region is its bounding box `extents` and a data block:
 *   - data null: the region is exactly the box `extents`;
 *   - data with numRects 0: the region is empty (extents has right = left, bottom = top);
 *   - otherwise the union of the numRects boxes that follow the block header.
 * In a valid region the boxes are non-empty, sorted by top then left; boxes with the same top form
 * a band (same top and bottom, no overlap, touching boxes joined); bands do not overlap and two
 * touching bands never have the same x-spans (they are coalesced); a single box lives in extents
 * with data null; extents is the bounding box.
 *
 * Data blocks are malloc'ed (8 + 16 * size bytes) and belong to their region; a block whose size is
 * 0 is a shared sentinel and is never freed or written. When memory runs out the region being built
 * becomes broken (extents {0, 0, 0, 0}, data miBrokenData) and the operation returns false; every
 * set operation given a broken operand gives a broken result. A broken region stays broken until
 * init, reset, empty or a copy from a good region overwrites it. No locks: a region belongs to one
 * thread at a time.
 */
#pragma once

#include "vncRect.h"

VLK_EXTERN_C_BEGIN

typedef struct miRegionData {
   int32_t size;     /* boxes the block has room for; 0 for the shared sentinels */
   int32_t numRects; /* boxes in use */
   /* size boxes (Rect) follow */
} miRegionData;

typedef struct miRegion {
   Rect extents;
   miRegionData *data;
} miRegion;

/* Input rectangles of miRectsToRegion. */
typedef struct miRectangle {
   int32_t x;
   int32_t y;
   uint16_t width;
   uint16_t height;
} miRectangle;

/* A set operation of the shape of miUnion, miIntersect and miSubtract. */
typedef bool (*miRegionOp)(miRegion *result, const miRegion *reg1, const miRegion *reg2);

/* Filter of miRegionMatch. */
typedef bool (*miRegionPredicate)(const Rect *box, void *context);

/* The shared sentinels; never written. */
VLK_EXPORT extern const Rect miEmptyBox;     /* {0, 0, 0, 0} */
VLK_EXPORT extern miRegionData miEmptyData;  /* data of every empty region */
VLK_EXPORT extern miRegionData miBrokenData; /* data of a broken region */
VLK_EXPORT extern miRegion miBrokenRegion;   /* returned when a record cannot be allocated */

/* Ordering value of miRectsToRegion: the rectangles are already y-x banded. */
#define MI_RECTS_YXBANDED 18

/* Values of miRectIn. */
#define MI_RECT_OUT 0
#define MI_RECT_IN 1
#define MI_RECT_PART 2

/* The boxes of a region: extents for a region without data. */
static inline Rect *miRegionBoxes(const miRegion *r)
{
   return r->data != NULL ? (Rect *)(r->data + 1) : (Rect *)&r->extents;
}

/* The number of boxes: 1 for a region without data. */
static inline int32_t miRegionNumRects(const miRegion *r)
{
   return r->data != NULL ? r->data->numRects : 1;
}

/*
 * A new heap region (a 24-byte record); miBrokenRegion when the record cannot be allocated. With
 * a box the region is that box; without, it is empty with room for size boxes when size > 1.
 */
VLK_EXPORT miRegion *miRegionCreate(const Rect *box, int32_t size);
/* miRegionCreate in place. */
VLK_EXPORT void miRegionInit(miRegion *region, const Rect *box, int32_t size);
/* Frees owned data, then the record unless it is miBrokenRegion. */
VLK_EXPORT void miRegionDestroy(miRegion *region);
/* Frees owned data of a region initialised in place. */
VLK_EXPORT void miRegionUninit(miRegion *region);
/* Frees owned data and marks the region broken; returns false. */
VLK_EXPORT bool miRegionBreak(miRegion *region);
/* Makes room for n more boxes; false (region broken) when memory runs out. */
VLK_EXPORT bool miRectAlloc(miRegion *region, int32_t n);
/* Frees owned data and makes the region empty at its extents' top-left corner. */
VLK_EXPORT void miRegionEmpty(miRegion *region);
/* Frees owned data; the region becomes box. */
VLK_EXPORT void miRegionReset(miRegion *region, const Rect *box);
/* dst becomes a copy of src (reusing dst's block when it has room); false when memory runs out. */
VLK_EXPORT bool miRegionCopy(miRegion *dst, const miRegion *src);
/*
 * Only when dst has no data, dst is not src and src has owned data: gives dst a block with room
 * for src's numRects boxes and sets size and numRects to that count; the boxes are not copied.
 */
VLK_EXPORT bool miRegionDataCopy(miRegion *dst, const miRegion *src);

/* result = reg1 ∪ reg2; result may be an operand. */
VLK_EXPORT bool miUnion(miRegion *result, const miRegion *reg1, const miRegion *reg2);
/* result = reg1 ∩ reg2; result may be an operand. */
VLK_EXPORT bool miIntersect(miRegion *result, const miRegion *reg1, const miRegion *reg2);
/* regD = regM − regS; regD may be an operand. */
VLK_EXPORT bool miSubtract(miRegion *regD, const miRegion *regM, const miRegion *regS);
/* result = box − reg. */
VLK_EXPORT bool miInverse(miRegion *result, const miRegion *reg, const Rect *box);
/*
 * op(dst, src, R) with R the one-box region rect. An empty rect is overwritten with {0, 0, 0, 0}
 * and R is then the empty region. Returns op's result.
 */
VLK_EXPORT bool miApplyRect(miRegion *dst, const miRegion *src, Rect *rect, miRegionOp op);

/* True when the region has at least one box. */
VLK_EXPORT bool miRegionNotEmpty(const miRegion *region);
/* True for no boxes, and for a data-less region whose extents are degenerate on both axes. */
VLK_EXPORT bool miIsRegionVoid(const miRegion *region);
/* True when the region is broken. */
VLK_EXPORT bool miRegionBroken(const miRegion *region);
/* The bounding box. */
VLK_EXPORT Rect *miRegionExtents(miRegion *region);
/* Sum of the box areas in wrapping 32-bit arithmetic. */
VLK_EXPORT uint32_t miRegionArea(const miRegion *region);
/* Equal extents, equal box counts and equal boxes in order. */
VLK_EXPORT bool miRegionsEqual(const miRegion *reg1, const miRegion *reg2);
/* True when every invariant of a valid region holds. */
VLK_EXPORT bool miValidRegion(const miRegion *region);
/* Whether (x, y) lies in the region; the box that holds it goes to *box when it does. */
VLK_EXPORT bool miPointInRegion(const miRegion *region, int32_t x, int32_t y, Rect *box);
/* MI_RECT_OUT when no pixel of rect is in the region, MI_RECT_IN when all are, else MI_RECT_PART.
 */
VLK_EXPORT int miRectIn(const miRegion *region, const Rect *rect);
/* The largest number of boxes in one band (1 without data, 0 when empty). */
VLK_EXPORT int32_t miFindMaxBand(const miRegion *region);
/* Writes the box count, extents and boxes through Warning. */
VLK_EXPORT void miPrintRegion(const miRegion *region);
/*
 * dst = the union of those boxes of src for which predicate(box, context) is true; true when any
 * box matched. False without a match also when memory runs out (dst is then broken).
 */
VLK_EXPORT bool miRegionMatch(miRegion *dst, const miRegion *src, miRegionPredicate predicate,
                              void *context);
/* Moves the region by (dx, dy) (32-bit arithmetic) and clips it to [lo, hi] on both axes. */
VLK_EXPORT void miTranslateRegionByBoundary(miRegion *region, int32_t dx, int32_t dy, int32_t lo,
                                            int32_t hi);
/* miTranslateRegionByBoundary with the bounds -1879048193 and 268435455. */
VLK_EXPORT void miTranslateRegion(miRegion *region, int32_t dx, int32_t dy);
/*
 * A new heap region of the rectangles clipped to [lo, hi]; with ordering MI_RECTS_YXBANDED the
 * rectangles are taken as already banded, otherwise they are sorted and merged.
 */
VLK_EXPORT miRegion *miRectsToRegionByBoundary(int32_t count, const miRectangle *rects,
                                               int32_t ordering, int32_t lo, int32_t hi);
/* miRectsToRegionByBoundary with the bounds -1879048193 and 268435455. */
VLK_EXPORT miRegion *miRectsToRegion(int32_t count, const miRectangle *rects, int32_t ordering);
/*
 * Adds src's boxes to dst's list; when they do not simply extend dst in banded order, dst's
 * extents are marked for validation (right = left) and miRegionValidate must follow.
 */
VLK_EXPORT bool miRegionAppend(miRegion *dst, const miRegion *src);
/*
 * Turns a region whose boxes are an arbitrary list (extents marked right = left) into a valid
 * region; *overlap tells whether any boxes overlapped. False (broken) when memory runs out.
 */
VLK_EXPORT bool miRegionValidate(miRegion *region, bool *overlap);
/*
 * Clips count spans (left end and row in points, length in widths) to the region into outPoints
 * and outWidths, one output span per non-empty piece; returns how many were written. Unless sorted
 * (or count is 1) the input arrays are first sorted by row in place. The outputs need room for
 * count × miFindMaxBand(region) spans and must not overlap the inputs.
 */
VLK_EXPORT int32_t miClipSpans(const miRegion *region, Point *points, int32_t *widths,
                               int32_t count, Point *outPoints, int32_t *outWidths, bool sorted);

VLK_EXTERN_C_END
