// The Flarn codec encoder's slice context: creation and destruction, the frame driver (start,
// dirty pass, finish), the plane synchronisation, the command writer and the rate controller.

#include "vncFlarnEncodeInt.h"

#include "vncFlarnEncodeMetrics.h"
#include "vncFlarnEncodeTools.h"

#include "imageUtil.h"
#include "log.h"
#include "panic.h"
#include "str.h"
#include "util.h"
#include "vlkAssert.h"
#include "vncFlarnCacheShared.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

using namespace flarnenc;

namespace {

// VNCFlarnEncode_Create fills this many priority delays in steps of 0.1, from 1.0 down to 0.2.
constexpr uint32_t kDelayCount = 9;
constexpr uint32_t kPixelBudgetScreens = 4;
// Taken off the caller's clock both when the priority map is created and when it is destroyed;
// both places clamp the result at 0.
constexpr double kPrioritySlack = 2.0;
constexpr double kIdleFrameSeconds = 0.1;
constexpr double kFastChangeProbability = 1.0 / 3;
constexpr double kVideoTextProbability = 0.125;
constexpr int32_t kMinTargetBits = 10;
constexpr int32_t kMaxTargetBits = 6144;
// Entry q is the bit error that separates QP q from QP q + 1. With the hysteresis of 1000, entry 4
// (0) lets QP 4 ask for 5 only above 1000 and QP 5 ask for 4 only below -1000, so an error
// hovering near the boundary moves nothing.
constexpr int32_t kBitErrorThresholds[8] = {-30000, -20000, -15000, -8000, 0, 8000, 15000, 20000};
constexpr int32_t kBitErrorHysteresis = 1000;
// Bit 0 and bit 8 match the way chooseColourSpace packs the two settings into one word; the mask
// and the packing must change together.
constexpr uint32_t kBgrLosslessBits = 0x0101; // alwaysLossless, buildToLossless

// Shared by the contexts of the process and advanced atomically, so two slices saving at once get
// different file numbers.
std::atomic<uint32_t> gScreenshotCounter{0};

} // namespace

void VNCFlarnEncodeLog(const VNCFlarnEncode *ctx, uint32_t level, const char *fmt, ...)
{
   // Tested before formatting, so a disabled level costs no allocation.
   if (!Log_IsEnabled(level)) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   char *text = Str_SafeVasprintf(nullptr, fmt, args);
   va_end(args);
   Log_Level(level, "FLARNENC %d.%d.%d RegEnc-Flarn: %s", ctx->config.id, ctx->config.screenIndex,
             ctx->sliceIndex, text);
   free(text);
}

namespace {

// The lower bound wins if lo exceeds hi.
int32_t clampQp(int32_t v, int32_t lo, int32_t hi)
{
   return v < lo ? lo : std::min(v, hi);
}

// The bit writer calls this with its staged bytes, with the context as opaque data. ctx->output
// must therefore stay set from VNCFlarnEncodeBeginSlice until the final flush in
// VNCFlarnEncodeEmitEndOfSlice.
void flushToOutput(void *data, const uint8_t *bytes, uint32_t count)
{
   auto *ctx = static_cast<VNCFlarnEncode *>(data);
   if (count == 0) {
      return;
   }
   VNCEncodeBuf *out = ctx->output;
   // Summed in 64 bits, since used + count could wrap in 32.
   uint64_t wanted = uint64_t{out->used} + count;
   if (wanted > out->capacity) {
      // Doubling spares a reallocation on each flush. An empty buffer doubles to 0 and so grows to
      // exactly the bytes wanted.
      uint64_t doubled = 2 * uint64_t{out->capacity};
      uint64_t grown = doubled < wanted ? wanted : std::min<uint64_t>(doubled, out->limit);
      if (grown < wanted || grown > UINT32_MAX) {
         Panic("%s: out of space in encode buffer, want: %u limit: %u\n", "VNCEncodeBufExpand",
               static_cast<uint32_t>(std::min<uint64_t>(wanted, UINT32_MAX)), out->limit);
      }
      // The data may move here, so positions in the output have to be kept as lengths, as
      // outputStartLength is, and not as pointers across a write.
      out->data = static_cast<uint8_t *>(UtilSafeRealloc0(out->data, grown));
      out->capacity = static_cast<uint32_t>(grown);
   }
   memcpy(out->data + out->used, bytes, count);
   out->used += count;
}

} // namespace

// Valid only while a slice is open: the writer is created by VNCFlarnEncodeBeginSlice and dropped
// by VNCFlarnEncodeEmitEndOfSlice.
int32_t VNCFlarnEncodeBitsWritten(const VNCFlarnEncode *ctx)
{
   return static_cast<int32_t>(ctx->bits->bitsWritten());
}

// Moves the coder to block (x, y) of the slice and derives the index and both block pointers from
// it. They must stay in step, so the position should be changed through here.
void VNCFlarnEncodeSetPosition(VNCFlarnEncode *ctx, uint32_t x, uint32_t y)
{
   ctx->blockX = x;
   ctx->blockY = y;
   // Raster order across the slice: with 120 columns, block (3, 2) has index 243. Skip runs are
   // differences of these indices.
   ctx->blockIndex = x + y * ctx->blockCols;
   ptrdiff_t at = VNCFlarnEncodeBlockOffset(ctx, x, y);
   ctx->refBlock = ctx->refPlanes + at;
   // With two sets the current picture has planes of its own. With one set it exists only as the
   // band's row while a row is entered (band.row >= 0); outside that, current and reference are
   // the same block.
   if (!ctx->oneSet()) {
      ctx->curBlock = ctx->curPlanes + at;
   } else if (ctx->band.row >= 0) {
      // The row pointer stands at column 0, and a block takes 16 bytes of a line in each plane.
      ctx->curBlock = VNCFlarnEncodeCurrentRow(ctx, y) + 16 * x;
   } else {
      ctx->curBlock = ctx->refBlock;
   }
}

