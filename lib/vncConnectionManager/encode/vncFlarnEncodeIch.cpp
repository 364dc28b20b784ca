// The indexed-colour (ICH) tool: a block coded as the cells of the slice's 729-colour palette,
// from its neighbourhood's context lists (ICH_INTRA) or as the changed pixels of a motion-
// compensated reference block (ICH_INTER), with colour updates that move cells to the mean of the
// block's pixels. The palette is the codec's shared FlarnPalette: every lookup and update goes
// through the same functions the decoder calls.

#include "vncFlarnEncodeTools.h"

#include "flarnAdaptive.h"
#include "flarnPalette.h"

#include "log.h"
#include "panic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

using namespace flarnenc;
using flarn::FlarnPalette;

namespace {

constexpr uint32_t kWordIntra = flarn::commandWord(flarn::kIchIntra, 0);
constexpr uint32_t kWordInter = flarn::commandWord(flarn::kIchInter, 0);
constexpr uint32_t kFlagCmap = 1;
constexpr uint32_t kFlagMv = 2;
// With 256 pixels in a block, at most 256 / 8 = 32 cells can reach this count.
constexpr uint32_t kIntraUpdateMinPixels = 8;
// Above this many pixels gatherColourUpdate no longer weighs the gain against the bits.
constexpr uint32_t kUpdateAlwaysPixels = 64;
constexpr uint32_t kMaxChanged = 99;
constexpr int32_t kChangedThreshold = 7;
constexpr int32_t kSmoothIntraPenalty = 400;
constexpr int32_t kSmoothInterPenalty = 16;
constexpr int32_t kBaseRate = 3;
constexpr double kRateKeep = 0.95;

uint32_t egLength(uint64_t code)
{
   // The length steps up at each power of two of code + 1: code 0 takes 1 bit, 1 and 2 take 3, 3
   // to 6 take 5.
   return 2 * flarn::floorLog2(code + 1) + 1;
}

// Exp-Golomb length of the cost code k(d) = 2|d| (d > 0), 2|d| + 1 (d <= 0).
int32_t costCodeLength(int32_t d)
{
   // k is at least 1, so the logarithm is defined: d = 0 gives k = 1 and 1 bit, d = 1 gives 2 and
   // 3 bits, d = -1 gives 3 and 3 bits, d = 2 gives 4 and 5 bits.
   uint32_t k = d > 0 ? 2u * static_cast<uint32_t>(d) : 2u * static_cast<uint32_t>(-d) + 1;
   return static_cast<int32_t>(2 * flarn::floorLog2(k) + 1);
}

// The colour update of a cell towards the rounded mean of its n pixels; true (colour changed in
// the palette, update recorded) when it pays.
bool gatherColourUpdate(FlarnPalette *palette, const IchCellSums &sums, int32_t lambda,
                        uint32_t cell, uint32_t n, IchUpdate *update)
{
   const uint8_t *colour = palette->colour(cell);
   int32_t e[3], d[3], loss = 0;
   bool any = false;
   int32_t count = static_cast<int32_t>(n);
   for (int p = 0; p < 3; p++) {
      // The error is current colour minus pixel sum, scaled by the count, so a delta is the
      // current value minus the target. exactColourUpdates uses the same sign, and undoUpdates
      // negates it.
      e[p] = colour[p] * count - sums.sum[cell][p];
      loss += std::abs(e[p]);
      // Integer division truncates towards zero, so half the count is added away from zero first.
      // With 4 pixels, e = -7 becomes -9 / 4 = -2 and e = 5 becomes 7 / 4 = 1.
      d[p] = e[p] < 0 ? (e[p] - count / 2) / count : (e[p] + count / 2) / count;
      any = any || d[p] != 0;
   }
   if (!any) {
      return false;
   }
   // This must stay in step with updateBits, which charges the same per update once it is
   // recorded.
   int32_t bits = costCodeLength(d[0]) + costCodeLength(d[1]) + costCodeLength(d[2]) + 5;
   // Ten pixels that are each 2 off in one plane give a loss of 20 and 5 + 1 + 1 + 5 = 12 bits;
   // with lambda 8 that is 20 < 96, so the update is dropped.
   if (loss < lambda * bits && n <= kUpdateAlwaysPixels) {
      return false;
   }
   // The shift is tried before the update is written, so the record lists exactly the shifts that
   // took effect and undoUpdates can reverse them.
   if (!palette->shiftColour(cell, d)) {
      return false;
   }
   std::copy(d, d + 3, update->delta);
   update->cell = cell;
   return true;
}

// A gather shifts colours in the live palette to measure their effect. They have to be taken back
// before the gather returns, since the candidate may lose and the emitter applies the updates
// again itself.
void undoUpdates(FlarnPalette *palette, const IchRecord *record)
{
   for (uint32_t i = record->updateCount; i-- > 0;) {
      const IchUpdate &u = record->updates[i];
      const int32_t back[3] = {-u.delta[0], -u.delta[1], -u.delta[2]};
      palette->shiftColour(u.cell, back);
   }
}

int32_t updateBits(const IchRecord *record)
{
   if (record->updateCount == 0) {
      return 0;
   }
   // The count is coded minus one, as in emitColourUpdates, because the absence of updates is told
   // by the command's flag. Three updates cost egLength(2) = 3 bits for the count.
   int32_t bits = static_cast<int32_t>(egLength(record->updateCount - 1));
   for (uint32_t i = 0; i < record->updateCount; i++) {
      const IchUpdate &u = record->updates[i];
      bits +=
          costCodeLength(u.delta[0]) + costCodeLength(u.delta[1]) + costCodeLength(u.delta[2]) + 5;
   }
   return bits;
}

// Entry 0 is the whole cost of a block without symbols; the others are bits per symbol for a
// power-of-two range of n. For example n = 5 reads entry 3, which covers 4 to 7, and multiplies it
// by 5.
int32_t symbolRate(const IchRateTable &table, uint32_t n)
{
   return n == 0 ? static_cast<int32_t>(table.rate[0])
                 : static_cast<int32_t>(n * table.rate[flarn::floorLog2(n) + 1]);
}

void trainRate(IchRateTable &table, int32_t bits, uint32_t n)
{
   double &entry = n > 0 ? table.rate[flarn::floorLog2(n) + 1] : table.rate[0];
   double predicted = n > 0 ? static_cast<int32_t>(n * entry) : static_cast<int32_t>(entry);
   double err = bits - predicted;
   table.errorSum += err * err;
   entry = kRateKeep * entry + (1 - kRateKeep) * (n > 0 ? static_cast<double>(bits) / n : bits);
   table.count++;
}

// Pixel (x, y) of the block sits at grid[y + 1][x + 1]. Row 0 is for the pixels above, column 0
// for those on the left and column 17 for the right; the flags tell which neighbouring blocks
// exist.
void neighbourGrid(const VNCFlarnEncode *ctx, uint16_t grid[17][18])
{
   FlarnPalette::neighbourGrid(ctx->curBlock, ctx->planeStride, ctx->planeDistance, ctx->blockY > 0,
                               ctx->blockX > 0, ctx->blockX + 1 < ctx->blockCols, grid);
}

uint32_t contextOf(const uint16_t grid[17][18], uint32_t x, uint32_t y)
{
   // The key is made of the cells above, above left, above right and left, so these must be in the
   // grid before the pixel is visited. At x = 15 the above-right cell is in column 17, which the
   // pixel loops do not write.
   return FlarnPalette::bucketKey(grid[y][x + 1], grid[y][x], grid[y][x + 2], grid[y + 1][x]);
}

uint32_t sourceCell(const VNCFlarnEncode *ctx, uint32_t i)
{
   return FlarnPalette::cellOf(ctx->blockBuffer[i], ctx->blockBuffer[256 + i],
                               ctx->blockBuffer[512 + i]);
}

// The symbol index (>= 1) of a cell that is not the first of its context's list; the palette
// reorders exactly as the decoder's lookup of that symbol does.
uint64_t codeSymbol(FlarnPalette *palette, uint32_t key, uint32_t cell)
{
   // slotOf gives 0 when it has no symbol for the cell in this bucket. The symbol is then an
   // escape past the bucket's entries: the bucket count plus the cell's position in the palette's
   // list.
   uint64_t symbol = palette->slotOf(key, cell);
   if (symbol == 0) {
      symbol = palette->bucketCount(key) + uint64_t{palette->listPosition(cell)};
   }
   // The decoded cell is ignored; the call is made for its reordering. The symbol has to be
   // computed first, since it depends on the order before the lookup.
   uint32_t decoded;
   palette->lookupSymbol(key, symbol, &decoded);
   return symbol;
}

// Applies the updates to the palette and writes them; false when a colour would leave its cell.
void emitColourUpdates(VNCFlarnEncode *ctx, const IchRecord *record, const char *caller)
{
   // Every shift is applied before the first update is written, and a refused shift ends in Panic.
   // The gather tried or derived these updates on the same palette, so a refusal means the
   // encoder's own state is inconsistent.
   FlarnPalette *palette = ctx->ich.palette;
   for (uint32_t i = 0; i < record->updateCount; i++) {
      const IchUpdate &u = record->updates[i];
      if (!palette->shiftColour(u.cell, u.delta)) {
         // The three values are the cell's base-9 digits, one per plane: cell 100 prints as 1 2 1.
         Warning("ICH colormap %d out of range %d %d %d -- likely corrupted bitstream\n", u.cell,
                 u.cell / 81, (u.cell / 9) % 9, u.cell % 9);
         Warning("ICH colormap idx %d/%d invalid %d %d %d", i, record->updateCount, u.delta[0],
                 u.delta[1], u.delta[2]);
         Panic("%s: generated invalid ICH colormap", caller);
      }
   }
   // Callers must have at least one update, or the unsigned count would wrap here.
   ctx->bits->eg(0, record->updateCount - 1);
   for (uint32_t i = 0; i < record->updateCount; i++) {
      const IchUpdate &u = record->updates[i];
      // Positions depend on the entries already taken, so each one is read just before its own
      // entry is taken and the updates must go out in record order.
      uint32_t position = palette->listPosition(u.cell);
      ctx->bits->eg(0, position);
      palette->takeListEntry(position);
      for (int p = 0; p < 3; p++) {
         ctx->bits->se(u.delta[p]);
      }
   }
}

void accumulate(IchCellSums &sums, const VNCFlarnEncode *ctx, uint32_t i, uint32_t cell)
{
   for (int p = 0; p < 3; p++) {
      // A 16-bit sum is enough even if one cell holds the whole block: 256 * 255 = 65280.
      sums.sum[cell][p] = static_cast<uint16_t>(sums.sum[cell][p] + ctx->blockBuffer[256 * p + i]);
   }
   sums.count[cell]++;
   // One bit per cell lets later passes skip the untouched ones: cell 100 is bit 36 of word 1.
   sums.touched[cell >> 6] |= uint64_t{1} << (cell & 63);
}

// Calls fn(cell) for the touched cells in increasing order.
template <typename Fn> void forEachTouched(const IchCellSums &sums, Fn fn)
{
   for (uint32_t w = 0; w < IchCellSums::kWords; w++) {
      // bits & (bits - 1) drops the lowest set bit. The word is copied into bits first, so fn may
      // change the sums without disturbing the walk.
      for (uint64_t bits = sums.touched[w]; bits != 0; bits &= bits - 1) {
         fn(64 * w + static_cast<uint32_t>(__builtin_ctzll(bits)));
      }
   }
}

// Clears what a gather accumulated.
void resetSums(IchCellSums &sums)
{
   // The sums live in the context and are shared by the gathers, each of which expects to find
   // them zero. Every exit after an accumulation therefore has to come through here; the touched
   // bits limit the work to the cells in use.
   forEachTouched(sums, [&](uint32_t cell) {
      sums.sum[cell][0] = sums.sum[cell][1] = sums.sum[cell][2] = 0;
      sums.count[cell] = 0;
   });
   std::fill(std::begin(sums.touched), std::end(sums.touched), 0);
}

// The cells of the block buffer's 256 pixels, 16 at a time.
void sourceCells(const VNCFlarnEncode *ctx, uint16_t cells[256])
{
   // Each channel is reduced to (v + 16) >> 5, a digit from 0 to 8, and the digits form 81 * d0 +
   // 9 * d1 + d2. The pixel (255, 16, 0) gives 8, 1, 0 and cell 657. The largest cell, 728, fits
   // the 16-bit lanes. The result must agree with FlarnPalette::cellOf, which the other paths use.
   const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(16);
   const __m128i w0 = _mm_set1_epi16(81), w1 = _mm_set1_epi16(9);
   for (int i = 0; i < 256; i += 16) {
      __m128i d[3][2];
      for (int p = 0; p < 3; p++) {
         __m128i v =
             _mm_loadu_si128(reinterpret_cast<const __m128i *>(ctx->blockBuffer + 256 * p + i));
         d[p][0] = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi8(v, zero), bias), 5);
         d[p][1] = _mm_srli_epi16(_mm_add_epi16(_mm_unpackhi_epi8(v, zero), bias), 5);
      }
      for (int h = 0; h < 2; h++) {
         __m128i cell = _mm_add_epi16(
             _mm_add_epi16(_mm_mullo_epi16(d[0][h], w0), _mm_mullo_epi16(d[1][h], w1)), d[2][h]);
         _mm_storeu_si128(reinterpret_cast<__m128i *>(cells + i + 8 * h), cell);
      }
   }
}

