// The commands that reuse pixels instead of coding them: BLIT from the reference planes,
// SKIP_ONE, the block-cache replays and links with the boost pass's cache shortcut and the
// back-copy toggles, and the block hashes that key the cache.

#include "vncFlarnEncodeInt.h"

#include "vncFlarnEncodeMetrics.h"

#include "panic.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstring>

using namespace flarnenc;

namespace {

// Codes a 16x16 block by pointing at pixels held elsewhere, in the reference planes or in the
// block cache. A gather step only prices an option, filling a record and a candidate word, rate
// and distortion; the matching emit step writes the command, then its operands, and brings the
// current planes to the result. Emitters also advance the history that later words are chosen
// from: the last cache index and the last three motions. A word is therefore valid only while the
// state its gather saw still stands.
constexpr uint32_t kWordReplayFull = flarn::commandWord(flarn::kCacheReplayFull, 0);
constexpr uint32_t kWordReplayFullL1 = flarn::commandWord(flarn::kCacheReplayFull, 1);
constexpr uint32_t kWordReplayNext = flarn::commandWord(flarn::kCacheReplayNext, 0);
constexpr uint32_t kWordReplayLinked = flarn::commandWord(flarn::kCacheReplayLinked, 0);
constexpr uint32_t kWordReplayCch = flarn::commandWord(flarn::kCacheReplayCch, 0);
constexpr uint32_t kWordLink = flarn::commandWord(flarn::kCacheLink, 0);
constexpr uint32_t kWordLinkL1 = flarn::commandWord(flarn::kCacheLink, 1);
constexpr uint32_t kWordBackCopy = flarn::commandWord(flarn::kCacheToggleBackcopy, 0);
constexpr uint32_t kWordSkipOne = flarn::commandWord(flarn::kSkipOne, 1); // decoded1
constexpr uint32_t kCchCodeBits = 5;
constexpr uint32_t kVersion2LinkBits = 18;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

// The motion modes use bits 1 and 2, which leaves bit 0 for the cache flag; the emitter separates
// them again with a mask of 6.
constexpr uint32_t kBlitKeep = 0;
constexpr uint32_t kBlitHave = 2;
constexpr uint32_t kBlitPrev = 4;
constexpr uint32_t kBlitPrevPrev = 6;
constexpr uint32_t kBlitCacheFlag = 1;
constexpr int32_t kBlitMaxMad = 31;
constexpr int32_t kBlitLossyMaxSad = 9999;

// One above the largest entry of kSkipMaxSum, so a sum that reaches it fails at every QP and the
// remaining planes need no measuring.
constexpr int32_t kSkipGiveUp = 1640;
// Indexed by QP. The 0 for QP 0 lets through only a block equal to the reference.
constexpr int32_t kSkipMaxSum[kQpSlots] = {0, 1239, 1239, 1239, 1439, 1439, 1439, 1639, 1639};
constexpr int32_t kSkipPlaneSad[3] = {256, 768, 768};
constexpr int32_t kSkipSquaredFrom[kQpSlots] = {0, 256, 400, 512, 512, 512, 512, 512, 0};
constexpr int32_t kSkipMaxSquared[kQpSlots] = {0, 2500, 2500, 3500, 3500, 3500, 3500, 3500, 3500};

uint32_t bitLength(uint64_t v)
{
   return flarn::bitLength(v);
}

// Keeps the low pendingBits bits of an index, the operand of the command forms with flag 1. The
// emitters write it with the same width.
uint32_t l1Mask(VNCFlarnCache *cache, int32_t index)
{
   uint32_t bits = cache->ops->pendingBits(cache);
   return static_cast<uint32_t>(index) & static_cast<uint32_t>(VNCBitBufferLowMask(bits));
}

// The replay form of a hit: next, candidate position, or full index.
uint32_t replayWord(VNCFlarnEncode *ctx, CacheRecord *record, int32_t *rate)
{
   VNCFlarnCache *cache = ctx->cache;
   const VNCFlarnCacheOps *ops = cache->ops;
   // The forms are tried from cheapest to dearest, at 2, 8, 15 and 20 bits, and the first that
   // applies wins. An index of -1 has no successor to compare with, hence the guard.
   if (ctx->usesL1Cache && ctx->lastCacheIndex != -1 &&
       ops->nextOf(cache, ctx->lastCacheIndex) == record->index) {
      *rate = 2;
      return kWordReplayNext;
   }
   bool isShort = false;
   uint32_t position = ops->cchPosition(cache, ctx->blockX, ctx->blockY, record->index, &isShort);
   if (position != kNoPosition) {
      // The emitter writes this position as the operand, so it must travel in the record with the
      // word.
      record->cchPosition = static_cast<int32_t>(position);
      *rate = 8;
      return kWordReplayCch;
   }
   if (ops->isPending(cache, record->index)) {
      *rate = 15;
      return kWordReplayFullL1;
   }
   *rate = 20;
   return kWordReplayFull;
}

void fillRecord(CacheRecord *record, const VNCFlarnCacheHit &hit)
{
   record->index = hit.index;
   record->level = hit.quality;
   record->sad = hit.sad;
   record->mad = hit.mad;
   record->chroma = hit.chroma;
}

// A cache lookup of the block buffer: the cache measures blocks in the plane geometry, so the
// source stands in the current planes for the duration of the lookup.
bool lookupSource(VNCFlarnEncode *ctx, VNCFlarnCacheHit *hit, bool sourceInPlace)
{
   VNCFlarnCache *cache = ctx->cache;
   // The caller vouches that the current planes already hold the source, so the swap below can be
   // left out.
   if (sourceInPlace) {
      return cache->ops->lookup(cache, ctx->blockHash, ctx->curBlock, hit);
   }
   uint8_t saved[kBlockBytes];
   uint8_t *cur = ctx->curBlock;
   for (int32_t p = 0; p < 3; p++) {
      for (int32_t y = 0; y < 16; y++) {
         uint8_t *row = cur + static_cast<ptrdiff_t>(p) * ctx->planeDistance +
                        static_cast<ptrdiff_t>(y) * ctx->planeStride;
         memcpy(saved + 256 * p + 16 * y, row, 16);
         memcpy(row, ctx->blockBuffer + 256 * p + 16 * y, 16);
      }
   }
   // The result is held back until the planes are restored, so a hit and a miss both leave the
   // current planes as they were.
   bool found = cache->ops->lookup(cache, ctx->blockHash, cur, hit);
   for (int32_t p = 0; p < 3; p++) {
      for (int32_t y = 0; y < 16; y++) {
         memcpy(cur + static_cast<ptrdiff_t>(p) * ctx->planeDistance +
                    static_cast<ptrdiff_t>(y) * ctx->planeStride,
                saved + 256 * p + 16 * y, 16);
      }
   }
   return found;
}

} // namespace

