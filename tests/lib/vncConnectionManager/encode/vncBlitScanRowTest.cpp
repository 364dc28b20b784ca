// The old-frame scan's row kernels against window sums counted pixel by pixel: every width up
// to the widest rectangle (tails of the vector lanes included), the top byte ignored, and the
// marks exactly the windows whose sum passes the filter.

#include "vncBlitScanRow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Kernel = void (*)(blitscan::Row *, const uint32_t *, const uint32_t *, int32_t,
                        const uint64_t *);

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

// The sum of the low 24 bits over rows k - 15 .. k and columns l - 15 .. l.
uint32_t windowSum(const std::vector<uint32_t> &px, int32_t w, int32_t k, int32_t l)
{
   uint32_t sum = 0;
   for (int32_t y = k - 15; y <= k; y++) {
      for (int32_t x = l - 15; x <= l; x++) {
         sum += px[static_cast<size_t>(y) * w + x] & 0xffffff;
      }
   }
   return sum;
}

void setBit(std::vector<uint64_t> &filter, uint32_t bit)
{
   filter[bit >> 6] |= uint64_t{1} << (bit & 63);
}

TEST(BlitScanRow, KernelsMatchWindowSumsCountedPixelByPixel)
{
   for (const KernelCase &kc : kKernels) {
      if (kc.needsAvx2 && !__builtin_cpu_supports("avx2")) {
         continue;
      }
      for (int32_t w : kWidths) {
         SCOPED_TRACE(std::string(kc.name) + " width " + std::to_string(w));
         std::mt19937 rng(static_cast<uint32_t>(w));
         // Few distinct values, so that many windows share sums and the filter has hits.
         std::vector<uint32_t> px(static_cast<size_t>(kRows) * w);
         for (uint32_t &p : px) {
            p = (rng() & 0xff000000u) | ((rng() % 3) * 0x00405060u);
         }
         // The filter holds the sums of every fifth window plus noise.
         std::vector<uint64_t> filter(65536 / 64, 0);
         for (int32_t k = kBlock; k < kRows; k++) {
            for (int32_t l = kBlock; l < w; l += 5) {
               const uint32_t s = windowSum(px, w, k, l);
               setBit(filter, s & 0xffff);
               setBit(filter, s >> 16);
            }
         }
         for (int32_t i = 0; i < 50; i++) {
            setBit(filter, rng() & 0xffff);
         }
         blitscan::Row row;
         blitscan::start(&row);
         int32_t marks = 0;
         for (int32_t k = 0; k < kRows; k++) {
            const uint32_t *add = &px[static_cast<size_t>(k) * w];
            const uint32_t *sub = k >= kBlock ? &px[static_cast<size_t>(k - kBlock) * w] : nullptr;
            for (uint64_t &m : row.marked) {
               m = 0x5a5a5a5a5a5a5a5aull;
            }
            kc.kernel(&row, add, sub, w, filter.data());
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
               const uint32_t expect = windowSum(px, w, k, l);
               ASSERT_EQ(row.sums[l], expect) << "row " << k << " column " << l;
               ASSERT_EQ(marked, blitscan::mayBeSeed(filter.data(), expect))
                   << "row " << k << " column " << l;
               marks += marked;
            }
         }
         if (w > kBlock) {
            EXPECT_GT(marks, 0);
         }
      }
   }
}

TEST(BlitScanRow, ASeedSumNeedsBothHalvesAndIsNotZero)
{
   std::vector<uint64_t> filter(65536 / 64, ~uint64_t{0});
   EXPECT_FALSE(blitscan::mayBeSeed(filter.data(), 0));
   EXPECT_TRUE(blitscan::mayBeSeed(filter.data(), 0x10000));
   filter[0x1234 >> 6] &= ~(uint64_t{1} << (0x1234 & 63));
   EXPECT_FALSE(blitscan::mayBeSeed(filter.data(), 0x12340005u));
   EXPECT_FALSE(blitscan::mayBeSeed(filter.data(), 0x00051234u));
   EXPECT_TRUE(blitscan::mayBeSeed(filter.data(), 0x12350005u));
}

} // namespace