int32_t reconstructionSad(const VNCFlarnEncode *ctx, const IchRecord *record)
{
   int32_t sad = 0;
   for (int p = 0; p < 3; p++) {
      for (int i = 0; i < 256; i++) {
         sad += std::abs(record->reconstruction[p][i] - ctx->blockBuffer[256 * p + i]);
      }
   }
   return sad;
}

void setPixel(uint8_t *block, const VNCFlarnEncode *ctx, uint32_t i, const uint8_t colour[3])
{
   for (int p = 0; p < 3; p++) {
      block[static_cast<ptrdiff_t>(p) * ctx->planeDistance +
            static_cast<ptrdiff_t>(i / 16) * ctx->planeStride + i % 16] = colour[p];
   }
}

// Each pixel's context list from the block's cells and its coded neighbours, and how many pixels
// are not the first cell of their list.
void intraContexts(const VNCFlarnEncode *ctx, IchRecord *record)
{
   FlarnPalette *palette = ctx->ich.palette;
   // The contexts can be fixed ahead of emission because they depend on the cells alone, and intra
   // coding reproduces every cell of the block.
   uint16_t grid[17][18];
   neighbourGrid(ctx, grid);
   record->symbolCount = 0;
   for (uint32_t i = 0; i < 256; i++) {
      uint32_t x = i % 16, y = i / 16;
      grid[y + 1][x + 1] = record->cells[i];
      record->contexts[i] = static_cast<uint16_t>(contextOf(grid, x, y));
      // This counts against the lists as they stand now. Emission asks firstCell again, since the
      // lists are reordered by each symbol it codes.
      record->symbolCount += palette->firstCell(record->contexts[i]) != record->cells[i] ? 1 : 0;
      // The emission searches the buckets of coded pixels; on new content they are cold.
      palette->prefetchBucket(record->contexts[i]);
   }
}