// The block copies take the geometry into locals first: their byte stores may alias the context,
// which would otherwise be read again after every row.
void VNCFlarnEncodeCopyBlock(const VNCFlarnEncode *ctx, const uint8_t *from, uint8_t *to)
{
   // With one plane set source and destination can be the same block, and memcpy must not be given
   // overlapping ranges.
   if (from == to) {
      return;
   }
   const ptrdiff_t stride = ctx->planeStride, distance = ctx->planeDistance;
   for (int32_t plane = 0; plane < 3; plane++) {
      ptrdiff_t base = plane * distance;
#pragma GCC unroll 16
      for (int32_t y = 0; y < 16; y++) {
         ptrdiff_t at = base + y * stride;
         memcpy(to + at, from + at, 16);
      }
   }
}

// Packs a block out of the planes into blockBuffer without gaps: 16 bytes a row, 256 a plane. Row
// 2 of plane 1 thus starts at 256 + 32 = 288.
void VNCFlarnEncodeLoadBlock(VNCFlarnEncode *ctx, const uint8_t *block)
{
   const ptrdiff_t stride = ctx->planeStride, distance = ctx->planeDistance;
   uint8_t *buffer = ctx->blockBuffer;
   for (int32_t plane = 0; plane < 3; plane++) {
      const uint8_t *rows = block + plane * distance;
#pragma GCC unroll 16
      for (int32_t y = 0; y < 16; y++) {
         memcpy(buffer + 256 * plane + 16 * y, rows + y * stride, 16);
      }
   }
}

// Compares a candidate block with what VNCFlarnEncodeLoadBlock last put in blockBuffer, so that
// load has to come first. The 16 and 256 are that buffer's row and plane steps.
void VNCFlarnEncodeMeasure(const VNCFlarnEncode *ctx, const uint8_t *block, int32_t *sad,
                           uint8_t *mad)
{
   VNCFlarnEncodeSadMad(ctx->blockBuffer, 16, 256, block, ctx->planeStride, ctx->planeDistance, sad,
                        mad);
}

void VNCFlarnEncodeWriteCommand(VNCFlarnEncode *ctx, uint32_t word)
{
   // A ring: once kCommandHistory commands are written, the oldest entry is overwritten.
   HistoryEntry &h = ctx->commandHistory[ctx->commandCount % kCommandHistory];
   h.word = word;
   // Read before the command's own bits go out, so the entry marks where the command starts.
   h.bitPosition = static_cast<uint32_t>(ctx->bits->bitsWritten());
   ctx->commandCount++;
   ctx->bits->eg(0, ctx->commandList.encode(word));
}

// Tells the decoder how many blocks lie between lastCodedIndex and the current position. Both are
// 0 at the start of a slice, so a first block that is coded needs no skip. lastCodedIndex is not
// advanced here.
void VNCFlarnEncodeEmitSkipRun(VNCFlarnEncode *ctx)
{
   if (static_cast<int32_t>(ctx->blockIndex) == ctx->lastCodedIndex) {
      return;
   }
   uint32_t n = ctx->blockIndex - static_cast<uint32_t>(ctx->lastCodedIndex);
   VNCFlarnEncodeWriteCommand(ctx, flarn::commandWord(flarn::kSkip, 0));
   // A run is at least 1 at this point, so one less is sent: from index 10 to 14 the run is 4 and
   // the value coded is 3.
   ctx->bits->eg(0, ctx->skipRunList.encode(n - 1));
}

// Sends a QP change as a signed difference from the last one signalled, 7 to 5 as -2, and nothing
// if it is unchanged. signalledQp must follow what was written, or later differences would decode
// to the wrong QP.
void VNCFlarnEncodeEmitSetQP(VNCFlarnEncode *ctx)
{
   if (ctx->qp == ctx->signalledQp) {
      return;
   }
   VNCFlarnEncodeWriteCommand(ctx, flarn::commandWord(flarn::kSetQp, 0));
   ctx->bits->nz(ctx->qp - ctx->signalledQp);
   ctx->signalledQp = ctx->qp;
}

void VNCFlarnEncodeEmitEndOfSlice(VNCFlarnEncode *ctx)
{
   VNCFlarnEncodeWriteCommand(ctx, flarn::commandWord(flarn::kEof, 0));
   // Pushes the last staged bytes through flushToOutput; it must precede the reset, which discards
   // the writer.
   ctx->bits->flush();
   ctx->bits.reset();
}

// Opens the bit writer for the slice, so it must run before anything writes a command or asks for
// the bits written, and after ctx->output is set.
void VNCFlarnEncodeBeginSlice(VNCFlarnEncode *ctx)
{
   ctx->outputStartLength = ctx->output->used;
   ctx->bits.emplace(ctx->staging, kStagingBytes, flushToOutput, ctx);
   // Sent once in the context's life, ahead of the first slice's commands; later slices rely on
   // it.
   if (!ctx->quantInfoSent) {
      VNCFlarnEncodeSendQuantInfo(ctx);
      ctx->quantInfoSent = true;
   }
   ctx->lastCodedIndex = 0;
   VNCFlarnEncodeSetPosition(ctx, 0, 0);
}