// Replaces the stored hash of a block and keeps hashUseCounts in step. A count covers all blocks
// whose hashes share the low 16 bits. The old hash must have been counted before, since its cell
// is decremented; if both hashes share a cell, the count ends unchanged.
void VNCFlarnEncodeSetBlockHash(VNCFlarnEncode *ctx, uint32_t index, uint64_t hash)
{
   uint64_t &stored = ctx->blockHashes[index];
   ctx->hashUseCounts[stored & 0xFFFF]--;
   stored = hash;
   ctx->hashUseCounts[hash & 0xFFFF]++;
}

namespace {

// The current block of a slice block index.
const uint8_t *blockAt(const VNCFlarnEncode *ctx, uint32_t index)
{
   return VNCFlarnEncodeCurrentRow(ctx, index / ctx->blockCols) + 16 * (index % ctx->blockCols);
}

// With one plane set the block's row has left the band since the pre-pass: it is converted again.
uint64_t hashOf(VNCFlarnEncode *ctx, uint32_t x, uint32_t y)
{
   if (ctx->oneSet()) {
      // This overwrites blockBuffer, so a caller must not still need the source of another block
      // there. The buffer has rows of 16 bytes and planes 256 bytes apart, which the hash call
      // repeats.
      VNCFlarnEncodeUpdateYCoCgSpan(ctx, ctx->blockBuffer, 16, 256, x, y, 1);
      return VNCFlarnCache_HashBlock(ctx->blockBuffer, 16, 256);
   }
   return VNCFlarnCache_HashBlock(blockAt(ctx, x + y * ctx->blockCols), ctx->planeStride,
                                  ctx->planeDistance);
}

void hashBlock(VNCFlarnEncode *ctx, uint32_t x, uint32_t y)
{
   VNCFlarnEncodeSetBlockHash(ctx, x + y * ctx->blockCols, hashOf(ctx, x, y));
}

} // namespace

