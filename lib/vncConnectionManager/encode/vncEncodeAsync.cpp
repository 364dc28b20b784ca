// Asynchronous region encoding: the region-encoder set of one encoder (validation, creation with
// its retries, cache sizing, in-place resize, announcements), the frame's jobs on the
// "vncConnectionMgr" pool, their completion into one update, and the frame's return.

#include "vncEncodeAsync.h"
#include "vncEncodeInt.h"

#include "hostinfo.h"
#include "log.h"
#include "util.h"
#include "vlkAssert.h"
#include "vncBitmask.h"
#include "vncConnectionManagerInt.h"
#include "vncEncodeManager.h"
#include "vncError.h"
#include "vncFlarnCacheShared.h"
#include "vncThreadPool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kBlockSize = 16;
constexpr uint32_t kSyncSingleFrame = 8; /* a region encoder takes one frame at a time */
constexpr uint32_t kMaxBandwidth = 6553600;
constexpr uint32_t kAutoCacheArea = 4147200;
constexpr uint32_t kAutoCacheKB = 102400;
constexpr int32_t kEncodingFlarnCodec = 0x4b4c5683;
constexpr double kFarFuture = 4611686018427.0;
/* Client cache capability word. */
constexpr uint32_t kCacheMultiScreen = 0x100;
constexpr uint32_t kCacheShared = 0x200;
constexpr uint32_t kCacheFormatFlags = 0x400;
constexpr uint32_t kCacheFormatMask = 0xa3f;
/* Client Flarn codec capabilities (codec rect kinds). */
constexpr uint64_t kFlarnCodecShared = 0x2;
constexpr uint64_t kFlarnCodecFormat = 0x4;
/* Client 64-bit capability set: no frame time stamps. */
constexpr uint64_t kCaps64NoFrameStamps = 1ull << 4;

// Batches queued on the pool and not yet completed. A count, not a flag: a completion can queue
// the next batch (under the encoder lock) before it reports its own end, and a flag cleared then
// would tell a waiting destroy that nothing is in flight while that batch still runs.
struct InFlight {
   std::mutex m;
   std::condition_variable cv;
   uint32_t batches = 0;
};

InFlight &Flight(VNCEncodeAsyncState *s)
{
   return *static_cast<InFlight *>(s->inFlight);
}

void Trace(const char *name, uint32_t category, const char *arg, int64_t value)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   if (os != nullptr && os->TraceEvent != nullptr) {
      os->TraceEvent(name, 5, category, arg, value);
   }
}

uint32_t Extent(int32_t low, int32_t high)
{
   return std::max(1u, VNCEncodeSpan(low, high));
}

void Letter(VNCEncoder *encoder, const char *message)
{
   VNCEncodeSchedulerDebug(encoder, message, VNCEncodeNow());
}

/* Marks each region encoder whose rectangle equals an earlier one's as a clone. */
void MarkClones(VNCEncodeAsyncState *s)
{
   for (int32_t i = 0; i < s->count; i++) {
      s->clone[i] = false;
      for (int32_t j = 0; j < i && !s->clone[i]; j++) {
         s->clone[i] = Rect_IsEqual(VNCRegionEncoder_GetRect(s->regionEncoders[i]),
                                    VNCRegionEncoder_GetRect(s->regionEncoders[j]));
      }
   }
}

/* The screens that are no clone of another. */
int32_t DistinctScreens(const VNCEncodeAsyncState *s)
{
   int32_t n = 0;
   for (int32_t i = 0; i < s->count; i++) {
      n += s->clone[i] ? 0 : 1;
   }
   return n;
}

void DestroyRegionEncoders(VNCEncodeAsyncState *s)
{
   for (int32_t i = 0; i < s->count; i++) {
      free(s->jobs[i].out.data);
      s->jobs[i] = {};
      VNCBitmask_Destroy(s->dirty[i]);
      s->dirty[i] = nullptr;
      VNCRegionEncoder_Destroy(s->regionEncoders[i]);
      s->regionEncoders[i] = nullptr;
      s->clone[i] = false;
   }
   s->count = 0;
}

void RequestCaptureType(VNCEncoder *encoder)
{
   VNCEncodeAsyncState *s = encoder->async;
   encoder->reqState = kVNCReqCaptureTypeRequested;
   encoder->reqSeq++;
   Letter(encoder, "R - request capture type");
   VNCEncodeEventRequestCaptureType(encoder->cnx, encoder->reqSeq,
                                    static_cast<int32_t>(s->captureType), s->captureValues);
}

/* Reads the capture needs of every region encoder; false when they differ. */
bool ReadCaptureTypes(VNCEncodeAsyncState *s)
{
   for (int32_t i = 0; i < s->count; i++) {
      uint32_t type = 0;
      uint32_t value = 0;
      VNCRegionEncoder_GetFrameCaptureType(s->regionEncoders[i], &type, &value);
      if (i > 0 && type != s->captureType) {
         return false;
      }
      s->captureType = type;
      s->captureValues[i] = value;
   }
   return true;
}

