// The region decoder of the Flarn codec: stream init with its caches and budget, the split of
// each frame among the slices (decoded in parallel on the caller's pool when multislice), slice
// rebuilds for modify-slices and resize, and teardown.

#include "flarnDecode.h"

#include "flarnDecodeRegionPlanes.h"
#include "flarnSliceDecoder.h"
#include "flarnStreamHeader.h"

#include "vncBitmask.h"
#include "vncFlarnCacheShared.h"
#include "vncThreadPool.h"

#include "log.h"
#include "userlock.h"

#include <atomic>
#include <cpuid.h>
#include <memory>
#include <vector>

using namespace flarn;

namespace {

// Holds the decoding state of one screen region and drives it through exported C functions.
// Creation checks the stream init, charges the cache to the caller's memory budget, allocates two
// plane sets and builds one SliceDecoder per slice over them. Decoding cuts a frame into one span
// per slice and runs the slices on the pool or one after another. Modifying the slices or resizing
// tears the slices down and builds new ones from a new layout. A stream error or a failed rebuild
// sets broken, and from then on decode, modify and resize are refused.
constexpr MX_Rank kSemaphoreRank = 0xff000000;
constexpr uint32_t kSsse3Bit = 1u << 9;
constexpr uint32_t kSse41Bit = 1u << 19;

// Arguments and result of one slice's decode, in the form the pool's untyped callback can take.
// The slices of a frame share the framebuffer and the changed mask; each has its own data span and
// its own ok.
struct SliceWork {
   SliceDecoder *slice;
   uint8_t *framebuffer;
   int32_t stride;
   const uint8_t *data;
   uint32_t len;
   VNCBitmask *changedMask;
   bool ok;
};

void decodeSliceWork(void *item)
{
   auto *w = static_cast<SliceWork *>(item);
   try {
      // The catch below turns an exception into a failed slice, so that none leaves the callback
      // on a pool thread; the caller sees it through ok.
      w->ok = w->slice->decode(w->framebuffer, w->stride, w->data, w->len, w->changedMask);
   } catch (...) {
      w->ok = false;
   }
}

// Completion callback of the queued work; it wakes the decode call that is waiting on the
// semaphore.
void raiseSemaphore(void *data)
{
   MXUser_UpSemaphore(static_cast<MXUserSemaphore *>(data));
}

} // namespace

// State that outlives the slices sits here: planes, palettes, screen state and budget charge
// survive a change of slices. The slices borrow raw pointers to the planes and palettes, so they
// must be destroyed before either is replaced or freed.
struct FlarnDecodeRegion {
   std::unique_ptr<SliceDecoder> slices[kMaxSlices];
   // Number of slices built so far; after a failed build it covers just those that were created,
   // which is what destroySlices needs.
   uint32_t sliceCount = 0;
   std::vector<uint8_t> planesA;
   std::vector<uint8_t> planesB;
   uint32_t stride = 0;
   uint32_t planeSize = 0;
   uint32_t width = 0;
   uint32_t height = 0;
   uint32_t encoderVersion = 0;
   uint32_t protocolVersion = 0;
   uint32_t maxProtocolVersion = 0;
   // What this region took from the memory budget and gives back on destruction; zero when it
   // joined an existing shared cache.
   uint64_t chargedBytes = 0;
   uint32_t entryCount = 0;
   uint32_t regionIndex = 0;
   uint32_t cacheLogFlags = 0;
   uint64_t advertisedCaps = 0;
   uint64_t caps = 0;
   bool privateCache = false;
   uint64_t runningMean = 0;
   // Null unless the stream has the multislice capability, which makes decoding run on the calling
   // thread.
   VNCThreadPool *pool = nullptr;
   MXUserSemaphore *sema = nullptr;
   VNCFlarnL2Cache *sharedCache = nullptr;
   VNCFlarnCacheScreenState *screenState = nullptr;
   std::unique_ptr<FlarnPalette> palettes[kMaxSlices];
   // Sticky: no code here clears it, so the region stays refused until it is destroyed.
   bool broken = false;

