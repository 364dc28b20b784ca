// Inside the tight writers: the compact length form.

#pragma once

#include <cstdint>

// The 3-byte compact length: 7 bits, 7 bits (both with the continuation bit), then 8 bits.
// Lengths up to 2^22 - 1.
void VNCEncodeTightCompactLength(uint8_t out[3], uint32_t length);
