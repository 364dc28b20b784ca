// The old-frame scan's row kernels against window sums counted pixel by pixel: every width up
// to the widest rectangle (tails of the vector lanes included), the top byte ignored, the marks
// exactly the windows whose key is in the filter (a dense filter, and a sparse one whose byte
// sets also pass windows it does not hold), and the key of a block equal to the key of the same
// content met as a window.

#include "vncBlitScanRow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Kernel = void (*)(blitscan::Row *, const uint32_t *, const uint32_t *, int32_t,
                        const blitscan::Filter *);

struct KernelCase {
   const char *name;
   Kernel kernel;
   bool needsAvx2;
};

const KernelCase kKernels[] = {
    {"sse2", blitscan::stepSse2, false},
    {"avx2", blitscan::stepAvx2, true},
    {"dispatch", blitscan::step, false},
};

const int32_t kWidths[] = {1, 3, 16, 17, 20, 31, 33, 100, 250, 255, 256};

constexpr int32_t kRows = 40;
constexpr int32_t kBlock = 16;

struct Window {
   uint32_t sum;
   uint32_t key;
};

// Over rows k - 15 .. k and columns l - 15 .. l: the sum of the low 24 bits, and the key of the
// sum weighted by row (0 the top row).
Window windowAt(const std::vector<uint32_t> &px, int32_t w, int32_t k, int32_t l)
{
   uint32_t sum = 0;
   uint32_t weighted = 0;
   for (int32_t y = k - 15; y <= k; y++) {
      for (int32_t x = l - 15; x <= l; x++) {
         const uint32_t p = px[static_cast<size_t>(y) * w + x] & 0xffffff;
         sum += p;
         weighted += static_cast<uint32_t>(y - (k - 15)) * p;
      }
   }
   return Window{sum, blitscan::key(weighted)};
}

enum class Density { Dense, Sparse };

// Dense: the keys of every fifth window plus noise, so the byte sets are nearly full. Sparse: the
// keys of two windows, and for four more windows keys that cross their bytes (the high byte of
// one with the low byte of the next) but not their own keys: those windows pass the byte sets
// and must still go unmarked.
blitscan::Filter makeFilter(const std::vector<uint32_t> &px, int32_t w, Density density,
                            std::mt19937 &rng)
{
   blitscan::Filter filter;
   blitscan::filterClear(&filter);
   if (density == Density::Dense) {
      for (int32_t k = kBlock; k < kRows; k++) {
         for (int32_t l = kBlock; l < w; l += 5) {
            blitscan::filterAdd(&filter, windowAt(px, w, k, l).key);
         }
      }
      for (int32_t i = 0; i < 50; i++) {
         blitscan::filterAdd(&filter, rng() & 0xffff);
      }
      return filter;
   }
   if (w <= kBlock) {
      return filter;
   }
   std::vector<uint32_t> keys;
   for (int32_t i = 0; i < 6; i++) {
      const int32_t k = kBlock + static_cast<int32_t>(rng() % (kRows - kBlock));
      const int32_t l = kBlock + static_cast<int32_t>(rng() % static_cast<uint32_t>(w - kBlock));
      keys.push_back(windowAt(px, w, k, l).key);
   }
   blitscan::filterAdd(&filter, keys[0]);
   blitscan::filterAdd(&filter, keys[1]);
   for (size_t i = 2; i < keys.size(); i++) {
      const uint32_t next = keys[i + 1 < keys.size() ? i + 1 : 2];
      const uint32_t crossed[] = {(keys[i] & 0xff00) | (next & 0xff),
                                  (next & 0xff00) | (keys[i] & 0xff)};
      for (uint32_t c : crossed) {
         if (std::find(keys.begin() + 2, keys.end(), c) == keys.end()) {
            blitscan::filterAdd(&filter, c);
         }
      }
   }
   return filter;
}

bool bytesPass(const blitscan::Filter &filter, uint32_t key)
{
   const uint32_t low = key & 0xff, high = key >> 8;
   return ((filter.lowBytes[low >> 5] >> (low & 31)) & 1) != 0 &&
          ((filter.highBytes[high >> 5] >> (high & 31)) & 1) != 0;
}

