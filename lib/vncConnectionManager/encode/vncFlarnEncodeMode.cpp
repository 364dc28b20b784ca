// The per-block mode decision of the Flarn codec encoder: each tool offers a candidate (distortion
// and rate), the cheapest distortion + lambda x rate wins, with shortcuts for a good cached copy,
// an exact blit, a solid block and a skip. After the winner is written the reconstruction is
// measured; the error sets the block's boost delay and what the cache and text map learn.

#include "vncFlarnEncodeInt.h"

#include "vncFlarnEncodeMetrics.h"
#include "vncFlarnEncodeTools.h"

#include "log.h"
#include "vlkAssert.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

using namespace flarnenc;

namespace {

// Codes a horizontal run of changed blocks, choosing one command for each. A block is first
// classified and given its QP and lambda; then a cached copy, a solid colour and a blit are tried,
// and only if none of them settles it are the inter and intra tools gathered into a shared
// candidate list. Each path ends in one call to emit, which writes the command, measures what it
// left in the current planes and updates the cache and the maps. The decision relies on context
// fields set for the current block, so classification must come before gathering, and the source
// must be in the block buffer before a tool reads it.
constexpr uint32_t kMaxCandidates = 6;
constexpr int32_t kGoodEnoughVideo = 4500;
constexpr int32_t kGoodEnough = 1500;
constexpr int32_t kVideoMinLambda = 20;
constexpr uint16_t kVideoMetrics = 100 << 8 | 4;
constexpr int32_t kSmoothSharpShare = 4;
constexpr int32_t kMotionActivity = 1000;
constexpr int32_t kMaxInterActivity = 12000;
constexpr int32_t kIchInterRateSlack = 500;
// Tables indexed by QP. This one is a cost margin: above it, a palette candidate for moving text
// gets an MMAP rival.
constexpr int32_t kIchMmapThreshold[kQpSlots] = {0, 0, 800, 1200, 1800, 2300, 3000, 4000, 4000};
constexpr int32_t kIchIntraRate[kQpSlots] = {0, 600, 500, 400, 350, 300, 200, 100, 100};
constexpr int32_t kSubsampleA[kQpSlots] = {-1, 0, 125, 250, 500, 1000, 2000, 3000, 4000};
constexpr int32_t kSubsampleB[kQpSlots] = {-1, 0, 500, 1000, 2000, 3000, 4000, 8000, 10000};
constexpr int32_t kSubsampleC[kQpSlots] = {-1,     0,      80000,  100000, 120000,
                                           140000, 160000, 180000, 200000};

// Shared by all encoders in the process, so the warning is logged once, not once per stream.
std::atomic<bool> gNoEncodingsLogged{false};

int32_t clampQp(int32_t v, int32_t lo, int32_t hi)
{
   return v < lo ? lo : std::min(v, hi);
}

// Candidates are filled in place: slot() gives the next free item without counting it and add()
// keeps it. A tool that fails may leave its slot half written, so callers reset the slot to an
// empty Candidate before each use.
struct CandidateList {
   Candidate items[kMaxCandidates];
   uint32_t count = 0;

