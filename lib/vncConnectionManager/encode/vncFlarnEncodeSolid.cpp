// The solid-block tool: a block whose three planes are each one value is sent as SOLID, its
// colours as deltas against the last solid colours, quantised by the QP's solid shift.

#include "vncFlarnEncodeInt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace flarnenc;

namespace {

// Codes a block whose three planes are each flat as one colour. The gather step quantises that
// colour and its distance from lastSolidColour into the record and prices it; the emit step sends
// the deltas, stores the new last colour and fills the current planes. No other coloured solid
// block may be emitted between the two, or the deltas would refer to the wrong colour.
constexpr uint32_t kFlagCache = 1;
constexpr uint32_t kFlagColour = 2;

// Length of the signed code of v (EG(0) of its code number).
uint32_t seLength(int64_t v)
{
   return 2 * flarn::floorLog2(flarn::seCode(v) + 1) + 1;
}

bool uniform(const uint8_t *plane)
{
   for (int i = 1; i < 256; i++) {
      if (plane[i] != plane[0]) {
         return false;
      }
   }
   return true;
}

} // namespace

bool VNCFlarnEncodeGatherSolid(VNCFlarnEncode *ctx, SolidRecord *record, Candidate *candidate)
{
   for (int plane = 0; plane < 3; plane++) {
      if (!uniform(ctx->blockBuffer + 256 * plane)) {
         return false;
      }
   }
   int32_t bits = 0, distortion = 0;
   bool allZero = true;
   for (int k = 0; k < 3; k++) {
      int32_t v = ctx->blockBuffer[256 * k];
      int32_t last = ctx->lastSolidColour[k];
      int32_t s = ctx->quant.solidShift[ctx->qp][k == 0 ? 0 : 1];
      if (s == 0) {
         record->delta[k] = v - last;
         record->colour[k] = v;
      } else {
         // Rounds to the nearest step. With s = 3, v = 100 and last = 60, q is 13, the colour 104
         // and the delta 13 - 8 = 5. The cap matters near white, where 254 would become 256.
         int32_t r = 1 << (s - 1);
         int32_t q = (v + r) >> s;
         record->colour[k] = std::min(q << s, 255);
         record->delta[k] = q - ((last + r) >> s);
      }
      bits += static_cast<int32_t>(seLength(record->delta[k]));
      allZero = allZero && record->delta[k] == 0;
      distortion += std::abs(v - record->colour[k]);
   }
   uint32_t word;
   if (allZero) {
      word = flarn::commandWord(flarn::kSolid, 0);
      bits = 0;
   } else {
      word = flarn::commandWord(flarn::kSolid,
                                ctx->videoBlock ? kFlagColour : kFlagColour | kFlagCache);
   }
   if (ctx->qp != ctx->signalledQp) {
      bits += 4;
   }
   bits += 1;
   if (ctx->commandList.at(0) != word) {
      bits += 2;
   }
   candidate->word = word;
   // All 256 pixels of a plane share the same error.
   candidate->distortion = 256 * distortion;
   candidate->rate = bits;
   return true;
}

bool VNCFlarnEncodeEmitSolid(VNCFlarnEncode *ctx, const SolidRecord *record, uint32_t word)
{
   // The QP must precede the command, because the deltas are scaled by its shift.
   VNCFlarnEncodeEmitSetQP(ctx);
   VNCFlarnEncodeWriteCommand(ctx, word);
   if (flarn::flagsOf(word) & kFlagColour) {
      for (int k = 0; k < 3; k++) {
         ctx->bits->se(record->delta[k]);
         ctx->lastSolidColour[k] = record->colour[k];
      }
   }
   bool lossy = false;
   for (int k = 0; k < 3; k++) {
      uint8_t *plane = ctx->curBlock + static_cast<ptrdiff_t>(k) * ctx->planeDistance;
      for (int y = 0; y < 16; y++) {
         memset(plane + static_cast<ptrdiff_t>(y) * ctx->planeStride, record->colour[k], 16);
      }
      // Reports whether any plane differs from the source.
      lossy = lossy || record->colour[k] != ctx->blockBuffer[256 * k];
   }
   ctx->solidCount++;
   return lossy;
}
