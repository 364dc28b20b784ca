// The quality boost pass: blocks sent lossy whose boost delay expired are sent again at the
// finest QP, as a refinement of what the decoder shows (DELTA, MMAP_BOOST or DCT_BOOST) or as a
// replay of an exact cached copy, in a second stream of the slice, within a byte budget.

#include "vncFlarnEncodeTools.h"

#include "vlkAssert.h"

#include <algorithm>

using namespace flarnenc;

namespace {

// Decides whether a frame may spend bytes on refinement, picks the blocks whose delay has run out
// and codes them as one more slice stream into the output buffer. The entry function sets a byte
// budget and a time margin, which differ between frames with and without changes, and hands the
// boost mask to boostBlocks. That walks the mask and has boostBlock code each block from the
// cache, by DELTA or by DCT. Blocks left over when the budget runs out stay in the mask, so a
// later call resumes with them before looking for expired ones.
constexpr double kIdleFrameSeconds = 0.1;
constexpr double kBusyMarginSeconds = 1.0;
constexpr int32_t kMinBusyBudget = 300;
constexpr uint8_t kBoostedQuality = 1;
constexpr uint8_t kKeepQualityBelow = 3;

// The boost's chroma mode. A block whose chroma the mode decision would not subsample keeps full
// chroma: a subsampled refinement would undo what the block already shows.
int32_t boostChroma(const VNCFlarnEncode *ctx)
{
   const VNCDynamicConfig &dc = ctx->config.dynamicConfig;
   if (dc.buildToLossless) {
      return 1;
   }
   if (ctx->bgrColourSpace || dc.flarnFullChroma || VNCFlarnEncodeChromaTooDetailed(ctx)) {
      return 2;
   }
   return 3;
}

void boostBlock(VNCFlarnEncode *ctx)
{
   uint32_t x = ctx->blockX, y = ctx->blockY;
   VNCFlarnEncodeUpdateYCoCgSpan(ctx, ctx->blockBuffer, 16, 256, x, y, 1);
   // A stored hash of 0 means not computed yet, so the hash is taken from the freshly converted
   // block buffer and kept for later use.
   if (ctx->blockHashes[ctx->blockIndex] == 0) {
      VNCFlarnEncodeSetBlockHash(ctx, ctx->blockIndex,
                                 VNCFlarnCache_HashBlock(ctx->blockBuffer, 16, 256));
   }
   ctx->blockHash = ctx->blockHashes[ctx->blockIndex];
   int32_t chroma = boostChroma(ctx);
   VNCBitmask_SetBlock(ctx->cachedMask, x, y);
   int32_t sad = 0;
   uint8_t mad = 0;
   CacheRecord record;
   // Without a cache the lookup is not made and record stays unset; the read of record.index
   // further down sits behind the same cache test.
   if (ctx->cache != nullptr && VNCFlarnEncodeBoostFromCache(ctx, &record)) {
      sad = record.sad;
      mad = record.mad;
   } else {
      ctx->textBlock = VNCBitmask_TestBlock(ctx->textMask, x, y);
      ctx->videoBlock = false;
      ctx->smoothBlock = !ctx->textBlock;
      ctx->lambda = 1;
      uint32_t sharp, flat;
      VNCFlarnTextMap_GetMetrics(ctx->textMap, x, y, &sharp, &flat, &ctx->blockRange);
      ctx->blockMetrics = static_cast<uint16_t>(flat << 8 | sharp);
      VNCFlarnEncodeMeasure(ctx, ctx->refBlock, &sad, &mad);
      if (ctx->textBlock || chroma == 1 || ctx->config.dynamicConfig.buildToLossless) {
         VNCFlarnEncodeEncodeDeltaBoost(ctx, sad, mad);
      } else {
         VERIFY(chroma == 2 || chroma == 3);
         ctx->qp = ctx->minQp;
         VNCFlarnEncodeEmitSetQP(ctx);
         VNCFlarnEncodeEncodeDCTBoost(ctx, chroma);
      }
      // The first measurement, against the reference, steers the coding; this one takes the error
      // that remains in the reconstructed block, which the cache and the text map then store.
      VNCFlarnEncodeMeasure(ctx, ctx->curBlock, &sad, &mad);
      if (VNCFlarnCache *cache = ctx->cache) {
         uint16_t savedSad = static_cast<uint16_t>(std::min(sad, 65535));
         if (record.index == -1) {
            cache->ops->insert(cache, x, y, ctx->blockHash, ctx->curBlock,
                               static_cast<uint8_t>(chroma), savedSad, mad, kBoostedQuality);
         } else {
            cache->ops->boostUpdate(cache, x, y, ctx->curBlock, static_cast<uint8_t>(chroma),
                                    savedSad, mad, kBoostedQuality);
         }
      }
   }
   VNCFlarnTextMap_UpdateBoostBlockSADMAD(ctx->textMap, x, y, static_cast<uint16_t>(sad & 0xFFFF),
                                          mad);
   VNCByteMap_SetAtIndex(ctx->qualityMap, ctx->blockIndex, kBoostedQuality);
   ctx->changedCount++;
   VNCBitmask_SetBlock(ctx->changedMask, x, y);
}

void boostBlocks(VNCFlarnEncode *ctx, int64_t budget)
{
   ctx->qp = ctx->minQp;
   VNCFlarnEncodeBeginSlice(ctx);
   VNCFlarnEncodeStartCacheBackCopy(ctx);
   int32_t cursor = -1, col, row, n;
   bool stop = false;
   while (!stop && VNCBitmask_IterateBlockIndexSpan(ctx->boostMask, &cursor, &col, &row, &n)) {
      VNCFlarnEncodeSetPosition(ctx, static_cast<uint32_t>(col), static_cast<uint32_t>(row));
      VNCFlarnEncodeEmitSkipRun(ctx);
      for (int32_t i = 0; i < n && !stop; i++) {
         boostBlock(ctx);
         ctx->blockIndex++;
         ctx->blockX++;
         ctx->curBlock += 16;
         ctx->refBlock += 16;
         // The budget is tested after a block is coded, so a slice holds at least one block and
         // may pass the budget by the size of its last one.
         stop = static_cast<int64_t>(ctx->bits->bitsWritten() / 8) > budget;
      }
      ctx->lastCodedIndex = static_cast<int32_t>(ctx->blockIndex);
   }
   ctx->curBlock = ctx->refBlock = nullptr;
   // Moving the position to one past the last block lets the next skip run cover the uncoded tail
   // of the slice.
   ctx->blockIndex = ctx->blockCols * ctx->blockRows;
   VNCFlarnEncodeEmitSkipRun(ctx);
   VNCPriorityMap_InvalidateMask(ctx->priorityMap, ctx->changedMask);
   VNCBitmask_Union(ctx->syncMask, ctx->changedMask);
   // Coded blocks leave the boost mask only after the walk over it has ended; changedMask must not
   // be cleared before these three uses.
   VNCBitmask_Subtract(ctx->boostMask, ctx->changedMask);
   VNCBitmask_Clear(ctx->changedMask);
   ctx->changedCount = 0;
   ctx->lastCacheIndex = -1;
   VNCFlarnEncodeFinishCacheBackCopy(ctx);
   VNCFlarnEncodeEmitEndOfSlice(ctx);
}

} // namespace

