// The fast generators: PCG-XSH-RR, the Park-Miller minimal standard and the TT800 variant.

#include "random.h"
#include "util.h"

#include <cstdlib>

namespace {

constexpr uint64_t kPcgMultiplier = 6364136223846793005ULL;

// The published initial state of TT800.
constexpr uint32_t kTt800Initial[25] = {
    0x95f24dab, 0x0b685215, 0xe76ccae7, 0xaf3ec239, 0x715fad23, 0x24a590ad, 0x69e4b5ef,
    0xbf456141, 0x96bc1b7b, 0xa7bdf825, 0xc1de75b7, 0x8858a9c9, 0x2da87693, 0xb657f9dd,
    0xffdc8a9f, 0x8121da71, 0x8b823ecb, 0x885d05f5, 0x4e20cd47, 0x5a9ad5d9, 0x512c0c03,
    0xea857ccd, 0x4cc1d30f, 0x8891a8a1, 0xa6b7aadb,
};
constexpr uint32_t kTt800Words = 25;
constexpr uint32_t kTt800Mag = 0x8ebfd028;

inline uint32_t pcgOutput(uint64_t s)
{
   // The cast keeps the low 32 bits of the mixed state, while the top five bits of s pick a
   // rotation of 0 to 31.
   uint32_t xorshifted = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
   uint32_t rot = static_cast<uint32_t>(s >> 59);
   // Masking with 31 matters when rot is 0: the left shift becomes 0 instead of 32, which would be
   // undefined for a 32-bit value.
   return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

inline uint32_t streamStep(RandomFastStreamState *rs)
{
   uint64_t old = rs->state;
   rs->state = old * kPcgMultiplier + rs->inc;
   return pcgOutput(old);
}

} // namespace

extern "C" {

// The increment comes from the address of state, made odd by the low bit. The sequence therefore
// depends on where the state lives as well as on its value, and moving it to another address
// changes what follows.
uint32_t Random_Fast(uint64_t *state)
{
   uint64_t old = *state;
   *state = old * kPcgMultiplier + (reinterpret_cast<uintptr_t>(state) | 1);
   return pcgOutput(old);
}

uint64_t Random_Fast64(uint64_t *state)
{
   // The high half is drawn in its own statement, which fixes the order of the two draws.
   uint64_t hi = Random_Fast(state);
   return (hi << 32) | Random_Fast(state);
}

uint32_t Random_FastStream(RandomFastStreamState *rs)
{
   return streamStep(rs);
}

uint64_t Random_FastStream64(RandomFastStreamState *rs)
{
   uint64_t hi = streamStep(rs);
   return (hi << 32) | streamStep(rs);
}

// The increment must be odd for the full period, so sequence is shifted and its top bit is lost:
// sequence 5 gives inc 11. The first step turns the zero state into inc, and the second mixes in
// initState.
void Random_FastStreamSeed(RandomFastStreamState *rs, uint64_t initState, uint64_t sequence)
{
   rs->state = 0;
   rs->inc = (sequence << 1) | 1;
   streamStep(rs);
   rs->state += initState;
   streamStep(rs);
}

int32_t Random_Simple(int32_t seed)
{
   // 16807 * seed mod (2^31 - 1) without a division (Carta's method, with 2 * 16807).
   uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(seed)) * 33614u;
   // The doubled factor puts the quotient by 2^31 in the high word, and halving the low word gives
   // the remainder. Their sum is congruent to the product: seed 1 gives 0 + 16807.
   uint32_t v = static_cast<uint32_t>(p >> 32) + (static_cast<uint32_t>(p) >> 1);
   int32_t r = static_cast<int32_t>(v);
   // A set sign bit means the sum reached 2^31, so 2^31 - 1 is subtracted by clearing that bit and
   // adding 1. Seed 0 also lands here and yields 1.
   if (r <= 0) {
      r = static_cast<int32_t>(v & 0x7FFFFFFF) + 1;
   }
   return r;
}

// The caller owns the returned state. Seed 0 leaves the initial table unchanged.
RandomQuickState *Random_QuickSeed(uint32_t seed)
{
   auto *rs = static_cast<RandomQuickState *>(Util_SafeMalloc(sizeof(RandomQuickState)));
   for (uint32_t k = 0; k < kTt800Words; k++) {
      rs->x[k] = kTt800Initial[k] ^ seed;
   }
   // Random_Quick advances both indexes before using them, so the first call reads words 0 and 7.
   // They stay 7 apart modulo 25.
   rs->i = kTt800Words - 1;
   rs->j = 6;
   return rs;
}

uint32_t Random_Quick(RandomQuickState *rs)
{
   rs->i = (rs->i + 1) % kTt800Words;
   rs->j = (rs->j + 1) % kTt800Words;
   uint32_t z = rs->x[rs->i];
   uint32_t y = rs->x[rs->j] ^ (z >> 1);
   if ((z & 1) != 0) {
      y ^= kTt800Mag;
   }
   rs->x[(rs->i + 1) % kTt800Words] = y;
   // Tempering affects only the returned value; the word kept in the state is the untempered one.
   y ^= (y << 7) & 0x2b5b2500;
   y ^= (y << 15) & 0xdb8b0000;
   y ^= y >> 16;
   return y;
}

} // extern "C"
