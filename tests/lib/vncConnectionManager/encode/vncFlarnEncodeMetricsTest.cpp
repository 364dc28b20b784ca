// The encoder's block SAD and maximum difference, the 256-bit kernel and the dispatching entry,
// against sums counted sample by sample: blocks of three planes at several strides and plane
// distances, equal blocks, every sample at its largest difference, one differing sample in each
// corner of each plane, and random blocks with small and full-range differences. The plane and
// block-buffer sums likewise over zero, full, one-sample and random blocks.

#include "vncFlarnEncodeMetrics.h"
#include "vncFlarnEncodeMetricsAvx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Kernel = void (*)(const uint8_t *, ptrdiff_t, ptrdiff_t, const uint8_t *, ptrdiff_t,
                        ptrdiff_t, int32_t *, uint8_t *);

// Checks fast block metrics against plain loops that visit every sample. For SAD and maximum
// difference, cases() pairs buffer geometries with fill patterns, fill() writes two blocks,
// reference() computes the expected values, and every usable kernel in the table must match them.
// The sum test does the same for a contiguous buffer of three 256-byte planes. Fixed seeds make
// the random data repeat from run to run.
struct KernelCase {
   const char *name;
   Kernel kernel;
   bool needsAvx2;
};

// The AVX2 kernel is called directly and would hit illegal instructions on a CPU without it, so
// its flag makes the test skip it. The dispatching entry runs everywhere.
const KernelCase kKernels[] = {
    {"avx2", flarnMetrics::sadMadAvx2, true},
    {"dispatch", VNCFlarnEncodeSadMad, false},
};

// Three planes of 16 rows at a stride, planeDistance apart.
struct Block {
   ptrdiff_t stride, planeDistance;
   std::vector<uint8_t> bytes;
   // The last plane starts at 2 * d and spans 16 rows. With strides of at least 16 its last
   // sample, at 2 * d + 15 * s + 15, stays inside the buffer.
   Block(ptrdiff_t s, ptrdiff_t d)
       : stride(s), planeDistance(d), bytes(static_cast<size_t>(2 * d + 16 * s), 0)
   {
   }
   uint8_t &at(int p, int y, int x)
   {
      return bytes[static_cast<size_t>(p * planeDistance + y * stride + x)];
   }
};

// The largest possible SAD is 768 * 255 = 195840, which needs more than 16 bits.
void reference(Block &a, Block &b, int32_t *sad, uint8_t *mad)
{
   *sad = 0;
   *mad = 0;
   for (int p = 0; p < 3; p++) {
      for (int y = 0; y < 16; y++) {
         for (int x = 0; x < 16; x++) {
            const int d = std::abs(a.at(p, y, x) - b.at(p, y, x));
            *sad += d;
            *mad = static_cast<uint8_t>(std::max<int>(*mad, d));
         }
      }
   }
}

// Expected SAD and maximum: Equal gives 0 and 0, Extreme 195840 and 255, Corner 128 and 128.
// SmallNoise keeps the maximum at 3 or below.
enum class Fill { Equal, Extreme, Corner, SmallNoise, FullNoise };

struct Case {
   std::string name;
   ptrdiff_t strideA, planeA, strideB, planeB;
   Fill fill;
   int corner; // plane * 4 + corner for Fill::Corner
};

// Gives 16 cases for each of four geometries, 64 in all.
std::vector<Case> cases()
{
   std::vector<Case> out;
   // Each entry is stride and plane distance of the first block, then of the second. Planes must
   // not overlap, or writing one would alter another. {48, 16} meets this by laying the three
   // planes side by side in each 48-byte row; the others leave at least 16 strides between planes.
   // The odd stride 1937 puts rows at unaligned addresses.
   const ptrdiff_t geometries[][4] = {{16, 256, 1920, 1920 * 1088},
                                      {16, 256, 16, 256},
                                      {48, 16, 64, 1024},
                                      {1937, 40000, 24, 512}};
   int g = 0;
   for (const auto &geo : geometries) {
      const std::string at = "geometry" + std::to_string(g++);
      out.push_back({at + " equal", geo[0], geo[1], geo[2], geo[3], Fill::Equal, 0});
      out.push_back({at + " extreme", geo[0], geo[1], geo[2], geo[3], Fill::Extreme, 0});
      for (int c = 0; c < 12; c++) {
         out.push_back(
             {at + " corner" + std::to_string(c), geo[0], geo[1], geo[2], geo[3], Fill::Corner, c});
      }
      out.push_back({at + " small noise", geo[0], geo[1], geo[2], geo[3], Fill::SmallNoise, 0});
      out.push_back({at + " full noise", geo[0], geo[1], geo[2], geo[3], Fill::FullNoise, 0});
   }
   return out;
}