// Hashes the blocks of one row span except those in the video mask, in groups of up to 16. A span
// of 40 blocks without video is done as 16, 16 and 8.
void VNCFlarnEncodeHashSpan(VNCFlarnEncode *ctx, uint32_t column, uint32_t row, uint32_t count)
{
   // The hashes of a group of blocks first, the use counts they change (random cells of a table
   // far larger than a core's first caches) started meanwhile and changed after, in the same
   // order: nothing reads the counts in between.
   constexpr uint32_t kGroup = 16;
   uint32_t indices[kGroup];
   uint64_t hashes[kGroup];
   uint32_t x = column;
   const uint32_t end = column + count;
   while (x < end) {
      uint32_t n = 0;
      for (; x < end && n < kGroup; x++) {
         // Skipped blocks take no place in the group, so a group can reach over more than 16
         // columns.
         if (!VNCBitmask_TestBlock(ctx->videoMask, x, row)) {
            indices[n++] = x + row * ctx->blockCols;
         }
      }
      // Two blocks at a time: the pair's multiplications share the vector units.
      for (uint32_t i = 0; i < n; i += 2) {
         const uint8_t *first = blockAt(ctx, indices[i]);
         // An odd group ends in a single block: with n = 5 the pairs are 0-1 and 2-3, and block 4
         // is hashed alone.
         if (i + 1 < n) {
            VNCFlarnCache_HashBlockPair(first, blockAt(ctx, indices[i + 1]), ctx->planeStride,
                                        ctx->planeDistance, &hashes[i]);
         } else {
            hashes[i] = VNCFlarnCache_HashBlock(first, ctx->planeStride, ctx->planeDistance);
         }
         for (uint32_t k = i; k < std::min(i + 2, n); k++) {
            // Two cells change per block, the old hash's and the new one's, so both are fetched,
            // for writing.
            __builtin_prefetch(&ctx->hashUseCounts[ctx->blockHashes[indices[k]] & 0xFFFF], 1);
            __builtin_prefetch(&ctx->hashUseCounts[hashes[k] & 0xFFFF], 1);
         }
      }
      for (uint32_t i = 0; i < n; i++) {
         VNCFlarnEncodeSetBlockHash(ctx, indices[i], hashes[i]);
      }
   }
}

// Complements VNCFlarnEncodeHashSpan, which passes over video blocks: those that are also in the
// text mask get their hash here. The cursor must start at -1 for the first span.
void VNCFlarnEncodeHashTextInVideo(VNCFlarnEncode *ctx)
{
   int32_t cursor = -1, col, row, n;
   while (VNCBitmask_IterateBlockIndexSpan(ctx->videoMask, &cursor, &col, &row, &n)) {
      for (uint32_t x = static_cast<uint32_t>(col); x < static_cast<uint32_t>(col + n); x++) {
         if (VNCBitmask_TestBlock(ctx->textMask, x, static_cast<uint32_t>(row))) {
            hashBlock(ctx, x, static_cast<uint32_t>(row));
         }
      }
   }
}

bool VNCFlarnEncodeGatherCached(VNCFlarnEncode *ctx, CacheRecord *record, Candidate *candidate)
{
   if (ctx->cache == nullptr) {
      return false;
   }
   VNCFlarnCacheHit hit;
   if (!lookupSource(ctx, &hit, true)) {
      return false;
   }
   // The record is filled first because replayWord reads its index and adds the cache position to
   // it.
   fillRecord(record, hit);
   // The lookup measured the block in place: with no difference at insertion there is none now.
   record->inPlace = hit.sad == 0;
   candidate->distortion = record->sad;
   candidate->word = replayWord(ctx, record, &candidate->rate);
   return true;
}

