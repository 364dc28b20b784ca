// The DCT tool: intra prediction or a motion-compensated reference plus a residual coded as 8x8
// transform blocks (DCT_INTRA, DCT_INTER), the refinement of a block against its own
// reconstruction (DCT_BOOST), the forward transform and quantisation, the chroma-subsampling
// switch, the loop filter and the online distortion and rate estimators. Coefficients are
// written and reconstructed by the codec's shared coefficient writer and inverse transform.

#include "vncFlarnEncodeTools.h"

#include "flarnReconstruct.h"

#include "vlkAssert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

using namespace flarnenc;

namespace {

// Codes a 16x16 block as a prediction plus quantised 8x8 transform blocks, and keeps the current
// planes equal to what those commands rebuild. The gather functions estimate distortion and rate
// for a candidate and fill a DctRecord, from which the emit functions later write the command.
// Residuals pass through transformQuantise, then writeAndReconstruct, which sends the levels and
// adds them to the prediction in the current block. Last mode, last vector, QP offset, CBP and DC
// records and the subsampling switch carry over between blocks, so they may change only together
// with what is written to the stream.
constexpr uint32_t kFlagQpOffset = 1;
constexpr uint32_t kFlagCbp = 2;
constexpr uint32_t kFlagZeroCbp = 4;
constexpr uint32_t kFlagMode = 8;
// Shares its bit with kFlagMode: in a DCT_INTRA command the bit announces a new mode, in a
// DCT_INTER command a new vector.
constexpr uint32_t kFlagMv = 8;
constexpr uint32_t kToggleSubsampling = 1;
// The intra search takes the first mode at or below this SAD, just under 2 per sample over the 768
// samples of a block.
constexpr int32_t kQuickIntraSad = 1499;
constexpr int32_t kFlatActivity = 1000;
constexpr int32_t kCheapSad = 255;
constexpr int32_t kTextPenalty = 260;
// Equals 1 / 8000, so a SAD of 8000 becomes 1.0 and lies in a range similar to that of the two
// other features.
constexpr double kSadFeatureScale = 0.000125;

enum MatrixSet { kIntraSet, kInterSet };

// Four 32-bit lanes with the operations of the forward transform, so that it runs on four
// columns (or rows) at once.
struct Lanes {
   __m128i v;
   friend Lanes operator+(Lanes a, Lanes b) { return {_mm_add_epi32(a.v, b.v)}; }
   friend Lanes operator-(Lanes a, Lanes b) { return {_mm_sub_epi32(a.v, b.v)}; }
   friend Lanes operator>>(Lanes a, int n) { return {_mm_srai_epi32(a.v, n)}; }
};

// The forward 8-point transform of the codec (outputs scaled as its quantiser expects).
template <typename T> void forward8(const T r[8], T x[8])
{
   // T needs just +, - and >>. The shifts round down, so regrouping terms changes the results.
   // Eight equal inputs of 1 give x[0] = 8 and zero elsewhere, and after both passes a flat
   // residual of 1 has a DC coefficient of 64.
   T a = (r[1] + r[6]) - (r[2] + r[5]);
   T t = (r[0] + r[7]) - (r[3] + r[4]);
   T u = r[2] - r[5];
   T c = r[1] - r[6];
   T v = r[0] - r[7];
   T w = (r[3] - r[4]) >> 2;
   T d = r[6] + (u - r[1] + ((c >> 2) + (c >> 4)));
   T e = r[4] - r[3] + ((v >> 2) + ((r[3] - r[4]) >> 4));
   x[6] = (r[2] + r[5]) - (r[1] + r[6]) + ((t >> 1) - (a >> 2));
   v = v - (v >> 4) + (w + (v >> 2));
   T h = (u >> 2) + (u >> 4);
   T big = v + (h - (u + c));
   x[5] = w + d + (big - e);
   x[3] = big + (e - w - d);
   x[7] = e - w + d;
   x[2] = t + (t >> 2) + (a >> 1);
   x[1] = v + u + c - h;
   T even = r[0] + r[7] + r[3] + r[4], odd = r[1] + r[6] + r[2] + r[5];
   x[0] = even + odd;
   x[4] = even - odd;
}

// Transposes the 4x4 lanes m[0..3] in place.
void transpose4(Lanes m[4])
{
   // All four inputs are read into a to d before the first output is stored, which is what allows
   // the work in place.
   __m128i a = _mm_unpacklo_epi32(m[0].v, m[1].v), b = _mm_unpackhi_epi32(m[0].v, m[1].v);
   __m128i c = _mm_unpacklo_epi32(m[2].v, m[3].v), d = _mm_unpackhi_epi32(m[2].v, m[3].v);
   m[0].v = _mm_unpacklo_epi64(a, c);
   m[1].v = _mm_unpackhi_epi64(a, c);
   m[2].v = _mm_unpacklo_epi64(b, d);
   m[3].v = _mm_unpackhi_epi64(b, d);
}

// The two-dimensional transform of an 8x8 residual (residual[8y + x]) into coefficients[8u + v]:
// the columns' transform on four columns at a time, a transpose, the rows' on four rows at a
// time.
void forward8x8(const int32_t residual[64], int32_t coefficients[64])
{
   Lanes byColumn[2][8]; // [x / 4][v], lanes x % 4
   for (int half = 0; half < 2; half++) {
      Lanes in[8];
      for (int y = 0; y < 8; y++) {
         // Lane k of in[y] holds column 4 * half + k, so one call of forward8 transforms four
         // columns along y.
         in[y].v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(residual + 8 * y + 4 * half));
      }
      forward8(in, byColumn[half]);
   }
   Lanes byRow[2][8]; // [v / 4][x], lanes v % 4
   for (int vHalf = 0; vHalf < 2; vHalf++) {
      for (int xHalf = 0; xHalf < 2; xHalf++) {
         Lanes m[4];
         for (int k = 0; k < 4; k++) {
            // Each 4x4 tile goes from vectors of one v with lanes over x to vectors of one x with
            // lanes over v, as the second pass along x needs.
            m[k] = byColumn[xHalf][4 * vHalf + k];
         }
         transpose4(m);
         for (int k = 0; k < 4; k++) {
            byRow[vHalf][4 * xHalf + k] = m[k];
         }
      }
   }
   for (int vHalf = 0; vHalf < 2; vHalf++) {
      Lanes out[8];
      forward8(byRow[vHalf], out);
      for (int u = 0; u < 8; u++) {
         // The results lie with the horizontal frequency u as the major index, transposed against
         // the residual. The multiplier table is read with the same index and so must have the
         // same order.
         _mm_storeu_si128(reinterpret_cast<__m128i *>(coefficients + 8 * u + 4 * vHalf), out[u].v);
      }
   }
}

