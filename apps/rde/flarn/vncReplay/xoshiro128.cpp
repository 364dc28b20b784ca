// Seeding and jumping xoshiro128**.

#include "vncr/xoshiro128.h"

namespace vncr {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint32_t kJumpConstants[4] = {0x8764000b, 0xf542d2d3, 0x6fa035c3, 0x77f2db5b};

uint64_t splitMix(uint64_t x)
{
   x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
   x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
   return x ^ (x >> 31);
}

} // namespace

// Two mixed values fill the four words, low half first. splitMix() maps different inputs to
// different outputs, so the two are never both 0 and the state cannot be all zero, where the
// generator would stay.
Xoshiro128 Xoshiro128::FromSeed(uint64_t seed)
{
   const uint64_t first = splitMix(seed + kGolden);
   const uint64_t second = splitMix(seed + 2 * kGolden);
   Xoshiro128 g;
   g.s[0] = static_cast<uint32_t>(first);
   g.s[1] = static_cast<uint32_t>(first >> 32);
   g.s[2] = static_cast<uint32_t>(second);
   g.s[3] = static_cast<uint32_t>(second >> 32);
   return g;
}

void Xoshiro128::Jump()
{
   uint32_t acc[4] = {};
   // XORs together the states met at the set bits over 128 steps. The sum is kept apart because
   // Next() changes s meanwhile.
   for (uint32_t word : kJumpConstants) {
      for (int bit = 0; bit < 32; bit++) {
         if (word & (uint32_t{1} << bit)) {
            for (int i = 0; i < 4; i++) {
               acc[i] ^= s[i];
            }
         }
         Next();
      }
   }
   for (int i = 0; i < 4; i++) {
      s[i] = acc[i];
   }
}

} // namespace vncr
