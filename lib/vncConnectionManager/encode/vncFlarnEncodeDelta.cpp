// The delta boost: a block the client already shows is refined by coding the difference between
// its source and its reconstruction, quantised to a step chosen from the block's error and range,
// as DELTA (no prediction) or MMAP_BOOST (top, left or median prediction of the delta), as
// MMAP_INTRA when that is cheaper for a lossless build, or as an empty MMAP_BOOST when the block
// is already close enough. The reconstruction is the decoder's, from the shared functions.

#include "vncFlarnEncodeTools.h"

#include "vncFlarnEncodeMetrics.h"

#include "flarnAdaptive.h"
#include "flarnReconstruct.h"

#include <algorithm>
#include <cstdlib>

using namespace flarnenc;

namespace {

constexpr uint32_t kWordBoost = flarn::commandWord(flarn::kMmapBoost, 0);
constexpr uint32_t kFlagTop = 2;
constexpr uint32_t kFlagLeft = 4;
// A block whose b is larger skips predictorSums and goes to emitMedian, which keeps its deltas in
// 16 bits.
constexpr int32_t kBytePathMaxMad = 63;

// The numeric values matter: the selection loop counts from kNone to kLeft and adds the value to
// the score, so of two equal sums the lower value wins.
enum Predictor { kNone = 0, kMedian = 1, kTop = 2, kLeft = 3 };

// In each plane e + f is 2^shift - 1, which makes quantise map r and -r to opposite levels.
struct Step {
   int32_t shift[3];
   int32_t e[3]; // the rounding offsets of negative and positive residuals
   int32_t f[3];
};

Step stepFor(const VNCFlarnEncode *ctx, int32_t qp, int32_t tolerance)
{
   Step s;
   for (int p = 0; p < 3; p++) {
      // Plane 0 has its own shift for the QP; planes 1 and 2 share the second entry.
      s.shift[p] = ctx->quant.residualShift[qp][p == 0 ? 0 : 1];
      int32_t t = 1 << s.shift[p];
      // The upper bound keeps f from going negative. Shift 2 with tolerance 1 gives t = 4, e = 2
      // and f = 1; shift 0 gives 0 for both offsets, so residuals pass unchanged.
      s.e[p] = std::clamp(tolerance, t / 2, t - 1);
      s.f[p] = t - 1 - s.e[p];
   }
   return s;
}

int32_t quantise(int32_t r, const Step &s, int p)
{
   // The right shift rounds down for negative values too, hence an offset per sign. With t = 4, e
   // = 2, f = 1, a residual of 6 gives 7 >> 2 = 1 and -6 gives -4 >> 2 = -1, each 2 away from the
   // source. The error stays within e.
   return r < 0 ? (r + s.e[p]) >> s.shift[p] : (r + s.f[p]) >> s.shift[p];
}

int32_t source(const VNCFlarnEncode *ctx, int p, int x, int y)
{
   return ctx->blockBuffer[256 * p + 16 * y + x];
}

int32_t shown(const VNCFlarnEncode *ctx, int p, int x, int y)
{
   return ctx->refBlock[static_cast<ptrdiff_t>(p) * ctx->planeDistance +
                        static_cast<ptrdiff_t>(y) * ctx->planeStride + x];
}

// MMAP_BOOST with the levels of the masked planes (wire order) and the prediction flag.
void writeBoost(VNCFlarnEncode *ctx, uint32_t flags, uint32_t mask, const int32_t levels[3][256])
{
   // The empty boost arrives here without having sent a QP, while emitLinear and emitMedian call
   // VNCFlarnEncodeEmitSetQP just before.
   if (ctx->signalledQp == 0) {
      VNCFlarnEncodeEmitSetQP(ctx); // the decoder needs a QP before any MMAP command
   }
   VNCFlarnEncodeWriteCommand(ctx, kWordBoost | flags);
   ctx->bits->eg(0, ctx->mmap.masks.encode(mask));
   for (int p = 0; p < 3; p++) {
      if (mask & (1u << p)) {
         flarn::writeRunLevelBlock(*ctx->bits, ctx->mmap.interRun, ctx->mmap.interLevel,
                                   flarn::LevelUpdate::WPlusOne, levels[p]);
      }
   }
}

uint32_t maskOf(const int32_t levels[3][256])
{
   uint32_t mask = 0;
   for (int p = 0; p < 3; p++) {
      for (int i = 0; i < 256; i++) {
         if (levels[p][i] != 0) {
            mask |= 1u << p;
            break;
         }
      }
   }
   return mask;
}

// The residuals of a prediction path, scaled as the decoder reads them, and the reconstruction.
void reconstructBoost(VNCFlarnEncode *ctx, uint32_t prediction, const int32_t raster[3][256],
                      const Step &s)
{
   int16_t res[3][256];
   for (int p = 0; p < 3; p++) {
      for (int i = 0; i < 256; i++) {
         res[p][i] = static_cast<int16_t>(raster[p][i] * (1 << s.shift[p]));
      }
   }
   flarn::mmapInterReconstruct(ctx->curBlock, ctx->refBlock, ctx->planeStride, ctx->planeDistance,
                               prediction, res);
}

// Top (down each column) or left (along each row) prediction of the delta from the delta
// reconstructed so far, accumulated in 16 bits as the decoder does.
void emitLinear(VNCFlarnEncode *ctx, bool top, const Step &s)
{
   // The levels are kept twice because the reconstruction takes raster order and the stream takes
   // prediction order.
   int32_t raster[3][256], wire[3][256];
   for (int p = 0; p < 3; p++) {
      int32_t t = 1 << s.shift[p];
      for (int line = 0; line < 16; line++) {
         // Each line starts from a zero delta. As acc holds the reconstructed delta, errors do not
         // pile up: with t = 4, e = 2, f = 1, deltas 5, 5 give level 1 and acc 4, then residual 1,
         // level 0, and acc stays 4.
         int16_t acc = 0;
         for (int k = 0; k < 16; k++) {
            int x = top ? line : k, y = top ? k : line;
            int32_t r = source(ctx, p, x, y) - shown(ctx, p, x, y) - acc;
            int32_t level = quantise(r, s, p);
            acc = static_cast<int16_t>(acc + level * t);
            raster[p][16 * y + x] = level;
            // Both forms equal 16 * k + line, so left prediction is sent transposed: x = 3, y = 1
            // lands at 49 on the wire and at 19 in the raster.
            wire[p][top ? 16 * y + x : 16 * x + y] = level;
         }
      }
   }
   VNCFlarnEncodeEmitSetQP(ctx);
   writeBoost(ctx, top ? kFlagTop : kFlagLeft, maskOf(raster), wire);
   reconstructBoost(ctx, top ? flarn::kMmapTop : flarn::kMmapLeft, raster, s);
}

void emitMedian(VNCFlarnEncode *ctx, const Step &s)
{
   int32_t levels[3][256];
   for (int p = 0; p < 3; p++) {
      int32_t t = 1 << s.shift[p];
      int16_t d[16][16];
      for (int y = 0; y < 16; y++) {
         for (int x = 0; x < 16; x++) {
            int32_t left = x > 0 ? d[y][x - 1] : 0, up = y > 0 ? d[y - 1][x] : 0;
            int32_t upLeft = x > 0 && y > 0 ? d[y - 1][x - 1] : 0;
            int32_t predicted = flarn::medianPredict(left, up, upLeft);
            int32_t r = source(ctx, p, x, y) - (shown(ctx, p, x, y) + predicted);
            int32_t level = quantise(r, s, p);
            levels[p][16 * y + x] = level;
            // Later pixels predict from this quantised delta, which the decoder also has;
            // predicting from the source delta would let the two drift apart.
            d[y][x] = static_cast<int16_t>(predicted + level * t);
         }
      }
   }
   VNCFlarnEncodeEmitSetQP(ctx);
   writeBoost(ctx, 0, maskOf(levels), levels);
   reconstructBoost(ctx, flarn::kMmapPlain, levels, s);
}

void emitDelta(VNCFlarnEncode *ctx, int32_t tolerance, int32_t shift)
{
   int32_t t = 1 << shift;
   int32_t levels[3][256];
   for (int p = 0; p < 3; p++) {
      for (int y = 0; y < 16; y++) {
         for (int x = 0; x < 16; x++) {
            int32_t r = source(ctx, p, x, y) - shown(ctx, p, x, y);
            int32_t offset = r < 0 ? tolerance : t - tolerance - 1;
            // Clamping before the shift bounds the level: with shift 2 it lies between -32 and 31.
            // One shift serves the three planes, and the rounding takes the tolerance directly,
            // not the offsets of Step.
            int32_t level = std::clamp(r + offset, -128, 127) >> shift;
            levels[p][16 * y + x] = level;
         }
      }
   }
   uint32_t mask = maskOf(levels);
   // The command word carries the shift, so no SetQP goes before it.
   VNCFlarnEncodeWriteCommand(ctx, flarn::commandWord(flarn::kDelta, static_cast<uint32_t>(shift)));
   ctx->bits->eg(0, ctx->delta.masks.encode(mask));
   for (int p = 0; p < 3; p++) {
      if (mask & (1u << p)) {
         flarn::writeRunLevelBlock(*ctx->bits, ctx->delta.run, ctx->delta.level,
                                   flarn::LevelUpdate::W, levels[p]);
      }
   }
   flarn::deltaReconstruct(ctx->curBlock, ctx->refBlock, ctx->planeStride, ctx->planeDistance,
                           static_cast<uint32_t>(shift), levels);
}

// The sums of |w - prediction| of the four predictors over the 8-bit deltas w = delta + 128.
void predictorSums(const VNCFlarnEncode *ctx, int64_t sums[4])
{
   std::fill(sums, sums + 4, 0);
   for (int p = 0; p < 3; p++) {
      uint8_t w[16][16];
      for (int y = 0; y < 16; y++) {
         for (int x = 0; x < 16; x++) {
            w[y][x] = static_cast<uint8_t>(source(ctx, p, x, y) - shown(ctx, p, x, y) + 128);
         }
      }
      for (int y = 0; y < 16; y++) {
         for (int x = 0; x < 16; x++) {
            int32_t l = x > 0 ? w[y][x - 1] : 128, t = y > 0 ? w[y - 1][x] : 128;
            int32_t tl = x > 0 && y > 0 ? w[y - 1][x - 1] : 128;
            // The gradient wraps to 8 bits before the clamp: t = 200, l = 190, tl = 100 gives 290,
            // which wraps to 34 and is clamped to 190.
            int32_t grad = static_cast<uint8_t>(t + l - tl);
            int32_t med = std::clamp(grad, std::min(t, l), std::max(t, l));
            int32_t v = w[y][x];
            sums[kNone] += std::abs(v - 128);
            sums[kLeft] += std::abs(v - l);
            sums[kTop] += std::abs(v - t);
            sums[kMedian] += std::abs(v - med);
         }
      }
   }
}

} // namespace

