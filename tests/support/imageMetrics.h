// Quality metrics of a reconstructed frame against its source, both 32-bit pixels (blue, green,
// red, ignored): PSNR over the three colour channels, and SSIM averaged over the channels, each
// channel's SSIM the mean over 8x8 windows stepped by 4 pixels (C1 = (0.01 x 255)^2,
// C2 = (0.03 x 255)^2). Used by the codec benchmark and cross-checked against ffmpeg's psnr and
// ssim filters.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace imagemetrics {

// PSNR in dB; infinity for identical frames.
inline double psnr(const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t height,
                   ptrdiff_t stride)
{
   double squared = 0;
   for (uint32_t y = 0; y < height; y++) {
      const uint8_t *pa = a + y * stride, *pb = b + y * stride;
      for (uint32_t x = 0; x < 4 * width; x++) {
         if (x % 4 != 3) {
            double d = double(pa[x]) - double(pb[x]);
            squared += d * d;
         }
      }
   }
   double mse = squared / (3.0 * width * height);
   return mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
}

// SSIM of one channel (byte offset 0, 1 or 2 of each pixel).
inline double ssimChannel(const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t height,
                          ptrdiff_t stride, uint32_t channel)
{
   const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
   double total = 0;
   uint64_t windows = 0;
   for (uint32_t y0 = 0; y0 + 8 <= height; y0 += 4) {
      for (uint32_t x0 = 0; x0 + 8 <= width; x0 += 4) {
         double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
         for (uint32_t y = y0; y < y0 + 8; y++) {
            for (uint32_t x = x0; x < x0 + 8; x++) {
               double va = a[y * stride + 4 * x + channel], vb = b[y * stride + 4 * x + channel];
               sa += va;
               sb += vb;
               saa += va * va;
               sbb += vb * vb;
               sab += va * vb;
            }
         }
         double n = 64, ma = sa / n, mb = sb / n;
         double va = saa / n - ma * ma, vb = sbb / n - mb * mb, cov = sab / n - ma * mb;
         total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
         windows++;
      }
   }
   return windows == 0 ? 1.0 : total / double(windows);
}

inline double ssim(const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t height,
                   ptrdiff_t stride)
{
   return (ssimChannel(a, b, width, height, stride, 0) + ssimChannel(a, b, width, height, stride, 1) +
           ssimChannel(a, b, width, height, stride, 2)) /
          3;
}

} // namespace imagemetrics