   uint32_t blockRows() const { return (height + 15) / 16; }

   // Rounds both dimensions up to whole 16-pixel blocks and zeroes both plane sets. A region of
   // 1366x768 gets stride 1376, planeSize 1376 * 768 = 1056768 and three times that in each
   // buffer. The buffers may move, so no slice may exist during the call.
   void allocatePlanes()
   {
      stride = (width + 15) & ~15u;
      planeSize = stride * blockRows() * 16;
      planesA.assign(3 * static_cast<size_t>(planeSize), 0);
      planesB.assign(3 * static_cast<size_t>(planeSize), 0);
   }

   // Slices go in ascending index, so that the first one's cache writes its state back first.
   void destroySlices()
   {
      for (uint32_t i = 0; i < sliceCount; i++) {
         slices[i].reset();
      }
      sliceCount = 0;
   }

   bool buildSlices(const SliceLayout &layout);
   VNCError refuse(const char *what);
};

// Logs the reason, marks the region broken and returns the error, so callers can leave with a
// single return.
VNCError FlarnDecodeRegion::refuse(const char *what)
{
   Warning("FlarnDecodeRegion %u: %s", regionIndex, what);
   broken = true;
   return VNC_ERR_INVALID_OPERATION;
}

// Expects the old slices to be gone. On false some slices may already exist; they stay counted in
// sliceCount for destroySlices to remove.
bool FlarnDecodeRegion::buildSlices(const SliceLayout &layout)
{
   privateCache = layout.privateCache;
   if (sharedCache != nullptr && entryCount > 0) {
      // Registration rules of the shared cache that a peer must not be able to break.
      uint32_t l1Count = 0;
      bool single = false;
      VNCFlarnL2Cache_GetUsers(sharedCache, &l1Count, &single);
      bool wantSingle = privateCache;
      // A private cache must be the sole user and tolerates nobody beside it. Otherwise the new
      // slices must fit in what is left: with 2 users present, a layout of 4 needs a limit of at
      // least 6.
      if (single || (wantSingle && l1Count > 0) ||
          (!wantSingle && l1Count + layout.count > VNC_FLARN_L2_MAX_L1)) {
         Warning("FlarnDecodeRegion %u: slice cache cannot be created\n", regionIndex);
         return false;
      }
   }
   Log("%s: create %d slice encoders", "FlarnDecodeRegionCreateChildren", layout.count);
   uint32_t firstRow = 0;
   for (uint32_t i = 0; i < layout.count; i++) {
      // Palettes are created on first use of a slice index and kept through later rebuilds, so a
      // new slice at that index gets the same palette object.
      if (!palettes[i]) {
         palettes[i] = FlarnPalette::create();
      }
      SliceParams p;
      p.regionIndex = static_cast<int16_t>(regionIndex);
      p.sliceIndex = i;
      p.sliceCount = layout.count;
      p.width = width;
      p.height = height;
      p.firstBlockRow = firstRow;
      p.sliceBlockRows = layout.rows[i];
      p.cacheLogFlags = cacheLogFlags;
      p.planesA = planesA.data();
      p.planesB = planesB.data();
      p.planeStride = stride;
      p.planeSize = planeSize;
      p.protocolVersion = protocolVersion;
      p.encoderVersion = encoderVersion;
      p.caps = caps;
      p.privateCache = privateCache;
      slices[i] = SliceDecoder::create(p, screenState, sharedCache, palettes[i].get());
      if (!slices[i]) {
         Warning("FlarnDecodeRegion %u: slice cache cannot be created\n", regionIndex);
         return false;
      }
      // Counted one at a time, so that a failure at slice 2 leaves slices 0 and 1 to be cleaned
      // up.
      sliceCount = i + 1;
      // Slices are stacked without gaps: rows of 10, 12 and 11 start at block rows 0, 10 and 22.
      firstRow += layout.rows[i];
   }
   return true;
}