// (multiplier x coefficient) >> 16 of four lanes, rounded down as the 64-bit product would be
// and kept to its low 32 bits (multipliers non-negative): the magnitudes' products on the even
// and the odd lanes, those of negative lanes rounded up before their sign returns.
__m128i scaleLanes(__m128i coefficient, __m128i multiplier)
{
   const __m128i evenLanes = _mm_set_epi32(0, -1, 0, -1);
   __m128i sign = _mm_srai_epi32(coefficient, 31);
   __m128i magnitude = _mm_sub_epi32(_mm_xor_si128(coefficient, sign), sign);
   // Adding 0xFFFF before the shift rounds a negative lane's magnitude up, which rounds the signed
   // value down. Coefficient -3 with multiplier 32768 gives (98304 + 65535) >> 16 = 2, so -2, the
   // floor of -1.5.
   __m128i bias = _mm_srli_epi32(sign, 16); // 0xFFFF in negative lanes
   __m128i even = _mm_srli_epi64(
       _mm_add_epi64(_mm_mul_epu32(magnitude, multiplier), _mm_and_si128(bias, evenLanes)), 16);
   // The unsigned multiply takes lanes 0 and 2, so lanes 1 and 3 are shifted down for it and their
   // products shifted back up before the two halves are joined.
   __m128i odd = _mm_srli_epi64(
       _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(magnitude, 32), _mm_srli_epi64(multiplier, 32)),
                     _mm_srli_epi64(bias, 32)),
       16);
   __m128i scaled = _mm_or_si128(_mm_and_si128(even, evenLanes), _mm_slli_epi64(odd, 32));
   return _mm_sub_epi32(_mm_xor_si128(scaled, sign), sign);
}

__m128i clampLanes(__m128i v, int32_t lo, int32_t hi)
{
   __m128i low = _mm_set1_epi32(lo), high = _mm_set1_epi32(hi);
   // SSE2 has no minimum or maximum for signed 32-bit lanes, so the bounds are blended in by
   // compare masks; lo must not exceed hi.
   __m128i below = _mm_cmplt_epi32(v, low), above = _mm_cmpgt_epi32(v, high);
   v = _mm_or_si128(_mm_andnot_si128(below, v), _mm_and_si128(below, low));
   return _mm_or_si128(_mm_andnot_si128(above, v), _mm_and_si128(above, high));
}

