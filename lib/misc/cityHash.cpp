// CityHash64, version 1.0, with little-endian word reads.

#include "cityHash.h"

#include <cstring>
#include <utility>

namespace {

// Hashes a byte range to 64 bits by one of four routes, chosen by length: up to 16 bytes, 17 to
// 32, 33 to 64, and longer. The extern "C" entry points all end in cityHash64, which picks the
// route and finishes with the shared mixers. Nothing is kept between calls, and words are read
// little-endian, so equal bytes of equal length hash alike on any host. Changing a constant, a
// rotation or the order of the steps changes the resulting hashes, which breaks comparison with
// stored ones.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
constexpr size_t kPageBytes = 4096;

// Copies through memcpy because p may have any alignment; eight bytes must be readable there.
inline uint64_t fetch64(const uint8_t *p)
{
   uint64_t v;
   memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
   v = __builtin_bswap64(v);
#endif
   return v;
}

inline uint32_t fetch32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
   v = __builtin_bswap32(v);
#endif
   return v;
}

inline uint64_t rotate(uint64_t val, int shift)
{
   // A shift of 0 is split off because val << 64 would be undefined.
   return shift == 0 ? val : (val >> shift) | (val << (64 - shift));
}

inline uint64_t rotateByAtLeast1(uint64_t val, int shift)
{
   // The shift must lie in 1 to 63; the one caller passes a length of 9 to 16.
   return (val >> shift) | (val << (64 - shift));
}

inline uint64_t shiftMix(uint64_t val)
{
   return val ^ (val >> 47);
}

// The 128-to-64-bit mix.
inline uint64_t hashLen16(uint64_t low, uint64_t high)
{
   uint64_t a = (low ^ high) * kMul;
   a ^= a >> 47;
   uint64_t b = (high ^ a) * kMul;
   b ^= b >> 47;
   return b * kMul;
}

uint64_t hashLen0to16(const uint8_t *s, size_t len)
{
   if (len > 8) {
      // Two 8-byte reads cover 9 to 16 bytes by overlapping: for len 10 they take bytes 0-7 and
      // 2-9.
      uint64_t a = fetch64(s);
      uint64_t b = fetch64(s + len - 8);
      return hashLen16(a, rotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
   }
   if (len >= 4) {
      // Held in 64 bits so that a << 3 loses no high bits of the 32-bit word.
      uint64_t a = fetch32(s);
      return hashLen16(len + (a << 3), fetch32(s + len - 4));
   }
   if (len > 0) {
      uint8_t a = s[0];
      // For one byte, a, b and c are the same byte; for two, b and c are both s[1]; for three,
      // they are s[0], s[1] and s[2].
      uint8_t b = s[len >> 1];
      uint8_t c = s[len - 1];
      uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
      uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
      return shiftMix(y * k2 ^ z * k3) * k2;
   }
   // Empty input reads nothing from s and hashes to this constant.
   return k2;
}

uint64_t hashLen17to32(const uint8_t *s, size_t len)
{
   // Reads the first and the last 16 bytes, which overlap below 32: for len 20, bytes 0-15 and
   // 4-19.
   uint64_t a = fetch64(s) * k1;
   uint64_t b = fetch64(s + 8);
   uint64_t c = fetch64(s + len - 8) * k2;
   uint64_t d = fetch64(s + len - 16) * k0;
   return hashLen16(rotate(a - b, 43) + rotate(c, 30) + d, a + rotate(b ^ k3, 20) - c + len);
}

std::pair<uint64_t, uint64_t> weakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z,
                                                     uint64_t a, uint64_t b)
{
   a += w;
   b = rotate(b + a + z, 21);
   // c keeps a + w, before x and y are added, for the second half of the result.
   uint64_t c = a;
   a += x;
   a += y;
   b += rotate(a, 44);
   return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> weakHashLen32WithSeeds(const uint8_t *s, uint64_t a, uint64_t b)
{
   return weakHashLen32WithSeeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a,
                                 b);
}

