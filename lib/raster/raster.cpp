// Raster rectangle operations: fills, copies, logical combinations, alpha, colour keys and bit
// planes.

#include "raster.h"

#include "vlkAssert.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <emmintrin.h>

namespace {

uint8_t *at(uint8_t *base, uint32_t pitch, uint32_t x, uint32_t y, uint32_t bpp)
{
   return base + static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * bpp;
}

const uint8_t *at(const uint8_t *base, uint32_t pitch, uint32_t x, uint32_t y, uint32_t bpp)
{
   return base + static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * bpp;
}

uint32_t load32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}

void store32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, 4);
}

// One logical function of s and d on a byte.
uint8_t rop8(uint32_t rop, uint8_t s, uint8_t d)
{
   switch (rop) {
   case 0:
      return 0;
   case 1:
      return s & d;
   case 2:
      return s & ~d;
   case 3:
      return s;
   case 4:
      return ~s & d;
   case 5:
      return d;
   case 6:
      return s ^ d;
   case 7:
      return s | d;
   case 8:
      return ~(s | d);
   case 9:
      return ~(s ^ d);
   case 10:
      return ~d;
   case 11:
      return s | ~d;
   case 12:
      return ~s;
   case 13:
      return ~s | d;
   case 14:
      return ~(s & d);
   case 15:
      return 0xff;
   default: {
      uint8_t out = 0;
      for (int i = 0; i < 8; i++) {
         uint32_t sel = 2 * ((s >> i) & 1) + ((d >> i) & 1);
         out |= static_cast<uint8_t>(((rop >> sel) & 1) << i);
      }
      return out;
   }
   }
}

constexpr size_t kStringFillMin = 4096; // 32-bit values

// count 32-bit values: glibc's wide-character fill (vector or string stores) when the buffer is
// aligned for it, else 64 bytes per step with 128-bit stores.
void fill32(uint8_t *dst, size_t count, uint32_t value)
{
   static_assert(sizeof(wchar_t) == 4, "wmemset fills 32-bit values");
   if (count >= kStringFillMin) {
      // Large blocks: the processor's string store, as memset does for its large sizes.
      void *d = dst;
      size_t n = count;
      __asm__ volatile("rep stosl" : "+D"(d), "+c"(n) : "a"(value) : "memory");
      return;
   }
   if ((reinterpret_cast<uintptr_t>(dst) & 3) == 0) {
      wmemset(reinterpret_cast<wchar_t *>(dst), static_cast<wchar_t>(value), count);
      return;
   }
   const __m128i v = _mm_set1_epi32(static_cast<int>(value));
   size_t i = 0;
   for (; i + 16 <= count; i += 16) {
      auto *p = reinterpret_cast<__m128i *>(dst + 4 * i);
      _mm_storeu_si128(p, v);
      _mm_storeu_si128(p + 1, v);
      _mm_storeu_si128(p + 2, v);
      _mm_storeu_si128(p + 3, v);
   }
   for (; i < count; i++) {
      store32(dst + 4 * i, value);
   }
}

// Byte fill of rows, one block when the rows are contiguous.
void fillBytes(uint8_t *first, uint32_t pitch, size_t rowBytes, uint32_t height, uint8_t value)
{
   if (pitch == rowBytes) {
      memset(first, value, rowBytes * height);
      return;
   }
   for (uint32_t r = 0; r < height; r++) {
      memset(first + static_cast<size_t>(r) * pitch, value, rowBytes);
   }
}

// Byte k of every pixel combined with byte k of fill (as s).
void ropFill(uint8_t *dst, uint32_t pitch, uint32_t bpp, uint32_t fill, uint32_t rop, uint32_t x,
             uint32_t y, uint32_t width, uint32_t height)
{
   for (uint32_t r = 0; r < height; r++) {
      uint8_t *row = at(dst, pitch, x, y + r, bpp);
      for (uint32_t i = 0; i < width; i++) {
         for (uint32_t k = 0; k < bpp; k++) {
            uint8_t s = static_cast<uint8_t>(k < 4 ? fill >> (8 * k) : 0);
            row[i * bpp + k] = rop8(rop, s, row[i * bpp + k]);
         }
      }
   }
}

bool rangesOverlap(const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen)
{
   return a < b + bLen && b < a + aLen;
}

} // namespace

