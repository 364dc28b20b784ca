// The transform blocks' reconstruction: addCoefficientBlock, which adds the residual straight from
// the transform, against the residual inverseTransform gives added pixel by pixel with the
// format's rounding and clamp, on random and extreme coefficients, DC-only blocks, both strides
// the decoder uses, and with the bytes around the 8x8 block left alone.

#include "flarnDct.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

using namespace flarn;

namespace {

struct BlockCase {
   const char *name;
   uint32_t seed;
   // Coefficient i of the block (acCount counts the non-zero ones after the DC).
   int16_t (*coefficient)(std::mt19937 &rng, uint32_t i);
};

int16_t anyValue(std::mt19937 &rng, uint32_t)
{
   return static_cast<int16_t>(rng());
}

int16_t extremes(std::mt19937 &rng, uint32_t)
{
   static const int16_t values[] = {INT16_MIN, INT16_MIN + 1, -4100, -1, 0, 1, 4100, INT16_MAX - 3,
                                    INT16_MAX};
   return values[rng() % (sizeof values / sizeof values[0])];
}

int16_t sparseSmall(std::mt19937 &rng, uint32_t i)
{
   return rng() % 8 == 0 || i == 0 ? static_cast<int16_t>(static_cast<int32_t>(rng() % 801) - 400)
                                   : 0;
}

int16_t dcOnly(std::mt19937 &rng, uint32_t i)
{
   return i == 0 ? static_cast<int16_t>(rng()) : 0;
}

const BlockCase kCases[] = {
    {"any 16-bit values", 1, anyValue},
    {"extremes that wrap", 2, extremes},
    {"few small levels", 3, sparseSmall},
    {"a DC alone", 4, dcOnly},
};

TEST(FlarnReconstructTest, CoefficientBlocksAddTheirInverseTransform)
{
   for (const BlockCase &c : kCases) {
      std::mt19937 rng(c.seed);
      for (ptrdiff_t stride : {ptrdiff_t{8}, ptrdiff_t{40}}) {
         for (int round = 0; round < 500; round++) {
            int16_t coef[64];
            uint32_t acCount = 0;
            for (uint32_t i = 0; i < 64; i++) {
               coef[i] = c.coefficient(rng, i);
               acCount += i > 0 && coef[i] != 0 ? 1 : 0;
            }
            // The block at offset 3 of a buffer two rows taller and six bytes wider than it.
            std::vector<uint8_t> pixels(static_cast<size_t>(stride) * 10 + 16);
            for (uint8_t &p : pixels) {
               p = static_cast<uint8_t>(rng() % 4 == 0 ? 255 * (rng() & 1) : rng());
            }
            std::vector<uint8_t> want = pixels;
            int16_t residual[64];
            inverseTransform(coef, residual);
            uint8_t *at = want.data() + stride + 3;
            for (int y = 0; y < 8; y++) {
               for (int x = 0; x < 8; x++) {
                  int16_t r = acCount == 0 ? coef[0] : residual[8 * y + x];
                  at[y * stride + x] = addResidual(at[y * stride + x], r);
               }
            }
            addCoefficientBlock(pixels.data() + stride + 3, stride, coef, acCount);
            for (size_t i = 0; i < pixels.size(); i++) {
               ASSERT_EQ(pixels[i], want[i]) << c.name << " stride " << stride << " round "
                                             << round << " byte " << i;
            }
         }
      }
   }
}

} // namespace
