// The quantisation information at the start of a context's stream (per-QP mapping, quantisation
// matrices, chroma subsampling on) with the quantiser tables the DCT tools derive from it, and
// the loop-filter switch.

#include "vncFlarnEncodeInt.h"

#include "flarnDct.h"
#include "log.h"

#include <algorithm>
#include <cmath>

using namespace flarnenc;

namespace {

// Row qp - 1 holds the settings of a QP, so QP 0 has no row and must not be looked up.
struct QpRow {
   uint32_t quality;
   int32_t intraStrength;
   int32_t interStrength;
   int32_t shift; // MMAP_INTRA and residual shift
   int32_t solidShift;
   int32_t lambda;
   int32_t deadZone;
};

// QP 1..8.
constexpr QpRow kQpRows[8] = {
    {88, 0, 0, 1, 0, 1, 3}, {70, 0, 0, 2, 1, 2, 7},    {55, 0, 0, 2, 1, 4, 7},
    {45, 4, 0, 3, 1, 5, 7}, {35, 5, 5, 3, 1, 6, 7},    {30, 6, 6, 3, 1, 7, 7},
    {25, 9, 9, 3, 1, 8, 7}, {20, 15, 15, 3, 1, 30, 7},
};

// Exp-Golomb orders of the nine mapping values, in the order in which VNCFlarnEncodeSendQuantInfo
// writes them: quality, two strengths, four shifts, two solid shifts.
constexpr uint32_t kMappingOrders[9] = {4, 3, 3, 2, 2, 2, 2, 2, 2};
constexpr int32_t kMinDeadZone = 3;
constexpr int32_t kMaxDeadZone = 32;
constexpr uint32_t kMatrixOrder = 5;
constexpr uint32_t kToggleSubsampling = 1;
constexpr uint32_t kToggleExtended = 8;
constexpr uint32_t kSelectorLoopFilterOff = 4;

constexpr int32_t kMatrixA[64] = {
    13, 13, 15, 15, 15, 15, 15, 15, 13, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 17, 15, 15, 15, 15, 15, 15, 17, 17, 15, 15, 15, 15, 15, 17, 17, 17, 15, 15, 15, 15,
    17, 17, 17, 19, 15, 15, 15, 17, 17, 17, 19, 19, 15, 15, 17, 17, 17, 19, 19, 19,
};
constexpr int32_t kMatrixB[64] = {
    19, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 23, 21, 21, 21, 21, 21, 21,
    23, 23, 21, 21, 21, 21, 21, 23, 23, 23, 21, 21, 21, 21, 23, 23, 23, 23, 21, 21, 21, 23,
    23, 23, 23, 23, 21, 21, 23, 23, 23, 23, 23, 27, 21, 23, 23, 23, 23, 23, 27, 27,
};

// The forward scale of coefficient row i, column j (symmetric).
constexpr float kForwardScale[4][8] = {
    {0.125f, 0.146821f, 0.129817f, 0.104468f, 0.125f, 0.104468f, 0.129817f, 0.146821f},
    {0.146821f, 0.171573f, 0.153701f, 0.118994f, 0.146821f, 0.118994f, 0.153701f, 0.171573f},
    {0.129817f, 0.153701f, 0.139154f, 0.107042f, 0.129817f, 0.107042f, 0.139154f, 0.153701f},
    {0.104468f, 0.118994f, 0.107042f, 0.083837f, 0.104468f, 0.083837f, 0.107042f, 0.118994f},
};

float forwardScale(uint32_t i, uint32_t j)
{
   // Rows 4 to 7 repeat rows 0, 3, 2 and 1, so four stored rows cover all eight.
   static const uint32_t kRowOf[8] = {0, 1, 2, 3, 0, 3, 2, 1};
   return kForwardScale[kRowOf[i]][j];
}

// Sends the first entry as it is, then 63 signed differences in storage order. kMatrixA starts 13,
// 0, +2, and a flat matrix becomes its value followed by 63 zeros.
void writeMatrixDeltas(flarn::FlarnBitWriter &out, const int32_t m[64])
{
   out.eg(kMatrixOrder, static_cast<uint64_t>(m[0]));
   for (int i = 1; i < 64; i++) {
      out.se(m[i] - m[i - 1]);
   }
}

// SET_QUANT_MATRIX for QPs first..last with matrix a for plane 0 and b for planes 1 and 2, and
// the tables of those QPs.
void sendQuantMatrices(VNCFlarnEncode *ctx, uint32_t first, uint32_t last, const int32_t a[64],
                       const int32_t b[64])
{
   // QPs are 1-based and the range includes last. The command and the local tables come from the
   // same matrices, so a change to one must reach the other or the encoder will quantise with
   // steps the stream did not announce.
   flarn::FlarnBitWriter &out = *ctx->bits;
   VNCFlarnEncodeWriteCommand(ctx, flarn::commandWord(flarn::kSetQuantMatrix, 0));
   out.eg(2, first);
   out.eg(2, last);
   // The short form is used when this capability was negotiated. Otherwise four full matrices
   // follow, 256 codes in all.
   if (ctx->negotiatedFlags & VNC_FLARN_CAP_QUANT_DELTAS) {
      writeMatrixDeltas(out, a);
      writeMatrixDeltas(out, b);
      out.eg(0, 0); // inter plane 0 equals intra
      out.eg(0, 0);
   } else {
      // Stream order is intra plane 0, intra planes 1 and 2, then the same pair for inter. The
      // tables below use the DequantKind order instead, which is a, a, b, b.
      for (const int32_t *m : {a, b, a, b}) {
         for (int i = 0; i < 64; i++) {
            out.eg(kMatrixOrder, static_cast<uint64_t>(m[i]));
         }
      }
   }
   const int32_t *bases[4] = {a, a, b, b}; // by DequantKind: intra, inter plane 0; intra, inter 1-2
   for (uint32_t qp = first; qp <= last; qp++) {
      for (uint32_t kind = 0; kind < 4; kind++) {
         uint16_t *table = ctx->quant.dequant[qp][kind];
         flarn::buildDequantTable(bases[kind], kQpRows[qp - 1].quality, table);
         for (uint32_t u = 0; u < 8; u++) {
            for (uint32_t v = 0; v < 8; v++) {
               // Dividing out the transform norm leaves the quantiser step, with any fraction
               // dropped on conversion to an integer. The table is indexed 8 * u + v while the
               // norm takes [v][u], so the two indices must stay swapped.
               uint32_t step = table[8 * u + v] / flarn::kTransformNorm[v][u];
               // A reciprocal in fixed point with 16 fractional bits, so that quantising needs a
               // multiplication instead of a division. At u = v = 0 the scale is 0.125 and 0.125 *
               // 8 is 1, so a step of 16 gives 65536 / 16 = 4096. Adding 0.5 rounds to nearest.
               ctx->quant.multiplier[qp][kind][8 * u + v] = static_cast<int32_t>(
                   forwardScale(v, u) * 8 * 65536 / static_cast<float>(step) + 0.5f);
            }
         }
      }
   }
}

// The same command serves for switching on and off; nothing in it carries the new state. Callers
// must therefore track the state and write it on a real change alone.
void writeToggle(VNCFlarnEncode *ctx, uint32_t selector)
{
   VNCFlarnEncodeWriteCommand(ctx, flarn::commandWord(flarn::kToggleFlags, kToggleExtended));
   ctx->bits->eg(0, ctx->toggleSelectors.encode(selector));
}

} // namespace