// Transforms and quantises one 8x8 residual (residual[8y + x]) into levels[8u + v]; true when
// a level is non-zero. Coefficient c gives y = (multiplier x c) >> 16 and the level
// (y + 4) >> 3, except that an AC coefficient whose y, clipped to a byte, has a magnitude within
// the dead zone gives 0; levels are clamped to +-32767.
bool quantiseBlock(const VNCFlarnEncode *ctx, const int32_t residual[64], uint32_t qp,
                   uint32_t kind, int16_t levels[64])
{
   // The aligned loads below need the 16-byte alignment.
   alignas(16) int32_t coefficients[64];
   forward8x8(residual, coefficients);
   const int32_t *multiplier = ctx->quant.multiplier[qp][kind];
   const __m128i deadZone = _mm_set1_epi32(ctx->quant.deadZone[qp]);
   const __m128i four = _mm_set1_epi32(4);
   __m128i any = _mm_setzero_si128();
   for (int p = 0; p < 64; p += 8) {
      __m128i packed[2];
      for (int h = 0; h < 2; h++) {
         __m128i c = _mm_load_si128(reinterpret_cast<const __m128i *>(coefficients + p + 4 * h));
         __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(multiplier + p + 4 * h));
         __m128i y = scaleLanes(c, m);
         // Divides by 8 to the nearest, halves going up: y = 20 gives 3 and y = -20 gives -2.
         __m128i level = _mm_srai_epi32(_mm_add_epi32(y, four), 3);
         __m128i clipped = clampLanes(y, -128, 127);
         // The xor turns a negative value v into -v - 1. With a dead zone of 10, y = 11 is kept
         // and y = -11 is dropped, while -12 is kept. The clipped value serves this test alone;
         // the level comes from the full y.
         __m128i magnitude = _mm_xor_si128(clipped, _mm_srai_epi32(clipped, 31));
         __m128i kept = _mm_cmpgt_epi32(magnitude, deadZone);
         if (p + 4 * h == 0) {
            kept = _mm_or_si128(kept, _mm_set_epi32(0, 0, 0, -1)); // the DC always is
         }
         // The lower bound of -32767 is tighter than the pack's own limit, so a level can change
         // sign within 16 bits.
         packed[h] = clampLanes(_mm_and_si128(kept, level), -32767, 32767);
      }
      __m128i out = _mm_packs_epi32(packed[0], packed[1]);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(levels + p), out);
      any = _mm_or_si128(any, out);
   }
   // The byte mask is 0xFFFF just when all lanes of the collected OR are zero, so a single
   // non-zero level makes the result true.
   return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF;
}

struct Coefficients {
   // A slot holds valid levels once transformQuantise has run. Blocks coded without that step
   // leave it unset, which is harmless because their cbp of 0 keeps it from being read.
   int16_t levels[flarn::kCoefficientBlocks][64];
   // One bit per 8x8 block in coding order: bits 0 to 11 for three full planes, or 0 to 3 for the
   // first plane and 4 and 5 for the subsampled ones.
   uint32_t cbp = 0;
};

uint32_t tableKind(uint32_t plane, MatrixSet set)
{
   if (set == kIntraSet) {
      return plane == 0 ? flarn::kIntraLuma : flarn::kIntraChroma;
   }
   return plane == 0 ? flarn::kInterLuma : flarn::kInterChroma;
}

// The residual of the block buffer against a prediction block of the planes, transformed and
// quantised: fullPlanes planes as four 8x8 blocks, the others as one block of 2x2 averages.
void transformQuantise(const VNCFlarnEncode *ctx, const uint8_t *prediction, uint32_t fullPlanes,
                       uint32_t qp, MatrixSet set, Coefficients *out)
{
   out->cbp = 0;
   uint32_t bit = 0;
   for (uint32_t plane = 0; plane < 3; plane++) {
      const uint8_t *pred = prediction + static_cast<ptrdiff_t>(plane) * ctx->planeDistance;
      const uint8_t *src = ctx->blockBuffer + 256 * plane;
      uint32_t kind = tableKind(plane, set);
      int32_t residual[64];
      if (plane < fullPlanes) {
         // The bit index runs on across the planes, and writeAndReconstruct counts in the same
         // way; the two loops must keep the same block order.
         for (uint32_t sub = 0; sub < 4; sub++, bit++) {
            uint32_t x0 = (sub & 1) * 8, y0 = (sub >> 1) * 8;
            for (uint32_t y = 0; y < 8; y++) {
               for (uint32_t x = 0; x < 8; x++) {
                  residual[8 * y + x] =
                      src[16 * (y0 + y) + x0 + x] -
                      pred[static_cast<ptrdiff_t>(y0 + y) * ctx->planeStride + x0 + x];
               }
            }
            if (quantiseBlock(ctx, residual, qp, kind, out->levels[bit])) {
               out->cbp |= 1u << bit;
            }
         }
         continue;
      }
      uint8_t small[64];
      // The prediction is reduced as well, so that the residual compares averages with averages.
      flarn::downsample2x2(pred, ctx->planeStride, small);
      for (uint32_t y = 0; y < 8; y++) {
         for (uint32_t x = 0; x < 8; x++) {
            const uint8_t *s = src + 32 * y + 2 * x;
            // Rows of the block buffer are 16 apart, so s[16] and s[17] are the samples below.
            // Samples 10, 10, 11 and 11 give (42 + 2) >> 2 = 11.
            int32_t average = (s[0] + s[1] + s[16] + s[17] + 2) >> 2;
            residual[8 * y + x] = average - small[8 * y + x];
         }
      }
      if (quantiseBlock(ctx, residual, qp, kind, out->levels[bit])) {
         out->cbp |= 1u << bit;
      }
      bit++;
   }
}

