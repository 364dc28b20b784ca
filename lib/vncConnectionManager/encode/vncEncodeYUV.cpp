// Full-range BT.709 kernels and the span conversion of the video encoders.

#include "vncEncodeYUV.h"

#include "vlkAssert.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstring>

namespace {

// The sums stay below 65536, so 16-bit arithmetic (which the vectoriser handles with the base
// instruction set) is exact; chroma wraps through zero on the way and ends in range.
inline uint8_t lumaF(uint16_t b, uint16_t g, uint16_t r)
{
   return (uint8_t)((uint16_t)(54 * r + 183 * g + 18 * b + 128) >> 8);
}

inline uint8_t chromaUF(uint16_t b, uint16_t g, uint16_t r)
{
   return (uint8_t)((uint16_t)(127 * b - 98 * g - 29 * r + 32896) >> 8);
}

inline uint8_t chromaVF(uint16_t b, uint16_t g, uint16_t r)
{
   return (uint8_t)((uint16_t)(127 * r - 116 * g - 11 * b + 32896) >> 8);
}

inline uint32_t avgUp(uint32_t a, uint32_t b)
{
   return (a + b + 1) >> 1;
}

inline uint32_t pixelAt(const uint8_t *src, int i)
{
   uint32_t v;
   memcpy(&v, src + 4 * i, 4);
   return v;
}

void lumaRowF(const uint8_t *src, uint8_t *dst, int width)
{
   for (int i = 0; i < width; i++) {
      const uint32_t v = pixelAt(src, i);
      dst[i] =
          lumaF((uint16_t)(v & 0xff), (uint16_t)((v >> 8) & 0xff), (uint16_t)((v >> 16) & 0xff));
   }
}

// U and V of one row pair (r1 may equal r0 for a last odd row).
void chromaRowNV12F(const uint8_t *r0, const uint8_t *r1, uint8_t *uv, int width)
{
   const int pairs = width / 2;
   for (int i = 0; i < pairs; i++) {
      const uint8_t *a = r0 + 8 * i;
      const uint8_t *c = r1 + 8 * i;
      const uint32_t b = avgUp(avgUp(a[0], c[0]), avgUp(a[4], c[4]));
      const uint32_t g = avgUp(avgUp(a[1], c[1]), avgUp(a[5], c[5]));
      const uint32_t r = avgUp(avgUp(a[2], c[2]), avgUp(a[6], c[6]));
      uv[2 * i] = chromaUF((uint16_t)b, (uint16_t)g, (uint16_t)r);
      uv[2 * i + 1] = chromaVF((uint16_t)b, (uint16_t)g, (uint16_t)r);
   }
   if ((width & 1) != 0) {
      const uint8_t *a = r0 + 8 * pairs;
      const uint8_t *c = r1 + 8 * pairs;
      const uint16_t b = (uint16_t)avgUp(a[0], c[0]);
      const uint16_t g = (uint16_t)avgUp(a[1], c[1]);
      const uint16_t r = (uint16_t)avgUp(a[2], c[2]);
      uv[2 * pairs] = chromaUF(b, g, r);
      uv[2 * pairs + 1] = chromaVF(b, g, r);
   }
}

// Repeats column `last` into `last + 1` over rows [y0, y1) of an 8-bit plane.
void padColumn(uint8_t *plane, int32_t stride, uint32_t last, uint32_t y0, uint32_t y1)
{
   for (uint32_t row = y0; row < y1; row++) {
      plane[(size_t)row * stride + last + 1] = plane[(size_t)row * stride + last];
   }
}

// Repeats row `last` into `last + 1` over bytes [x0, x1).
void padRow(uint8_t *plane, int32_t stride, uint32_t last, uint32_t x0, uint32_t x1)
{
   memcpy(plane + (size_t)(last + 1) * stride + x0, plane + (size_t)last * stride + x0, x1 - x0);
}

} // namespace

