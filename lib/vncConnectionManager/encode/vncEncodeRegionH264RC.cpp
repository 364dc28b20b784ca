// Rate control of the software H.264 encoder beside the library: which aged macroblocks a frame
// refreshes, and the QP answered for each macroblock from the byte budget.

#include "vncEncodeRegionH264Int.h"

#include "vncEncodeManager.h"

#include <algorithm>

namespace {

constexpr double kMinQuietSec = 0.1;
constexpr double kInteractiveHoldSec = 2.0;
constexpr int kQPStep = 4;
constexpr int kQPStepSlack = 4;
constexpr int32_t kRefreshFirst = 10;

// lo when v is below lo, else the smaller of v and hi.
int clampQP(int v, int lo, int hi)
{
   return v < lo ? lo : std::min(v, hi);
}

// The catch-up pairs (above[i], older[j]) in the order they are tried.
constexpr int kCatchUp[][2] = {{0, 3}, {0, 2}, {0, 1}, {1, 3}, {1, 2}, {2, 3}};

int percent(int64_t part, int64_t whole)
{
   return whole > 0 ? (int)(part * 100 / whole) : 100;
}

} // namespace

void VNCEncodeRegionH264_CalculateRefreshTable(VNCEncodeRegionH264 *e, double now)
{
   VNCBitmask_Clear(e->refresh);
   e->refreshMBs = 0;
   if (e->dirtyMBs == 0) {
      const double quiet = now - e->lastDirtyTime;
      if (quiet < kMinQuietSec) {
         return;
      }
      if (e->interactiveWindow > 0 && e->qpLevel[2] >= e->frameMaxQP &&
          quiet < kInteractiveHoldSec &&
          !VNCEncodeManager_InteractiveMode(now, e->interactiveWindow)) {
         return;
      }
   }
   for (int i = 0; i < 4; i++) {
      VNCAgeMap_GetBitmaskOlder(e->ageMap, e->older[i], e->ageLevel[i] / 10.0);
      VNCBitmask_Clear(e->above[i]);
   }
   for (int32_t row = 0; row < e->mbRows; row++) {
      for (int32_t col = 0; col < e->mbCols; col++) {
         const uint8_t qp = e->prevQP[(size_t)row * e->mbCols + col];
         for (int i = 0; i < 4; i++) {
            if (qp > e->qpLevel[i]) {
               VNCBitmask_SetBlock(e->above[i], (uint32_t)col, (uint32_t)row);
            }
         }
      }
   }
   for (const auto &pair : kCatchUp) {
      if (VNCBitmask_IsIntersecting(e->above[pair[0]], e->older[pair[1]])) {
         VNCBitmask_Copy(e->refresh, e->above[pair[0]]);
         VNCBitmask_Intersect(e->refresh, e->older[pair[1]]);
         e->refreshMBs = VNCBitmask_PopCount(e->refresh);
         return;
      }
   }
   for (int i = 0; i < 4; i++) {
      VNCBitmask_Copy(e->scratch, e->above[i]);
      VNCBitmask_Intersect(e->scratch, e->older[i]);
      VNCBitmask_Union(e->refresh, e->scratch);
   }
   e->refreshMBs = VNCBitmask_PopCount(e->refresh);
}

int VNCEncodeH264RCgetQP(void *encoder, int sliceCount, int sliceIndex, int bitsSoFar, int mbIndex,
                         void *, int kind, const VNCX264SliceCounts *counts)
{
   auto *e = static_cast<VNCEncodeRegionH264 *>(encoder);
   // Indices come from the library: anything out of range gets the coarsest answer untouched.
   if (sliceCount < 1 || sliceIndex < 0 || sliceIndex >= std::min(sliceCount, kH264MaxSlices) ||
       mbIndex < 0 || mbIndex >= e->mbCount || counts == nullptr) {
      return e->qpMax;
   }
   const bool multi = sliceCount > 1;
   if (multi) {
      VNCLock_Acquire(e->lock, "VNCEncodeH264RCgetQP");
   }
   e->sliceChanged[sliceIndex] = counts->changed + counts->changingOften;
   e->sliceRefresh[sliceIndex] = counts->refresh;
   e->sliceCoded[sliceIndex] = counts->changed + counts->changingOften + counts->refresh;
   e->sliceBytes[sliceIndex] = std::max(bitsSoFar, 0) / 8;
   int64_t changed = 0;
   int64_t refreshed = 0;
   int64_t coded = 0;
   int64_t bytes = 0;
   for (int i = 0; i < kH264MaxSlices; i++) {
      changed += e->sliceChanged[i];
      refreshed += e->sliceRefresh[i];
      coded += e->sliceCoded[i];
      bytes += e->sliceBytes[i];
   }
   const int used = percent(bytes, e->budget);
   int qp;
   switch (kind) {
   case kVNCX264MbChanged:
   case kVNCX264MbChangingOften: {
      const int progress = percent(coded, e->targetMBs);
      qp = (int)e->currentQP;
      if (used - progress < -kQPStepSlack) {
         qp -= kQPStep;
      } else if (used - progress > kQPStepSlack) {
         qp += kQPStep;
      }
      qp = kind == kVNCX264MbChangingOften ? clampQP(qp, e->videoQpFloor, e->qpMax)
                                           : clampQP(qp, e->dirtyQpFloor, e->qpLevel[0]);
      if (e->dirtyMBs <= e->smallUpdateMBs) {
         qp = e->qpLevel[3];
      }
      e->currentQP = (uint32_t)qp;
      e->maxHandedQP = std::max(e->maxHandedQP, (uint32_t)qp);
      break;
   }
   case kVNCX264MbRefresh: {
      const int p = e->prevQP[(size_t)mbIndex];
      bool improve;
      if (refreshed < kRefreshFirst) {
         improve = true;
      } else if (e->dirtyMBs == 0) {
         improve = used <= 199;
      } else {
         const int progress = percent(changed, e->dirtyMBs);
         improve = (used <= 99 && progress > 90) || (used <= 59 && progress > 60) || used <= 49;
      }
      if (improve) {
         qp = e->qpMax;
         for (uint8_t level : e->qpLevel) {
            if (level < p) {
               qp = level;
               break;
            }
         }
      } else {
         e->mbInfo[(size_t)mbIndex] |= X264_MBINFO_CONSTANT;
         qp = p;
      }
      break;
   }
   default:
      qp = e->qpMax;
      break;
   }
   qp = clampQP(qp, e->qpMin, e->qpMax);
   if (multi) {
      VNCLock_Release(e->lock);
   }
   return qp;
}
