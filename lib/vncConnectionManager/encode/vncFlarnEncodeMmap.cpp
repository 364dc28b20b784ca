// The MMAP tool: median-predicted residuals, coarsened to the QP's shift, against the block's own
// neighbours (MMAP_INTRA) or a motion-displaced reference block (MMAP_INTER), and the residual
// quantisation both use.

#include "vncFlarnEncodeTools.h"

#include "flarnAdaptive.h"
#include "flarnReconstruct.h"

#include "vlkAssert.h"

#include <algorithm>
#include <cstdlib>

#include <emmintrin.h>

using namespace flarnenc;

namespace {

// Codes a block as quantised differences from a prediction, either from its own left and upper
// samples or from a displaced reference block. The gather functions fill a record with residuals,
// reconstruction, plane mask and magnitude sum, and price it as a candidate without writing bits.
// The emit functions take that same record, write it to the stream and rebuild the block in the
// current planes. The bits really spent then adjust the rate table from which later blocks are
// priced, so gathering and emitting must use the table of the same kind.
constexpr int32_t kMaxShift = 4;
// Limits each plane's magnitude sum, so the three planes of a record total at most 98301. Only the
// rate estimate sees the cap; the coded residuals keep their values.
constexpr int32_t kMagnitudeCap = 0x7FFF;
constexpr int32_t kBaseBits = 6;
constexpr int32_t kQpChangeBits = 4;
constexpr double kRateKeep = 0.9;
constexpr double kRateLearn = 0.09999999999999998;
constexpr uint32_t kWordIntra = flarn::commandWord(flarn::kMmapIntra, 0);
constexpr uint32_t kWordInter = flarn::commandWord(flarn::kMmapInter, 0);
constexpr uint32_t kFlagMv = 1;

// Gives the rounding offset for a shift: s = 3 gives 4. Zero needs its own case, since 1 << (s -
// 1) would shift by -1.
int32_t half(int32_t s)
{
   return s > 0 ? 1 << (s - 1) : 0;
}

uint8_t clampByte(int32_t v)
{
   return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Picks the rate table's slot by the power of two of the sum: 100 gives 6 + 1 = 7, and sums from
// 16384 up share slot 15. The sum must not be zero, so both callers test for that first.
int32_t rateIndex(int32_t sum)
{
   return std::min(static_cast<int32_t>(flarn::floorLog2(static_cast<uint32_t>(sum))) + 1, 15);
}

// Prices a block from the learned bits per unit of magnitude. A sum of 100 with a table entry of
// 1.5 gives 150 + 6 = 156 bits, or 160 when the QP differs from the one last signalled and a QP
// change has to be sent too.
int32_t estimateBits(const VNCFlarnEncode *ctx, int32_t sum, const double table[16])
{
   int32_t bits = sum == 0 ? kBaseBits : static_cast<int32_t>(sum * table[rateIndex(sum)] + 6.0);
   return ctx->qp != ctx->signalledQp ? bits + kQpChangeBits : bits;
}

// Quantises a residual block in place: (r + h) >> s; returns the capped sum of magnitudes.
int32_t scaleResidual(int16_t residual[256], int32_t h, int32_t s)
{
   VERIFY(s >= 0 && s <= kMaxShift);
   const __m128i rounding = _mm_set1_epi16(static_cast<int16_t>(h)), ones = _mm_set1_epi16(1);
   const __m128i shift = _mm_cvtsi32_si128(s);
   __m128i sum = _mm_setzero_si128();
   for (int i = 0; i < 256; i += 8) {
      __m128i *at = reinterpret_cast<__m128i *>(residual + i);
      __m128i v = _mm_loadu_si128(at);
      if (s > 0) {
         // The arithmetic shift rounds down after the offset is added, so halves go upward: with s
         // = 2 and h = 2, a residual of 6 becomes 2 and -6 becomes -1.
         v = _mm_sra_epi16(_mm_add_epi16(v, rounding), shift);
         _mm_storeu_si128(at, v);
      }
      // SSE2 has no 16-bit absolute value, so the larger of v and -v stands for it. The multiply
      // by ones then adds pairs into 32-bit lanes, where 256 magnitudes cannot overflow.
      __m128i magnitude = _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
      sum = _mm_add_epi32(sum, _mm_madd_epi16(magnitude, ones));
   }
   sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
   sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
   return std::min(_mm_cvtsi128_si32(sum), kMagnitudeCap);
}

// One plane against a reference plane: quantised difference, its median prediction, the scaled
// residual and the reconstruction; returns the plane's magnitude.
int32_t planeResidual(int16_t residual[256], uint8_t reconstruction[256], const uint8_t *source,
                      const uint8_t *reference, ptrdiff_t referenceStride, int32_t s)
{
   int32_t h = half(s);
   int32_t mask = ~((1 << s) - 1);
   int16_t d[16][16];
   for (int y = 0; y < 16; y++) {
      for (int x = 0; x < 16; x++) {
         int32_t ref = reference[y * referenceStride + x];
         // Rounds the difference to a multiple of 1 << s: with s = 2, a difference of 5 becomes (5
         // + 2) & ~3 = 4.
         d[y][x] = static_cast<int16_t>((source[16 * y + x] - ref + h) & mask);
         reconstruction[16 * y + x] = clampByte(ref + d[y][x]);
      }
   }
   for (int y = 0; y < 16; y++) {
      for (int x = 0; x < 16; x++) {
         // The prediction uses the rounded differences, not the exact ones, because a decoder has
         // only those. Neighbours outside the block count as 0. With s = 2, a difference of 5
         // predicted as 4 leaves residual 1, which scales to 0, and 4 + 0 is again the 4 held in
         // d.
         int32_t left = x > 0 ? d[y][x - 1] : 0, up = y > 0 ? d[y - 1][x] : 0;
         int32_t upLeft = x > 0 && y > 0 ? d[y - 1][x - 1] : 0;
         int32_t p = flarn::medianPredict(left, up, upLeft);
         residual[16 * y + x] =
             static_cast<int16_t>(source[16 * y + x] - (reference[y * referenceStride + x] + p));
      }
   }
   return scaleResidual(residual, h, s);
}

int32_t reconstructionSad(const VNCFlarnEncode *ctx, const uint8_t reconstruction[3][256])
{
   int32_t sad = 0;
   for (int p = 0; p < 3; p++) {
      for (int i = 0; i < 256; i++) {
         sad += std::abs(reconstruction[p][i] - ctx->blockBuffer[256 * p + i]);
      }
   }
   return sad;
}

// The coded residuals scaled back to the decoder's residual values.
void scaledResiduals(const MmapRecord *record, const int32_t shifts[2], int16_t out[3][256])
{
   for (int p = 0; p < 3; p++) {
      // Plane 0 has its own shift; planes 1 and 2 share the second one.
      int32_t s = shifts[p == 0 ? 0 : 1];
      for (int i = 0; i < 256; i++) {
         // A multiplication, because levels can be negative and a left shift of a negative value
         // is not defined in every C++ standard.
         out[p][i] = static_cast<int16_t>(record->residual[p][i] * (1 << s));
      }
   }
}

// Writes the plane mask and then the levels of the planes named in it; a plane whose scaled
// residuals are all zero costs nothing beyond its mask bit. The run and level states are
// references into the context, so whatever one plane leaves in them carries on to the next plane
// and the next block.
void writePlanes(VNCFlarnEncode *ctx, const MmapRecord *record, uint32_t &run, uint32_t &level)
{
   ctx->bits->eg(0, ctx->mmap.masks.encode(record->planeMask));
   for (int p = 0; p < 3; p++) {
      if (!(record->planeMask & (1u << p))) {
         continue;
      }
      int32_t levels[256];
      for (int i = 0; i < 256; i++) {
         levels[i] = record->residual[p][i];
      }
      flarn::writeRunLevelBlock(*ctx->bits, run, level, flarn::LevelUpdate::WPlusOne, levels);
   }
}

void learnRate(const MmapRecord *record, int32_t bits, double table[16])
{
   if (record->sum != 0) {
      double &entry = table[rateIndex(record->sum)];
      entry = kRateKeep * entry + kRateLearn * bits / record->sum;
   }
}

} // namespace

// Fills residuals, reconstruction, plane mask and sum against a reference given at plane 0. It
// leaves the record's QP alone, so the caller must store the same qp there for the emit function
// to scale the residuals back with the same shifts.
int32_t VNCFlarnEncodeMMAPComputeResiduals(const VNCFlarnEncode *ctx, const uint8_t *reference,
                                           int32_t qp, MmapRecord *record)
{
   record->planeMask = 0;
   int32_t total = 0;
   for (int p = 0; p < 3; p++) {
      int32_t s = ctx->quant.residualShift[qp][p == 0 ? 0 : 1];
      int32_t sum = planeResidual(
          record->residual[p], record->reconstruction[p], ctx->blockBuffer + 256 * p,
          reference + static_cast<ptrdiff_t>(p) * ctx->planeDistance, ctx->planeStride, s);
      if (sum != 0) {
         record->planeMask |= 1u << p;
      }
      total += sum;
   }
   record->sum = total;
   return total;
}

// Runs in two passes per plane: the first quantises the whole source into q, the second predicts
// from q. Since the prediction needs no result of the second pass, neighbouring samples can be
// predicted together. It yields a candidate for each block and returns true.
bool VNCFlarnEncodeGatherMMAPIntra(VNCFlarnEncode *ctx, MmapRecord *record, Candidate *candidate)
{
   record->qp = ctx->qp;
   record->planeMask = 0;
   record->sum = 0;
   bool haveTop = ctx->blockY > 0, haveLeft = ctx->blockX > 0;
   for (int p = 0; p < 3; p++) {
      int32_t s = ctx->quant.mmapIntraShift[ctx->qp][p == 0 ? 0 : 1];
      int32_t r = half(s), mask = ~((1 << s) - 1);
      const uint8_t *plane = ctx->curBlock + static_cast<ptrdiff_t>(p) * ctx->planeDistance;
      const uint8_t *source = ctx->blockBuffer + 256 * p;
      // Row 0 and column 0 the border, the interior the quantised source (the reconstruction);
      // the prediction reads only these, so rows go 8 samples at a time.
      alignas(16) int16_t q[17][24] = {};
      for (int i = 0; i < 16; i++) {
         // The border comes from the current planes, where emitted blocks have already been
         // replaced by their reconstruction. On the top row or in the left column the missing
         // border counts as 0.
         q[0][i + 1] = haveTop ? plane[i - ctx->planeStride] : 0;
         q[i + 1][0] = haveLeft ? plane[static_cast<ptrdiff_t>(i) * ctx->planeStride - 1] : 0;
      }
      q[0][0] = haveTop && haveLeft ? plane[-ctx->planeStride - 1] : 0;
      const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(255);
      const __m128i rounding = _mm_set1_epi16(static_cast<int16_t>(r));
      const __m128i keep = _mm_set1_epi16(static_cast<int16_t>(mask));
      for (int y = 0; y < 16; y++) {
         __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + 16 * y));
         for (int h = 0; h < 2; h++) {
            __m128i w = h == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero);
            // Rounding can go past the byte range, hence the cap: with s = 2, a sample of 254
            // gives (254 + 2) & ~3 = 256, stored as 255.
            __m128i quantised = _mm_min_epi16(_mm_and_si128(_mm_add_epi16(w, rounding), keep), top);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(&q[y + 1][1 + 8 * h]), quantised);
         }
         for (int x = 0; x < 16; x++) {
            record->reconstruction[p][16 * y + x] = static_cast<uint8_t>(q[y + 1][x + 1]);
         }
      }
      for (int y = 0; y < 16; y++) {
         __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + 16 * y));
         for (int h = 0; h < 2; h++) {
            auto load = [&](int row, int col) {
               return _mm_loadu_si128(reinterpret_cast<const __m128i *>(&q[row][col + 8 * h]));
            };
            __m128i left = load(y + 1, 0), up = load(y, 1), upLeft = load(y, 0);
            __m128i grad = _mm_sub_epi16(_mm_add_epi16(left, up), upLeft);
            // The median of left, up and left + up - upLeft: 100, 120 and 90 give a gradient of
            // 130, so the result is 120.
            __m128i med = _mm_min_epi16(_mm_max_epi16(left, up),
                                        _mm_max_epi16(_mm_min_epi16(left, up), grad));
            // Border samples need not be multiples of 1 << s, so the prediction is rounded to one.
            // Only then does adding it back to the rescaled residual land on the same (w + r) &
            // keep value that q was built from.
            __m128i pred = _mm_and_si128(_mm_add_epi16(med, rounding), keep);
            __m128i w = h == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(&record->residual[p][16 * y + 8 * h]),
                             _mm_sub_epi16(w, pred));
         }
      }
      int32_t sum = scaleResidual(record->residual[p], r, s);
      if (sum != 0) {
         record->planeMask |= 1u << p;
      }
      record->sum += sum;
   }
   candidate->word = kWordIntra;
   candidate->distortion = reconstructionSad(ctx, record->reconstruction);
   candidate->rate = estimateBits(ctx, record->sum, ctx->mmap.intraRate);
   return true;
}

