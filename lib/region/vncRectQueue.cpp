// Rectangle queues: rectangles merged under a cost model, and bitmasks turned into rectangles.

#include "vncRectQueue.h"

#include "util.h"

#include <algorithm>
#include <climits>

namespace {

// The cost of a rectangle, or false when it is out of range.
bool costOf(const VNCRectQueue *q, const Rect &r, int32_t *cost)
{
   uint32_t area = Rect_Area(&r);
   if (area == UINT32_MAX) {
      return false;
   }
   float c = static_cast<float>(area) * q->perPixelCost + q->perRectCost;
   double d = c;
   // The test runs in double because 2147483647 as a float rounds up to 2147483648, which would
   // let an overflowing cast through. Written as a negation, it refuses NaN too.
   if (!(d <= 2147483647.0 && d >= -2147483648.0)) {
      return false;
   }
   *cost = static_cast<int32_t>(c);
   return true;
}

// A cost usable in a merge: in range and not the saturated 2147483647.
bool usableCost(const VNCRectQueue *q, const Rect &r, int32_t *cost)
{
   return costOf(q, r, cost) && *cost != INT32_MAX;
}

// Length of a side: 0 when empty or inverted, INT32_MAX when it does not fit. The subtraction is
// unsigned to avoid signed overflow: -2000000000 to 2000000000 gives 4000000000, negative as
// int32_t, hence INT32_MAX.
uint32_t extentOf(int32_t lo, int32_t hi)
{
   if (lo >= hi) {
      return 0;
   }
   int32_t d = static_cast<int32_t>(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo));
   return d < 0 ? INT32_MAX : static_cast<uint32_t>(d);
}

} // namespace