// Brings the current planes up to date when no dirty pass will do so. After the swap in
// VNCFlarnEncode_EncodeFinish the current set is the older picture and lacks the blocks changed in
// the last coded frame; syncMask names those, and they are copied over from the reference.
void VNCFlarnEncodeSyncChangedBlocks(VNCFlarnEncode *ctx)
{
   // One set holds the current frame everywhere; the mask still keeps the boost off these blocks.
   int32_t cursor = -1, col, row, n;
   while (!ctx->oneSet() &&
          VNCBitmask_IterateBlockIndexSpan(ctx->syncMask, &cursor, &col, &row, &n)) {
      for (int32_t i = 0; i < n; i++) {
         ptrdiff_t at = VNCFlarnEncodeBlockOffset(ctx, static_cast<uint32_t>(col + i),
                                                  static_cast<uint32_t>(row));
         VNCFlarnEncodeCopyBlock(ctx, ctx->refPlanes + at, ctx->curPlanes + at);
      }
   }
   VNCBitmask_Clear(ctx->syncMask);
}

// Picks the QP for the next block from the accumulated bit error. The error can ask for a QP one
// step away, but the request only pulls runningQp a fifth of the way there. Starting at QP 5 and
// 5.0 with an error of 9500, repeated calls give 5.2, 5.36, 5.488 and 5.59, so the fourth one
// changes the QP to 6. With minQp equal to maxQp the QP stays as it is.
void VNCFlarnEncodeRateControl(VNCFlarnEncode *ctx)
{
   if (ctx->minQp != ctx->maxQp) {
      int32_t q = ctx->controllerQp, e = ctx->bitError;
      int32_t target;
      // q >= 1 here and q <= 7 below keep the index inside the eight thresholds. A raise is asked
      // for only below maxQp - 1, the same ceiling dirtyBlocks puts on a frame's first QP.
      if (q > ctx->minQp && q >= 1 && e < kBitErrorThresholds[q - 1] - kBitErrorHysteresis) {
         target = q - 1;
      } else if (q < ctx->maxQp - 1 && q <= 7 && e > kBitErrorThresholds[q] + kBitErrorHysteresis) {
         target = q + 1;
      } else {
         target = -1;
      }
      if (target < 0) {
         ctx->qp = clampQp(q, ctx->minQp, ctx->maxQp);
      } else {
         ctx->runningQp = static_cast<float>(double{ctx->runningQp} * 0.8 + target * 0.2);
         // Adding 0.5 before the cast rounds to nearest, as runningQp is positive.
         int32_t r = static_cast<int32_t>(ctx->runningQp + 0.5);
         if (r != q) {
            ctx->controllerQp = r;
         }
         ctx->qp = clampQp(ctx->controllerQp, ctx->minQp, ctx->maxQp);
      }
   }
   // Marks the start of the block's bits for VNCFlarnEncodeUpdateBitError, also when the QP range
   // is a single value.
   ctx->blockStartBits = VNCFlarnEncodeBitsWritten(ctx);
}

// Charges the bits written since the last mark against one block's target. A positive error means
// overspending: an error of 900, 260 bits written and a target of 200 give 960. A call stands for
// one block, since it takes off one target even if nothing was written.
void VNCFlarnEncodeUpdateBitError(VNCFlarnEncode *ctx)
{
   int32_t now = VNCFlarnEncodeBitsWritten(ctx);
   int64_t e = int64_t{ctx->bitError} + (now - ctx->blockStartBits) - ctx->targetBitsPerBlock;
   // The limit keeps a long run of cheap or costly blocks from building up an error that would
   // take equally long to work off.
   ctx->bitError = static_cast<int32_t>(std::clamp<int64_t>(e, -kBitErrorLimit, kBitErrorLimit));
   // Moves the mark, so the same bits are not charged twice.
   ctx->blockStartBits = now;
}

namespace {

// textMask is absent because it was obtained from the text map and not created by the context;
// dirtyMask is absent because it arrives with the frame parameters.
void destroyMasks(VNCFlarnEncode *ctx)
{
   for (VNCBitmask **m : {&ctx->syncMask, &ctx->changedMask, &ctx->filteredMask, &ctx->cachedMask,
                          &ctx->fastChangeMask, &ctx->videoMask, &ctx->boostMask}) {
      VNCBitmask_Destroy(*m);
      *m = nullptr;
   }
}

// Either lossless setting outranks flarnRequireBGR. The YCoCg branches assign nothing, so
// bgrColourSpace keeps its value from creation.
void chooseColourSpace(VNCFlarnEncode *ctx)
{
   const VNCDynamicConfig &dc = ctx->config.dynamicConfig;
   uint32_t lossless = uint32_t{dc.alwaysLossless} | uint32_t{dc.buildToLossless} << 8;
   if (lossless & kBgrLosslessBits) {
      ctx->bgrColourSpace = true;
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "using bgr colorspace for lossless\n");
   } else if (dc.flarnRequireBGR) {
      if (ctx->negotiatedFlags & VNC_FLARN_CAP_BGR) {
         ctx->bgrColourSpace = true;
         VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "using bgr colorspace\n");
      } else {
         VNCFlarnEncodeLog(ctx, VLK_LOG_INFO,
                           "BGR requested but no client support, using YCoCg colorspace\n");
      }
   } else {
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "using YCoCg colorspace\n");
   }
}