// Writes the coefficient blocks of the set CBP bits and adds their residual to the prediction
// that the current block holds.
void writeAndReconstruct(VNCFlarnEncode *ctx, const Coefficients &c, uint32_t cbp,
                         uint32_t fullPlanes, uint32_t qp, MatrixSet set, flarn::DcRecord *records,
                         bool keepUncodedChroma)
{
   // Blocks whose bit is clear leave their coef entry unset; the cbp handed to addDctResidual
   // marks which entries count.
   int16_t coef[flarn::kCoefficientBlocks][64];
   uint32_t ac[flarn::kCoefficientBlocks] = {};
   uint32_t bit = 0;
   for (uint32_t plane = 0; plane < 3; plane++) {
      // Has to be the table of the QP and kind that the levels were quantised with, otherwise the
      // rebuilt block drifts from the source.
      const uint16_t *table = ctx->quant.dequant[qp][tableKind(plane, set)];
      for (uint32_t sub = 0; sub < (plane < fullPlanes ? 4u : 1u); sub++, bit++) {
         if ((cbp >> bit) & 1) {
            flarn::writeCoefficientBlock(*ctx->bits, records[plane], table, c.levels[bit],
                                         coef[bit], &ac[bit]);
         }
      }
   }
   flarn::addDctResidual(ctx->curBlock, ctx->planeStride, ctx->planeDistance, fullPlanes, cbp,
                         keepUncodedChroma, coef, ac);
}

void setChromaSubsampling(VNCFlarnEncode *ctx, bool on)
{
   // The command flips the state and carries no value, so it is sent on a real change alone, and
   // before the block command that depends on it.
   if (on != ctx->quant.subsamplingOn) {
      VNCFlarnEncodeWriteCommand(ctx, flarn::commandWord(flarn::kToggleFlags, kToggleSubsampling));
      ctx->quant.subsamplingOn = on;
   }
}

uint32_t fullPlanesFor(bool subsampled)
{
   return subsampled ? 1 : 3;
}

void features(const VNCFlarnEncode *ctx, int32_t sad, double x[3])
{
   // The low byte of blockMetrics is the sharp metric and the high byte the flat one, each brought
   // to 0..1. Gathering and training both build their inputs here, so the estimators learn on the
   // features they are asked about.
   x[0] = (ctx->blockMetrics & 0xFF) / 255.0;
   x[1] = (ctx->blockMetrics >> 8) / 255.0;
   x[2] = sad * kSadFeatureScale;
}

int32_t reconstructionSad(const VNCFlarnEncode *ctx)
{
   int32_t sad;
   uint8_t mad;
   VNCFlarnEncodeMeasure(ctx, ctx->curBlock, &sad, &mad);
   return sad;
}

void train(VNCFlarnEncode *ctx, uint32_t qp, bool inter, int32_t featureSad, int32_t bitsBefore)
{
   // Video blocks get fixed costs when gathered and never consult the estimators, so they do not
   // train them either.
   if (ctx->videoBlock) {
      return;
   }
   double x[3];
   features(ctx, featureSad, x);
   Estimator *e = ctx->dct.estimators.e[qp];
   // Measures the block before the loop filter runs, since both callers train first and filter
   // afterwards.
   e[inter ? kInterDistortion : kIntraDistortion].train(x, reconstructionSad(ctx));
   // The starting count was taken after any QP or subsampling command, so their bits do not count
   // towards the block's rate.
   e[inter ? kInterRate : kIntraRate].train(x, VNCFlarnEncodeBitsWritten(ctx) - bitsBefore);
}

void loopFilter(VNCFlarnEncode *ctx, int32_t strength)
{
   strength &= 0xFF;
   // A strength of 0 or a protected neighbour in the cache leaves the block unfiltered and outside
   // filteredMask.
   if (strength == 0 || (ctx->cache != nullptr && ctx->cache->ops->neighbourProtected(
                                                      ctx->cache, ctx->blockX, ctx->blockY))) {
      return;
   }
   VNCBitmask_SetBlock(ctx->filteredMask, ctx->blockX, ctx->blockY);
   // The last two arguments say whether a block lies above and to the left, as the slice's first
   // row and column have none.
   flarn::loopFilterBlock(ctx->curBlock, ctx->planeStride, ctx->planeDistance, strength,
                          ctx->blockY > 0, ctx->blockX > 0);
}

