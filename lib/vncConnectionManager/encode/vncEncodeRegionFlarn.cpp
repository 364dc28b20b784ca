// The Flarn region encoder: negotiation with the client, the screen-wide codec state, slices on
// the display server's slice pool, and the FlarnCodecRect framing of stream init, frame data,
// modify-slices and resize.

#include "vncEncodeRegionFlarnInt.h"

#include "flarnStreamHeader.h"
#include "hostinfo.h"
#include "log.h"
#include "util.h"
#include "vlkAssert.h"
#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"
#include "vncError.h"
#include "vncFlarnCacheShared.h"
#include "vncProtocol.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr const char *kTag = "Flarn";
constexpr uint32_t kBlock = 16;
constexpr MX_Rank kSliceSemaRank = 0xff000000;
// Entry i belongs to QP i + 1. The qualities have to keep falling from left to right, because
// VNCEncodeRegionFlarnNearestQp stops at the first entry that is closer than its right neighbour.
constexpr int32_t kJpegQualityOfQp[8] = {90, 70, 55, 45, 40, 35, 30, 25};
constexpr uint64_t kFlarnVersion2 = 1ull << 5;
constexpr uint64_t kFlarnVersion3 = 1ull << 15;
constexpr uint64_t kNoSharedCacheMask = 0x225; // shared cache, multislice, dynamic slices, resize
// The least time between two changes of the slice count while slices exist; wantedSlices skips
// this wait when there are none.
constexpr double kSliceChangeSeconds = 5;
constexpr uint32_t kEncoderVersion = 3;

using Flarn = VNCEncodeRegionFlarn;

bool hasCap(const Flarn *e, uint64_t bit)
{
   return (e->flarnCaps & bit) != 0;
}

// Works for any non-zero m, not just powers of two: roundUp(1080, 16) is 1095 / 16 * 16 = 1088.
uint32_t roundUp(uint32_t v, uint32_t m)
{
   return (v + m - 1) / m * m;
}

// ---- Framing ----

// Appends payload bytes to the open rectangle without counting a rectangle.
void appendBytes(VNCEncodeBuf *buf, const uint8_t *bytes, uint32_t n)
{
   // An empty vector or an unused slice buffer may have a null data pointer, which memcpy must not
   // be given even for zero bytes.
   if (n == 0) {
      return;
   }
   uint8_t *at = VNCEncodeBufExpand(buf, n);
   // Takes back the rectangle that VNCEncodeBufExpand counts with each call, so that head and
   // payload together count as one.
   buf->rectCount--;
   memcpy(at, bytes, n);
}

void put16(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 8);
   p[1] = (uint8_t)v;
}

void put32(uint8_t *p, uint32_t v)
{
   put16(p, v >> 16);
   put16(p + 2, v);
}

// Opens a rectangle of kind over the screen; the payload follows, closeRect fills its length.
void openRect(Flarn *e, VNCEncodeBuf *buf, uint16_t kind)
{
   // Kept as an offset, not a pointer, so closeRect still finds the head if the buffer moves while
   // the payload grows. There is one such field, so a rectangle must be closed before the next is
   // opened.
   e->rectStart = buf->used;
   uint8_t *p = VNCEncodeBufExpand(buf, kFlarnRectHeadBytes);
   const Rect &r = e->head.config.rect;
   put16(p, (uint32_t)r.left);
   put16(p + 2, (uint32_t)r.top);
   put16(p + 4, (uint32_t)(r.right - r.left));
   put16(p + 6, (uint32_t)(r.bottom - r.top));
   put32(p + 8, (uint32_t)VNC_ENCODING_FLARN_CODEC_RECT);
   put16(p + 12, kind);
   put16(p + 14, e->head.config.screenIndex);
   // A placeholder for the payload length, which closeRect writes at this same offset 16 once it
   // is known.
   put32(p + 16, 0);
}

// Closes the open rectangle; an empty one is removed again when dropEmpty is set.
void closeRect(Flarn *e, VNCEncodeBuf *buf, bool dropEmpty)
{
   const uint32_t length = buf->used - e->rectStart - kFlarnRectHeadBytes;
   if (length == 0 && dropEmpty) {
      // Nothing follows the head at this point, so taking back its bytes and its count leaves the
      // buffer as it was before openRect.
      buf->used -= kFlarnRectHeadBytes;
      buf->rectCount--;
      return;
   }
   put32(buf->data + e->rectStart + 16, length);
}

void writePayloadRect(Flarn *e, VNCEncodeBuf *buf, uint16_t kind, const std::vector<uint8_t> &p)
{
   openRect(e, buf, kind);
   appendBytes(buf, p.data(), (uint32_t)p.size());
   closeRect(e, buf, false);
}

flarn::SliceLayout sliceLayout(const Flarn *e)
{
   flarn::SliceLayout layout;
   layout.count = e->sliceCount;
   layout.privateCache = e->singleCacheWhenOneSlice != 0;
   for (uint32_t i = 0; i < e->sliceCount; i++) {
      // Slice tops are multiples of 16, so only the last slice can have a partial row, and
      // rounding up makes the rows add up to blockRows. With height 1080 and 4 slices the heights
      // 272, 272, 272 and 264 give 17 rows each, 68 in all.
      layout.rows[i] = (e->sliceHeight[i] + kBlock - 1) / kBlock;
   }
   return layout;
}

std::vector<uint8_t> layoutPayload(const Flarn *e)
{
   flarn::FlarnByteSink sink;
   flarn::writeSliceLayout(sink.writer(), e->flarnCaps, e->blockRows, sliceLayout(e));
   return sink.finish();
}

