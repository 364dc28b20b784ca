// The region encoders per frame:
//  - the blit search on a 1920 x 1080 page of text scrolled by 48 pixels a frame (goal: a few
//    milliseconds a frame; the counter goalRatio is the time against 3 ms, below 1 meets it) and
//    on a frame of noise where nothing moved (the cost of a fruitless search);
//  - the Flarn region encoder at 1920 x 1080 in one slice and at 3840 x 2160 in four slices on
//    four workers (and in one slice, for the gain), on text scrolled by 16 pixels (every block
//    changes) and on a quarter of the screen redrawn, beside tjCompress2 of the same whole frame at
//    quality 90;
//  - the adaptive encoder on four changed 480 x 270 photo-like rectangles of a 1920 x 1080
//    screen (JPEG at quality 90), beside tjCompress2 of the same four rectangles.

#include "frameTestSupport.h"
#include "vncBitmask.h"
#include "vncBlitDetect.h"
#include "vncEncodeBuf.h"
#include "vncEncodeRegionFlarnInt.h"
#include "vncEncodeRegionTypes.h"
#include "vncFlarnCacheShared.h"
#include "vncProtocol.h"
#include "vncThreadPool.h"
#include "vthread.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;
constexpr double kBlitGoalMs = 3.0;

struct MaskDeleter {
   void operator()(VNCBitmask *m) const { VNCBitmask_Destroy(m); }
};
using Mask = std::unique_ptr<VNCBitmask, MaskDeleter>;

// Frames scrolled (or replaced by noise) in turn, with the changed blocks of each step.
struct BlitWorkload {
   TestFrame frames[2];
   Mask dirty[2];
   explicit BlitWorkload(bool scroll)
   {
      frames[0] = TestFrame(kW, kH);
      frames[1] = TestFrame(kW, kH);
      fillText(frames[0], 0, 0, kW, kH, 1);
      if (scroll) {
         fillText(frames[1], 0, 0, kW, kH, 2);
         moveArea(frames[1], frames[0], 0, 0, kW, kH, 0, -48);
      } else {
         fillNoise(frames[1], 0, 0, kW, kH, 2);
      }
      dirty[0].reset(diffMask(frames[1], frames[0]));
      dirty[1].reset(diffMask(frames[0], frames[1]));
   }
};