void fill(const Case &c, Block &a, Block &b, std::mt19937 &rng)
{
   for (int p = 0; p < 3; p++) {
      for (int y = 0; y < 16; y++) {
         for (int x = 0; x < 16; x++) {
            const auto v = static_cast<uint8_t>(rng());
            a.at(p, y, x) = v;
            switch (c.fill) {
            case Fill::Equal:
            case Fill::Corner:
               b.at(p, y, x) = v;
               break;
            case Fill::Extreme:
               // The checkerboard alternates the sign of the difference between neighbours, so
               // both directions of subtraction occur at full range.
               a.at(p, y, x) = (x + y + p) % 2 == 0 ? 0 : 255;
               b.at(p, y, x) = static_cast<uint8_t>(255 - a.at(p, y, x));
               break;
            case Fill::SmallNoise:
               // The remainder is made signed before 3 is taken off, giving offsets from -3 to 3.
               // Clamping can shrink a difference: 254 + 3 becomes 255, a difference of 1.
               b.at(p, y, x) = static_cast<uint8_t>(
                   std::clamp<int>(v + static_cast<int>(rng() % 7) - 3, 0, 255));
               break;
            case Fill::FullNoise:
               b.at(p, y, x) = static_cast<uint8_t>(rng());
               break;
            }
         }
      }
   }
   if (c.fill == Fill::Corner) {
      // Bit 0 selects the last row and bit 1 the last column: corner 6 is plane 1, row 0, column
      // 15, and corner 7 is plane 1, row 15, column 15.
      const int p = c.corner / 4, y = (c.corner & 1) * 15, x = (c.corner & 2) / 2 * 15;
      // Flipping the top bit changes any value by exactly 128, such as 5 to 133 or 200 to 72.
      b.at(p, y, x) = static_cast<uint8_t>(a.at(p, y, x) ^ 0x80);
   }
}

TEST(FlarnEncodeSadMad, KernelsMatchTheSampleCount)
{
   // The generator runs on across kernels, so each one sees different random blocks; the expected
   // values are therefore recomputed every time.
   std::mt19937 rng(104);
   for (const KernelCase &k : kKernels) {
      if (k.needsAvx2 && !__builtin_cpu_supports("avx2")) {
         continue;
      }
      for (const Case &c : cases()) {
         Block a(c.strideA, c.planeA), b(c.strideB, c.planeB);
         fill(c, a, b, rng);
         // A kernel that left the SAD unwritten would fail, since -1 can never be the expected
         // sum.
         int32_t wantSad, sad = -1;
         uint8_t wantMad, mad = 0;
         reference(a, b, &wantSad, &wantMad);
         k.kernel(a.bytes.data(), c.strideA, c.planeA, b.bytes.data(), c.strideB, c.planeB, &sad,
                  &mad);
         EXPECT_EQ(sad, wantSad) << k.name << " " << c.name;
         EXPECT_EQ(mad, wantMad) << k.name << " " << c.name;
      }
   }
}

TEST(FlarnEncodeSums, PlaneAndBufferSumsMatchTheSampleCount)
{
   std::mt19937 rng(768);
   enum class Kind { Zero, Full, OneSample, Random };
   const struct {
      const char *name;
      Kind kind;
   } kinds[] = {{"zero", Kind::Zero},
                {"full", Kind::Full},
                {"one sample", Kind::OneSample},
                {"random", Kind::Random}};
   for (const auto &k : kinds) {
      // Only the one-sample and random kinds differ between trials.
      for (int trial = 0; trial < 8; trial++) {
         alignas(16) uint8_t buffer[768] = {};
         for (int i = 0; i < 768; i++) {
            // The one-sample kind starts from zeros here and gets its single value below.
            buffer[i] = k.kind == Kind::Full     ? 255
                        : k.kind == Kind::Random ? static_cast<uint8_t>(rng())
                                                 : 0;
         }
         if (k.kind == Kind::OneSample) {
            // Adding 1 keeps the value in 1 to 255, so the sample is never zero.
            buffer[rng() % 768] = static_cast<uint8_t>(1 + rng() % 255);
         }
         // A full plane sums to 65280, which still fits 16 bits; the full buffer's 195840 does
         // not.
         uint32_t want = 0, planes = 0;
         for (int i = 0; i < 768; i++) {
            want += buffer[i];
         }
         for (int p = 0; p < 3; p++) {
            uint32_t plane = 0;
            for (int i = 0; i < 256; i++) {
               plane += buffer[256 * p + i];
            }
            EXPECT_EQ(VNCFlarnEncodePlaneSum(buffer + 256 * p, 16), plane) << k.name << " " << p;
            // Adding up the plane results lets them be checked against the whole buffer's expected
            // sum too.
            planes += VNCFlarnEncodePlaneSum(buffer + 256 * p, 16);
         }
         EXPECT_EQ(VNCFlarnEncodeBufferSum(buffer), want) << k.name;
         EXPECT_EQ(planes, want) << k.name;
      }
   }
}

} // namespace
