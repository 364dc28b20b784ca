// Block reconstructions of the Flarn codec, in the 16-bit arithmetic of the format.

#include "flarnReconstruct.h"


#include <emmintrin.h>

namespace flarn {

namespace {

// The rounding term of a right shift: 4 for shift 3. Shift 0 is handled apart because shifting by
// -1 is undefined.
int64_t half(uint32_t shift)
{
   return shift > 0 ? int64_t{1} << (shift - 1) : 0;
}

// The value wraps to 16 bits before it is clamped, so 40000 becomes -25536 and yields 0, not 255.
// Replacing this with clampWide would change the decoded pixels.
uint8_t clamp16(int32_t v)
{
   int16_t w = static_cast<int16_t>(v);
   return static_cast<uint8_t>(w < 0 ? 0 : w > 255 ? 255 : w);
}

// Clamps without wrapping first, unlike clamp16: 40000 gives 255.
uint8_t clampWide(int64_t v)
{
   return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace

// Each plane is predicted on its own from neighbours already reconstructed. Modes 3 and 4 load the
// row above without looking at haveTop, so they may be chosen only where that row exists; a
// missing left column reads as 0.
void predictIntra(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, uint32_t mode,
                  bool haveTop, bool haveLeft)
{
   auto fillRows = [stride](uint8_t *b, int32_t value) {
      __m128i v = _mm_set1_epi8(static_cast<char>(value));
      for (uint32_t y = 0; y < 16; y++) {
         _mm_storeu_si128(reinterpret_cast<__m128i *>(b + y * stride), v);
      }
   };
   for (uint32_t plane = 0; plane < 3; plane++) {
      uint8_t *b = block + plane * planeDistance;
      const uint8_t *top = b - stride;
      if (mode == 0) {
         fillRows(b, 128);
         continue;
      }
      if (mode == 3) {
         __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i *>(top));
         for (uint32_t y = 0; y < 16; y++) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(b + y * stride), above);
         }
         continue;
      }
      // Only what the mode uses is gathered: the column left of the block, its sum, the sum of
      // the row above (one SAD) and the corner.
      auto left = [&](uint32_t y) {
         return haveLeft ? b[static_cast<ptrdiff_t>(y) * stride - 1] : 0;
      };
      auto sumLeft = [&] {
         int32_t sum = 0;
         for (uint32_t y = 0; y < 16; y++) {
            sum += left(y);
         }
         return sum;
      };
      switch (mode) {
      case 1: {
         int32_t sumTop = 0;
         if (haveTop) {
            // The SAD against zero leaves one sum of eight samples in each 64-bit half; adding the
            // halves gives the sum of all sixteen, at most 4080.
            __m128i sad = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(top)),
                                       _mm_setzero_si128());
            sumTop = _mm_cvtsi128_si32(_mm_add_epi32(sad, _mm_srli_si128(sad, 8)));
         }
         // The divisor is 32 even when one side is missing, and the result is truncated. A top row
         // of 200s with no left column gives 3200 >> 5 = 100.
         fillRows(b, (sumTop + sumLeft()) >> 5);
         break;
      }
      case 2:
         for (uint32_t y = 0; y < 16; y++) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(b + y * stride),
                             _mm_set1_epi8(static_cast<char>(left(y))));
         }
         break;
      case 4: {
         // The corner counts only when both sides exist; otherwise it is 0, like a missing left
         // sample.
         int32_t topLeft = haveTop && haveLeft ? top[-1] : 0;
         // medianPredict in 16-bit lanes: the gradient a + b - c stays within -255..510, and the
         // result within min(a, b)..max(a, b).
         const __m128i zero = _mm_setzero_si128();
         __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i *>(top));
         __m128i a[2] = {_mm_unpacklo_epi8(above, zero), _mm_unpackhi_epi8(above, zero)};
         __m128i c = _mm_set1_epi16(static_cast<int16_t>(topLeft));
         for (uint32_t y = 0; y < 16; y++) {
            __m128i l = _mm_set1_epi16(static_cast<int16_t>(left(y)));
            __m128i out[2];
            for (int h = 0; h < 2; h++) {
               __m128i lo = _mm_min_epi16(a[h], l), hi = _mm_max_epi16(a[h], l);
               __m128i grad = _mm_sub_epi16(_mm_add_epi16(a[h], l), c);
               // Clamping the gradient between the two neighbours gives the median. With above
               // 100, left 50 and corner 60 the gradient 90 stands; with corner 30 it is 120 and
               // becomes 100.
               out[h] = _mm_min_epi16(hi, _mm_max_epi16(lo, grad));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(b + y * stride),
                             _mm_packus_epi16(out[0], out[1]));
         }
         break;
      }
      // Mode 5, and any value not handled above, fills with the truncated mean of the 16 left
      // samples.
      default:
         fillRows(b, sumLeft() >> 4);
         break;
      }
   }
}

