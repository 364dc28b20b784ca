// Block bitmasks of a 1920x1080 screen: whole-mask operations and population counts against a
// naive per-block loop (_Ours/_Naive), run iteration over random masks against a naive scan, a
// masked compare of a full frame against memcmp (goal: within 1.5x) and of a frame whose blocks
// all differ, and rectangles from a full 1080p mask (goal: well under a millisecond).

#include "miRegion.h"
#include "vncBitmask.h"
#include "vncRectQueue.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;

VNCBitmask *randomMask(uint32_t seed, int density)
{
   std::mt19937 rng(seed);
   VNCBitmask *m = VNCBitmask_Create(kW, kH, 16);
   for (uint32_t r = 0; r < m->rows; r++) {
      for (uint32_t c = 0; c < m->cols; c++) {
         if (int(rng() % 100) < density) {
            VNCBitmask_SetBlock(m, c, r);
         }
      }
   }
   return m;
}

void BM_Union_Ours(benchmark::State &state)
{
   VNCBitmask *a = randomMask(1, 30), *b = randomMask(2, 30);
   for (auto _ : state) {
      VNCBitmask_Union(a, b);
      benchmark::ClobberMemory();
   }
   VNCBitmask_Destroy(a);
   VNCBitmask_Destroy(b);
}

void BM_Union_Naive(benchmark::State &state)
{
   VNCBitmask *a = randomMask(1, 30), *b = randomMask(2, 30);
   for (auto _ : state) {
      for (uint32_t r = 0; r < a->rows; r++) {
         for (uint32_t c = 0; c < a->cols; c++) {
            if (VNCBitmask_TestBlock(b, c, r)) {
               VNCBitmask_SetBlock(a, c, r);
            }
         }
      }
      benchmark::ClobberMemory();
   }
   VNCBitmask_Destroy(a);
   VNCBitmask_Destroy(b);
}

void BM_Subtract_Ours(benchmark::State &state)
{
   VNCBitmask *a = randomMask(1, 30), *b = randomMask(2, 30);
   for (auto _ : state) {
      VNCBitmask_Subtract(a, b);
      benchmark::ClobberMemory();
   }
   VNCBitmask_Destroy(a);
   VNCBitmask_Destroy(b);
}

void BM_Subtract_Naive(benchmark::State &state)
{
   VNCBitmask *a = randomMask(1, 30), *b = randomMask(2, 30);
   for (auto _ : state) {
      for (uint32_t r = 0; r < a->rows; r++) {
         for (uint32_t c = 0; c < a->cols; c++) {
            if (VNCBitmask_TestBlock(b, c, r)) {
               VNCBitmask_ClearBlock(a, c, r);
            }
         }
      }
      benchmark::ClobberMemory();
   }
   VNCBitmask_Destroy(a);
   VNCBitmask_Destroy(b);
}

void BM_PopCount_Ours(benchmark::State &state)
{
   VNCBitmask *a = randomMask(3, 50);
   for (auto _ : state) {
      benchmark::DoNotOptimize(VNCBitmask_PopCount(a));
   }
   VNCBitmask_Destroy(a);
}

void BM_PopCount_Naive(benchmark::State &state)
{
   VNCBitmask *a = randomMask(3, 50);
   for (auto _ : state) {
      uint32_t n = 0;
      for (uint32_t r = 0; r < a->rows; r++) {
         for (uint32_t c = 0; c < a->cols; c++) {
            n += VNCBitmask_TestBlock(a, c, r);
         }
      }
      benchmark::DoNotOptimize(n);
   }
   VNCBitmask_Destroy(a);
}

void BM_IterateRuns_Ours(benchmark::State &state)
{
   VNCBitmask *a = randomMask(4, int(state.range(0)));
   for (auto _ : state) {
      int32_t cursor = -1, col, row, n, total = 0;
      while (VNCBitmask_IterateBlockIndexSpan(a, &cursor, &col, &row, &n)) {
         total += n;
      }
      benchmark::DoNotOptimize(total);
   }
   VNCBitmask_Destroy(a);
}

void BM_IterateRuns_Naive(benchmark::State &state)
{
   VNCBitmask *a = randomMask(4, int(state.range(0)));
   for (auto _ : state) {
      int32_t total = 0;
      for (uint32_t r = 0; r < a->rows; r++) {
         for (uint32_t c = 0; c < a->cols;) {
            if (!VNCBitmask_TestBlock(a, c, r)) {
               c++;
               continue;
            }
            uint32_t n = 0;
            while (c + n < a->cols && VNCBitmask_TestBlock(a, c + n, r)) {
               n++;
            }
            total += int32_t(n);
            c += n;
         }
      }
      benchmark::DoNotOptimize(total);
   }
   VNCBitmask_Destroy(a);
}

constexpr size_t kFrameBytes = size_t(kW) * 4 * kH;

std::vector<uint8_t> frame()
{
   std::mt19937 rng(5);
   std::vector<uint8_t> f(kFrameBytes);
   for (auto &b : f) {
      b = uint8_t(rng());
   }
   return f;
}

