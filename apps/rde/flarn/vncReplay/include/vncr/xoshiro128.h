// The xoshiro128** generator with its 2^64-step jump, seeded from a 64-bit value with
// SplitMix64 (two outputs: the first gives words 0 and 1, the second words 2 and 3, low half
// first).
#pragma once

#include <cstdint>

namespace vncr {

struct Xoshiro128 {
   static Xoshiro128 FromSeed(uint64_t seed);

   // The next output: rotl(s[1] * 5, 7) * 9 of the state before the step.
   uint32_t Next()
   {
      const uint32_t result = rotl(s[1] * 5, 7) * 9;
      const uint32_t t = s[1] << 9;
      s[2] ^= s[0];
      s[3] ^= s[1];
      s[1] ^= s[2];
      s[0] ^= s[3];
      s[2] ^= t;
      s[3] = rotl(s[3], 11);
      return result;
   }

   // Advances the state by 2^64 steps.
   void Jump();

   uint32_t s[4] = {};

 private:
   static uint32_t rotl(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
};

} // namespace vncr
