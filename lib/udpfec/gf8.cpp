// GF(2^8) tables and region paths. The vector path splits each byte into its two nibbles and looks
// both up in the multiplier's 16-byte tables with one byte shuffle each:
// m * x = low[x & 15] ^ high[x >> 4].
#include "gf8.h"

#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#include <tmmintrin.h>
// Selects the vector code. On other processors the SSE and AVX2 names still exist but forward to
// the plain routines, so callers need no conditionals of their own.
#define GF8_X86 1
#endif

namespace {

// x^8 + x^4 + x^3 + x^2 + 1. Bit 8 is part of the value, so one XOR both reduces a product and
// clears its overflow bit. All tables follow from it, and data coded with another polynomial
// cannot be decoded with these.
constexpr unsigned kPolynomial = 0x11D;
// Region work proceeds in pieces of this many bytes.
constexpr size_t kPieceBytes = 128 * 1024;

// All 65536 products, one row per multiplier, so a region routine picks its row once and then does
// one lookup per byte.
uint8_t gMul[256][256];
uint8_t gInv[256];
// The 16-byte alignment is required: the vector routines read these rows with the aligned load,
// which faults on other addresses.
alignas(16) uint8_t gLow[256][16];
alignas(16) uint8_t gHigh[256][16];
// Both flags are written only while the tables are built and are read without a lock afterwards,
// so GF8_Init must have finished before region work starts.
bool gUseSSSE3 = false;
bool gUseAVX2 = false;
std::once_flag gInitOnce;

// Carry-less product reduced by the polynomial.
uint8_t slowMul(unsigned a, unsigned b)
{
   // Works from the top bit of b down, doubling the product and adding a where the bit is set. For
   // a = 0x80 and b = 2, bit 1 gives 0x80; at bit 0 doubling makes 0x100, reduced to 0x1D, which
   // is the result.
   unsigned product = 0;
   for (int bit = 7; bit >= 0; bit--) {
      product <<= 1;
      if (product & 0x100) {
         product ^= kPolynomial;
      }
      if (b & (1u << bit)) {
         product ^= a;
      }
   }
   return static_cast<uint8_t>(product);
}

bool cpuHasSSSE3()
{
#ifdef GF8_X86
   unsigned eax, ebx, ecx, edx;
   // SSSE3 is reported in bit 9 of ECX for CPUID leaf 1; a return of 0 means that the processor
   // does not offer this leaf.
   if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
      return false;
   }
   return (ecx & (1u << 9)) != 0;
#else
   return false;
#endif
}

// The compiler's check covers the operating system's saving of the 256-bit registers as well.
bool cpuHasAVX2()
{
#ifdef GF8_X86
   // Needed before the query below if this runs from a static constructor, when the compiler's own
   // processor data may not be set up yet.
   __builtin_cpu_init();
   return __builtin_cpu_supports("avx2") != 0;
#else
   return false;
#endif
}

void buildTables()
{
   for (unsigned a = 0; a < 256; a++) {
      for (unsigned b = 0; b < 256; b++) {
         gMul[a][b] = slowMul(a, b);
         // Each non-zero a has exactly one partner with product 1, so the full scan finds all
         // inverses. For a = 2 it is 0x8E: doubling gives 0x11C, which reduces to 1.
         if (gMul[a][b] == 1) {
            gInv[a] = static_cast<uint8_t>(b);
         }
      }
      // Multiplication distributes over XOR, so a product splits by nibble: for x = 0xA7 it is
      // gLow[a][7] ^ gHigh[a][10]. Sixteen entries per half are what one byte shuffle can look up.
      for (unsigned n = 0; n < 16; n++) {
         gLow[a][n] = gMul[a][n];
         gHigh[a][n] = gMul[a][n << 4];
      }
   }
   // Zero has no inverse. The entry 0 makes GF8_Div answer 0 for a zero divisor.
   gInv[0] = 0;
   gUseSSSE3 = cpuHasSSSE3();
   // AVX2 also requires the SSSE3 flag, because the AVX2 routine hands its remainder to the SSSE3
   // one.
   gUseAVX2 = gUseSSSE3 && cpuHasAVX2();
}

// One table lookup per byte, for plain work and for what the vector loops leave over. With add the
// product is XORed into d, otherwise it replaces d; d may equal s, as each byte is read before it
// is written.
void mulTail(uint8_t *d, const uint8_t *s, size_t length, uint8_t m, bool add)
{
   const uint8_t *row = gMul[m];
   if (add) {
      for (size_t i = 0; i < length; i++) {
         d[i] ^= row[s[i]];
      }
   } else {
      for (size_t i = 0; i < length; i++) {
         d[i] = row[s[i]];
      }
   }
}

