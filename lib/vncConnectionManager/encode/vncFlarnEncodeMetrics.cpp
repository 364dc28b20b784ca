// Block measurements with SSE2 rows of 16 samples (the SAD and maximum difference with AVX2 where
// the processor has it).

#include "vncFlarnEncodeMetrics.h"

#include "vncFlarnEncodeMetricsAvx2.h"

#include <emmintrin.h>

namespace {

// Compares or sums blocks of 16 rows by 16 samples, loading a row at a time from addresses that
// need no alignment. Each function gathers its rows into wide lanes of one register and folds the
// lanes to a single number after the last row. The combined SAD and maximum difference goes to the
// AVX2 form where the processor has it, and otherwise gathers both results in one pass over the
// three planes.
inline __m128i load(const uint8_t *p)
{
   return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline uint32_t horizontalSum64(__m128i v)
{
   // Adds only the low 32 bits of the two lanes. That is enough here: the largest total, 768
   // samples x 255 = 195840, leaves the upper halves zero.
   return static_cast<uint32_t>(_mm_cvtsi128_si32(v) + _mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
}

} // namespace

uint32_t VNCFlarnEncodePlaneSad(const uint8_t *a, ptrdiff_t strideA, const uint8_t *b,
                                ptrdiff_t strideB)
{
   __m128i acc = _mm_setzero_si128();
   for (int y = 0; y < 16; y++) {
      acc = _mm_add_epi64(acc, _mm_sad_epu8(load(a + y * strideA), load(b + y * strideB)));
   }
   return horizontalSum64(acc);
}

uint32_t VNCFlarnEncodePlaneSsd(const uint8_t *a, ptrdiff_t strideA, const uint8_t *b,
                                ptrdiff_t strideB)
{
   const __m128i zero = _mm_setzero_si128();
   __m128i acc = _mm_setzero_si128();
   for (int y = 0; y < 16; y++) {
      __m128i va = load(a + y * strideA), vb = load(b + y * strideB);
      // Unsigned bytes have no absolute difference in SSE2. One of the two saturating subtractions
      // is zero, so the OR is |a - b|: 10 and 14 give 0 | 4 = 4.
      __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
      __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
      // Multiplying the widened differences by themselves adds neighbouring squares into 32-bit
      // lanes, and the full block's maximum, 256 x 65025 = 16646400, fits one lane.
      acc = _mm_add_epi32(acc, _mm_madd_epi16(lo, lo));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(hi, hi));
   }
   acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
   acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
   return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
}

void VNCFlarnEncodeSadMad(const uint8_t *a, ptrdiff_t strideA, ptrdiff_t planeA, const uint8_t *b,
                          ptrdiff_t strideB, ptrdiff_t planeB, int32_t *sad, uint8_t *mad)
{
   // The processor is asked once, on the first call, and the answer is kept for the later ones.
   static const bool avx2 = __builtin_cpu_supports("avx2");
   if (avx2) {
      flarnMetrics::sadMadAvx2(a, strideA, planeA, b, strideB, planeB, sad, mad);
      return;
   }
   __m128i acc = _mm_setzero_si128(), hi = _mm_setzero_si128();
   for (int plane = 0; plane < 3; plane++) {
      const uint8_t *pa = a + plane * planeA, *pb = b + plane * planeB;
#pragma GCC unroll 16
      for (int y = 0; y < 16; y++) {
         __m128i va = load(pa + y * strideA), vb = load(pb + y * strideB);
         acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
         hi = _mm_max_epu8(hi, _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va)));
      }
   }
   *sad = static_cast<int32_t>(horizontalSum64(acc));
   // Folds the 16 byte maxima by halves (8, 4, 2, 1), leaving the largest in the lowest byte.
   hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 8));
   hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
   hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 2));
   hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 1));
   *mad = static_cast<uint8_t>(_mm_cvtsi128_si32(hi) & 0xFF);
}

uint32_t VNCFlarnEncodePlaneSum(const uint8_t *a, ptrdiff_t stride)
{
   __m128i acc = _mm_setzero_si128();
   const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 16
   for (int y = 0; y < 16; y++) {
      acc = _mm_add_epi64(acc, _mm_sad_epu8(load(a + y * stride), zero));
   }
   return horizontalSum64(acc);
}

uint32_t VNCFlarnEncodeBufferSum(const uint8_t *buffer)
{
   __m128i acc = _mm_setzero_si128();
   const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 48
   for (int row = 0; row < 48; row++) {
      acc = _mm_add_epi64(acc, _mm_sad_epu8(load(buffer + 16 * row), zero));
   }
   return horizontalSum64(acc);
}
