// The tight writers and the update cache beside the libraries and loops they stand on: JPEG
// rectangles of 256 x 256 tiles at quality 60 (4:2:2) and 90 (4:4:4) beside tjCompress2 (goal:
// 0.9 x its speed or better), the deflate stage beside zlib level 9 with sync flushes on the same
// JPEG data (0.95 x), PNG tiles beside libpng's defaults, and a whole-screen cache search beside
// memcmp of the same blocks (within 2 x).

#include "vncBitmask.h"
#include "vncEncodeBuf.h"
#include "vncEncodeTightRect.h"
#include "vncTextMap.h"
#include "vncUpdateCache.h"

#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Tile side in pixels; at 4 bytes a pixel one tile is 262144 bytes with a stride of 1024.
constexpr int kTile = 256;

// Builds a w x h picture, 4 bytes a pixel with no row padding, that mixes hard-edged text-like
// cells with smooth gradients. It depends only on the size, so benchmarks asking for the same size
// compress identical pixels.
std::vector<uint8_t> tile(int w, int h)
{
   std::vector<uint8_t> px((size_t)w * h * 4);
   for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
         uint8_t *p = &px[((size_t)y * w + x) * 4];
         // Text fills rows 0 to 8 of each 14-row band in cells 5 pixels wide; one cell in four is
         // a gap, moving one cell left per band. In band 0 the gap is at x = 20 to 24 (20 / 5 =
         // 4), in band 1 at 15 to 19 (3 + 1 = 4).
         const bool text = y % 14 < 9 && (x / 5 + y / 14) % 4 != 0;
         // 128 plus or minus 90 stays within 38 to 218, so the cast never wraps.
         p[0] = text ? 20 : (uint8_t)(128 + 90 * std::sin(x / 17.0));
         p[1] = text ? 20 : (uint8_t)(128 + 90 * std::cos(y / 11.0));
         // Reaches exactly 255 at the far corner of a 256 x 256 tile; on the larger cache screen
         // the cast wraps, repeating the ramp every 512 steps of x + y.
         p[2] = text ? 30 : (uint8_t)((x + y) / 2);
         p[3] = 0;
      }
   }
   return px;
}

// Owns the output memory across iterations: the benchmarks reset only the used count, and the
// destructor releases data with free.
struct Buf {
   VNCEncodeBuf b = {};
   Buf() { b.limit = 64u << 20; }
   ~Buf() { free(b.data); }
};

void BM_TightJpeg(benchmark::State &state)
{
   const std::vector<uint8_t> px = tile(kTile, kTile);
   VNCEncodeTightContext *ctx = VNCEncodeTightContextCreate(false, state.range(1) != 0);
   VNCEncodeTightSetJPEGQuality(ctx, (int32_t)state.range(0));
   const Rect r = {0, 0, kTile, kTile};
   Buf buf;
   for (auto _ : state) {
      // Start each pass at the beginning of the buffer, so that the byte counter below reports one
      // rectangle and not a running sum.
      buf.b.used = 0;
      VNCEncodeTightRect(ctx, VNC_TIGHT_KIND_TIGHT, &r, &r, &buf.b, px.data(), kTile * 4);
      benchmark::DoNotOptimize(buf.b.data);
   }
   // The rate counts raw input pixels, not compressed output, which keeps it comparable with
   // BM_tjCompress2.
   state.SetBytesProcessed((int64_t)state.iterations() * kTile * kTile * 4);
   state.counters["bytes"] = buf.b.used;
   VNCEncodeTightContextDestroy(ctx);
}
BENCHMARK(BM_TightJpeg)->Args({60, 0})->Args({90, 0})->Args({60, 1});

