// The adaptive region encoder: copies found by blit detection, fills of single-coloured blocks,
// update-cache replays, and JPEG or PNG tight rectangles at a level chosen against the client's
// bandwidth; refinement of the blocks sent below the best level.

#include "vncEncodeRegionAdaptiveInt.h"

#include "log.h"
#include "vlkAssert.h"
#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"
#include "vncError.h"
#include "vncProtocol.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

namespace {

constexpr const char *kTag = "Adaptive";
constexpr int32_t kBlock = 16;
constexpr uint32_t kMaxUpdateArea = 1048576; // pixels of one cached update
// Merged rectangles stay within this side, which also keeps them within the 2048-pixel width
// that Tight decoders outside this family take, for JPEG and basic rectangles alike.
constexpr int32_t kRectQueueSide = 512;
constexpr int32_t kStockTightMaxWidth = 2048;
static_assert(kRectQueueSide <= kStockTightMaxWidth, "Tight rectangle width");

const VNCAdaptiveLevel kInitialLevels[kAdaptiveLevels] = {
    {20, 1, 0.5f, 0.02f, 0.05f, 0.5f},
    {30, 1, 0.5f, 0.025f, 0.05f, 0.5f},
    {90, 2, 0.9f, 0.1f, 0.2f, 0.5f},
};

// Refinement tiers: blocks older than minAge seconds, with the budget factors of a dirty and of
// an idle frame.
struct RefineTier {
   double minAge;
   double dirtyFactor;
   double idleFactor;
};
const RefineTier kRefineTiers[] = {{1.5, 0.1, 0.2}, {0.5, 0.05, 0.1}, {0.1, 0.0, 0.1}};

using Adaptive = VNCEncodeRegionAdaptive;

bool clientHas(const Adaptive *e, uint32_t capBit)
{
   return VNCRegionEncoderClientHas(e->head.config, capBit);
}

bool diffCompClient(const Adaptive *e)
{
   return clientHas(e, VNC_CAP_TIGHT_DIFF_COMP_RECT);
}

uint32_t blockArea(const VNCBitmask *m)
{
   return VNCBitmask_Area(m);
}

void writeActiveRegion(Adaptive *e)
{
   if (clientHas(e, VNC_CAP_ACTIVE_REGION)) {
      VNCEncodeActiveRegionRect(e->output, &e->head.config.rect,
                                (uint16_t)e->head.config.screenIndex);
      e->activeRegionSent = true;
   }
}

Rect vbb(const Adaptive *e, const Rect &r)
{
   Rect out = r;
   VNCRegionEncoderGetVBBRect(&e->head, &out);
   return out;
}

// The blocks sent leave the dirty set; below the best level they are due for refinement.
void noteSent(Adaptive *e, const VNCBitmask *sent, int level)
{
   VNCBitmask_Subtract(e->dirtyMask, sent);
   if (level < 2) {
      VNCAgeMap_TouchBitmask(e->ageMap, sent);
      VNCBitmask_Union(e->refineMask, sent);
   } else {
      VNCBitmask_Subtract(e->refineMask, sent);
   }
}

struct CoderLimits {
   float ratio;
   uint32_t minArea;
};

CoderLimits prepareKind(Adaptive *e, uint32_t kind, int level)
{
   const VNCAdaptiveLevel &lv = e->levels[level];
   if (kind == kAdaptiveKindJpeg) {
      VNCEncodeTightSetJPEGQuality(e->tight, lv.jpegQuality);
      const uint32_t minArea = e->mainEncoding == VNC_CAP_JPEG_RECT ? 100
                               : diffCompClient(e)                  ? 32
                                                                    : 650;
      return {lv.jpegRatio, minArea};
   }
   if (kind == kAdaptiveKindLossless) {
      VNCEncodeTightSetPNGQuality(e->tight, (uint32_t)lv.pngLevel);
      return {lv.pngRatio, level < 2 ? 700u : 100u};
   }
   NOT_REACHED();
}

// One tight rectangle of src (frame coordinates, read from pixels) announced as header.
void codeRect(Adaptive *e, uint32_t kind, const Rect &src, const Rect &header,
              const uint8_t *pixels, int32_t stride)
{
   const uint8_t *first = pixels + (ptrdiff_t)src.top * stride + (ptrdiff_t)src.left * 4;
   if (kind == kAdaptiveKindJpeg) {
      VNCEncodeTightRect(e->tight, e->mainEncoding, &src, &header, e->output, pixels, stride);
   } else if (e->pngVariant != 0) {
      VNCEncodeTightPNGRect(e->tight, e->pngVariant, &src, &header, e->output, first, stride);
   } else {
      VNCEncodeTightBasicRect(e->tight, &src, &header, e->output, first, stride);
   }
}

// The blocks of mask as rectangles of the screen; sent gets every block the rectangles cover.
void codeAsRects(Adaptive *e, uint32_t kind, VNCBitmask *mask, const CoderLimits &lim,
                 VNCBitmask *sent)
{
   const float perPixel = lim.ratio * 3.0f;
   while (!VNCBitmask_IsEmpty(mask)) {
      int32_t cursor = -1;
      Rect *rects = nullptr;
      int32_t count = 0;
      VNCRectQueue_RectsFromBitmask(e->rectQueue, mask, &cursor, kBlock, INT32_MAX, &rects,
                                    perPixel * (float)lim.minArea, perPixel, &count);
      if (count <= 0) {
         break;
      }
      Rect batch[VNCRECTQUEUE_MAX_RECTS];
      std::copy(rects, rects + count, batch);
      for (int32_t i = 0; i < count; i++) {
         Rect r = batch[i];
         if (!VNCBitmask_TrimRectangle(mask, &r)) {
            continue;
         }
         codeRect(e, kind, r, vbb(e, r), e->pixels, e->stride);
         VNCBitmask_ClearRectangle(mask, &r);
         VNCBitmask_SetRectangle(sent, &r);
      }
   }
}

// The blocks of mask packed into cached updates, one tight rectangle each, while the cache
// gives slots; what it cannot take stays in mask.
void codeThroughCache(Adaptive *e, uint32_t kind, int level, VNCBitmask *mask, bool updateFlag,
                      VNCBitmask *sent)
{
   VNCBitmask *take = e->work;
   while (!VNCBitmask_IsEmpty(mask)) {
      VNCBitmask_Copy(take, mask);
      VNCBitmask_SelectArea(take, kMaxUpdateArea);
      const uint32_t area = (blockArea(take) + 255) / 256 * 256;
      uint32_t w;
      uint32_t h;
      if (area < 8192) {
         w = area / kBlock;
         h = kBlock;
      } else {
         w = 512;
         h = ((area + 511) / 512 + 15) / 16 * 16;
      }
      const bool small = area < 1025;
      VNCUpdateCacheUpdate *u =
          VNCUpdateCache_AllocateUpdate(e->updateCache, e->output, w, h, small, level < 2 ? 1 : 0);
      if (u == nullptr) {
         return;
      }
      VNCUpdateCache_FillUpdate(e->updateCache, u, e->pixels, e->stride, take);
      const Rect image = {0, 0, (int32_t)w, (int32_t)h};
      codeRect(e, kind, image, image, u->pixels, (int32_t)u->stride);
      VNCUpdateCache_SendUpdate(e->updateCache, e->output, updateFlag, u);
      VNCBitmask_Subtract(mask, take);
      VNCBitmask_Union(sent, take);
   }
}

// The region coder: one kind at one level over mask (which it empties).
void codeRegion(Adaptive *e, uint32_t kind, int level, VNCBitmask *mask, bool updateFlag)
{
   if (VNCBitmask_IsEmpty(mask)) {
      return;
   }
   const CoderLimits lim = prepareKind(e, kind, level);
   const uint32_t before = e->output->used;
   VNCBitmask *sent = VNCBitmask_CreateSimilar(mask);
   if (e->updateCache != nullptr) {
      codeThroughCache(e, kind, level, mask, updateFlag, sent);
   }
   codeAsRects(e, kind, mask, lim, sent);
   const uint32_t pixels = blockArea(sent);
   if (pixels > 512) {
      VNCAdaptiveLevel &lv = e->levels[level];
      float &ratio = kind == kAdaptiveKindJpeg ? lv.jpegRatio : lv.pngRatio;
      ratio = 0.8f * ratio + 0.2f * (float)(e->output->used - before) / ((float)pixels * 3.0f);
   }
   noteSent(e, sent, level);
   VNCBitmask_Destroy(sent);
   e->lastCoding = kind == kAdaptiveKindJpeg ? level : 100;
}

// Single-coloured blocks of mask as fills, runs of one colour in a row as one rectangle.
void fillPass(Adaptive *e, const VNCBitmask *mask)
{
   VNCBitmask_Clear(e->solidMask);
   VNCBlitDetect_FindSolidRegions(mask, e->width, e->height, e->solidMask, e->pixels, e->stride);
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   int32_t n;
   auto colourAt = [e](int32_t c, int32_t r) {
      const uint8_t *p = e->pixels + (ptrdiff_t)r * kBlock * e->stride + (ptrdiff_t)c * kBlock * 4;
      return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
   };
   while (VNCBitmask_IterateBlockIndexSpan(e->solidMask, &cursor, &col, &row, &n)) {
      for (int32_t c = col; c < col + n;) {
         const uint32_t colour = colourAt(c, row);
         int32_t end = c + 1;
         while (end < col + n && colourAt(end, row) == colour) {
            end++;
         }
         const Rect r = {c * kBlock, row * kBlock, end * kBlock, (row + 1) * kBlock};
         const Rect v = vbb(e, r);
         if (e->fillEncoding == VNC_CAP_ROP_FILL_RECT) {
            VNCEncodeROPFillRect(&v, colour, e->output);
         } else {
            VNCEncodeTightFillRect(e->output, e->fillEncoding, &v, colour);
         }
         VNCBitmask_ClearRectangle(e->dirtyMask, &r);
         VNCBitmask_ClearRectangle(e->refineMask, &r);
         e->lastCoding = 200;
         c = end;
      }
   }
}

// Copies of the blocks the blit detector explains, in an order that replays overlaps safely.
void blitPass(Adaptive *e, const VNCRegionEncoderFrame *frame)
{
   VNCBlitDetectResult *r = nullptr;
   if (frame->sequence != 0) {
      // The capture hands out its previous frame, which is the one this encoder coded last only
      // when numbered right after it (captures that changed nothing keep the number); none (a
      // capture running at the map, a changed frame missed): no search.
      const bool follows = e->lastSequence != 0 && frame->sequence == e->lastSequence + 1;
      VNCBlitDetect_SearchPrevious(e->blitDetect, e->pixels, e->stride,
                                   follows ? frame->previous : nullptr, e->stride, &r);
   } else {
      VNCBlitDetect_Search(e->blitDetect, e->pixels, e->stride, &r, false);
   }
   if (r == nullptr) {
      return;
   }
   const int32_t dx = r->dx;
   const int32_t dy = r->dy;
   VNCBitmask *moved = VNCBitmask_CreateCopy(r->mask);
   VNCBitmask_Intersect(moved, e->dirtyMask);
   VNCBitmask *refineBefore = VNCBitmask_CreateCopy(e->refineMask);
   VNCBitmask *sources = e->work;
   VNCBitmask_Clear(sources);
   const uint32_t flags = (dx < 0   ? VNCBITMASK_DIR_LEFTWARD
                           : dx > 0 ? VNCBITMASK_DIR_RIGHTWARD
                                    : 0) |
                          (dy > 0 ? VNCBITMASK_DIR_TOP_DOWN : 1u);
   int32_t cursor = -1;
   Rect rect;
   while (VNCBitmask_DestructiveIterateDirection(moved, flags, &cursor, &rect)) {
      const Rect v = vbb(e, rect);
      VNCEncodeCopyRect(&v, -dx, -dy, e->output);
      Rect source = {rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
      // Blocks whose source was due for refinement stay due at their new place.
      for (int32_t y = rect.top; y < rect.bottom; y += kBlock) {
         for (int32_t x = rect.left; x < rect.right; x += kBlock) {
            if (VNCBitmask_TestBlockAtPixel(r->mask, (uint32_t)x, (uint32_t)y) &&
                VNCBitmask_TestXYWH_Any(refineBefore, x + dx, y + dy, kBlock, kBlock)) {
               VNCBitmask_SetBlock(e->refineMask, (uint32_t)(x / kBlock), (uint32_t)(y / kBlock));
            }
         }
      }
      if (VNCBitmask_TrimRectangle(sources, &source)) {
         VNCBitmask_SetRectangle(sources, &source);
      }
   }
   VNCBitmask_Destroy(refineBefore);
   VNCBitmask_Destroy(moved);
   VNCBitmask_Subtract(e->dirtyMask, r->mask);
   if (e->solidFill) {
      VNCBitmask_Subtract(sources, e->dirtyMask);
      VNCBitmask *fillArea = VNCBitmask_CreateCopy(sources);
      fillPass(e, fillArea);
      VNCBitmask_Destroy(fillArea);
   }
}

// The first level whose estimate fits the bandwidth at the target rate, with the next one not
// far beyond it.
int chooseLevel(const Adaptive *e, double bandwidth, bool classifyAll)
{
   const uint32_t area = blockArea(e->dirtyMask);
   const double target = classifyAll ? 15.0 : 30.0;
   int i = e->head.config.dynamicConfig.alwaysLossless ? 2 : 0;
   while (i < 2) {
      if (target > bandwidth / VNCEncodeRegionAdaptiveEstimate(e, i, area) ||
          bandwidth / VNCEncodeRegionAdaptiveEstimate(e, i + 1, area) < 0.8 * target) {
         break;
      }
      i++;
   }
   return i;
}

void classify(Adaptive *e, const VNCBitmask *mask)
{
   VNCTextMap_ClassifyRegion(e->textMap, e->pixels, e->stride, mask);
}

// Splits the dirty blocks into the JPEG and the lossless part of level L.
void splitParts(Adaptive *e, int L)
{
   VNCBitmask_Clear(e->jpegPart);
   VNCBitmask_Clear(e->losslessPart);
   if (e->splitTextImage && e->classifyText && !(L == 2 && e->pngRefine)) {
      classify(e, e->dirtyMask);
      VNCBitmask_Copy(e->losslessPart, e->dirtyMask);
      VNCBitmask_Intersect(e->losslessPart, VNCTextMap_GetTextBitmask(e->textMap));
      VNCBitmask_Copy(e->jpegPart, e->dirtyMask);
      VNCBitmask_Subtract(e->jpegPart, e->losslessPart);
   } else if (e->splitTextImage) {
      VNCBitmask_Copy(e->losslessPart, e->dirtyMask);
   } else {
      VNCBitmask_Copy(e->jpegPart, e->dirtyMask);
      if (e->classifyText) {
         classify(e, e->dirtyMask);
      }
   }
   const float j = (float)blockArea(e->jpegPart);
   const float p = (float)blockArea(e->losslessPart);
   if (j + p > 0) {
      e->levels[L].jpegShare = 0.9f * e->levels[L].jpegShare + 0.1f * j / (j + p);
   }
}

void codeParts(Adaptive *e, int L, bool classifyAll)
{
   VNCAdaptiveLevel &lv = e->levels[L];
   if (classifyAll) {
      lv.hotShare = 0.5f;
   } else {
      VNCBitmask *hot = e->scratchMask;
      VNCBitmask_Copy(hot, e->dirtyMask);
      VNCBitmask_Subtract(hot, e->coldMask);
      VNCBitmask *hotJpeg = VNCBitmask_CreateCopy(hot);
      VNCBitmask_Intersect(hotJpeg, e->jpegPart);
      VNCBitmask_Intersect(hot, e->losslessPart);
      const float hj = (float)blockArea(hotJpeg);
      const float hp = (float)blockArea(hot);
      if (hj + hp > 0) {
         lv.hotShare = 0.9f * lv.hotShare + 0.1f * hj / (hj + hp);
         const bool hasJpeg = !VNCBitmask_IsEmpty(e->jpegPart);
         const bool hasLossless = !VNCBitmask_IsEmpty(e->losslessPart);
         const bool asJpeg =
             (hasJpeg && hasLossless && lv.hotShare > 0.5f) || (hasJpeg && !hasLossless);
         VNCBitmask_Union(hotJpeg, hot);
         VNCBitmask_Subtract(e->jpegPart, hotJpeg);
         VNCBitmask_Subtract(e->losslessPart, hotJpeg);
         codeRegion(e, asJpeg ? kAdaptiveKindJpeg : kAdaptiveKindLossless, L, hotJpeg, true);
      }
      VNCBitmask_Destroy(hotJpeg);
   }
   codeRegion(e, kAdaptiveKindJpeg, L, e->jpegPart, false);
   codeRegion(e, kAdaptiveKindLossless, L, e->losslessPart, false);
}

struct RefineKind {
   uint32_t kind;
   int inCache; // -1 any, 1 inside the cache's active set, 0 outside
};

uint32_t refineKinds(const Adaptive *e, RefineKind *out)
{
   uint32_t kinds[2];
   uint32_t n = 0;
   if (e->classifyText) {
      if (e->pngRefine) {
         kinds[n++] = kAdaptiveKindLossless;
      } else if (e->splitTextImage) {
         const bool jpegFirst = (e->frameCount & 1) != 0;
         kinds[n++] = jpegFirst ? kAdaptiveKindJpeg : kAdaptiveKindLossless;
         kinds[n++] = jpegFirst ? kAdaptiveKindLossless : kAdaptiveKindJpeg;
      } else {
         kinds[n++] = kAdaptiveKindJpeg;
      }
   } else {
      kinds[n++] = kAdaptiveKindLossless;
   }
   uint32_t count = 0;
   for (uint32_t i = 0; i < n; i++) {
      // A client without lossless rectangles is refined with JPEG at the best quality; a
      // TightRect client without PNG takes Tight's own lossless (basic) compression.
      const bool lossless = e->pngVariant != 0 || e->mainEncoding == VNC_CAP_TIGHT_RECT;
      const uint32_t kind = lossless ? kinds[i] : kAdaptiveKindJpeg;
      if (e->updateCacheActive && e->updateCache != nullptr) {
         const int first = (e->frameCount & 2) != 0 ? 1 : 0;
         out[count++] = {kind, first};
         out[count++] = {kind, 1 - first};
      } else {
         out[count++] = {kind, -1};
      }
   }
   return count;
}

void refine(Adaptive *e, double bandwidth)
{
   RefineKind kinds[4];
   const uint32_t kindCount = refineKinds(e, kinds);
   const uint32_t startBytes = e->output->used;
   VNCBitmask *cand = VNCBitmask_CreateSimilar(e->refineMask);
   for (uint32_t k = 0; k < kindCount && !VNCBitmask_IsEmpty(e->refineMask); k++) {
      const RefineKind rk = kinds[k];
      const VNCAdaptiveLevel &best = e->levels[2];
      const double ratio = rk.kind == kAdaptiveKindJpeg ? best.jpegRatio : best.pngRatio;
      bool nextKind = false;
      for (uint32_t t = 0; t < sizeof kRefineTiers / sizeof kRefineTiers[0] && !nextKind; t++) {
         const RefineTier &tier = kRefineTiers[t];
         double budget = std::max(bandwidth / 15.0, (double)startBytes);
         if (e->dirtyThisFrame) {
            if (tier.dirtyFactor != 0) {
               budget += std::max(4096.0, tier.dirtyFactor * bandwidth);
            }
         } else {
            budget += std::max(8192.0, tier.idleFactor * bandwidth);
         }
         const double area = (budget - (double)e->output->used) / (ratio * 3.0);
         if (!(area > 0)) {
            continue;
         }
         VNCAgeMap_GetBitmaskOlder(e->ageMap, cand, tier.minAge);
         VNCBitmask_Intersect(cand, e->refineMask);
         if (t > 0) {
            VNCBitmask_Intersect(cand, e->coldMask);
         }
         if (e->splitTextImage && e->classifyText) {
            classify(e, cand);
            if (rk.kind == kAdaptiveKindLossless) {
               VNCBitmask_Intersect(cand, VNCTextMap_GetTextBitmask(e->textMap));
            } else {
               VNCBitmask_Subtract(cand, VNCTextMap_GetTextBitmask(e->textMap));
            }
         }
         if (rk.inCache >= 0) {
            const VNCBitmask *active = VNCUpdateCache_GetActiveBitmask(e->updateCache);
            if (rk.inCache == 1) {
               VNCBitmask_Intersect(cand, active);
            } else {
               VNCBitmask_Subtract(cand, active);
            }
         }
         if (VNCBitmask_IsEmpty(cand)) {
            continue;
         }
         const bool cut =
             !VNCBitmask_SelectArea(cand, (uint32_t)std::min(area, (double)UINT32_MAX));
         if (!e->activeRegionSent) {
            writeActiveRegion(e);
         }
         codeRegion(e, rk.kind, 2, cand, false);
         if (cut) {
            if (e->output->used > startBytes) {
               VNCBitmask_Destroy(cand);
               return;
            }
            nextKind = true;
         }
      }
   }
   VNCBitmask_Destroy(cand);
}

int32_t adaptiveEncode(VNCRegionEncoder *head, const VNCRegionEncoderFrame *frame,
                       VNCEncodeBuf *buf)
{
   auto *e = reinterpret_cast<Adaptive *>(head);
   const VNCDynamicConfig &dc = head->config.dynamicConfig;
   e->output = buf;
   e->pixels = frame->pixels;
   e->stride = frame->stride;
   e->activeRegionSent = false;
   e->frameCount++;
   if (frame->dirtyMask != nullptr) {
      VNCBitmask_Union(e->dirtyMask, frame->dirtyMask);
   }
   VNCEncodeTightResetCompressionState(e->tight);
   e->solidFill = dc.adaptiveSolidFill && e->fillEncoding != 0;
   const double now = frame->captureTime > 0 ? frame->captureTime : VNCRegionEncoderNow();
   e->frameTime = now;
   VNCAgeMap_SetTime(e->ageMap, now);
   VNCHeatMap_CoolAll(e->heatMap);
   e->dirtyThisFrame = !VNCBitmask_IsEmpty(e->dirtyMask);
   if (e->dirtyThisFrame) {
      VNCAgeMap_TouchBitmask(e->ageMap, e->dirtyMask);
      VNCTextMap_InvalidateRegion(e->textMap, e->dirtyMask);
      if (e->updateCache != nullptr) {
         // The slots keep their copies: content that comes back replays from them.
         VNCUpdateCache_ForgetRegion(e->updateCache, e->dirtyMask);
      }
      if (e->blitDetect != nullptr) {
         VNCBlitDetect_SetDirty(e->blitDetect, e->dirtyMask);
      }
      VNCHeatMap_HeatMask(e->heatMap, e->dirtyMask);
   }
   VNCBitmask_Clear(e->coldMask);
   VNCHeatMap_GetBitmaskColder(e->heatMap, e->coldMask, 0.5);

   if (e->dirtyThisFrame) {
      writeActiveRegion(e);
      if (e->blitDetect != nullptr) {
         blitPass(e, frame);
      }
      if (e->solidFill) {
         VNCBitmask *area = VNCBitmask_CreateCopy(e->dirtyMask);
         fillPass(e, area);
         VNCBitmask_Destroy(area);
      }
      if (e->updateCache != nullptr) {
         VNCBitmask *search = VNCBitmask_CreateCopy(e->dirtyMask);
         if (!frame->classifyAll) {
            VNCBitmask_Intersect(search, e->coldMask);
         }
         VNCUpdateCache_SearchAndUpdate(e->updateCache, buf, e->pixels, e->stride, search,
                                        e->dirtyMask, e->refineMask);
         VNCBitmask_Destroy(search);
      }
      if (!VNCBitmask_IsEmpty(e->dirtyMask)) {
         const int chosen = chooseLevel(e, frame->bandwidth, frame->classifyAll != 0);
         if ((float)chosen < e->level) {
            e->level = (float)chosen;
         } else if ((float)chosen > e->level) {
            e->level = std::min(2.0f, e->level + 0.25f);
         }
         const int L = (int)e->level;
         splitParts(e, L);
         codeParts(e, L, frame->classifyAll != 0);
      }
   }
   if (!VNCBitmask_IsEmpty(e->refineMask)) {
      refine(e, frame->bandwidth);
   }
   if (e->updateCache != nullptr) {
      VNCUpdateCache_EndFrame(e->updateCache);
   }
   e->lastSequence = frame->sequence;
   if (VNCBitmask_IsEmpty(e->refineMask)) {
      head->encodeState = VNC_REGENC_STATE_IDLE;
   } else {
      head->encodeState = VNC_REGENC_STATE_REFINE;
      head->stateTime = 0;
   }
   e->output = nullptr;
   e->pixels = nullptr;
   return VNC_SUCCESS;
}

int32_t adaptiveInitUpdateCache(VNCRegionEncoder *head, uint32_t flags, uint32_t slotCount,
                                uint32_t slotShare, uint32_t privateKiB, uint32_t slotOffset,
                                VNCFlarnL2Cache *)
{
   auto *e = reinterpret_cast<Adaptive *>(head);
   if (privateKiB == 0) {
      return 0;
   }
   VNCUpdateCache_Destroy(e->updateCache);
   e->updateCache =
       VNCUpdateCache_Create(e->textMap, &head->config.rect, (uint8_t)flags, (uint8_t)(flags >> 8),
                             slotCount, privateKiB, slotShare, (int32_t)slotOffset);
   if (e->updateCache == nullptr) {
      VNCRegionEncoderTypeLog(VLK_LOG_WARNING, kTag, head->config.id,
                              "Failed to allocate VNCUpdateCache");
      return 0;
   }
   e->updateCacheActive = (flags & 0x80) != 0;
   return 1;
}

void adaptiveSendCMFHeaders(VNCRegionEncoder *head, VNCEncodeBuf *buf)
{
   auto *e = reinterpret_cast<Adaptive *>(head);
   VNCEncodeTightSetJPEGQuality(e->tight, 25);
   VNCEncodeTightSendDeflateCMFHeader(e->tight);
   if (clientHas(e, VNC_CAP_ACTIVE_REGION)) {
      VNCEncodeActiveRegionRect(buf, &head->config.rect, (uint16_t)head->config.screenIndex);
   }
   static const uint8_t kZeros[1024] = {};
   const Rect src = {0, 0, kBlock, kBlock};
   const Rect header = {head->config.rect.left, head->config.rect.top,
                        head->config.rect.left + kBlock, head->config.rect.top + kBlock};
   VNCEncodeTightRect(e->tight, e->mainEncoding, &src, &header, buf, kZeros, 64);
}

void adaptiveDestroy(VNCRegionEncoder *head)
{
   auto *e = reinterpret_cast<Adaptive *>(head);
   for (VNCBitmask *m : {e->dirtyMask, e->scratchMask, e->refineMask, e->coldMask, e->jpegPart,
                         e->losslessPart, e->work, e->solidMask}) {
      VNCBitmask_Destroy(m);
   }
   VNCTextMap_Destroy(e->textMap);
   VNCAgeMap_Destroy(e->ageMap);
   VNCHeatMap_Destroy(e->heatMap);
   VNCRectQueue_Destroy(e->rectQueue);
   VNCBlitDetect_Destroy(e->blitDetect);
   VNCUpdateCache_Destroy(e->updateCache);
   VNCEncodeTightContextDestroy(e->tight);
   delete e;
}

// The capability bit of the JPEG rectangles for this client, or -1 when it has none usable.
int32_t chooseMainEncoding(const VNCRegionEncoderConfig &c)
{
   const bool jpeg = VNCRegionEncoderClientHas(c, VNC_CAP_JPEG_RECT);
   if (!c.clientTightOptions) {
      return jpeg ? VNC_CAP_JPEG_RECT : -1;
   }
   if (jpeg && !VNCRegionEncoderClientHas(c, VNC_CAP_TIGHT_DIFF_COMP_RECT)) {
      return VNC_CAP_JPEG_RECT;
   }
   if (VNCRegionEncoderClientHas(c, VNC_CAP_TIGHT_PNG_RECT)) {
      return VNC_CAP_TIGHT_PNG_RECT;
   }
   if (jpeg) {
      return VNC_CAP_JPEG_RECT;
   }
   if (VNCRegionEncoderClientHas(c, VNC_CAP_TIGHT_RECT)) {
      return VNC_CAP_TIGHT_RECT;
   }
   return -1;
}

uint32_t chooseFillEncoding(const VNCRegionEncoderConfig &c)
{
   for (uint32_t bit : {VNC_CAP_ROP_FILL_RECT, VNC_CAP_TIGHT_RECT, VNC_CAP_TIGHT_PNG_RECT}) {
      if (VNCRegionEncoderClientHas(c, bit)) {
         return bit;
      }
   }
   return 0;
}

int32_t clampQuality(int32_t v, int32_t lo, int32_t hi)
{
   return std::min(std::max(v, lo), hi);
}

Adaptive *create(const VNCRegionEncoderConfig *config)
{
   const VNCRegionEncoderConfig &c = *config;
   const uint32_t width = VNCRegionEncoderExtent(c.rect.left, c.rect.right);
   const uint32_t height = VNCRegionEncoderExtent(c.rect.top, c.rect.bottom);
   if (width < 16 || height < 16) {
      return nullptr;
   }
   const int32_t main = chooseMainEncoding(c);
   if (main < 0) {
      return nullptr;
   }
   auto *e = new Adaptive();
   VNCRegionEncoderInit(&e->head, config, 0, 0);
   e->head.type = VNC_REGENC_ADAPTIVE;
   e->head.initUpdateCache = adaptiveInitUpdateCache;
   e->head.encode = adaptiveEncode;
   e->head.destroy = adaptiveDestroy;
   e->head.sendCMFHeaders = adaptiveSendCMFHeaders;
   e->head.allowMultipleInflightFrames = 1;
   e->head.needsDeflateCMFHeaders = VNCRegionEncoderClientHas(c, VNC_CAP_TIGHT_DEFLATE_RECT);
   e->width = width;
   e->height = height;
   e->mainEncoding = (uint32_t)main;
   e->fillEncoding = chooseFillEncoding(c);
   e->pngVariant =
       VNCRegionEncoderClientHas(c, VNC_CAP_TIGHT_PNG_RECT) ? VNC_CAP_TIGHT_PNG_RECT : 0;
   e->ageMap = VNCAgeMap_Create(width, height);
   e->heatMap = VNCHeatMap_Create(width, height);
   e->dirtyMask = VNCBitmask_Create(width, height, kBlock);
   VNCBitmask_Set(e->dirtyMask);
   e->refineMask = VNCBitmask_CreateCopy(e->dirtyMask);
   for (VNCBitmask **m :
        {&e->scratchMask, &e->coldMask, &e->jpegPart, &e->losslessPart, &e->work, &e->solidMask}) {
      *m = VNCBitmask_CreateSimilar(e->dirtyMask);
   }
   e->rectQueue = VNCRectQueue_Create(kRectQueueSide);
   e->level = 2;
   std::copy(kInitialLevels, kInitialLevels + kAdaptiveLevels, e->levels);

   const VNCDynamicConfig &dc = c.dynamicConfig;
   const VNCEncoderQuality &q = dc.quality;
   const int32_t lo = clampQuality(q.jpegQualityMin, 10, 100);
   const int32_t mid = clampQuality(q.jpegQualityMid, lo, 100);
   const int32_t hi = clampQuality(q.jpegQualityMax, mid, 100);
   e->levels[0].jpegQuality = lo;
   e->levels[1].jpegQuality = mid;
   e->levels[2].jpegQuality = hi;
   VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, c.id,
                           "JPEG quality levels (min, mid, max). Input: (%d, %d, %d) Clamped: "
                           "(%d, %d, %d)",
                           q.jpegQualityMin, q.jpegQualityMid, q.jpegQualityMax, lo, mid, hi);

   e->textMap = VNCTextMap_Create(width, height);
   if (dc.adaptiveBlitDetect && VNCRegionEncoderClientHas(c, VNC_CAP_COPY_RECT)) {
      e->blitDetect = VNCBlitDetect_Create(width, height, q.blitSearchPolicy, 0, dc.blitTiming);
   } else {
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, c.id, "Disabling VNCBlitDetect");
   }
   e->classifyText = dc.adaptiveClassifyText && !dc.alwaysLossless;
   e->solidFill = dc.adaptiveSolidFill && e->fillEncoding != 0;
   e->splitTextImage = dc.adaptiveSplit && e->pngVariant != 0;
   e->pngRefine = dc.buildToLossless;
   if (!(e->splitTextImage && e->classifyText)) {
      const float share = e->splitTextImage ? 0.0f : e->classifyText ? 1.0f : 0.0f;
      for (VNCAdaptiveLevel &lv : e->levels) {
         lv.jpegShare = share;
      }
   }
   e->serverPushClient = VNCRegionEncoderClientHas(c, VNC_CAP_SERVER_PUSH) ||
                         VNCRegionEncoderClientHas(c, VNC_CAP_SERVER_PUSH2);
   e->tight =
       VNCEncodeTightContextCreate(VNCRegionEncoderClientHas(c, VNC_CAP_TIGHT_DIFF_COMP_RECT),
                                   VNCRegionEncoderClientHas(c, VNC_CAP_TIGHT_DEFLATE_RECT));
   return e;
}

} // namespace

uint32_t VNCEncodeRegionAdaptiveEstimate(const VNCEncodeRegionAdaptive *e, int k, uint32_t area)
{
   const VNCAdaptiveLevel &lv = e->levels[k];
   const double r = (1.0 - lv.jpegShare) * lv.pngRatio + lv.jpegShare * lv.jpegRatio;
   uint32_t floor = 700;
   if (e->head.config.dynamicConfig.adaptiveClassifyText) {
      floor = e->mainEncoding == VNC_CAP_JPEG_RECT || diffCompClient(e) ? 200 : 650;
   }
   return (uint32_t)std::max<double>(floor, r * area * 3.0);
}

VNCRegionEncoder *VNCEncodeRegionAdaptive_Create(const VNCRegionEncoderConfig *config)
{
   try {
      Adaptive *e = config != nullptr ? create(config) : nullptr;
      return e != nullptr ? &e->head : nullptr;
   } catch (const std::bad_alloc &) {
      Panic("Unrecoverable memory allocation failure\n");
   }
}
