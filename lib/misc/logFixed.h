// Internal helpers of the fixed-point logarithms shared with the logarithmic histogram.

#pragma once

#include <cstdint>

// The value of a base-2 logarithm with 8 fractional bits, from the antilog table.
uint64_t LogFixedAntilog(uint32_t log2Times256);