void xorTail(uint8_t *d, const uint8_t *s, size_t length)
{
   for (size_t i = 0; i < length; i++) {
      d[i] ^= s[i];
   }
}

} // namespace

// May be called repeatedly and from several threads: the first call builds the tables, and
// concurrent callers wait until they are complete.
void GF8_Init()
{
   std::call_once(gInitOnce, buildTables);
}

// Initialises by itself, unlike GF8_Mul, GF8_Inv, GF8_Div and the region functions. Those read the
// tables directly and would see zeros before GF8_Init has run.
bool GF8_HaveSSSE3()
{
   GF8_Init();
   return gUseSSSE3;
}

bool GF8_HaveAVX2()
{
   GF8_Init();
   return gUseAVX2;
}

uint8_t GF8_Mul(uint8_t a, uint8_t b)
{
   return gMul[a][b];
}

uint8_t GF8_Inv(uint8_t a)
{
   return gInv[a];
}

uint8_t GF8_Div(uint8_t a, uint8_t b)
{
   return gMul[a][gInv[b]];
}

void GF8MulRegionNoSSE(void *dst, const void *src, size_t length, uint8_t m, bool add)
{
   mulTail(static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src), length, m, add);
}

void GF8XorRegionNoSSE(void *dst, const void *src, size_t length)
{
   auto *d = static_cast<uint8_t *>(dst);
   const auto *s = static_cast<const uint8_t *>(src);
   size_t i = 0;
   // Eight bytes per step, copied through memcpy so that neither pointer needs alignment. A length
   // of 13 takes one step and leaves 5 bytes for xorTail.
   for (; i + 8 <= length; i += 8) {
      uint64_t a, b;
      memcpy(&a, d + i, 8);
      memcpy(&b, s + i, 8);
      a ^= b;
      memcpy(d + i, &a, 8);
   }
   xorTail(d + i, s + i, length - i);
}

#ifdef GF8_X86

template <bool kAdd>
__attribute__((target("ssse3"), always_inline)) inline void
mulUnit(uint8_t *d, const uint8_t *s, __m128i low, __m128i high, __m128i nibble)
{
   const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
   const __m128i lo = _mm_and_si128(x, nibble);
   // There is no shift for single bytes, so the 64-bit shift drags bits in from the neighbouring
   // byte and the mask removes them. The mask also keeps the top bit of each index clear, which
   // would make the shuffle return 0.
   const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), nibble);
   __m128i r = _mm_xor_si128(_mm_shuffle_epi8(low, lo), _mm_shuffle_epi8(high, hi));
   if (kAdd) {
      r = _mm_xor_si128(r, _mm_loadu_si128(reinterpret_cast<const __m128i *>(d)));
   }
   _mm_storeu_si128(reinterpret_cast<__m128i *>(d), r);
}

// Four independent 16-byte units per step keep the shuffle ports busy; answers the bytes done.
template <bool kAdd>
__attribute__((target("ssse3"))) size_t mulUnits(uint8_t *d, const uint8_t *s, size_t length,
                                                 uint8_t m)
{
   const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i *>(gLow[m]));
   const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i *>(gHigh[m]));
   const __m128i nibble = _mm_set1_epi8(0x0f);
   size_t i = 0;
   for (; i + 64 <= length; i += 64) {
      mulUnit<kAdd>(d + i, s + i, low, high, nibble);
      mulUnit<kAdd>(d + i + 16, s + i + 16, low, high, nibble);
      mulUnit<kAdd>(d + i + 32, s + i + 32, low, high, nibble);
      mulUnit<kAdd>(d + i + 48, s + i + 48, low, high, nibble);
   }
   for (; i + 16 <= length; i += 16) {
      mulUnit<kAdd>(d + i, s + i, low, high, nibble);
   }
   return i;
}

// Vector units first, then the table for the last 0 to 15 bytes: 100 bytes are one step of 64, two
// of 16 and 4 table lookups. The processor must have SSSE3, which is not checked here.
__attribute__((target("ssse3"))) void GF8MulRegionSSE(void *dst, const void *src, size_t length,
                                                      uint8_t m, bool add)
{
   auto *d = static_cast<uint8_t *>(dst);
   const auto *s = static_cast<const uint8_t *>(src);
   const size_t done = add ? mulUnits<true>(d, s, length, m) : mulUnits<false>(d, s, length, m);
   mulTail(d + done, s + done, length - done, m, add);
}

__attribute__((target("ssse3"), always_inline)) inline void xorUnit(uint8_t *d, const uint8_t *s)
{
   const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
   const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
   _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_xor_si128(a, b));
}

__attribute__((target("ssse3"))) void GF8XorRegionSSE(void *dst, const void *src, size_t length)
{
   auto *d = static_cast<uint8_t *>(dst);
   const auto *s = static_cast<const uint8_t *>(src);
   size_t i = 0;
   for (; i + 64 <= length; i += 64) {
      xorUnit(d + i, s + i);
      xorUnit(d + i + 16, s + i + 16);
      xorUnit(d + i + 32, s + i + 32);
      xorUnit(d + i + 48, s + i + 48);
   }
   for (; i + 16 <= length; i += 16) {
      xorUnit(d + i, s + i);
   }
   xorTail(d + i, s + i, length - i);
}

template <bool kAdd>
__attribute__((target("avx2"), always_inline)) inline void
mulUnit32(uint8_t *d, const uint8_t *s, __m256i low, __m256i high, __m256i nibble)
{
   const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
   const __m256i lo = _mm256_and_si256(x, nibble);
   const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), nibble);
   __m256i r = _mm256_xor_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi));
   if (kAdd) {
      r = _mm256_xor_si256(r, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d)));
   }
   _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), r);
}

// The 16-byte tables repeated in both lanes (the shuffle looks up within each lane); answers the
// bytes done, a multiple of 32.
template <bool kAdd>
__attribute__((target("avx2"))) size_t mulUnits32(uint8_t *d, const uint8_t *s, size_t length,
                                                  uint8_t m)
{
   const __m256i low =
       _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(gLow[m])));
   const __m256i high =
       _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(gHigh[m])));
   const __m256i nibble = _mm256_set1_epi8(0x0f);
   size_t i = 0;
   for (; i + 128 <= length; i += 128) {
      mulUnit32<kAdd>(d + i, s + i, low, high, nibble);
      mulUnit32<kAdd>(d + i + 32, s + i + 32, low, high, nibble);
      mulUnit32<kAdd>(d + i + 64, s + i + 64, low, high, nibble);
      mulUnit32<kAdd>(d + i + 96, s + i + 96, low, high, nibble);
   }
   for (; i + 32 <= length; i += 32) {
      mulUnit32<kAdd>(d + i, s + i, low, high, nibble);
   }
   return i;
}

// Takes whole 32-byte units and leaves 0 to 31 bytes to the SSSE3 routine: of 200 bytes, 128 and
// two units of 32 are done here and 8 go on. The processor must have AVX2.
__attribute__((target("avx2"))) void GF8MulRegionAVX2(void *dst, const void *src, size_t length,
                                                      uint8_t m, bool add)
{
   auto *d = static_cast<uint8_t *>(dst);
   const auto *s = static_cast<const uint8_t *>(src);
   const size_t done = add ? mulUnits32<true>(d, s, length, m) : mulUnits32<false>(d, s, length, m);
   GF8MulRegionSSE(d + done, s + done, length - done, m, add);
}

__attribute__((target("avx2"), always_inline)) inline void xorUnit32(uint8_t *d, const uint8_t *s)
{
   const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d));
   const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
   _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), _mm256_xor_si256(a, b));
}

__attribute__((target("avx2"))) void GF8XorRegionAVX2(void *dst, const void *src, size_t length)
{
   auto *d = static_cast<uint8_t *>(dst);
   const auto *s = static_cast<const uint8_t *>(src);
   size_t i = 0;
   for (; i + 128 <= length; i += 128) {
      xorUnit32(d + i, s + i);
      xorUnit32(d + i + 32, s + i + 32);
      xorUnit32(d + i + 64, s + i + 64);
      xorUnit32(d + i + 96, s + i + 96);
   }
   for (; i + 32 <= length; i += 32) {
      xorUnit32(d + i, s + i);
   }
   // Fewer than 32 bytes remain at this point, so at most one 16-byte unit fits and no loop is
   // needed.
   if (length - i >= 16) {
      xorUnit(d + i, s + i);
      i += 16;
   }
   xorTail(d + i, s + i, length - i);
}

#else

void GF8MulRegionSSE(void *dst, const void *src, size_t length, uint8_t m, bool add)
{
   GF8MulRegionNoSSE(dst, src, length, m, add);
}