// The colour updates that give every cell of the listed pixels (all 256 when positions is null)
// the block's colour in it; false when two of those pixels share a cell but not a colour, or more
// updates are needed than a command carries. The palette is not changed.
bool exactColourUpdates(VNCFlarnEncode *ctx, IchRecord *record, const uint16_t *positions,
                        uint32_t count)
{
   // Here the shared sums hold one colour per cell instead of a total, and the count is just a
   // mark that the cell has been seen.
   IchCellSums &sums = ctx->ich.sums;
   const uint8_t *b = ctx->blockBuffer;
   bool exact = true;
   // A touched cell's first colour stands in its sums; a second colour in the cell ends the try.
   for (uint32_t k = 0; k < count && exact; k++) {
      uint32_t i = positions != nullptr ? positions[k] : k;
      uint32_t cell = record->cells[i];
      uint16_t *first = sums.sum[cell];
      if (sums.count[cell] == 0) {
         first[0] = b[i];
         first[1] = b[256 + i];
         first[2] = b[512 + i];
         sums.count[cell] = 1;
         sums.touched[cell >> 6] |= uint64_t{1} << (cell & 63);
      } else {
         exact = first[0] == b[i] && first[1] == b[256 + i] && first[2] == b[512 + i];
      }
   }
   record->updateCount = 0;
   forEachTouched(sums, [&](uint32_t cell) {
      const uint8_t *colour = ctx->ich.palette->colour(cell);
      int32_t d[3];
      for (int p = 0; p < 3; p++) {
         // The target is a pixel that belongs to this cell, so the shift keeps the colour inside
         // the cell and need not be tried on the palette.
         d[p] = colour[p] - sums.sum[cell][p];
      }
      if (!exact || (d[0] == 0 && d[1] == 0 && d[2] == 0)) {
         return;
      }
      if (record->updateCount == FlarnPalette::kMaxUpdates) {
         exact = false;
         return;
      }
      IchUpdate &u = record->updates[record->updateCount++];
      std::copy(d, d + 3, u.delta);
      u.cell = cell;
   });
   // Reached on success and failure alike, because the lambda's returns leave only the lambda.
   resetSums(sums);
   return exact;
}

