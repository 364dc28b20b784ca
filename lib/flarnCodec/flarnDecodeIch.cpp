// The indexed-colour tool in the slice decoder: ICH_INTRA codes every pixel through the palette
// bucket of its neighbourhood, ICH_INTER copies runs of a motion-compensated reference block and
// palette-codes the rest. Both may first move palette colours (colour-map updates).

#include "flarnSliceDecoder.h"

#include "flarnAdaptive.h"
#include "flarnPixelConvert.h"
#include "flarnStreamHeader.h"

#include "log.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace flarn {

namespace {

constexpr uint32_t kMaxCell = FlarnPalette::kCells - 1;

// Writes the colours of a palette block's rows to its three planes and, for a block wholly inside
// the region, to the framebuffer. ichIntra writes each row as soon as its cells are known, so the
// stores overlap the next row's cell chain instead of following the whole block.
class IchRowWriter {
public:
   IchRowWriter(const FlarnPalette &palette, uint8_t *plane0, uint32_t planeSize, uint64_t stride,
                uint8_t *framebuffer, int64_t framebufferStride, bool whole, bool bgr)
      : palette_(palette), plane0_(plane0), planeSize_(planeSize), stride_(stride),
        framebuffer_(framebuffer), framebufferStride_(framebufferStride), whole_(whole), bgr_(bgr)
   {
   }

   __attribute__((always_inline)) void row(uint32_t y, const uint16_t *cells) const
   {
      uint8_t *plane0 = plane0_ + y * stride_;
      uint8_t *plane1 = plane0 + planeSize_;
      uint8_t *plane2 = plane1 + planeSize_;
#if defined(__SSE2__)
      // Four pixels of packed colours per vector, then each plane's byte of all sixteen.
      // Built in registers: a vector loaded from separate stores would wait for them.
      auto colour = [&](uint32_t x) {
         return _mm_cvtsi32_si128(static_cast<int32_t>(palette_.packedColour(cells[x])));
      };
      __m128i q[4];
      for (uint32_t g = 0; g < 4; g++) {
         q[g] = _mm_unpacklo_epi64(_mm_unpacklo_epi32(colour(4 * g), colour(4 * g + 1)),
                                   _mm_unpacklo_epi32(colour(4 * g + 2), colour(4 * g + 3)));
      }
      const __m128i low = _mm_set1_epi32(0xFF);
      auto plane = [&](__m128i a, __m128i b, __m128i c, __m128i d) {
         return _mm_packus_epi16(_mm_packs_epi32(_mm_and_si128(a, low), _mm_and_si128(b, low)),
                                 _mm_packs_epi32(_mm_and_si128(c, low), _mm_and_si128(d, low)));
      };
      __m128i p0 = plane(q[0], q[1], q[2], q[3]);
      __m128i p1 = plane(_mm_srli_epi32(q[0], 8), _mm_srli_epi32(q[1], 8),
                         _mm_srli_epi32(q[2], 8), _mm_srli_epi32(q[3], 8));
      __m128i p2 = plane(_mm_srli_epi32(q[0], 16), _mm_srli_epi32(q[1], 16),
                         _mm_srli_epi32(q[2], 16), _mm_srli_epi32(q[3], 16));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(plane0), p0);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(plane1), p1);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(plane2), p2);
      if (whole_) {
         uint8_t *out = framebuffer_ + static_cast<int64_t>(y) * framebufferStride_;
         if (bgr_) {
            // The packed colours are the framebuffer's pixels (the fourth byte is 0).
            for (uint32_t g = 0; g < 4; g++) {
               _mm_storeu_si128(reinterpret_cast<__m128i *>(out) + g, q[g]);
            }
         } else {
            convertPixels16(p0, p1, p2, out, false);
         }
      }
#else
      for (uint32_t x = 0; x < 16; x++) {
         const uint8_t *colour = palette_.colour(cells[x]);
         plane0[x] = colour[0];
         plane1[x] = colour[1];
         plane2[x] = colour[2];
      }