void addDctResidual(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, uint32_t fullPlanes,
                    uint32_t cbp, bool keepUncodedChroma,
                    const int16_t coefficients[kCoefficientBlocks][64],
                    const uint32_t acCounts[kCoefficientBlocks])
{
   // The bit runs on across planes and also numbers the coefficient blocks. With fullPlanes 1,
   // plane 0 takes bits 0 to 3 and the other planes bits 4 and 5; with 3, all 12 blocks are used.
   uint32_t bit = 0;
   for (uint32_t plane = 0; plane < 3; plane++) {
      uint8_t *b = block + plane * planeDistance;
      if (plane < fullPlanes) {
         for (uint32_t sub = 0; sub < 4; sub++, bit++) {
            if ((cbp >> bit) & 1) {
               // The four sub-blocks go in raster order: sub 1 is 8 samples to the right, sub 2 is
               // 8 rows down, sub 3 is both.
               addCoefficientBlock(b + (sub >> 1) * 8 * stride + (sub & 1) * 8, stride,
                                   coefficients[bit], acCounts[bit]);
            }
         }
         continue;
      }
      bool coded = (cbp >> bit) & 1;
      uint32_t index = bit++;
      // Without keepUncodedChroma, an uncoded plane still goes through the down- and upsampling
      // below, which can change its samples. Skipping it as a shortcut would therefore alter the
      // output.
      if (!coded && keepUncodedChroma) {
         continue;
      }
      // The residual is added at half resolution, in an 8x8 copy with stride 8, and the result is
      // then spread back over the 16x16 plane.
      uint8_t small[64];
      downsample2x2(b, stride, small);
      if (coded) {
         addCoefficientBlock(small, 8, coefficients[index], acCounts[index]);
      }
      upsample2x2(small, b, stride);
   }
}

