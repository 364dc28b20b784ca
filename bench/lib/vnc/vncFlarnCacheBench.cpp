// The memory of the encoder's keyed block cache for the cache our viewer announces (64 MiB:
// 87,381 entries) at 1080p, as it fills: the private memory the process gains (smaps_rollup)
// when the cache is created ("createdKiB"), after one screen of new blocks ("screenKiB": an idle
// desktop) and after as many blocks as entries ("fullKiB"), half of them lossy text blocks with
// uniform chroma, beside the bytes the cache reports it holds ("heldKiB"). Goal: an idle desktop
// pays for the blocks it shows, not for the entries announced.

#include "vncFlarnCache.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;
constexpr uint32_t kEntries = 87381;
constexpr uint32_t kCols = kW / 16;
constexpr int32_t kStride = kW;
constexpr int32_t kDistance = kW * 16; // one block row of planes

// Private_Clean + Private_Dirty of the process, in KiB.
double privateKiB()
{
   double kib = 0;
   if (FILE *f = fopen("/proc/self/smaps_rollup", "r")) {
      char line[256];
      while (fgets(line, sizeof line, f) != nullptr) {
         unsigned long v = 0;
         if (sscanf(line, "Private_Clean: %lu", &v) == 1 ||
             sscanf(line, "Private_Dirty: %lu", &v) == 1) {
            kib += static_cast<double>(v);
         }
      }
      fclose(f);
   }
   return kib;
}

// A text-like block of the seed at column x of a plane row of one block row: a background with
// glyph pixels in plane 0, planes 1 and 2 uniform.
void textBlock(uint8_t *planes, uint32_t x, uint32_t seed)
{
   std::mt19937 rng(seed);
   for (int p = 0; p < 3; p++) {
      for (int y = 0; y < 16; y++) {
         uint8_t *row = planes + p * kDistance + y * kStride + 16 * x;
         memset(row, p == 0 ? 250 : 128, 16);
         for (int i = 0; p == 0 && i < 16; i++) {
            if (rng() % 4 == 0) {
               row[i] = static_cast<uint8_t>(rng() % 200);
            }
         }
      }
   }
}

void BM_KeyedCacheAsItFills(benchmark::State &state)
{
   std::vector<uint8_t> planes(3 * static_cast<size_t>(kDistance) + 64);
   double created = 0, screen = 0, full = 0, held = 0;
   for (auto _ : state) {
      const double before = privateKiB();
      VNCFlarnCacheScreenState *s =
          VNCFlarnCacheScreenState_Create(nullptr, kEntries, kW, kH, kStride, kDistance);
      VNCFlarnCache *c = VNCFlarnSingleCache_CreateKeyed(0, 0, s);
      created = privateKiB() - before;
      const uint32_t blocks = kCols * ((kH + 15) / 16);
      for (uint32_t i = 0; i < kEntries; i++) {
         const uint32_t x = i % kCols;
         textBlock(planes.data(), x, i);
         uint8_t *block = planes.data() + 16 * x;
         const uint64_t hash = VNCFlarnCache_HashBlock(block, kStride, kDistance);
         const uint16_t sad = i % 2 == 0 ? 0 : 7;
         c->ops->insert(c, x, (i / kCols) % ((kH + 15) / 16), hash, block, 2, sad, 3, 2);
         if (i + 1 == blocks) {
            screen = privateKiB() - before;
         }
      }
      full = privateKiB() - before;
      held = static_cast<double>(VNCFlarnSingleCache_GetHeapBytes(c)) / 1024;
      c->ops->destroy(c);
      VNCFlarnCacheScreenState_Destroy(s, nullptr, 0);
   }
   state.counters["createdKiB"] = created;
   state.counters["screenKiB"] = screen;
   state.counters["fullKiB"] = full;
   state.counters["heldKiB"] = held;
}
BENCHMARK(BM_KeyedCacheAsItFills)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
