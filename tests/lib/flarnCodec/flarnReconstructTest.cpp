// The transform blocks' reconstruction: addCoefficientBlock, which adds the residual straight from
// the transform, against the residual inverseTransform gives added pixel by pixel with the
// format's rounding and clamp, on random and extreme coefficients, DC-only blocks, both strides
// the decoder uses, and with the bytes around the 8x8 block left alone; and every intra mode
// against its definition, pixel by pixel, in all three planes.

#include "flarnDct.h"
#include "flarnReconstruct.h"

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

// The prediction of pixel (x, y) of a plane by mode, from the row above, the column left and the
// corner, as defined (missing neighbours are never used by a mode that is allowed).
int32_t intraPrediction(uint32_t mode, const uint8_t *top, const uint8_t *left, int32_t corner,
                        int32_t x, int32_t y)
{
   int32_t sumTop = 0, sumLeft = 0;
   for (int i = 0; i < 16; i++) {
      sumTop += top[i];
      sumLeft += left[i];
   }
   switch (mode) {
   case 0:
      return 128;
   case 1:
      return (sumTop + sumLeft) >> 5;
   case 2:
      return left[y];
   case 3:
      return top[x];
   case 4:
      return medianPredict(top[x], left[y], corner);
   default:
      return sumLeft >> 4;
   }
}

TEST(FlarnReconstructTest, IntraModesPredictAsDefined)
{
   const ptrdiff_t stride = 48, planeDistance = stride * 20;
   std::mt19937 rng(5);
   for (uint32_t mode = 0; mode <= 5; mode++) {
      for (int round = 0; round < 50; round++) {
         std::vector<uint8_t> planes(3 * planeDistance);
         for (uint8_t &p : planes) {
            p = static_cast<uint8_t>(round % 5 == 0 ? 255 * (rng() & 1) : rng());
         }
         const std::vector<uint8_t> before = planes;
         // The block at row 2, column 5 of each plane.
         uint8_t *block = planes.data() + 2 * stride + 5;
         predictIntra(block, stride, planeDistance, mode, true, true);
         for (uint32_t plane = 0; plane < 3; plane++) {
            const uint8_t *b = before.data() + plane * planeDistance + 2 * stride + 5;
            uint8_t left[16];
            for (int y = 0; y < 16; y++) {
               left[y] = b[y * stride - 1];
            }
            for (ptrdiff_t i = 0; i < planeDistance; i++) {
               ptrdiff_t row = i / stride - 2, column = i % stride - 5;
               bool inside = row >= 0 && row < 16 && column >= 0 && column < 16;
               int32_t want = inside ? intraPrediction(mode, b - stride, left, b[-stride - 1],
                                                       static_cast<int32_t>(column),
                                                       static_cast<int32_t>(row))
                                     : before[plane * planeDistance + i];
               ASSERT_EQ(planes[plane * planeDistance + i], want)
                   << "mode " << mode << " round " << round << " plane " << plane << " row "
                   << row << " column " << column;
            }
         }
      }
   }
}

} // namespace
