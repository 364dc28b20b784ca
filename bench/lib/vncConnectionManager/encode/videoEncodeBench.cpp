// The software H.264 encoder per 1920x1080 desktop frame (the whole screen, 10 % and 1 % of it
// changed; one and four slices) beside the distribution's x264 command line at the same preset on
// the same raw frames, and the full-range colour kernels beside libyuv's ARGBToNV12.
// Goals: full change at most 1.2 x the command line's time per frame, 1 % change 0.2 x; the
// kernels within 2 x of libyuv.

#include "hostinfo.h"
#include "vncBitmask.h"
#include "vncEncodeBuf.h"
#include "vncEncodeManager.h"
#include "vncEncodeRegionTypes.h"
#include "vncEncodeRegionVideoInt.h"
#include "vncEncodeYUV.h"
#include "vncProtocol.h"
#include "vncX264Ext.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kCliFrames = 300;

std::vector<uint8_t> desktop(uint32_t n)
{
   std::vector<uint8_t> px((size_t)kW * kH * 4);
   for (int y = 0; y < kH; y++) {
      for (int x = 0; x < kW; x++) {
         uint8_t *p = &px[((size_t)y * kW + x) * 4];
         const bool text = y % 16 < 11 && ((x / 3 + y / 16 + n) % 7) < 4 && x < kW / 2;
         p[0] = text ? 30 : (uint8_t)(x + n);
         p[1] = text ? 30 : (uint8_t)(y * 2 + n);
         p[2] = text ? 40 : (uint8_t)((x ^ y) + 3 * n);
         p[3] = 255;
      }
   }
   return px;
}