void BM_tjCompress2(benchmark::State &state)
{
   const std::vector<uint8_t> px = tile(kTile, kTile);
   const int q = (int)state.range(0);
   tjhandle tj = tjInitCompress();
   // Sized for 4:4:4, the larger of the two samplings used, because TJFLAG_NOREALLOC forbids the
   // library to grow the buffer.
   std::vector<uint8_t> out(tjBufSize(kTile, kTile, TJSAMP_444));
   unsigned long size = 0;
   for (auto _ : state) {
      unsigned char *p = out.data();
      // tjCompress2 overwrites size with the JPEG's length, so the capacity is set again before
      // each call.
      size = out.size();
      tjCompress2(tj, px.data(), kTile, kTile * 4, kTile, TJPF_BGRX, &p, &size,
                  q < 80 ? TJSAMP_422 : TJSAMP_444, q, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
      benchmark::DoNotOptimize(p);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kTile * kTile * 4);
   state.counters["bytes"] = (double)size;
   tjDestroy(tj);
}
BENCHMARK(BM_tjCompress2)->Arg(60)->Arg(90);

// zlib level 9 with a sync flush per rectangle on the JPEG data of the tile (its cost beside
// BM_TightJpeg/60/1 minus BM_TightJpeg/60/0).
void BM_ZlibSyncFlush(benchmark::State &state)
{
   const std::vector<uint8_t> px = tile(kTile, kTile);
   tjhandle tj = tjInitCompress();
   // A null pointer lets tjCompress2 allocate the JPEG, hence tjFree at the end. This happens
   // once, outside the timed loop.
   unsigned char *jpeg = nullptr;
   unsigned long size = 0;
   tjCompress2(tj, px.data(), kTile, kTile * 4, kTile, TJPF_BGRX, &jpeg, &size, TJSAMP_422, 60,
               TJFLAG_FASTDCT);
   z_stream z = {};
   // One stream serves all iterations, so its history window carries over from one rectangle to
   // the next.
   deflateInit(&z, 9);
   // JPEG data hardly shrinks and may grow slightly; the spare room lets a single deflate call
   // take all input and finish the flush.
   std::vector<uint8_t> out(size * 2 + 1024);
   for (auto _ : state) {
      z.next_in = jpeg;
      z.avail_in = (uInt)size;
      z.next_out = out.data();
      z.avail_out = (uInt)out.size();
      deflate(&z, Z_SYNC_FLUSH);
      benchmark::DoNotOptimize(out.data());
   }
   deflateEnd(&z);
   tjFree(jpeg);
   tjDestroy(tj);
}
BENCHMARK(BM_ZlibSyncFlush);

void BM_TightPng(benchmark::State &state)
{
   const std::vector<uint8_t> px = tile(kTile, kTile);
   VNCEncodeTightContext *ctx = VNCEncodeTightContextCreate(false, false);
   VNCEncodeTightSetPNGQuality(ctx, (uint32_t)state.range(0));
   const Rect r = {0, 0, kTile, kTile};
   Buf buf;
   for (auto _ : state) {
      buf.b.used = 0;
      VNCEncodeTightPNGRect(ctx, 0, &r, &r, &buf.b, px.data(), kTile * 4);
      benchmark::DoNotOptimize(buf.b.data);
   }
   state.counters["bytes"] = buf.b.used;
   VNCEncodeTightContextDestroy(ctx);
}
BENCHMARK(BM_TightPng)->Arg(2)->Arg(1);

void BM_LibpngDefaults(benchmark::State &state)
{
   const std::vector<uint8_t> px = tile(kTile, kTile);
   // Twice the raw pixel size, leaving room for PNG framing and poorly compressible rows.
   std::vector<uint8_t> out((size_t)kTile * kTile * 8);
   png_alloc_size_t size = 0;
   for (auto _ : state) {
      png_image img = {};
      img.version = PNG_IMAGE_VERSION;
      img.width = kTile;
      img.height = kTile;
      img.format = PNG_FORMAT_BGRA;
      // In: the buffer's capacity; out: the PNG's length. It must be reset on every pass.
      size = out.size();
      png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), kTile * 4, nullptr);
      benchmark::DoNotOptimize(out.data());
   }
   state.counters["bytes"] = (double)size;
}
BENCHMARK(BM_LibpngDefaults);

// Both sides are whole multiples of the 16-pixel block: 120 x 67 blocks.
constexpr uint32_t kScreenW = 1920, kScreenH = 1072;