   Candidate &slot() { return items[count]; }
   void add() { count++; }
};

// Prices a candidate: distortion 3000 and rate 200 at lambda 20 cost 7000. A distortion of INT_MAX
// marks an unusable candidate and stays INT_MAX. The sum is taken in 64 bits and capped, so large
// values cannot wrap to a cheap cost.
int32_t costOf(const Candidate &c, int32_t lambda)
{
   if (c.distortion == INT_MAX) {
      return INT_MAX;
   }
   int64_t cost = int64_t{c.distortion} + int64_t{lambda} * c.rate;
   return static_cast<int32_t>(std::min<int64_t>(cost, INT_MAX));
}

// The index of the cheapest candidate (the first on equal cost), or -1 for an empty list.
int32_t choose(const CandidateList &list, int32_t lambda, int32_t *bestCost)
{
   int32_t best = -1;
   *bestCost = INT_MAX;
   for (uint32_t i = 0; i < list.count; i++) {
      int32_t cost = costOf(list.items[i], lambda);
      // The first item is taken whatever its cost, so a list holding only unusable candidates
      // still gives an index, with a cost of INT_MAX.
      if (best < 0 || cost < *bestCost) {
         best = static_cast<int32_t>(i);
         *bestCost = cost;
      }
   }
   return best;
}

// The state of one block's decision.
struct BlockDecision {
   CandidateList list;
   ToolRecords tools;
   // Chroma mode handed to the DCT emitters and stored with a cache entry; the palette and MMAP
   // commands set it to 1 when they are emitted.
   int32_t chroma = 3;
   int32_t goodEnough = kGoodEnough;
   // When the lookup in codeBlock sets this, item 0 of the list is the replay and a blit follows
   // as item 1.
   bool cacheHit = false;
   bool fineEntryBlitMeasured = false; // the blit at the first vector lost to a fine entry
};

// Lossless streams let the palette tool compete with MMAP wherever it keeps every colour.
bool exactIch(const VNCFlarnEncode *ctx)
{
   const VNCDynamicConfig &dc = ctx->config.dynamicConfig;
   return dc.alwaysLossless && dc.flarnAllowICH;
}

// Classifies the block. Video blocks get fixed metrics and a cleared hash, while the others take
// theirs from the text map and the hash table.
void setAttributes(VNCFlarnEncode *ctx, BlockDecision &d)
{
   uint32_t x = ctx->blockX, y = ctx->blockY;
   if (ctx->videoMode || VNCBitmask_TestBlock(ctx->videoMask, x, y)) {
      ctx->videoBlock = true;
      ctx->textBlock = false;
      ctx->smoothBlock = true;
      ctx->repeatCount = 1;
      ctx->blockMetrics = kVideoMetrics;
      // -1 stands for an unknown range. It keeps the block away from the solid test, which wants
      // 0, and sends lossyDelay down its short path.
      ctx->blockRange = -1;
      d.goodEnough = kGoodEnoughVideo;
      VNCFlarnEncodeSetBlockHash(ctx, ctx->blockIndex, 0);
      return;
   }
   ctx->videoBlock = false;
   ctx->textBlock = VNCBitmask_TestBlock(ctx->textMask, x, y);
   uint32_t sharp, flat;
   VNCFlarnTextMap_GetMetrics(ctx->textMap, x, y, &sharp, &flat, &ctx->blockRange);
   ctx->blockMetrics = static_cast<uint16_t>(flat << 8 | sharp);
   ctx->smoothBlock = static_cast<int32_t>(sharp) <= kSmoothSharpShare;
   uint64_t hash = ctx->blockHashes[ctx->blockIndex];
   // Counts are kept by the low 16 bits of the hash, so blocks with different hashes can share
   // one. No hash or no count is taken as a single use.
   uint16_t uses = ctx->hashUseCounts[hash & 0xFFFF];
   ctx->repeatCount = hash == 0 || uses == 0 ? 1 : uses;
   d.goodEnough = kGoodEnough;
}

void setQpAndLambda(VNCFlarnEncode *ctx)
{
   int32_t lo = ctx->minQp, hi = ctx->maxQp;
   if (ctx->videoBlock) {
      ctx->qp = clampQp(std::max(ctx->videoQpFloor, ctx->qp), lo, hi);
      // Video takes its lambda from one QP step coarser, stopping at index 8, and not below 20,
      // which makes bits weigh more against distortion than for other blocks.
      ctx->lambda = std::max(ctx->lambdaByQp[std::min(ctx->qp + 1, 8)], kVideoMinLambda);
      return;
   }
   if (ctx->frame->highChange ||
       VNCBitmask_TestBlock(ctx->fastChangeMask, ctx->blockX, ctx->blockY)) {
      ctx->qp = clampQp(std::max(ctx->qp, 3), lo, hi);
   } else if (!ctx->config.dynamicConfig.buildToLossless) {
      ctx->qp = clampQp(std::max(ctx->qp, 2), lo, hi);
   }
   // Content that repeats in many blocks earns a finer QP: 12 uses take off two steps, so 5
   // becomes 3. This comes after the limits above and can undercut them, but not minQp.
   int32_t r = ctx->repeatCount;
   int32_t finer = r > 40 ? 4 : r > 20 ? 3 : r > 10 ? 2 : r > 5 ? 1 : 0;
   ctx->qp = clampQp(ctx->qp - finer, lo, hi);
   ctx->lambda = ctx->lambdaByQp[ctx->qp];
}

// Sums each plane's absolute deviation from its rounded mean, as a measure of what the block costs
// without any reference; a plane sum of 25700 gives the mean 100. It reads the block buffer, which
// must be loaded by then.
void measureActivity(VNCFlarnEncode *ctx)
{
   ctx->totalDeviation = 0;
   for (int p = 0; p < 3; p++) {
      const uint8_t *plane = ctx->blockBuffer + 256 * p;
      int32_t mean = static_cast<int32_t>((VNCFlarnEncodePlaneSum(plane, 16) + 128) >> 8);
      int32_t dev = 0;
      for (int i = 0; i < 256; i++) {
         dev += std::abs(plane[i] - mean);
      }
      ctx->planeDeviation[p] = dev;
      ctx->totalDeviation += dev;
   }
}

uint32_t bitLength(uint64_t v)
{
   return flarn::bitLength(v);
}

// The boost delay index of a lossy block.
int32_t lossyDelay(const VNCFlarnEncode *ctx, int32_t sad, int32_t mad, int32_t chroma)
{
   int32_t range = ctx->blockRange;
   if (range == -1) {
      return mad > 1 ? 8 : 1;
   }
   bool small = mad < range && ctx->skipOneEnabled && chroma == 3 && sad <= 400;
   if ((small && mad <= 3) || (!small && mad <= 1)) {
      return 1;
   }
   const uint32_t total = VNCFlarnEncodeBufferSum(ctx->blockBuffer);
   // The error is compared with the smaller of the block's range and twice the sum of its three
   // plane means. With m = 200, whose bit length is 8, a mad of 3 passes the first test, and any
   // sad up to 533 passes the second, as 3 x 533 = 1599 is below 200 x 8.
   int32_t m = std::min(2 * static_cast<int32_t>((total + 128) >> 8), range);
   if (m > 0 && static_cast<int32_t>(bitLength(static_cast<uint32_t>(m))) >= mad + 5 &&
       int64_t{mad} * sad < 200 * int64_t{bitLength(static_cast<uint32_t>(m))}) {
      return 1;
   }
   // Low contrast weighs more: range 255 gives 1, range 1 gives 8 and range 0 gives 9.
   uint64_t w = range == 0 ? 9 : 8 - flarn::floorLog2(static_cast<uint32_t>(range));
   // Range 64 (weight 2), one use, mad 8 and sad 2048 give 32768, that is 2 to the 15th, and so a
   // delay of 15 - 11 = 4.
   uint64_t s = ctx->repeatCount <= 0 ? 0
                                      : w * bitLength(static_cast<uint32_t>(ctx->repeatCount)) *
                                            static_cast<uint64_t>(mad) * static_cast<uint64_t>(sad);
   int32_t delay;
   if (s == 0) {
      delay = 2;
   } else if (flarn::floorLog2(s) > 18) {
      delay = 8;
   } else {
      delay = std::max(static_cast<int32_t>(flarn::floorLog2(s)) - 11, 2);
   }
   // Errors of mixed sign cancel in the plane sums, so what remains is a shift of the whole plane.
   // A total drift of 640 gives (640 + 64) >> 7 = 5, which would raise a delay of 4 to 5.
   if (delay < 8 && sad > 1024) {
      int32_t drift = 0;
      for (int p = 0; p < 3; p++) {
         int32_t src = static_cast<int32_t>(VNCFlarnEncodePlaneSum(ctx->blockBuffer + 256 * p, 16));
         int32_t rec = static_cast<int32_t>(VNCFlarnEncodePlaneSum(
             ctx->curBlock + static_cast<ptrdiff_t>(p) * ctx->planeDistance, ctx->planeStride));
         drift += std::abs(src - rec);
      }
      drift = (drift + 64) >> 7;
      delay = std::min(std::max(delay, drift), 8);
   }
   return delay;
}

// Emits the winner and keeps what the block leaves behind.
void emit(VNCFlarnEncode *ctx, BlockDecision &d, const Candidate &winner)
{
   // Lossy with an unknown error is the starting assumption; the emitters below replace whichever
   // of these values they know better.
   bool cacheable = false, lossy = true;
   bool replay = false, blit = false;
   int32_t sad = 0, mad = 255, delay = 1;
   uint32_t word = winner.word;
   switch (flarn::opcodeOf(word)) {
   case flarn::kDctIntra:
      lossy = VNCFlarnEncodeEmitDCTIntra(ctx, &d.tools.dctIntra, d.chroma, &cacheable);
      break;
   case flarn::kDctInter:
      lossy = VNCFlarnEncodeEmitDCTInter(ctx, &d.tools.dctInter, d.chroma, &cacheable);
      break;
   case flarn::kIchIntra:
      VNCFlarnEncodeEmitICHIntra(ctx, &d.tools.ichIntra);
      cacheable = true;
      d.chroma = 1;
      break;
   case flarn::kIchInter:
      VNCFlarnEncodeEmitICHInter(ctx, &d.tools.ichInter);
      cacheable = true;
      d.chroma = 1;
      break;
   case flarn::kMmapIntra:
      lossy = VNCFlarnEncodeEmitMMAPIntra(ctx, &d.tools.mmapIntra);
      cacheable = true;
      // MMAP codes all 256 samples of each plane, so the entry is stored with mode 1 whatever was
      // decided earlier.
      d.chroma = 1;
      break;
   case flarn::kMmapInter:
      lossy = VNCFlarnEncodeEmitMMAPInter(ctx, &d.tools.mmapInter);
      cacheable = true;
      d.chroma = 1;
      break;
   case flarn::kSolid:
      lossy = VNCFlarnEncodeEmitSolid(ctx, &ctx->solid, word);
      cacheable = flarn::flagsOf(word) & 1;
      break;
   case flarn::kBlit:
      VNCFlarnEncodeEmitBlit(ctx, &ctx->blit, word);
      cacheable = flarn::flagsOf(word) & 1;
      blit = true;
      // A blit brings its error from the gathering, so it is not measured again below.
      sad = ctx->blit.sad;
      mad = ctx->blit.mad;
      break;
   case flarn::kCacheReplayFull:
   case flarn::kCacheReplayNext:
   case flarn::kCacheReplayCch:
      VNCFlarnEncodeEmitCacheReplay(ctx, &ctx->cacheHit, word);
      replay = true;
      sad = ctx->cacheHit.sad;
      mad = ctx->cacheHit.mad;
      // A replay keeps the delay stored with the entry instead of deriving a new one.
      delay = ctx->cacheHit.level;
      break;
   case flarn::kSkipOne:
      VNCFlarnEncodeEmitSkipOne(ctx);
      break;
   default:
      NOT_REACHED();
   }
   // Zero means the block has no hash yet, as for video blocks. An insertion needs one, so it is
   // taken here from the source, not from the reconstruction.
   if (cacheable && ctx->blockHash == 0) {
      ctx->blockHash = VNCFlarnCache_HashBlock(ctx->blockBuffer, 16, 256);
   }
   // Measuring reads both blocks in full, so it is left out when neither the cache, the delay nor
   // the text map would use the result.
   if (!blit && !replay && (cacheable || lossy || ctx->updateTextMap)) {
      uint8_t m;
      VNCFlarnEncodeMeasure(ctx, ctx->curBlock, &sad, &m);
      mad = m;
   }
   if (!replay) {
      delay = lossy ? lossyDelay(ctx, sad, mad, d.chroma) : 1;
   }
   // With a nonzero mad, a stream that builds to lossless gets an index of at least 2, so the
   // block is entered in the priority map below.
   if (ctx->config.dynamicConfig.buildToLossless && mad != 0) {
      delay = std::max(delay, 2);
   }
   if (ctx->updateTextMap) {
      VNCFlarnTextMap_UpdateDirtyBlockSADMAD(ctx->textMap, ctx->blockIndex,
                                             static_cast<uint16_t>(sad & 0xFFFF),
                                             static_cast<uint8_t>(mad));
   }
   if (VNCFlarnCache *cache = ctx->cache) {
      // The cache receives the reconstruction, because that is what a later replay has to show. A
      // block that is neither cacheable nor a replay gives up the entry tied to its position,
      // since its pixels have just changed.
      if (cacheable) {
         cache->ops->insert(cache, ctx->blockX, ctx->blockY, ctx->blockHash, ctx->curBlock,
                            static_cast<uint8_t>(d.chroma),
                            static_cast<uint16_t>(std::min(sad, 65535)), static_cast<uint8_t>(mad),
                            static_cast<uint8_t>(delay));
      } else if (!replay) {
         cache->ops->unlink(cache, ctx->blockX, ctx->blockY);
      }
   }
   VNCByteMap_SetAtIndex(ctx->qualityMap, ctx->blockIndex, static_cast<uint8_t>(delay));
   if (delay != 1) {
      VNCPriorityMap_SetBlockDelayIndex(ctx->priorityMap, ctx->blockX, ctx->blockY,
                                        static_cast<uint32_t>(delay));
   }
   VNCFlarnEncodeUpdateBitError(ctx);
}

// Last resort when no tool gave a usable candidate. The skip goes through emit like any other
// winner, so its error is measured and the block gets a delay from it.
void emitSkipFallback(VNCFlarnEncode *ctx, BlockDecision &d)
{
   if (!gNoEncodingsLogged.exchange(true)) {
      VNCFlarnEncodeLog(ctx, VLK_LOG_WARNING, "%s: no encodings found\n",
                        "VNCFlarnEncodeGatherMode");
   }
   Candidate skip;
   skip.word = flarn::commandWord(flarn::kSkipOne, 1);
   emit(ctx, d, skip);
}

// The intra tools compete with the best so far (-1: none).
void intraAndEmit(VNCFlarnEncode *ctx, BlockDecision &d, int32_t best, int32_t bestCost)
{
   CandidateList &list = d.list;
   uint32_t firstIntra = list.count;
   int32_t qp = ctx->qp;
   // Text and full-chroma blocks go to the palette and MMAP tools. Above QP 6 an enabled palette
   // tool stands alone; otherwise MMAP fills the slot and the palette may replace it.
   if (ctx->textBlock || ctx->fullChroma) {
      Candidate &slot = list.slot();
      slot = Candidate{};
      bool filled = false;
      if (ctx->ichEnabled && qp > 6) {
         filled = VNCFlarnEncodeGatherICHIntra(ctx, &d.tools.ichIntra, &slot);
      } else {
         filled = VNCFlarnEncodeGatherMMAPIntra(ctx, &d.tools.mmapIntra, &slot);
         Candidate ich;
         if (exactIch(ctx)) {
            if (VNCFlarnEncodeGatherICHIntraExact(ctx, &d.tools.ichIntra, &ich) &&
                costOf(ich, ctx->lambda) < costOf(slot, ctx->lambda)) {
               slot = ich;
            }
         } else if (ctx->ichEnabled && qp >= 2 && slot.rate > kIchIntraRate[qp]) {
            if (VNCFlarnEncodeGatherICHIntra(ctx, &d.tools.ichIntra, &ich) &&
                costOf(ich, ctx->lambda) < costOf(slot, ctx->lambda)) {
               // Replacing the candidate loses nothing: each tool keeps its own record in d.tools,
               // and the command word tells emit which one to use.
               slot = ich;
            }
         }
      }
      if (filled) {
         list.add();
      }
   }
   if (!ctx->textBlock || ctx->smoothBlock) {
      Candidate &slot = list.slot();
      slot = Candidate{};
      VNCFlarnEncodeGatherDCTIntra(ctx, &d.tools.dctIntra, &slot);
      list.add();
   }
   // Only the new candidates are priced, since best already stands for the earlier ones. The
   // strict comparison leaves a tie with the earlier one.
   for (uint32_t i = firstIntra; i < list.count; i++) {
      int32_t cost = costOf(list.items[i], ctx->lambda);
      if (best < 0 || cost < bestCost) {
         best = static_cast<int32_t>(i);
         bestCost = cost;
      }
   }
   if (best < 0 || list.items[best].distortion == INT_MAX) {
      emitSkipFallback(ctx, d);
      return;
   }
   emit(ctx, d, list.items[best]);
}

// Chooses among the list; the intra tools compete when the best is not good enough.
void chooseAndEmit(VNCFlarnEncode *ctx, BlockDecision &d)
{
   int32_t bestCost;
   int32_t best = choose(d.list, ctx->lambda, &bestCost);
   // A cost up to goodEnough, 1500 or 4500 for video, saves the work of gathering the intra tools.
   if (best >= 0 && bestCost <= d.goodEnough) {
      emit(ctx, d, d.list.items[best]);
      return;
   }
   // Everything gathered so far stays in the list; intra candidates follow it.
   intraAndEmit(ctx, d, best, bestCost);
}

// Tries a skip, then looks for a vector, and lets the inter tools compete if the match is good
// enough. Otherwise the block goes to the intra tools, along with anything already in the list.
void fullGathering(VNCFlarnEncode *ctx, BlockDecision &d)
{
   measureActivity(ctx);
   int32_t activity = ctx->totalDeviation;
   int32_t bestInterSad = INT_MAX;
   if ((ctx->videoBlock || ctx->smoothBlock) && ctx->qp > 1) {
      Candidate skip;
      // The skip test can report a SAD even when it is not accepted; that value then becomes the
      // one the motion search and the inter tools have to deal with.
      bool accepted = VNCFlarnEncodeGatherSkipOne(ctx, &skip, &bestInterSad);
      if (accepted && ctx->skipOneEnabled) {
         VNCFlarnEncodeChooseChromaMode(ctx, &d.chroma);
         emit(ctx, d, skip);
         return;
      }
   }
   // Must come before the tools are chosen, because it can also turn a block into text or clear
   // its smooth and video flags.
   VNCFlarnEncodeChooseChromaMode(ctx, &d.chroma);
   int32_t mvX = 0, mvY = 0;
   // Nearly flat blocks are not searched, nor are those where the unmoved reference already
   // differs by no more than the block's own activity.
   if (activity > kMotionActivity && activity < bestInterSad) {
      int32_t sad;
      VNCFlarnEncodeMotionSearch(ctx, &ctx->blit, &mvX, &mvY, &sad);
      if (sad != INT_MAX) {
         bestInterSad = sad;
      } else {
         // Without a result the vector returns to zero, which is the one that belongs to the SAD
         // found by the skip test.
         mvX = mvY = 0;
      }
   }
   CandidateList &list = d.list;
   // A reference that differs more than the block varies within itself is no help, so such blocks
   // go straight to the intra tools.
   if (bestInterSad < std::min(activity, kMaxInterActivity)) {
      ctx->blockMotions[ctx->blockIndex] =
          Motion{static_cast<int16_t>(mvX), static_cast<int16_t>(mvY)};
      // Text that is not smooth; DCT is kept away from it in the branches below.
      bool roughText = ctx->textBlock && !ctx->smoothBlock;
      bool tryMmap = false, tryDct = !ctx->textBlock;
      if (ctx->textBlock && ctx->qp > 1 && ctx->ichEnabled) {
         Candidate &slot = list.slot();
         slot = Candidate{};
         if (VNCFlarnEncodeGatherICHInter(ctx, mvX, mvY, bestInterSad, &d.tools.ichInter, &slot)) {
            list.add();
            // The margin grows with lambda: at QP 4 and lambda 10, MMAP is tried once the palette
            // costs more than 10 x 500 + 1800 = 6800.
            if (ctx->qp < 7 && ctx->lambda * kIchInterRateSlack + kIchMmapThreshold[ctx->qp] <
                                   costOf(slot, ctx->lambda)) {
               tryMmap = true;
            } else {
               tryDct = !roughText;
            }
         } else {
            tryDct = !roughText;
         }
      } else if (ctx->textBlock) {
         Candidate &slot = list.slot();
         slot = Candidate{};
         if (exactIch(ctx) &&
             VNCFlarnEncodeGatherICHInterExact(ctx, mvX, mvY, &d.tools.ichInter, &slot)) {
            list.add();
         }
         // At QP 0 or 1, or without the palette tool, MMAP is the regular inter tool for text, and
         // the exact palette joins it only on lossless streams.
         tryMmap = true;
      }
      if (tryMmap) {
         Candidate &slot = list.slot();
         slot = Candidate{};
         VNCFlarnEncodeGatherMMAPInter(ctx, mvX, mvY, &d.tools.mmapInter, &slot);
         list.add();
         tryDct = !roughText;
      }
      if (tryDct) {
         Candidate &slot = list.slot();
         slot = Candidate{};
         VNCFlarnEncodeGatherDCTInter(ctx, mvX, mvY, bestInterSad, &d.tools.dctInter, &slot);
         list.add();
      }
      chooseAndEmit(ctx, d);
      return;
   }
   // No inter tool is used, so the vector recorded for this block is zero. A blit gathered earlier
   // still competes.
   ctx->blockMotions[ctx->blockIndex] = Motion{};
   if (list.count > 0) {
      chooseAndEmit(ctx, d);
   } else {
      intraAndEmit(ctx, d, -1, INT_MAX);
   }
}

// Tries a blit as candidate k; true when the block was emitted.
bool tryBlit(VNCFlarnEncode *ctx, BlockDecision &d)
{
   CandidateList &list = d.list;
   uint32_t k = list.count;
   Candidate &slot = list.slot();
   slot = Candidate{};
   if (!VNCFlarnEncodeGatherBlit(ctx, d.cacheHit, &ctx->blit, &slot)) {
      // With a cached copy at hand and no blit to challenge it, the replay in item 0 wins without
      // a comparison.
      if (d.cacheHit) {
         emit(ctx, d, list.items[0]);
         return true;
      }
      return false;
   }
   VNCBitmask_SetBlock(ctx->cachedMask, ctx->blockX, ctx->blockY);
   list.add();
   // An exact copy cannot be beaten on distortion, so the other tools are not asked, except for
   // video blocks.
   if (ctx->blit.exact && !ctx->videoBlock && !d.cacheHit) {
      VNCFlarnEncodeChooseChromaMode(ctx, &d.chroma);
      emit(ctx, d, list.items[k]);
      return true;
   }
   if (!d.cacheHit) {
      return false;
   }
   int32_t cacheCost = costOf(list.items[0], ctx->lambda);
   int32_t blitCost = costOf(list.items[1], ctx->lambda);
   // An unusable replay leaves the blit to win alone; if both are unusable, the block goes on to
   // full gathering.
   if (cacheCost == INT_MAX) {
      if (blitCost == INT_MAX) {
         return false;
      }
      emit(ctx, d, list.items[1]);
      return true;
   }
   emit(ctx, d, list.items[blitCost < cacheCost ? 1 : 0]);
   return true;
}

// A fine cached copy (the hit, candidate 0) is replayed unless the blit at the region's first
// candidate vector (the scroll's) copies the block from the reference with no more error: the
// vector is coded once and kept by the blocks after it, a command of a few bits where a replay
// names its entry. The other vectors are not measured: their blits cost about what a replay does.
// The blit at the region's first candidate vector as the list's next candidate (the block's
// source loaded for it); null when that vector gives none.
Candidate *firstVectorBlit(VNCFlarnEncode *ctx, BlockDecision &d)
{
   // The blit is measured against the block buffer, which a cache hit has not filled yet. The
   // candidate returned is not counted in the list, so the pointer holds only until the next slot
   // is taken.
   VNCFlarnEncodeLoadBlock(ctx, ctx->curBlock);
   Candidate &slot = d.list.slot();
   slot = Candidate{};
   return VNCFlarnEncodeGatherBlit(ctx, true, &ctx->blit, &slot, 1) ? &slot : nullptr;
}

void replayOrCloserBlit(VNCFlarnEncode *ctx, BlockDecision &d)
{
   CandidateList &list = d.list;
   // The flag says that blitOverFineEntry has already measured this blit and found it worse, so
   // the work is not repeated.
   if (ctx->candidateMotionCount > 0 && !d.fineEntryBlitMeasured) {
      Candidate *blit = firstVectorBlit(ctx, d);
      // On equal distortion the blit wins.
      if (blit != nullptr && blit->distortion <= list.items[0].distortion) {
         emit(ctx, d, *blit);
         return;
      }
   }
   emit(ctx, d, list.items[0]);
}

// The same choice ahead of the lookup where the cache gives an entry's stored fields: a fine
// entry's stored error decides, and the blit leaves out the lookup's measure of the block against
// the entry's pixels. True when the block was emitted.
bool blitOverFineEntry(VNCFlarnEncode *ctx, BlockDecision &d)
{
   VNCFlarnCache *cache = ctx->cache;
   VNCFlarnCacheHit hit;
   // The peek is optional in a cache and needs only the hash, so the source is not loaded unless a
   // fine entry, with quality below 3, is found.
   if (cache == nullptr || cache->ops->peek == nullptr || ctx->candidateMotionCount == 0 ||
       !cache->ops->peek(cache, ctx->blockHash, &hit) || hit.quality >= 3) {
      return false;
   }
   Candidate *blit = firstVectorBlit(ctx, d);
   if (blit == nullptr || blit->distortion > hit.sad) {
      d.fineEntryBlitMeasured = true;
      return false;
   }
   // The block is treated as a hit although no lookup was made, and it takes over the entry's
   // chroma mode for what emit stores.
   d.cacheHit = true;
   d.chroma = hit.chroma;
   VNCBitmask_SetBlock(ctx->cachedMask, ctx->blockX, ctx->blockY);
   emit(ctx, d, *blit);
   return true;
}

// Runs the decision for one block, from the cheapest test to the most expensive. Rate control
// comes first because setQpAndLambda adjusts the QP already in the context.
void codeBlock(VNCFlarnEncode *ctx)
{
   VNCFlarnEncodeRateControl(ctx);
   BlockDecision d;
   setAttributes(ctx, d);
   setQpAndLambda(ctx);
   const VNCDynamicConfig &dc = ctx->config.dynamicConfig;
   ctx->fullChroma = ctx->bgrColourSpace || dc.flarnFullChroma;
   d.chroma = dc.buildToLossless ? 1 : ctx->fullChroma ? 2 : 3;
   // Clears what the previous block left, because emit reads the error of a blit or a replay from
   // these records.
   ctx->blit = BlitRecord{};
   ctx->cacheHit = CacheRecord{};
   ctx->blockHash = 0;
   ctx->blockMotions[ctx->blockIndex] = Motion{};

   CandidateList &list = d.list;
   if (!ctx->videoBlock) {
      ctx->blockHash = ctx->blockHashes[ctx->blockIndex];
      if (blitOverFineEntry(ctx, d)) {
         return;
      }
      Candidate &slot = list.slot();
      slot = Candidate{};
      if (VNCFlarnEncodeGatherCached(ctx, &ctx->cacheHit, &slot)) {
         list.add();
         d.cacheHit = true;
         d.chroma = ctx->cacheHit.chroma;
         VNCBitmask_SetBlock(ctx->cachedMask, ctx->blockX, ctx->blockY);
         // A fine entry, or a block without candidate vectors, needs no full comparison: at most
         // the first vector's blit is measured against the replay.
         if (ctx->cacheHit.level < 3 || ctx->candidateMotionCount == 0) {
            replayOrCloserBlit(ctx, d);
            return;
         }
         VNCFlarnEncodeLoadBlock(ctx, ctx->curBlock);
         if (!tryBlit(ctx, d)) {
            fullGathering(ctx, d);
         }
         return;
      }
   }
   // The tools below read the block's source from the block buffer; a hit loads it only where a
   // blit competes with the replay.
   VNCFlarnEncodeLoadBlock(ctx, ctx->curBlock);
   // A range of 0 suggests a single colour, but the tool still has to accept the block; once it
   // does, the blits are not tried.
   if (ctx->blockRange == 0) {
      Candidate &slot = list.slot();
      slot = Candidate{};
      if (VNCFlarnEncodeGatherSolid(ctx, &ctx->solid, &slot)) {
         emit(ctx, d, slot);
         return;
      }
   }
   if (ctx->candidateMotionCount > 0 && !ctx->videoMode && tryBlit(ctx, d)) {
      return;
   }
   fullGathering(ctx, d);
}

} // namespace