extern "C" bool FlarnDecodeRegion_IsCPUSupported(void)
{
   static std::atomic<bool> logged{false};
   unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
   if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
      // A processor without this cpuid leaf counts as having neither feature.
      ecx = 0;
   }
   bool ssse3 = ecx & kSsse3Bit, sse41 = ecx & kSse41Bit;
   if (ssse3 && sse41) {
      return true;
   }
   // The atomic exchange lets one caller log, even when several threads ask at once.
   if (!logged.exchange(true)) {
      if (!ssse3) {
         Log("%s: client doesn't support SSSE3\n", "FlarnDecodeRegion_IsCPUSupported");
      } else {
         Log("%s: client doesn't support SSE4.1\n", "FlarnDecodeRegion_IsCPUSupported");
      }
   }
   return false;
}

// Returns null on failure. The shared cache slot belongs to the caller: the first region that
// needs a shared cache fills it, and later regions join what they find there.
extern "C" FlarnDecodeRegion *FlarnDecodeRegion_CreateContext(
    uint32_t width, uint32_t height, uint32_t regionIndex, uint32_t maxProtocolVersion,
    uint32_t cacheLogFlags, uint64_t *memoryBudget, uint64_t advertisedCaps, const uint8_t *data,
    uint32_t len, VNCThreadPool *pool, VNCFlarnL2Cache **sharedCacheSlot)
{
   static const char *const kFn = "FlarnDecodeRegion_CreateContext";
   FlarnDecodeRegion *region = nullptr;
   try {
      if (width == 0 || height == 0) {
         Warning("%s: empty region %ux%u\n", kFn, width, height);
         return nullptr;
      }
      FlarnBitReader in(data, len);
      StreamInit init;
      uint32_t maxVersion =
          std::min<uint32_t>(maxProtocolVersion, FLARN_DECODE_MAX_PROTOCOL_VERSION);
      HeaderError error = readStreamInit(in, maxVersion, advertisedCaps, (height + 15) / 16, &init);
      // Fields can look valid although the reader ran past the end of the data, so the overrun is
      // tested separately.
      if (error == HeaderError::None && in.overrun()) {
         error = HeaderError::BadCode;
      }
      if (error != HeaderError::None) {
         Warning("%s: %s", kFn, headerErrorText(error));
         return nullptr;
      }
      Log("%s: got protocol version %d\n", kFn, init.protocolVersion);
      // The value is capped at 32 bits before it becomes signed, so a huge one cannot turn
      // negative.
      uint32_t entries = VNCFlarnCache_CalculateEntryCount(
          init.protocolVersion, -1,
          static_cast<int64_t>(std::min<uint64_t>(init.cacheEntryValue, UINT32_MAX)));
      Log("%s: got encoder version %d cacheEntryCount %d caps 0x%lx advertised 0x%lx\n", kFn,
          init.encoderVersion, entries, static_cast<unsigned long>(init.caps),
          static_cast<unsigned long>(advertisedCaps));

      auto r = std::make_unique<FlarnDecodeRegion>();
      r->width = width;
      r->height = height;
      r->encoderVersion = init.encoderVersion;
      r->protocolVersion = init.protocolVersion;
      r->maxProtocolVersion = maxVersion;
      r->entryCount = entries;
      r->regionIndex = regionIndex;
      r->cacheLogFlags = cacheLogFlags;
      r->advertisedCaps = advertisedCaps;
      r->caps = init.caps;
      uint64_t bytes = uint64_t{entries} * VNC_FLARN_CACHE_BLOCK_BYTES;
      bool shared = entries > 0 && (init.caps & kCapSharedCache);
      Log("%s: got useSharedCache %d\n", kFn, shared ? 1 : 0);
      if (shared && *sharedCacheSlot != nullptr) {
         // The entry count must match exactly, because the stream's count and the existing cache
         // would otherwise disagree on the valid entries.
         if (VNCFlarnL2Cache_GetEntryCount(*sharedCacheSlot) != entries) {
            Warning("%s: shared cache has %u entries, the stream %u\n", kFn,
                    VNCFlarnL2Cache_GetEntryCount(*sharedCacheSlot), entries);
            return nullptr;
         }
         // The region that created the cache has already paid for it.
         bytes = 0;
      }
      // Tested before the cache is created and before the subtraction, which would wrap below
      // zero.
      if (bytes > *memoryBudget) {
         Warning("%s: cache of %u entries exceeds the memory budget\n", kFn, entries);
         return nullptr;
      }
      if (shared && *sharedCacheSlot == nullptr) {
         *sharedCacheSlot = VNCFlarnL2Cache_Create(bytes, 0, true);
         VNCFlarnL2Cache_SetLogFlags(*sharedCacheSlot, static_cast<uint8_t>(cacheLogFlags),
                                     static_cast<uint8_t>(cacheLogFlags));
      }
      r->sharedCache = shared ? *sharedCacheSlot : nullptr;
      r->chargedBytes = bytes;
      *memoryBudget -= bytes;
      r->allocatePlanes();
      if (init.caps & kCapMultislice) {
         r->pool = pool;
         r->sema = MXUser_CreateSemaphore("waitRegionFlarnSema", kSemaphoreRank);
      }
      r->screenState = VNCFlarnCacheScreenState_Create(r->sharedCache, entries, width, height,
                                                       static_cast<int32_t>(r->stride),
                                                       static_cast<int32_t>(r->planeSize));
      // The unique_ptr would just delete the object; from here on DestroyContext does the cleanup,
      // including the screen state, the semaphore and the budget.
      region = r.release();
      if (!region->buildSlices(init.layout)) {
         FlarnDecodeRegion_DestroyContext(region, memoryBudget);
         return nullptr;
      }
      return region;
   } catch (...) {
      Warning("%s: out of memory\n", kFn);
      FlarnDecodeRegion_DestroyContext(region, memoryBudget);
      return nullptr;
   }
}