void BM_ARGBToNV12_libyuv(benchmark::State &state)
{
   std::vector<uint8_t> src = desktop(1), y((size_t)kW * kH), uv((size_t)kW * kH / 2);
   for (auto _ : state) {
      libyuv::ARGBToNV12(src.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
      benchmark::DoNotOptimize(uv.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kW * kH * 4);
}
BENCHMARK(BM_ARGBToNV12_libyuv)->Unit(benchmark::kMillisecond);

void BM_ARGBToNV12F(benchmark::State &state)
{
   std::vector<uint8_t> src = desktop(1), y((size_t)kW * kH), uv((size_t)kW * kH / 2);
   for (auto _ : state) {
      ARGBToNV12F(src.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
      benchmark::DoNotOptimize(uv.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kW * kH * 4);
}
BENCHMARK(BM_ARGBToNV12F)->Unit(benchmark::kMillisecond);

void BM_ARGBToI444_libyuv(benchmark::State &state)
{
   std::vector<uint8_t> src = desktop(1), p((size_t)kW * kH * 3);
   for (auto _ : state) {
      libyuv::ARGBToI444(src.data(), kW * 4, p.data(), kW, p.data() + kW * kH, kW,
                         p.data() + 2 * kW * kH, kW, kW, kH);
      benchmark::DoNotOptimize(p.data());
   }
}
BENCHMARK(BM_ARGBToI444_libyuv)->Unit(benchmark::kMillisecond);

void BM_ARGBToF444(benchmark::State &state)
{
   std::vector<uint8_t> src = desktop(1), p((size_t)kW * kH * 3);
   for (auto _ : state) {
      ARGBToF444(src.data(), kW * 4, p.data(), kW, p.data() + kW * kH, kW, p.data() + 2 * kW * kH,
                 kW, kW, kH);
      benchmark::DoNotOptimize(p.data());
   }
}
BENCHMARK(BM_ARGBToF444)->Unit(benchmark::kMillisecond);

// Our encoder: args {percent of the screen changed per frame, slices}.
void BM_H264Encode(benchmark::State &state)
{
   const int percent = (int)state.range(0);
   const int slices = (int)state.range(1);
   VNCEncodeManager_PowerOn();
   VNCEncodeRegionH264SetLibraryFile(VLK_BINARY_DIR "/lib/flarnRec/" VNC_X264_EXT_FILE);
   VNCClientCapsRecord caps = {1ull << VNC_CAP_H264_RECT};
   VNCRegionEncoderConfig c = {};
   c.rect = {0, 0, kW, kH};
   c.clientCaps = &caps;
   const uint8_t levels[4] = {28, 24, 18, 8};
   memcpy(c.dynamicConfig.quality.h264QpLevels, levels, 4);
   c.dynamicConfig.video.h264QpMax = 40;
   const uint8_t ages[4] = {2, 5, 10, 20};
   memcpy(c.dynamicConfig.video.ageLevels, ages, 4);
   c.dynamicConfig.video.fpsThreshold = 10;
   c.dynamicConfig.video.videoQpFloor = 28;
   c.dynamicConfig.video.dirtyQpFloor = 20;
   c.dynamicConfig.video.maxThreads = (uint8_t)slices;
   c.clientSupportsH264MultiSlice = 1;
   VNCRegionEncoder *e = VNCEncodeRegionH264_Create(&c);
   if (e == nullptr) {
      state.SkipWithError("no encoder");
      VNCEncodeManager_PowerOff();
      return;
   }
   std::vector<uint8_t> frames[2] = {desktop(1), desktop(2)};
   VNCBitmask *dirty = VNCBitmask_Create(kW, kH, 16);
   const int rows = kH * percent / 100;
   VNCEncodeBuf buf = {};
   buf.limit = 64u << 20;
   double t = (double)Hostinfo_SystemTimerNS() * 1e-9;
   uint32_t n = 0;
   for (auto _ : state) {
      VNCBitmask_Clear(dirty);
      VNCBitmask_SetXYWH(dirty, 0, 0, kW, std::max(rows, 16));
      VNCRegionEncoderFrame f = {};
      f.pixels = frames[n++ & 1].data();
      f.stride = kW * 4;
      f.frameId = -1;
      f.dirtyMask = dirty;
      f.captureTime = t += 1.0 / 30;
      f.byteBudget = 400000;
      buf.used = 0;
      e->encode(e, &f, &buf);
      benchmark::DoNotOptimize(buf.data);
   }
   state.counters["slices"] = (double)e->numThreads;
   VNCBitmask_Destroy(dirty);
   free(buf.data);
   VNCRegionEncoder_Destroy(e);
   VNCEncodeRegionH264SetLibraryFile(nullptr);
   VNCEncodeManager_PowerOff();
}
BENCHMARK(BM_H264Encode)
    ->Args({100, 1})
    ->Args({10, 1})
    ->Args({1, 1})
    ->Args({100, 4})
    ->Args({10, 4})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond);

// The x264 command line on 300 raw NV12 frames of the same desktop; the time per frame counts
// 299 frames (the first one pays the start-up). Arg: its --threads (0: its default, one frame
// thread per processor and a half; 1: one thread, as our one-slice encoder runs).
void BM_X264CommandLine(benchmark::State &state)
{
   char dir[] = "/tmp/vlkX264BenchXXXXXX";
   if (mkdtemp(dir) == nullptr) {
      state.SkipWithError("no temporary directory");
      return;
   }
   const std::string raw = std::string(dir) + "/in.nv12";
   FILE *f = fopen(raw.c_str(), "wb");
   std::vector<uint8_t> y((size_t)kW * kH), uv((size_t)kW * kH / 2);
   for (int i = 0; i < kCliFrames; i++) {
      std::vector<uint8_t> px = desktop((uint32_t)(1 + (i & 1)));
      libyuv::ARGBToNV12(px.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
      fwrite(y.data(), 1, y.size(), f);
      fwrite(uv.data(), 1, uv.size(), f);
   }
   fclose(f);
   const std::string cmd =
       "x264 --quiet --preset ultrafast --tune zerolatency --no-cabac "
       "--bframes 0 --qp 30 --input-csp nv12 --input-res 1920x1080 -o /dev/null " +
       raw + " 2>/dev/null";
   for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      if (system(cmd.c_str()) != 0) {
         state.SkipWithError("x264 failed");
         break;
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      state.SetIterationTime(took.count() / (kCliFrames - 1));
   }
   std::string rm = std::string("rm -rf ") + dir;
   if (system(rm.c_str()) != 0) {
      state.SkipWithError("cleanup failed");
   }
}
BENCHMARK(BM_X264CommandLine)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace
