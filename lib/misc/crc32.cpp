// CRC-32C and CRC-32: slicing-by-eight tables, and for CRC-32C the SSE4.2 instruction run as
// three independent streams whose results are joined with precomputed shift tables.

#include "crc32.h"
#include "crc32Int.h"

#include <array>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <nmmintrin.h>
#define VLK_CRC32_X86 1
#endif

bool crc32InstructionSupported = false;

namespace {

constexpr uint32_t kCastagnoliReflected = 0x82F63B78u;
constexpr uint32_t kIeeeReflected = 0xEDB88320u;

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables makeSliceTables(uint32_t poly)
{
   SliceTables t{};
   for (uint32_t v = 0; v < 256; v++) {
      uint32_t c = v;
      for (int k = 0; k < 8; k++) {
         c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
      }
      t[0][v] = c;
   }
   for (size_t k = 1; k < 8; k++) {
      for (uint32_t v = 0; v < 256; v++) {
         uint32_t prev = t[k - 1][v];
         t[k][v] = (prev >> 8) ^ t[0][prev & 0xff];
      }
   }
   return t;
}

constexpr SliceTables kCastagnoliTables = makeSliceTables(kCastagnoliReflected);
constexpr SliceTables kIeeeTables = makeSliceTables(kIeeeReflected);

// The raw (not inverted) CRC register over len bytes.
uint32_t sliceBy8(const SliceTables &t, uint32_t crc, const uint8_t *p, size_t len)
{
   while (len > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
      crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
      len--;
   }
   while (len >= 8) {
      uint32_t lo;
      uint32_t hi;
      memcpy(&lo, p, 4);
      memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
#endif
      lo ^= crc;
      crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
            t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
      p += 8;
      len -= 8;
   }
   while (len > 0) {
      crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
      len--;
   }
   return crc;
}

#ifdef VLK_CRC32_X86

constexpr size_t kShortStreamBytes = 168; // 21 words per stream
constexpr size_t kLongStreamBytes = 1360; // 170 words per stream
constexpr size_t kStreams = 3;

// Four byte-position tables that advance a CRC register over a run of zero bytes.
using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

ShiftTables shortShift;
ShiftTables longShift;
std::once_flag initOnce;

__attribute__((target("sse4.2"))) void buildShiftTables(ShiftTables &t, size_t words)
{
   for (int pos = 0; pos < 4; pos++) {
      for (uint32_t v = 0; v < 256; v++) {
         uint64_t crc = static_cast<uint64_t>(v) << (8 * pos);
         for (size_t i = 0; i < words; i++) {
            crc = _mm_crc32_u64(crc, 0);
         }
         t[pos][v] = static_cast<uint32_t>(crc);
      }
   }
}

inline uint32_t shift(const ShiftTables &t, uint32_t crc)
{
   return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^ t[3][crc >> 24];
}

inline uint64_t load64(const uint8_t *p)
{
   uint64_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

// Three streams of streamBytes each, side by side, joined into the register that follows crc.
__attribute__((target("sse4.2"))) inline uint32_t
threeStreams(uint32_t crc, const uint8_t *p, size_t streamBytes, const ShiftTables &t)
{
   uint64_t c0 = crc;
   uint64_t c1 = 0;
   uint64_t c2 = 0;
   for (size_t off = 0; off < streamBytes; off += 8) {
      c0 = _mm_crc32_u64(c0, load64(p + off));
      c1 = _mm_crc32_u64(c1, load64(p + streamBytes + off));
      c2 = _mm_crc32_u64(c2, load64(p + 2 * streamBytes + off));
   }
   uint32_t joined = shift(t, static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
   return shift(t, joined) ^ static_cast<uint32_t>(c2);
}

#endif // VLK_CRC32_X86

} // namespace

uint32_t Crc32ComputeSoftware(uint32_t crc, const void *buf, size_t len)
{
   return ~sliceBy8(kCastagnoliTables, ~crc, static_cast<const uint8_t *>(buf), len);
}

#ifdef VLK_CRC32_X86

__attribute__((target("sse4.2"))) uint32_t Crc32ComputeHardware(uint32_t crc, const void *buf,
                                                                size_t len)
{
   const uint8_t *p = static_cast<const uint8_t *>(buf);
   uint32_t c = ~crc;
   while (len >= kStreams * kLongStreamBytes) {
      c = threeStreams(c, p, kLongStreamBytes, longShift);
      p += kStreams * kLongStreamBytes;
      len -= kStreams * kLongStreamBytes;
   }
   while (len >= kStreams * kShortStreamBytes) {
      c = threeStreams(c, p, kShortStreamBytes, shortShift);
      p += kStreams * kShortStreamBytes;
      len -= kStreams * kShortStreamBytes;
   }
   uint64_t c64 = c;
   while (len >= 8) {
      c64 = _mm_crc32_u64(c64, load64(p));
      p += 8;
      len -= 8;
   }
   c = static_cast<uint32_t>(c64);
   while (len > 0) {
      c = _mm_crc32_u8(c, *p++);
      len--;
   }
   return ~c;
}

#else

uint32_t Crc32ComputeHardware(uint32_t crc, const void *buf, size_t len)
{
   return Crc32ComputeSoftware(crc, buf, len);
}

#endif

extern "C" {

void Crc32_Init(void)
{
#ifdef VLK_CRC32_X86
   std::call_once(initOnce, [] {
      unsigned int eax = 0;
      unsigned int ebx = 0;
      unsigned int ecx = 0;
      unsigned int edx = 0;
      if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0) {
         buildShiftTables(shortShift, kShortStreamBytes / 8);
         buildShiftTables(longShift, kLongStreamBytes / 8);
         // Readers that see the flag also see the tables.
         __atomic_store_n(&crc32InstructionSupported, true, __ATOMIC_RELEASE);
      }
   });
#endif
}

void Crc32_InitStd(void)
{
   // The CRC-32 tables are built at compile time.
}

uint32_t Crc32_Compute(uint32_t crc, const void *buf, size_t len)
{
   if (len == 0) {
      return crc;
   }
   return __atomic_load_n(&crc32InstructionSupported, __ATOMIC_ACQUIRE)
              ? Crc32ComputeHardware(crc, buf, len)
              : Crc32ComputeSoftware(crc, buf, len);
}

uint32_t Crc32_ComputeStd(uint32_t crc, const void *buf, size_t len)
{
   if (buf == nullptr || len == 0) {
      return crc;
   }
   return ~sliceBy8(kIeeeTables, ~crc, static_cast<const uint8_t *>(buf), len);
}

} // extern "C"