// Settles the QP limits and what follows from them. alwaysLossless pins both ends to 1,
// buildToLossless lowers only the minimum to 1, and otherwise the caller's range is taken.
void chooseQpRange(VNCFlarnEncode *ctx, const VNCFlarnEncodeInit *init)
{
   const VNCDynamicConfig &dc = ctx->config.dynamicConfig;
   if (dc.alwaysLossless) {
      ctx->minQp = ctx->maxQp = 1;
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "Configured alwaysLossless, setting minQp %d maxQp %d\n",
                        ctx->minQp, ctx->maxQp);
   } else if (dc.buildToLossless) {
      ctx->minQp = 1;
      ctx->maxQp = init->maxQp;
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO,
                        "Configured buildToLossless, setting minQp %d maxQp %d\n", ctx->minQp,
                        ctx->maxQp);
   } else {
      ctx->minQp = init->minQp;
      ctx->maxQp = init->maxQp;
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "assigning minQp: %d maxQp: %d\n", ctx->minQp,
                        ctx->maxQp);
   }
   // The rate controller indexes eight thresholds by QP and relies on this range of 1 to 8.
   VERIFY(ctx->minQp >= 1 && ctx->minQp <= ctx->maxQp && ctx->maxQp <= 8);
   ctx->qp = ctx->controllerQp = ctx->minQp;
   // The average starts high, at 7 for a range of 1 to 8, although controllerQp starts at minQp.
   // dirtyBlocks takes a frame's first QP from the average, so the first frame starts coarse.
   ctx->runningQp = static_cast<float>(ctx->minQp > 7 ? ctx->minQp : std::min(ctx->maxQp, 7));
   // Depends on the range's upper end: SKIP_ONE needs a maxQp of at least 7, ICH below one of at
   // least 5.
   ctx->skipOneEnabled = ctx->maxQp > 6 && dc.flarnAllowSkipOne;
   if (!ctx->skipOneEnabled) {
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "disabling SKIP_ONE encoding\n");
   }
   ctx->ichEnabled = dc.flarnAllowICH && ctx->maxQp > 4;
   if (!ctx->ichEnabled) {
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "disabling ICH encoding\n");
   }
   uint32_t v = dc.quality.flarnVideoQpFloor;
   // Settings 0 and 1 are codes for floors of 4 and 2; larger values are the floor itself. The
   // result is then held within the QP range: setting 0 gives 4 for 1 to 8, but 3 for 1 to 3.
   int32_t m = v == 0 ? 4 : v == 1 ? 2 : static_cast<int32_t>(v);
   ctx->videoQpFloor = ctx->minQp > m ? ctx->minQp : std::min(m, ctx->maxQp);
}

// Leaves ctx->cache null if the region encoder passes no screen state, so users of the cache must
// test it. It reads the slice geometry, sharedCacheMode and the dynamic configuration, and must
// run after those are set.
void createCache(VNCFlarnEncode *ctx, VNCFlarnCacheScreenState *screenState,
                 VNCFlarnL2Cache *sharedCache)
{
   if (screenState == nullptr) {
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "flarnEnc cache disabled by region encoder\n");
      return;
   }
   const VNCDynamicConfig &dc = ctx->config.dynamicConfig;
   // A client with the shared cache still gets the single form when asked for and the screen is
   // one slice.
   if (!ctx->sharedCacheMode || (ctx->singleCacheWhenOneSlice && ctx->sliceCount == 1)) {
      // Without a shared cache to lend storage the keyed form keeps no pixels of exact blocks.
      const auto flag2 = static_cast<uint8_t>(dc.flarnCacheLogFlag2);
      ctx->cache = sharedCache == nullptr
                       ? VNCFlarnSingleCache_CreateKeyed(dc.flarnCacheLogFlag, flag2, screenState)
                       : VNCFlarnSingleCache_Create(false, dc.flarnCacheLogFlag, flag2, screenState,
                                                    sharedCache);
      // Creation may return null, and the pixel budget may only be set on a keyed cache that
      // exists.
      ctx->keyedCache = sharedCache == nullptr && ctx->cache != nullptr;
      if (ctx->keyedCache) {
         // Lossy entries' records up to four screens of raw plane-0 bytes: a scrolling text's
         // records for every entry of a 64 MiB cache take about 3.4 (the 1080p scroll bench
         // loses no entry's pixels at 3.5 over 1,200 frames; with blits ahead of fine cached
         // copies its session codes 5 % more bytes at 3 screens, 13 % at 2, 30 % at 1), while
         // incompressible pictures stay bounded however large a cache the client announces.
         VNCFlarnSingleCache_SetPixelBudget(
             ctx->cache, uint64_t{kPixelBudgetScreens} * screenState->blockCols *
                             screenState->blockRows * (VNC_FLARN_CACHE_BLOCK_BYTES / 3));
      }
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "%s: Using single cache\n", "VNCFlarnEncode_Create");
   } else {
      ctx->cache = VNCFlarnL1Cache_Create(sharedCache, ctx->firstBlockRow, ctx->blockRows,
                                          ctx->sliceIndex, ctx->sliceCount, screenState);
      ctx->usesL1Cache = ctx->cache != nullptr;
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "%s: Using shared cache\n", "VNCFlarnEncode_Create");
   }
}

} // namespace