/* The total area, slot count and size in KB of the update cache, or false for none. */
bool CalculateCacheSize(VNCEncoder *encoder, uint64_t *total, uint32_t *slots, uint32_t *kb)
{
   VNCEncodeAsyncState *s = encoder->async;
   if (s->count == 0) {
      return false;
   }
   if (s->count >= 2 && (encoder->cacheCaps & kCacheMultiScreen) == 0) {
      for (int32_t i = 0; i < s->count; i++) {
         if (VNCRegionEncoder_NeedsDeflateCMFHeaders(s->regionEncoders[i])) {
            VNCEncodeLog(encoder,
                         "Older client detected, disabling update cache for adaptive+multimon.\n");
            return false;
         }
      }
   }
   uint64_t area = 0;
   bool users = false;
   for (int32_t i = 0; i < s->count; i++) {
      VNCRegionEncoder *re = s->regionEncoders[i];
      if (s->clone[i] || !VNCRegionEncoder_UsesUpdateCache(re)) {
         continue;
      }
      const Rect *r = VNCRegionEncoder_GetRect(re);
      uint32_t a = Rect_Area(r);
      if (a == 0xffffffffu) {
         VNCEncodeLog(encoder,
                      "Region encoder %d screen too large (%d x %d), disabling update cache.\n", i,
                      r->right - r->left, r->bottom - r->top);
         return false;
      }
      area += a;
      users = true;
   }
   if (!users || area == 0) {
      return false;
   }
   *total = area;
   *slots = std::min<uint32_t>(encoder->updateCacheEntries, encoder->cacheEntries);
   uint32_t size = encoder->cacheSizeKB;
   if (encoder->dyn.updateCacheSizeKB >= 0) {
      size = std::min<uint32_t>(size, static_cast<uint32_t>(encoder->dyn.updateCacheSizeKB));
   } else if (area > kAutoCacheArea) {
      float scaled = static_cast<float>(area) * kAutoCacheKB / kAutoCacheArea;
      size = std::min<uint32_t>(size, static_cast<uint32_t>(scaled));
   } else {
      size = std::min<uint32_t>(size, kAutoCacheKB);
   }
   uint32_t minPages = 0;
   uint32_t totalPages = 0;
   uint32_t freePages = 0;
   if (Hostinfo_GetMemoryInfoInPages(&minPages, &totalPages, &freePages) && totalPages > 0) {
      uint32_t half = (freePages * 2u) / 2048u * 2048u;
      if (size > half) {
         VNCEncodeLog(encoder,
                      "Requested cache size of %uKB is more than half of current available RAM. "
                      "Limiting to %uKB.\n",
                      size, half);
         size = half;
      }
      double used =
          static_cast<double>(totalPages - std::min(freePages, totalPages)) / totalPages * 100.0;
      if (used > encoder->dyn.cacheMemoryThreshold) {
         size = static_cast<uint32_t>(
             size * (encoder->dyn.cacheMemoryFactor / 100.0 + (1.0 - used / 100.0)));
      }
   } else {
      VNCEncodeLog(encoder, "Unable to retrieve host memory.\n");
   }
   *kb = size;
   return *slots != 0 && size != 0;
}

void NoCaches(VNCEncodeAsyncState *s)
{
   for (int32_t i = 0; i < s->count; i++) {
      VNCRegionEncoder_InitUpdateCache(s->regionEncoders[i], 0, 0, 0, 0, 0, nullptr);
   }
   s->cacheSlots = 0;
   s->cacheKB = 0;
}

/* The shared block cache for the region encoders that use it, within kb of the update cache. */
void SizeSharedCache(VNCEncoder *encoder, uint64_t total, uint32_t kb)
{
   VNCEncodeAsyncState *s = encoder->async;
   uint64_t sharedKB = 0;
   uint64_t sharedArea = 0;
   for (int32_t i = 0; i < s->count; i++) {
      if (!s->clone[i] && VNCRegionEncoder_UsesSharedCache(s->regionEncoders[i])) {
         uint64_t a = Rect_Area(VNCRegionEncoder_GetRect(s->regionEncoders[i]));
         sharedKB += kb * a / total;
         sharedArea += a;
      }
   }
   if (sharedArea > 0 &&
       3.0 * static_cast<double>(sharedArea) * 1.75 > static_cast<double>(sharedKB) * 1024.0) {
      VNCEncodeLog(encoder,
                   "sharedCacheKB %lu too small for topology, disabling the shared cache\n",
                   static_cast<unsigned long>(sharedKB));
      sharedKB = 0;
   }
   uint32_t word = encoder->cacheCaps;
   bool changed = false;
   if ((word & kCacheShared) == 0) {
      changed = s->sharedCache != nullptr;
      VNCFlarnL2Cache_Destroy(s->sharedCache);
      s->sharedCache = nullptr;
   } else {
      uint32_t flags = (word & kCacheFormatFlags) != 0 ? (word & kCacheFormatMask) : 0;
      if (s->sharedCache != nullptr && (sharedKB == 0 || flags != s->sharedCacheFlags)) {
         VNCFlarnL2Cache_Destroy(s->sharedCache);
         s->sharedCache = nullptr;
         changed = true;
      } else if (s->sharedCache != nullptr) {
         changed = VNCFlarnL2Cache_Resize(s->sharedCache, sharedKB * 1024);
      }
      if (s->sharedCache == nullptr && sharedKB != 0) {
         s->sharedCache = VNCFlarnL2Cache_Create(sharedKB * 1024, flags, false);
         changed = true;
      }
      s->sharedCacheFlags = flags;
      if (s->sharedCache != nullptr) {
         VNCFlarnL2Cache_SetLogFlags(s->sharedCache, encoder->dyn.flarnCacheLogFlags[0],
                                     encoder->dyn.flarnCacheLogFlags[1]);
      }
   }
   s->sharedCacheChanged = s->sharedCacheChanged || changed;
}