void emitInitStream(Flarn *e, VNCEncodeBuf *buf)
{
   // The screen state exists only when flarnInitUpdateCache settled on a cache with entries, so 0
   // here tells the client that the stream runs without one.
   const uint32_t entries = e->screenState != nullptr ? e->screenState->entryCount : 0;
   VNCRegionEncoderTypeLog(
       VLK_LOG_INFO, kTag, e->head.config.id, "%s: isSharedCache %d cacheEntryCount %d",
       "VNCEncodeRegionFlarnEmitInitStream",
       entries != 0 && hasCap(e, VNC_FLARN_CAP_SHARED_CACHE) ? 1 : 0, (int)entries);
   flarn::StreamInit init;
   init.protocolVersion = (uint32_t)e->protocolVersion;
   init.encoderVersion = kEncoderVersion;
   init.caps = e->protocolVersion >= 3 ? e->flarnCaps : 0;
   init.cacheEntryValue = entries;
   init.screensMinusOne = e->head.config.numScreens > 0 ? e->head.config.numScreens - 1 : 0;
   init.layout = sliceLayout(e);
   flarn::FlarnByteSink sink;
   flarn::writeStreamInit(sink.writer(), init, e->blockRows);
   writePayloadRect(e, buf, VNC_FLARN_RECT_STREAM_INIT, sink.finish());
}

// ---- Buffers ----

void freeBuffers(Flarn *e)
{
   free(e->planesA);
   free(e->planesB);
   e->planesA = e->planesB = nullptr;
   VNCBitmask_Destroy(e->dirtyAccum);
   e->dirtyAccum = nullptr;
   VNCFlarnEncodeRegionState_Destroy(e->regionState);
   e->regionState = nullptr;
}

// A row of slack behind the last plane for vector loads.
size_t planesBytes(const Flarn *e)
{
   return 3 * (size_t)e->planeSize + 64;
}

// Derives the block grid and plane layout from width and height and allocates for them. The
// capabilities must be final before this runs, since maxSlices depends on them;
// flarnInitUpdateCache therefore drops its unsupported ones first.
void allocateBuffers(Flarn *e)
{
   e->blockCols = (e->width + kBlock - 1) / kBlock;
   e->blockRows = (e->height + kBlock - 1) / kBlock;
   // Whole blocks first, then a multiple of 64: a width of 1366 becomes 1376 and then 1408. With
   // 768 lines, that is 48 block rows, a plane takes 1408 * 48 * 16 = 1081344 bytes.
   e->planeStride = roundUp(roundUp(e->width, kBlock), 64);
   e->planeSize = e->planeStride * e->blockRows * kBlock;
   if (hasCap(e, VNC_FLARN_CAP_MULTISLICE)) {
      e->maxSlices = VNCEncodeRegionFlarnMaxSlices(e->width, e->height);
   } else {
      e->maxSlices = 1;
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, e->head.config.id,
                              "Client does not support flarnCodec multislice.");
   }
   e->planesA = static_cast<uint8_t *>(UtilSafeCalloc0(1, planesBytes(e)));
   e->lastSliceChange = -kSliceChangeSeconds;
   e->regionState = VNCFlarnEncodeRegionState_Create(e->width, e->height);
   e->dirtyAccum = VNCBitmask_Create(e->width, e->height, kBlock);
   // All blocks start dirty, so the first frame after the set-up or after a resize covers the
   // whole screen, whatever mask comes with it.
   VNCBitmask_Set(e->dirtyAccum);
   const Rect &r = e->head.config.rect;
   VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, e->head.config.id,
                           "%s %d,%d %dx%d maxSlices %d cache l2 %d kb %u entrycount %u",
                           "VNCEncodeRegionFlarnAllocateBuffers", r.left, r.top, (int)e->width,
                           (int)e->height, (int)e->maxSlices, e->sharedCache != nullptr ? 1 : 0,
                           (int)((uint64_t)e->cacheEntryCount * 768 / 1024), e->cacheEntryCount);
   e->buffersReady = 1;
}

// ---- Slices ----

void destroySlices(Flarn *e, double now)
{
   for (uint32_t i = 0; i < e->sliceCount; i++) {
      VNCFlarnEncode_Destroy(e->sliceCtx[i], now);
      e->sliceCtx[i] = nullptr;
      // Drops the pending boost of the old slice too; otherwise flarnEncode would allow a boost to
      // a new slice at the same index that has coded nothing yet.
      e->sliceResult[i] = {};
   }
   e->sliceCount = 0;
}

void createSlices(Flarn *e, uint32_t n, double now)
{
   VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, e->head.config.id, "Create %d slices", (int)n);
   // One slice codes into its reference set in place; slices side by side read each other's rows
   // of the previous frame while they write the current one, so from the first time the region
   // is sliced it keeps a second set (a copy: a slice leaves its sets equal when destroyed).
   if (n > 1 && e->planesB == nullptr) {
      e->planesB = static_cast<uint8_t *>(UtilSafeMalloc0(planesBytes(e)));
      memcpy(e->planesB, e->planesA, planesBytes(e));
   }
   for (uint32_t i = 0; i < n; i++) {
      // A slice ends where the next one starts, so the slices cover the region without gap or
      // overlap, and the last one takes what is left of the height.
      const uint32_t top = VNCEncodeRegionFlarnSliceTop(e->height, i, n);
      const uint32_t bottom =
          i + 1 < n ? VNCEncodeRegionFlarnSliceTop(e->height, i + 1, n) : e->height;
      e->sliceTop[i] = top;
      e->sliceHeight[i] = bottom - top;
      VNCFlarnEncodeInit init = {};
      init.config = &e->head.config;
      init.sliceIndex = i;
      init.sliceCount = n;
      // The slice rectangle is relative to the region, not to the screen, because the planes and
      // masks start at the region's own corner.
      init.left = 0;
      init.top = (int32_t)top;
      init.right = (int32_t)e->width;
      init.bottom = (int32_t)bottom;
      init.minQp = e->minQp;
      init.maxQp = e->maxQp;
      init.protocolVersion = e->protocolVersion;
      init.negotiatedFlags = e->flarnCaps;
      // This depends on planesB and not on n: a region that was sliced once and went back to one
      // slice keeps working with two sets until freeBuffers.
      init.currentPlanes = e->planesB != nullptr ? e->planesA : nullptr;
      init.referencePlanes = e->planesB != nullptr ? e->planesB : e->planesA;
      init.planeStride = (int32_t)e->planeStride;
      init.planeDistance = (int32_t)e->planeSize;
      init.regionHeight = e->height;
      init.singleCacheWhenOneSlice = e->singleCacheWhenOneSlice;
      e->sliceCtx[i] =
          VNCFlarnEncode_Create(e->regionState, &init, e->screenState, e->sharedCache, now);
   }
   e->sliceCount = n;
}