extern "C" {

VNCRectQueue *VNCRectQueue_Create(int32_t maxSide)
{
   auto *q = static_cast<VNCRectQueue *>(UtilSafeCalloc0(1, sizeof(VNCRectQueue)));
   q->maxSide = maxSide;
   return q;
}

// The rectangles live inside the queue's own allocation, so pointers from
// VNCRectQueue_GetMergedRects end with it.
void VNCRectQueue_Destroy(VNCRectQueue *queue)
{
   free(queue);
}

void VNCRectQueue_Reset(VNCRectQueue *queue, int32_t blockSize, int32_t costBudget,
                        float perRectCost, float perPixelCost)
{
   queue->blockSize = blockSize;
   queue->costBudget = costBudget;
   queue->perRectCost = perRectCost;
   queue->perPixelCost = perPixelCost;
   queue->blockCost = perPixelCost * static_cast<float>(blockSize * blockSize) + perRectCost;
   queue->numRects = 0;
   queue->totalCost = 0;
}

// Refuses, leaving the queue unchanged, a rectangle without a usable cost, one beyond the array's
// capacity, or one whose full price passes the budget, even if a merge would have made it cheaper.
bool VNCRectQueue_EnqueueRect(VNCRectQueue *queue, const Rect *rect)
{
   int32_t cost;
   if (!usableCost(queue, *rect, &cost) || queue->numRects >= VNCRECTQUEUE_MAX_RECTS) {
      return false;
   }
   int64_t total = int64_t{queue->totalCost} + cost;
   if (total > INT32_MAX || total < INT32_MIN || total > queue->costBudget) {
      return false;
   }
   queue->totalCost = static_cast<int32_t>(total);
   Rect c = *rect;
   if (queue->perRectCost != 0.0f) {
      bool merged = true;
      // A grown c may now pair with an entry turned down earlier, so scans repeat until one finds
      // nothing. Every merge removes an entry, which ends the loop.
      while (merged && queue->numRects > 0) {
         merged = false;
         for (int32_t i = 0; i < queue->numRects;) {
            const Rect q = queue->rects[i];
            Rect u = c;
            Rect_Union(&u, &q);
            int32_t costC;
            int32_t costQ;
            int32_t costU;
            bool fits = extentOf(u.left, u.right) <= static_cast<uint32_t>(queue->maxSide) &&
                        extentOf(u.top, u.bottom) <= static_cast<uint32_t>(queue->maxSide);
            if (!fits || !usableCost(queue, c, &costC) || !usableCost(queue, q, &costQ) ||
                !usableCost(queue, u, &costU)) {
               i++;
               continue;
            }
            // Two adjacent 16x16 blocks at 1 per pixel and 100000 per rectangle cost 100256 each
            // and 100512 as one, so delta is -100000 and they merge.
            int64_t delta = int64_t{costU} - (int64_t{costC} + costQ);
            int64_t newTotal = int64_t{queue->totalCost} + delta;
            if (delta >= 0 || delta < INT32_MIN || newTotal < INT32_MIN) {
               i++;
               continue;
            }
            queue->totalCost = static_cast<int32_t>(newTotal);
            c = u;
            // The last entry fills the gap and i stays put so that it is tested next; the order of
            // the rectangles is not kept.
            queue->rects[i] = queue->rects[--queue->numRects];
            merged = true;
         }
      }
   }
   queue->rects[queue->numRects++] = c;
   return true;
}

void VNCRectQueue_GetMergedRects(VNCRectQueue *queue, Rect **rects, int32_t *count)
{
   *rects = queue->rects;
   *count = queue->numRects;
}

void VNCRectQueue_RectsFromBitmask(VNCRectQueue *queue, const VNCBitmask *bitmask, int32_t *cursor,
                                   int32_t blockSize, int32_t costBudget, Rect **rects,
                                   float perRectCost, float perPixelCost, int32_t *count)
{
   // Read before the iterator moves the cursor: a start in the middle earns one restart from -1,
   // so that blocks before the start get their turn.
   bool wrap = *cursor >= 0;
   VNCRectQueue_Reset(queue, blockSize, costBudget, perRectCost, perPixelCost);
   queue->scratch = VNCBitmask_CreateCopy(bitmask);
   while (static_cast<float>(queue->costBudget) >
              static_cast<float>(queue->totalCost) + queue->blockCost &&
          queue->numRects < VNCRECTQUEUE_MAX_RECTS) {
      Rect r;
      if (!VNCBitmask_DestructiveIterateBoundedR(queue->scratch, cursor, queue->maxSide, &r)) {
         if (!wrap) {
            break;
         }
         *cursor = -1;
         wrap = false;
         continue;
      }
      if (VNCRectQueue_EnqueueRect(queue, &r)) {
         continue;
      }
      // Refused: offer once more what the remaining budget pays for, then stop.
      float left = static_cast<float>(int64_t{queue->costBudget} - queue->totalCost);
      // Whole blocks that the budget left buys after one rectangle fee. With 16-pixel blocks, 1
      // per pixel, a fee of 100 and 2148 left, n is 2048 / 256 = 8; a rectangle 48 wide has cw =
      // 3, so 8 / 3 = 2 rows remain. With n = 2 it would be one row, 32 wide.
      auto n = static_cast<int32_t>((left - perRectCost) / perPixelCost /
                                    static_cast<float>(blockSize * blockSize));
      int32_t cw = (r.right - r.left + blockSize - 1) / blockSize;
      if (n >= cw) {
         r.bottom = std::min(r.bottom, r.top + blockSize * (n / cw));
      } else {
         r.right = std::min(r.right, r.left + blockSize * n);
         r.bottom = std::min(r.bottom, r.top + blockSize);
      }
      if (r.left < r.right && r.top < r.bottom) {
         VNCRectQueue_EnqueueRect(queue, &r);
      }
      break;
   }
   VNCBitmask_Destroy(queue->scratch);
   queue->scratch = nullptr;
   VNCRectQueue_GetMergedRects(queue, rects, count);
}

void VNCRectQueue_CoalesceToRegionWithOffset(VNCBitmask *bitmask, miRegion *region,
                                             const Point *offset)
{
   uint32_t blocks = VNCBitmask_PopCount(bitmask);
   Rect bounds;
   VNCBitmask_GetBoundsR(bitmask, &bounds);
   // With 16-pixel blocks, 512 is twice a block's 256 pixels, so a box more than half full goes in
   // as one rectangle: ten blocks in a 64x64 box pass, as 4096 < 5120. An empty bitmask fails the
   // test and skips the loop as well.
   if (Rect_Area(&bounds) < blocks * 512u) {
      if (offset != nullptr) {
         Rect_Translate(&bounds, &bounds, offset);
      }
      miApplyRect(region, region, &bounds, miUnion);
      return;
   }
   VNCRectQueue *queue = VNCRectQueue_Create(INT32_MAX);
   int32_t cursor = -1;
   while (!VNCBitmask_IsEmpty(bitmask)) {
      Rect *rects;
      int32_t count;
      VNCRectQueue_RectsFromBitmask(queue, bitmask, &cursor, 16, INT32_MAX, &rects, 100000.0f, 1.0f,
                                    &count);
      // No rectangle means no bits would be cleared, and the loop would never end.
      if (count == 0) {
         break;
      }
      for (int32_t i = 0; i < count; i++) {
         Rect r = rects[i];
         // The bits are in bitmask coordinates, so they are cleared before r is moved by the
         // offset.
         VNCBitmask_ClearRectangleR(bitmask, &r);
         if (offset != nullptr) {
            Rect_Translate(&r, &r, offset);
         }
         miApplyRect(region, region, &r, miUnion);
      }
   }
   VNCRectQueue_Destroy(queue);
}

} // extern "C"
