// Conversion of the decoder's three planes to 32-bit framebuffer pixels (blue, green, red, 0):
// the planes hold blue, green and red, or YCoCg (Co = P1 - 128, Cg = P2 - 128, t = P0 - Cg;
// blue = t - Co, green = P0 + Cg, red = t + Co, each clamped to 0..255).
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace flarn {

#if defined(__SSE2__)
// Sixteen pixels of the three planes, one vector each, into 64 bytes at out.
inline void convertPixels16(__m128i a, __m128i b, __m128i c, uint8_t *out, bool bgr)
{
   __m128i blue = a, green = b, red = c;
   const __m128i zero = _mm_setzero_si128();
   if (!bgr) {
      const __m128i bias = _mm_set1_epi16(128);
      __m128i out16[3][2];
      for (int half = 0; half < 2; half++) {
         auto widen = [&](__m128i v) {
            return half == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero);
         };
         __m128i y = widen(a);
         __m128i co = _mm_sub_epi16(widen(b), bias);
         __m128i cg = _mm_sub_epi16(widen(c), bias);
         __m128i t = _mm_sub_epi16(y, cg);
         out16[0][half] = _mm_sub_epi16(t, co);
         out16[1][half] = _mm_add_epi16(y, cg);
         out16[2][half] = _mm_add_epi16(t, co);
      }
      blue = _mm_packus_epi16(out16[0][0], out16[0][1]);
      green = _mm_packus_epi16(out16[1][0], out16[1][1]);
      red = _mm_packus_epi16(out16[2][0], out16[2][1]);
   }
   __m128i bgLo = _mm_unpacklo_epi8(blue, green), bgHi = _mm_unpackhi_epi8(blue, green);
   __m128i rzLo = _mm_unpacklo_epi8(red, zero), rzHi = _mm_unpackhi_epi8(red, zero);
   __m128i *dst = reinterpret_cast<__m128i *>(out);
   _mm_storeu_si128(dst + 0, _mm_unpacklo_epi16(bgLo, rzLo));
   _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(bgLo, rzLo));
   _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(bgHi, rzHi));
   _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(bgHi, rzHi));
}
#endif

// count pixels of one row (count <= 16).
inline void convertRow(const uint8_t *p0, const uint8_t *p1, const uint8_t *p2, uint8_t *out,
                       uint32_t count, bool bgr)
{
#if defined(__SSE2__)
   if (count == 16) {
      convertPixels16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p0)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(p2)), out, bgr);
      return;
   }
#endif
   auto clampByte = [](int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
   for (uint32_t x = 0; x < count; x++, out += 4) {
      if (bgr) {
         out[0] = p0[x];
         out[1] = p1[x];
         out[2] = p2[x];
      } else {
         int32_t co = p1[x] - 128, cg = p2[x] - 128;
         int32_t t = p0[x] - cg;
         out[0] = clampByte(t - co);
         out[1] = clampByte(p0[x] + cg);
         out[2] = clampByte(t + co);
      }
      out[3] = 0;
   }
}

} // namespace flarn