// The slice count prepareEncode moves to, or 0 to keep the slices.
uint32_t wantedSlices(const Flarn *e, double now)
{
   if (e->sliceCount == 0) {
      // No slices yet, or a resize removed them. With dynamic slices the region starts with one
      // and grows under load; without them it takes its full number at once and keeps it.
      return hasCap(e, kFlarnCapDynamicSlices) ? 1 : e->maxSlices;
   }
   if (!hasCap(e, kFlarnCapDynamicSlices) || now <= e->lastSliceChange + kSliceChangeSeconds) {
      return 0;
   }
   // The distance is 1 right after a high-load frame, so this needs 30 further written dirty
   // frames whose mean stays at or below 2025 blocks. The way up uses the higher limit of 8100,
   // and the gap between the two keeps the count from flipping back and forth.
   if (e->sliceCount > 1 && e->dirtyFrames - e->lastHighLoadFrame > 30) {
      return 1;
   }
   // The same counting for growth: after the last low-load frame, 10 further frames with a mean of
   // 8100 blocks or more. A maximum of 1 is left out, as the slices would be recreated for
   // nothing.
   if (e->sliceCount == 1 && e->dirtyFrames - e->lastLowLoadFrame >= 11 && e->maxSlices != 1) {
      return e->maxSlices;
   }
   return 0;
}

// Settles the slices before a frame and writes the rectangle that tells the client about them: a
// stream init the first time, modify-slices when the count changes, resize after a new size. It
// writes nothing when the slices stay, and has to come before the frame data, which follows the
// announced layout.
int32_t flarnPrepareEncode(VNCRegionEncoder *head, VNCEncodeBuf *buf)
{
   // The cast is valid because head sits at the start of the encoder object, and all the hooks
   // below rely on that; nothing may be placed before it.
   auto *e = reinterpret_cast<Flarn *>(head);
   if (!e->buffersReady) {
      Panic("VNCENCODE %d RegEnc-%s: encode before the update cache was set up\n",
            (int)head->config.id, kTag);
   }
   const double now = VNCRegionEncoderNow();
   const uint32_t n = wantedSlices(e, now);
   if (n == 0) {
      return 0;
   }
   const bool hadSlices = e->sliceCount > 0;
   if (hadSlices) {
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, head->config.id, "recreate slices, %d->%d",
                              (int)e->sliceCount, (int)n);
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, head->config.id, "destroy %d children",
                              (int)e->sliceCount);
      destroySlices(e, now);
   }
   // Has to come before the payloads below, which describe the new sliceCount and sliceHeight.
   createSlices(e, n, now);
   head->numThreads = 1;
   if (hadSlices) {
      writePayloadRect(e, buf, VNC_FLARN_RECT_MODIFY_SLICES, layoutPayload(e));
   } else if (!e->streamStarted) {
      emitInitStream(e, buf);
      e->streamStarted = 1;
      e->resized = 0; // the stream init carries the size
   } else if (e->resized) {
      // The new size itself travels in the rectangle head, which openRect fills from config.rect;
      // the payload holds just the slice layout. flarnResize removed the slices, which is why
      // hadSlices is false here.
      writePayloadRect(e, buf, VNC_FLARN_RECT_RESIZE, layoutPayload(e));
      e->resized = 0;
   }
   e->lastSliceChange = now;
   return 0;
}

// ---- Frames ----

void runSlice(void *item)
{
   auto *w = static_cast<VNCEncodeRegionFlarnWork *>(item);
   VNCFlarnEncode_EncodeDirty(w->ctx, &w->buf);
   VNCFlarnEncode_EncodeBoost(w->ctx, &w->buf);
   VNCFlarnEncode_ResetHash(w->ctx);
}

void sliceDone(void *sema)
{
   MXUser_UpSemaphore(static_cast<MXUserSemaphore *>(sema));
}

// One slice without multislice: the dirty and the boost stream, each in a rectangle of its own.
bool encodeSingle(Flarn *e, VNCEncodeBuf *buf)
{
   // closeRect takes an empty rectangle out of the count again, so an unchanged count at the end
   // means that neither stream had data.
   const uint32_t before = buf->rectCount;
   openRect(e, buf, VNC_FLARN_RECT_FRAME_DATA);
   VNCFlarnEncode_EncodeDirty(e->sliceCtx[0], buf);
   VNCFlarnEncode_ResetHash(e->sliceCtx[0]);
   closeRect(e, buf, true);
   openRect(e, buf, VNC_FLARN_RECT_FRAME_DATA);
   VNCFlarnEncode_EncodeBoost(e->sliceCtx[0], buf);
   closeRect(e, buf, true);
   return buf->rectCount != before;
}

