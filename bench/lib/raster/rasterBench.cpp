// Raster operations at 1920x1080, each beside the limit it is measured against:
//   Fill/Memset and Copy/Memcpy (goal: within 1.2x), Convert and AlphaBlend against Memcpy
//   (reported), CompareCopy/MemcmpMemcpy for a masked compare-copy of a frame (goal: within
//   1.5x), Scale/LibyuvScale for 1080p to 720p (goal: at least half libyuv's speed),
//   PngEncode/LibpngDirect (goal: under 5 % overhead) and region union/subtract of 10k boxes.
// Compare the times of each _Ours/_Peer pair.

#include "imageUtil.h"
#include "miRegion.h"
#include "raster.h"
#include "vncBitmask.h"

#include <benchmark/benchmark.h>

#include <libyuv/scale_argb.h>
#include <png.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;
constexpr uint32_t kPitch = kW * 4;
constexpr size_t kFrameBytes = size_t(kPitch) * kH;

std::vector<uint8_t> randomFrame(uint32_t seed, size_t bytes = kFrameBytes)
{
   std::mt19937 rng(seed);
   std::vector<uint8_t> v(bytes);
   for (size_t i = 0; i < bytes; i += 4) {
      uint32_t r = static_cast<uint32_t>(rng());
      memcpy(&v[i], &r, std::min<size_t>(4, bytes - i));
   }
   return v;
}

// A desktop-like frame: flat areas and gradients with a little noise, as screens compress.
std::vector<uint8_t> screenFrame(uint32_t w, uint32_t h)
{
   std::mt19937 rng(3);
   std::vector<uint8_t> v(size_t(w) * h * 4);
   for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
         uint8_t *p = &v[(size_t(y) * w + x) * 4];
         bool window = (x / 64 + y / 48) % 3 == 0;
         p[0] = window ? 0xf0 : uint8_t(x / 8);
         p[1] = window ? 0xf0 : uint8_t(y / 4);
         p[2] = window ? uint8_t(rng() % 2 ? 0x20 : 0xf0) : 0x40;
         p[3] = 0xff;
      }
   }
   return v;
}