// Writes the word and its operand, replays the entry for this block position, and stores its index
// as the one a following "next" replay is measured from. The record must be the one the word was
// chosen with.
void VNCFlarnEncodeEmitCacheReplay(VNCFlarnEncode *ctx, const CacheRecord *record, uint32_t word)
{
   VERIFY(ctx->cache != nullptr);
   VNCFlarnCache *cache = ctx->cache;
   const VNCFlarnCacheOps *ops = cache->ops;
   VNCFlarnEncodeWriteCommand(ctx, word);
   switch (flarn::opcodeOf(word)) {
   case flarn::kCacheReplayFull:
      // The flag picks the operand: only the low bits for a pending entry, the whole index
      // otherwise. Both forms then notify the cache if it provides replayNote; the other replay
      // forms do not.
      if (flarn::flagsOf(word) & 1) {
         ctx->bits->u(l1Mask(cache, record->index), ops->pendingBits(cache));
      } else {
         ctx->bits->u(static_cast<uint32_t>(record->index), ops->indexBits(cache));
      }
      if (ops->replayNote != nullptr) {
         ops->replayNote(cache, ctx->blockX, ctx->blockY, record->index);
      }
      break;
   case flarn::kCacheReplayNext:
   // These two forms need no operand: one follows from the last replayed index, the other from the
   // entry linked to this block.
   case flarn::kCacheReplayLinked:
      break;
   case flarn::kCacheReplayCch:
      // The L1 cache takes a fixed 5 bits; otherwise the code length grows with the position, so
      // position 0 costs 1 bit instead of 5.
      if (ctx->usesL1Cache) {
         ctx->bits->u(static_cast<uint32_t>(record->cchPosition), kCchCodeBits);
      } else {
         ctx->bits->eg(0, static_cast<uint32_t>(record->cchPosition));
      }
      break;
   default:
      NOT_REACHED();
   }
   // Null is passed when the current planes already hold the pixels of the entry.
   uint8_t *dest = record->inPlace ? nullptr : ctx->curBlock;
   if (!ops->replay(cache, record->index, ctx->blockX, ctx->blockY, dest)) {
      // The command is already in the stream and cannot be withdrawn, so a refused index is fatal.
      Panic("generated bad cache index %x", static_cast<uint32_t>(record->index));
   }
   ctx->cacheCount++;
   ctx->lastCacheIndex = record->index;
}

// Ties a cache entry to this block position without changing pixels or lastCacheIndex.
// VNCFlarnEncodeBoostFromCache later asks for the linked entry before it tries a lookup.
void VNCFlarnEncodeEmitCacheLink(VNCFlarnEncode *ctx, int32_t index)
{
   VNCFlarnCache *cache = ctx->cache;
   if (cache == nullptr) {
      return;
   }
   const VNCFlarnCacheOps *ops = cache->ops;
   if (!ops->link(cache, index, ctx->blockX, ctx->blockY)) {
      Panic("tried to link bad cache index %x", static_cast<uint32_t>(index));
   }
   if (ops->isPending(cache, index)) {
      VNCFlarnEncodeWriteCommand(ctx, kWordLinkL1);
      ctx->bits->u(l1Mask(cache, index), ops->pendingBits(cache));
   } else {
      VNCFlarnEncodeWriteCommand(ctx, kWordLink);
      // Before protocol version 3 the index has a fixed width of 18 bits, whatever the size of the
      // cache.
      uint32_t width = ctx->protocolVersion < 3 ? kVersion2LinkBits : ops->indexBits(cache);
      ctx->bits->u(static_cast<uint32_t>(index), width);
   }
   ctx->cacheCount++;
}

// Returns true only when a replay was emitted and the block is done. After false, an index other
// than -1 names an entry of quality above 1 that is now linked to this position; -1 means nothing
// was found. The context must have a cache.
bool VNCFlarnEncodeBoostFromCache(VNCFlarnEncode *ctx, CacheRecord *record)
{
   VNCFlarnCache *cache = ctx->cache;
   record->index = -1;
   VNCFlarnCacheHit hit;
   if (cache->ops->linkedEntry(cache, ctx->blockX, ctx->blockY, &hit)) {
      fillRecord(record, hit);
      // The link already exists here, so nothing is sent, unlike the lookup case below, which has
      // to emit one.
      if (hit.quality > 1) {
         return false;
      }
      VNCFlarnEncodeEmitCacheReplay(ctx, record, kWordReplayLinked);
      return true;
   }
   // The current planes need not hold the source here, so the lookup swaps it in.
   if (!lookupSource(ctx, &hit, false)) {
      return false;
   }
   fillRecord(record, hit);
   if (hit.quality > 1) {
      VNCFlarnEncodeEmitCacheLink(ctx, hit.index);
      return false;
   }
   if (ctx->keyedCache && hit.sad == 0) {
      // The entry holds the source exactly (key and check hash): the block takes the source.
      for (int32_t p = 0; p < 3; p++) {
         for (int32_t y = 0; y < 16; y++) {
            memcpy(ctx->curBlock + static_cast<ptrdiff_t>(p) * ctx->planeDistance +
                       static_cast<ptrdiff_t>(y) * ctx->planeStride,
                   ctx->blockBuffer + 256 * p + 16 * y, 16);
         }
      }
      record->inPlace = true;
   }
   int32_t rate = 0;
   // The rate is dropped: no other tool competes at this point.
   VNCFlarnEncodeEmitCacheReplay(ctx, record, replayWord(ctx, record, &rate));
   return true;
}

// Start and finish send the same toggle word, so the calls must alternate; backCopyActive mirrors
// the state they leave.
void VNCFlarnEncodeStartCacheBackCopy(VNCFlarnEncode *ctx)
{
   VNCFlarnEncodeWriteCommand(ctx, kWordBackCopy);
   ctx->backCopyActive = true;
}

void VNCFlarnEncodeFinishCacheBackCopy(VNCFlarnEncode *ctx)
{
   VNCFlarnEncodeWriteCommand(ctx, kWordBackCopy);
   ctx->backCopyActive = false;
}