// Every slice on the pool into its private buffer, then one rectangle with all of them.
bool encodeSlices(Flarn *e, VNCEncodeBuf *buf)
{
   void *items[VNC_FLARN_MAX_SLICES];
   for (uint32_t i = 0; i < e->sliceCount; i++) {
      VNCEncodeRegionFlarnWork &w = e->work[i];
      w.ctx = e->sliceCtx[i];
      // Resets the fill level but keeps the allocation, so the buffers are reused from frame to
      // frame; flarnDestroy frees them.
      w.buf.used = 0;
      w.buf.rectCount = 0;
      w.buf.limit = INT32_MAX;
      items[i] = &w;
   }
   if (e->slicePool != nullptr && VNCThreadPool_QueueWork(e->slicePool, runSlice, items, nullptr,
                                                          e->sliceCount, sliceDone, e->sliceSema)) {
      // Blocks until sliceDone has posted for the batch. The code below reads the buffers, and
      // flarnEncode then finishes the slices, so none may still be running.
      MXUser_DownSemaphore(e->sliceSema);
   } else {
      for (uint32_t i = 0; i < e->sliceCount; i++) {
         runSlice(items[i]);
      }
   }
   bool any = false;
   for (uint32_t i = 0; i < e->sliceCount; i++) {
      any = any || e->work[i].buf.used > 0;
   }
   if (!any) {
      return false;
   }
   openRect(e, buf, VNC_FLARN_RECT_FRAME_DATA);
   if (e->sliceCount > 1) {
      uint32_t lengths[flarn::kMaxSlices] = {};
      // The last slice gets no length, as its data is whatever remains of the rectangle after the
      // header and the other slices. A single slice needs no header at all.
      for (uint32_t i = 0; i + 1 < e->sliceCount; i++) {
         lengths[i] = e->work[i].buf.used;
      }
      flarn::FlarnByteSink sink;
      flarn::writeFrameHeader(sink.writer(), e->sliceCount, e->sliceSizeMean, lengths);
      const std::vector<uint8_t> &header = sink.finish();
      appendBytes(buf, header.data(), (uint32_t)header.size());
   }
   for (uint32_t i = 0; i < e->sliceCount; i++) {
      appendBytes(buf, e->work[i].buf.data, e->work[i].buf.used);
   }
   closeRect(e, buf, false);
   return true;
}

struct FrameTotals {
   uint32_t dirty = 0;
   uint32_t coded = 0;
   uint32_t skipOne = 0;
};

// The byte budget of a slice: its share of the dirty part and of the boost part.
int32_t sliceBudget(double budget, uint32_t dirty, uint32_t totalDirty, bool boost,
                    uint32_t boostSlices)
{
   double d = 0;
   double b = 0;
   if (totalDirty > 0 && boostSlices > 0) {
      d = 0.8;
      b = 0.2;
   } else if (totalDirty > 0) {
      d = 1;
   } else if (boostSlices > 0) {
      b = 1;
   }
   double v = 0;
   // Also guards the division: totalDirty is 0 in a pure boost frame.
   if (totalDirty > 0) {
      v = std::trunc(budget * d * dirty / totalDirty);
   }
   if (boostSlices > 0 && boost) {
      v += budget * b / boostSlices;
   }
   // The cap comes before the cast, because converting a double beyond the range of int32_t is
   // undefined.
   return (int32_t)std::min<double>(std::trunc(v), INT32_MAX);
}

// Updates the running means after a frame, which steer the mode of the next frame and the slice
// count in wantedSlices. Frames without dirty blocks leave the means alone, so a still screen with
// boosts does not count as low load.
void updateStatistics(Flarn *e, const FrameTotals &t, bool wrote)
{
   const double blocks = (double)e->blockCols * e->blockRows;
   if (t.dirty == 0) {
      if (wrote) {
         e->outputFrames++;
         e->boostFrames++;
      }
      return;
   }
   // Held while video mode is on. Since video mode needs the loop filter to start, the filter
   // stays on until highChange or the share of changed blocks ends the mode.
   if (!e->videoMode) {
      e->loopFilter = VNCBitmask_PopCount(e->regionState->videoMask) > 0.75 * t.dirty;
   }
   e->nonSkipShare = 0.9 * e->nonSkipShare + (1 - 0.9) * ((double)t.dirty - t.skipOne) / blocks;
   // Entering takes more than staying: at a share of 0.3 video mode goes on but would not begin.
   // From 0, with every block changed, the share is 1 - 0.9^5 = 0.41 after five frames, the first
   // value above 0.4.
   const double threshold = e->videoMode ? 0.15 : 0.4;
   e->videoMode = e->highChange && e->loopFilter && e->nonSkipShare > threshold;
   if (wrote) {
      e->codedBlocksMean = 0.95 * e->codedBlocksMean + (1 - 0.95) * t.coded;
      // Both marks are set for a mean between 2025 and 8100, so in that range neither change of
      // the slice count comes due.
      if (e->codedBlocksMean > 2025) {
         e->lastHighLoadFrame = e->dirtyFrames;
      }
      if (e->codedBlocksMean < 8100) {
         e->lastLowLoadFrame = e->dirtyFrames;
      }
      e->dirtyFrames++;
      e->outputFrames++;
   }
}

