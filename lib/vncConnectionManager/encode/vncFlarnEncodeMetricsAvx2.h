// The 256-bit block measurement of the Flarn codec encoder (the caller checks that the processor
// has AVX2).
#pragma once

#include <cstddef>
#include <cstdint>

namespace flarnMetrics {

// SAD over the three planes of two 16x16 blocks and the largest absolute difference of any
// sample, two rows to a register: the same results as the 128-bit form.
void sadMadAvx2(const uint8_t *a, ptrdiff_t strideA, ptrdiff_t planeA, const uint8_t *b,
                ptrdiff_t strideB, ptrdiff_t planeB, int32_t *sad, uint8_t *mad);

} // namespace flarnMetrics