void loopFilterBlock(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, int32_t strength,
                     bool haveTop, bool haveLeft)
{
   // Both horizontal edges are filtered before the vertical ones, which then work on the samples
   // the first passes left. The order is part of the result, so encoder and decoder must share it.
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
   // Each sample depends on the one left of it, so the three planes go side by side in the
   // 16-bit lanes 0, 1 and 2 of one vector, a sample of each at a time; missing neighbours read 0.
   auto lanes = [](int32_t v0, int32_t v12) {
      // _mm_set_epi16 takes the highest lane first, so the last argument is lane 0, plane 0.
      // Planes 1 and 2 share the second value, and the five unused lanes stay 0.
      return _mm_set_epi16(0, 0, 0, 0, 0, static_cast<int16_t>(v12), static_cast<int16_t>(v12),
                           static_cast<int16_t>(v0));
   };
   // The mask clears the low bits of a prediction once half a step has been added. With shift 3, a
   // prediction of 45 becomes 45 + 4 = 49 and then 48.
   const __m128i keep = lanes(~((int32_t{1} << shifts[0]) - 1), ~((int32_t{1} << shifts[1]) - 1));
   const __m128i rounding =
       lanes(static_cast<int32_t>(half(shifts[0])), static_cast<int32_t>(half(shifts[1])));
   const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(255);
   uint8_t *p0 = block, *p1 = block + planeDistance, *p2 = block + 2 * planeDistance;
   auto sample = [&](ptrdiff_t at) { return _mm_set_epi16(0, 0, 0, 0, 0, p2[at], p1[at], p0[at]); };
   __m128i above[17]; // the row above x at x + 1, the one left of it at 0
   above[0] = haveTop && haveLeft ? sample(-stride - 1) : zero;
   for (int32_t x = 0; x < 16; x++) {
      // The row above is read once here; from then on this array holds the latest reconstructed
      // row, so later rows need no reload.
      above[x + 1] = haveTop ? sample(x - stride) : zero;
   }
   for (int32_t y = 0; y < 16; y++) {
      ptrdiff_t row = y * stride;
      __m128i left = haveLeft ? sample(row - 1) : zero;
      __m128i upLeft = above[0];
      // The left neighbour of this row is the above-left neighbour of the next one. The old entry
      // has to be saved in upLeft before it is overwritten.
      above[0] = left;
      for (int32_t x = 0; x < 16; x++) {
         int32_t i = 16 * y + x;
         __m128i e = _mm_set_epi16(0, 0, 0, 0, 0, residual[2][i], residual[1][i], residual[0][i]);
         __m128i up = above[x + 1];
         __m128i low = _mm_min_epi16(left, up), high = _mm_max_epi16(left, up);
         __m128i gradient = _mm_sub_epi16(_mm_add_epi16(left, up), upLeft);
         __m128i pred = _mm_min_epi16(high, _mm_max_epi16(low, gradient));
         // Rounding can carry the prediction past 255: 255 with shift 3 gives 256. It is not
         // clamped here, because the residual is added to the unclamped value, so a residual of -8
         // gives 248.
         pred = _mm_and_si128(_mm_add_epi16(pred, rounding), keep);
         // The sum wraps to 16 bits, then clamps to 0..255, as clamp16 does.
         __m128i v = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(e, pred), zero), top);
         p0[row + x] = static_cast<uint8_t>(_mm_extract_epi16(v, 0));
         p1[row + x] = static_cast<uint8_t>(_mm_extract_epi16(v, 1));
         p2[row + x] = static_cast<uint8_t>(_mm_extract_epi16(v, 2));
         // The clamped sample, not the raw sum, predicts the next sample and the row below. The
         // old value of this entry was kept in up, and becomes the above-left neighbour of the
         // next column.
         above[x + 1] = left = v;
         upLeft = up;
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
      // Running sums that restart for each plane, indexed by column for kMmapTop and by row for
      // kMmapLeft.
      int16_t acc[16] = {};
      int16_t d[16][16];
      for (int32_t y = 0; y < 16; y++) {
         for (int32_t x = 0; x < 16; x++) {
            int32_t sum;
            // The median is taken over differences from the reference, not over pixels, so
            // clamping an output pixel does not affect later predictions. Neighbours outside the
            // block count as 0.
            if (prediction == kMmapPlain) {
               int32_t a = x > 0 ? d[y][x - 1] : 0;
               int32_t above = y > 0 ? d[y - 1][x] : 0;
               int32_t c = x > 0 && y > 0 ? d[y - 1][x - 1] : 0;
               // The stored difference wraps to 16 bits, and later samples are predicted from the
               // wrapped value.
               d[y][x] = static_cast<int16_t>(e[16 * y + x] + medianPredict(a, above, c));
               sum = d[y][x];
            } else if (prediction == kMmapTop) {
               // Residuals 3, -1, 2 down a column give the differences 3, 2, 4.
               acc[x] = static_cast<int16_t>(acc[x] + e[16 * y + x]);
               sum = acc[x];
            } else {
               acc[y] = static_cast<int16_t>(acc[y] + e[16 * y + x]);
               sum = acc[y];
            }
            // Adding the reference can leave the 16-bit range, and clamp16 then wraps: a
            // difference of 32767 on a reference of 10 gives 0, not 255.
            b[y * stride + x] = clamp16(r[y * stride + x] + sum);
         }
      }
   }
}

uint8_t solidValue(int64_t stored, uint32_t shift, int64_t delta)
{
   // The delta is in steps of 2^shift. Stored 130 with shift 3 and delta 2 gives (130 + 4) >> 3 =
   // 16, then 18, then 144.
   int64_t v = ((stored + half(shift)) >> shift) + delta;
   // v can be negative, so it is scaled by multiplication; left-shifting a negative value is
   // undefined before C++20.
   return clampWide(v * (int64_t{1} << shift));
}

uint8_t solidBoostValue(int64_t boost, int64_t corner, uint32_t shift)
{
   // Only the corner is rounded down to steps; the boost already counts in them. Boost -3 on
   // corner 100 with shift 2 gives 25 - 3 = 22, then 88.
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
            // A level of -3 with shift 2 lowers the sample by 12, so a reference of 5 ends at 0.
            // Levels are independent of each other, with no running sum, and a level of 0 copies
            // the reference sample.
            b[y * stride + x] =
                clampWide(r[y * stride + x] + levels[plane][16 * y + x] * (int32_t{1} << shift));
         }
      }
   }
}

} // namespace flarn