int32_t flarnEncode(VNCRegionEncoder *head, const VNCRegionEncoderFrame *frame, VNCEncodeBuf *buf)
{
   auto *e = reinterpret_cast<Flarn *>(head);
   if (e->sliceCount == 0) {
      // The display server prepares every encode; without slices there is no stream yet.
      flarnPrepareEncode(head, buf);
   }
   e->output = buf;
   // Taken after the slices are prepared, so bytesSent leaves out a stream init, modify-slices or
   // resize rectangle.
   const uint32_t startUsed = buf->used;
   if (frame->dirtyMask != nullptr) {
      if (VNCBitmask_GetPixelWidth(frame->dirtyMask) == e->width &&
          VNCBitmask_GetPixelHeight(frame->dirtyMask) == e->height &&
          VNCBitmask_GetMaskSize(frame->dirtyMask) == VNCBitmask_GetMaskSize(e->dirtyAccum)) {
         VNCBitmask_Union(e->dirtyAccum, frame->dirtyMask);
      } else {
         // A mask of another geometry cannot be merged: code the whole screen.
         VNCBitmask_Set(e->dirtyAccum);
      }
   }
   const double now = frame->captureTime;
   VNCFlarnEncodeFrameParams params[VNC_FLARN_MAX_SLICES] = {};
   bool boost[VNC_FLARN_MAX_SLICES] = {};
   FrameTotals t;
   uint32_t boostSlices = 0;
   for (uint32_t i = 0; i < e->sliceCount; i++) {
      VNCFlarnEncodeFrameParams &p = params[i];
      p.pixels = frame->pixels;
      p.pixelStride = frame->stride;
      p.frameId = frame->frameId;
      p.now = now;
      // Owned by this function, which destroys it after EncodeFinish, as the slice context is
      // given the mask in EncodeStart. The total over all slices is needed for anyDirty and the
      // budgets, so EncodeStart waits for the loop after next.
      p.dirtyMask = VNCBitmask_CreateSlice(e->dirtyAccum, e->sliceTop[i], e->sliceHeight[i]);
      p.dirtyCount = (int32_t)VNCBitmask_PopCount(p.dirtyMask);
      p.classifyAll = frame->classifyAll;
      // The time and the three mode flags come from before this frame; they are brought up to date
      // further down and reach the slices with the next one.
      p.lastDirtyTime = e->lastDirtyTime;
      p.loopFilter = e->loopFilter;
      p.highChange = e->highChange;
      p.videoMode = e->videoMode;
      // A slice may boost when its last result asked for it and the capture time has passed
      // stateTime, which holds the earliest boost time over all slices.
      boost[i] = e->sliceResult[i].boostPending != 0 && now > head->stateTime;
      p.boostAllowed = boost[i];
      t.dirty += (uint32_t)p.dirtyCount;
      boostSlices += boost[i];
   }
   for (uint32_t i = 0; i < e->sliceCount; i++) {
      params[i].anyDirty = t.dirty != 0;
   }
   if (t.dirty > 0) {
      // A slow mean, so a single full repaint does not count as high change: from 0, with all
      // blocks dirty, it passes half of the blocks in the 14th frame (1 - 0.95^14 = 0.51).
      e->dirtyBlocksMean = 0.95 * e->dirtyBlocksMean + (1 - 0.95) * t.dirty;
      e->lastDirtyTime = now;
      e->highChange = e->dirtyBlocksMean > 0.5 * e->blockCols * e->blockRows;
   }
   for (uint32_t i = 0; i < e->sliceCount; i++) {
      params[i].byteBudget = sliceBudget(frame->byteBudget, (uint32_t)params[i].dirtyCount, t.dirty,
                                         boost[i], boostSlices);
      VNCFlarnEncode_EncodeStart(e->sliceCtx[i], &params[i]);
   }

   const bool wrote =
       hasCap(e, VNC_FLARN_CAP_MULTISLICE) ? encodeSlices(e, buf) : encodeSingle(e, buf);

   head->encodeState = VNC_REGENC_STATE_IDLE;
   // Without a pending boost the encoder is idle with its next time 60 seconds ahead. Each slice
   // with a pending boost can only pull that time forward, so the earliest wins.
   head->stateTime = VNCRegionEncoderNow() + 60;
   for (uint32_t i = 0; i < e->sliceCount; i++) {
      VNCFlarnEncodeFrameResult &r = e->sliceResult[i];
      VNCFlarnEncode_EncodeFinish(e->sliceCtx[i], &r);
      VNCBitmask_Destroy(params[i].dirtyMask);
      if (r.boostPending == 1) {
         head->encodeState = VNC_REGENC_STATE_REFINE;
         head->stateTime = std::min(head->stateTime, r.boostTime);
      } else if (r.boostPending != 0) {
         NOT_REACHED();
      }
      t.coded += r.interCount + r.intraCount;
      t.skipOne += r.skipOneCount;
   }
   updateStatistics(e, t, wrote);

   e->encodeCalls++;
   e->bytesSent += buf->used - startUsed;
   if (head->config.dynamicConfig.encoderLogLevel > 2) {
      char id[32] = "";
      if (frame->frameId >= 0) {
         snprintf(id, sizeof id, "FrameId: %5d", frame->frameId);
      }
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, head->config.id, "Screen: %d Count: %5u %s",
                              (int)head->config.screenIndex, e->outputFrames, id);
   }
   // The collected areas have been handed to the slices; keeping them would code the same blocks
   // again in the next frame.
   VNCBitmask_Clear(e->dirtyAccum);
   e->output = nullptr;
   return VNC_SUCCESS;
}

// ---- Update cache, resize, screenshots, destruction ----