void SetUpCaches(VNCEncoder *encoder)
{
   VNCEncodeAsyncState *s = encoder->async;
   uint64_t total = 0;
   uint32_t slots = 0;
   uint32_t kb = 0;
   if (!CalculateCacheSize(encoder, &total, &slots, &kb)) {
      NoCaches(s);
      return;
   }
   s->cacheFlags = encoder->cacheCaps;
   s->cacheSlots = slots;
   s->cacheKB = kb;
   SizeSharedCache(encoder, total, kb);
   uint32_t firstSlot = 0;
   for (int32_t i = 0; i < s->count; i++) {
      VNCRegionEncoder *re = s->regionEncoders[i];
      if (s->clone[i]) {
         VNCRegionEncoder_InitUpdateCache(re, 0, 0, 0, 0, 0, nullptr);
      } else if (VNCRegionEncoder_UsesSharedCache(re) && s->sharedCache != nullptr) {
         VNCRegionEncoder_InitUpdateCache(re, s->cacheFlags, slots, 0, 0, 0, s->sharedCache);
      } else if (VNCRegionEncoder_UsesUpdateCache(re)) {
         uint64_t a = Rect_Area(VNCRegionEncoder_GetRect(re));
         if (std::min<uint64_t>(slots * a, kb * a) < total) {
            VNCRegionEncoder_InitUpdateCache(re, 0, 0, 0, 0, 0, nullptr);
            continue;
         }
         auto ownSlots = static_cast<uint32_t>(slots * a / total);
         auto ownKB = static_cast<uint32_t>(kb * a / total);
         VNCRegionEncoder_InitUpdateCache(re, s->cacheFlags, slots, ownSlots, ownKB, firstSlot,
                                          nullptr);
         firstSlot += ownSlots;
      } else {
         VNCRegionEncoder_InitUpdateCache(re, 0, 0, 0, 0, 0, nullptr);
      }
   }
   s->updateCacheInitPending = true;
}

/* One creation attempt: 186, 229 (try again) or an error. */
int32_t Create(VNCEncoder *encoder)
{
   VNCEncodeAsyncState *s = encoder->async;
   s->freshRegionEncoders = true;
   s->count = std::min<int32_t>(encoder->screenCount, VNC_SERVEROS_MAX_SCREENS);
   if (encoder->dyn.boostFrames == 0) {
      Warning("VNCENCODE %d BOOST Frames Disabled\n", static_cast<int>(encoder->cnx));
   }
   s->clientCaps.encodingCaps = encoder->encodings;
   s->createdSliceCaps = encoder->unifiedSet7;
   encoder->synchronous &= ~kSyncSingleFrame;
   for (int32_t i = 0; i < s->count; i++) {
      const VNCServerOSScreen &r = encoder->screens[i];
      s->dirty[i] = VNCBitmask_Create(Extent(r.left, r.right), Extent(r.top, r.bottom), kBlockSize);
      VNCRegionEncoderConfig config;
      VNCEncodeAsyncBuildConfig(encoder, static_cast<uint32_t>(i), &config);
      s->regionEncoders[i] = VNCRegionEncoder_Create(&config);
      VERIFY(s->regionEncoders[i] != nullptr);
      if (!VNCRegionEncoder_AllowMultipleInflightFrames(s->regionEncoders[i])) {
         encoder->synchronous |= kSyncSingleFrame;
      }
      s->threads[i] = static_cast<int32_t>(VNCRegionEncoder_GetNumThreads(s->regionEncoders[i]));
      s->jobs[i] = {};
      s->jobs[i].state = s;
      s->jobs[i].regionEncoder = s->regionEncoders[i];
   }
   MarkClones(s);
   if (!ReadCaptureTypes(s)) {
      Log_Level(VLK_LOG_WARNING,
                "VNCENCODE %d Capture modes differ between region encoders, "
                "recreating.\n",
                static_cast<int>(encoder->cnx));
      DestroyRegionEncoders(s);
      return VNC_ERR_RETRY_OPERATION;
   }
   RequestCaptureType(encoder);
   SetUpCaches(encoder);
   return VNC_SUCCESS;
}

/* The in-place resize after a geometry change; false when the set must be made again. */
bool Resize(VNCEncoder *encoder)
{
   VNCEncodeAsyncState *s = encoder->async;
   auto fail = [encoder](const char *why) {
      Log_Level(VLK_LOG_INFO, "VNCENCODE %d %s\n", static_cast<int>(encoder->cnx), why);
      return false;
   };
   if (s->sharedCache == nullptr) {
      return fail("resize: no l2Cache, reverting to recreate");
   }
   if (s->count != encoder->screenCount) {
      return fail("resize: screen count changed, reverting to recreate");
   }
   uint64_t total = 0;
   uint32_t slots = 0;
   uint32_t kb = 0;
   if (!CalculateCacheSize(encoder, &total, &slots, &kb)) {
      return fail("resize: VNCEncodeAsyncCalculateCacheSize failed, reverting to recreate");
   }
   double current = static_cast<double>(VNCFlarnL2Cache_GetCacheSize(s->sharedCache)) / 1024.0;
   if (current < kb * 7.0 / 8.0 || current > kb * 9.0 / 8.0) {
      return fail("resize: substantial change in cache size, reverting to recreate");
   }
   double sharedArea = 0;
   for (int32_t i = 0; i < s->count; i++) {
      if (!s->clone[i] && VNCRegionEncoder_UsesSharedCache(s->regionEncoders[i])) {
         sharedArea += Rect_Area(VNCRegionEncoder_GetRect(s->regionEncoders[i]));
      }
   }
   if (3.0 * 1.75 * sharedArea >
       static_cast<double>(VNCFlarnL2Cache_GetCacheSize(s->sharedCache))) {
      return fail("resize: combined area too large for allocated shared cache");
   }
   for (int32_t i = 0; i < s->count; i++) {
      const VNCServerOSScreen &r = encoder->screens[i];
      Rect want = {r.left, r.top, r.right, r.bottom};
      if (Rect_IsEqual(VNCRegionEncoder_GetRect(s->regionEncoders[i]), &want)) {
         continue;
      }
      if (VNCRegionEncoder_Resize(s->regionEncoders[i], &want) == 0) {
         Log_Level(VLK_LOG_INFO, "VNCENCODE %d resize: failed for regenc %d\n",
                   static_cast<int>(encoder->cnx), i);
         return false;
      }
      VNCBitmask_Destroy(s->dirty[i]);
      s->dirty[i] = VNCBitmask_Create(Extent(r.left, r.right), Extent(r.top, r.bottom), kBlockSize);
      VNCBitmask_Set(s->dirty[i]);
   }
   MarkClones(s);
   if (!ReadCaptureTypes(s)) {
      Log_Level(VLK_LOG_WARNING,
                "VNCENCODE %d resize: capture modes differ between region "
                "encoders\n",
                static_cast<int>(encoder->cnx));
      return false;
   }
   RequestCaptureType(encoder);
   return true;
}