uint64_t hashLen33to64(const uint8_t *s, size_t len)
{
   // vf and vs come from the first 32 bytes, wf and ws from the last 32; the two ranges overlap
   // when len is below 64.
   uint64_t z = fetch64(s + 24);
   uint64_t a = fetch64(s) + (len + fetch64(s + len - 16)) * k0;
   uint64_t b = rotate(a + z, 52);
   uint64_t c = rotate(a, 37);
   a += fetch64(s + 8);
   c += rotate(a, 7);
   a += fetch64(s + 16);
   uint64_t vf = a + z;
   uint64_t vs = b + rotate(a, 31) + c;
   a = fetch64(s + 16) + fetch64(s + len - 32);
   z = fetch64(s + len - 8);
   b = rotate(a + z, 52);
   c = rotate(a, 37);
   a += fetch64(s + len - 24);
   c += rotate(a, 7);
   a += fetch64(s + len - 16);
   uint64_t wf = a + z;
   uint64_t ws = b + rotate(a, 31) + c;
   uint64_t r = shiftMix((vf + ws) * k2 + (wf + vs) * k0);
   return shiftMix(r * k0 + vs) * k2;
}

uint64_t cityHash64(const uint8_t *s, size_t len)
{
   if (len <= 16) {
      return hashLen0to16(s, len);
   }
   if (len <= 32) {
      return hashLen17to32(s, len);
   }
   if (len <= 64) {
      return hashLen33to64(s, len);
   }

   // Inputs above 64 bytes keep 56 bytes of state: v, w, x, y and z.
   uint64_t x = fetch64(s + len - 40);
   uint64_t y = fetch64(s + len - 16) + fetch64(s + len - 56);
   uint64_t z = hashLen16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
   // The last 64 bytes go into the state here, while len is still the full length; the loop below
   // relies on that for the tail.
   std::pair<uint64_t, uint64_t> v = weakHashLen32WithSeeds(s + len - 64, len, z);
   std::pair<uint64_t, uint64_t> w = weakHashLen32WithSeeds(s + len - 32, y + k1, x);
   x = x * k1 + fetch64(s);

   // Rounds down to whole blocks but leaves at least one byte to the tail read above: 65 and 128
   // both give 64, one pass, while 129 gives 128, two passes.
   len = (len - 1) & ~static_cast<size_t>(63);
   do {
      x = rotate(x + y + v.first + w.first + fetch64(s + 8), 37) * k1;
      y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
      x ^= w.second;
      y ^= v.first;
      z = rotate(z ^ w.first, 33);
      v = weakHashLen32WithSeeds(s, v.second * k1, x + w.first);
      w = weakHashLen32WithSeeds(s + 32, z + w.second, y);
      std::swap(z, x);
      s += 64;
      len -= 64;
   } while (len != 0);
   return hashLen16(hashLen16(v.first, w.first) + shiftMix(y) * k1 + z,
                    hashLen16(v.second, w.second) + x);
}

} // namespace

extern "C" {

uint64_t CityHash64(const void *buf, size_t len)
{
   return cityHash64(static_cast<const uint8_t *>(buf), len);
}

uint64_t CityHash64_WithSeed(const void *buf, size_t len, uint64_t seed)
{
   return hashLen16(CityHash64(buf, len) - k2, seed);
}

// Hashes the quads as they lie in memory, so the result depends on the host's byte order for the
// same numeric values.
uint64_t CityHash_HashQuads(const uint64_t *quads, size_t count)
{
   return cityHash64(reinterpret_cast<const uint8_t *>(quads), count * sizeof *quads);
}

// page must have kPageBytes readable bytes.
uint64_t CityHash_HashPage(const void *page)
{
   return cityHash64(static_cast<const uint8_t *>(page), kPageBytes);
}

} // extern "C"
