// The colour transform of the Flarn codec encoder, 32 pixels at a time with 256-bit lanes; this
// file is built for AVX2 and gives the same planes as the 128-bit transform.

#include "vncFlarnEncodeColourAvx2.h"

#include <immintrin.h>

namespace {

// The blue, green and red channels of 16 pixels (lo: pixels 0-7, hi: 8-15) as 16-bit lanes, in
// the order of a 32-bit pack: pixels 0-3 and 8-11 in the low half, 4-7 and 12-15 in the high one.
// A byte shuffle groups each 128-bit lane's four pixels by channel (blue, green, red, zeros), so
// that interleaving the two registers' groups and widening them gives the channels.
inline void channels(__m256i lo, __m256i hi, __m256i *b, __m256i *g, __m256i *r)
{
   const __m256i byChannel =
       _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1, 0, 4, 8, 12, 1, 5,
                        9, 13, 2, 6, 10, 14, -1, -1, -1, -1);
   const __m256i zero = _mm256_setzero_si256();
   const __m256i a = _mm256_shuffle_epi8(lo, byChannel);
   const __m256i c = _mm256_shuffle_epi8(hi, byChannel);
   const __m256i blueGreen = _mm256_unpacklo_epi32(a, c);
   *b = _mm256_unpacklo_epi8(blueGreen, zero);
   *g = _mm256_unpackhi_epi8(blueGreen, zero);
   *r = _mm256_unpacklo_epi8(_mm256_unpackhi_epi32(a, c), zero);
}

inline void store(uint8_t *dst, __m256i first, __m256i second)
{
   // The two packs leave groups of 4 pixels in the order 0 2 4 6 1 3 5 7.
   const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
   _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst),
                       _mm256_permutevar8x32_epi32(_mm256_packus_epi16(first, second), order));
}

} // namespace

uint32_t flarnColour::convertAvx2(const uint8_t *src, uint8_t *p0, uint8_t *p1, uint8_t *p2,
                                  uint32_t width, bool bgr)
{
   const __m256i bias = _mm256_set1_epi16(128);
   uint32_t x = 0;
   for (; x + 32 <= width; x += 32) {
      const auto *s = reinterpret_cast<const __m256i *>(src + 4 * x);
      __m256i out[3][2];
      for (int half = 0; half < 2; half++) {
         const __m256i lo = _mm256_loadu_si256(s + 2 * half);
         const __m256i hi = _mm256_loadu_si256(s + 2 * half + 1);
         __m256i b, g, r;
         channels(lo, hi, &b, &g, &r);
         if (bgr) {
            out[0][half] = b;
            out[1][half] = g;
            out[2][half] = r;
            continue;
         }
         const __m256i co = _mm256_srai_epi16(_mm256_sub_epi16(r, b), 1);
         const __m256i t = _mm256_add_epi16(b, co);
         const __m256i cg = _mm256_srai_epi16(_mm256_sub_epi16(g, t), 1);
         out[0][half] = _mm256_add_epi16(t, cg);
         // co and cg lie in -128..127, so with the bias they need no mask to stay bytes.
         out[1][half] = _mm256_add_epi16(co, bias);
         out[2][half] = _mm256_add_epi16(cg, bias);
      }
      store(p0 + x, out[0][0], out[0][1]);
      store(p1 + x, out[1][0], out[1][1]);
      store(p2 + x, out[2][0], out[2][1]);
   }
   return x;
}