void BoostCallback(VNCEncoder *encoder, double, double)
{
   encoder->async->boostPending = false;
   VNCEncodeNoteStateChange(encoder, kVNCUpdateFbImageQuality);
}

void RemoveBoost(VNCEncoder *encoder)
{
   if (encoder->async->boostPending) {
      VNCEncodeRemoveDelayedCallback(encoder, BoostCallback);
      encoder->async->boostPending = false;
   }
}

/* The byte budget of a job with di of the frame's d dirty blocks. */
int32_t Budget(VNCEncoder *encoder, uint32_t screen, uint32_t di, uint32_t d)
{
   const VNCEncodeAsyncState *s = encoder->async;
   double fps = encoder->dyn.maxFPS <= 9 ? 10.0 : encoder->dyn.maxFPS;
   double share =
       d == 0 ? 1.0 / std::max(1, DistinctScreens(s)) : std::max(0.25, static_cast<double>(di) / d);
   double b = share * std::min<double>(encoder->effectiveBw, kMaxBandwidth);
   const VNCLeakyBucket &g = encoder->bucket;
   const VNCLeakyBucket &h = encoder->screenBuckets[screen];
   if (h.cap > 0) {
      b = std::min(b, h.cap);
   }
   bool any = false;
   double v = 0;
   if (g.window != 0 && g.cap > 0) {
      v = g.queued / g.cap / g.window;
      any = true;
   }
   if (h.window != 0 && h.cap > 0) {
      double hv = h.queued / h.cap / h.window;
      v = any ? std::max(v, hv) : hv;
      any = true;
   }
   double factor = 0.5;
   if (any) {
      double x = 0.75 + v;
      factor = x < -0.1 ? 1.1 : x > 0.5 ? 0.5 : 1 - x;
   }
   double budget = b * factor / fps;
   return static_cast<int32_t>(std::clamp(budget, 1024.0, 2147483647.0));
}

void RunJob(void *item)
{
   auto *job = static_cast<VNCEncodeAsyncJob *>(item);
   job->result = VNCRegionEncoder_Encode(job->regionEncoder, &job->frame, &job->out);
}

void AppendOutput(VNCEncodeBuf *main, const VNCEncodeBuf &out)
{
   if (out.used == 0) {
      return;
   }
   uint32_t rects = main->rectCount;
   memcpy(VNCEncodeBufExpand(main, out.used), out.data, out.used);
   main->rectCount = rects + out.rectCount;
}

void AddEncodeTime(VNCEncodeTimeRing &ring, int32_t ms)
{
   ring.ms[ring.next] = ms;
   ring.next = (ring.next + 1) % kVNCEncodeTimeHistory;
   if (ring.next == ring.start) {
      ring.start = (ring.start + 1) % kVNCEncodeTimeHistory;
   }
}