// Writes the QP mapping, both matrix ranges and the subsampling toggle in that order, and fills
// the context's tables with matching values on the way. It must run before quantising and before
// VNCFlarnEncodeEnableLoopFilter, which relies on the strengths kept here.
void VNCFlarnEncodeSendQuantInfo(VNCFlarnEncode *ctx)
{
   QuantState &q = ctx->quant;
   const VNCDynamicConfig &dc = ctx->config.dynamicConfig;
   // Slot 0 has no row and gets -1. The maxQp clamp leaves that value alone since it takes a
   // minimum, but a configured width overwrites it.
   q.deadZone[0] = -1;
   for (uint32_t qp = 1; qp < kQpSlots; qp++) {
      q.deadZone[qp] = kQpRows[qp - 1].deadZone;
   }
   // -1 means no configured width, so the per-QP widths apply.
   if (dc.flarnDeadZoneWidth == -1) {
      if (ctx->maxQp != 8) {
         // With maxQp 5 the bound is 4 and the widths 3, 7, 7 become 3, 4, 4. With maxQp 2 the
         // lower limit of 3 applies. A maxQp of 8 would give 7, the largest width in the table, so
         // skipping it changes nothing.
         int32_t bound = std::max(kMinDeadZone, ctx->maxQp - 1);
         for (int32_t &w : q.deadZone) {
            w = std::min(w, bound);
         }
         VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "clamping deadzone width to %d based on maxQp\n",
                           bound);
      }
   } else {
      // A configured width replaces all slots at once, after being limited to 3..32; 50 becomes
      // 32.
      int32_t w = std::clamp(dc.flarnDeadZoneWidth, kMinDeadZone, kMaxDeadZone);
      std::fill(std::begin(q.deadZone), std::end(q.deadZone), w);
      VNCFlarnEncodeLog(ctx, VLK_LOG_INFO, "setting deadzone width to %d from configuration\n", w);
   }

   bool lossless = dc.alwaysLossless || dc.buildToLossless;
   VNCFlarnEncodeWriteCommand(ctx, flarn::commandWord(flarn::kSetQpMapping, 0));
   for (uint32_t qp = 1; qp < kQpSlots; qp++) {
      const QpRow &row = kQpRows[qp - 1];
      // A shift drops low bits, so when lossless output is configured QP 1 goes from 1 to 0. The
      // other QPs keep their table values.
      int32_t shift = lossless && qp == 1 ? 0 : row.shift;
      int32_t solid = lossless && qp == 1 ? 0 : row.solidShift;
      // The single table shift fills four fields and the solid shift two. The order must match
      // kMappingOrders.
      const uint32_t values[9] = {row.quality,
                                  static_cast<uint32_t>(row.intraStrength),
                                  static_cast<uint32_t>(row.interStrength),
                                  static_cast<uint32_t>(shift),
                                  static_cast<uint32_t>(shift),
                                  static_cast<uint32_t>(shift),
                                  static_cast<uint32_t>(shift),
                                  static_cast<uint32_t>(solid),
                                  static_cast<uint32_t>(solid)};
      for (uint32_t f = 0; f < 9; f++) {
         ctx->bits->eg(kMappingOrders[f], values[f]);
      }
      // Two copies are stored: the loop values are zeroed when the filter is switched off, and the
      // kept ones allow them to be restored.
      q.keptIntraStrength[qp] = q.loopIntra[qp] = row.intraStrength;
      q.keptInterStrength[qp] = q.loopInter[qp] = row.interStrength;
      // These must equal the shifts just written, including the lossless override, and so are
      // taken from the local values and not from the row.
      q.mmapIntraShift[qp][0] = q.mmapIntraShift[qp][1] = shift;
      q.residualShift[qp][0] = q.residualShift[qp][1] = shift;
      q.solidShift[qp][0] = q.solidShift[qp][1] = solid;
      ctx->lambdaByQp[qp] = row.lambda;
   }
   // Matches the strengths set above. The next switch compares against this flag to decide whether
   // a toggle is needed.
   q.loopFilterOn = true;

   static const int32_t kFlatA[64] = {
       15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
       15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
       15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15};
   static const int32_t kFlatB[64] = {
       19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
       19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
       19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19};
   // A command carries one pair of matrices for a range of QPs, so the shaped set for 1 to 6 and
   // the flat set for 7 and 8 need two. Together they must cover all QPs, or some would be left
   // without tables.
   sendQuantMatrices(ctx, 1, 6, kMatrixA, kMatrixB);
   sendQuantMatrices(ctx, 7, 8, kFlatA, kFlatB);

   // The command flips the setting, so sending it a second time would turn subsampling off again.
   if (!q.subsamplingOn) {
      VNCFlarnEncodeWriteCommand(ctx, flarn::commandWord(flarn::kToggleFlags, kToggleSubsampling));
      q.subsamplingOn = true;
   }
}

void VNCFlarnEncodeEnableLoopFilter(VNCFlarnEncode *ctx, bool enable)
{
   QuantState &q = ctx->quant;
   // Asking for the current state must write nothing, as an extra toggle would leave the stream in
   // the opposite state from loopFilterOn.
   if (enable == q.loopFilterOn) {
      return;
   }
   q.loopFilterOn = enable;
   for (uint32_t qp = 0; qp < kQpSlots; qp++) {
      // The strengths change together with the toggle, so blocks coded after it use the values
      // that the stream now implies.
      q.loopIntra[qp] = enable ? q.keptIntraStrength[qp] : 0;
      q.loopInter[qp] = enable ? q.keptInterStrength[qp] : 0;
   }
   writeToggle(ctx, kSelectorLoopFilterOff);
}