// The QP offset a block without coefficients leaves in force: unchanged, unless the QP plus the
// offset would pass 8.
int32_t offsetWithoutCbp(const VNCFlarnEncode *ctx)
{
   // At QP 8 an offset of 1 would reach 9 and becomes 0; at QP 7 the sum is 8 and the offset
   // stays.
   return ctx->qp + ctx->dct.qpOffset > 8 ? 0 : ctx->dct.qpOffset;
}

int32_t recordOffset(const VNCFlarnEncode *ctx)
{
   // Requiring qp below maxQp keeps qp + 1 within the range of the quantiser and estimator tables.
   return ctx->qp < ctx->maxQp && ctx->videoBlock ? 1 : 0;
}

int32_t costCodeLength(int32_t d)
{
   // Length of a signed Exp-Golomb code: a difference of 0 maps to 1 and costs 1 bit, 1 and -1 map
   // to 2 and 3 and cost 3, and 3 maps to 6 and costs 5.
   uint32_t k = d > 0 ? 2u * static_cast<uint32_t>(d) : 2u * static_cast<uint32_t>(-d) + 1;
   return static_cast<int32_t>(2 * flarn::floorLog2(k) + 1);
}

// The SAD of the block buffer against the intra prediction of a mode built from the 33
// neighbours of each plane (missing ones 128), 16 samples at a time.
int32_t modeSad(const VNCFlarnEncode *ctx, const uint8_t top[3][17], const uint8_t left[3][16],
                uint32_t mode)
{
   __m128i acc = _mm_setzero_si128();
   const __m128i zero = _mm_setzero_si128();
   for (uint32_t p = 0; p < 3; p++) {
      const uint8_t *src = ctx->blockBuffer + 256 * p;
      __m128i topRow = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&top[p][1]));
      int32_t sumTop = 0, sumLeft = 0;
      for (int i = 0; i < 16; i++) {
         sumTop += top[p][i + 1];
         sumLeft += left[p][i];
      }
      // Mode 1 is the mean of the 32 top and left neighbours without the corner, rounded down.
      // Mode 5 takes the mean of the left 16 and reaches the default branch below, as modes 0 and
      // 1 do.
      __m128i flat = _mm_set1_epi8(static_cast<char>(mode == 0   ? 128
                                                     : mode == 1 ? (sumTop + sumLeft) >> 5
                                                                 : sumLeft >> 4));
      __m128i topLo = _mm_unpacklo_epi8(topRow, zero), topHi = _mm_unpackhi_epi8(topRow, zero);
      __m128i corner = _mm_set1_epi16(top[p][0]);
      for (int y = 0; y < 16; y++) {
         __m128i pred;
         switch (mode) {
         case 2:
            pred = _mm_set1_epi8(static_cast<char>(left[p][y]));
            break;
         case 3:
            pred = topRow;
            break;
         case 4: {
            __m128i l = _mm_set1_epi16(left[p][y]);
            auto median = [&](__m128i t) {
               // Top plus left minus corner, held between top and left. Top 100, left 120 and
               // corner 90 give 130, cut to 120. The sum spans -255 to 510, hence the 16-bit
               // lanes.
               __m128i grad = _mm_sub_epi16(_mm_add_epi16(t, l), corner);
               return _mm_min_epi16(_mm_max_epi16(grad, _mm_min_epi16(t, l)), _mm_max_epi16(t, l));
            };
            pred = _mm_packus_epi16(median(topLo), median(topHi));
            break;
         }
         default:
            pred = flat;
            break;
         }
         __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * y));
         acc = _mm_add_epi64(acc, _mm_sad_epu8(row, pred));
      }
   }
   // The SAD instruction leaves one partial sum in each 64-bit half. Together they are at most 768
   // * 255 = 195840, so the low 32 bits are enough.
   return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}