/* The end of a frame: its output becomes the update, the frame goes back, errors are handled. */
void Complete(VNCEncoder *encoder)
{
   VNCEncodeAsyncState *s = encoder->async;
   double now = VNCEncodeNow();
   double boostTime = now + kFarFuture;
   bool boost = false;
   bool frameNumbers = (encoder->clientCaps >> 27 & 1) != 0;
   uint32_t rectsBefore = frameNumbers && (encoder->clientCaps64 & kCaps64NoFrameStamps) == 0
                              ? 0
                              : encoder->buf.rectCount;
   int32_t error = VNC_SUCCESS;
   for (int32_t i = 0; i < s->count; i++) {
      VNCEncodeAsyncJob &job = s->jobs[i];
      s->screenBytes[i] = 0;
      if (!job.queued) {
         continue;
      }
      job.queued = false;
      int32_t r = job.result;
      if (r == VNC_ERR_HW_ENCODE_FAILED) {
         s->hwFailure = true;
         VNCEncodeAsync_InvalidateRegionEncoders(encoder);
      }
      if (r != VNC_SUCCESS && r != VNC_ERR_RETRY && r != VNC_ERR_ASYNC_ENCODE_PENDING &&
          r != VNC_ERR_HW_ENCODE_FAILED) {
         error = r;
      } else {
         AppendOutput(&encoder->buf, job.out);
         s->screenBytes[i] = job.out.used;
         if (r == VNC_SUCCESS) {
            AddEncodeTime(s->encodeTimes[i],
                          static_cast<int32_t>((now - s->frameTimestamp) * 1000));
         }
      }
      free(job.out.data);
      job.out = {};
   }
   for (int32_t i = 0; i < s->count; i++) {
      uint32_t state = 0;
      double next = 0;
      if (!s->clone[i]) {
         VNCRegionEncoder_GetEncodeState(s->regionEncoders[i], &state, &next);
      }
      if (state == VNC_REGENC_STATE_REDO) {
         Letter(encoder, "g -- encode: redo encode");
         VNCEncodeNoteStateChange(encoder, kVNCUpdateFbImage);
      } else if (state == VNC_REGENC_STATE_REFINE && encoder->dyn.boostFrames != 0) {
         boost = true;
         boostTime = std::min(boostTime, next);
      }
      VNCBitmask_Clear(s->dirty[i]);
      VNCEncodeUpdatePerHeadQueueEstimate(encoder, static_cast<uint32_t>(i), s->screenBytes[i],
                                          now);
   }
   if (error == VNC_SUCCESS) {
      if (VNCEncodeHasCap(encoder, VNC_CAP_VLK_FRAME_STAMP) &&
          encoder->buf.rectCount > rectsBefore) {
         VNCEncodeFrameTimestampRect(&encoder->buf, s->frameTimestamp);
      }
      bool sent = encoder->buf.rectCount > 0;
      VNCEncodeWriteUpdate(encoder, &encoder->buf, &encoder->side, s->frameHadImage);
      if (sent && s->sharedCache != nullptr) {
         VNCFlarnL2Cache_Commit(s->sharedCache);
      }
   }
   Trace("VNCEncode.EncodeAsyncComplete", 0x10000, "Frame Count",
         static_cast<int64_t>(encoder->framesSent));
   if (boost) {
      double fps = encoder->dyn.maxFPS != 0 ? encoder->dyn.maxFPS : 30.0;
      double at = std::max({encoder->lastMapRequest + 0.1, encoder->nextPossibleTime,
                            encoder->frameTime + 1.0 / fps, boostTime + 0.001});
      RemoveBoost(encoder);
      VNCEncodeAddDelayedCallbackInt(encoder, BoostCallback, "VNCEncodeBoostCallback", at, 0);
      s->boostPending = true;
      s->boostTime = at;
   }
   s->jobsQueued = 0;
   VNCEncodeUnmapFrame(encoder);
   if (error != VNC_SUCCESS) {
      VNCEncodeHandleError(encoder, error);
   }
}

void PoolDone(void *data)
{
   auto *encoder = static_cast<VNCEncoder *>(data);
   VNCEncodeAsyncState *s = encoder->async;
   VNCLock_Acquire(encoder->lock, "VNCEncodeAsyncEncodeComplete");
   Complete(encoder);
   VNCLock_Release(encoder->lock);
   InFlight &f = Flight(s);
   std::lock_guard<std::mutex> guard(f.m);
   f.batches--;
   f.cv.notify_all();
}

void PollDone(VNCEncoder *encoder, double, double)
{
   Complete(encoder);
}

void PutCodecRect(VNCEncoder *encoder, uint8_t kind, const uint8_t *payload, uint32_t len)
{
   const VNCServerOSScreen &r = encoder->screens[0];
   uint8_t *p = VNCEncodeBufExpand(&encoder->buf, 20 + len);
   VNCEncodePut16(p, static_cast<uint32_t>(r.left));
   VNCEncodePut16(p + 2, static_cast<uint32_t>(r.top));
   VNCEncodePut16(p + 4, VNCEncodeSpan(r.left, r.right));
   VNCEncodePut16(p + 6, VNCEncodeSpan(r.top, r.bottom));
   VNCEncodePut32(p + 8, static_cast<uint32_t>(kEncodingFlarnCodec));
   p[12] = 0;
   p[13] = kind;
   VNCEncodePut16(p + 14, 0);
   VNCEncodePut32(p + 16, len);
   if (len > 0) {
      memcpy(p + 20, payload, len);
   }
}

} // namespace

void VNCEncodeAsync_Init(VNCEncoder *encoder)
{
   auto *s = static_cast<VNCEncodeAsyncState *>(UtilSafeCalloc0(1, sizeof(VNCEncodeAsyncState)));
   s->encoder = encoder;
   s->inFlight = new InFlight();
   encoder->async = s;
}

void VNCEncodeAsync_WaitIdle(VNCEncoder *encoder)
{
   if (encoder->async == nullptr) {
      return;
   }
   InFlight &f = Flight(encoder->async);
   std::unique_lock<std::mutex> lock(f.m);
   f.cv.wait(lock, [&f] { return f.batches == 0; });
}

void VNCEncodeAsync_Exit(VNCEncoder *encoder)
{
   VNCEncodeAsyncState *s = encoder->async;
   if (s == nullptr) {
      return;
   }
   RemoveBoost(encoder);
   DestroyRegionEncoders(s);
   VNCFlarnL2Cache_Destroy(s->sharedCache);
   delete &Flight(s);
   free(s);
   encoder->async = nullptr;
}

