// The framebuffer compare walk with 256-bit compares; this file is built for AVX2.

#include "vncBitmaskCompare.h"

#include <immintrin.h>

namespace {

// Kernel for walk() whose keep mask has a one for each bit that counts: all 32 of a pixel, or the
// low 24 when the top byte is ignored.
struct Avx2Kernel {
   __m256i keep;
   explicit Avx2Kernel(bool ignoreTopByte)
       : keep(ignoreTopByte ? _mm256_set1_epi32(0x00ffffff) : _mm256_set1_epi32(-1))
   {
   }
   bool equal16(const uint8_t *a, const uint8_t *b) const
   {
      // Sixteen pixels of 4 bytes are 64 bytes, hence two 32-byte vectors. The loads are unaligned
      // because a row may start at any address. XOR leaves ones where the rows differ.
      const auto *va = reinterpret_cast<const __m256i *>(a);
      const auto *vb = reinterpret_cast<const __m256i *>(b);
      __m256i d =
          _mm256_or_si256(_mm256_xor_si256(_mm256_loadu_si256(va), _mm256_loadu_si256(vb)),
                          _mm256_xor_si256(_mm256_loadu_si256(va + 1), _mm256_loadu_si256(vb + 1)));
      return _mm256_testz_si256(d, keep) != 0;
   }
   __m256i none() const { return _mm256_setzero_si256(); }
   __m256i orDiff16(__m256i acc, const uint8_t *a, const uint8_t *b) const
   {
      const auto *va = reinterpret_cast<const __m256i *>(a);
      const auto *vb = reinterpret_cast<const __m256i *>(b);
      return _mm256_or_si256(
          acc, _mm256_or_si256(
                   _mm256_xor_si256(_mm256_loadu_si256(va), _mm256_loadu_si256(vb)),
                   _mm256_xor_si256(_mm256_loadu_si256(va + 1), _mm256_loadu_si256(vb + 1))));
   }
   // The mask is applied only here, so acc may carry top byte differences that do not count.
   bool clean(__m256i acc) const { return _mm256_testz_si256(acc, keep) != 0; }
   bool equal(const uint8_t *a, const uint8_t *b, int32_t pixels) const
   {
      // Compares pixel by pixel, so that nothing past the given count is read at a cut edge.
      uint32_t mask = static_cast<uint32_t>(_mm256_extract_epi32(keep, 0));
      for (int32_t i = 0; i < pixels; i++) {
         uint32_t pa;
         uint32_t pb;
         __builtin_memcpy(&pa, a + 4 * i, 4);
         __builtin_memcpy(&pb, b + 4 * i, 4);
         if ((pa ^ pb) & mask) {
            return false;
         }
      }
      return true;
   }
};

} // namespace

bool bitmaskCompare::walkAvx2(const Args &g)
{
   return walk<Avx2Kernel>(g);
}
