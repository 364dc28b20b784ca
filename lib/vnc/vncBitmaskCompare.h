// The walk of VNCBitmask_BlitCompareMasked, a template over the kernel that compares the row of
// one block. It is instantiated once per instruction set, each in its own translation unit built
// for that set, so it uses nothing inline with external linkage from elsewhere.
#pragma once

#include "vncBitmask.h"

namespace bitmaskCompare {

struct Args {
   VNCBitmask *bm;
   const uint8_t *fbA;
   int32_t strideA;
   const uint8_t *fbB;
   int32_t strideB;
   int32_t x, y, w, h;
   bool ignoreTopByte;
};

constexpr int32_t kBlock = 16;
constexpr int32_t kChunk = 256;

static inline int32_t smaller(int32_t a, int32_t b)
{
   return a < b ? a : b;
}

static inline int32_t larger(int32_t a, int32_t b)
{
   return a > b ? a : b;
}

// Each band of block rows is walked pixel row by pixel row across its set blocks, so that the
// framebuffers are read in address order. The blocks still equal are kept as a list of their
// byte offsets in a row, compacted as each row is compared: a block leaves it at its first
// difference without a branch, and the blocks left after the band's last row lose their bit.
// Kernel(ignoreTopByte) answers equal16(a, b) for 16 pixels and equal(a, b, pixels) for fewer;
// orDiff16(acc, a, b) adds the bits where 16 pixels differ to acc (from none()), and clean(acc)
// tells whether acc holds none that count.
template <typename Kernel> bool walk(const Args &g)
{
   const Kernel kernel(g.ignoreTopByte);
   int32_t live[kChunk];
   bool differs = false;
   const int32_t right = g.x + g.w;
   const int32_t bottom = g.y + g.h;
   for (int32_t br = g.y / kBlock; br * kBlock < bottom; br++) {
      const int32_t y0 = larger(br * kBlock, g.y);
      const int32_t y1 = smaller(br * kBlock + kBlock, bottom);
      const int32_t end = VNCBitmask_GetIterBound(
          g.bm, static_cast<uint32_t>((right + kBlock - 1) / kBlock), static_cast<uint32_t>(br));
      int32_t cursor = VNCBitmask_GetIterBound(g.bm, static_cast<uint32_t>(g.x / kBlock),
                                               static_cast<uint32_t>(br)) -
                       1;
      bool more = true;
      while (more) {
         // Up to kChunk set blocks of this band at a time.
         int32_t count = 0;
         int32_t col;
         int32_t row;
         int32_t n;
         while (count < kChunk && (more = VNCBitmask_TrailingIterateBlockIndexSpan(
                                       g.bm, &cursor, end, &col, &row, &n))) {
            int32_t take = smaller(n, kChunk - count);
            for (int32_t i = 0; i < take; i++) {
               live[count++] = (larger((col + i) * kBlock, g.x) - g.x) * 4;
            }
            if (take < n) {
               cursor -= n - take; // the rest of the run comes with the next chunk
               break;
            }
         }
         if (count == 0) {
            break;
         }
         // Only the first and the last block of the rectangle can be cut by its edges.
         const bool cut = g.x % kBlock != 0 || right % kBlock != 0;
         int32_t alike = count;
         for (int32_t py = y0; py < y1 && alike > 0; py++) {
            const uint8_t *rowA = g.fbA + static_cast<ptrdiff_t>(py - g.y) * g.strideA;
            const uint8_t *rowB = g.fbB + static_cast<ptrdiff_t>(py - g.y) * g.strideB;
            int32_t kept = 0;
            if (!cut) {
               // Rows without a difference are the common case: tried first without stores.
               auto acc = kernel.none();
               for (int32_t i = 0; i < alike; i++) {
                  const int32_t at = live[i];
                  acc = kernel.orDiff16(acc, rowA + at, rowB + at);
               }
               if (kernel.clean(acc)) {
                  continue;
               }
               for (int32_t i = 0; i < alike; i++) {
                  const int32_t at = live[i];
                  live[kept] = at;
                  kept += kernel.equal16(rowA + at, rowB + at) ? 1 : 0;
               }
            } else {
               for (int32_t i = 0; i < alike; i++) {
                  const int32_t at = live[i];
                  const int32_t x0 = g.x + at / 4;
                  const int32_t x1 = smaller((x0 / kBlock + 1) * kBlock, right);
                  live[kept] = at;
                  kept += (x1 - x0 == kBlock ? kernel.equal16(rowA + at, rowB + at)
                                             : kernel.equal(rowA + at, rowB + at, x1 - x0))
                              ? 1
                              : 0;
               }
            }
            alike = kept;
         }
         differs |= alike < count;
         for (int32_t i = 0; i < alike; i++) {
            VNCBitmask_ClearBlock(g.bm, static_cast<uint32_t>((g.x + live[i] / 4) / kBlock),
                                  static_cast<uint32_t>(br));
         }
      }
   }
   return differs;
}

// The walk with 128-bit compares (SSE2) and with 256-bit ones (AVX2; the caller checks that the
// processor has it).
bool walkSse2(const Args &g);
bool walkAvx2(const Args &g);

} // namespace bitmaskCompare