bool VNCFlarnEncodeEmitMMAPIntra(VNCFlarnEncode *ctx, const MmapRecord *record)
{
   // The bit count is taken before the QP and the command are written, so the learned rate covers
   // the whole cost of the block.
   int32_t start = VNCFlarnEncodeBitsWritten(ctx);
   VNCFlarnEncodeEmitSetQP(ctx);
   VNCFlarnEncodeWriteCommand(ctx, kWordIntra);
   writePlanes(ctx, record, ctx->mmap.intraRun, ctx->mmap.intraLevel);
   ctx->intraCount++;
   const int32_t *shifts = ctx->quant.mmapIntraShift[record->qp];
   int16_t res[3][256];
   scaledResiduals(record, shifts, res);
   const uint32_t decoderShifts[2] = {static_cast<uint32_t>(shifts[0]),
                                      static_cast<uint32_t>(shifts[1])};
   // Rebuilds the block in the current planes from the scaled residuals, so later blocks predict
   // from the coded samples instead of the source.
   flarn::mmapIntraReconstruct(ctx->curBlock, ctx->planeStride, ctx->planeDistance, ctx->blockY > 0,
                               ctx->blockX > 0, decoderShifts, res);
   learnRate(record, VNCFlarnEncodeBitsWritten(ctx) - start, ctx->mmap.intraRate);
   // True tells the caller to treat the block as lossy: it was coded at a QP other than the finest
   // one allowed.
   return record->qp != ctx->minQp;
}