TEST(BlitScanRow, KernelsMatchWindowSumsCountedPixelByPixel)
{
   for (const KernelCase &kc : kKernels) {
      if (kc.needsAvx2 && !__builtin_cpu_supports("avx2")) {
         continue;
      }
      for (Density density : {Density::Dense, Density::Sparse}) {
         int32_t bytesOnly = 0; // windows that pass the byte sets but are not in the filter
         for (int32_t w : kWidths) {
            SCOPED_TRACE(std::string(kc.name) + " width " + std::to_string(w) +
                         (density == Density::Dense ? " dense" : " sparse"));
            std::mt19937 rng(static_cast<uint32_t>(w));
            // Few distinct values, so that many windows share sums and the filter has hits.
            std::vector<uint32_t> px(static_cast<size_t>(kRows) * w);
            for (uint32_t &p : px) {
               p = (rng() & 0xff000000u) | ((rng() % 3) * 0x00405060u);
            }
            const blitscan::Filter filter = makeFilter(px, w, density, rng);
            blitscan::Row row;
            blitscan::start(&row);
            int32_t marks = 0;
            for (int32_t k = 0; k < kRows; k++) {
               const uint32_t *add = &px[static_cast<size_t>(k) * w];
               const uint32_t *sub =
                   k >= kBlock ? &px[static_cast<size_t>(k - kBlock) * w] : nullptr;
               for (uint64_t &m : row.marked) {
                  m = 0x5a5a5a5a5a5a5a5aull;
               }
               kc.kernel(&row, add, sub, w, &filter);
               if (sub == nullptr) {
                  for (uint64_t m : row.marked) {
                     ASSERT_EQ(m, 0x5a5a5a5a5a5a5a5aull) << "row " << k;
                  }
                  continue;
               }
               for (int32_t l = 0; l < blitscan::kMaxWidth; l++) {
                  const bool marked = ((row.marked[l >> 6] >> (l & 63)) & 1) != 0;
                  if (l < kBlock || l >= w) {
                     ASSERT_FALSE(marked) << "row " << k << " column " << l;
                     continue;
                  }
                  const Window expect = windowAt(px, w, k, l);
                  ASSERT_EQ(blitscan::windowSum(&row, l), expect.sum)
                      << "row " << k << " column " << l;
                  const bool held = blitscan::filterHas(&filter, expect.key);
                  ASSERT_EQ(marked, held) << "row " << k << " column " << l;
                  marks += marked;
                  bytesOnly += !held && bytesPass(filter, expect.key);
               }
            }
            if (w > kBlock) {
               EXPECT_GT(marks, 0);
            }
         }
         if (density == Density::Sparse) {
            EXPECT_GT(bytesOnly, 0);
         }
      }
   }
}

TEST(BlitScanRow, BlockKeyIsTheKeyOfTheSameWindow)
{
   constexpr int32_t w = 40;
   std::mt19937 rng(7);
   std::vector<uint32_t> px(static_cast<size_t>(kRows) * w);
   for (uint32_t &p : px) {
      p = rng();
   }
   const auto *bytes = reinterpret_cast<const uint8_t *>(px.data());
   for (int32_t y = 1; y + kBlock <= kRows; y += 7) {
      for (int32_t x = 1; x + kBlock <= w; x += 5) {
         EXPECT_EQ(blitscan::blockKey(bytes, 4 * w, x, y),
                   windowAt(px, w, y + kBlock - 1, x + kBlock - 1).key)
             << x << "," << y;
      }
   }
   // The key sees where the rows are, not only what they hold.
   std::vector<uint32_t> flipped(px);
   for (int32_t r = 0; r < kBlock; r++) {
      std::copy_n(&px[static_cast<size_t>(r) * w], w, &flipped[static_cast<size_t>(15 - r) * w]);
   }
   const auto *flippedBytes = reinterpret_cast<const uint8_t *>(flipped.data());
   EXPECT_NE(blitscan::blockKey(bytes, 4 * w, 0, 0), blitscan::blockKey(flippedBytes, 4 * w, 0, 0));
}

} // namespace
