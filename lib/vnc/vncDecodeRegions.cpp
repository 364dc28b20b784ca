// The client side of the Flarn codec regions: one decoding context per region (up to 16), made
// by stream init, fed frame data, re-sliced, resized, reset and closed by the server; data is
// decoded at once, on the "decodeRegionsPool" pool at the end of the update, or by the owner. The
// shared second-level block cache is kept in step with the server's and charged to the decoder's
// memory budget.

#include "vncDecodeInt.h"

#include "flarnDecode.h"
#include "hostinfo.h"
#include "log.h"
#include "userlock.h"
#include "util.h"
#include "vncBitmask.h"
#include "vncFlarnCacheShared.h"
#include "vncThreadPool.h"

#include <cstdlib>

namespace {

constexpr uint32_t kMaxRegions = 16;
constexpr uint32_t kHeader = 20;
constexpr uint64_t kEntryBytes = 768;
constexpr MX_Rank kSemaphoreRank = 0x3000;

enum : uint16_t {
   kData = 0,
   kInit = 1,
   kClose = 2,
   kModifySlices = 3,
   kResize = 4,
   kReset = 5,
   kCacheResize = 6,
   kCacheSetup = 7,
};

struct Work {
   uint8_t *pixels;
   int32_t pitch;
   uint8_t *payload;
   uint32_t length;
};

} // namespace

struct VNCDecodeRegion {
   FlarnDecodeRegion *context;
   uint32_t width;
   uint32_t height;
   uint32_t entry;   // the layout entry it decodes into
   VNCBitmask *mask; // the blocks the codec changed; when the decoder decodes itself
   Work *work;       // queued payloads (asynchronous decoding)
   uint32_t workCount;
   uint32_t workCapacity;
   int32_t status; // the first failure of the queued payloads
};

struct VNCDecodeRegions {
   VNCDecodeRegion regions[kMaxRegions];
   VNCFlarnL2Cache *l2Cache;
   uint64_t l2Caps;
   uint64_t l2Charged; // bytes of the shared cache taken from the budget here
   VNCThreadPool *regionPool;
   MXUserSemaphore *waitRegionsSema;
   VNCThreadPool *slicePool;
};