// Estimates what halving the chroma resolution would lose. Each 2x2 group in planes 1 and 2 adds
// its spread, and the sum is multiplied by half the largest spread, so strong edges count more.
// One group with spread 40 in a flat plane costs 40 x 20 = 800 and two cost 1600, while spreads of
// 1 cost nothing.
int32_t VNCFlarnApproxSubsampleCost(const uint8_t *block, int32_t stride, int32_t planeDistance)
{
   int32_t cost = 0;
   for (int p = 1; p <= 2; p++) {
      const uint8_t *plane = block + static_cast<ptrdiff_t>(p) * planeDistance;
      int32_t sum = 0, largest = 0;
      for (int y = 0; y < 16; y += 2) {
         const uint8_t *r0 = plane + static_cast<ptrdiff_t>(y) * stride;
         const uint8_t *r1 = r0 + stride;
         for (int x = 0; x < 16; x += 2) {
            int32_t hi = std::max({r0[x], r0[x + 1], r1[x], r1[x + 1]});
            int32_t lo = std::min({r0[x], r0[x + 1], r1[x], r1[x + 1]});
            sum += hi - lo;
            largest = std::max(largest, hi - lo);
         }
      }
      cost += sum * (largest / 2);
   }
   return cost;
}

bool VNCFlarnEncodeChromaTooDetailed(const VNCFlarnEncode *ctx)
{
   return VNCFlarnApproxSubsampleCost(ctx->blockBuffer, 16, 256) > kSubsampleA[ctx->maxQp];
}

