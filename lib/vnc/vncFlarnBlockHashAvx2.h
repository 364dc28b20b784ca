// The block hash's stripe rounds of two blocks at once with 256-bit lanes (the caller checks that
// the processor has AVX2): the four accumulators of a block are the four 64-bit lanes of one
// register, so that the multiplications of both blocks run on the vector units side by side.
#pragma once

#include <cstdint>

namespace flarncache {

// The block hash's accumulators after every stripe of blocks a and b (48 rows of 16 bytes each,
// rows at stride, planes at planeDistance), from seeds, with the round's primes p1 and p2.
void hashLanesPairAvx2(const uint8_t *a, const uint8_t *b, int32_t stride, int32_t planeDistance,
                       const uint64_t seeds[4], uint64_t p1, uint64_t p2, uint64_t lanesA[4],
                       uint64_t lanesB[4]);

} // namespace flarncache