// Builds the context for one slice of a region. Maps, hashes and masks are cut out of the region
// state at init->top, so what was learnt there carries over to a new context. The caller owns the
// result and gives it back to VNCFlarnEncode_Destroy.
VNCFlarnEncode *VNCFlarnEncode_Create(VNCFlarnEncodeRegionState *regionState,
                                      const VNCFlarnEncodeInit *init,
                                      VNCFlarnCacheScreenState *screenCacheState,
                                      VNCFlarnL2Cache *sharedCache, double now)
{
   // An inverted rectangle counts as empty instead of wrapping to a huge unsigned size.
   uint32_t width = static_cast<uint32_t>(std::max(init->right - init->left, 0));
   uint32_t height = static_cast<uint32_t>(std::max(init->bottom - init->top, 0));
   auto ctx = std::make_unique<VNCFlarnEncode>();
   ctx->widthPx = width;
   ctx->heightPx = height;
   // Partial blocks at the right and bottom count as whole ones: 1080 lines make 68 rows.
   ctx->blockCols = (width + 15) / 16;
   ctx->blockRows = (height + 15) / 16;
   // In block rows from the region's top; it also finds the slice's part of the region's hashes,
   // which expects top to be a multiple of 16.
   ctx->firstBlockRow = static_cast<uint32_t>(init->top) / 16;
   ctx->sliceIndex = init->sliceIndex;
   ctx->sliceCount = init->sliceCount;
   ctx->config = *init->config;
   uint32_t regionHeight =
       static_cast<uint32_t>(std::max(ctx->config.rect.bottom - ctx->config.rect.top, 0));
   ctx->regionBlockRows = (regionHeight + 15) / 16;
   ctx->region = regionState;
   ctx->protocolVersion = init->protocolVersion;
   ctx->negotiatedFlags = init->negotiatedFlags;
   if (init->negotiatedFlags & VNC_FLARN_CAP_SHARED_CACHE) {
      ctx->sharedCacheMode = true;
      ctx->singleCacheWhenOneSlice = init->singleCacheWhenOneSlice != 0;
   }
   chooseColourSpace(ctx.get());
   chooseQpRange(ctx.get(), init);

   ctx->planeStride = init->planeStride;
   ctx->planeDistance = init->planeDistance;
   // The caller's planes start at the region's first line; moving them down by top lines makes
   // block (0, 0) the slice's own first block.
   ctx->refPlanes = init->referencePlanes + static_cast<ptrdiff_t>(init->planeStride) * init->top;
   // Without current planes the context works on the reference set alone, and the band supplies
   // the row being coded.
   if (init->currentPlanes == nullptr) {
      VNCFlarnEncodeBandCreate(ctx.get());
   } else {
      ctx->curPlanes = init->currentPlanes + static_cast<ptrdiff_t>(init->planeStride) * init->top;
   }

   double delays[kDelayCount];
   for (uint32_t i = 0; i < kDelayCount; i++) {
      delays[i] = 1.0 - 0.1 * i;
   }
   double start = std::max(now - kPrioritySlack, 0.0);
   uint32_t top = static_cast<uint32_t>(init->top);
   ctx->priorityMap =
       VNCPriorityMap_Create(width, height, delays, kDelayCount, top, regionState->priorityMask,
                             start, regionState->priorityBytes);
   ctx->changeProbability =
       VNCProbabilityMap_CreateSlice(regionState->changeProbability, top, height);
   ctx->textProbability = VNCProbabilityMap_CreateSlice(regionState->textProbability, top, height);
   ctx->textMap = VNCFlarnTextMap_Create(width, height, top, regionHeight, regionState->textSad,
                                         regionState->textMad, regionState->textFeatures);
   ctx->textMask = VNCFlarnTextMap_GetTextBitmask(ctx->textMap);
   ctx->qualityMap = VNCByteMap_CreateSlice(regionState->qualityMap, top, height);

   // The extra rows and two extra entries are a border, so that a neighbour's motion can be read
   // without bounds tests. With 4 columns and 3 rows there are 22 entries and block 0 is entry 5:
   // its upper-left neighbour is entry 0, and the lower-right one of the last block, entry 16, is
   // entry 21.
   ctx->motionStorage.assign((size_t{ctx->blockRows} + 2) * ctx->blockCols + 2, Motion{});
   ctx->blockMotions = ctx->motionStorage.data() + ctx->blockCols + 1;

   ctx->syncMask = VNCBitmask_Create(ctx->blockCols * 16, ctx->blockRows * 16, 16);
   ctx->boostMask = VNCBitmask_CreateSlice(regionState->boostMask, top, height);
   ctx->videoMask = VNCBitmask_CreateSlice(regionState->videoMask, top, height);
   ctx->changedMask = VNCBitmask_CreateSimilar(ctx->syncMask);
   ctx->filteredMask = VNCBitmask_CreateSimilar(ctx->syncMask);
   ctx->fastChangeMask = VNCBitmask_CreateSimilar(ctx->syncMask);
   ctx->cachedMask = VNCBitmask_CreateSimilar(ctx->syncMask);

   uint32_t regionCols = ctx->blockCols;
   // The slice's width in blocks serves as the row length of the region's hash array, so a slice
   // has to span the region's full width.
   ctx->blockHashes = regionState->blockHashes + size_t{regionCols} * ctx->firstBlockRow;
   // Counts the slice's blocks by the low 16 bits of their hash. It is seeded from the hashes
   // already in the region state, so that later updates start from matching counts; hashes equal
   // in those bits share a counter.
   ctx->hashUseCounts.assign(65536, 0);
   for (uint32_t i = 0; i < ctx->blockCols * ctx->blockRows; i++) {
      ctx->hashUseCounts[ctx->blockHashes[i] & 0xFFFF]++;
   }

   VNCFlarnEncodeInitTools(ctx.get());
   VNCFlarnEncodeInitME(ctx.get());

   VNCFlarnEncodeLog(ctx.get(), VLK_LOG_INFO, "created slice %d/%d sz %dx%d start %d\n",
                     ctx->sliceIndex, ctx->sliceCount, width, height, init->top);
   VNCFlarnEncodeLog(ctx.get(), VLK_LOG_INFO, "negotiated protocol version %d\n",
                     ctx->protocolVersion);
   createCache(ctx.get(), screenCacheState, sharedCache);
   // Until this point the unique_ptr holds the context; from here Destroy must free it.
   return ctx.release();
}