void VNCFlarnEncodeEncodeDeltaBoost(VNCFlarnEncode *ctx, int32_t a, int32_t b)
{
   int32_t tolerance, candidate;
   if (ctx->config.dynamicConfig.buildToLossless) {
      tolerance = 0;
      // A value of -1 in either input means there is no measure to derive a tolerance from, so the
      // smallest lossy one is used.
      candidate = 1;
   } else if (a == -1 || ctx->blockRange == -1) {
      tolerance = 1;
      candidate = 1;
   } else {
      int32_t mean =
          static_cast<int32_t>((VNCFlarnEncodePlaneSum(ctx->blockBuffer, 16) + 128) >> 8);
      int32_t d = std::min(ctx->blockRange, 2 * mean);
      tolerance = 1;
      if (d != 0) {
         int32_t e = static_cast<int32_t>(flarn::floorLog2(static_cast<uint32_t>(d)));
         int32_t c = std::min(e - 4, b - 1);
         int32_t limit = 200 * (e + 1);
         // Takes the largest tolerance whose scaled error stays under the limit. With d = 200, a =
         // 3000, b = 20: e = 7, c = 3, limit = 1600, and 9 * 3000 / 20 = 1350 accepts 3. The loop
         // runs only if c >= 2, hence b >= 3, so the division is never by zero.
         for (int32_t f = c; f >= 2; f--) {
            if (int64_t{f} * f * a / b < limit) {
               tolerance = f;
               break;
            }
         }
      }
      candidate = static_cast<int32_t>(flarn::floorLog2(static_cast<uint32_t>(tolerance))) + 1;
   }
   ctx->qp = std::clamp(candidate, ctx->minQp, ctx->maxQp);
   // No residual would be worth coding, but curBlock must still be filled as the decoder will fill
   // its own.
   if (tolerance >= b) {
      const int32_t none[3][256] = {};
      const int16_t zero[3][256] = {};
      writeBoost(ctx, 0, 0, none);
      flarn::mmapInterReconstruct(ctx->curBlock, ctx->refBlock, ctx->planeStride,
                                  ctx->planeDistance, flarn::kMmapPlain, zero);
      return;
   }
   Step s = stepFor(ctx, ctx->qp, tolerance);
   if (b > kBytePathMaxMad || !(ctx->negotiatedFlags & VNC_FLARN_CAP_BYTE_DELTA)) {
      emitMedian(ctx, s);
      return;
   }
   int64_t sums[4];
   predictorSums(ctx, sums);
   int64_t best = INT64_MAX;
   int32_t winner = kNone;
   for (int32_t tag = kNone; tag <= kLeft; tag++) {
      // Scaling by 4 leaves room for the tag as a tie-break without changing the order of
      // different sums; best >> 2 below gives back the plain sum.
      int64_t score = 4 * sums[tag] + tag;
      if (score < best) {
         best = score;
         winner = tag;
      }
   }
   if (ctx->config.dynamicConfig.buildToLossless) {
      MmapRecord intra;
      Candidate unused;
      VNCFlarnEncodeGatherMMAPIntra(ctx, &intra, &unused);
      if (intra.sum < (best >> 2)) {
         VNCFlarnEncodeEmitMMAPIntra(ctx, &intra);
         return;
      }
   }
   switch (winner) {
   case kNone:
      emitDelta(ctx, tolerance, s.shift[0]);
      break;
   case kMedian:
      emitMedian(ctx, s);
      break;
   default:
      emitLinear(ctx, winner == kTop, s);
      break;
   }
}