// Tries at most the given number of candidate motions, keeps the one with the least sad times mad,
// then decides whether the copy is good enough, which quality level it gets and which motion mode
// is cheapest.
bool VNCFlarnEncodeGatherBlit(VNCFlarnEncode *ctx, bool cacheHit, BlitRecord *record,
                              Candidate *candidate, int32_t vectors)
{
   *record = BlitRecord{};
   if (ctx->candidateMotionCount <= 0) {
      return false;
   }
   int32_t x0 = static_cast<int32_t>(ctx->blockX * 16);
   int32_t y0 = static_cast<int32_t>((ctx->blockY + ctx->firstBlockRow) * 16);
   // Exclusive limit for the left edge, so that all 16 pixels fit: with 4 columns it is 49, and
   // the last valid edge, 48, covers 48 to 63.
   int32_t maxX = static_cast<int32_t>(ctx->blockCols * 16) - 15;
   int32_t maxY = static_cast<int32_t>(ctx->regionBlockRows * 16) - 15;
   uint32_t bestScore = UINT32_MAX;
   bool found = false;
   const int32_t tried = std::min(ctx->candidateMotionCount, vectors);
   for (int32_t i = 0; i < tried; i++) {
      int32_t dx = ctx->candidateMotionX[i], dy = ctx->candidateMotionY[i];
      if (x0 + dx < 0 || x0 + dx >= maxX || y0 + dy < ctx->refTop || y0 + dy >= maxY) {
         continue;
      }
      const uint8_t *ref = ctx->refBlock + static_cast<ptrdiff_t>(dy) * ctx->planeStride + dx;
      int32_t sad;
      uint8_t mad;
      VNCFlarnEncodeMeasure(ctx, ref, &sad, &mad);
      // The product punishes a single large error: sad 100 with mad 3 scores 300 and beats sad 60
      // with mad 6, which scores 360. On a tie the earlier candidate stays.
      uint32_t score = static_cast<uint32_t>(sad) * mad;
      if (!found || score < bestScore) {
         found = true;
         bestScore = score;
         record->sad = sad;
         record->mad = mad;
         record->candidate = i;
         record->dx = dx;
         record->dy = dy;
         if (score == 0) {
            break; // an exact copy: no later candidate can win
         }
      }
   }
   if (!found || (ctx->config.dynamicConfig.alwaysLossless && record->mad != 0)) {
      return false;
   }
   int32_t mad = record->mad;
   bool lossyRule = false;
   if (mad > kBlitMaxMad) {
      return false;
   }
   if (ctx->textBlock) {
      record->level = static_cast<uint8_t>(ctx->qp);
      // With a shift of 2, text keeps the current QP as its level up to mad 3. From 4 to 6 it
      // takes level 2, or minQp if higher, provided maxQp is at least 2; anything else must pass
      // the lossy rule.
      if (mad >= (1 << ctx->quant.residualShift[ctx->qp][0])) {
         if (ctx->maxQp < 2 || mad > 6) {
            lossyRule = true;
         } else {
            record->level = static_cast<uint8_t>(std::max(ctx->minQp, 2));
         }
      }
   } else if (mad > 1) {
      lossyRule = true;
   } else {
      record->level = static_cast<uint8_t>(ctx->qp);
   }
   if (lossyRule) {
      if (record->sad > kBlitLossyMaxSad ||
          !VNCFlarnTextMap_CheckBlitFeature(ctx->textMap, record->dx, record->dy, ctx->blockX,
                                            ctx->blockY, static_cast<uint32_t>(mad),
                                            static_cast<uint32_t>(record->sad))) {
         return false;
      }
      // Bits needed for the block's value range, 7 for a range of 100; -1 counts as the full 8.
      int32_t g = ctx->blockRange == -1
                      ? 8
                      : static_cast<int32_t>(bitLength(static_cast<uint32_t>(ctx->blockRange)));
      uint64_t m = bestScore;
      int32_t h = 2;
      if (ctx->repeatCount > 0) {
         // Flatter blocks and more repeats raise h, the level the copy is worth. With g = 7, m =
         // 2000 and a repeat count of 20 (5 bits), f is 2 x 2000 x 5 = 20000, whose log is 14, so
         // h = 4. The zero test keeps floorLog2 away from 0.
         uint64_t f =
             static_cast<uint64_t>(9 - g) * m * bitLength(static_cast<uint32_t>(ctx->repeatCount));
         if (f != 0) {
            h = std::clamp(static_cast<int32_t>(flarn::floorLog2(f)) - 10, 2, 8);
         }
      }
      uint64_t gOrOne = ctx->blockRange == 0 ? 1 : static_cast<uint64_t>(g);
      // Large errors for the block's range force level 7 or more: with g = 7, that is a mad above
      // 22 or a score above 50400. A range of 0 uses 1 as factor, as the limit would otherwise be
      // 0.
      if (g + 15 < mad || gOrOne * 7200 < m) {
         h = std::max(h, 7);
      }
      // A copy that would rank worse than the worst QP allowed is not offered at all.
      if (ctx->maxQp < h) {
         return false;
      }
      record->level = static_cast<uint8_t>(std::clamp(h, ctx->minQp, ctx->maxQp));
      record->exact = h < 6;
   } else {
      record->exact = true;
   }
   Motion v{static_cast<int16_t>(record->dx), static_cast<int16_t>(record->dy)};
   uint32_t mode;
   // The history is searched from the cheapest mode up; a motion not found in it must be sent in
   // full for 22.
   if (v == ctx->lastMotion) {
      mode = kBlitKeep;
      candidate->rate = 2;
   } else if (v == ctx->prevMotion) {
      mode = kBlitPrev;
      candidate->rate = 7;
   } else if (v == ctx->prevPrevMotion) {
      mode = kBlitPrevPrev;
      candidate->rate = 10;
   } else {
      mode = kBlitHave;
      candidate->rate = 22;
   }
   // The flag is left out for video blocks and for blocks the cache already has.
   if (!cacheHit && !ctx->videoBlock) {
      mode |= kBlitCacheFlag;
   }
   candidate->word = flarn::commandWord(flarn::kBlit, mode);
   candidate->distortion = record->sad;
   return true;
}

