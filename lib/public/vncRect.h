/*
 * Rect and Point: the one rectangle and point type of the display library, with small operations
 * that never overflow. A Rect is half-open: it covers columns left .. right - 1 and rows
 * top .. bottom - 1, and it is empty when left >= right or top >= bottom. Empty rectangles are not
 * normalised; each operation says how it treats them.
 *
 * Every coordinate computed from a sum or difference is formed in 64 bits and saturated to the
 * signed 32-bit range; operations that can saturate return false when they did. The extent of a
 * Rect on an axis is 0 when it is empty on that axis, else right - left (bottom - top), taken as
 * 2147483647 when that difference does not fit. An output may be the same record as an input.
 * Nothing allocates and nothing locks.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct Rect {
   int32_t left;
   int32_t top;
   int32_t right;
   int32_t bottom;
} Rect;

typedef struct Point {
   int32_t x;
   int32_t y;
} Point;

/* True when both are empty (whatever their coordinates), else when all four coordinates match. */
VLK_EXPORT bool Rect_IsEqual(const Rect *a, const Rect *b);
/* True when both are empty, else when the 32-bit widths and heights of the raw coordinates match.
 */
VLK_EXPORT bool Rect_IsSizeEqual(const Rect *a, const Rect *b);
/*
 * r = {x, y, x + w, y + h} saturated, a negative w or h counting as 0. False when a size was
 * negative or a sum saturated.
 */
VLK_EXPORT bool Rect_ClampedSetXYWH(Rect *r, int32_t x, int32_t y, int32_t w, int32_t h);
/* dst = r moved by offset, every coordinate saturated; false when any saturated. */
VLK_EXPORT bool Rect_Translate(Rect *dst, const Rect *r, const Point *offset);
/* Rect_Translate by the 32-bit two's-complement negation of offset (-2147483648 stays). */
VLK_EXPORT bool Rect_TranslateInv(Rect *dst, const Rect *r, const Point *offset);
/*
 * Writes {max lefts, max tops, min rights, min bottoms} to dst when dst is not null, even when it
 * is empty. True when the intersection is non-empty.
 */
VLK_EXPORT bool Rect_Intersect(Rect *dst, const Rect *a, const Rect *b);
/* True when the two overlap, share an edge or touch at a corner. */
VLK_EXPORT bool Rect_Adjacent(const Rect *a, const Rect *b);
/*
 * An empty acc becomes a copy of r (even an empty r); otherwise a non-empty r widens acc to the
 * bounding box of both and an empty r leaves it unchanged.
 */
VLK_EXPORT void Rect_Union(Rect *acc, const Rect *r);
/* {min lefts, min tops, max rights, max bottoms}, with no test for emptiness. */
VLK_EXPORT void Rect_BoundingBox(Rect *dst, const Rect *a, const Rect *b);
/* True when inner's edges lie within outer's; no test for emptiness. */
VLK_EXPORT bool Rect_ContainsRect(const Rect *outer, const Rect *inner);
/* True when left <= p.x < right and top <= p.y < bottom. */
VLK_EXPORT bool Rect_ContainsPoint(const Rect *r, const Point *p);
/*
 * The largest of top - p.y, left - p.x, p.y - (bottom - 1) and p.x - (right - 1), saturated: the
 * chessboard distance to the nearest pixel outside, 0 on the outermost pixels, negative inside.
 */
VLK_EXPORT int32_t Rect_PointDistance(const Rect *r, const Point *p);
/* 0 for an empty rectangle, else the product of the extents clamped to 4294967295. */
VLK_EXPORT uint32_t Rect_Area(const Rect *r);
/* dst = a + (c - b) per coordinate, saturated: moves a the way b became c. False on saturation. */
VLK_EXPORT bool Rect_ApplyDiff(Rect *dst, const Rect *a, const Rect *b, const Rect *c);
/* The same for points. */
VLK_EXPORT bool Rect_ApplyDiffToPoint(Point *dst, const Point *a, const Point *b, const Point *c);
/*
 * As Rect_ApplyDiff with each difference scaled by extent(a) / extent(b) on its axis (64-bit
 * product, quotient truncated toward zero). Unscaled when the extents are equal or b has none;
 * a's coordinates are kept on an axis where a has no extent. False on saturation.
 */
VLK_EXPORT bool Rect_ApplyDiffEx(Rect *dst, const Rect *a, const Rect *b, const Rect *c);
/*
 * isect = a ∩ b and mapped = its image in m, where m is the image of a in another space (edge
 * offsets scaled by extent(m) / extent(a) when the extents differ). Fails when the intersection,
 * m or the mapped rectangle is empty; then the outputs that are not null become {0, 0, 0, 0}.
 */
VLK_EXPORT bool Rect_IntersectPair(Rect *isect, const Rect *a, const Rect *b, Rect *mapped,
                                   const Rect *m);
/*
 * isect = b ∩ a (as Rect_Intersect writes it); out = that intersection relative to a's origin.
 * False with out = {0, 0, 0, 0} when the intersection is empty.
 */
VLK_EXPORT bool Rect_MapRect(const Rect *a, const Rect *b, Rect *out, Rect *isect);
/*
 * Maps p proportionally from rectangle from into rectangle to, rounding toward minus infinity;
 * with snapLast the last pixel of from maps to the last pixel of to. An axis where from has no
 * extent is left unscaled (the input coordinate).
 */
VLK_EXPORT void Rect_ScalePoint(const Rect *from, const Rect *to, const Point *p, Point *out,
                                bool snapLast);
/*
 * Maps r from the space of from into that of to: a translation when the extents are equal, else
 * near edges rounded down and far edges up. With grow (scaled case only) each side also widens by
 * (ceil(extent(to) / extent(from)) + 1) / 2 on its axis, the pixels an upscaling filter reads
 * beside a change. An axis where from has no extent is left unscaled.
 */
VLK_EXPORT void Rect_ScaleRect(const Rect *from, const Rect *to, const Rect *r, Rect *out,
                               bool grow);

VLK_EXTERN_C_END