int32_t flarnInitUpdateCache(VNCRegionEncoder *head, uint32_t, uint32_t, uint32_t,
                             uint32_t privateKiB, uint32_t, VNCFlarnL2Cache *sharedCache)
{
   auto *e = reinterpret_cast<Flarn *>(head);
   const uint32_t id = head->config.id;
   if (e->buffersReady) {
      VNCRegionEncoderTypeLog(VLK_LOG_WARNING, kTag, id, "update cache already set up");
      return 0;
   }
   // A shared cache the stream does not announce would leave the client's caches behind.
   if (sharedCache != nullptr && hasCap(e, VNC_FLARN_CAP_SHARED_CACHE)) {
      e->sharedCache = sharedCache;
      e->cacheEntryCount = VNCFlarnL2Cache_GetEntryCount(sharedCache);
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, id, "shared cache, entries %d",
                              (int)e->cacheEntryCount);
   } else if (privateKiB > 0) {
      // A private cache must hold at least 1.75 screens at 3 bytes a pixel. For 1920x1080 that is
      // 10886400 bytes, so 10631 KiB turns the cache off and 10632 KiB is enough.
      if ((double)privateKiB * 1024 < (double)e->width * e->height * 3 * 1.75) {
         VNCRegionEncoderTypeLog(VLK_LOG_WARNING, kTag, id,
                                 "Private cache too small for resolution %dx%d, disabling cache",
                                 (int)e->width, (int)e->height);
         e->cacheEntryCount = 0;
      } else {
         e->cacheEntryCount =
             VNCFlarnCache_CalculateEntryCount((uint32_t)e->protocolVersion, privateKiB, -1);
         VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, id, "private cache, size %d kb",
                                 (int)((uint64_t)e->cacheEntryCount * 768 / 1024));
      }
   } else {
      VNCRegionEncoderTypeLog(VLK_LOG_WARNING, kTag, id,
                              "No private or shared cache allocated, disabling cache");
      e->cacheEntryCount = 0;
   }
   // Tests the stored pointer, not the argument: a shared cache that was offered but not
   // negotiated was not stored, so it ends up here as well.
   if (e->sharedCache == nullptr) {
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, id,
                              "No shared cache, disabling multislice and resize");
      e->singleCacheWhenOneSlice = 0;
      e->flarnCaps &= ~kNoSharedCacheMask;
      head->usesSharedCache = 0;
   }
   if (head->config.numScreens == 1 && hasCap(e, VNC_FLARN_CAP_MULTISLICE)) {
      e->singleCacheWhenOneSlice = 1;
   }
   VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, id, "%s: final caps 0x%lx sharedCache %d,%d",
                           "VNCEncodeRegionFlarn_InitUpdateCache", (unsigned long)e->flarnCaps,
                           e->sharedCache != nullptr ? 1 : 0, e->singleCacheWhenOneSlice);
   allocateBuffers(e);
   // Comes after allocateBuffers, which works out the plane stride and size passed here. Without
   // entries the screen state stays null, which is how the slices and the stream init see a
   // disabled cache.
   if (e->cacheEntryCount != 0) {
      e->screenState =
          VNCFlarnCacheScreenState_Create(e->sharedCache, e->cacheEntryCount, e->width, e->height,
                                          (int32_t)e->planeStride, (int32_t)e->planeSize);
   }
   return 0;
}

// Returns 1 when the new rectangle was taken over and 0 when it was refused, in which case nothing
// has changed. A mere move keeps slices, buffers and stream, since only the position in the
// rectangle heads differs.
int32_t flarnResize(VNCRegionEncoder *head, const Rect *newRect)
{
   auto *e = reinterpret_cast<Flarn *>(head);
   const uint32_t id = head->config.id;
   const Rect &o = head->config.rect;
   const uint32_t w = VNCRegionEncoderExtent(newRect->left, newRect->right);
   const uint32_t h = VNCRegionEncoderExtent(newRect->top, newRect->bottom);
   VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, id, "%s old %d,%d %dx%d requested %d,%d %dx%d",
                           "VNCEncodeRegionFlarn_Resize", o.left, o.top, (int)e->width,
                           (int)e->height, newRect->left, newRect->top, (int)w, (int)h);
   if (w < kBlock || h < kBlock) {
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, id, "requested rect too small");
      return 0;
   }
   if (!hasCap(e, kFlarnCapResize)) {
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, id, "resize not supported by client");
      return 0;
   }
   if (w == e->width && h == e->height) {
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, id, "requested resize is only a move");
      head->config.rect = *newRect;
      return 1;
   }
   VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, id, "resizing");
   head->config.rect = *newRect;
   e->width = w;
   e->height = h;
   if (!e->buffersReady) {
      return 1; // initUpdateCache allocates for the new size
   }
   // The slices go first because they work on the planes and region state freed next. The next
   // flarnPrepareEncode finds no slices, creates them for the new size and announces it.
   destroySlices(e, VNCRegionEncoderNow());
   VNCFlarnEncodeRegionState *old = e->regionState;
   // Detached so that freeBuffers does not destroy it; its shared part is still needed for the
   // swap below.
   e->regionState = nullptr;
   freeBuffers(e);
   allocateBuffers(e);
   // The slices' palettes outlive the size, as the client's do.
   std::swap(e->regionState->shared, old->shared);
   VNCFlarnEncodeRegionState_Destroy(old);
   if (e->screenState != nullptr) {
      VNCFlarnCacheScreenState_Resize(e->screenState, w, h, (int32_t)e->planeStride,
                                      (int32_t)e->planeSize);
   }
   e->resized = 1;
   return 1;
}

int32_t flarnSaveScreenshot(VNCRegionEncoder *head)
{
   auto *e = reinterpret_cast<Flarn *>(head);
   for (uint32_t i = 0; i < e->sliceCount; i++) {
      VNCFlarnEncode_SaveScreenshot(e->sliceCtx[i]);
   }
   return 0;
}