void sourceReconstruction(const VNCFlarnEncode *ctx, IchRecord *record)
{
   for (int p = 0; p < 3; p++) {
      memcpy(record->reconstruction[p], ctx->blockBuffer + 256 * p, 256);
   }
}

int32_t motionBits(const VNCFlarnEncode *ctx, int32_t mvX, int32_t mvY)
{
   // An unchanged vector is signalled by a clear command flag and costs nothing more. Otherwise
   // both components are paid for: a difference of (3, 0) costs 5 + 1 = 6 bits.
   if (mvX == ctx->lastBlockMotion.x && mvY == ctx->lastBlockMotion.y) {
      return 0;
   }
   return costCodeLength(mvX - ctx->lastBlockMotion.x) +
          costCodeLength(mvY - ctx->lastBlockMotion.y);
}

} // namespace

// Assigns each pixel its cell, moves well-filled cells towards their mean, measures the result and
// then restores the palette, so the candidate can be compared with others before anything is
// written.
bool VNCFlarnEncodeGatherICHIntra(VNCFlarnEncode *ctx, IchRecord *record, Candidate *candidate)
{
   FlarnPalette *palette = ctx->ich.palette;
   IchCellSums &sums = ctx->ich.sums;
   sourceCells(ctx, record->cells);
   for (uint32_t i = 0; i < 256; i++) {
      accumulate(sums, ctx, i, record->cells[i]);
   }
   // Cells in increasing order: at most 32 of them hold 8 pixels or more.
   record->updateCount = 0;
   forEachTouched(sums, [&](uint32_t cell) {
      // The order of the tests matters: gatherColourUpdate shifts the palette when it succeeds, so
      // it may run only once there is a free slot for the record.
      if (sums.count[cell] >= kIntraUpdateMinPixels &&
          record->updateCount < FlarnPalette::kMaxUpdates &&
          gatherColourUpdate(palette, sums, ctx->lambda, cell, sums.count[cell],
                             &record->updates[record->updateCount])) {
         record->updateCount++;
      }
   });
   resetSums(sums);
   intraContexts(ctx, record);
   for (uint32_t i = 0; i < 256; i++) {
      // The colours are read while the updates are still in force, which is what the decoder will
      // show; undoing them earlier would measure the old palette.
      const uint8_t *colour = palette->colour(record->cells[i]);
      for (int p = 0; p < 3; p++) {
         record->reconstruction[p][i] = colour[p];
      }
   }
   undoUpdates(palette, record);
   candidate->word = kWordIntra;
   candidate->distortion =
       reconstructionSad(ctx, record) + (ctx->smoothBlock ? kSmoothIntraPenalty : 0);
   candidate->rate =
       updateBits(record) + symbolRate(ctx->ich.intra, record->symbolCount) + kBaseRate;
   return true;
}

// Succeeds only if every cell can be given the one colour its pixels have, so the distortion is
// zero and the source itself serves as the reconstruction.
bool VNCFlarnEncodeGatherICHIntraExact(VNCFlarnEncode *ctx, IchRecord *record, Candidate *candidate)
{
   sourceCells(ctx, record->cells);
   if (!exactColourUpdates(ctx, record, nullptr, 256)) {
      return false;
   }
   intraContexts(ctx, record);
   sourceReconstruction(ctx, record);
   candidate->word = kWordIntra;
   candidate->distortion = 0;
   candidate->rate =
       updateBits(record) + symbolRate(ctx->ich.intra, record->symbolCount) + kBaseRate;
   return true;
}

void VNCFlarnEncodeEmitICHIntra(VNCFlarnEncode *ctx, const IchRecord *record)
{
   FlarnPalette *palette = ctx->ich.palette;
   VNCFlarnEncodeWriteCommand(ctx, kWordIntra | (record->updateCount > 0 ? kFlagCmap : 0));
   if (record->updateCount > 0) {
      emitColourUpdates(ctx, record, "VNCFlarnEncodeEmitICHIntra");
   }
   // Measuring starts after the colour updates, because updateBits accounts for them separately
   // and the rate table should learn just the runs and symbols.
   int32_t start = VNCFlarnEncodeBitsWritten(ctx);
   uint32_t remaining = flarn::kBlockPositions;
   uint32_t run = 0;
   bool runWritten = false;
   for (uint32_t i = 0; i < 256; i++) {
      uint32_t key = record->contexts[i];
      uint32_t cell = record->cells[i];
      // A pixel whose cell is first in its context list only lengthens the run. If pixels 0 to 4
      // match and pixel 5 does not, a run of 5 is written, followed by the symbol of pixel 5.
      if (palette->firstCell(key) == cell) {
         run++;
      } else {
         flarn::writeRun(*ctx->bits, ctx->ich.intraRun, remaining, run);
         run = 0;
         // Symbol 0, the first cell, is already expressed by the run, so symbols start at 1 and
         // are sent minus one.
         ctx->bits->eg(0, codeSymbol(palette, key, cell) - 1);
         remaining--;
         runWritten = remaining == 0;
      }
   }
   // Matching pixels at the end still need their run, unless the last symbol used up the remaining
   // positions.
   if (!runWritten) {
      flarn::writeRun(*ctx->bits, ctx->ich.intraRun, remaining, run);
   }
   // The reconstruction is every pixel's cell colour with the updates applied, as gathered.
   for (int p = 0; p < 3; p++) {
      for (int y = 0; y < 16; y++) {
         memcpy(ctx->curBlock + static_cast<ptrdiff_t>(p) * ctx->planeDistance +
                    static_cast<ptrdiff_t>(y) * ctx->planeStride,
                &record->reconstruction[p][16 * y], 16);
      }
   }
   trainRate(ctx->ich.intra, VNCFlarnEncodeBitsWritten(ctx) - start, record->symbolCount);
   ctx->intraCount++;
}

// Predicts the block from the reference at the given vector and codes only the pixels that differ
// clearly. Returns false when there are too many of them; sad is the caller's distortion for this
// vector.
bool VNCFlarnEncodeGatherICHInter(VNCFlarnEncode *ctx, int32_t mvX, int32_t mvY, int32_t sad,
                                  IchRecord *record, Candidate *candidate)
{
   FlarnPalette *palette = ctx->ich.palette;
   const uint8_t *ref = ctx->refBlock + static_cast<ptrdiff_t>(mvY) * ctx->planeStride + mvX;
   record->dx = mvX;
   record->dy = mvY;
   record->changedCount = 0;
   record->updateCount = 0;
   int32_t threshold = kChangedThreshold;
   IchCellSums &sums = ctx->ich.sums;
   for (uint32_t i = 0; i < 256; i++) {
      uint32_t x = i % 16, y = i / 16;
      int32_t diff = 0;
      uint8_t predicted[3];
      for (int p = 0; p < 3; p++) {
         predicted[p] = ref[static_cast<ptrdiff_t>(p) * ctx->planeDistance +
                            static_cast<ptrdiff_t>(y) * ctx->planeStride + x];
         diff = std::max(diff, std::abs(predicted[p] - ctx->blockBuffer[256 * p + i]));
         record->reconstruction[p][i] = predicted[p];
      }
      // The largest difference over the planes decides, so a pixel off by 7 in one plane is coded
      // and one off by 6 in all three is left as predicted.
      if (diff >= threshold) {
         // The hundredth changed pixel ends the attempt, and the sums gathered so far must be
         // cleared for the next gather.
         if (record->changedCount == kMaxChanged) {
            resetSums(sums);
            return false;
         }
         record->cells[i] = static_cast<uint16_t>(sourceCell(ctx, i));
         record->changed[record->changedCount++] = static_cast<uint16_t>(i);
         accumulate(sums, ctx, i, record->cells[i]);
      } else {
         // An unchanged pixel takes the cell of its predicted colour, not of its source, because
         // the decoder can derive contexts only from what it shows.
         record->cells[i] =
             static_cast<uint16_t>(FlarnPalette::cellOf(predicted[0], predicted[1], predicted[2]));
      }
   }
   // The end marker equals no pixel index, so the emission loop can compare changed[next] after
   // the last change without a bounds test. The array needs room for kMaxChanged + 1 entries.
   record->changed[record->changedCount] = 256;
   int32_t distortion = sad;
   if (record->changedCount > 0) {
      // The pixels needed for an update grow with the changes: up to 63 changes one pixel is
      // enough, 64 need 2 and 99 need 3.
      uint32_t least = record->changedCount > 63 ? record->changedCount / 32 : 1;
      for (uint32_t k = 0; k < record->changedCount; k++) {
         uint32_t i = record->changed[k];
         uint32_t cell = record->cells[i];
         if (sums.count[cell] >= least && record->updateCount < FlarnPalette::kMaxUpdates) {
            if (gatherColourUpdate(palette, sums, ctx->lambda, cell, sums.count[cell],
                                   &record->updates[record->updateCount])) {
               record->updateCount++;
            }
            // Zeroing the count stops a second attempt when another pixel of the same cell comes
            // up. The touched bit stays set, so resetSums still clears the cell's sums.
            sums.count[cell] = 0;
         }
      }
      resetSums(sums);
      // Only changed pixels take palette colours; the others keep the predicted values stored
      // above.
      for (uint32_t k = 0; k < record->changedCount; k++) {
         uint32_t i = record->changed[k];
         const uint8_t *colour = palette->colour(record->cells[i]);
         for (int p = 0; p < 3; p++) {
            record->reconstruction[p][i] = colour[p];
         }
      }
      distortion =
          reconstructionSad(ctx, record) +
          (ctx->smoothBlock ? kSmoothInterPenalty * static_cast<int32_t>(record->changedCount) : 0);
      undoUpdates(palette, record);
   }
   candidate->word = kWordInter;
   candidate->distortion = distortion;
   candidate->rate = updateBits(record) + symbolRate(ctx->ich.inter, record->changedCount) +
                     kBaseRate + motionBits(ctx, mvX, mvY);
   return true;
}

bool VNCFlarnEncodeGatherICHInterExact(VNCFlarnEncode *ctx, int32_t mvX, int32_t mvY,
                                       IchRecord *record, Candidate *candidate)
{
   const uint8_t *ref = ctx->refBlock + static_cast<ptrdiff_t>(mvY) * ctx->planeStride + mvX;
   record->dx = mvX;
   record->dy = mvY;
   record->changedCount = 0;
   for (uint32_t i = 0; i < 256; i++) {
      const uint8_t *at = ref + static_cast<ptrdiff_t>(i / 16) * ctx->planeStride + i % 16;
      uint8_t predicted[3] = {at[0], at[ctx->planeDistance], at[2 * ctx->planeDistance]};
      // Unlike the lossy gather there is no threshold: a difference of 1 in one plane makes the
      // pixel a changed one.
      if (predicted[0] != ctx->blockBuffer[i] || predicted[1] != ctx->blockBuffer[256 + i] ||
          predicted[2] != ctx->blockBuffer[512 + i]) {
         if (record->changedCount == kMaxChanged) {
            // The shared sums have not been touched yet, so nothing needs clearing here.
            return false;
         }
         record->cells[i] = static_cast<uint16_t>(sourceCell(ctx, i));
         record->changed[record->changedCount++] = static_cast<uint16_t>(i);
      } else {
         record->cells[i] =
             static_cast<uint16_t>(FlarnPalette::cellOf(predicted[0], predicted[1], predicted[2]));
      }
   }
   record->changed[record->changedCount] = 256;
   if (!exactColourUpdates(ctx, record, record->changed, record->changedCount)) {
      return false;
   }
   sourceReconstruction(ctx, record);
   candidate->word = kWordInter;
   candidate->distortion = 0;
   candidate->rate = updateBits(record) + symbolRate(ctx->ich.inter, record->changedCount) +
                     kBaseRate + motionBits(ctx, mvX, mvY);
   return true;
}