void frameBytes(benchmark::State &state, size_t bytes)
{
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Fill_Ours(benchmark::State &state)
{
   std::vector<uint8_t> dst(kFrameBytes);
   for (auto _ : state) {
      Raster_RectFill(dst.data(), kPitch, 4, 0x11223344u, 0, 0, kW, kH);
      benchmark::ClobberMemory();
   }
   frameBytes(state, kFrameBytes);
}

void BM_Fill_Memset(benchmark::State &state)
{
   std::vector<uint8_t> dst(kFrameBytes);
   for (auto _ : state) {
      memset(dst.data(), 0x11, kFrameBytes);
      benchmark::ClobberMemory();
   }
   frameBytes(state, kFrameBytes);
}

void BM_Copy_Ours(benchmark::State &state)
{
   std::vector<uint8_t> src = randomFrame(1), dst(kFrameBytes);
   for (auto _ : state) {
      Raster_RectCopy(dst.data(), kPitch, src.data(), kPitch, 4, 0, 0, 0, 0, kW, kH);
      benchmark::ClobberMemory();
   }
   frameBytes(state, kFrameBytes);
}

void BM_Copy_Memcpy(benchmark::State &state)
{
   std::vector<uint8_t> src = randomFrame(1), dst(kFrameBytes);
   for (auto _ : state) {
      memcpy(dst.data(), src.data(), kFrameBytes);
      benchmark::ClobberMemory();
   }
   frameBytes(state, kFrameBytes);
}

// A sub-rectangle copy, row by row.
void BM_CopyRect_Ours(benchmark::State &state)
{
   std::vector<uint8_t> src = randomFrame(1), dst(kFrameBytes);
   for (auto _ : state) {
      Raster_RectCopy(dst.data(), kPitch, src.data(), kPitch, 4, 8, 0, 0, 0, kW - 16, kH);
      benchmark::ClobberMemory();
   }
   frameBytes(state, size_t(kW - 16) * 4 * kH);
}

void BM_Convert32To16_Ours(benchmark::State &state)
{
   std::vector<uint8_t> src = randomFrame(2), dst(kFrameBytes / 2);
   for (auto _ : state) {
      Raster_ConvertPixels(dst.data(), kW * 2, 16, src.data(), kPitch, 32, false, nullptr, 0, 0, 0,
                           0, kW, kH);
      benchmark::ClobberMemory();
   }
   frameBytes(state, kFrameBytes);
}

void BM_Convert16To32_Ours(benchmark::State &state)
{
   std::vector<uint8_t> src = randomFrame(2, kFrameBytes / 2), dst(kFrameBytes);
   for (auto _ : state) {
      Raster_ConvertPixels(dst.data(), kPitch, 32, src.data(), kW * 2, 16, false, nullptr, 0, 0, 0,
                           0, kW, kH);
      benchmark::ClobberMemory();
   }
   frameBytes(state, kFrameBytes);
}

void BM_AlphaBlend_Ours(benchmark::State &state)
{
   std::vector<uint8_t> src = randomFrame(4), dst = randomFrame(5);
   for (auto _ : state) {
      Raster_AlphaBlendOver(dst.data(), 0, 0, kPitch, src.data(), 0, 0, kPitch, kW, kH);
      benchmark::ClobberMemory();
   }
   frameBytes(state, kFrameBytes);
}

// A full frame marked changed where a quarter of the blocks really changed.
struct CompareFrames {
   std::vector<uint8_t> src = randomFrame(6);
   std::vector<uint8_t> base = src;
   CompareFrames()
   {
      for (uint32_t y = 0; y < kH; y += 16) {
         for (uint32_t x = 0; x < kW; x += 64) {
            base[size_t(y) * kPitch + x * 4] ^= 1;
         }
      }
   }
};

void BM_CompareCopy_Ours(benchmark::State &state)
{
   CompareFrames f;
   VNCBitmask *mask = VNCBitmask_Create(kW, kH, 16);
   std::vector<uint8_t> dst(kFrameBytes);
   for (auto _ : state) {
      state.PauseTiming();
      dst = f.base;
      VNCBitmask_Set(mask);
      state.ResumeTiming();
      benchmark::DoNotOptimize(VNCBitmask_CompareCopyMasked(mask, dst.data(), kPitch, f.src.data(),
                                                            kPitch, 0, 0, kW, kH, 32, 0));
   }
   VNCBitmask_Destroy(mask);
   frameBytes(state, kFrameBytes);
}

// memcmp over the whole frame (an equal copy, so that it reads every byte) and memcpy.
void BM_CompareCopy_MemcmpMemcpy(benchmark::State &state)
{
   CompareFrames f;
   std::vector<uint8_t> same = f.src;
   std::vector<uint8_t> dst(kFrameBytes);
   for (auto _ : state) {
      state.PauseTiming();
      dst = f.base;
      state.ResumeTiming();
      benchmark::DoNotOptimize(memcmp(same.data(), f.src.data(), kFrameBytes));
      memcpy(dst.data(), f.src.data(), kFrameBytes);
      benchmark::ClobberMemory();
   }
   frameBytes(state, kFrameBytes);
}

constexpr uint32_t kOutW = 1280;
constexpr uint32_t kOutH = 720;

void BM_Scale_Ours(benchmark::State &state)
{
   std::vector<uint8_t> src = screenFrame(kW, kH), dst(size_t(kOutW) * kOutH * 4);
   Rect from = {0, 0, int32_t(kW), int32_t(kH)};
   Rect to = {0, 0, int32_t(kOutW), int32_t(kOutH)};
   for (auto _ : state) {
      Raster_Scale(dst.data(), kOutW * 4, &to, &to, src.data(), kPitch, &from, 1);
      benchmark::ClobberMemory();
   }
   frameBytes(state, kFrameBytes);
}

void BM_Scale_LibyuvScale(benchmark::State &state)
{
   std::vector<uint8_t> src = screenFrame(kW, kH), dst(size_t(kOutW) * kOutH * 4);
   for (auto _ : state) {
      libyuv::ARGBScale(src.data(), int(kPitch), int(kW), int(kH), dst.data(), int(kOutW * 4),
                        int(kOutW), int(kOutH), libyuv::kFilterBilinear);
      benchmark::ClobberMemory();
   }
   frameBytes(state, kFrameBytes);
}

constexpr uint32_t kPngW = 640;
constexpr uint32_t kPngH = 480;

void BM_PngEncode_Ours(benchmark::State &state)
{
   std::vector<uint8_t> px = screenFrame(kPngW, kPngH);
   ImageUtilImage img = {};
   img.width = kPngW;
   img.height = kPngH;
   img.depth = 24;
   img.bpp = 32;
   img.bytesPerLine = kPngW * 4;
   img.data = px.data();
   for (auto _ : state) {
      DynBuf out;
      benchmark::DoNotOptimize(ImageUtil_ConstructPNGBuffer(&img, nullptr, &out));
      DynBuf_Destroy(&out);
   }
   frameBytes(state, px.size());
}

void appendPng(png_structp png, png_bytep data, size_t length)
{
   auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
   out->insert(out->end(), data, data + length);
}

void BM_PngEncode_LibpngDirect(benchmark::State &state)
{
   std::vector<uint8_t> px = screenFrame(kPngW, kPngH);
   for (auto _ : state) {
      std::vector<uint8_t> out;
      png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
      png_infop info = png_create_info_struct(png);
      if (setjmp(png_jmpbuf(png))) {
         state.SkipWithError("libpng failed");
         break;
      }
      png_set_write_fn(png, &out, appendPng, nullptr);
      png_set_IHDR(png, info, kPngW, kPngH, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                   PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      png_set_bgr(png);
      png_write_info(png, info);
      for (uint32_t y = 0; y < kPngH; y++) {
         png_write_row(png, px.data() + size_t(y) * kPngW * 4);
      }
      png_write_end(png, nullptr);
      png_destroy_write_struct(&png, &info);
      benchmark::DoNotOptimize(out.data());
   }
   frameBytes(state, px.size());
}

std::vector<Rect> randomBoxes(size_t n)
{
   std::mt19937 rng(8);
   std::vector<Rect> boxes(n);
   for (Rect &r : boxes) {
      int32_t x = int32_t(rng() % kW), y = int32_t(rng() % kH);
      r = {x, y, x + 1 + int32_t(rng() % 64), y + 1 + int32_t(rng() % 64)};
   }
   return boxes;
}

void BM_RegionUnion10k(benchmark::State &state)
{
   std::vector<Rect> boxes = randomBoxes(10000);
   for (auto _ : state) {
      miRegion r;
      miRegionInit(&r, nullptr, 0);
      for (Rect b : boxes) {
         miApplyRect(&r, &r, &b, miUnion);
      }
      benchmark::DoNotOptimize(miRegionNumRects(&r));
      miRegionUninit(&r);
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * boxes.size()));
}

// The same union built at once from the unordered list.
void BM_RegionFromRects10k(benchmark::State &state)
{
   std::vector<Rect> boxes = randomBoxes(10000);
   std::vector<miRectangle> rects;
   for (const Rect &b : boxes) {
      rects.push_back({b.left, b.top, uint16_t(b.right - b.left), uint16_t(b.bottom - b.top)});
   }
   for (auto _ : state) {
      miRegion *r = miRectsToRegion(int32_t(rects.size()), rects.data(), 0);
      benchmark::DoNotOptimize(miRegionNumRects(r));
      miRegionDestroy(r);
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rects.size()));
}