// Sets the chroma mode and may reclassify the block on the way, so callers must read the text,
// smooth and video flags afterwards. On some paths the mode is left as it came in, so it needs a
// value beforehand.
void VNCFlarnEncodeChooseChromaMode(VNCFlarnEncode *ctx, int32_t *mode)
{
   const VNCDynamicConfig &dc = ctx->config.dynamicConfig;
   if (dc.alwaysLossless) {
      *mode = 1;
      ctx->videoBlock = false;
      ctx->textBlock = true;
      ctx->smoothBlock = false;
      return;
   }
   if (dc.buildToLossless || ctx->textBlock) {
      *mode = 1;
      return;
   }
   if (ctx->bgrColourSpace || (ctx->videoMode && ctx->maxQp > 6)) {
      return;
   }
   int32_t c = VNCFlarnApproxSubsampleCost(ctx->blockBuffer, 16, 256);
   int32_t q = ctx->maxQp;
   // At maxQp 8 a cost above 4000 selects mode 2, above 10000 it also turns on fullChroma, which
   // lets the MMAP and palette intra tools compete, and above 200000 the block becomes text with
   // mode 1.
   if (c > kSubsampleA[q]) {
      ctx->smoothBlock = false;
      ctx->videoBlock = false;
      *mode = 2;
      if (c > kSubsampleC[q]) {
         ctx->textBlock = true;
         *mode = 1;
         VNCBitmask_SetBlock(ctx->cachedMask, ctx->blockX, ctx->blockY);
      } else if (c > kSubsampleB[q]) {
         ctx->fullChroma = true;
      }
   }
}

