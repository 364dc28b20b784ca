// A Flarn codec encoder region and the decoder region it feeds, side by side: the test stand-in
// for the Flarn region encoder and the client. Each frame the slices are encoded (in turn, or on
// a worker pool), their dirty and boost streams framed as the protocol carries them, decoded, and
// the shared caches committed on both sides; planesAgree() then compares the encoder's reference
// planes with the decoder's, byte for byte.
#pragma once

#include "vncFlarnEncodeInt.h"

#include "flarnDecode.h"
#include "flarnDecodeRegionPlanes.h"
#include "flarnStreamHeader.h"
#include "userlock.h"
#include "vncFlarnCacheShared.h"
#include "vncThreadPool.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace flarntest {

// Runs an encoder and its decoder in one process so that tests can check both end up with the same
// pictures, and time them. RoundTrip's constructor builds the encoder contexts from one
// RoundTripConfig and describes the stream to the decoder in an init payload. Each frame() splits
// the dirty mask by slice, encodes every slice, commits the encoder's cache, delivers the bytes to
// the decoder and commits the decoder's cache. Planes, caches and the last dirty time carry over
// between calls, so frames depend on those before them.
struct RoundTripConfig {
   uint32_t width = 64;
   uint32_t height = 64;
   uint32_t slices = 1;
   uint64_t caps = 0; // negotiated; multislice adds the shared-cache bit
   uint32_t protocolVersion = 3;
   uint32_t cacheEntries = 0;            // 0: no block cache
   bool singleCacheWhenOneSlice = false; // needs a multislice stream
   int32_t minQp = 1;
   int32_t maxQp = 8;
   bool alwaysLossless = false;
   bool buildToLossless = false;
   bool allowIch = true;
   bool allowSkipOne = true;
   bool fullChroma = false;
   bool requireBgr = false;
   bool watermark = false;
   int32_t deadZone = -1;
   uint8_t videoQpFloor = 0;
   VNCThreadPool *pool = nullptr; // slices run on it when set
   bool decode = true;            // false: the encoder alone (for timing)
   // One slice codes into one plane set in place, as the region encoder's does until it is first
   // sliced; true keeps two sets for it too.
   bool twoPlaneSets = false;
};

// Settings for one frame() call, given alike to every slice except byteBudget, which is for the
// whole frame and is shared out among the slices.
struct FrameOptions {
   double now = 0;
   int32_t byteBudget = 1 << 20;
   bool classifyAll = false;
   bool loopFilter = true;
   bool highChange = false;
   bool videoMode = false;
   bool boostAllowed = true;
};

// Totals over all slices of one frame. bytes is the payload size, with the frame header if there
// is one, when the frame is decoded; with decoding off it is the plain sum of the streams. decode
// stays VNC_SUCCESS when nothing was decoded.
struct FrameStats {
   uint32_t bytes = 0;
   uint32_t blits = 0;
   uint32_t cacheReplays = 0;
   uint32_t solids = 0;
   uint32_t inter = 0;
   uint32_t intra = 0;
   uint32_t skipOne = 0;
   // FNV-1a over the frame's streams (every slice's dirty then boost bytes), to hold two
   // encoders' outputs against each other.
   uint32_t streamHash = 2166136261u;
   bool boostPending = false;
   // Blits per candidate vector (x, y).
   std::map<std::pair<int, int>, int> blitVectors;
   // The text map's candidate vectors of every slice.
   std::vector<std::pair<int, int>> candidates;
   VNCError decode = VNC_SUCCESS;
   double encodeSeconds = 0; // the slices' passes (start to finish)
   double decodeSeconds = 0;
   // The calling thread's processor time of the two (the whole work without a pool), which a
   // busy machine disturbs less than the wall clock.
   double encodeCpuSeconds = 0;
   double decodeCpuSeconds = 0;
};