void BM_RegionSubtract10k(benchmark::State &state)
{
   std::vector<Rect> boxes = randomBoxes(10000);
   Rect screen = {0, 0, int32_t(kW), int32_t(kH)};
   for (auto _ : state) {
      miRegion r;
      miRegionInit(&r, &screen, 0);
      for (Rect b : boxes) {
         miApplyRect(&r, &r, &b, miSubtract);
      }
      benchmark::DoNotOptimize(miRegionNumRects(&r));
      miRegionUninit(&r);
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * boxes.size()));
}

} // namespace

BENCHMARK(BM_Fill_Ours);
BENCHMARK(BM_Fill_Memset);
BENCHMARK(BM_Copy_Ours);
BENCHMARK(BM_Copy_Memcpy);
BENCHMARK(BM_CopyRect_Ours);
BENCHMARK(BM_Convert32To16_Ours);
BENCHMARK(BM_Convert16To32_Ours);
BENCHMARK(BM_AlphaBlend_Ours);
BENCHMARK(BM_CompareCopy_Ours);
BENCHMARK(BM_CompareCopy_MemcmpMemcpy);
BENCHMARK(BM_Scale_Ours);
BENCHMARK(BM_Scale_LibyuvScale);
BENCHMARK(BM_PngEncode_Ours);
BENCHMARK(BM_PngEncode_LibpngDirect);
BENCHMARK(BM_RegionUnion10k);
BENCHMARK(BM_RegionFromRects10k);
BENCHMARK(BM_RegionSubtract10k);