// Keeps the pointer to the parameters, not a copy, so they must live until
// VNCFlarnEncode_EncodeFinish. The result tells the caller whether the frame runs in video mode.
bool VNCFlarnEncode_EncodeStart(VNCFlarnEncode *ctx, VNCFlarnEncodeFrameParams *params)
{
   ctx->frame = params;
   ctx->dirtyMask = params->dirtyMask;
   ctx->dirtyCount = static_cast<uint32_t>(std::max(params->dirtyCount, 0));
   ctx->skipOneCount = ctx->interCount = ctx->intraCount = 0;
   ctx->solidCount = ctx->cacheCount = ctx->blitCount = 0;
   ctx->videoMode = params->videoMode != 0;
   return ctx->videoMode;
}

namespace {

// Copies the blocks of syncMask before the block (col, row) (all of them with col = -1) that the
// cursor has not passed yet.
void syncUpTo(VNCFlarnEncode *ctx, int32_t *cursor, int32_t col, int32_t row)
{
   if (ctx->oneSet()) {
      return;
   }
   // Row blockRows is one past the last, so this bound takes in the whole slice.
   int32_t end = col < 0 ? VNCBitmask_GetIterBound(ctx->syncMask, 0, ctx->blockRows)
                         : VNCBitmask_GetIterBound(ctx->syncMask, static_cast<uint32_t>(col),
                                                   static_cast<uint32_t>(row));
   int32_t c, r, n;
   while (VNCBitmask_TrailingIterateBlockIndexSpan(ctx->syncMask, cursor, end, &c, &r, &n)) {
      for (int32_t i = 0; i < n; i++) {
         ptrdiff_t at =
             VNCFlarnEncodeBlockOffset(ctx, static_cast<uint32_t>(c + i), static_cast<uint32_t>(r));
         VNCFlarnEncodeCopyBlock(ctx, ctx->refPlanes + at, ctx->curPlanes + at);
      }
   }
}

// The text map's rows: with one plane set the pre-pass fills each row's slot when the map first
// asks for it (converting and hashing its dirty spans; the map asks for every row holding one, in
// order); the coding pass's blit checks read the row being coded.
const uint8_t *textMapRow(void *opaque, uint32_t row)
{
   auto *ctx = static_cast<VNCFlarnEncode *>(opaque);
   // The row is converted only on the map's first request for it; a repeated request falls through
   // to the row already held.
   if (ctx->band.prePass && ctx->band.filledRow != static_cast<int32_t>(row)) {
      ctx->band.filledRow = static_cast<int32_t>(row);
      return VNCFlarnEncodeBandFill(ctx, row, VNCFlarnEncodeHashSpan);
   }
   return VNCFlarnEncodeCurrentRow(ctx, row);
}

// Codes one slice with at least one dirty block; the target below divides by that count, so the
// caller deals with 0 separately. The steps are: set masks and budget, prepare text and motion
// data, code the dirty spans, close the slice, then turn the masks into state for the next frame.
void dirtyBlocks(VNCFlarnEncode *ctx)
{
   VNCFlarnEncodeFrameParams *frame = ctx->frame;
   uint32_t n = ctx->dirtyCount;
   VNCPriorityMap_InvalidateMask(ctx->priorityMap, ctx->dirtyMask);
   // What remains in videoMask after the two intersections is unlikely to be text, dirty in this
   // frame and changing fast.
   VNCProbabilityMap_GetBitmaskLessEqual(ctx->textProbability, ctx->videoMask,
                                         kVideoTextProbability);
   VNCBitmask_Intersect(ctx->videoMask, ctx->dirtyMask);
   VNCBitmask_Intersect(ctx->videoMask, ctx->fastChangeMask);

   int64_t budget = frame->byteBudget;
   // While a boost is pending a fifth of the budget is held back, unless much of the picture is
   // changing.
   if (ctx->boostPending && !frame->highChange) {
      budget = static_cast<int64_t>(static_cast<double>(budget) * 0.8);
   }
   // Bytes to bits per dirty block, rounded to nearest: 30000 bytes over 1000 blocks give (500 +
   // 240000) / 1000 = 240.
   uint64_t target = (n / 2 + 8 * static_cast<uint64_t>(static_cast<uint32_t>(budget))) / n;
   ctx->targetBitsPerBlock =
       static_cast<int32_t>(std::clamp<uint64_t>(target, kMinTargetBits, kMaxTargetBits));

   int32_t r = static_cast<int32_t>(ctx->runningQp + 0.5f);
   // The average carries over from the previous frame. Starting below maxQp leaves the coarsest
   // step unused at first, except where minQp equals maxQp.
   ctx->qp = std::max(ctx->minQp, std::min(r, ctx->maxQp - 1));

   VNCFlarnEncodeBeginSlice(ctx);
   VNCFlarnEncodeEnableLoopFilter(ctx, frame->loopFilter != 0);
   // Dirty blocks are about to be written from the new picture, so copying their old content would
   // be wasted.
   VNCBitmask_Subtract(ctx->syncMask, ctx->dirtyMask);

   // Video mode skips the text analysis and converts each span just before it is coded. Otherwise
   // the conversion comes first, because the classification reads the pixels and their hashes.
   if (ctx->videoMode) {
      ctx->updateTextMap = false;
      ctx->candidateMotionCount = 0;
   } else {
      if (ctx->oneSet()) {
         // No row is filled yet; a value left from the last frame would make textMapRow take an
         // old row for a new one.
         ctx->band.filledRow = -1;
         ctx->band.prePass = true;
      } else {
         VNCFlarnEncodeUpdateYCoCg(ctx, VNCFlarnEncodeHashSpan);
      }
      ctx->updateTextMap = frame->classifyAll || !frame->loopFilter;
      const VNCFlarnTextMapRows rows{textMapRow, ctx, ctx->planeStride};
      ctx->candidateMotionCount = VNCFlarnTextMap_ClassifyRegionGetCandidateMV(
          ctx->textMap, &rows, ctx->dirtyMask, ctx->dirtyCount, ctx->updateTextMap,
          ctx->candidateMotionX, ctx->candidateMotionY, kMaxCandidateMotions);
      // From here textMapRow must hand out the row being coded and no longer fill slots.
      ctx->band.prePass = false;
      VNCFlarnEncodeHashTextInVideo(ctx);
      VNCBitmask_Subtract(ctx->videoMask, ctx->textMask);
      std::fill(std::begin(ctx->blitUses), std::end(ctx->blitUses), 0);
   }
   int32_t dirtyCursor = -1, syncCursor = -1, col, row, count;
   while (VNCBitmask_IterateBlockIndexSpan(ctx->dirtyMask, &dirtyCursor, &col, &row, &count)) {
      // Unchanged blocks ahead of the span are copied first, so the current planes are complete up
      // to the position being coded.
      syncUpTo(ctx, &syncCursor, col, row);
      if (ctx->oneSet()) {
         VNCFlarnEncodeBandEnter(ctx, static_cast<uint32_t>(row));
      } else if (ctx->videoMode) {
         ptrdiff_t at =
             VNCFlarnEncodeBlockOffset(ctx, static_cast<uint32_t>(col), static_cast<uint32_t>(row));
         VNCFlarnEncodeUpdateYCoCgSpan(ctx, ctx->curPlanes + at, ctx->planeStride,
                                       ctx->planeDistance, static_cast<uint32_t>(col),
                                       static_cast<uint32_t>(row), static_cast<uint32_t>(count));
      }
      VNCFlarnEncodeGatherMode(ctx, static_cast<uint32_t>(col), static_cast<uint32_t>(row),
                               static_cast<uint32_t>(count));
   }
   // Copies what lies after the last dirty span.
   syncUpTo(ctx, &syncCursor, -1, 0);
   if (ctx->oneSet()) {
      VNCFlarnEncodeBandFinish(ctx);
   }
   // Accounts for the blocks still uncoded at the current position; it needs the open writer and
   // so comes before the end of the slice.
   VNCFlarnEncodeEmitSkipRun(ctx);

   // Blocks changed in this frame leave the boost mask.
   VNCBitmask_Subtract(ctx->boostMask, ctx->changedMask);
   if (ctx->changedCount > 0) {
      VNCBitmask *m = VNCBitmask_CreateSimilar(ctx->filteredMask);
      VNCBitmask_ExpandUpLeft(m, ctx->filteredMask);
      // The mask grown from the filtered blocks counts as changed too, so those blocks are also
      // copied in the next frame.
      VNCBitmask_Union(ctx->changedMask, m);
      VNCByteMap_RefineAndApplyMaskedFloor(ctx->qualityMap, m, 2);
      VNCPriorityMap_SetMaskedDelayIndex(ctx->priorityMap, m, 2);
      VNCBitmask_Destroy(m);
      VNCBitmask_Clear(ctx->filteredMask);
   }
   ctx->curBlock = ctx->refBlock = nullptr;
   // The blocks changed now are the ones the other plane set will lack after the swap at the end
   // of the frame. The old syncMask is used up and, once cleared, collects the next frame's
   // changes.
   std::swap(ctx->syncMask, ctx->changedMask);
   VNCBitmask_Clear(ctx->changedMask);
   ctx->changedCount = 0;
   ctx->lastCacheIndex = -1;
   VNCFlarnEncodeEmitEndOfSlice(ctx);

   // Among the dirty blocks, those found in the cache or classified as text raise the text
   // probability; the other dirty ones count against it.
   VNCBitmask_Union(ctx->cachedMask, ctx->textMask);
   VNCBitmask_Intersect(ctx->cachedMask, ctx->dirtyMask);
   VNCProbabilityMap_UpdateMasked(ctx->textProbability, ctx->cachedMask, ctx->dirtyMask);
   VNCBitmask_Clear(ctx->cachedMask);
   ctx->boostPending = true;
}

} // namespace