extern "C" {

void Raster_RectFill(uint8_t *dst, uint32_t pitch, uint32_t bpp, uint32_t fill, uint32_t x,
                     uint32_t y, uint32_t width, uint32_t height)
{
   if (width == 0 || height == 0) {
      return;
   }
   uint8_t *first = at(dst, pitch, x, y, bpp);
   size_t rowBytes = static_cast<size_t>(width) * bpp;
   uint8_t b0 = fill & 0xff;
   switch (bpp) {
   case 1:
      fillBytes(first, pitch, rowBytes, height, b0);
      return;
   case 2:
      if (b0 == ((fill >> 8) & 0xff)) {
         fillBytes(first, pitch, rowBytes, height, b0);
         return;
      }
      for (uint32_t r = 0; r < height; r++) {
         uint8_t *row = first + static_cast<size_t>(r) * pitch;
         // An odd start is filled up to the next 4-byte pixel pair, the rest as 32-bit pairs.
         uint16_t v = static_cast<uint16_t>(fill);
         uint32_t i = 0;
         if ((width & 1) != 0) {
            memcpy(row, &v, 2);
            i = 1;
         }
         fill32(row + 2 * i, (width - i) / 2, uint32_t{v} * 0x00010001u);
      }
      return;
   case 4:
      if (fill == b0 * 0x01010101u) {
         fillBytes(first, pitch, rowBytes, height, b0);
         return;
      }
      if (pitch == rowBytes) {
         fill32(first, static_cast<size_t>(width) * height, fill);
         return;
      }
      for (uint32_t r = 0; r < height; r++) {
         fill32(first + static_cast<size_t>(r) * pitch, width, fill);
      }
      return;
   default:
      ropFill(dst, pitch, bpp, fill, 3, x, y, width, height);
   }
}

void Raster_RectCopy(uint8_t *dst, uint32_t dstPitch, const uint8_t *src, uint32_t srcPitch,
                     uint32_t bpp, uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY,
                     uint32_t width, uint32_t height)
{
   if (width == 0 || height == 0) {
      return;
   }
   size_t rowBytes = static_cast<size_t>(width) * bpp;
   const uint8_t *s = at(src, srcPitch, srcX, srcY, bpp);
   uint8_t *d = at(dst, dstPitch, dstX, dstY, bpp);
   size_t srcLen = rowBytes + static_cast<size_t>(srcPitch) * (height - 1);
   size_t dstLen = rowBytes + static_cast<size_t>(dstPitch) * (height - 1);
   if (!rangesOverlap(s, srcLen, d, dstLen)) {
      if (srcPitch == rowBytes && dstPitch == rowBytes) {
         memcpy(d, s, rowBytes * height);
         return;
      }
      for (uint32_t r = 0; r < height; r++) {
         memcpy(d + static_cast<size_t>(r) * dstPitch, s + static_cast<size_t>(r) * srcPitch,
                rowBytes);
      }
      return;
   }
   if (srcY < dstY) {
      for (uint32_t r = height; r-- > 0;) {
         memmove(d + static_cast<size_t>(r) * dstPitch, s + static_cast<size_t>(r) * srcPitch,
                 rowBytes);
      }
   } else {
      for (uint32_t r = 0; r < height; r++) {
         memmove(d + static_cast<size_t>(r) * dstPitch, s + static_cast<size_t>(r) * srcPitch,
                 rowBytes);
      }
   }
}

void Raster_RectROPFill(uint8_t *dst, uint32_t pitch, uint32_t bpp, uint32_t fill, uint32_t rop,
                        uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
   if (rop == 3) {
      Raster_RectFill(dst, pitch, bpp, fill, x, y, width, height);
   } else {
      ropFill(dst, pitch, bpp, fill, rop, x, y, width, height);
   }
}

void Raster_RectROPCopy(uint8_t *dst, uint32_t dstPitch, const uint8_t *src, uint32_t srcPitch,
                        uint32_t bpp, uint32_t srcX, uint32_t srcY, uint32_t rop, uint32_t dstX,
                        uint32_t dstY, uint32_t width, uint32_t height)
{
   if (rop == 3) {
      Raster_RectCopy(dst, dstPitch, src, srcPitch, bpp, srcX, srcY, dstX, dstY, width, height);
      return;
   }
   for (uint32_t r = 0; r < height; r++) {
      const uint8_t *s = at(src, srcPitch, srcX, srcY + r, bpp);
      uint8_t *d = at(dst, dstPitch, dstX, dstY + r, bpp);
      if (bpp == 4 && (rop == 1 || rop == 6)) {
         for (uint32_t i = 0; i < width; i++) {
            uint32_t sv = load32(s + 4 * i);
            uint32_t dv = load32(d + 4 * i);
            store32(d + 4 * i, rop == 1 ? (sv & dv) : (sv ^ dv));
         }
         continue;
      }
      for (size_t k = 0; k < static_cast<size_t>(width) * bpp; k++) {
         d[k] = rop8(rop, s[k], d[k]);
      }
   }
}

void Raster_RectFillAlpha(uint8_t *dst, uint32_t pitch, uint8_t alpha, uint32_t x, uint32_t y,
                          uint32_t width, uint32_t height)
{
   for (uint32_t r = 0; r < height; r++) {
      uint8_t *row = at(dst, pitch, x, y + r, 4);
      for (uint32_t i = 0; i < width; i++) {
         row[4 * i + 3] = alpha;
      }
   }
}

void Raster_AlphaBlendOver(uint8_t *dst, uint32_t dstX, uint32_t dstY, uint32_t dstPitch,
                           const uint8_t *src, uint32_t srcX, uint32_t srcY, uint32_t srcPitch,
                           uint32_t width, uint32_t height)
{
   for (uint32_t r = 0; r < height; r++) {
      const uint8_t *s = at(src, srcPitch, srcX, srcY + r, 4);
      uint8_t *d = at(dst, dstPitch, dstX, dstY + r, 4);
      for (uint32_t i = 0; i < width; i++) {
         uint32_t t = 255u - s[4 * i + 3];
         for (uint32_t k = 0; k < 3; k++) {
            uint32_t v = d[4 * i + k] * t / 255 + s[4 * i + k];
            d[4 * i + k] = static_cast<uint8_t>(std::min(v, 255u));
         }
      }
   }
}

void Raster_ApplyColorKey(uint8_t *dst, const uint8_t *src, const uint8_t *keyImage,
                          uint32_t dstPitch, uint32_t srcPitch, uint32_t keyPitch, uint32_t key,
                          uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                          uint32_t keyBitsPerPixel)
{
   for (uint32_t j = 0; j < height; j++) {
      for (uint32_t i = 0; i < width; i++) {
         bool match;
         if (keyBitsPerPixel == 32) {
            match = ((load32(at(keyImage, keyPitch, x + i, y + j, 4)) ^ key) & 0x00ffffff) == 0;
         } else if (keyBitsPerPixel == 16) {
            uint16_t k;
            memcpy(&k, at(keyImage, keyPitch, x + i, y + j, 2), 2);
            match = k == static_cast<uint16_t>(key);
         } else {
            match = *at(keyImage, keyPitch, x + i, y + j, 1) == static_cast<uint8_t>(key);
         }
         if (match) {
            memcpy(at(dst, dstPitch, x + i, y + j, 4), at(src, srcPitch, i, j, 4), 4);
         }
      }
   }
}

void Raster_ConvertColorOrder(uint8_t *dst, uint32_t dstPitch, const uint8_t *src,
                              uint32_t srcPitch, uint32_t bpp, uint32_t srcX, uint32_t srcY,
                              uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height)
{
   if (bpp != 3 && bpp != 4) {
      return;
   }
   for (uint32_t r = 0; r < height; r++) {
      const uint8_t *s = at(src, srcPitch, srcX, srcY + r, bpp);
      uint8_t *d = at(dst, dstPitch, dstX, dstY + r, bpp);
      for (uint32_t i = 0; i < width; i++) {
         uint8_t px[4];
         memcpy(px, s + i * bpp, bpp);
         std::swap(px[0], px[2]);
         memcpy(d + i * bpp, px, bpp);
      }
   }
}

void Raster_BitsToPixels(const uint8_t *bits, uint32_t bitsPitch, uint8_t *dst, uint32_t dstPitch,
                         uint32_t bpp, uint32_t width, uint32_t height, uint32_t fg, uint32_t bg)
{
   if (bpp != 1 && bpp != 2 && bpp != 4) {
      NOT_IMPLEMENTED();
   }
   for (uint32_t r = 0; r < height; r++) {
      const uint8_t *in = bits + static_cast<size_t>(r) * bitsPitch;
      uint8_t *out = dst + static_cast<size_t>(r) * dstPitch;
      for (uint32_t j = 0; j < width; j++) {
         uint32_t v = (in[j >> 3] >> (7 - (j & 7))) & 1 ? fg : bg;
         memcpy(out + static_cast<size_t>(j) * bpp, &v, bpp);
      }
   }
}

bool Raster_PixelsToBits(const uint8_t *src, uint32_t srcPitch, uint32_t ignored, uint8_t *bits,
                         uint32_t bitsPitch, uint32_t x, uint32_t y, uint32_t width,
                         uint32_t height, uint32_t fg, uint32_t bg, uint32_t *outPixel,
                         uint32_t *outX, uint32_t *outY)
{
   (void)ignored;
   for (uint32_t j = 0; j < height; j++) {
      uint8_t *row = bits + static_cast<size_t>(y + j) * bitsPitch;
      for (uint32_t i = 0; i < width; i++) {
         uint32_t p = load32(at(src, srcPitch, x + i, y + j, 4));
         uint32_t col = x + i;
         uint8_t bit = static_cast<uint8_t>(0x80u >> (col & 7));
         if (((p ^ fg) & 0x00ffffff) == 0) {
            row[col >> 3] |= bit;
         } else if (((p ^ bg) & 0x00ffffff) == 0) {
            row[col >> 3] &= static_cast<uint8_t>(~bit);
         } else {
            if (outPixel != nullptr) {
               *outPixel = p;
            }
            if (outX != nullptr) {
               *outX = x + i;
            }
            if (outY != nullptr) {
               *outY = y + j;
            }
            return false;
         }
      }
   }
   return true;
}

void Raster_Test(void) {}

} // extern "C"
