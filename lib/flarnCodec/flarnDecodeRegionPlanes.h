// The plane set that a region decoder shows: the reconstruction of its last frame (three 8-bit
// planes of planeSize bytes, rows of stride bytes, padded to whole blocks). The encoder's
// reference planes must equal it after every frame; tests and the differential fuzzer compare
// the two.
#pragma once

#include <cstdint>

struct FlarnDecodeRegion;

const uint8_t *FlarnDecodeRegionReferencePlanes(const FlarnDecodeRegion *region, uint32_t *stride,
                                                uint32_t *planeSize);