namespace {

VNCThreadPool *createPool(const VNCDecoderOptions &o, const char *name)
{
   VNCThreadPoolInitParams params = {};
   params.name = name;
   params.cpuRatio = o.poolCpuRatio;
   params.minThreads = o.poolMinThreads > 0 ? (uint32_t)o.poolMinThreads : 0;
   params.maxThreads = o.poolMaxThreads > 0 ? (uint32_t)o.poolMaxThreads : 0;
   params.numThreads = o.poolFixedThreads > 0 ? (uint32_t)o.poolFixedThreads : 0;
   return VNCThreadPool_Init(&params);
}

void clearWork(VNCDecodeRegion &r)
{
   for (uint32_t i = 0; i < r.workCount; i++) {
      free(r.work[i].payload);
   }
   r.workCount = 0;
}

void destroyRegion(VNCDecoder *dec, VNCDecodeRegion &r)
{
   FlarnDecodeRegion_DestroyContext(r.context, &dec->cache.memoryBudget);
   VNCBitmask_Destroy(r.mask);
   clearWork(r);
   free(r.work);
   r = VNCDecodeRegion{};
}

void destroyAllRegions(VNCDecoder *dec)
{
   for (VNCDecodeRegion &r : dec->regions->regions) {
      destroyRegion(dec, r);
   }
}

void destroyL2(VNCDecoder *dec)
{
   VNCDecodeRegions *rs = dec->regions;
   VNCFlarnL2Cache_Destroy(rs->l2Cache);
   rs->l2Cache = nullptr;
   dec->cache.memoryBudget += rs->l2Charged;
   rs->l2Charged = 0;
}

bool fail(VNCDecoder *dec, int32_t code)
{
   VNCDecodeHandleError(dec, code);
   return false;
}

// Sizes the shared cache to entries; refused while contexts exist or beyond the budget.
bool resizeL2(VNCDecoder *dec, uint32_t entries, uint64_t caps)
{
   VNCDecodeRegions *rs = dec->regions;
   for (const VNCDecodeRegion &r : rs->regions) {
      if (r.context != nullptr) {
         VNCDecodeLog(dec, VLK_LOG_WARNING, "shared cache resize while region contexts exist");
         return fail(dec, VNC_ERR_INVALID_OPERATION);
      }
   }
   VNCDecodeLog(dec, VLK_LOG_INFO, "resizing L2 cache to %d entries, caps 0x%lx", (int)entries,
                (unsigned long)caps);
   const uint64_t bytes = entries * kEntryBytes;
   if (entries > VNC_FLARN_L2_MAX_ENTRIES || bytes > dec->cache.memoryBudget + rs->l2Charged) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "shared cache of %u entries beyond the memory budget",
                   entries);
      return fail(dec, VNC_ERR_CACHE_FULL);
   }
   dec->cache.memoryBudget += rs->l2Charged;
   rs->l2Charged = 0;
   if (entries == 0) {
      VNCFlarnL2Cache_Destroy(rs->l2Cache);
      rs->l2Cache = nullptr;
      rs->l2Caps = caps;
      return true;
   }
   if (caps != rs->l2Caps || rs->l2Cache == nullptr) {
      VNCFlarnL2Cache_Destroy(rs->l2Cache);
      rs->l2Cache = VNCFlarnL2Cache_Create(bytes, caps, true);
   } else {
      VNCFlarnL2Cache_Resize(rs->l2Cache, bytes);
   }
   rs->l2Caps = caps;
   dec->cache.memoryBudget -= bytes;
   rs->l2Charged = bytes;
   if (VNCFlarnL2Cache_GetEntryCount(rs->l2Cache) != entries) {
      return fail(dec, VNC_ERR_INVALID_OPERATION);
   }
   return true;
}

// Whether the decoder decodes the entry's regions itself (else the owner does).
bool decodesItself(const VNCDecoder *dec, uint32_t entry)
{
   return dec->screens[entry].windowId != 0 || dec->cb.flarnDecode == nullptr;
}

// The layout entry a codec rectangle draws into, selected; -1 when none fits (or a cache slot
// is being recorded: codec regions decode into layout entries only).
int32_t selectEntry(VNCDecoder *dec)
{
   const int32_t entry = VNCDecodeCacheRecording(dec) ? -1 : VNCDecodeFindEntry(dec);
   if (entry >= 0) {
      VNCDecodeSelectEntry(dec, (uint32_t)entry, decodesItself(dec, (uint32_t)entry));
   }
   return entry;
}

void mergeMask(VNCDecoder *dec, VNCDecodeRegion &r)
{
   if (r.mask != nullptr && dec->dirty[r.entry] != nullptr) {
      VNCBitmask_Union(dec->dirty[r.entry], r.mask);
      VNCBitmask_Clear(r.mask);
   }
}

void streamInit(VNCDecoder *dec, VNCDecodeRegion &r, uint32_t index, uint32_t entry,
                const uint8_t *payload, uint32_t length)
{
   VNCDecodeRegions *rs = dec->regions;
   VNCDecodeLog(dec, VLK_LOG_WARNING, "VNCDecodeRegions: asyncDecode %s, %d threads",
                dec->options.asyncFlarnDecode ? "enabled" : "disabled",
                (int)VNCThreadPool_GetThreadCount(rs->slicePool));
   const VNCScreenRect &e = dec->screens[entry];
   if (dec->rectX != 0 || dec->rectY != 0 || dec->rectW != e.width || dec->rectH != e.height) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: region %d,%d %dx%d does not match region %d",
                   "VNCDecodeRegionsReadFlarnCodecData", dec->rectX, dec->rectY, dec->rectW,
                   dec->rectH, (int)index);
      VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: region[%d] %d,%d %dx%d",
                   "VNCDecodeRegionsReadFlarnCodecData", (int)index, e.x, e.y, (int)e.width,
                   (int)e.height);
      fail(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   if (r.context != nullptr) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "stream init for region %u, which has a context", index);
      fail(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   r.context = FlarnDecodeRegion_CreateContext(
       dec->rectW, dec->rectH, index, dec->options.flarnMaxProtocolVersion,
       dec->options.logVerbosity, &dec->cache.memoryBudget, dec->caps.lastSliceCaps, payload,
       length, rs->slicePool, &rs->l2Cache);
   if (r.context == nullptr) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "stream init of region %u refused", index);
      fail(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   r.width = dec->rectW;
   r.height = dec->rectH;
   r.entry = entry;
   if (decodesItself(dec, entry)) {
      r.mask = VNCBitmask_Create(e.width, e.height, 16);
   }
}

