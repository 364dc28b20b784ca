// The block reconstructions of the Flarn codec, shared by the decoder and the encoder so that
// both sides compute every pixel with the same arithmetic. Blocks are 16x16 in three planes:
// block points at plane 0, rows are stride bytes apart and planes planeDistance bytes apart;
// neighbours outside the block are read from the same planes.
#pragma once

#include "flarnDct.h"

#include <cstddef>
#include <cstdint>

namespace flarn {

constexpr uint32_t kCoefficientBlocks = 12;

enum MmapPrediction : uint32_t { kMmapPlain = 0, kMmapTop = 1, kMmapLeft = 2 };

// Intra prediction mode 0..5 of all three planes; the neighbours the mode needs must exist.
void predictIntra(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, uint32_t mode,
                  bool haveTop, bool haveLeft);

// Adds the residuals of the coded transform blocks (bit i of cbp: coefficient block i, in
// transform order) to the prediction in place. fullPlanes planes are four 8x8 blocks each; the
// others one subsampled block each. interZeroMv: an inter block with vector (0, 0), whose
// uncoded subsampled planes keep the reference unchanged.
void addDctResidual(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, uint32_t fullPlanes,
                    uint32_t cbp, bool keepUncodedChroma,
                    const int16_t coefficients[kCoefficientBlocks][64],
                    const uint32_t acCounts[kCoefficientBlocks]);

// The loop filter of strength (0..255) over the block's edges: the inner horizontal and vertical
// edge of plane 0, the top edge (haveTop) and the left edge (haveLeft) of all three planes.
void loopFilterBlock(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, int32_t strength,
                     bool haveTop, bool haveLeft);

// MMAP_INTRA: median prediction from the reconstructed neighbours (0 outside the slice: above
// without haveTop, left without haveLeft), rounded to the plane's shift, plus the residual.
void mmapIntraReconstruct(uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance, bool haveTop,
                          bool haveLeft, const uint32_t shifts[2], const int16_t residual[3][256]);

// MMAP_INTER and MMAP_BOOST: the reference block plus the residual accumulated by the prediction
// (plain median of the reconstructed differences, down each column, along each row). The
// residual is in raster order in every case.
void mmapInterReconstruct(uint8_t *block, const uint8_t *reference, ptrdiff_t stride,
                          ptrdiff_t planeDistance, uint32_t prediction,
                          const int16_t residual[3][256]);

// The value of a SOLID plane: (stored + half) >> shift plus delta, shifted back, clamped.
uint8_t solidValue(int64_t stored, uint32_t shift, int64_t delta);
// The value of a SOLID_BOOST plane from its delta sum and the block's top-left sample.
uint8_t solidBoostValue(int64_t boost, int64_t corner, uint32_t shift);

// DELTA: each sample is the reference sample plus level x 2^shift, clamped.
void deltaReconstruct(uint8_t *block, const uint8_t *reference, ptrdiff_t stride,
                      ptrdiff_t planeDistance, uint32_t shift, const int32_t levels[3][256]);

} // namespace flarn