// Equal frames: the compare reads every block.
void BM_BlitCompare_Ours(benchmark::State &state)
{
   std::vector<uint8_t> a = frame(), b = a;
   VNCBitmask *m = VNCBitmask_Create(kW, kH, 16);
   for (auto _ : state) {
      VNCBitmask_Set(m);
      benchmark::DoNotOptimize(
          VNCBitmask_BlitCompareMasked(m, a.data(), kW * 4, b.data(), kW * 4, 0, 0, kW, kH, 32, 1));
   }
   VNCBitmask_Destroy(m);
   state.SetBytesProcessed(int64_t(state.iterations() * kFrameBytes));
}

// Every block differs in pixel row range(0) of the block, as under moving video: the compare
// drops each block at that row.
void BM_BlitCompareChanged_Ours(benchmark::State &state)
{
   const uint32_t at = uint32_t(state.range(0));
   std::vector<uint8_t> a = frame(), b = a;
   for (uint32_t y = at; y < kH; y += 16) {
      for (uint32_t x = 5; x < kW; x += 16) {
         b[(size_t(y) * kW + x) * 4] ^= 1;
      }
   }
   VNCBitmask *m = VNCBitmask_Create(kW, kH, 16);
   for (auto _ : state) {
      VNCBitmask_Set(m);
      benchmark::DoNotOptimize(
          VNCBitmask_BlitCompareMasked(m, a.data(), kW * 4, b.data(), kW * 4, 0, 0, kW, kH, 32, 1));
   }
   VNCBitmask_Destroy(m);
   state.SetBytesProcessed(int64_t(state.iterations() * kFrameBytes));
}

void BM_BlitCompare_Memcmp(benchmark::State &state)
{
   std::vector<uint8_t> a = frame(), b = a;
   for (auto _ : state) {
      benchmark::DoNotOptimize(memcmp(a.data(), b.data(), kFrameBytes));
   }
   state.SetBytesProcessed(int64_t(state.iterations() * kFrameBytes));
}

void BM_RectsFromFullMask(benchmark::State &state)
{
   VNCBitmask *m = VNCBitmask_Create(kW, kH, 16);
   VNCBitmask_Set(m);
   VNCRectQueue *q = VNCRectQueue_Create(int32_t(state.range(0)));
   for (auto _ : state) {
      int32_t cursor = -1, n;
      Rect *rects;
      VNCRectQueue_RectsFromBitmask(q, m, &cursor, 16, INT32_MAX, &rects, 100000.0f, 1.0f, &n);
      benchmark::DoNotOptimize(n);
   }
   VNCRectQueue_Destroy(q);
   VNCBitmask_Destroy(m);
}

void BM_DestructiveRectsFullMask(benchmark::State &state)
{
   VNCBitmask *full = VNCBitmask_Create(kW, kH, 16);
   VNCBitmask_Set(full);
   VNCBitmask *m = VNCBitmask_CreateSimilar(full);
   for (auto _ : state) {
      VNCBitmask_Copy(m, full);
      int32_t cursor = -1, n = 0;
      Rect r;
      while (VNCBitmask_DestructiveIterateBounded(m, &cursor, 300, &r)) {
         n++;
      }
      benchmark::DoNotOptimize(n);
   }
   VNCBitmask_Destroy(m);
   VNCBitmask_Destroy(full);
}

void BM_CoalesceSparseMask(benchmark::State &state)
{
   VNCBitmask *sparse = randomMask(6, 5);
   VNCBitmask *m = VNCBitmask_CreateSimilar(sparse);
   for (auto _ : state) {
      VNCBitmask_Copy(m, sparse);
      miRegion region;
      miRegionInit(&region, nullptr, 0);
      VNCRectQueue_CoalesceToRegionWithOffset(m, &region, nullptr);
      benchmark::DoNotOptimize(miRegionNumRects(&region));
      miRegionUninit(&region);
   }
   VNCBitmask_Destroy(m);
   VNCBitmask_Destroy(sparse);
}

} // namespace

BENCHMARK(BM_Union_Ours);
BENCHMARK(BM_Union_Naive);
BENCHMARK(BM_Subtract_Ours);
BENCHMARK(BM_Subtract_Naive);
BENCHMARK(BM_PopCount_Ours);
BENCHMARK(BM_PopCount_Naive);
BENCHMARK(BM_IterateRuns_Ours)->Arg(5)->Arg(50)->Arg(95);
BENCHMARK(BM_IterateRuns_Naive)->Arg(5)->Arg(50)->Arg(95);
BENCHMARK(BM_BlitCompare_Ours);
BENCHMARK(BM_BlitCompare_Memcmp);
BENCHMARK(BM_BlitCompareChanged_Ours)->Arg(0)->Arg(8);
BENCHMARK(BM_RectsFromFullMask)->Arg(256)->Arg(INT32_MAX);
BENCHMARK(BM_DestructiveRectsFullMask);
BENCHMARK(BM_CoalesceSparseMask);
