// The file layer's cheap shared random source (name choices and retry jitter, not secrets).
#pragma once

#include <cstdint>

namespace vlk::file {

// A pseudo-random 32-bit value; safe from any thread.
uint32_t simpleRandom();

} // namespace vlk::file