int32_t VNCEncodeAsync_ValidateRegionEncoders(VNCEncoder *encoder)
{
   VNCEncodeAsyncState *s = encoder->async;
   if (s->jobsQueued > 0) {
      return s->count;
   }
   if (s->count > 0 && s->createdSliceCaps != encoder->unifiedSet7) {
      s->invalid = true; /* the client's codec capabilities came after the set was made */
   }
   if (s->resizeRequested && !s->invalid && !Resize(encoder)) {
      s->invalid = true;
   }
   if (s->invalid) {
      s->destroyed = true;
      DestroyRegionEncoders(s);
      s->invalid = false;
      s->resizeRequested = false;
   } else {
      s->destroyed = false;
      s->resizeRequested = false;
      if (s->count != 0) {
         return s->count;
      }
   }
   if (encoder->screenCount == 0) {
      return 0;
   }
   int32_t result = Create(encoder);
   if (result == VNC_ERR_RETRY_OPERATION) {
      result = Create(encoder);
   }
   if (result == VNC_ERR_RETRY_OPERATION) {
      s->hwFailure = true;
      result = Create(encoder);
      if (result == VNC_ERR_RETRY_OPERATION) {
         result = VNC_ERR_INTERNAL;
      }
   }
   if (result != VNC_SUCCESS) {
      VNCEncodeHandleError(encoder, result);
      return 0;
   }
   return s->count;
}

void VNCEncodeAsync_InvalidateRegionEncoders(VNCEncoder *encoder)
{
   Letter(encoder, "I - invalidate regencs");
   encoder->async->invalid = true;
   VNCEncodeDeferredStateChange(encoder, 0x1000);
}

void VNCEncodeAsync_ResizeResubscribeRegionEncoders(VNCEncoder *encoder)
{
   Letter(encoder, "Z - resize regencs");
   encoder->async->resizeRequested = true;
   VNCEncodeDeferredStateChange(encoder, 0x1000);
}

bool VNCEncodeAsync_RegionEncodersInvalid(VNCEncoder *encoder)
{
   const VNCEncodeAsyncState *s = encoder->async;
   return s->invalid || s->resizeRequested || s->count == 0;
}

bool VNCEncodeAsync_RegionEncodersWereDestroyed(VNCEncoder *encoder)
{
   return encoder->async->destroyed;
}

VNCRegionEncoder **VNCEncodeAsync_GetRegionEncoders(VNCEncoder *encoder)
{
   return encoder->async->regionEncoders;
}

int32_t VNCEncodeAsync_GetNumRegionEncoders(VNCEncoder *encoder)
{
   return encoder->async->count;
}

uint32_t VNCEncodeAsync_GetRegionEncoderType(VNCEncoder *encoder)
{
   const VNCEncodeAsyncState *s = encoder->async;
   return s->count > 0 ? VNCRegionEncoder_GetType(s->regionEncoders[0]) : 0;
}

void VNCEncodeAsync_PrepareRegionEncoders(VNCEncoder *encoder)
{
   VNCEncodeAsyncState *s = encoder->async;
   if (!s->cmfHeadersSent) {
      for (int32_t i = 0; i < s->count; i++) {
         if (VNCRegionEncoder_NeedsDeflateCMFHeaders(s->regionEncoders[i])) {
            VNCRegionEncoder_SendCMFHeaders(s->regionEncoders[i], &encoder->buf);
         }
      }
      s->cmfHeadersSent = s->count > 0;
   }
   if (s->updateCacheInitPending) {
      VNCUpdateCacheInitRecord init = {};
      init.flags = s->cacheFlags;
      init.slotCount = static_cast<uint16_t>(s->cacheSlots);
      init.sizeKiB = s->cacheKB;
      Rect all = {0, 0, static_cast<int32_t>(encoder->width),
                  static_cast<int32_t>(encoder->height)};
      VNCEncodeUpdateCacheInitRect(&encoder->buf, &all, &init);
      s->updateCacheInitPending = false;
   }
   if (VNCEncodeHasCap(encoder, VNC_CAP_FLARN_CODEC_RECT) && encoder->screenCount > 0) {
      const uint64_t codec = encoder->unifiedSet7;
      if ((codec & kFlarnCodecShared) == 0) {
         if (s->freshRegionEncoders) {
            PutCodecRect(encoder, 2, nullptr, 0);
         }
      } else {
         if (s->freshRegionEncoders) {
            PutCodecRect(encoder, 5, nullptr, 0);
         }
         if (s->sharedCacheChanged) {
            uint8_t payload[12];
            uint32_t entries =
                s->sharedCache != nullptr ? VNCFlarnL2Cache_GetEntryCount(s->sharedCache) : 0;
            VNCEncodePut32(payload, entries);
            if ((codec & kFlarnCodecFormat) != 0) {
               VNCEncodePut64(payload + 4, s->sharedCacheFlags);
               PutCodecRect(encoder, 7, payload, 12);
            } else {
               PutCodecRect(encoder, 6, payload, 4);
            }
         }
      }
      s->freshRegionEncoders = false;
      s->sharedCacheChanged = false;
   }
   for (int32_t i = 0; i < s->count; i++) {
      VNCRegionEncoder_PrepareEncode(s->regionEncoders[i], &encoder->buf);
   }
}

