// The 256-bit colour transform of the Flarn codec encoder (the caller checks that the processor
// has AVX2).
#pragma once

#include <cstdint>

namespace flarnColour {

// Converts the leading whole groups of 32 of the row's width pixels (blue, green, red, spare)
// into the three planes (YCoCg, or blue, green, red when bgr); returns the pixels converted.
uint32_t convertAvx2(const uint8_t *src, uint8_t *p0, uint8_t *p1, uint8_t *p2, uint32_t width,
                     bool bgr);

} // namespace flarnColour