void VNCFlarnEncodeGatherMMAPInter(VNCFlarnEncode *ctx, int32_t dx, int32_t dy, MmapRecord *record,
                                   Candidate *candidate)
{
   record->dx = dx;
   record->dy = dy;
   record->qp = ctx->qp;
   // The vector displaces the block's own position in the reference planes; the caller has to pass
   // one that stays inside them.
   const uint8_t *reference = ctx->refBlock + static_cast<ptrdiff_t>(dy) * ctx->planeStride + dx;
   VNCFlarnEncodeMMAPComputeResiduals(ctx, reference, ctx->qp, record);
   candidate->word = kWordInter;
   candidate->distortion = reconstructionSad(ctx, record->reconstruction);
   candidate->rate = estimateBits(ctx, record->sum, ctx->mmap.interRate);
}

bool VNCFlarnEncodeEmitMMAPInter(VNCFlarnEncode *ctx, const MmapRecord *record)
{
   int32_t start = VNCFlarnEncodeBitsWritten(ctx);
   VNCFlarnEncodeEmitSetQP(ctx);
   Motion v{static_cast<int16_t>(record->dx), static_cast<int16_t>(record->dy)};
   // A vector equal to the last one sent costs no bits beyond the clear flag. Otherwise the
   // differences are written before lastBlockMotion is replaced: after (2, -3), the vector (2, -5)
   // is sent as 0 and -2.
   bool newVector = !(v == ctx->lastBlockMotion);
   VNCFlarnEncodeWriteCommand(ctx, kWordInter | (newVector ? kFlagMv : 0));
   ctx->interCount++;
   if (newVector) {
      ctx->bits->se(v.x - ctx->lastBlockMotion.x);
      ctx->bits->se(v.y - ctx->lastBlockMotion.y);
      ctx->lastBlockMotion = v;
   }
   writePlanes(ctx, record, ctx->mmap.interRun, ctx->mmap.interLevel);
   int16_t res[3][256];
   scaledResiduals(record, ctx->quant.residualShift[record->qp], res);
   // Computed again from refBlock, so the record must be emitted before the context moves on to
   // the next block.
   const uint8_t *reference =
       ctx->refBlock + static_cast<ptrdiff_t>(record->dy) * ctx->planeStride + record->dx;
   flarn::mmapInterReconstruct(ctx->curBlock, reference, ctx->planeStride, ctx->planeDistance,
                               flarn::kMmapPlain, res);
   learnRate(record, VNCFlarnEncodeBitsWritten(ctx) - start, ctx->mmap.interRate);
   return record->qp != ctx->minQp;
}