int32_t VNCEncodeAsync_Encode(VNCEncoder *encoder)
{
   VNCEncodeAsyncState *s = encoder->async;
   if (s->count == 0 ||
       (encoder->updateFlags & (kVNCUpdateFbImage | kVNCUpdateFbImageQuality)) == 0 ||
       encoder->frame == nullptr) {
      return 0;
   }
   s->frameHadImage = (encoder->updateFlags & kVNCUpdateFbImage) != 0;
   encoder->updateFlags &= ~(kVNCUpdateFbImage | kVNCUpdateFbImageQuality);
   RemoveBoost(encoder);
   uint32_t d = 0;
   uint32_t blocks[VNC_SERVEROS_MAX_SCREENS] = {};
   for (int32_t i = 0; i < s->count; i++) {
      blocks[i] = s->clone[i] ? 0 : VNCBitmask_PopCount(s->dirty[i]);
      d += blocks[i];
   }
   double frameTime = encoder->frameTime;
   void *items[VNC_SERVEROS_MAX_SCREENS];
   int32_t threads[VNC_SERVEROS_MAX_SCREENS];
   uint32_t n = 0;
   for (int32_t i = 0; i < s->count; i++) {
      if (s->clone[i]) {
         continue;
      }
      uint32_t state = 0;
      double next = 0;
      VNCRegionEncoder_GetEncodeState(s->regionEncoders[i], &state, &next);
      VERIFY(state <= VNC_REGENC_STATE_REFINE);
      bool wanted = state == VNC_REGENC_STATE_REDO ||
                    (state == VNC_REGENC_STATE_REFINE && (blocks[i] > 0 || frameTime > next)) ||
                    (state == VNC_REGENC_STATE_IDLE && blocks[i] > 0);
      const Rect *r = VNCRegionEncoder_GetRect(s->regionEncoders[i]);
      const VNCServerOSMappedScreen &m = encoder->frame[i];
      /* A layout change between capture and encode: the pixels may not cover the screen. */
      bool covered =
          static_cast<uint32_t>(i) < encoder->frameScreenCount && m.pixels != nullptr &&
          encoder->frameWidth[i] >= static_cast<int32_t>(VNCEncodeSpan(r->left, r->right)) &&
          encoder->frameHeight[i] >= static_cast<int32_t>(VNCEncodeSpan(r->top, r->bottom));
      if (!wanted || !covered) {
         continue;
      }
      VNCEncodeAsyncJob &job = s->jobs[i];
      job.out = {nullptr, 0, 0, 0, 0x7fffffff};
      job.result = VNC_SUCCESS;
      job.queued = true;
      VNCRegionEncoderFrame &f = job.frame;
      f = {};
      f.pixels = static_cast<uint8_t *>(m.pixels);
      f.stride = static_cast<int32_t>(m.strideOrTarget);
      f.frameId = m.last;
      f.dirtyMask = s->dirty[i];
      f.classifyAll = 0;
      f.bandwidth = encoder->effectiveBw;
      f.captureTime = s->frameTimestamp;
      f.byteBudget = static_cast<uint32_t>(Budget(encoder, static_cast<uint32_t>(i), blocks[i], d));
      f.glContext = static_cast<VNCServerLinuxGLCtx *>(m.glContext);
      f.previous = static_cast<const uint8_t *>(m.previous);
      f.sequence = m.sequence;
      items[n] = &job;
      threads[n] = s->threads[i];
      n++;
   }
   s->jobsQueued = n;
   Trace("VNCEncode.AsyncEncode", 0x10000, "Frame Count",
         static_cast<int64_t>(encoder->framesSent));
   VNCThreadPool *pool = VNCConnectionManagerGetThreadPool();
   if (n > 0 && pool != nullptr) {
      InFlight &f = Flight(s);
      {
         std::lock_guard<std::mutex> guard(f.m);
         f.batches++;
      }
      VERIFY(VNCThreadPool_QueueWork(pool, RunJob, items, threads, n, PoolDone, encoder));
      return 1;
   }
   /* Without a pool the jobs run here; the completion still comes from the poll loop. */
   for (uint32_t i = 0; i < n; i++) {
      RunJob(items[i]);
   }
   VNCEncodeAddDelayedCallbackInt(encoder, PollDone, "VNCEncodeAsyncEncodeComplete", VNCEncodeNow(),
                                  0);
   return 1;
}

void VNCEncodeAsync_SaveScreenshot(VNCEncoder *encoder)
{
   VNCEncodeAsyncState *s = encoder->async;
   for (int32_t i = 0; i < s->count; i++) {
      VNCRegionEncoder_SaveScreenshot(s->regionEncoders[i]);
   }
}

int32_t VNCEncodeAsync_AnswerCaptureTypeNow(VNCEncoder *encoder, uint32_t *perScreenValues)
{
   VNCEncodeAsyncState *s = encoder->async;
   double now = VNCEncodeNow();
   if (encoder->reqState != kVNCReqCaptureTypeRequested ||
       (s->destroyed && now - s->lastSyncAnswer < 0.25)) {
      return -1;
   }
   VNCEncodeLog(encoder, "%s: synchronous capture type request\n", "VNCEncode_ServerSetTopology");
   if (perScreenValues != nullptr) {
      memcpy(perScreenValues, s->captureValues, sizeof s->captureValues);
   }
   encoder->reqState = kVNCReqCaptureTypeRunning;
   encoder->reqSeq++;
   s->lastSyncAnswer = now;
   return static_cast<int32_t>(s->captureType);
}

uint32_t VNCEncodeAsync_TakeEncodeTimes(VNCEncoder *encoder, uint32_t screen, int32_t *out,
                                        uint32_t n)
{
   VNCEncodeTimeRing &ring = encoder->async->encodeTimes[screen % VNC_SERVEROS_MAX_SCREENS];
   uint32_t k = 0;
   for (uint32_t i = ring.start; i != ring.next && k < n; i = (i + 1) % kVNCEncodeTimeHistory) {
      out[k++] = ring.ms[i];
   }
   ring.start = ring.next;
   return k;
}

