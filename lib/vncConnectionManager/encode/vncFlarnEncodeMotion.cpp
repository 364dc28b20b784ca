// The motion search for the inter tools: a few predicted vectors (neighbours, the stream's last
// vector, zero, the blit) scored on plane 0 by SAD plus vector cost, the best refined by a hexagon
// and a small diamond inside a window of two blocks around the block.

#include "vncFlarnEncodeInt.h"

#include "vncFlarnEncodeMetrics.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

using namespace flarnenc;

namespace {

// Half the range of the cost table: vector differences from -128 to 128 get an exact entry, and
// Window::cost charges kFlatCost for the rest.
constexpr int32_t kTableHalf = 128;
constexpr int32_t kFlatCost = 24;
// Compared with a cost already multiplied by 16 plus its candidate index, so it corresponds to an
// unscaled cost of 10000.
constexpr uint32_t kFailValue = 160000;
constexpr int32_t kSadWeight = 2;
constexpr int32_t kVectorWeight = 40;
constexpr int32_t kWindowBlocks = 2;
// The search adds at most nine neighbours, the last vector and zero, which is 11 entries. The blit
// then takes index 11 at most, so an index still fits the low four bits of a packed score.
constexpr uint32_t kMaxCandidates = 12;

// Indexed by difference + kTableHalf and shared by all contexts. It is zero until
// VNCFlarnEncodeInitME has run, and a search before that would treat near vectors as free.
int32_t gExactCost[2 * kTableHalf + 1];
std::once_flag gTablesBuilt;

// Exp-Golomb length of the cost code k(d) = 2|d| (d > 0), 2|d| + 1 (d <= 0).
int32_t codeLength(int32_t d)
{
   // For d = 3, k is 6, floorLog2 gives 2 and the length is 5. For d = 0, k is 1 and the length is
   // 1, so the logarithm is never taken of 0.
   uint32_t k = d > 0 ? 2u * static_cast<uint32_t>(d) : 2u * static_cast<uint32_t>(-d) + 1;
   return static_cast<int32_t>(2 * flarn::floorLog2(k) + 1);
}

void buildTables()
{
   for (int32_t d = -kTableHalf; d <= kTableHalf; d++) {
      // Distance is added to the code length, so d = 3 costs 3 + 5 = 8 and d = 0 costs 1.
      gExactCost[d + kTableHalf] = std::abs(d) + codeLength(d);
   }
}

// Positions are kept relative to the window's top left corner, so the zero vector sits at (left,
// up) and bounds checks start at 0. Subtracting left and up turns a position back into a vector.
struct Window {
   int32_t left = 0;
   int32_t up = 0;
   int32_t maxX = 0;
   int32_t maxY = 0;
   // Whether a component's costs come from the exact table, for the whole window.
   bool exactX = false;
   bool exactY = false;
   int32_t px = 0;
   int32_t py = 0;

   // The cost of a window column (row) of the stream's previous vector; lookups outside the
   // table count as the flat cost.
   int32_t cost(int32_t w, int32_t extent, int32_t previous, bool exact) const
   {
      // w - extent is the vector component, and d is its distance from the previous vector's
      // component.
      int32_t d = w - extent - previous;
      if (!exact || d < -kTableHalf || d > kTableHalf) {
         return kFlatCost;
      }
      return gExactCost[d + kTableHalf];
   }
   int32_t vectorCost(int32_t wx, int32_t wy) const
   {
      return cost(wx, left, px, exactX) + cost(wy, up, py, exactY);
   }
   bool inside(int32_t wx, int32_t wy) const
   {
      return wx >= 0 && wy >= 0 && wx <= maxX && wy <= maxY;
   }
   bool refinable(int32_t wx, int32_t wy) const
   {
      // Hexagon points lie up to two pixels from the centre, so this margin keeps all of them
      // inside the window without a check per point.
      return wx >= 2 && wx <= maxX - 3 && wy >= 2 && wy <= maxY - 3;
   }
};

uint32_t planeSadAt(const VNCFlarnEncode *ctx, const Window &w, int32_t wx, int32_t wy)
{
   const uint8_t *ref =
       ctx->refBlock + static_cast<ptrdiff_t>(wy - w.up) * ctx->planeStride + (wx - w.left);
   return VNCFlarnEncodePlaneSad(ctx->blockBuffer, 16, ref, ctx->planeStride);
}

uint32_t scoreAt(const VNCFlarnEncode *ctx, const Window &w, int32_t wx, int32_t wy)
{
   return static_cast<uint32_t>(kSadWeight * static_cast<int32_t>(planeSadAt(ctx, w, wx, wy)) +
                                kVectorWeight * w.vectorCost(wx, wy));
}

} // namespace

