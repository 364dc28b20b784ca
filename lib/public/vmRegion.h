/*
 * VMRegion: a caller-owned, unordered list of pairwise disjoint, non-empty rectangles (they may
 * touch) with union, subtraction, intersection and containment against rectangles and other
 * regions. In lossy mode added rectangles are snapped outward to a power-of-two grid and clipped
 * to a rectangle, and a list longer than a set count is collapsed onto a coarse grid; the area
 * then only grows. A cached bounding box is kept while it is known. No lock.
 */
#pragma once

#include "vncRect.h"

VLK_EXTERN_C_BEGIN

typedef struct VMRegion {
   uint32_t numRects;
   uint32_t capacity;
   Rect *rects;
   bool boundsValid;
   Rect bounds; /* {0, 0, 0, 0} for an empty region */
   bool lossy;
   int32_t maxRects;         /* collapse threshold; 0 = never */
   uint32_t granularity;     /* snapping step as given, 0 below 2 */
   uint32_t granularityLog2; /* the step in use is 1 << granularityLog2 */
   bool hasClip;
   Rect clip;
} VMRegion;

/* Initialises an empty region with room for 10 rectangles. */
VLK_EXPORT void VMRegion_Create(VMRegion *region);
/* Frees the rectangles and zeroes every field. */
VLK_EXPORT void VMRegion_Destroy(VMRegion *region);
/*
 * Sets the lossy settings: the collapse threshold, the snapping granularity (0 or 1 for none) and
 * a clip rectangle (null for none). The rectangles already held do not change.
 */
VLK_EXPORT void VMRegion_SetLossy(VMRegion *region, int32_t maxRects, uint32_t granularity,
                                  const Rect *clip);
/* Adds a rectangle's area (snapped and clipped when lossy). */
VLK_EXPORT void VMRegion_UnionRect(VMRegion *region, const Rect *rect);
/* Removes a rectangle's area. */
VLK_EXPORT void VMRegion_SubtractRect(VMRegion *region, const Rect *rect);
/* Keeps only the area inside rect. */
VLK_EXPORT void VMRegion_IntersectRect(VMRegion *region, const Rect *rect);
/* Adds another region's area. */
VLK_EXPORT void VMRegion_UnionRegion(VMRegion *region, const VMRegion *other);
/* Empties the region and adds other's area; the region keeps its own lossy settings. */
VLK_EXPORT void VMRegion_CopyRegion(VMRegion *region, const VMRegion *other);
/* Whether the region covers every pixel of rect. */
VLK_EXPORT bool VMRegion_ContainsRect(VMRegion *region, const Rect *rect);
/* The bounding box, recomputed when it is not known. */
VLK_EXPORT void VMRegion_GetBoundingBox(VMRegion *region, Rect *out);
/* The bounding box of the list, computed afresh. */
VLK_EXPORT void VMRegionComputeBoundingBox(const VMRegion *region, Rect *out);
/*
 * Reduces the list to about maxRects rectangles on a coarse grid covering at least the same area;
 * maxRects of 3 or less leaves the bounding box. Nothing changes when the bounding box has no
 * extent on an axis.
 */
VLK_EXPORT void VMRegion_Collapse(VMRegion *region, uint32_t maxRects);
/* Writes the bounding box and every rectangle to the log. */
VLK_EXPORT void VMRegion_Log(VMRegion *region, const char *label);

VLK_EXTERN_C_END