void frameData(VNCDecoder *dec, VNCDecodeRegion &r, uint32_t index, const uint8_t *payload,
               uint32_t length)
{
   if (dec->cb.beginSoftwareDecode != nullptr) {
      dec->cb.beginSoftwareDecode(dec->userData, index, 1);
   }
   if (r.width != dec->rectW || r.height != dec->rectH) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: region dimensions mismatch for idx %d",
                   "VNCDecodeRegionsReadFlarnCodecData", (int)index);
      fail(dec, VNC_ERR_INVALID_RECT);
      return;
   }
   if (r.mask == nullptr) {
      dec->cb.flarnDecode(r.context, index, payload, length);
      return;
   }
   const VNCDecodeScreenBuffer &b = *dec->currentBuffer;
   if (dec->options.asyncFlarnDecode) {
      if (r.workCount == r.workCapacity) {
         r.workCapacity = r.workCapacity == 0 ? 4 : 2 * r.workCapacity;
         r.work = static_cast<Work *>(UtilSafeRealloc0(r.work, sizeof(Work) * r.workCapacity));
      }
      auto *copy = static_cast<uint8_t *>(UtilSafeMalloc0(length > 0 ? length : 1));
      memcpy(copy, payload, length);
      r.work[r.workCount++] = {b.pixels, (int32_t)b.pitch, copy, length};
      return;
   }
   const VNCError status =
       FlarnDecodeRegion_Decode(r.context, b.pixels, (int32_t)b.pitch, payload, length, r.mask);
   if (status != VNC_SUCCESS) {
      fail(dec, status);
      return;
   }
   mergeMask(dec, r);
}

void decodeWork(void *item)
{
   auto *r = static_cast<VNCDecodeRegion *>(item);
   for (uint32_t i = 0; i < r->workCount; i++) {
      const Work &w = r->work[i];
      const VNCError status =
          FlarnDecodeRegion_Decode(r->context, w.pixels, w.pitch, w.payload, w.length, r->mask);
      if (status != VNC_SUCCESS && r->status == VNC_SUCCESS) {
         r->status = status;
      }
   }
}

void workDone(void *data)
{
   MXUser_UpSemaphore(static_cast<MXUserSemaphore *>(data));
}