void VNCFlarnEncode_EncodeDirty(VNCFlarnEncode *ctx, VNCEncodeBuf *output)
{
   VNCFlarnEncodeFrameParams *frame = ctx->frame;
   ctx->bytesThisFrame = 0;
   // With nothing dirty and the last change under 0.1 s ago, the slice writes no bytes, but the
   // planes still have to be synchronised because the swap in EncodeFinish happens anyway.
   if (!frame->anyDirty && frame->now - frame->lastDirtyTime < kIdleFrameSeconds) {
      VNCFlarnEncodeSyncChangedBlocks(ctx);
      return;
   }
   ctx->output = output;
   // The buffer may already hold bytes, so the frame's size is measured as growth.
   uint32_t before = output->used;
   VNCPriorityMap_SetTime(ctx->priorityMap, frame->now);
   VNCProbabilityMap_UpdateAll(ctx->changeProbability, ctx->dirtyMask);
   // Derived after the update, so this frame's dirty blocks already count; dirtyBlocks narrows
   // videoMask with it.
   VNCProbabilityMap_GetBitmaskGreater(ctx->changeProbability, ctx->fastChangeMask,
                                       kFastChangeProbability);
   if (ctx->dirtyCount == 0) {
      VNCFlarnEncodeSyncChangedBlocks(ctx);
   } else {
      dirtyBlocks(ctx);
   }
   ctx->output = nullptr;
   ctx->bytesThisFrame += static_cast<int32_t>(output->used - before);
}