namespace {

// Blocks ahead whose rows are started: a 64-byte line holds a row of four blocks.
constexpr uint32_t kRowsAhead = 4;

// Starts loading, once per line, the rows of the block kRowsAhead on in the current planes (a
// block's 48 rows are too many streams for the processor to follow) and, for a blit, at the
// first candidate motion in the reference planes.
void prefetchRowsAhead(const VNCFlarnEncode *ctx)
{
   const uint8_t *cur = ctx->curBlock + 16 * kRowsAhead;
   // Blocks advance by 16 bytes, so of four neighbours only the one starting in the first 16 bytes
   // of a line passes; the others would ask for the same lines again.
   if ((reinterpret_cast<uintptr_t>(cur) & 63) >= 16) {
      return;
   }
   const uint8_t *ref = nullptr;
   if (ctx->candidateMotionCount > 0 && !ctx->videoMode) {
      int32_t x0 = static_cast<int32_t>((ctx->blockX + kRowsAhead) * 16);
      int32_t y0 = static_cast<int32_t>((ctx->blockY + ctx->firstBlockRow) * 16);
      int32_t dx = ctx->candidateMotionX[0], dy = ctx->candidateMotionY[0];
      // Checks that the displaced block lies wholly inside the region. With 10 block columns, x
      // may reach 144, the last position with 16 samples left. Otherwise only the current planes
      // are prefetched.
      if (x0 + dx >= 0 && x0 + dx < static_cast<int32_t>(ctx->blockCols * 16) - 15 &&
          y0 + dy >= 0 && y0 + dy < static_cast<int32_t>(ctx->regionBlockRows * 16) - 15) {
         ref = ctx->refBlock + 16 * kRowsAhead + static_cast<ptrdiff_t>(dy) * ctx->planeStride + dx;
      }
   }
   for (int32_t plane = 0; plane < 3; plane++) {
      for (int32_t y = 0; y < 16; y++) {
         ptrdiff_t at = static_cast<ptrdiff_t>(plane) * ctx->planeDistance +
                        static_cast<ptrdiff_t>(y) * ctx->planeStride;
         __builtin_prefetch(cur + at);
         if (ref != nullptr) {
            __builtin_prefetch(ref + at);
         }
      }
   }
}

} // namespace