void readFlarnData(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint16_t kind = VNCDecodeGet16(item + 12);
   const uint16_t index = VNCDecodeGet16(item + 14);
   const uint32_t payloadLength = VNCDecodeGet32(item + 16);
   if (length < kHeader + (uint64_t)payloadLength) {
      VNCDecodeReadMoreChecked(dec, readFlarnData, kHeader + (uint64_t)payloadLength);
      return;
   }
   if (index >= kMaxRegions) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: regionIdx %d >= the max number of regions (%d)\n",
                   "VNCDecodeRegionsReadFlarnCodecData", index, (int)kMaxRegions);
      fail(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   VNCDecodeRegions *rs = dec->regions;
   VNCDecodeRegion &r = rs->regions[index];
   const uint8_t *payload = item + kHeader;
   dec->currentScreen = index;
   if (kind == kClose) {
      destroyAllRegions(dec);
      destroyL2(dec);
   } else {
      const int32_t entry = selectEntry(dec);
      if (entry < 0) {
         VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: invalid rect bounds",
                      "VNCDecodeRegionsReadFlarnCodecData");
         fail(dec, VNC_ERR_INVALID_OPERATION);
         return;
      }
      if (kind > kCacheSetup) {
         VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: unknown opcode",
                      "VNCDecodeRegionsReadFlarnCodecData");
         fail(dec, VNC_ERR_INVALID_OPERATION);
         return;
      }
      const bool needsContext = kind == kData || kind == kModifySlices || kind == kResize;
      if (needsContext && r.context == nullptr) {
         VNCDecodeLog(dec, VLK_LOG_WARNING, "codec kind %u for region %u without a context", kind,
                      index);
         fail(dec, VNC_ERR_INVALID_OPERATION);
         return;
      }
      switch (kind) {
      case kInit:
         if (!dec->options.allowFlarnCodec) {
            VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: flarnCodec not enabled",
                         "VNCDecodeRegionsReadFlarnCodecData");
            fail(dec, VNC_ERR_INVALID_OPERATION);
            return;
         }
         streamInit(dec, r, index, (uint32_t)entry, payload, payloadLength);
         break;
      case kData:
         frameData(dec, r, index, payload, payloadLength);
         break;
      case kModifySlices:
         if (FlarnDecodeRegion_ModifySlices(r.context, payload, payloadLength) != VNC_SUCCESS) {
            fail(dec, VNC_ERR_INVALID_OPERATION);
         }
         break;
      case kResize: {
         VNCDecodeLog(dec, VLK_LOG_INFO, "resize flarnDecodeCtx %d %dx%d to %dx%d", index,
                      (int)r.width, (int)r.height, dec->rectW, dec->rectH);
         VNCDecodeRegions_FinishWork(dec);
         if (FlarnDecodeRegion_Resize(r.context, dec->rectW, dec->rectH, payload, payloadLength) !=
             VNC_SUCCESS) {
            fail(dec, VNC_ERR_INVALID_OPERATION);
            break;
         }
         r.width = dec->rectW;
         r.height = dec->rectH;
         if (r.mask != nullptr) {
            VNCBitmask_Destroy(r.mask);
            r.mask = VNCBitmask_Create(dec->screens[entry].width, dec->screens[entry].height, 16);
         }
         break;
      }
      case kReset:
         VNCDecodeRegions_FinishWork(dec);
         destroyAllRegions(dec);
         break;
      case kCacheResize:
         if (length != 24) {
            fail(dec, VNC_ERR_BAD_MESSAGE_SIZE);
            return;
         }
         resizeL2(dec, VNCDecodeGet32(item + 20), 0);
         break;
      default: // kCacheSetup
         if (length != 32) {
            fail(dec, VNC_ERR_BAD_MESSAGE_SIZE);
            return;
         }
         if ((VNCDecodeGet64(item + 24) & ~dec->caps.lastSliceCaps) != 0) {
            VNCDecodeLog(dec, VLK_LOG_WARNING, "shared cache capabilities 0x%llx not offered",
                         (unsigned long long)VNCDecodeGet64(item + 24));
            fail(dec, VNC_ERR_INVALID_OPERATION);
            return;
         }
         resizeL2(dec, VNCDecodeGet32(item + 20), VNCDecodeGet64(item + 24));
         break;
      }
   }
   dec->currentScreen = -1;
   VNCDecodeGetNextUpdateRectangle(dec);
}

} // namespace

void VNCDecodeRegions_Init(VNCDecoder *dec)
{
   dec->regions = static_cast<VNCDecodeRegions *>(UtilSafeCalloc0(1, sizeof(VNCDecodeRegions)));
   if (!dec->options.allowFlarnCodec) {
      return;
   }
   if (dec->options.asyncFlarnDecode) {
      dec->regions->regionPool = createPool(dec->options, "decodeRegionsPool");
      dec->regions->waitRegionsSema = MXUser_CreateSemaphore("waitRegionsSema", kSemaphoreRank);
   }
   if (dec->options.allowFlarnSlices) {
      dec->regions->slicePool = createPool(dec->options, "flarnCodecSlicePool");
   }
}