#endif
   }

   // Whether the framebuffer got the block.
   bool converted() const { return whole_; }

private:
   const FlarnPalette &palette_;
   uint8_t *plane0_;
   uint32_t planeSize_;
   uint64_t stride_;
   uint8_t *framebuffer_;
   int64_t framebufferStride_;
   bool whole_;
   bool bgr_;
};

} // namespace

bool SliceDecoder::readColourUpdates(bool intra)
{
   uint64_t count = in_.eg(0) + 1;
   if (in_.bad() || count > FlarnPalette::kMaxUpdates) {
      return false;
   }
   uint32_t cells[FlarnPalette::kMaxUpdates];
   int32_t deltas[FlarnPalette::kMaxUpdates][3];
   for (uint32_t i = 0; i < count; i++) {
      uint64_t position = in_.eg(0);
      if (in_.bad() || position > kMaxCell) {
         return false;
      }
      cells[i] = palette_->takeListEntry(static_cast<uint32_t>(position));
      for (int p = 0; p < 3; p++) {
         int64_t d = in_.se();
         if (in_.bad() || d < -FlarnPalette::kMaxDelta || d > FlarnPalette::kMaxDelta) {
            return false;
         }
         deltas[i][p] = static_cast<int32_t>(d);
      }
   }
   for (uint32_t i = 0; i < count; i++) {
      if (palette_->shiftColour(cells[i], deltas[i])) {
         continue;
      }
      Warning("ICH colormap %d out of range %d %d %d -- likely corrupted bitstream\n", cells[i],
              cells[i] / 81, (cells[i] / 9) % 9, cells[i] % 9);
      Warning("ICH colormap idx %d/%d invalid %d %d %d", i, static_cast<uint32_t>(count),
              deltas[i][0], deltas[i][1], deltas[i][2]);
      if (intra) {
         return false;
      }
      break;
   }
   return true;
}

void SliceDecoder::neighbourGrid(uint16_t grid[17][18])
{
   FlarnPalette::neighbourGrid(currentBlock(), stride_, planeSize_, y_ > 0, x_ > 0,
                               x_ + 1 < blocksPerRow_, grid);
}

bool SliceDecoder::ichIntra()
{
   if ((flagsOf(word_) & 1) && !readColourUpdates(true)) {
      return false;
   }
   uint16_t grid[17][18];
   neighbourGrid(grid);
   FlarnPalette &palette = *palette_;
   const uint16_t *first = palette.firstCells();
#if defined(__SSE2__)
   bool whole = (y_ + 1) * 16 <= sliceHeight_ && (x_ + 1) * 16 <= p_.width;
#else
   bool whole = false;
#endif
   const IchRowWriter rows(
       palette, currentBlock(), planeSize_, stride_,
       framebuffer_ + static_cast<int64_t>(y_) * 16 * framebufferStride_ + x_ * 64,
       framebufferStride_, whole, (p_.caps & kCapBgrPlanes) != 0);
   // The rows read through a local copy of the reader (its state stays in registers across the
   // symbol lookups), stored back before anything else reads.
   FlarnBitReader in = in_;
   uint32_t runState = ichIntraRun_;
   uint32_t remaining = kBlockPositions;
   uint32_t pending = readRun(in, runState, remaining);
   for (uint32_t y = 0; y < 16; y++) {
      // The row above is known: only the left neighbour chains the pixels of a row. The part
      // of each key from above is masked ahead; cells stay below the bucket count, so the key
      // of a run pixel is that part XOR its left cell, a single step before the lookup.
      const uint16_t *up = grid[y];
      uint16_t *row = grid[y + 1];
      uint16_t above[16];
      for (uint32_t x = 0; x < 16; x++) {
         above[x] = static_cast<uint16_t>(
            FlarnPalette::keyFrom(FlarnPalette::aboveHash(up[x + 1], up[x], up[x + 2]), 0));
      }
      static_assert(FlarnPalette::kCells <= FlarnPalette::kBuckets, "cells index the keys");
      uint32_t left = row[0];
      uint32_t x = 0;
      while (x < 16) {
         uint32_t end = pending < 16 - x ? x + pending : 16;
         pending -= end - x;
         const uint16_t *keys = above + x;
         uint16_t *cells = row + 1 + x;
         for (uint64_t i = 0, n = end - x; i < n; i++) {
            left = first[keys[i] ^ left];
            cells[i] = static_cast<uint16_t>(left);
         }
         x = end;
         if (x == 16) {
            break;
         }
         uint64_t symbol = in.eg(0) + 1;
         uint32_t cell = 0;
         if (in.bad() ||
             !palette.lookupSymbol(FlarnPalette::keyFrom(above[x], left), symbol, &cell)) {
            in_ = in;
            ichIntraRun_ = runState;
            return fail("ICH residual out of range\n");
         }
         left = cell;
         row[x + 1] = static_cast<uint16_t>(cell);
         x++;
         remaining--;
         pending = remaining > 0 ? readRun(in, runState, remaining) : 0;
      }
      rows.row(y, row + 1);
   }
   in_ = in;
   ichIntraRun_ = runState;
   if (in_.bad() || !completeBlock(true)) {
      return false;
   }
   if (rows.converted()) {
      toConvert_[block_ - 1] |= kConverted;
   }
   return true;
}