// Codes count blocks to the right of (x, y), which must lie in one block row, since blockY does
// not move. The skipped blocks before the run are written first, as the stream follows block
// order.
void VNCFlarnEncodeGatherMode(VNCFlarnEncode *ctx, uint32_t x, uint32_t y, uint32_t count)
{
   VNCFlarnEncodeSetPosition(ctx, x, y);
   VNCFlarnEncodeEmitSkipRun(ctx);
   VNCFlarnCache *cache = ctx->cache;
   const bool prefetchPixels = cache != nullptr && cache->ops->prefetchPixels != nullptr;
   const bool prefetchRows = cache != nullptr && cache->ops->prefetchRows != nullptr;
   for (uint32_t i = 0; i < count; i++) {
      // A lookup reads a table cell, then the entry it names, then pixels the entry may keep
      // apart, then the shared rows those refer to, all far from the last ones: each is started
      // a block after the one before it.
      if (cache != nullptr && !ctx->videoMode) {
         // The limits on i keep each look-ahead within the run, so no hash beyond its last block
         // is read.
         if (i + 4 < count) {
            cache->ops->prefetch(cache, ctx->blockHashes[ctx->blockIndex + 4]);
         }
         if (i + 3 < count) {
            cache->ops->prefetchEntry(cache, ctx->blockHashes[ctx->blockIndex + 3]);
         }
         if (prefetchPixels && i + 2 < count) {
            cache->ops->prefetchPixels(cache, ctx->blockHashes[ctx->blockIndex + 2]);
         }
         if (prefetchRows && i + 1 < count) {
            cache->ops->prefetchRows(cache, ctx->blockHashes[ctx->blockIndex + 1]);
         }
      }
      if (i + kRowsAhead < count) {
         prefetchRowsAhead(ctx);
      }
      codeBlock(ctx);
      // Index, column and both plane pointers move together; the tools combine them, so changing
      // one without the others would make them read the wrong block.
      ctx->blockIndex++;
      ctx->blockX++;
      ctx->curBlock += 16;
      ctx->refBlock += 16;
   }
   ctx->changedCount += static_cast<int32_t>(count);
   VNCBitmask_SetBlockSpan(ctx->changedMask, x, y, count);
   // After the loop blockIndex is already one past the last block coded, and that is the value
   // kept.
   ctx->lastCodedIndex = static_cast<int32_t>(ctx->blockIndex);
}