extern "C" int ARGBToF444(const uint8_t *src, int srcStride, uint8_t *dstY, int strideY,
                          uint8_t *dstU, int strideU, uint8_t *dstV, int strideV, int width,
                          int height)
{
   if (src == nullptr || dstY == nullptr || dstU == nullptr || dstV == nullptr || width <= 0 ||
       height <= 0) {
      return -1;
   }
   for (int row = 0; row < height; row++) {
      const uint8_t *s = src + (size_t)row * srcStride;
      uint8_t *y = dstY + (size_t)row * strideY;
      uint8_t *u = dstU + (size_t)row * strideU;
      uint8_t *v = dstV + (size_t)row * strideV;
      for (int i = 0; i < width; i++) {
         const uint32_t px = pixelAt(s, i);
         const uint16_t b = (uint16_t)(px & 0xff);
         const uint16_t g = (uint16_t)((px >> 8) & 0xff);
         const uint16_t r = (uint16_t)((px >> 16) & 0xff);
         y[i] = lumaF(b, g, r);
         u[i] = chromaUF(b, g, r);
         v[i] = chromaVF(b, g, r);
      }
   }
   return 0;
}

extern "C" int ARGBToNV12F(const uint8_t *src, int srcStride, uint8_t *dstY, int strideY,
                           uint8_t *dstUV, int strideUV, int width, int height)
{
   if (src == nullptr || dstY == nullptr || dstUV == nullptr || width <= 0 || height <= 0) {
      return -1;
   }
   for (int row = 0; row < height; row += 2) {
      const uint8_t *r0 = src + (size_t)row * srcStride;
      const bool pair = row + 1 < height;
      const uint8_t *r1 = pair ? r0 + srcStride : r0;
      lumaRowF(r0, dstY + (size_t)row * strideY, width);
      if (pair) {
         lumaRowF(r1, dstY + (size_t)(row + 1) * strideY, width);
      }
      chromaRowNV12F(r0, r1, dstUV + (size_t)(row / 2) * strideUV, width);
   }
   return 0;
}

void VNCEncodeYUVConvertSpan(VNCYUVLayout layout, bool fullRange, const VNCYUVPlanes &planes,
                             const uint8_t *fb, int32_t fbStride, uint32_t x, uint32_t y,
                             uint32_t width, uint32_t height)
{
   const uint32_t sw = planes.screenWidth;
   const uint32_t sh = planes.screenHeight;
   if (width == 0 || height == 0 || x >= sw || y >= sh) {
      return;
   }
   const uint32_t x0 = x & ~1u;
   const uint32_t y0 = y & ~1u;
   const uint32_t x1 = std::min(sw, (std::min(sw, x + width) + 1) & ~1u);
   const uint32_t y1 = std::min(sh, (std::min(sh, y + height) + 1) & ~1u);
   const uint32_t w = x1 - x0;
   const uint32_t h = y1 - y0;
   const uint8_t *src = fb + (size_t)y0 * fbStride + (size_t)x0 * 4;
   uint8_t *const *p = planes.plane;
   const int32_t *s = planes.stride;
   uint8_t *py = p[0] + (size_t)y0 * s[0] + x0;
   int planeCount = 1; // planes at full resolution
   switch (layout) {
   case VNCYUVLayout::I444: {
      uint8_t *pu = p[1] + (size_t)y0 * s[1] + x0;
      uint8_t *pv = p[2] + (size_t)y0 * s[2] + x0;
      (fullRange ? ARGBToF444 : libyuv::ARGBToI444)(src, fbStride, py, s[0], pu, s[1], pv, s[2],
                                                    (int)w, (int)h);
      planeCount = 3;
      break;
   }
   case VNCYUVLayout::NV12: {
      uint8_t *puv = p[1] + (size_t)(y0 / 2) * s[1] + x0;
      (fullRange ? ARGBToNV12F : libyuv::ARGBToNV12)(src, fbStride, py, s[0], puv, s[1], (int)w,
                                                     (int)h);
      break;
   }
   case VNCYUVLayout::I420: {
      VERIFY(!fullRange);
      uint8_t *pu = p[1] + (size_t)(y0 / 2) * s[1] + x0 / 2;
      uint8_t *pv = p[2] + (size_t)(y0 / 2) * s[2] + x0 / 2;
      libyuv::ARGBToI420(src, fbStride, py, s[0], pu, s[1], pv, s[2], (int)w, (int)h);
      break;
   }
   }
   // Chroma at half resolution already covers the even size; full planes get their padding.
   const bool padRight = x1 == sw && (sw & 1) != 0;
   const bool padBottom = y1 == sh && (sh & 1) != 0;
   for (int i = 0; i < planeCount; i++) {
      if (padRight) {
         padColumn(p[i], s[i], sw - 1, y0, y1);
      }
      if (padBottom) {
         padRow(p[i], s[i], sh - 1, x0, padRight ? x1 + 1 : x1);
      }
   }
}