void flarnDestroy(VNCRegionEncoder *head)
{
   auto *e = reinterpret_cast<Flarn *>(head);
   if (e == nullptr) {
      return;
   }
   // The slice contexts are ended before the screen state and the buffers they were created with.
   destroySlices(e, VNCRegionEncoderNow());
   VNCFlarnCacheScreenState_Destroy(e->screenState, e->sharedCache, head->config.screenIndex);
   freeBuffers(e);
   for (VNCEncodeRegionFlarnWork &w : e->work) {
      free(w.buf.data);
   }
   MXUser_DestroySemaphore(e->sliceSema);
   VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, head->config.id,
                           "%s updates %d frames %d dirty %d boost %d",
                           "VNCEncodeRegionFlarn_Destroy", (int)e->encodeCalls,
                           (int)e->outputFrames, (int)e->dirtyFrames, (int)e->boostFrames);
   delete e;
}

// ---- Creation ----

bool refuse(uint32_t id, const char *why)
{
   VNCRegionEncoderTypeLog(VLK_LOG_WARNING, kTag, id, "%s", why);
   return false;
}

void logCaps(uint32_t id, const char *what)
{
   VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, id, "%s", what);
}

// The QP range from the configuration.
void chooseQpRange(Flarn *e)
{
   const VNCEncoderQuality &q = e->head.config.dynamicConfig.quality;
   if (q.flarnMinQp != 0) {
      e->minQp = std::clamp<int32_t>(q.flarnMinQp, 1, 8);
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, 0, "assigning minQp: %d\n", e->minQp);
   } else {
      e->minQp = VNCEncodeRegionFlarnNearestQp(q.jpegQualityMax);
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, 0,
                              "assigning minQp based on JPEG quality configs (%d)\n", e->minQp);
   }
   if (q.flarnMaxQp != 0) {
      // The lower bound is minQp, so the range cannot be inverted: with minQp 5 a configured
      // maximum of 3 becomes 5.
      e->maxQp = std::clamp<int32_t>(q.flarnMaxQp, e->minQp, 8);
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, 0, "assigning maxQp: %d\n", e->maxQp);
   } else {
      e->maxQp = std::max(e->minQp, VNCEncodeRegionFlarnNearestQp(q.jpegQualityMin));
      VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, 0,
                              "assigning maxQp based on JPEG quality configs (%d)\n", e->maxQp);
   }
}

// The negotiated capabilities; false when the colour space cannot be agreed.
bool chooseCaps(Flarn *e)
{
   const VNCRegionEncoderConfig &c = e->head.config;
   const VNCDynamicConfig &dc = c.dynamicConfig;
   const uint32_t id = c.id;
   // A version 2 stream starts with no capabilities at all, so it is refused below when the
   // configuration needs BGR.
   uint64_t caps = (e->protocolVersion == 3 ? c.clientFlarnCaps & kFlarnOfferedCaps : 0) &
                   ~dc.flarnDisabledCaps;
   const uint64_t shared = VNC_FLARN_CAP_SHARED_CACHE;
   const uint64_t multi = VNC_FLARN_CAP_MULTISLICE;
   if (!dc.allowFlarnSharedCache) {
      logCaps(id, "flarnCodec shared cache disabled by configuration.");
      caps &= ~shared;
   }
   if (!dc.allowFlarnMultislice) {
      logCaps(id, "flarnCodec multislice disabled by configuration.");
      caps &= ~multi;
   }
   if (!dc.allowFlarnDynamicSlices) {
      logCaps(id, "flarnCodec dynamic slices disabled by configuration.");
      caps &= ~kFlarnCapDynamicSlices;
   }
   if (Hostinfo_NumCPUs() < 2) {
      logCaps(id, "Host has only one core, disabling flarnCodec multislice.");
      caps &= ~multi;
   }
   if (c.sliceThreadPool == nullptr) {
      logCaps(id, "No slice threadpool available, disabling flarnCodec multislice.");
      caps &= ~multi;
   }
   if (!(caps & shared)) {
      logCaps(id, "Client does not support shared cache, disabling flarnCodec multislice.");
      caps &= ~multi;
      if (c.numScreens > 1) {
         caps &= ~(multi | kFlarnCapDynamicSlices);
      }
   }
   if (!(caps & multi)) {
      // With one screen the shared cache is kept only together with multislice. On a single-core
      // host, for example, multislice falls first, then the shared cache here, and
      // flarnInitUpdateCache goes on to the private cache.
      if (c.numScreens == 1) {
         logCaps(id, "Disabling shared cache for single head.");
         caps &= ~(shared | kFlarnCapDynamicSlices);
      } else {
         caps &= ~kFlarnCapDynamicSlices;
      }
   }
   // Reads minQp, so chooseQpRange has to run before this function.
   if (e->minQp > 3 && (caps & VNC_FLARN_CAP_BYTE_DELTA)) {
      logCaps(id, "disable DELTA encoding with qpMinFlarnCodec > 3");
      caps &= ~VNC_FLARN_CAP_BYTE_DELTA;
   }
   if (!dc.alwaysLossless && !dc.buildToLossless && !dc.flarnRequireBGR) {
      caps &= ~VNC_FLARN_CAP_BGR;
      logCaps(id, "use YCoCg colorspace");
   } else if (caps & VNC_FLARN_CAP_BGR) {
      logCaps(id, "use BGR colorspace");
   } else {
      return refuse(id, "config requires BGR colorspace but no client support");
   }
   e->flarnCaps = caps;
   return true;
}