// Writes a DCT_INTER (inter) or DCT_BOOST command with its payload and reconstructs the block
// from the reference at the vector (the block's own previous content for a boost).
bool emitResidual(VNCFlarnEncode *ctx, int32_t mvX, int32_t mvY, const Coefficients &c, bool inter,
                  bool subsampled, int32_t qpOffset, int32_t predictionSad)
{
   // Comes before bitsBefore is read and before the block command, because the toggle is a command
   // of its own.
   setChromaSubsampling(ctx, subsampled);
   uint32_t cbp = c.cbp;
   Motion v{static_cast<int16_t>(mvX), static_cast<int16_t>(mvY)};
   bool zeroMv = mvX == 0 && mvY == 0;
   uint32_t flags = 0;
   bool cacheable;
   int32_t bitsBefore = VNCFlarnEncodeBitsWritten(ctx);
   if (inter) {
      if (!(v == ctx->lastBlockMotion)) {
         flags |= kFlagMv;
      }
      int32_t offset = qpOffset;
      if (cbp != 0) {
         ctx->interCount++;
         flags |= kFlagCbp;
      } else {
         flags |= kFlagZeroCbp;
         offset = offsetWithoutCbp(ctx);
         // No coefficients and no motion repeat the reference unchanged, so the block is counted
         // as a skip and not as an inter block.
         if (zeroMv) {
            ctx->skipOneCount++;
         } else {
            ctx->interCount++;
         }
      }
      if (offset != ctx->dct.qpOffset) {
         flags |= kFlagQpOffset;
         ctx->dct.qpOffset = offset;
      }
      // A block coded with a QP offset is not cacheable, nor is a plain repeat of the reference at
      // the same place.
      cacheable = ctx->dct.qpOffset == 0 && (cbp != 0 || !zeroMv);
   } else {
      // A boost leaves the CBP out when it equals the last one sent, which it shares with inter
      // blocks; an inter block with coefficients sends its CBP each time.
      flags = cbp == ctx->dct.lastInterCbp ? 0 : kFlagCbp;
      cacheable = true;
   }
   VNCFlarnEncodeWriteCommand(
       ctx, flarn::commandWord(inter ? flarn::kDctInter : flarn::kDctBoost, flags));
   if (flags & kFlagMv && inter) {
      // The vector goes out as a difference, and lastBlockMotion moves on only when one was
      // written, so it stays the base for the next difference.
      ctx->bits->se(v.x - ctx->lastBlockMotion.x);
      ctx->bits->se(v.y - ctx->lastBlockMotion.y);
      ctx->lastBlockMotion = v;
   }
   if (flags & kFlagCbp) {
      uint32_t order = ctx->dct.interCbps->order();
      ctx->bits->eg(order, ctx->dct.interCbps->encode(cbp));
      ctx->dct.lastInterCbp = cbp;
   }
   // With coefficients present the offset in force is by now the one they were quantised with, so
   // this QP picks the matching dequantiser table. Without them it just selects the estimator and
   // the filter strength.
   uint32_t qp = static_cast<uint32_t>(inter ? ctx->qp + ctx->dct.qpOffset : ctx->qp);
   const uint8_t *ref = ctx->refBlock + static_cast<ptrdiff_t>(mvY) * ctx->planeStride + mvX;
   // The prediction must be in the current block first, because the residual is added on top of
   // it.
   VNCFlarnEncodeCopyBlock(ctx, ref, ctx->curBlock);
   // A boost takes the intra matrices but the inter DC records. Uncoded chroma is kept when the
   // vector is zero, as the block then starts from its own earlier content.
   writeAndReconstruct(ctx, c, cbp, fullPlanesFor(subsampled), qp, inter ? kInterSet : kIntraSet,
                       ctx->dct.interDc, zeroMv);
   if (inter) {
      train(ctx, qp, true, predictionSad, bitsBefore);
      loopFilter(ctx, ctx->quant.loopInter[qp]);
   }
   return cacheable;
}

} // namespace

