/*
 * VNCRectQueue: at most 64 rectangles gathered under a cost budget, a new rectangle merging with
 * queued ones whenever one larger rectangle costs less than the two apart. The cost of a
 * rectangle is area * perPixelCost + perRectCost (single precision, truncated to s32). It turns
 * the set blocks of a bitmask into a short list of rectangles and can pour a bitmask into a
 * banded region. No lock.
 */
#pragma once

#include "miRegion.h"
#include "vncBitmask.h"

VLK_EXTERN_C_BEGIN

#define VNCRECTQUEUE_MAX_RECTS 64

typedef struct VNCRectQueue {
   Rect rects[VNCRECTQUEUE_MAX_RECTS]; /* first numRects in use */
   int32_t numRects;
   float perRectCost;
   float perPixelCost;
   float blockCost; /* perPixelCost * blockSize^2 + perRectCost */
   int32_t blockSize;
   int32_t totalCost;
   int32_t costBudget;
   int32_t maxSide; /* no merged rectangle is wider or taller */
   VNCBitmask *scratch;
} VNCRectQueue;

/* A new empty queue whose merged rectangles stay within maxSide per side. */
VLK_EXPORT VNCRectQueue *VNCRectQueue_Create(int32_t maxSide);
/* Frees the queue; null is ignored. */
VLK_EXPORT void VNCRectQueue_Destroy(VNCRectQueue *queue);
/* Empties the queue and sets the block size, budget and costs. */
VLK_EXPORT void VNCRectQueue_Reset(VNCRectQueue *queue, int32_t blockSize, int32_t costBudget,
                                   float perRectCost, float perPixelCost);
/*
 * Adds a rectangle, merged with queued ones where that is cheaper; false (queue unchanged) when
 * it would pass the budget, its cost cannot be counted or the queue is full.
 */
VLK_EXPORT bool VNCRectQueue_EnqueueRect(VNCRectQueue *queue, const Rect *rect);
/* The queue's own array and count, valid until it is reset, refilled or destroyed. */
VLK_EXPORT void VNCRectQueue_GetMergedRects(VNCRectQueue *queue, Rect **rects, int32_t *count);
/*
 * Refills the queue from the set blocks of bitmask (left unchanged) from the cursor on, wrapping
 * once to the start when the cursor was inside the mask, until the budget or the queue is full;
 * hands out the array and count.
 */
VLK_EXPORT void VNCRectQueue_RectsFromBitmask(VNCRectQueue *queue, const VNCBitmask *bitmask,
                                              int32_t *cursor, int32_t blockSize,
                                              int32_t costBudget, Rect **rects, float perRectCost,
                                              float perPixelCost, int32_t *count);
/*
 * Adds the set blocks of bitmask, moved by offset (may be null), to a banded region as a few
 * rectangles: its bounds when the blocks fill them densely (the mask unchanged), otherwise merged
 * rectangles, clearing the mask on the way.
 */
VLK_EXPORT void VNCRectQueue_CoalesceToRegionWithOffset(VNCBitmask *bitmask, miRegion *region,
                                                        const Point *offset);

VLK_EXTERN_C_END
