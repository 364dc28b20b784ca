// Frames per second of the Flarn decoder at 1920x1080 on one thread and 3840x2160 in four slices
// on a pool of four, for text-like palette blocks, photo-like transform blocks, lossless
// residual blocks and a 5 % dirty UI frame; then on frames the real encoder wrote (the first
// frame of a private Xvfb desktop with xterms, lossless, and the photo at three QPs with their
// PSNR); side by side with tjDecompress2 of 1080p JPEGs (4:2:0, qualities 75, 90, 95) of the
// same photo, with their PSNR, and zlib's inflate of a compressed 1080p frame. Goals: 1080p
// text at 120 frames per second or more; photo no slower than tjDecompress2 at equal PSNR.
//
// Streams (flarnSyntheticStreams.h) are written once against a fresh region; every iteration
// decodes them into a newly created region (creation is not timed), so that each frame meets the
// state it was written for.

#include "flarnDecode.h"

#include "flarnDesktopFrames.h"
#include "flarnRoundTrip.h"
#include "flarnSyntheticStreams.h"
#include "vncBitmask.h"
#include "vncFlarnCacheShared.h"
#include "vncThreadPool.h"
#include "vthread.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace flarnsynth;

namespace {

VNCThreadPool *pool()
{
   static VNCThreadPool *p = [] {
      VThread_Init("flarnDecodeBench");
      VNCThreadPoolInitParams params = {"benchSlices", 0, 0, 0, 4};
      return VNCThreadPool_Init(&params);
   }();
   return p;
}

void decodeBench(benchmark::State &state, Content content, uint32_t width, uint32_t height,
                 uint32_t slices)
{
   Stream s = makeStream(content, width, height, slices);
   std::vector<uint8_t> framebuffer(static_cast<size_t>(width) * height * 4);
   VNCBitmask *changed = VNCBitmask_Create(width, height, 16);
   VNCThreadPool *workers = slices > 1 ? pool() : nullptr;
   for (auto _ : state) {
      state.PauseTiming();
      uint64_t budget = 1ull << 30;
      VNCFlarnL2Cache *shared = nullptr;
      FlarnDecodeRegion *region = FlarnDecodeRegion_CreateContext(
          width, height, 0, 3, 0, &budget, ~uint64_t{0}, s.init.data(),
          static_cast<uint32_t>(s.init.size()), workers, &shared);
      if (!s.prime.empty()) {
         FlarnDecodeRegion_Decode(region, framebuffer.data(), static_cast<int32_t>(width * 4),
                                  s.prime.data(), static_cast<uint32_t>(s.prime.size()), changed);
      }
      VNCBitmask_Clear(changed);
      state.ResumeTiming();
      VNCError status =
          FlarnDecodeRegion_Decode(region, framebuffer.data(), static_cast<int32_t>(width * 4),
                                   s.frame.data(), static_cast<uint32_t>(s.frame.size()), changed);
      state.PauseTiming();
      if (status != VNC_SUCCESS) {
         state.SkipWithError("frame refused");
      }
      FlarnDecodeRegion_DestroyContext(region, &budget);
      VNCFlarnL2Cache_Destroy(shared);
      state.ResumeTiming();
   }
   VNCBitmask_Destroy(changed);
   state.counters["fps"] =
       benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
   state.counters["bytes"] = static_cast<double>(s.frame.size());
}

// Smooth photo-like content with some noise.
std::vector<uint8_t> photo(uint32_t width, uint32_t height)
{
   std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
   std::mt19937 rng(3);
   for (uint32_t y = 0; y < height; y++) {
      for (uint32_t x = 0; x < width; x++) {
         for (int c = 0; c < 3; c++) {
            double v = 128 + 60 * std::sin(x * 0.013 * (c + 1) + y * 0.007) +
                       40 * std::cos(y * 0.021 + c) + static_cast<int>(rng() % 17) - 8;
            rgb[(static_cast<size_t>(y) * width + x) * 3 + c] =
                static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
         }
      }
   }
   return rgb;
}

void BM_InflateLossless(benchmark::State &state)
{
   const uint32_t width = 1920, height = 1080;
   std::vector<uint8_t> rgb = photo(width, height);
   std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
   for (size_t i = 0; i < static_cast<size_t>(width) * height; i++) {
      std::copy(&rgb[3 * i], &rgb[3 * i] + 3, &frame[4 * i]);
   }
   uLongf packedSize = compressBound(frame.size());
   std::vector<uint8_t> packed(packedSize);
   compress2(packed.data(), &packedSize, frame.data(), frame.size(), 6);
   std::vector<uint8_t> out(frame.size());
   for (auto _ : state) {
      uLongf outSize = out.size();
      uncompress(out.data(), &outSize, packed.data(), packedSize);
      benchmark::DoNotOptimize(out.data());
   }
   state.counters["fps"] =
       benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
   state.counters["bytes"] = static_cast<double>(packedSize);
}

// PSNR in dB of the 32-bit frame b against a (blue, green and red bytes).
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
   double sum = 0;
   size_t n = 0;
   for (size_t i = 0; i < a.size(); i++) {
      if (i % 4 != 3) {
         double d = static_cast<double>(a[i]) - b[i];
         sum += d * d;
         n++;
      }
   }
   return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// The decoder on a frame the real encoder wrote: each iteration encodes the frame into a fresh
// encoder and decoder pair and times the decode alone (processor time of the calling thread).
void encodedFrameBench(benchmark::State &state, const std::vector<uint8_t> &pixels,
                       flarntest::RoundTripConfig cfg)
{
   VNCBitmask *dirty = VNCBitmask_Create(cfg.width, cfg.height, 16);
   VNCBitmask_Set(dirty);
   flarntest::FrameOptions o;
   o.loopFilter = false;
   double quality = 0;
   uint32_t bytes = 0;
   for (auto _ : state) {
      flarntest::RoundTrip rt(cfg);
      flarntest::FrameStats st =
          rt.frame(pixels.data(), static_cast<int32_t>(cfg.width * 4), dirty, o);
      if (st.decode != VNC_SUCCESS) {
         state.SkipWithError("frame refused");
         break;
      }
      state.SetIterationTime(st.decodeCpuSeconds);
      if (bytes == 0) {
         quality = psnr(pixels, rt.framebuffer());
         bytes = st.bytes;
      }
   }
   VNCBitmask_Destroy(dirty);
   state.counters["fps"] =
       benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
   state.counters["bytes"] = bytes;
   state.counters["psnr"] = quality;
}

// The first frame of a private Xvfb desktop session (two xterms paging text under openbox),
// lossless.
void BM_DesktopText1080pEncoded(benchmark::State &state)
{
   static const flarntest::DesktopCapture capture = flarntest::desktopToolsPresent()
                                                        ? flarntest::captureDesktop(1920, 1080)
                                                        : flarntest::DesktopCapture{};
   if (capture.frames.empty()) {
      state.SkipWithError("no desktop capture (Xvfb, openbox, xterm, xdotool, ffmpeg, less)");
      return;
   }
   flarntest::RoundTripConfig cfg;
   cfg.width = 1920;
   cfg.height = 1080;
   cfg.caps = kCapBgrPlanes;
   cfg.alwaysLossless = true;
   encodedFrameBench(state, capture.frames[0], cfg);
}

std::vector<uint8_t> photoFrame()
{
   std::vector<uint8_t> rgb = photo(1920, 1080);
   std::vector<uint8_t> frame(rgb.size() / 3 * 4);
   for (size_t i = 0; i < rgb.size() / 3; i++) {
      frame[4 * i] = rgb[3 * i + 2];
      frame[4 * i + 1] = rgb[3 * i + 1];
      frame[4 * i + 2] = rgb[3 * i];
   }
   return frame;
}

// The photo through the encoder at the QP given (as its minimum and maximum), with its PSNR;
// BM_TjDecompress2 reports PSNR at three JPEG qualities, and the rows of nearest PSNR give the
// speed ratio at equal quality.
void BM_Photo1080pEncoded(benchmark::State &state)
{
   static const std::vector<uint8_t> frame = photoFrame();
   flarntest::RoundTripConfig cfg;
   cfg.width = 1920;
   cfg.height = 1080;
   cfg.minQp = cfg.maxQp = static_cast<int32_t>(state.range(0));
   encodedFrameBench(state, frame, cfg);
}

// tjDecompress2 of a 4:2:0 JPEG of the photo at the quality given; "psnr" against the source.
void BM_TjDecompress2(benchmark::State &state)
{
   const uint32_t width = 1920, height = 1080;
   std::vector<uint8_t> rgb = photo(width, height);
   tjhandle compressor = tjInitCompress();
   unsigned char *jpeg = nullptr;
   unsigned long jpegSize = 0;
   tjCompress2(compressor, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &jpegSize, TJSAMP_420,
               static_cast<int>(state.range(0)), 0);
   tjDestroy(compressor);
   tjhandle decompressor = tjInitDecompress();
   std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
   for (auto _ : state) {
      tjDecompress2(decompressor, jpeg, jpegSize, out.data(), width, 0, height, TJPF_BGRX, 0);
      benchmark::DoNotOptimize(out.data());
   }
   tjDestroy(decompressor);
   tjFree(jpeg);
   state.counters["fps"] =
       benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
   state.counters["bytes"] = static_cast<double>(jpegSize);
   std::vector<uint8_t> source = photoFrame();
   for (size_t i = 3; i < out.size(); i += 4) {
      out[i] = 0;
   }
   state.counters["psnr"] = psnr(source, out);
}

BENCHMARK_CAPTURE(decodeBench, Text1080p, Content::Text, 1920, 1080, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeBench, Photo1080p, Content::Photo, 1920, 1080, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeBench, Lossless1080p, Content::Lossless, 1920, 1080, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeBench, Dirty5Percent1080p, Content::Dirty, 1920, 1080, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeBench, Text2160p4Slices, Content::Text, 3840, 2160, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decodeBench, Photo2160p4Slices, Content::Photo, 3840, 2160, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TjDecompress2)->Arg(75)->Arg(90)->Arg(95)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopText1080pEncoded)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Photo1080pEncoded)
   ->Arg(3)
   ->Arg(4)
   ->Arg(8)
   ->Unit(benchmark::kMillisecond)
   ->UseManualTime();
BENCHMARK(BM_InflateLossless)->Unit(benchmark::kMillisecond);

} // namespace