void VNCFlarnEncodeGatherDCTIntra(VNCFlarnEncode *ctx, DctRecord *record, Candidate *candidate)
{
   record->qpOffset = recordOffset(ctx);
   uint32_t estimatorQp = static_cast<uint32_t>(ctx->qp + record->qpOffset);
   bool haveTop = ctx->blockY > 0, haveLeft = ctx->blockX > 0;
   uint8_t top[3][17], left[3][16];
   for (uint32_t p = 0; p < 3; p++) {
      const uint8_t *plane = ctx->curBlock + static_cast<ptrdiff_t>(p) * ctx->planeDistance;
      // Neighbours come from the current planes, where the blocks above and to the left are
      // already rebuilt. A missing side reads as 128, and the corner needs both sides.
      for (int i = 0; i < 16; i++) {
         top[p][i + 1] = haveTop ? plane[i - ctx->planeStride] : 128;
         left[p][i] = haveLeft ? plane[static_cast<ptrdiff_t>(i) * ctx->planeStride - 1] : 128;
      }
      top[p][0] = haveTop && haveLeft ? plane[-ctx->planeStride - 1] : 128;
   }
   uint32_t modes[4];
   uint32_t modeCount = 0;
   int32_t fixedSad = -1;
   if (!haveTop && !haveLeft) {
      modes[modeCount++] = 0;
   } else if (haveTop && haveLeft) {
      if (ctx->totalDeviation < kFlatActivity) {
         modes[modeCount++] = 1;
         // A nearly flat block is not searched: mode 1 is taken and its deviation stands in for
         // the SAD.
         fixedSad = ctx->totalDeviation;
      } else {
         for (uint32_t m : {1u, 2u, 3u, 4u}) {
            modes[modeCount++] = m;
         }
      }
   } else if (haveLeft) {
      modes[modeCount++] = 2;
      // Mode 5 is tried for blocks of the first row alone, and when the negotiated flags allow it.
      if (ctx->negotiatedFlags & VNC_FLARN_CAP_INTRA_MODE5) {
         modes[modeCount++] = 5;
      }
   } else {
      modes[modeCount++] = 3;
   }
   int32_t bestSad = INT_MAX;
   uint32_t bestMode = modes[0];
   for (uint32_t i = 0; i < modeCount; i++) {
      int32_t sad = fixedSad >= 0 ? fixedSad : modeSad(ctx, top, left, modes[i]);
      // On equal SADs the mode of the last intra block wins, as repeating it needs no mode in the
      // stream. An early hit ends the search, so lower-numbered modes have the advantage.
      if (sad < bestSad || (sad == bestSad && modes[i] == ctx->dct.lastIntraMode)) {
         bestSad = sad;
         bestMode = modes[i];
         if (sad <= kQuickIntraSad) {
            break;
         }
      }
   }
   record->mode = static_cast<int32_t>(bestMode);
   record->sad = bestSad;
   int32_t distortion, baseRate;
   if (ctx->videoBlock) {
      distortion = bestSad;
      baseRate = 3;
   } else {
      double x[3];
      features(ctx, bestSad, x);
      const Estimator *e = ctx->dct.estimators.e[estimatorQp];
      // The estimate may lower the distortion but not raise it above the prediction's own SAD.
      // Text blocks carry an extra 260, which makes the DCT less likely to win for them.
      distortion =
          std::min(bestSad, e[kIntraDistortion].estimate(x)) + (ctx->textBlock ? kTextPenalty : 0);
      baseRate = std::max(0, e[kIntraRate].estimate(x)) + 3;
   }
   candidate->word = flarn::commandWord(flarn::kDctIntra, 0);
   candidate->distortion = distortion;
   // On top of the base rate come 1 bit, 2 more for a changed mode and 4 more when a QP command
   // would have to precede the block.
   candidate->rate = baseRate + 1 + (bestMode != ctx->dct.lastIntraMode ? 2 : 0) +
                     (ctx->qp != ctx->signalledQp ? 4 : 0);
}

bool VNCFlarnEncodeEmitDCTIntra(VNCFlarnEncode *ctx, const DctRecord *record, int32_t chromaMode,
                                bool *cacheable)
{
   VNCFlarnEncodeEmitSetQP(ctx);
   uint32_t mode = static_cast<uint32_t>(record->mode);
   VERIFY(mode <= 5);
   // Writes the prediction straight into the current block, so the block serves both as the input
   // of the quantiser and as the base of the reconstruction.
   flarn::predictIntra(ctx->curBlock, ctx->planeStride, ctx->planeDistance, mode, ctx->blockY > 0,
                       ctx->blockX > 0);
   bool subsampled = !ctx->fullChroma;
   uint32_t fullPlanes = fullPlanesFor(subsampled);
   // A well predicted video block skips the transform. Its cbp stays 0 and it goes out as
   // prediction alone, which is why the QP must be above 1 and the SAD at most 255.
   bool cheap = ctx->videoBlock && ctx->skipOneEnabled && ctx->qp > 1 && record->sad <= kCheapSad &&
                ctx->totalDeviation > kFlatActivity;
   Coefficients c;
   if (!cheap) {
      transformQuantise(ctx, ctx->curBlock, fullPlanes,
                        static_cast<uint32_t>(ctx->qp + record->qpOffset), kIntraSet, &c);
   }
   setChromaSubsampling(ctx, subsampled);
   uint32_t flags = 0;
   int32_t offset = record->qpOffset;
   if (c.cbp != 0) {
      flags |= kFlagCbp;
   } else {
      flags |= kFlagZeroCbp;
      offset = offsetWithoutCbp(ctx);
   }
   if (offset != ctx->dct.qpOffset) {
      flags |= kFlagQpOffset;
      ctx->dct.qpOffset = offset;
   }
   if (mode != ctx->dct.lastIntraMode) {
      flags |= kFlagMode;
   }
   int32_t bitsBefore = VNCFlarnEncodeBitsWritten(ctx);
   VNCFlarnEncodeWriteCommand(ctx, flarn::commandWord(flarn::kDctIntra, flags));
   if (flags & kFlagMode) {
      // Mode, CBP and coefficients follow the command word in this order, and the flags written
      // before tell which of them are present.
      ctx->bits->eg(0, ctx->dct.intraModes.encode(mode));
      ctx->dct.lastIntraMode = mode;
   }
   if (flags & kFlagCbp) {
      uint32_t order = ctx->dct.intraCbps->order();
      ctx->bits->eg(order, ctx->dct.intraCbps->encode(c.cbp));
      ctx->dct.lastIntraCbp = c.cbp;
   }
   uint32_t qp = static_cast<uint32_t>(ctx->qp + ctx->dct.qpOffset);
   writeAndReconstruct(ctx, c, c.cbp, fullPlanes, qp, kIntraSet, ctx->dct.intraDc, false);
   train(ctx, qp, false, record->sad, bitsBefore);
   loopFilter(ctx, ctx->quant.loopIntra[qp]);
   ctx->intraCount++;
   ctx->dct.intraBlocks++;
   *cacheable = ctx->dct.qpOffset == 0 && (c.cbp != 0 || mode >= 2);
   // False is returned just for a block transformed at the finest QP in chroma mode 3 with no
   // offset in force.
   if (ctx->qp == ctx->minQp && !cheap && chromaMode == 3) {
      return ctx->dct.qpOffset != 0;
   }
   return true;
}