void GF8XorRegionSSE(void *dst, const void *src, size_t length)
{
   GF8XorRegionNoSSE(dst, src, length);
}

void GF8MulRegionAVX2(void *dst, const void *src, size_t length, uint8_t m, bool add)
{
   GF8MulRegionNoSSE(dst, src, length, m, add);
}

void GF8XorRegionAVX2(void *dst, const void *src, size_t length)
{
   GF8XorRegionNoSSE(dst, src, length);
}

#endif

// Picks the widest path the processor offers for each piece. A length of 300000 is worked as
// 131072, 131072 and 37856 bytes; a length of 0 does nothing.
void GF8_XorRegion(void *dst, const void *src, size_t length)
{
   auto *d = static_cast<uint8_t *>(dst);
   const auto *s = static_cast<const uint8_t *>(src);
   for (size_t done = 0; done < length; done += kPieceBytes) {
      const size_t n = length - done < kPieceBytes ? length - done : kPieceBytes;
      if (gUseAVX2) {
         GF8XorRegionAVX2(d + done, s + done, n);
      } else if (gUseSSSE3) {
         GF8XorRegionSSE(d + done, s + done, n);
      } else {
         GF8XorRegionNoSSE(d + done, s + done, n);
      }
   }
}

// Sets dst to m * src, or XORs that into dst when add is set. dst may equal src, but for
// multipliers above 1 it must not begin inside src, since the forward loops would then read bytes
// they had already overwritten.
void GF8_MulRegion(void *dst, const void *src, size_t length, uint8_t m, bool add)
{
   if (length == 0) {
      return;
   }
   // Multiplying by 1 is a copy or a plain XOR and needs no tables; memmove allows the regions to
   // overlap.
   if (m == 1) {
      if (add) {
         GF8_XorRegion(dst, src, length);
      } else if (dst != src) {
         memmove(dst, src, length);
      }
      return;
   }
   // The product is zero throughout, so adding it leaves dst as it is, while storing it clears
   // dst.
   if (m == 0) {
      if (!add) {
         memset(dst, 0, length);
      }
      return;
   }
   auto *d = static_cast<uint8_t *>(dst);
   const auto *s = static_cast<const uint8_t *>(src);
   for (size_t done = 0; done < length; done += kPieceBytes) {
      const size_t n = length - done < kPieceBytes ? length - done : kPieceBytes;
      if (gUseAVX2) {
         GF8MulRegionAVX2(d + done, s + done, n, m, add);
      } else if (gUseSSSE3) {
         GF8MulRegionSSE(d + done, s + done, n, m, add);
      } else {
         GF8MulRegionNoSSE(d + done, s + done, n, m, add);
      }
   }
}

namespace {

using MulFn = void (*)(void *, const void *, size_t, uint8_t, bool);
using XorFn = void (*)(void *, const void *, size_t);

// Chains the operations so that each result feeds the next and a wrong byte carries through to
// out. The steps cover separate buffers, multiplication in place, and both the storing and the
// adding form.
void exercise(uint8_t out[128], MulFn mul, XorFn xorFn)
{
   uint8_t a[128], b[128];
   for (unsigned i = 0; i < 128; i++) {
      a[i] = static_cast<uint8_t>(i * 7 + 3);
      b[i] = static_cast<uint8_t>(255 - i * 5);
   }
   xorFn(a, b, sizeof a);
   mul(b, a, sizeof a, 63, false);
   mul(b, b, sizeof b, 2, false);
   mul(a, b, sizeof a, 13, false);
   mul(a, b, sizeof a, 7, true);
   memcpy(out, a, 128);
}

} // namespace

// Takes the plain routines as the reference and requires the vector ones to give identical bytes.
// Paths the processor lacks are left out, so without SSSE3 the answer is true with nothing
// compared.
bool GF8_RunTests()
{
   GF8_Init();
   uint8_t plain[128];
   exercise(plain, GF8MulRegionNoSSE, GF8XorRegionNoSSE);
   if (!gUseSSSE3) {
      return true;
   }
   uint8_t vector[128];
   exercise(vector, GF8MulRegionSSE, GF8XorRegionSSE);
   if (memcmp(plain, vector, sizeof plain) != 0) {
      return false;
   }
   if (!gUseAVX2) {
      return true;
   }
   exercise(vector, GF8MulRegionAVX2, GF8XorRegionAVX2);
   return memcmp(plain, vector, sizeof plain) == 0;
}