extern "C" VNCError FlarnDecodeRegion_Decode(FlarnDecodeRegion *region, uint8_t *framebuffer,
                                             int32_t framebufferStride, const uint8_t *data,
                                             uint32_t len, VNCBitmask *changedMask)
{
   if (region->broken) {
      return VNC_ERR_INVALID_OPERATION;
   }
   // The mask needs one bit block per 16x16 pixels (log2 of 16 is 4) and the region's exact block
   // dimensions. A mismatch is the caller's mistake and consumes no stream data, so the region is
   // not marked broken.
   if (changedMask == nullptr || changedMask->log2BlockSize != 4 ||
       changedMask->cols != (region->width + 15) / 16 || changedMask->rows != region->blockRows() ||
       framebuffer == nullptr) {
      Warning("FlarnDecodeRegion %u: changed mask or framebuffer does not fit the region\n",
              region->regionIndex);
      return VNC_ERR_INVALID_OPERATION;
   }
   try {
      SliceSpan spans[kMaxSlices];
      HeaderError error =
          readFrameHeader(data, len, region->sliceCount, region->runningMean, spans);
      if (error != HeaderError::None) {
         return region->refuse(headerErrorText(error));
      }
      SliceWork work[kMaxSlices];
      void *items[kMaxSlices];
      for (uint32_t i = 0; i < region->sliceCount; i++) {
         work[i] = SliceWork{region->slices[i].get(),
                             framebuffer,
                             framebufferStride,
                             data + spans[i].offset,
                             spans[i].length,
                             changedMask,
                             false};
         items[i] = &work[i];
      }
      // With a single slice, no pool or a refused queue request, the same work runs in the loop
      // below.
      bool queued = region->pool != nullptr && region->sliceCount > 1 &&
                    VNCThreadPool_QueueWork(region->pool, decodeSliceWork, items, nullptr,
                                            region->sliceCount, raiseSemaphore, region->sema);
      if (queued) {
         // work and items live on this stack frame, so the call must not return before the pool
         // has finished with them.
         MXUser_DownSemaphore(region->sema);
      } else {
         for (uint32_t i = 0; i < region->sliceCount; i++) {
            decodeSliceWork(&work[i]);
         }
      }
      // Looked at once every slice has finished. One failed slice breaks the whole region, since
      // later frames build on its planes.
      for (uint32_t i = 0; i < region->sliceCount; i++) {
         if (!work[i].ok) {
            region->broken = true;
            return VNC_ERR_INVALID_OPERATION;
         }
      }
      return VNC_SUCCESS;
   } catch (...) {
      return region->refuse("out of memory\n");
   }
}

