// Block measurements of the Flarn codec encoder on 16x16 blocks of three 8-bit planes: sums of
// absolute differences, maximum differences, squared differences, plane sums. Blocks are given as
// a pointer to plane 0 with a row stride and a plane distance; loads are 16 bytes per row.
#pragma once

#include <cstddef>
#include <cstdint>

// SAD of one 16x16 plane block against another.
uint32_t VNCFlarnEncodePlaneSad(const uint8_t *a, ptrdiff_t strideA, const uint8_t *b,
                                ptrdiff_t strideB);
// Sum of squared differences of one 16x16 plane block against another.
uint32_t VNCFlarnEncodePlaneSsd(const uint8_t *a, ptrdiff_t strideA, const uint8_t *b,
                                ptrdiff_t strideB);
// SAD over the three planes and the largest absolute difference of any sample.
void VNCFlarnEncodeSadMad(const uint8_t *a, ptrdiff_t strideA, ptrdiff_t planeA, const uint8_t *b,
                          ptrdiff_t strideB, ptrdiff_t planeB, int32_t *sad, uint8_t *mad);
// Sum of the 256 samples of one plane block.
uint32_t VNCFlarnEncodePlaneSum(const uint8_t *a, ptrdiff_t stride);
// Sum of the 768 samples of the three planes of a block buffer (rows of 16 bytes back to back).
uint32_t VNCFlarnEncodeBufferSum(const uint8_t *buffer);