void VNCFlarnEncodeInitME(VNCFlarnEncode *ctx)
{
   (void)ctx;
   // Contexts may be set up on several threads, and call_once makes the later ones wait until the
   // table is complete.
   std::call_once(gTablesBuilt, buildTables);
}

void VNCFlarnEncodeMotionSearch(VNCFlarnEncode *ctx, const BlitRecord *blit, int32_t *mvX,
                                int32_t *mvY, int32_t *sad)
{
   Window w;
   int32_t col = static_cast<int32_t>(ctx->blockX);
   // The row is counted within the region, not from firstBlockRow, so vectors may reach into rows
   // above this context's first one.
   int32_t row = static_cast<int32_t>(ctx->blockY + ctx->firstBlockRow);
   int32_t cols = static_cast<int32_t>(ctx->blockCols);
   int32_t rows = static_cast<int32_t>(ctx->regionBlockRows);
   w.left = 16 * std::min(col, kWindowBlocks);
   w.up = 16 * std::min(row, kWindowBlocks);
   // At the region's edge the window shrinks: in the last column maxX equals left and no vector
   // points right. In a single-column region both are 0 and refinable() stays false.
   w.maxX = 16 * std::min(cols - 1 - col, kWindowBlocks) + w.left;
   w.maxY = 16 * std::min(rows - 1 - row, kWindowBlocks) + w.up;
   w.px = ctx->lastBlockMotion.x;
   w.py = ctx->lastBlockMotion.y;
   // Tests the difference at window column 0. With left = 32 and px = 96 it is -128 and the table
   // is used; with px = 97 it is -129 and the whole axis costs kFlatCost. A start of 65 can reach
   // 129 at column 64, which cost() still catches.
   w.exactX = -w.left - w.px >= -kTableHalf && -w.left - w.px <= 65;
   w.exactY = -w.up - w.py >= -kTableHalf && -w.up - w.py <= 65;

   int32_t candX[kMaxCandidates], candY[kMaxCandidates];
   uint32_t count = 0;
   const Motion *m = ctx->blockMotions + ctx->blockIndex;
   for (int32_t dr = -1; dr <= 1; dr++) {
      for (int32_t dc = -1; dc <= 1; dc++) {
         // Reads a full 3x3 neighbourhood, so blockMotions must be readable one row plus one entry
         // beyond the blocks at both ends.
         Motion v = m[dr * cols + dc];
         if (v.x != 0 || v.y != 0) {
            candX[count] = v.x + w.left;
            candY[count] = v.y + w.up;
            count++;
         }
      }
   }
   // A last vector equal to the left neighbour's is already in the list if it is non-zero.
   if (!(ctx->lastBlockMotion == m[-1]) && (w.px != 0 || w.py != 0)) {
      candX[count] = w.px + w.left;
      candY[count] = w.py + w.up;
      count++;
   }
   candX[count] = w.left;
   candY[count] = w.up;
   count++;

   uint32_t best = UINT32_MAX;
   int32_t bestX = w.left, bestY = w.up;
   int32_t lastX = INT32_MIN, lastY = INT32_MIN;
   for (uint32_t i = 0; i < count; i++) {
      // Skips a repeat of the candidate scored just before; repeats further apart are scored
      // again. Zero always lies inside, so best is set after this loop.
      if ((candX[i] == lastX && candY[i] == lastY) || !w.inside(candX[i], candY[i])) {
         continue;
      }
      lastX = candX[i];
      lastY = candY[i];
      uint32_t cost = scoreAt(ctx, w, candX[i], candY[i]);
      // The index in the low bits affects ties: at cost 100, a best of 1603 from candidate 3 loses
      // to an equal later one (1600 < 1603), while candidate 0 holds its place.
      if (cost * 16 < best) {
         best = cost * 16 + i;
         bestX = candX[i];
         bestY = candY[i];
      }
   }
   // INT_MAX marks a record without a usable blit. The blit may point outside the window, so its
   // cost calls codeLength directly instead of the table and leaves out the distance term.
   if (blit->sad != INT_MAX && static_cast<uint32_t>(blit->sad) < 2 * (best / 16)) {
      int32_t wx = blit->dx + w.left, wy = blit->dy + w.up;
      uint32_t cost = static_cast<uint32_t>(
          kSadWeight * static_cast<int32_t>(planeSadAt(ctx, w, wx, wy)) +
          kVectorWeight * (codeLength(blit->dx - w.px) + codeLength(blit->dy - w.py)));
      if (cost * 16 < best) {
         best = cost * 16 + count;
         bestX = wx;
         bestY = wy;
      }
   }
   if (best > kFailValue) {
      *mvX = *mvY = 0;
      *sad = INT_MAX;
      return;
   }

   static const int32_t kHexX[9] = {0, -2, -1, 1, 2, 1, -1, -2, -1};
   static const int32_t kHexY[9] = {0, 0, -2, -2, 0, 2, 2, 0, -2};
   static const uint32_t kStart[9] = {0, 6, 1, 2, 3, 4, 5, 6, 1};
   // Clears the candidate index, because the low four bits now hold a hexagon point. The centre
   // counts as point 0 and wins ties, so a move needs a strictly lower cost and the loop must end.
   uint32_t centre = best & ~15u;
   uint32_t direction = 0;
   bool refined = false;
   while (w.refinable(bestX, bestY)) {
      refined = true;
      // After a move, three of the new hexagon's points are unscored: the one in the same
      // direction and its two neighbours. Entries 7 and 8 repeat 1 and 2 so that the run needs no
      // wrap; direction 1 starts at 6 and scores 6, 7 and 8.
      uint32_t first = direction == 0 ? 1 : kStart[direction];
      uint32_t points = direction == 0 ? 6 : 3;
      uint32_t winner = centre;
      for (uint32_t p = first; p < first + points; p++) {
         uint32_t v = scoreAt(ctx, w, bestX + kHexX[p], bestY + kHexY[p]) * 16 + p;
         winner = std::min(winner, v);
      }
      if (winner == centre) {
         break;
      }
      direction = winner & 15;
      bestX += kHexX[direction];
      bestY += kHexY[direction];
      centre = winner & ~15u;
   }
   if (refined && w.refinable(bestX, bestY)) {
      static const int32_t kDiamondX[5] = {0, -1, 0, 0, 1};
      static const int32_t kDiamondY[5] = {0, 0, -1, 1, 0};
      uint32_t winner = centre;
      for (uint32_t p = 1; p <= 4; p++) {
         winner =
             std::min(winner, scoreAt(ctx, w, bestX + kDiamondX[p], bestY + kDiamondY[p]) * 16 + p);
      }
      bestX += kDiamondX[winner & 15];
      bestY += kDiamondY[winner & 15];
   }
   *mvX = bestX - w.left;
   *mvY = bestY - w.up;
   int32_t total;
   uint8_t mad;
   // The search cost includes the vector's price, so the chosen block is measured again and the
   // caller gets a plain total.
   VNCFlarnEncodeMeasure(
       ctx, ctx->refBlock + static_cast<ptrdiff_t>(*mvY) * ctx->planeStride + *mvX, &total, &mad);
   *sad = total;
}