namespace {

// Reads a new layout and builds its slices. The caller must have destroyed the old ones and, for a
// resize, already stored the new height, because the layout is read against blockRows().
VNCError rebuild(FlarnDecodeRegion *region, const uint8_t *data, uint32_t len)
{
   FlarnBitReader in(data, len);
   SliceLayout layout;
   HeaderError error = readSliceLayout(in, region->caps, region->blockRows(), &layout);
   if (error == HeaderError::None && in.overrun()) {
      error = HeaderError::BadCode;
   }
   if (error != HeaderError::None) {
      return region->refuse(headerErrorText(error));
   }
   if (!region->buildSlices(layout)) {
      // buildSlices has logged its own warning, so broken is set directly instead of through
      // refuse.
      region->broken = true;
      return VNC_ERR_INVALID_OPERATION;
   }
   return VNC_SUCCESS;
}

} // namespace

extern "C" VNCError FlarnDecodeRegion_ModifySlices(FlarnDecodeRegion *region, const uint8_t *data,
                                                   uint32_t len)
{
   if (region->broken) {
      return VNC_ERR_INVALID_OPERATION;
   }
   if (!(region->caps & kCapModifySlices)) {
      return region->refuse("modify slices without the capability\n");
   }
   try {
      // buildSlices fills the slots from index 0, so going from 4 slices to 2 without this would
      // leave old decoders in slots 2 and 3. The planes are kept, and the new slices start from
      // their contents.
      region->destroySlices();
      return rebuild(region, data, len);
   } catch (...) {
      return region->refuse("out of memory\n");
   }
}

extern "C" VNCError FlarnDecodeRegion_Resize(FlarnDecodeRegion *region, uint32_t width,
                                             uint32_t height, const uint8_t *data, uint32_t len)
{
   if (region->broken) {
      return VNC_ERR_INVALID_OPERATION;
   }
   if (!(region->caps & kCapResize)) {
      return region->refuse("resize without the capability\n");
   }
   if (width == 0 || height == 0) {
      return region->refuse("resize to an empty region\n");
   }
   try {
      // The order matters: the slices point into the planes and must go first, and the screen
      // state needs the stride and planeSize that allocatePlanes computes.
      region->destroySlices();
      region->width = width;
      region->height = height;
      region->allocatePlanes();
      VNCFlarnCacheScreenState_Resize(region->screenState, width, height,
                                      static_cast<int32_t>(region->stride),
                                      static_cast<int32_t>(region->planeSize));
      return rebuild(region, data, len);
   } catch (...) {
      return region->refuse("out of memory\n");
   }
}

extern "C" void FlarnDecodeRegion_DestroyContext(FlarnDecodeRegion *region, uint64_t *memoryBudget)
{
   // Creation can fail before a region exists, and its error path then passes null.
   if (region == nullptr) {
      return;
   }
   // Must come before delete, which would destroy the members in reverse order and free the
   // palettes while slices still point to them.
   region->destroySlices();
   VNCFlarnCacheScreenState_Destroy(region->screenState, region->sharedCache, region->regionIndex);
   MXUser_DestroySemaphore(region->sema);
   *memoryBudget += region->chargedBytes;
   delete region;
}

extern "C" void FlarnDecodeRegion_ToggleTelemetry(FlarnDecodeRegion *) {}

// Slice 0 must exist. The pointer is borrowed from the region and must not be used after a resize
// or destruction.
const uint8_t *FlarnDecodeRegionReferencePlanes(const FlarnDecodeRegion *region, uint32_t *stride,
                                                uint32_t *planeSize)
{
   *stride = region->stride;
   *planeSize = region->planeSize;
   return region->slices[0]->referencePlanes();
}