bool SliceDecoder::ichInter()
{
   uint32_t flags = flagsOf(word_);
   if ((flags & 1) && !readColourUpdates(false)) {
      return false;
   }
   if ((flags & 2) && !readMotionVector(mv_)) {
      return false;
   }
   const uint8_t *reference = referenceAt(mv_);
   uint8_t *block = currentBlock();
   uint32_t remaining = kBlockPositions;
   uint32_t pending = readRun(in_, ichInterRun_, remaining);
   if (pending == kBlockPositions) {
      copyBlock(reference, block);
      return !in_.bad() && completeBlock(true);
   }
   uint16_t grid[17][18];
   neighbourGrid(grid);
   // Local copies of the reader and the states, as in ichIntra.
   uint32_t state = ichInterIndex_;
   uint32_t runState = ichInterRun_;
   FlarnBitReader in = in_;
   for (uint32_t p = 0; p < kBlockPositions; p++) {
      uint32_t x = p % 16, y = p / 16;
      uint64_t at = y * stride_ + x;
      uint32_t cell;
      if (pending > 0) {
         for (uint32_t plane = 0; plane < 3; plane++) {
            block[planeOffset(plane) + at] = reference[planeOffset(plane) + at];
         }
         cell = FlarnPalette::cellOf(block[at], block[planeOffset(1) + at],
                                     block[planeOffset(2) + at]);
         pending--;
      } else {
         uint32_t key = FlarnPalette::bucketKey(grid[y][x + 1], grid[y][x], grid[y][x + 2],
                                                grid[y + 1][x]);
         uint64_t symbol = in.eg(floorLog2(state));
         if (in.bad()) {
            in_ = in;
            ichInterRun_ = runState;
            return false;
         }
         if (symbol == 0) {
            cell = palette_->firstCell(key);
         } else if (!palette_->lookupSymbol(key, symbol, &cell)) {
            in_ = in;
            ichInterRun_ = runState;
            return fail("ICH residual out of range\n");
         }
         state = static_cast<uint32_t>((symbol + 3 * uint64_t{state}) / 4);
         const uint8_t *colour = palette_->colour(cell);
         for (uint32_t plane = 0; plane < 3; plane++) {
            block[planeOffset(plane) + at] = colour[plane];
         }
         remaining--;
         pending = remaining > 0 ? readRun(in, runState, remaining) : 0;
      }
      grid[y + 1][x + 1] = static_cast<uint16_t>(cell);
   }
   in_ = in;
   ichInterRun_ = runState;
   ichInterIndex_ = state;
   return !in_.bad() && completeBlock(true);
}

} // namespace flarn