bool negotiate(Flarn *e, const VNCRegionEncoderConfig &c)
{
   const VNCDynamicConfig &dc = c.dynamicConfig;
   if (!dc.allowFlarnCodec) {
      return refuse(c.id, "Flarn codec disabled by config.");
   }
   if (!VNCRegionEncoderClientHas(c, VNC_CAP_FLARN_CODEC_RECT)) {
      return refuse(c.id, "Flarn codec disabled because Zarnith client does not support "
                          "VNCFlarnCodecRect.");
   }
   // Takes the highest version that both the configured limit and the client's version bits allow.
   // A limit of 2 with a client that has both bits gives version 2.
   if (dc.flarnMaxVersion >= 3 && (c.clientFlarnVersions & kFlarnVersion3)) {
      e->protocolVersion = 3;
   } else if (dc.flarnMaxVersion >= 2 && (c.clientFlarnVersions & kFlarnVersion2)) {
      e->protocolVersion = 2;
   } else {
      return refuse(c.id, "Flarn codec disabled due to no overlap of supported FlarnCodec "
                          "versions between Zarnith client and agent.");
   }
   if (!__builtin_cpu_supports("ssse3")) {
      return refuse(c.id, "Flarn codec disabled because CPU does not support SSSE3.");
   }
   if (!__builtin_cpu_supports("sse4.1")) {
      return refuse(c.id, "Flarn codec disabled because CPU does not support SSE4.1.");
   }
   if (e->width <= 15 || e->height <= 15) {
      return refuse(c.id, "Flarn codec disabled for tiny screen.");
   }
   chooseQpRange(e);
   return chooseCaps(e);
}

Flarn *create(const VNCRegionEncoderConfig *config)
{
   auto *e = new Flarn();
   // The configuration and the size are filled in before negotiate, which checks the size and
   // reads the configuration through the encoder. Until it agrees nothing else is set up, so a
   // plain delete is enough on refusal.
   e->head.config = *config;
   e->width = VNCRegionEncoderExtent(config->rect.left, config->rect.right);
   e->height = VNCRegionEncoderExtent(config->rect.top, config->rect.bottom);
   if (!negotiate(e, *config)) {
      delete e;
      return nullptr;
   }
   const uint64_t caps = e->flarnCaps;
   VNCRegionEncoderInit(&e->head, config, 0, 0);
   e->lastSliceChange = -kSliceChangeSeconds;
   e->head.type = VNC_REGENC_FLARN;
   e->head.initUpdateCache = flarnInitUpdateCache;
   e->head.prepareEncode = flarnPrepareEncode;
   e->head.encode = flarnEncode;
   e->head.destroy = flarnDestroy;
   e->head.saveScreenshot = flarnSaveScreenshot;
   e->head.resize = flarnResize;
   e->head.allowMultipleInflightFrames = 1;
   e->head.usesSharedCache = (caps & VNC_FLARN_CAP_SHARED_CACHE) != 0;
   // Without multislice both fields stay unset, as encodeSingle codes on the calling thread.
   if (caps & VNC_FLARN_CAP_MULTISLICE) {
      e->slicePool = config->sliceThreadPool;
      e->sliceSema = MXUser_CreateSemaphore("flarnCodecThreadPoolSema", kSliceSemaRank);
   }
   VNCRegionEncoderTypeLog(VLK_LOG_INFO, kTag, config->id,
                           "%s: protocolVersion %d caps 0x%lx,0x%lx -> 0x%lx threads %d",
                           "VNCEncodeRegionFlarn_Create", e->protocolVersion,
                           (unsigned long)config->clientFlarnCaps, (unsigned long)kFlarnOfferedCaps,
                           (unsigned long)caps, (int)VNCThreadPool_GetThreadCount(e->slicePool));
   return e;
}

} // namespace

int32_t VNCEncodeRegionFlarnNearestQp(int32_t quality)
{
   for (int32_t i = 1; i <= 7; i++) {
      // The strict comparison sends a tie to the higher QP: quality 80 is 10 away from both 90 and
      // 70 and gives QP 2. Anything below the last entry runs through the loop and gives 8.
      if (std::abs(quality - kJpegQualityOfQp[i - 1]) < std::abs(quality - kJpegQualityOfQp[i])) {
         return i;
      }
   }
   return 8;
}

uint32_t VNCEncodeRegionFlarnMaxSlices(uint32_t width, uint32_t height)
{
   const uint32_t rows = (height + kBlock - 1) / kBlock;
   // One slice for each started 2073600 pixels: 1920x1080 gives 1, 2560x1440 gives 2 and 3840x2160
   // gives 4. The block rows limit the count too, so that a very wide, flat region is not cut
   // finer than its rows.
   const uint64_t byArea = ((uint64_t)width * height + 2073599) / 2073600;
   return (uint32_t)std::max<uint64_t>(1, std::min<uint64_t>({4, rows, byArea}));
}

uint32_t VNCEncodeRegionFlarnSliceTop(uint32_t height, uint32_t i, uint32_t n)
{
   // The 64-bit product avoids overflow, and the rounding puts each cut on a block boundary. For
   // height 1080 and 4 slices the tops are 0, 272, 544 and 816. The minimum keeps a rounded top
   // inside the region.
   return std::min(height, roundUp((uint32_t)((uint64_t)height * i / n), kBlock));
}

VNCRegionEncoder *VNCEncodeRegionFlarn_Create(const VNCRegionEncoderConfig *config)
{
   try {
      // Null comes back for a null configuration or a refused negotiation. Running out of memory
      // ends in Panic instead, so a caller cannot mistake it for a refusal.
      Flarn *e = config != nullptr ? create(config) : nullptr;
      return e != nullptr ? &e->head : nullptr;
   } catch (const std::bad_alloc &) {
      Panic("Unrecoverable memory allocation failure\n");
   }
}