void BM_BlitSearch1080p(benchmark::State &state)
{
   BlitWorkload w(state.range(0) != 0);
   VNCBlitDetect *d = VNCBlitDetect_Create(kW, kH, 0, 0, 0);
   VNCBlitDetectResult *r = nullptr;
   VNCBlitDetect_Search(d, w.frames[0].data(), w.frames[0].stride(), &r, false);
   uint32_t i = 1;
   int64_t found = 0;
   for (auto _ : state) {
      VNCBlitDetect_SetDirty(d, w.dirty[i].get());
      VNCBlitDetect_Search(d, w.frames[i].data(), w.frames[i].stride(), &r, false);
      found += r != nullptr;
      i ^= 1;
   }
   VNCBlitDetect_Destroy(d);
   state.counters["found"] = benchmark::Counter((double)found / (double)state.iterations());
   state.counters["msPerFrame"] =
       benchmark::Counter((double)state.iterations() * 1e-3,
                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
   state.counters["goalRatio"] =
       benchmark::Counter((double)state.iterations() * 1e-3 * kBlitGoalMs,
                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BlitSearch1080p)->ArgName("scroll")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

struct Buf {
   VNCEncodeBuf b = {};
   Buf() { b.limit = 1u << 30; }
   ~Buf() { free(b.data); }
};

void perFrameCounters(benchmark::State &state)
{
   state.counters["fps"] =
       benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

// The frames of a session: text scrolled by 16 pixels with a new line at the bottom (every block
// changes), or a quarter of the screen redrawn; new content every frame, so no cache holds it.
struct SessionFrames {
   TestFrame frame;
   Mask dirty;
   bool scroll;
   uint32_t seed = 1;
   SessionFrames(uint32_t w, uint32_t h, bool scrolling) : frame(w, h), scroll(scrolling)
   {
      fillText(frame, 0, 0, (int32_t)w, (int32_t)h, seed);
   }
   void advance()
   {
      const TestFrame before = frame;
      const int32_t w = (int32_t)frame.width, h = (int32_t)frame.height;
      seed++;
      if (scroll) {
         moveArea(frame, before, 0, 16, w, h - 16, 0, -16);
         fillText(frame, 0, h - 16, w, 16, seed);
      } else {
         fillText(frame, w / 4, h / 4, w / 2, h / 2, seed);
      }
      dirty.reset(diffMask(before, frame));
   }
};

struct PoolDeleter {
   void operator()(VNCThreadPool *p) const { VNCThreadPool_Exit(p); }
};

// The Flarn region encoder at w x h: one slice without a pool, else slices on a pool of four.
void BM_FlarnRegion(benchmark::State &state, uint32_t w, uint32_t h, bool slices)
{
   VThread_Init("regionBench");
   SessionFrames s(w, h, state.range(0) == 0);
   std::unique_ptr<VNCThreadPool, PoolDeleter> pool;
   if (slices) {
      VNCThreadPoolInitParams p = {};
      p.name = "benchSlices";
      p.numThreads = 4;
      pool.reset(VNCThreadPool_Init(&p));
   }
   VNCClientCapsRecord caps = {1ull << VNC_CAP_FLARN_CODEC_RECT};
   VNCRegionEncoderConfig c = {};
   c.id = 1;
   c.numScreens = 1;
   c.rect = {0, 0, (int32_t)w, (int32_t)h};
   c.clientCaps = &caps;
   c.clientFlarnVersions = 0x8020;
   c.clientFlarnCaps = 0xa3f;
   c.sliceThreadPool = pool.get();
   VNCDynamicConfig &d = c.dynamicConfig;
   d.allowFlarnCodec = 1;
   d.flarnMaxVersion = 3;
   d.allowFlarnSharedCache = 1;
   d.allowFlarnMultislice = 1;
   d.quality.jpegQualityMin = 25;
   d.quality.jpegQualityMax = 90;
   VNCRegionEncoder *e = VNCEncodeRegionFlarn_Create(&c);
   VNCFlarnL2Cache *l2 = slices ? VNCFlarnL2Cache_Create(64ull << 20, 0, false) : nullptr;
   VNCRegionEncoder_InitUpdateCache(e, 0, 0, 0, 64u << 10, 0, l2);
   Buf buf;
   VNCRegionEncoderFrame f = {};
   f.frameId = -1;
   f.byteBudget = 4u << 20;
   double t = 1;
   uint64_t bytes = 0;
   auto frame = [&]() {
      buf.b.used = 0;
      buf.b.rectCount = 0;
      VNCRegionEncoder_PrepareEncode(e, &buf.b);
      f.pixels = s.frame.data();
      f.stride = s.frame.stride();
      f.dirtyMask = s.dirty.get();
      f.captureTime = t += 0.02;
      VNCRegionEncoder_Encode(e, &f, &buf.b);
      if (l2 != nullptr) {
         VNCFlarnL2Cache_Commit(l2);
      }
      return buf.b.used;
   };
   frame(); // the whole screen once
   for (auto _ : state) {
      state.PauseTiming();
      s.advance();
      state.ResumeTiming();
      bytes += frame();
   }
   state.counters["slices"] = reinterpret_cast<VNCEncodeRegionFlarn *>(e)->sliceCount;
   state.counters["bytesPerFrame"] = (double)bytes / (double)state.iterations();
   perFrameCounters(state);
   VNCRegionEncoder_Destroy(e);
   VNCFlarnL2Cache_Destroy(l2);
}
BENCHMARK_CAPTURE(BM_FlarnRegion, 1080p_1slice, 1920, 1080, false)
    ->ArgName("quarter")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FlarnRegion, 4K_4slices, 3840, 2160, true)
    ->ArgName("quarter")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same 4K screen in one slice: what the slices gain.
BENCHMARK_CAPTURE(BM_FlarnRegion, 4K_1slice, 3840, 2160, false)
    ->ArgName("quarter")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// tjCompress2 of whole frames of the same session at quality 90 (4:4:4).
void BM_tjCompress2Frame(benchmark::State &state, uint32_t w, uint32_t h)
{
   SessionFrames s(w, h, true);
   tjhandle tj = tjInitCompress();
   std::vector<uint8_t> out(tjBufSize((int)w, (int)h, TJSAMP_444));
   uint64_t bytes = 0;
   for (auto _ : state) {
      state.PauseTiming();
      s.advance();
      state.ResumeTiming();
      unsigned char *p = out.data();
      unsigned long size = out.size();
      tjCompress2(tj, s.frame.data(), (int)w, s.frame.stride(), (int)h, TJPF_BGRX, &p, &size,
                  TJSAMP_444, 90, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
      bytes += size;
   }
   state.counters["bytesPerFrame"] = (double)bytes / (double)state.iterations();
   perFrameCounters(state);
   tjDestroy(tj);
}
BENCHMARK_CAPTURE(BM_tjCompress2Frame, 1080p, 1920, 1080)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_tjCompress2Frame, 4K, 3840, 2160)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A screen whose four 480 x 270 rectangles take new photo-like content every frame.
struct PhotoFrames {
   static constexpr uint32_t kRectW = 480;
   static constexpr uint32_t kRectH = 270;
   static constexpr int kCount = 4;
   std::vector<TestFrame> frames;
   std::vector<Mask> dirty;
   std::vector<Rect> rects;
   PhotoFrames()
   {
      for (int r = 0; r < 4; r++) {
         const int32_t x = 120 + (r % 2) * 960, y = 100 + (r / 2) * 540;
         rects.push_back({x, y, x + (int32_t)kRectW, y + (int32_t)kRectH});
      }
      for (int i = 0; i < kCount; i++) {
         frames.emplace_back(kW, kH, 0x00304050);
         TestFrame &f = frames.back();
         for (const Rect &r : rects) {
            for (int32_t y = r.top; y < r.bottom; y++) {
               for (int32_t x = r.left; x < r.right; x++) {
                  const double a = x / (13.0 + i), b = y / (9.0 + i);
                  const uint32_t bl = (uint32_t)(128 + 100 * std::sin(a + b));
                  const uint32_t g = (uint32_t)(128 + 100 * std::cos(a - b));
                  const uint32_t rd = (uint32_t)((x + y + 40 * i) / 4 & 0xff);
                  f.at((uint32_t)x, (uint32_t)y) = bl | g << 8 | rd << 16;
               }
            }
         }
      }
      for (int i = 0; i < kCount; i++) {
         dirty.emplace_back(diffMask(frames[(i + kCount - 1) % kCount], frames[i]));
      }
   }
};

void BM_AdaptiveDirtyRects(benchmark::State &state)
{
   PhotoFrames s;
   VNCClientCapsRecord caps = {1ull << VNC_CAP_JPEG_RECT};
   VNCRegionEncoderConfig c = {};
   c.id = 1;
   c.numScreens = 1;
   c.rect = {0, 0, (int32_t)kW, (int32_t)kH};
   c.clientCaps = &caps;
   c.dynamicConfig.allowAdaptive = 1;
   c.dynamicConfig.quality.jpegQualityMin = 90;
   c.dynamicConfig.quality.jpegQualityMid = 90;
   c.dynamicConfig.quality.jpegQualityMax = 90;
   VNCRegionEncoder *e = VNCEncodeRegionAdaptive_Create(&c);
   Buf buf;
   VNCRegionEncoderFrame f = {};
   f.frameId = -1;
   f.bandwidth = 1e10;
   double t = 1;
   uint64_t bytes = 0;
   auto frame = [&](int i) {
      buf.b.used = 0;
      buf.b.rectCount = 0;
      f.pixels = s.frames[i].data();
      f.stride = s.frames[i].stride();
      f.dirtyMask = s.dirty[i].get();
      f.captureTime = t += 0.02;
      VNCRegionEncoder_Encode(e, &f, &buf.b);
      return buf.b.used;
   };
   frame(0);
   int i = 1;
   for (auto _ : state) {
      bytes += frame(i);
      i = (i + 1) % PhotoFrames::kCount;
   }
   state.counters["bytesPerFrame"] = (double)bytes / (double)state.iterations();
   perFrameCounters(state);
   VNCRegionEncoder_Destroy(e);
}
BENCHMARK(BM_AdaptiveDirtyRects)->Unit(benchmark::kMillisecond);

void BM_tjCompress2DirtyRects(benchmark::State &state)
{
   PhotoFrames s;
   tjhandle tj = tjInitCompress();
   std::vector<uint8_t> out(tjBufSize(PhotoFrames::kRectW, PhotoFrames::kRectH, TJSAMP_444));
   uint64_t bytes = 0;
   int i = 0;
   for (auto _ : state) {
      for (const Rect &r : s.rects) {
         const uint8_t *first =
             s.frames[i].data() + (size_t)r.top * s.frames[i].stride() + (size_t)r.left * 4;
         unsigned char *p = out.data();
         unsigned long size = out.size();
         tjCompress2(tj, first, PhotoFrames::kRectW, s.frames[i].stride(), PhotoFrames::kRectH,
                     TJPF_BGRX, &p, &size, TJSAMP_444, 90, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
         bytes += size;
      }
      i = (i + 1) % PhotoFrames::kCount;
   }
   state.counters["bytesPerFrame"] = (double)bytes / (double)state.iterations();
   perFrameCounters(state);
   tjDestroy(tj);
}
BENCHMARK(BM_tjCompress2DirtyRects)->Unit(benchmark::kMillisecond);

} // namespace