void VNCFlarnEncode_EncodeBoost(VNCFlarnEncode *ctx, VNCEncodeBuf *output)
{
   const VNCFlarnEncodeFrameParams *frame = ctx->frame;
   if ((!frame->anyDirty && frame->now - frame->lastDirtyTime < kIdleFrameSeconds) ||
       !ctx->boostPending) {
      return;
   }
   int64_t budget;
   double margin;
   if (frame->anyDirty) {
      if (ctx->nextBoostTime + kBusyMarginSeconds > frame->now) {
         return;
      }
      // With a byteBudget of 80000 and 75000 bytes already used, the boost gets min(5000, 10000) =
      // 5000 bytes; a frame already over its budget still gets 300.
      budget = std::max<int64_t>(kMinBusyBudget,
                                 std::min<int64_t>(int64_t{frame->byteBudget} - ctx->bytesThisFrame,
                                                   frame->byteBudget / 8));
      margin = kBusyMarginSeconds;
   } else {
      if (!frame->boostAllowed || ctx->nextBoostTime > frame->now) {
         return;
      }
      budget = 2 * int64_t{frame->byteBudget};
      margin = 0;
   }
   ctx->output = output;
   uint32_t before = output->used;
   // Blocks left from an earlier call may have entered syncMask since, and those are dropped here.
   VNCBitmask_Subtract(ctx->boostMask, ctx->syncMask);
   if (!VNCBitmask_IsEmpty(ctx->boostMask)) {
      boostBlocks(ctx, budget);
   } else {
      ctx->boostPending =
          VNCPriorityMap_FindNextExpirationTime(ctx->priorityMap, &ctx->nextBoostTime);
      if (ctx->boostPending && frame->now > margin + ctx->nextBoostTime) {
         VNCPriorityMap_GetExpiredBitmask(ctx->priorityMap, ctx->boostMask, margin);
         // While the picture is changing, blocks whose quality entry is 0 to 2 are taken out,
         // which leaves the small budget to the coarser ones.
         if (frame->anyDirty) {
            VNCBitmask *fine = VNCBitmask_CreateSimilar(ctx->boostMask);
            VNCByteMap_GetBitmaskLessThan(ctx->qualityMap, kKeepQualityBelow, fine);
            VNCBitmask_Subtract(ctx->boostMask, fine);
            VNCBitmask_Destroy(fine);
         }
         VNCBitmask_Subtract(ctx->boostMask, ctx->syncMask);
         if (!VNCBitmask_IsEmpty(ctx->boostMask)) {
            boostBlocks(ctx, budget);
         }
      }
   }
   // With blocks left in the mask the search is skipped and nextBoostTime keeps its past value, so
   // the time tests let the next call carry on with them.
   ctx->boostPending = !VNCBitmask_IsEmpty(ctx->boostMask) ||
                       VNCPriorityMap_FindNextExpirationTime(ctx->priorityMap, &ctx->nextBoostTime);
   ctx->output = nullptr;
   ctx->bytesThisFrame += static_cast<int32_t>(output->used - before);
}