void VNCFlarnEncodeEmitBlit(VNCFlarnEncode *ctx, const BlitRecord *record, uint32_t word)
{
   VNCFlarnEncodeWriteCommand(ctx, word);
   Motion v{static_cast<int16_t>(record->dx), static_cast<int16_t>(record->dy)};
   switch (flarn::flagsOf(word) & 6) {
   case kBlitKeep:
      break;
   // The deltas are taken before the history moves on: from (0, -16) to (0, -20) it writes 0 and
   // -4.
   case kBlitHave:
      ctx->bits->se(v.x - ctx->lastMotion.x);
      ctx->bits->se(v.y - ctx->lastMotion.y);
      ctx->prevPrevMotion = ctx->prevMotion;
      ctx->prevMotion = ctx->lastMotion;
      ctx->lastMotion = v;
      break;
   case kBlitPrev:
      // Only the two newest motions trade places; the oldest stays.
      std::swap(ctx->lastMotion, ctx->prevMotion);
      break;
   default:
      // The motion is the oldest of the three and moves to the front: A, B, C becomes C, A, B.
      ctx->prevPrevMotion = ctx->prevMotion;
      ctx->prevMotion = ctx->lastMotion;
      ctx->lastMotion = v;
      break;
   }
   const uint8_t *ref =
       ctx->refBlock + static_cast<ptrdiff_t>(record->dy) * ctx->planeStride + record->dx;
   VNCFlarnEncodeCopyBlock(ctx, ref, ctx->curBlock);
   ctx->lastBlitCacheable = flarn::flagsOf(word) & kBlitCacheFlag;
   ctx->blockMotions[ctx->blockIndex] = v;
   ctx->blitCount++;
   ctx->blitUses[record->candidate]++;
}

// Compares the source with the reference block at the same position. The sum is reported even when
// the skip is refused, as long as all three planes were measured; otherwise both outputs stay at
// INT_MAX.
bool VNCFlarnEncodeGatherSkipOne(VNCFlarnEncode *ctx, Candidate *candidate, int32_t *sad)
{
   candidate->distortion = INT_MAX;
   *sad = INT_MAX;
   int32_t sum = 0, worst = 0, worstSad = -1;
   int32_t planeSad[3] = {};
   bool complete = true;
   for (int32_t p = 0; p < 3; p++) {
      planeSad[p] = static_cast<int32_t>(VNCFlarnEncodePlaneSad(
          ctx->blockBuffer + 256 * p, 16,
          ctx->refBlock + static_cast<ptrdiff_t>(p) * ctx->planeDistance, ctx->planeStride));
      sum += planeSad[p];
      if (planeSad[p] > worstSad) {
         worstSad = planeSad[p];
         worst = p;
      }
      if (sum >= kSkipGiveUp) {
         // Stopping at the last plane still gives a full sum. Planes of 900 and 800 stop the loop
         // at the second, and the sum is not reported.
         complete = p == 2;
         break;
      }
   }
   if (complete) {
      candidate->distortion = sum;
      *sad = sum;
   }
   // The worst plane may exceed its own limit only while it stays within the deviation of that
   // plane in the source.
   if (!complete || sum > kSkipMaxSum[ctx->qp] ||
       (worstSad > kSkipPlaneSad[worst] && worstSad > ctx->planeDeviation[worst])) {
      return false;
   }
   // Squares expose errors packed into few pixels: a SAD of 600 from 200 pixels off by 3 gives
   // 1800, but from 20 pixels off by 30 gives 18000, above every limit.
   if (sum > kSkipSquaredFrom[ctx->qp]) {
      uint32_t ssd = VNCFlarnEncodePlaneSsd(
          ctx->blockBuffer + 256 * worst, 16,
          ctx->refBlock + static_cast<ptrdiff_t>(worst) * ctx->planeDistance, ctx->planeStride);
      if (ssd > static_cast<uint32_t>(kSkipMaxSquared[ctx->qp])) {
         return false;
      }
   }
   candidate->word = kWordSkipOne;
   // Repeating the command at the front of the list costs 1 bit instead of 3.
   candidate->rate = ctx->commandList.at(0) == kWordSkipOne ? 1 : 3;
   return true;
}

// Copies the reference block at the same position and leaves the motion history alone.
void VNCFlarnEncodeEmitSkipOne(VNCFlarnEncode *ctx)
{
   VNCFlarnEncodeWriteCommand(ctx, kWordSkipOne);
   VNCFlarnEncodeCopyBlock(ctx, ctx->refBlock, ctx->curBlock);
   ctx->skipOneCount++;
}
