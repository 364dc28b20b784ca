// Block reconstructions of the Flarn codec, in the 16-bit arithmetic of the format.

#include "flarnReconstruct.h"

#include <cstring>

namespace flarn {

namespace {

int64_t half(uint32_t shift)
{
   return shift > 0 ? int64_t{1} << (shift - 1) : 0;
}

uint8_t clamp16(int32_t v)
{
   int16_t w = static_cast<int16_t>(v);
   return static_cast<uint8_t>(w < 0 ? 0 : w > 255 ? 255 : w);
}

uint8_t clampWide(int64_t v)
{
   return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace

void predictIntra(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, uint32_t mode,
                  bool haveTop, bool haveLeft)
{
   for (uint32_t plane = 0; plane < 3; plane++) {
      uint8_t *b = block + plane * planeDistance;
      const uint8_t *top = b - stride;
      int32_t left[16];
      int32_t sumTop = 0, sumLeft = 0;
      for (uint32_t i = 0; i < 16; i++) {
         left[i] = haveLeft ? b[static_cast<ptrdiff_t>(i) * stride - 1] : 0;
         sumLeft += left[i];
         sumTop += haveTop ? top[i] : 0;
      }
      int32_t topLeft = haveTop && haveLeft ? top[-1] : 0;
      for (uint32_t y = 0; y < 16; y++) {
         uint8_t *row = b + y * stride;
         switch (mode) {
         case 0:
            memset(row, 128, 16);
            break;
         case 1:
            memset(row, (sumTop + sumLeft) >> 5, 16);
            break;
         case 2:
            memset(row, left[y], 16);
            break;
         case 3:
            memcpy(row, top, 16);
            break;
         case 4:
            for (uint32_t x = 0; x < 16; x++) {
               row[x] = static_cast<uint8_t>(medianPredict(top[x], left[y], topLeft));
            }
            break;
         default:
            memset(row, sumLeft >> 4, 16);
            break;
         }
      }
   }
}

void addDctResidual(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, uint32_t fullPlanes,
                    uint32_t cbp, bool keepUncodedChroma,
                    const int16_t coefficients[kCoefficientBlocks][64],
                    const uint32_t acCounts[kCoefficientBlocks])
{
   uint32_t bit = 0;
   int16_t residual[64];
   for (uint32_t plane = 0; plane < 3; plane++) {
      uint8_t *b = block + plane * planeDistance;
      if (plane < fullPlanes) {
         for (uint32_t sub = 0; sub < 4; sub++, bit++) {
            if ((cbp >> bit) & 1) {
               blockResidual(coefficients[bit], acCounts[bit], residual);
               addResidual8x8(b + (sub >> 1) * 8 * stride + (sub & 1) * 8, stride, residual);
            }
         }
         continue;
      }
      bool coded = (cbp >> bit) & 1;
      uint32_t index = bit++;
      if (!coded && keepUncodedChroma) {
         continue;
      }
      uint8_t small[64];
      downsample2x2(b, stride, small);
      if (coded) {
         blockResidual(coefficients[index], acCounts[index], residual);
         addResidual8x8(small, 8, residual);
      }
      upsample2x2(small, b, stride);
   }
}

void loopFilterBlock(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, int32_t strength,
                     bool haveTop, bool haveLeft)
{
   filterHorizontalEdge(block + 8 * stride, stride, strength);
   if (haveTop) {
      for (uint32_t plane = 0; plane < 3; plane++) {
         filterHorizontalEdge(block + plane * planeDistance, stride, strength);
      }
   }
   filterVerticalEdge(block + 8, stride, strength);
   if (haveLeft) {
      for (uint32_t plane = 0; plane < 3; plane++) {
         filterVerticalEdge(block + plane * planeDistance, stride, strength);
      }
   }
}

void mmapIntraReconstruct(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, bool haveTop,
                          bool haveLeft, const uint32_t shifts[2], const int16_t residual[3][256])
{
   for (uint32_t plane = 0; plane < 3; plane++) {
      uint32_t shift = shifts[plane == 0 ? 0 : 1];
      int32_t keep = ~((int32_t{1} << shift) - 1);
      int32_t rounding = static_cast<int32_t>(half(shift));
      uint8_t *b = block + plane * planeDistance;
      // above[x + 1]: the row above x (missing neighbours read 0); above[0] the one left of it.
      int32_t above[17];
      above[0] = haveTop && haveLeft ? b[-stride - 1] : 0;
      for (int32_t x = 0; x < 16; x++) {
         above[x + 1] = haveTop ? b[x - stride] : 0;
      }
      for (int32_t y = 0; y < 16; y++) {
         uint8_t *row = b + y * stride;
         const int16_t *e = residual[plane] + 16 * y;
         int32_t left = haveLeft ? row[-1] : 0;
         int32_t upLeft = above[0];
         above[0] = left;
         for (int32_t x = 0; x < 16; x++) {
            int32_t up = above[x + 1];
            int32_t pred = medianPredict(left, up, upLeft);
            uint8_t v = clamp16(e[x] + ((pred + rounding) & keep));
            row[x] = v;
            above[x + 1] = left = v;
            upLeft = up;
         }
      }
   }
}

void mmapInterReconstruct(uint8_t *block, const uint8_t *reference, ptrdiff_t stride,
                          ptrdiff_t planeDistance, uint32_t prediction,
                          const int16_t residual[3][256])
{
   for (uint32_t plane = 0; plane < 3; plane++) {
      const uint8_t *r = reference + plane * planeDistance;
      uint8_t *b = block + plane * planeDistance;
      const int16_t *e = residual[plane];
      int16_t acc[16] = {};
      int16_t d[16][16];
      for (int32_t y = 0; y < 16; y++) {
         for (int32_t x = 0; x < 16; x++) {
            int32_t sum;
            if (prediction == kMmapPlain) {
               int32_t a = x > 0 ? d[y][x - 1] : 0;
               int32_t above = y > 0 ? d[y - 1][x] : 0;
               int32_t c = x > 0 && y > 0 ? d[y - 1][x - 1] : 0;
               d[y][x] = static_cast<int16_t>(e[16 * y + x] + medianPredict(a, above, c));
               sum = d[y][x];
            } else if (prediction == kMmapTop) {
               acc[x] = static_cast<int16_t>(acc[x] + e[16 * y + x]);
               sum = acc[x];
            } else {
               acc[y] = static_cast<int16_t>(acc[y] + e[16 * y + x]);
               sum = acc[y];
            }
            b[y * stride + x] = clamp16(r[y * stride + x] + sum);
         }
      }
   }
}

uint8_t solidValue(int64_t stored, uint32_t shift, int64_t delta)
{
   int64_t v = ((stored + half(shift)) >> shift) + delta;
   return clampWide(v * (int64_t{1} << shift));
}

uint8_t solidBoostValue(int64_t boost, int64_t corner, uint32_t shift)
{
   int64_t v = boost + ((corner + half(shift)) >> shift);
   return clampWide(v * (int64_t{1} << shift));
}

void deltaReconstruct(uint8_t *block, const uint8_t *reference, ptrdiff_t stride,
                      ptrdiff_t planeDistance, uint32_t shift, const int32_t levels[3][256])
{
   for (uint32_t plane = 0; plane < 3; plane++) {
      const uint8_t *r = reference + plane * planeDistance;
      uint8_t *b = block + plane * planeDistance;
      for (uint32_t y = 0; y < 16; y++) {
         for (uint32_t x = 0; x < 16; x++) {
            b[y * stride + x] =
                clampWide(r[y * stride + x] + levels[plane][16 * y + x] * (int32_t{1} << shift));
         }
      }
   }
}

} // namespace flarn