// Writes the command, colour updates, vector difference and changed pixels in that order, and
// builds the block in curBlock as it goes. The updates must be in the palette before the pixels
// are drawn from it.
void VNCFlarnEncodeEmitICHInter(VNCFlarnEncode *ctx, const IchRecord *record)
{
   FlarnPalette *palette = ctx->ich.palette;
   Motion v{static_cast<int16_t>(record->dx), static_cast<int16_t>(record->dy)};
   bool newVector = !(v == ctx->lastBlockMotion);
   VNCFlarnEncodeWriteCommand(ctx, kWordInter | (record->updateCount > 0 ? kFlagCmap : 0) |
                                       (newVector ? kFlagMv : 0));
   if (record->updateCount > 0) {
      emitColourUpdates(ctx, record, "VNCFlarnEncodeEmitICHInter");
   }
   if (newVector) {
      ctx->bits->se(v.x - ctx->lastBlockMotion.x);
      ctx->bits->se(v.y - ctx->lastBlockMotion.y);
      // Later blocks code their vector against this one, so it changes only when a difference has
      // been sent.
      ctx->lastBlockMotion = v;
   }
   int32_t start = VNCFlarnEncodeBitsWritten(ctx);
   const uint8_t *ref = ctx->refBlock + static_cast<ptrdiff_t>(v.y) * ctx->planeStride + v.x;
   // The whole prediction is copied first, and changed pixels are then overwritten one by one.
   VNCFlarnEncodeCopyBlock(ctx, ref, ctx->curBlock);
   uint32_t remaining = flarn::kBlockPositions;
   if (record->changedCount == 0) {
      // A single run over the whole block says that nothing changed; the contexts and interIndex
      // are left as they were.
      flarn::writeRun(*ctx->bits, ctx->ich.interRun, remaining, remaining);
   } else {
      uint16_t grid[17][18];
      neighbourGrid(ctx, grid);
      uint32_t state = ctx->ich.interIndex;
      uint32_t run = 0, next = 0;
      bool runWritten = false;
      for (uint32_t i = 0; i < 256; i++) {
         uint32_t x = i % 16, y = i / 16;
         uint32_t cell = record->cells[i];
         if (record->changed[next] != i) {
            run++;
         } else {
            next++;
            flarn::writeRun(*ctx->bits, ctx->ich.interRun, remaining, run);
            run = 0;
            uint32_t key = contextOf(grid, x, y);
            // Symbol 0 is possible here, because a changed pixel may still be the first of its
            // list, so the symbol is sent without subtracting one.
            uint64_t symbol = palette->firstCell(key) == cell ? 0 : codeSymbol(palette, key, cell);
            ctx->bits->eg(flarn::floorLog2(state), symbol);
            // The state is a running average that sets the Exp-Golomb order of the next symbol.
            // State 8 codes with order 3; after symbol 0 it becomes 24 / 4 = 6 and the order drops
            // to 2. It must be updated after its use, as the decoder learns the symbol only then.
            state = static_cast<uint32_t>((symbol + 3 * uint64_t{state}) / 4);
            setPixel(ctx->curBlock, ctx, i, palette->colour(cell));
            remaining--;
            runWritten = remaining == 0;
         }
         // Every pixel's cell goes into the grid, changed or not, since later pixels take their
         // contexts from it.
         grid[y + 1][x + 1] = static_cast<uint16_t>(cell);
      }
      if (!runWritten) {
         flarn::writeRun(*ctx->bits, ctx->ich.interRun, remaining, run);
      }
      ctx->ich.interIndex = state;
   }
   // The vector and the updates were written before start, so they stay out of the learned rate,
   // just as the gather adds them separately.
   trainRate(ctx->ich.inter, VNCFlarnEncodeBitsWritten(ctx) - start, record->changedCount);
   ctx->interCount++;
}
