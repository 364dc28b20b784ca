// The transform tool's shared pieces: zigzag scan, transform norms, dequantiser tables from base
// matrices, coded-block-pattern lists, DC records, the coefficient-block reader, the 8x8 integer
// inverse transform, intra prediction and the loop-filter edge. Encoder and decoder must
// reconstruct identically, so all arithmetic is the 16-bit two's complement of the format.
#pragma once

#include "flarnBitReader.h"
#include "flarnBitWriter.h"

#include <cstdint>

namespace flarn {

constexpr uint32_t kQpCount = 8;
constexpr uint32_t kCbpValues = 4096;

// Dequantiser table kinds.
enum DequantKind : uint32_t { kIntraLuma = 0, kInterLuma = 1, kIntraChroma = 2, kInterChroma = 3 };

// Scan position -> coefficient index 8u + v (u horizontal, v vertical frequency).
extern const uint8_t kZigzag[64];
// Transform norms P[row][column], symmetric.
extern const uint8_t kTransformNorm[8][8];

// D[8u + v] = P[v][u] x clamp((B[8v + u] x scale + 50) / 100, 1, 255) for quality 1..100.
void buildDequantTable(const int32_t base[64], uint32_t quality, uint16_t table[64]);

// A move-to-front list of coded-block patterns with its adaptive code state.
class CbpList {
public:
   CbpList();
   // The pattern at code position n (< 4096), promoting it; updates the state.
   uint32_t decode(uint32_t n);
   // The code position of a pattern, with the same update.
   uint32_t encode(uint32_t cbp);
   uint32_t order() const { return state_ / 4; }

private:
   void promote(uint32_t n);

   uint16_t entries_[kCbpValues];
   uint16_t positions_[kCbpValues];
   uint32_t state_ = 0;
};

struct DcRecord {
   int16_t dc = 0;
   uint32_t count = 0;
};

// Reads one coefficient block into coef (64 values, index 8u + v) and the count of its non-zero
// AC coefficients; false on a malformed code. Runs the lzcnt build where the processor has it.
bool readCoefficientBlock(FlarnBitReader &in, DcRecord &record, const uint16_t table[64],
                          int16_t coef[64], uint32_t *acCount);

// The two builds of readCoefficientBlock, the same code: for every processor, and with the
// lzcnt instruction (only where processorHasLzcnt()). Exposed so that tests compare them.
bool readCoefficientBlockPortable(FlarnBitReader &in, DcRecord &record, const uint16_t table[64],
                                  int16_t coef[64], uint32_t *acCount);
bool readCoefficientBlockLzcnt(FlarnBitReader &in, DcRecord &record, const uint16_t table[64],
                               int16_t coef[64], uint32_t *acCount);

// The coded coefficient blocks of a macroblock (bit b of cbp: block b in transform order, four
// to each of the first fullPlanes planes and one to each other plane), each plane with its record
// and luma or chroma table; coef and acCount are indexed by the block. Stops at the first
// malformed block with false. Runs the lzcnt build where the processor has it.
bool readCoefficientBlocks(FlarnBitReader &in, uint32_t cbp, uint32_t fullPlanes,
                           DcRecord records[3], const uint16_t *lumaTable,
                           const uint16_t *chromaTable, int16_t (*coef)[64], uint32_t *acCount);
bool readCoefficientBlocksPortable(FlarnBitReader &in, uint32_t cbp, uint32_t fullPlanes,
                                   DcRecord records[3], const uint16_t *lumaTable,
                                   const uint16_t *chromaTable, int16_t (*coef)[64],
                                   uint32_t *acCount);
bool readCoefficientBlocksLzcnt(FlarnBitReader &in, uint32_t cbp, uint32_t fullPlanes,
                                DcRecord records[3], const uint16_t *lumaTable,
                                const uint16_t *chromaTable, int16_t (*coef)[64],
                                uint32_t *acCount);

// Writes one coefficient block of quantised levels (index 8u + v; the DC at 0 is the absolute
// level its record predicts) with the reader's syntax, and gives back what the reader would:
// the dequantised coefficients and the count of non-zero AC levels.
void writeCoefficientBlock(FlarnBitWriter &out, DcRecord &record, const uint16_t table[64],
                           const int16_t levels[64], int16_t coef[64], uint32_t *acCount);

// The residual r(x, y) at residual[8y + x] of a dequantised coefficient block.
void inverseTransform(const int16_t coef[64], int16_t residual[64]);
// pixel = clamp(pixel + ((r + 4) >> 3)) over an 8x8 block of stride bytes per row, r the
// residual of coef; acCount is the block's count of non-zero AC coefficients (a DC alone is flat).
void addCoefficientBlock(uint8_t *pixels, ptrdiff_t stride, const int16_t coef[64],
                         uint32_t acCount);

// clamp(prediction + ((r + 4) >> 3)) in 16-bit arithmetic.
inline uint8_t addResidual(uint8_t prediction, int16_t r)
{
   int16_t rounded = static_cast<int16_t>(static_cast<int16_t>(r + 4) >> 3);
   int v = prediction + rounded;
   return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Filters the edge between p0 = at[-step] and q0 = at[0] (p1 = at[-2 step], q1 = at[step]).
inline void filterEdgePixel(uint8_t *at, ptrdiff_t step, int32_t strength)
{
   int32_t p1 = at[-2 * step], p0 = at[-step], q0 = at[0], q1 = at[step];
   int32_t delta = 4 * (q0 - p0) + (p1 - q1);
   int32_t m = (delta < 0 ? -delta : delta) >> 3;
   int32_t room = strength - m;
   int32_t c = m < (room > 0 ? room : 0) ? m : (room > 0 ? room : 0);
   auto sat = [](int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
   if (delta >= 0) {
      at[-step] = sat(p0 + c);
      at[0] = sat(q0 - c);
   } else {
      at[-step] = sat(p0 - c);
      at[0] = sat(q0 + c);
   }
}

// The loop filter along a whole 16-pixel edge: between the row above q0 and q0's row
// (horizontal), or between the column left of q0 and q0's column (vertical).
void filterHorizontalEdge(uint8_t *q0, ptrdiff_t stride, int32_t strength);
void filterVerticalEdge(uint8_t *q0, ptrdiff_t stride, int32_t strength);

// A plane's 16x16 block reduced to 8x8 by (a + b + c + d + 2) >> 2 over each 2x2 group, and
// an 8x8 block written back over 2x2 groups.
void downsample2x2(const uint8_t *block, ptrdiff_t stride, uint8_t small[64]);
void upsample2x2(const uint8_t small[64], uint8_t *block, ptrdiff_t stride);

// Median-edge prediction min(max(a, b), max(min(a, b), a + b - c)).
inline int32_t medianPredict(int32_t a, int32_t b, int32_t c)
{
   int32_t lo = a < b ? a : b, hi = a < b ? b : a;
   int32_t grad = a + b - c;
   int32_t m = lo > grad ? lo : grad;
   return hi < m ? hi : m;
}

} // namespace flarn