// ---- The encoder's entry points for frames and capture types ----

void VNCEncodeUnmapFrame(VNCEncoder *encoder)
{
   encoder->frame = nullptr;
   encoder->frameDirty = nullptr;
   encoder->reqSeq++;
   encoder->reqState = kVNCReqIdle;
   encoder->async->lastUnmapTime = VNCEncodeNow();
   Trace("VNCEncode.UnmapFrame", 0x10000, "Frame Count", static_cast<int64_t>(encoder->framesSent));
   Letter(encoder, "] - unmap requested");
   VNCEncodeEventUnmapFrame(encoder->cnx);
   if ((encoder->updateFlags & ~kVNCUpdateScheduled) != 0) {
      VNCEncodeNoteStateChange(encoder, 0);
   }
}

void VNCEncode_EncodeMappedScreens(VNCEncoder *encoder, const VNCServerOSMappedScreen *screens,
                                   VNCBitmask **dirty)
{
   VNCLock_Acquire(encoder->lock, __func__);
   VNCEncodeAsyncState *s = encoder->async;
   if (screens == nullptr) {
      VNCEncodeLog(encoder, "%s: map request denied\n", __func__);
      encoder->reqSeq++;
      encoder->reqState = kVNCReqIdle;
      Letter(encoder, "} - map failed");
      VNCEncodeDeferredStateChange(encoder, 0);
      VNCLock_Release(encoder->lock);
      return;
   }
   s->inMap = true;
   if (VNCEncodeAsync_RegionEncodersInvalid(encoder) || encoder->error) {
      VNCEncodeLog(encoder, "%s: region encoders have been invalidated\n", __func__);
      encoder->reqSeq++;
      encoder->reqState = kVNCReqAsyncEncode;
      Letter(encoder, "r - mapped frames but regencs invalid");
      VNCEncodeUnmapFrame(encoder);
      s->inMap = false;
      VNCLock_Release(encoder->lock);
      return;
   }
   encoder->reqSeq++;
   encoder->reqState = kVNCReqAsyncEncode;
   Letter(encoder, "_ - encode mapped frames");
   encoder->frame = screens;
   encoder->frameDirty = dirty;
   // Called under the manager lock: its topology is the geometry the screens were captured in.
   const VNCConnectionManager *m = VNCConnectionManagerGet();
   encoder->frameScreenCount = std::min<uint32_t>(m->topologyCount, VNC_SERVEROS_MAX_SCREENS);
   for (uint32_t i = 0; i < encoder->frameScreenCount; i++) {
      const VNCServerOSScreen &t = m->topology[i];
      encoder->frameWidth[i] = static_cast<int32_t>(VNCEncodeSpan(t.left, t.right));
      encoder->frameHeight[i] = static_cast<int32_t>(VNCEncodeSpan(t.top, t.bottom));
   }
   double latest = 0;
   for (int32_t i = 0; i < s->count; i++) {
      if (static_cast<uint32_t>(i) < encoder->frameScreenCount) {
         latest = std::max(latest, screens[i].timestamp);
      }
      if (dirty != nullptr && dirty[i] != nullptr &&
          VNCBitmask_GetMaskSize(dirty[i]) == VNCBitmask_GetMaskSize(s->dirty[i])) {
         VNCBitmask_Union(s->dirty[i], dirty[i]);
      }
   }
   double now = VNCEncodeNow();
   encoder->frameTime = now;
   double candidate = now;
   if (latest > s->latestCaptureTime) {
      s->latestCaptureTime = latest;
      candidate = latest;
   }
   s->frameTimestamp = std::max(s->frameTimestamp, candidate);
   VNCEncodePump(encoder);
   s->inMap = false;
   VNCLock_Release(encoder->lock);
}

void VNCEncode_SetCaptureType(VNCEncoder *encoder, int32_t captureType, bool valid, bool *mapNow)
{
   VNCLock_Acquire(encoder->lock, __func__);
   VNCEncodeAsyncState *s = encoder->async;
   bool heldMap = encoder->reqState == kVNCReqMapRequested;
   encoder->reqSeq++;
   encoder->reqState = kVNCReqIdle;
   s->captureValid = valid;
   encoder->captureType = captureType;
   if (valid && captureType != -1) {
      Letter(encoder, "C - notify capture state");
      for (int32_t i = 0; i < s->count; i++) {
         VNCBitmask_Set(s->dirty[i]);
      }
      VNCEncodeNoteFramebufferChangedInt(encoder, 0xffffffffu);
   } else {
      Letter(encoder, "X - capture type request failed");
      VNCEncodeAsync_ResizeResubscribeRegionEncoders(encoder);
   }
   VNCEncodeCalculateBandwidthCap(encoder);
   if (mapNow != nullptr) {
      *mapNow = heldMap;
      if (heldMap) {
         encoder->reqState = kVNCReqMapRunning;
         encoder->reqSeq++;
      }
   }
   VNCLock_Release(encoder->lock);
}

void VNCEncode_InvalidateCaptureState(VNCEncoder *encoder, bool invalidate)
{
   VNCLock_Acquire(encoder->lock, __func__);
   Letter(encoder, "Y - asynchronous capture state invalidation");
   encoder->async->captureValid = false;
   encoder->captureType = -1;
   if (invalidate) {
      VNCEncodeAsync_InvalidateRegionEncoders(encoder);
   } else {
      VNCEncodeAsync_ResizeResubscribeRegionEncoders(encoder);
   }
   VNCLock_Release(encoder->lock);
}