inline double threadCpuSeconds()
{
   timespec t{};
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
   return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

class RoundTrip {
 public:
   // Order matters here: planes, region state, caches and config_ must exist before the contexts,
   // which are given pointers to them, and the slice layout must be complete before it is written
   // into the decoder's init payload.
   explicit RoundTrip(const RoundTripConfig &cfg) : cfg_(cfg)
   {
      if (cfg_.slices > 1) {
         cfg_.caps |= flarn::kCapMultislice | flarn::kCapSharedCache;
      }
      // The private-cache choice of a single slice travels in the slice layout, which only a
      // multislice stream carries.
      cfg_.singleCacheWhenOneSlice =
          cfg_.singleCacheWhenOneSlice && (cfg_.caps & flarn::kCapMultislice);
      // The planes cover whole 16 x 16 blocks, beyond the region's edge if need be: 100 x 50 gives
      // 7 x 4 blocks, a stride of 112 and 112 * 64 = 7168 bytes a plane.
      blockCols_ = (cfg_.width + 15) / 16;
      blockRows_ = (cfg_.height + 15) / 16;
      stride_ = blockCols_ * 16;
      planeSize_ = stride_ * blockRows_ * 16;
      const bool oneSet = cfg_.slices == 1 && !cfg_.twoPlaneSets;
      // The three planes lie back to back in one buffer, planeSize_ apart, with some spare bytes
      // after the last.
      planesA_.assign(3 * size_t{planeSize_} + 64, 0);
      if (!oneSet) {
         planesB_.assign(3 * size_t{planeSize_} + 64, 0);
      }
      region_ = VNCFlarnEncodeRegionState_Create(cfg_.width, cfg_.height);
      // Needs both the capability bit and a cache size; otherwise encoderL2_ stays null, and that
      // null is what the screen state and the contexts receive.
      if (cfg_.caps & flarn::kCapSharedCache && cfg_.cacheEntries > 0) {
         encoderL2_ = VNCFlarnL2Cache_Create(uint64_t{cfg_.cacheEntries} * 768, 0, false);
      }
      if (cfg_.cacheEntries > 0) {
         screenState_ = VNCFlarnCacheScreenState_Create(
             encoderL2_,
             VNCFlarnCache_CalculateEntryCount(cfg_.protocolVersion, -1, cfg_.cacheEntries),
             cfg_.width, cfg_.height, static_cast<int32_t>(stride_),
             static_cast<int32_t>(planeSize_));
      }
      // Must run before the loop below, since every slice's init carries the address of config_.
      // That address is also a reason why a RoundTrip must not be copied.
      buildConfig();
      flarn::SliceLayout layout;
      layout.count = cfg_.slices;
      layout.privateCache = cfg_.singleCacheWhenOneSlice;
      for (uint32_t i = 0; i < cfg_.slices; i++) {
         // Cuts are rounded up to block rows so that no block is split between slices. A height of
         // 100 in three slices cuts at 33 and 66, rounded to 48 and 80, which gives rows 0-48,
         // 48-80 and 80-100, or 3, 2 and 2 block rows.
         uint32_t top = roundUp16(cfg_.height * i / cfg_.slices);
         uint32_t bottom = std::min(cfg_.height, roundUp16(cfg_.height * (i + 1) / cfg_.slices));
         tops_.push_back(top);
         bottoms_.push_back(bottom);
         layout.rows[i] = (bottom - top + 15) / 16;
         VNCFlarnEncodeInit init{};
         init.config = &config_;
         init.sliceIndex = i;
         init.sliceCount = cfg_.slices;
         init.left = 0;
         init.top = static_cast<int32_t>(top);
         init.right = static_cast<int32_t>(cfg_.width);
         init.bottom = static_cast<int32_t>(bottom);
         init.minQp = cfg_.minQp;
         init.maxQp = cfg_.maxQp;
         init.protocolVersion = static_cast<int32_t>(cfg_.protocolVersion);
         init.negotiatedFlags = cfg_.caps;
         // With one set only the reference pointer is given; with two, A starts as current and B
         // as reference. All slices get the same buffers and differ only in their top and bottom.
         init.currentPlanes = oneSet ? nullptr : planesA_.data();
         init.referencePlanes = oneSet ? planesA_.data() : planesB_.data();
         init.planeStride = static_cast<int32_t>(stride_);
         init.planeDistance = static_cast<int32_t>(planeSize_);
         init.regionHeight = cfg_.height;
         init.singleCacheWhenOneSlice = cfg_.singleCacheWhenOneSlice;
         contexts_.push_back(VNCFlarnEncode_Create(region_, &init, screenState_, encoderL2_, 0));
      }
      flarn::StreamInit si;
      si.protocolVersion = cfg_.protocolVersion;
      si.encoderVersion = 3;
      // The capability bits are written for the decoder only from protocol version 3 on.
      si.caps = cfg_.protocolVersion > 2 ? cfg_.caps : 0;
      si.cacheEntryValue = cfg_.cacheEntries;
      si.layout = layout;
      flarn::FlarnByteSink sink;
      flarn::writeStreamInit(sink.writer(), si, blockRows_);
      const std::vector<uint8_t> &payload = sink.finish();
      // The decoder is told the version, capabilities, cache size and slice layout through this
      // payload, as a client would be. decoderL2_ goes in by address and is non-null later only if
      // this call set it.
      decoder_ = FlarnDecodeRegion_CreateContext(
          cfg_.width, cfg_.height, 0, 3, 0, &budget_, ~uint64_t{0}, payload.data(),
          static_cast<uint32_t>(payload.size()), cfg_.pool, &decoderL2_);
      framebuffer_.assign(size_t{cfg_.width} * cfg_.height * 4, 0);
      changed_ = VNCBitmask_Create(cfg_.width, cfg_.height, 16);
      sema_ = MXUser_CreateSemaphore("flarnRoundTripSema", 0xff000000);
   }

   ~RoundTrip()
   {
      // Contexts go first because they were created on the region state, screen state and shared
      // cache; the screen state goes before the encoder's shared cache because its destruction
      // takes that cache as an argument.
      for (VNCFlarnEncode *ctx : contexts_) {
         VNCFlarnEncode_Destroy(ctx, lastNow_);
      }
      FlarnDecodeRegion_DestroyContext(decoder_, &budget_);
      VNCFlarnCacheScreenState_Destroy(screenState_, encoderL2_, 0);
      VNCFlarnL2Cache_Destroy(encoderL2_);
      VNCFlarnL2Cache_Destroy(decoderL2_);
      VNCFlarnEncodeRegionState_Destroy(region_);
      VNCBitmask_Destroy(changed_);
      MXUser_DestroySemaphore(sema_);
   }

   RoundTrip(const RoundTrip &) = delete;
   RoundTrip &operator=(const RoundTrip &) = delete;

   // The constructor cannot return an error, so a test can ask here whether the decoder was
   // created.
   bool valid() const { return decoder_ != nullptr; }
   uint32_t sliceCount() const { return cfg_.slices; }
   VNCFlarnEncode *context(uint32_t i) const { return contexts_[i]; }
   const std::vector<uint8_t> &framebuffer() const { return framebuffer_; }

   // One frame of 32-bit pixels (the region's first row, stride bytes) with its dirty blocks.
   FrameStats frame(const uint8_t *pixels, int32_t stride, const VNCBitmask *dirty,
                    const FrameOptions &o)
   {
      FrameStats stats;
      uint32_t n = cfg_.slices;
      // Sized once and kept until frame() returns, so the parameter addresses handed to
      // EncodeStart stay valid through the passes.
      std::vector<VNCFlarnEncodeFrameParams> params(n);
      std::vector<VNCBitmask *> masks(n);
      int32_t totalDirty = 0;
      // A pass of its own, because each slice's budget and anyDirty depend on the total over all
      // slices.
      for (uint32_t i = 0; i < n; i++) {
         masks[i] = VNCBitmask_CreateSlice(dirty, tops_[i], bottoms_[i] - tops_[i]);
         totalDirty += static_cast<int32_t>(VNCBitmask_PopCount(masks[i]));
      }
      for (uint32_t i = 0; i < n; i++) {
         VNCFlarnEncodeFrameParams &p = params[i];
         p.pixels = pixels;
         p.pixelStride = stride;
         p.frameId = static_cast<int32_t>(frames_);
         p.now = o.now;
         p.dirtyMask = masks[i];
         p.dirtyCount = static_cast<int32_t>(VNCBitmask_PopCount(masks[i]));
         // The budget is shared out by dirty blocks: 1000 bytes over slices with 30, 10 and 0
         // dirty blocks gives 750, 250 and 25, as a clean slice counts as one block. The product
         // is taken in 64 bits so it cannot overflow. With nothing dirty, all slices get equal
         // parts.
         p.byteBudget = totalDirty > 0
                            ? static_cast<int32_t>(int64_t{o.byteBudget} *
                                                   std::max(p.dirtyCount, 1) / totalDirty)
                            : o.byteBudget / static_cast<int32_t>(n);
         p.boostAllowed = o.boostAllowed;
         p.classifyAll = o.classifyAll;
         p.anyDirty = totalDirty > 0;
         // The time of the last earlier frame with dirty blocks, or -1 before there was one; this
         // frame's own time is stored only at the end.
         p.lastDirtyTime = lastDirtyTime_;
         p.loopFilter = o.loopFilter;
         p.highChange = o.highChange;
         p.videoMode = o.videoMode;
         VNCFlarnEncode_EncodeStart(contexts_[i], &p);
      }
      // The encode times start after every EncodeStart and run through the passes, EncodeFinish
      // and the encoder's cache commit.
      auto encodeStart = std::chrono::steady_clock::now();
      double encodeCpuStart = threadCpuSeconds();
      std::vector<Work> work(n);
      for (uint32_t i = 0; i < n; i++) {
         work[i].ctx = contexts_[i];
      }
      // A single slice runs on the calling thread even when a pool is set.
      if (cfg_.pool != nullptr && n > 1) {
         std::vector<void *> items(n);
         for (uint32_t i = 0; i < n; i++) {
            items[i] = &work[i];
         }
         VNCThreadPool_QueueWork(cfg_.pool, runSlice, items.data(), nullptr, n, raise, sema_);
         // Blocks until raise() signals that the work is done. items and work are locals the pool
         // threads use, and the counts below are read from the contexts, so neither may be touched
         // earlier.
         MXUser_DownSemaphore(sema_);
      } else {
         for (Work &w : work) {
            runSlice(&w);
         }
      }
      for (uint32_t i = 0; i < n; i++) {
         VNCFlarnEncode *ctx = contexts_[i];
         stats.blits += ctx->blitCount;
         stats.cacheReplays += ctx->cacheCount;
         stats.solids += ctx->solidCount;
         for (int32_t k = 0; k < ctx->candidateMotionCount; k++) {
            stats.candidates.emplace_back(ctx->candidateMotionX[k], ctx->candidateMotionY[k]);
            // Only vectors that were used get an entry; the same vector found by several slices is
            // summed into one.
            if (ctx->blitUses[k] > 0) {
               stats.blitVectors[{ctx->candidateMotionX[k], ctx->candidateMotionY[k]}] +=
                   ctx->blitUses[k];
            }
         }
         VNCFlarnEncodeFrameResult result{};
         VNCFlarnEncode_EncodeFinish(ctx, &result);
         stats.inter += result.interCount;
         stats.intra += result.intraCount;
         stats.skipOne += result.skipOneCount;
         stats.boostPending = stats.boostPending || result.boostPending;
         // The slice's parameters point at this mask, so it is freed only once the slice has
         // finished.
         VNCBitmask_Destroy(masks[i]);
      }
      if (encoderL2_ != nullptr) {
         // One commit a frame, after the last slice has finished.
         VNCFlarnL2Cache_Commit(encoderL2_);
      }
      auto decodeStart = std::chrono::steady_clock::now();
      stats.encodeSeconds = std::chrono::duration<double>(decodeStart - encodeStart).count();
      double decodeCpuStart = threadCpuSeconds();
      stats.encodeCpuSeconds = decodeCpuStart - encodeCpuStart;
      // Hashed by slice index, not by order of completion, so runs with and without a pool can be
      // compared.
      for (const Work &w : work) {
         for (const VNCEncodeBuf *b : {&w.dirty, &w.boost}) {
            for (uint32_t k = 0; k < b->used; k++) {
               stats.streamHash = (stats.streamHash ^ b->data[k]) * 16777619u;
            }
         }
      }
      if (cfg_.decode) {
         stats.decode = deliver(work, &stats.bytes);
      } else {
         for (const Work &w : work) {
            stats.bytes += w.dirty.used + w.boost.used;
         }
      }
      // Mirrors the encoder's commit, also for a frame that sent nothing; committing on one side
      // only would let the two caches drift apart.
      if (decoderL2_ != nullptr) {
         VNCFlarnL2Cache_Commit(decoderL2_);
      }
      stats.decodeSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - decodeStart).count();
      stats.decodeCpuSeconds = threadCpuSeconds() - decodeCpuStart;
      if (totalDirty > 0) {
         lastDirtyTime_ = o.now;
      }
      lastNow_ = o.now;
      frames_++;
      return stats;
   }

   // The encoder's reference planes against the decoder's, over whole blocks.
   bool planesAgree(std::string *where = nullptr) const
   {
      uint32_t dStride = 0, dPlaneSize = 0;
      const uint8_t *d = FlarnDecodeRegionReferencePlanes(decoder_, &dStride, &dPlaneSize);
      // All contexts were given the same plane buffers, so the first one's pointer reaches the
      // whole region. It is read afresh on each call rather than remembered from the constructor.
      const uint8_t *e = contexts_[0]->refPlanes;
      for (uint32_t p = 0; p < 3; p++) {
         for (uint32_t y = 0; y < blockRows_ * 16; y++) {
            const uint8_t *er = e + size_t{p} * planeSize_ + size_t{y} * stride_;
            // The decoder reports its own stride and plane size, so the two layouts may differ and
            // only the samples are compared.
            const uint8_t *dr = d + size_t{p} * dPlaneSize + size_t{y} * dStride;
            if (memcmp(er, dr, blockCols_ * 16) != 0) {
               if (where != nullptr) {
                  uint32_t x = 0;
                  // Ends within the row, because memcmp has just found a difference there.
                  while (er[x] == dr[x]) {
                     x++;
                  }
                  *where = "plane " + std::to_string(p) + " x " + std::to_string(x) + " y " +
                           std::to_string(y) + ": encoder " + std::to_string(er[x]) + " decoder " +
                           std::to_string(dr[x]) + " (frame " + std::to_string(frames_) + ")";
               }
               return false;
            }
         }
      }
      return true;
   }

   // The encoder's reconstruction of pixel (x, y) of plane p.
   uint8_t sample(uint32_t p, uint32_t x, uint32_t y) const
   {
      // x and y may reach into the padding up to whole blocks; they are not checked.
      return contexts_[0]->refPlanes[size_t{p} * planeSize_ + size_t{y} * stride_ + x];
   }

 private:
   // One slice's job for one frame, owning both stream buffers; free() accepts those that were
   // never allocated. A copy would free the same buffers twice, so the vector of these is created
   // at its full size and never grown.
   struct Work {
      VNCFlarnEncode *ctx = nullptr;
      VNCEncodeBuf dirty{};
      VNCEncodeBuf boost{};
      ~Work()
      {
         free(dirty.data);
         free(boost.data);
      }
   };

   // Runs on a pool thread or the caller's and uses nothing but its own Work and context. The
   // dirty pass comes before the boost pass, the same order in which deliver() passes the streams
   // on.
   static void runSlice(void *item)
   {
      auto *w = static_cast<Work *>(item);
      w->dirty.limit = w->boost.limit = 1u << 30;
      VNCFlarnEncode_EncodeDirty(w->ctx, &w->dirty);
      VNCFlarnEncode_EncodeBoost(w->ctx, &w->boost);
   }

   static void raise(void *sema) { MXUser_UpSemaphore(static_cast<MXUserSemaphore *>(sema)); }

   // The next multiple of 16: 33 becomes 48, and 48 stays 48.
   static uint32_t roundUp16(uint32_t v) { return (v + 15) & ~15u; }

   VNCError decode(const std::vector<uint8_t> &payload)
   {
      // Cleared for each payload, so marks from an earlier one do not remain.
      VNCBitmask_Clear(changed_);
      return FlarnDecodeRegion_Decode(decoder_, framebuffer_.data(),
                                      static_cast<int32_t>(cfg_.width * 4), payload.data(),
                                      static_cast<uint32_t>(payload.size()), changed_);
   }

   // Frames the streams: one payload with every slice's dirty and boost streams when
   // multislice, else the dirty and the boost stream as payloads of their own.
   VNCError deliver(std::vector<Work> &work, uint32_t *bytes)
   {
      auto bytesOf = [](const VNCEncodeBuf &b) {
         return std::vector<uint8_t>(b.data, b.data + b.used);
      };
      // The constructor sets the multislice bit for more than one slice, so without it work[0] is
      // the only one.
      if (!(cfg_.caps & flarn::kCapMultislice)) {
         VNCError status = VNC_SUCCESS;
         for (const VNCEncodeBuf *b : {&work[0].dirty, &work[0].boost}) {
            // An empty stream is not sent, and the boost stream is dropped once the dirty stream
            // has failed to decode.
            if (b->used > 0 && status == VNC_SUCCESS) {
               *bytes += b->used;
               status = decode(bytesOf(*b));
            }
         }
         return status;
      }
      std::vector<std::vector<uint8_t>> slices;
      bool any = false;
      for (Work &w : work) {
         std::vector<uint8_t> s = bytesOf(w.dirty);
         std::vector<uint8_t> b = bytesOf(w.boost);
         s.insert(s.end(), b.begin(), b.end());
         any = any || !s.empty();
         slices.push_back(std::move(s));
      }
      // With every stream empty no payload is sent, and the decoder is not called for this frame.
      if (!any) {
         return VNC_SUCCESS;
      }
      std::vector<uint8_t> payload;
      // A single slice is sent without a frame header, as there are no boundaries to describe.
      if (slices.size() > 1) {
         uint32_t lengths[flarn::kMaxSlices] = {};
         // The last slice's length is left out because it follows from the payload's end: streams
         // of 100, 40 and 60 bytes list just 100 and 40.
         for (size_t i = 0; i + 1 < slices.size(); i++) {
            lengths[i] = static_cast<uint32_t>(slices[i].size());
         }
         flarn::FlarnByteSink sink;
         flarn::writeFrameHeader(sink.writer(), static_cast<uint32_t>(slices.size()), mean_,
                                 lengths);
         payload = sink.finish();
      }
      for (const auto &s : slices) {
         payload.insert(payload.end(), s.begin(), s.end());
      }
      *bytes += static_cast<uint32_t>(payload.size());
      return decode(payload);
   }

   // Carries the test's options into the dynamic configuration the contexts read. The QP range is
   // not among them; it goes into each slice's init.
   void buildConfig()
   {
      config_.id = 7;
      config_.screenIndex = 0;
      config_.numScreens = 1;
      config_.rect =
          Rect{0, 0, static_cast<int32_t>(cfg_.width), static_cast<int32_t>(cfg_.height)};
      VNCDynamicConfig &dc = config_.dynamicConfig;
      dc.alwaysLossless = cfg_.alwaysLossless;
      dc.buildToLossless = cfg_.buildToLossless;
      dc.flarnAllowICH = cfg_.allowIch;
      dc.flarnAllowSkipOne = cfg_.allowSkipOne;
      dc.flarnFullChroma = cfg_.fullChroma;
      dc.flarnRequireBGR = cfg_.requireBgr;
      dc.watermark = cfg_.watermark;
      dc.flarnDeadZoneWidth = cfg_.deadZone;
      dc.quality.flarnVideoQpFloor = cfg_.videoQpFloor;
   }

   RoundTripConfig cfg_;
   VNCRegionEncoderConfig config_{};
   uint32_t blockCols_ = 0, blockRows_ = 0, stride_ = 0, planeSize_ = 0;
   std::vector<uint8_t> planesA_, planesB_;
   VNCFlarnEncodeRegionState *region_ = nullptr;
   VNCFlarnL2Cache *encoderL2_ = nullptr;
   VNCFlarnL2Cache *decoderL2_ = nullptr;
   VNCFlarnCacheScreenState *screenState_ = nullptr;
   std::vector<VNCFlarnEncode *> contexts_;
   std::vector<uint32_t> tops_, bottoms_;
   FlarnDecodeRegion *decoder_ = nullptr;
   // Passed by address when the decoder is created and again when it is destroyed, so it has to
   // live as long as the decoder.
   uint64_t budget_ = 1ull << 34;
   uint64_t mean_ = 0;
   std::vector<uint8_t> framebuffer_;
   VNCBitmask *changed_ = nullptr;
   MXUserSemaphore *sema_ = nullptr;
   double lastDirtyTime_ = -1;
   // The time of the latest frame, handed to the contexts when they are destroyed.
   double lastNow_ = 0;
   uint32_t frames_ = 0;
};

} // namespace flarntest