// Every block of a held screen found again (hash, then pixels).
void BM_CacheSearch(benchmark::State &state)
{
   std::vector<uint8_t> px = tile(kScreenW, kScreenH);
   VNCTextMap *map = VNCTextMap_Create(kScreenW, kScreenH);
   const Rect screen = {0, 0, (int32_t)kScreenW, (int32_t)kScreenH};
   VNCUpdateCache *cache =
       VNCUpdateCache_Create(map, &screen, VNC_UPDATE_CACHE_ENABLED, 0, 64, 65536, 8, 0);
   VNCBitmask *dirty = VNCBitmask_Create(kScreenW, kScreenH, 16);
   VNCBitmask *region = VNCBitmask_Create(kScreenW, kScreenH, 16);
   VNCBitmask_SetXYWH(region, 0, 0, 1024, 1024); // 4096 blocks
   Buf buf;
   // Mark the region's hashes stale, then compute them from the pixels, before the cache is filled
   // and searched.
   VNCTextMap_InvalidateRegion(map, region);
   const uint8_t *plane;
   uint32_t planeStride;
   VNCTextMap_ValidateWeakHashRegion(map, px.data(), kScreenW * 4, region, &plane, &planeStride);
   // Seed the cache once with the region's pixels; the timed searches look for these same blocks.
   VNCUpdateCacheUpdate *u = VNCUpdateCache_AllocateUpdate(cache, &buf.b, 1024, 1024, false, 0);
   VNCUpdateCache_FillUpdate(cache, u, px.data(), kScreenW * 4, region);
   VNCUpdateCache_SendUpdate(cache, &buf.b, false, u);
   for (auto _ : state) {
      // Restore the full set of blocks before each search, whatever the previous one left in the
      // mask.
      VNCBitmask_Copy(dirty, region);
      buf.b.used = 0;
      VNCUpdateCache_SearchAndUpdate(cache, &buf.b, px.data(), kScreenW * 4, dirty, nullptr,
                                     nullptr);
      benchmark::DoNotOptimize(buf.b.data);
   }
   // Only the 1024 x 1024 region counts, the same amount as in BM_MemcmpBlocks, so the two rates
   // compare directly.
   state.SetBytesProcessed((int64_t)state.iterations() * 1024 * 1024 * 4);
   VNCBitmask_Destroy(dirty);
   VNCBitmask_Destroy(region);
   // The cache was created on the map, so it is destroyed first.
   VNCUpdateCache_Destroy(cache);
   VNCTextMap_Destroy(map);
}
BENCHMARK(BM_CacheSearch);

// memcmp of the same 4096 blocks against a packed copy.
void BM_MemcmpBlocks(benchmark::State &state)
{
   std::vector<uint8_t> px = tile(kScreenW, kScreenH), copy((size_t)1024 * 1024 * 4);
   for (uint32_t y = 0; y < 1024; y++) {
      // The copy's rows are 4096 bytes apart, the screen's 7680, so the two sides need different
      // strides below.
      memcpy(&copy[(size_t)y * 1024 * 4], &px[(size_t)y * kScreenW * 4], 1024 * 4);
   }
   for (auto _ : state) {
      int same = 0;
      for (uint32_t b = 0; b < 4096; b++) {
         // Blocks run 64 to a row: b = 70 gives bx = 6 * 16 = 96 and by = 1 * 16 = 16.
         const uint32_t bx = (b % 64) * 16, by = (b / 64) * 16;
         bool eq = true;
         for (uint32_t y = 0; y < 16 && eq; y++) {
            // 64 bytes are one 16-pixel block row. The loop would stop at a first difference, but
            // the copy is identical, so all 16 rows are compared.
            eq = memcmp(&px[((size_t)(by + y) * kScreenW + bx) * 4],
                        &copy[((size_t)(by + y) * 1024 + bx) * 4], 64) == 0;
         }
         same += eq;
      }
      benchmark::DoNotOptimize(same);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * 1024 * 1024 * 4);
}
BENCHMARK(BM_MemcmpBlocks);

} // namespace