void VNCDecodeRegions_Deinit(VNCDecoder *dec)
{
   VNCDecodeRegions *rs = dec->regions;
   if (rs == nullptr) {
      return;
   }
   VNCDecodeRegions_FinishWork(dec);
   destroyAllRegions(dec);
   destroyL2(dec);
   VNCThreadPool_Exit(rs->regionPool);
   VNCThreadPool_Exit(rs->slicePool);
   MXUser_DestroySemaphore(rs->waitRegionsSema);
   free(rs);
   dec->regions = nullptr;
}

void VNCDecodeRegions_ReadFlarnCodecRect(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   readFlarnData(dec, item, length);
}

void VNCDecodeRegions_FinishWork(VNCDecoder *dec)
{
   VNCDecodeRegions *rs = dec->regions;
   if (rs == nullptr || !dec->options.asyncFlarnDecode) {
      return;
   }
   void *items[kMaxRegions];
   uint32_t count = 0;
   for (VNCDecodeRegion &r : rs->regions) {
      if (r.workCount > 0) {
         r.status = VNC_SUCCESS;
         items[count++] = &r;
      }
   }
   if (count == 0) {
      return;
   }
   if (rs->regionPool != nullptr &&
       VNCThreadPool_QueueWork(rs->regionPool, decodeWork, items, nullptr, count, workDone,
                               rs->waitRegionsSema)) {
      MXUser_DownSemaphore(rs->waitRegionsSema);
   } else {
      for (uint32_t i = 0; i < count; i++) {
         decodeWork(items[i]);
      }
   }
   for (uint32_t i = 0; i < count; i++) {
      auto *r = static_cast<VNCDecodeRegion *>(items[i]);
      clearWork(*r);
      mergeMask(dec, *r);
      VNCDecodeHandleError(dec, r->status);
   }
}

void VNCDecodeRegions_FlushCache(VNCDecoder *dec)
{
   if (dec->regions != nullptr && dec->regions->l2Cache != nullptr) {
      VNCFlarnL2Cache_Commit(dec->regions->l2Cache);
   }
}

void VNCDecodeRegions_ToggleTelemetry(VNCDecoder *decoder)
{
   VNCDecoder *dec = decoder;
   for (const VNCDecodeRegion &r : dec->regions->regions) {
      if (r.context == nullptr) {
         continue;
      }
      FlarnDecodeRegion_ToggleTelemetry(r.context);
      if (dec->cb.updateRect != nullptr && r.entry < dec->screenCount) {
         const VNCScreenRect &e = dec->screens[r.entry];
         dec->cb.updateRect(dec->userData, (uint32_t)e.x, (uint32_t)e.y, e.width, e.height);
      }
   }
   if (dec->cb.renderTime != nullptr) {
      dec->cb.renderTime(dec, 0, dec->userData);
   }
}

bool VNCDecodeFlarnOffered(const VNCDecoder *dec)
{
   return dec->options.allowFlarnCodec && FlarnDecodeRegion_IsCPUSupported();
}

uint64_t VNCDecodeFlarnSliceCaps(const VNCDecoder *dec)
{
   const VNCDecoderOptions &o = dec->options;
   uint64_t caps;
   if (!o.allowFlarnSlices) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "FlarnCodec slices disabled by config.");
      caps = 0xa1b;
   } else if (Hostinfo_NumCPUs() < 2) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Client has only one core, disabling flarnCodec slices.");
      caps = 0xa1b;
   } else if (!o.allowFlarnDynamicSlices) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "FlarnCodec dynamic slices disabled by config.");
      caps = 0xa1f;
   } else {
      caps = 0xa3f;
   }
   return caps & ~(uint64_t)o.flarnSliceCapsMask;
}