void *VNCFlarnEncode_ResetHash(VNCFlarnEncode *ctx)
{
   (void)ctx;
   return nullptr;
}

// Ends the frame begun by VNCFlarnEncode_EncodeStart and drops the borrowed parameters. boostTime
// is written only if boostPending is set, so a caller must look at that first.
void VNCFlarnEncode_EncodeFinish(VNCFlarnEncode *ctx, VNCFlarnEncodeFrameResult *result)
{
   VNCFlarnTextMap_EndFrame(ctx->textMap);
   if (!ctx->oneSet()) {
      // The picture just coded becomes the reference; the older set is brought up to date through
      // syncMask in the next frame.
      std::swap(ctx->curPlanes, ctx->refPlanes);
   }
   ctx->dirtyMask = nullptr;
   result->boostPending = ctx->boostPending ? 1 : 0;
   if (ctx->boostPending) {
      // Not before 0.1 s after the last change, so a picture still changing keeps putting the
      // boost off.
      result->boostTime =
          std::max(ctx->nextBoostTime, ctx->frame->lastDirtyTime + kIdleFrameSeconds);
   }
   result->skipOneCount = ctx->skipOneCount;
   result->interCount = ctx->interCount;
   result->intraCount = ctx->intraCount;
   ctx->frame = nullptr;
   ctx->dirtyCount = 0;
}

// Writes the slice as a PNG in whole blocks, so the padding of partial blocks is included. With
// two sets it reads the current planes, which hold the frame being coded only until EncodeFinish
// swaps them.
void VNCFlarnEncode_SaveScreenshot(VNCFlarnEncode *ctx)
{
   char name[64];
   Str_Sprintf(name, sizeof name, "dumpDecoded-%04d.png",
               static_cast<int>(gScreenshotCounter.fetch_add(1)));
   uint32_t width = ctx->blockCols * 16, height = ctx->blockRows * 16;
   std::vector<uint8_t> pixels(size_t{width} * height * 4);
   for (uint32_t y = 0; y < height; y++) {
      const uint8_t *p0 = (ctx->oneSet() ? ctx->refPlanes : ctx->curPlanes) +
                          static_cast<ptrdiff_t>(y) * ctx->planeStride;
      uint8_t *out = pixels.data() + size_t{y} * width * 4;
      for (uint32_t x = 0; x < width; x++, out += 4) {
         // Chroma is stored with an offset of 128. Bytes 100, 148 and 118 give luma 100, co 20, cg
         // -10 and t 110, hence B 90, G 90, R 130. Clamping catches combinations outside 0 to 255.
         int32_t luma = p0[x], co = p0[x + ctx->planeDistance] - 128;
         int32_t cg = p0[x + 2 * static_cast<ptrdiff_t>(ctx->planeDistance)] - 128;
         int32_t t = luma - cg;
         out[0] = static_cast<uint8_t>(std::clamp(t - co, 0, 255));
         out[1] = static_cast<uint8_t>(std::clamp(luma + cg, 0, 255));
         out[2] = static_cast<uint8_t>(std::clamp(t + co, 0, 255));
         out[3] = 0;
      }
   }
   ImageUtilImage image{};
   image.width = width;
   image.height = height;
   image.depth = 24;
   image.bpp = 32;
   image.bytesPerLine = width * 4;
   image.data = pixels.data();
   if (!ImageUtil_WritePNG(&image, name, nullptr)) {
      Warning("FlarnCodec: wasn't able to write the file %s\n", name);
   }
}

void *VNCFlarnEncode_GetCmdHistogramOverall(VNCFlarnEncode *ctx)
{
   (void)ctx;
   return nullptr;
}

// Accepts null.
void VNCFlarnEncode_Destroy(VNCFlarnEncode *ctx, double now)
{
   if (ctx == nullptr) {
      return;
   }
   // Needs syncMask, so it comes before the masks go. The planes belong to the caller, and both
   // sets leave here with the same picture.
   VNCFlarnEncodeSyncChangedBlocks(ctx);
   destroyMasks(ctx);
   VNCProbabilityMap_Destroy(ctx->changeProbability);
   VNCProbabilityMap_Destroy(ctx->textProbability);
   VNCPriorityMap_Destroy(ctx->priorityMap, std::max(now - kPrioritySlack, 0.0));
   VNCByteMap_Destroy(ctx->qualityMap);
   VNCFlarnEncodeShutdownTools(ctx);
   if (ctx->cache != nullptr) {
      // Called through the cache's own table, since the context may hold a single or an L1 cache.
      ctx->cache->ops->destroy(ctx->cache);
   }
   VNCFlarnTextMap_Destroy(ctx->textMap);
   VNCFlarnEncodeBandDestroy(ctx);
   delete ctx;
}