void VNCFlarnEncodeGatherDCTInter(VNCFlarnEncode *ctx, int32_t mvX, int32_t mvY, int32_t sad,
                                  DctRecord *record, Candidate *candidate)
{
   record->dx = mvX;
   record->dy = mvY;
   record->sad = sad;
   record->qpOffset = recordOffset(ctx);
   uint32_t estimatorQp = static_cast<uint32_t>(ctx->qp + record->qpOffset);
   int32_t distortion, baseRate;
   if (ctx->videoBlock) {
      distortion = sad;
      baseRate = 6;
   } else {
      double x[3];
      features(ctx, sad, x);
      const Estimator *e = ctx->dct.estimators.e[estimatorQp];
      distortion = std::min(sad, e[kInterDistortion].estimate(x));
      // Estimates are weighted in favour of inter coding outside text: 1000 becomes 800, while for
      // a text block it becomes 1260.
      distortion =
          ctx->textBlock ? distortion + kTextPenalty : static_cast<int32_t>(distortion * 0.8);
      baseRate = std::max(0, e[kInterRate].estimate(x)) + 6;
   }
   candidate->word = flarn::commandWord(flarn::kDctInter, 0);
   candidate->distortion = distortion;
   // A vector equal to the last one still counts 1 bit per component, so 2 in all, and longer
   // differences cost more.
   candidate->rate = baseRate + costCodeLength(mvX - ctx->lastBlockMotion.x) +
                     costCodeLength(mvY - ctx->lastBlockMotion.y) +
                     (ctx->qp != ctx->signalledQp ? 4 : 0);
}

bool VNCFlarnEncodeEmitDCTInter(VNCFlarnEncode *ctx, const DctRecord *record, int32_t chromaMode,
                                bool *cacheable)
{
   VNCFlarnEncodeEmitSetQP(ctx);
   bool subsampled = !ctx->fullChroma;
   bool cheap = ctx->videoBlock && ctx->skipOneEnabled && ctx->qp > 1 && record->sad <= kCheapSad;
   Coefficients c;
   if (!cheap) {
      const uint8_t *ref =
          ctx->refBlock + static_cast<ptrdiff_t>(record->dy) * ctx->planeStride + record->dx;
      // Reads the prediction from the reference planes, as the current block is not filled until
      // emitResidual copies it there.
      transformQuantise(ctx, ref, fullPlanesFor(subsampled),
                        static_cast<uint32_t>(ctx->qp + record->qpOffset), kInterSet, &c);
   }
   *cacheable = emitResidual(ctx, record->dx, record->dy, c, true, subsampled, record->qpOffset,
                             record->sad);
   if (cheap) {
      return true;
   }
   if (ctx->qp == ctx->minQp && chromaMode == 3) {
      return ctx->dct.qpOffset != 0;
   }
   return true;
}

void VNCFlarnEncodeEncodeDCTBoost(VNCFlarnEncode *ctx, int32_t chromaMode)
{
   bool subsampled = chromaMode == 3;
   Coefficients c;
   transformQuantise(ctx, ctx->refBlock, fullPlanesFor(subsampled), static_cast<uint32_t>(ctx->qp),
                     kIntraSet, &c);
   // The caller has already sent the QP. The zero vector makes the block refine its own earlier
   // content, and the cacheable result is dropped because the boost pass stores the block itself.
   emitResidual(ctx, 0, 0, c, false, subsampled, 0, 0);
}
