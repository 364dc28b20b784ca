// The transform tool in the slice decoder: DCT_INTRA, DCT_INTER and DCT_BOOST with intra
// prediction, coefficient planes, chroma subsampling and the loop filter, and the quantiser and
// switch commands SET_QP, SET_QP_MAPPING, SET_QUANT_MATRIX and TOGGLE_FLAGS.

#include "flarnSliceDecoder.h"

#include "flarnReconstruct.h"
#include "flarnStreamHeader.h"

#include <algorithm>
#include <cstring>

namespace flarn {

namespace {

constexpr uint32_t kMaxIntraMode = 5;
constexpr uint32_t kMaxQuality = 100;
// Larger shifts would move 16-bit levels out of every pixel's range; the format has no use for
// them and they would overflow the arithmetic.
constexpr uint64_t kMaxShift = 15;
// Five selectors, 0 to 4, are accepted; toggleFlags handles 4 in its default case, so a raised
// limit needs a case of its own.
constexpr uint32_t kMaxToggleSelector = 4;
constexpr uint32_t kQuantBaseOrder = 5;

// Columns of a mapping_ row. The other six, 3 to 8, have no name here and are only held to
// kMaxShift when read.
enum MappingField : uint32_t {
   kQuality = 0,
   kIntraStrength = 1,
   kInterStrength = 2,
};

} // namespace

// The count of leading planes with four coefficient blocks; each other plane has one. Results 3, 1
// and 0 give 12, 6 and 3 blocks, so twelve pattern bits (kCbpValues) cover the largest case.
// fullSubsampling_ has no effect while dctSubsampling_ is off.
uint32_t SliceDecoder::codedPlanes() const
{
   return !dctSubsampling_ ? 3 : !fullSubsampling_ ? 1 : 0;
}

// A strength of 0 makes loopFilter return at once, so switching off needs no other test. mapping_
// keeps the strengths, and switching on again restores them.
void SliceDecoder::recomputeLoopTables()
{
   for (uint32_t m = 0; m < kQpCount; m++) {
      bool on = haveMapping_ && !loopFilterOff_;
      loopIntra_[m] = on ? mapping_[m][kIntraStrength] : 0;
      loopInter_[m] = on ? mapping_[m][kInterStrength] : 0;
   }
}

bool SliceDecoder::setQp()
{
   // Summed as signed 64-bit, so a result below 1 fails the range check instead of wrapping.
   // qpIndex_ counts from 1, the tables from 0.
   int64_t qp = static_cast<int64_t>(qpIndex_) + in_.nz();
   if (in_.bad() || qp < 1 || qp > kQpCount) {
      return false;
   }
   qpIndex_ = static_cast<uint32_t>(qp);
   return true;
}

bool SliceDecoder::setQpMapping()
{
   static const uint32_t kOrders[9] = {4, 3, 3, 2, 2, 2, 2, 2, 2};
   uint32_t values[kQpCount][9];
   for (uint32_t m = 0; m < kQpCount; m++) {
      for (uint32_t f = 0; f < 9; f++) {
         uint64_t v = in_.eg(kOrders[f]);
         // A strength may have any size because only its low byte is kept: 300 becomes 44, and 256
         // becomes 0, which means no filtering.
         bool ok = f == kQuality ? v >= 1 && v <= kMaxQuality
                                 : f == kIntraStrength || f == kInterStrength || v <= kMaxShift;
         if (in_.bad() || !ok) {
            return false;
         }
         // Strengths count modulo 256.
         values[m][f] = static_cast<uint32_t>(f <= kInterStrength ? v & 0xFF : v);
      }
   }
   // Stored only once all 72 values have passed, so a malformed command leaves the previous
   // mapping in place.
   std::copy(&values[0][0], &values[0][0] + kQpCount * 9, &mapping_[0][0]);
   haveMapping_ = true;
   for (uint32_t m = 0; m < kQpCount; m++) {
      loopIntra_[m] = mapping_[m][kIntraStrength];
      loopInter_[m] = mapping_[m][kInterStrength];
   }
   return true;
}

bool SliceDecoder::setQuantMatrix()
{
   // The matrices serve an inclusive, 1-based range of quantiser indices. A mapping must have come
   // first, since the tables take their quality from it.
   uint64_t first = in_.eg(2), last = in_.eg(2);
   if (in_.bad() || first < 1 || first > last || last > kQpCount || !haveMapping_) {
      return false;
   }
   // B0 intra luma, B2 intra chroma, B1 inter luma, B3 inter chroma, unclamped while read (an
   // EG(5) value stays below 2^52, so 64 deltas cannot overflow).
   int64_t base[4][64];
   auto readPlain = [this](int64_t *b) {
      for (int i = 0; i < 64; i++) {
         b[i] = static_cast<int64_t>(in_.eg(kQuantBaseOrder));
      }
   };
   // A running sum, which is why clamping waits until the end: 250, +10, -10 gives 250, 260, 250
   // and then 250, 255, 250, whereas clamping on the way would end at 245.
   auto readDeltas = [this](int64_t *b) {
      b[0] = static_cast<int64_t>(in_.eg(kQuantBaseOrder));
      for (int i = 1; i < 64; i++) {
         b[i] = b[i - 1] + in_.se();
      }
   };
   // c is the 1-based position of the first entry that differs; 0 or anything above 64 leaves a
   // plain copy. Deltas apply to the same entry of the source and do not accumulate: c = 63 reads
   // two, for entries 62 and 63.
   auto readDerived = [this](const int64_t *from, int64_t *to) {
      std::copy(from, from + 64, to);
      uint64_t c = in_.eg(0);
      if (c >= 1 && c <= 64) {
         for (uint64_t i = c - 1; i < 64; i++) {
            to[i] = from[i] + in_.se();
         }
      }
   };
   // The intra matrices must be read first, as the inter ones derive from them. The stream order
   // is luma, chroma, not the order of the table kinds.
   if (p_.caps & kCapQuantMatrixDeltas) {
      readDeltas(base[kIntraLuma]);
      readDeltas(base[kIntraChroma]);
      readDerived(base[kIntraLuma], base[kInterLuma]);
      readDerived(base[kIntraChroma], base[kInterChroma]);
   } else {
      readPlain(base[kIntraLuma]);
      readPlain(base[kIntraChroma]);
      readPlain(base[kInterLuma]);
      readPlain(base[kInterChroma]);
   }
   // One check covers all the reads above, before any table is touched.
   if (in_.bad()) {
      return false;
   }
   int32_t clamped[4][64];
   // Zero may stay here, because buildDequantTable raises each scaled entry to at least 1.
   for (int t = 0; t < 4; t++) {
      for (int i = 0; i < 64; i++) {
         clamped[t][i] = static_cast<int32_t>(std::clamp<int64_t>(base[t][i], 0, 255));
      }
   }
   for (uint64_t m = first; m <= last; m++) {
      for (uint32_t t = 0; t < 4; t++) {
         // Quality is baked into the table here. A later setQpMapping leaves dequant_ as it is
         // until the next matrix command.
         buildDequantTable(clamped[t], mapping_[m - 1][kQuality], dequant_[m - 1][t]);
      }
   }
   return true;
}

// Flag 8 selects one switch through a coded selector; without it, flags 1, 2 and 4 can flip up to
// three at once. fullSubsampling_ and loopFilterOff_ are reachable only by selector.
bool SliceDecoder::toggleFlags()
{
   uint32_t flags = flagsOf(word_);
   if (flags & 8) {
      uint64_t selector = toggleSelectors_.decode(in_.eg(0));
      if (in_.bad() || selector > kMaxToggleSelector) {
         return false;
      }
      switch (selector) {
      case 0:
         dctSubsampling_ = !dctSubsampling_;
         break;
      case 1:
         hashBlocks_ = !hashBlocks_;
         break;
      case 2:
         hashLoop_ = !hashLoop_;
         break;
      case 3:
         fullSubsampling_ = !fullSubsampling_;
         break;
      default:
         loopFilterOff_ = !loopFilterOff_;
         // The loop tables have the switch folded in, so they must be rebuilt when it flips.
         recomputeLoopTables();
         break;
      }
      return true;
   }
   if (flags & 1) {
      dctSubsampling_ = !dctSubsampling_;
   }
   if (flags & 2) {
      hashBlocks_ = !hashBlocks_;
   }
   if (flags & 4) {
      hashLoop_ = !hashLoop_;
   }
   return true;
}

bool SliceDecoder::predictIntra(uint32_t mode)
{
   bool haveTop = y_ > 0, haveLeft = x_ > 0;
   // Mode 0 is the one mode that requires no neighbour, so it can code the block at the slice's
   // top left corner.
   bool needTop = mode == 1 || mode == 3 || mode == 4;
   bool needLeft = mode == 1 || mode == 2 || mode == 4 || mode == 5;
   if ((needTop && !haveTop) || (needLeft && !haveLeft) ||
       (mode == 5 && !(p_.caps & kCapIntraMode5))) {
      return false;
   }
   // The qualifier picks the namespace's function; the bare name would find this member.
   flarn::predictIntra(currentBlock(), stride_, planeSize_, mode, haveTop, haveLeft);
   return true;
}

bool SliceDecoder::decodeDctPlanes(uint32_t cbp, bool intra, bool zeroMv, DcRecord *records,
                                   const uint16_t *lumaTable, const uint16_t *chromaTable)
{
   uint32_t full = codedPlanes();
   int16_t coef[kCoefficientBlocks][64];
   uint32_t ac[kCoefficientBlocks] = {};
   if (!readCoefficientBlocks(in_, cbp, full, records, lumaTable, chromaTable, coef, ac)) {
      return false;
   }
   // The flag is true only for inter blocks without motion, which includes every boost block.
   addDctResidual(currentBlock(), stride_, planeSize_, full, cbp, !intra && zeroMv, coef, ac);
   return true;
}

void SliceDecoder::loopFilter(uint32_t strength)
{
   int32_t a = static_cast<int32_t>(strength & 0xFF);
   if (a == 0 || (cache_ != nullptr && cache_->ops->neighbourProtected(cache_, x_, y_))) {
      return;
   }
   // The filter also rewrites pixels on the far side of the edge, so the left and upper neighbours
   // change along with this block.
   if (x_ > 0) {
      markChanged(x_ - 1, y_);
   }
   if (y_ > 0) {
      markChanged(x_, y_ - 1);
   }
   loopFilterBlock(currentBlock(), stride_, planeSize_, a, y_ > 0, x_ > 0);
}

// Mode, pattern and quantiser offset persist between blocks, and the flags say which to renew.
// Prediction fills the block before the residual is added onto it.
bool SliceDecoder::dctIntra()
{
   if (!needMapping()) {
      return false;
   }
   uint32_t flags = flagsOf(word_);
   if (flags & 8) {
      uint64_t mode = intraModes_.decode(in_.eg(0));
      if (in_.bad() || mode > kMaxIntraMode) {
         return false;
      }
      lastIntraMode_ = static_cast<uint32_t>(mode);
   }
   uint32_t mode = lastIntraMode_;
   if (!predictIntra(mode)) {
      return false;
   }
   uint32_t cbp = lastIntraCbp_;
   if (flags & 2) {
      uint64_t n = in_.eg(intraCbps_->order());
      if (in_.bad() || n >= kCbpValues) {
         return false;
      }
      cbp = lastIntraCbp_ = intraCbps_->decode(static_cast<uint32_t>(n));
   }
   if (flags & 1) {
      // The offset alternates between 0 and 1 and is shared with dctInter, so a flip here carries
      // into later inter blocks too.
      qpOffset_ ^= 1;
   }
   if (flags & 4) {
      // Only the local copy is cleared; lastIntraCbp_ survives for a later block that sends no
      // pattern.
      cbp = 0;
   }
   // With qpIndex_ at 8 and the offset at 1 this gives 9, which has no table and is refused.
   uint32_t qp = qpIndex_ + qpOffset_;
   if (qp < 1 || qp > kQpCount) {
      return false;
   }
   if (!decodeDctPlanes(cbp, true, false, intraDc_, dequant_[qp - 1][kIntraLuma],
                        dequant_[qp - 1][kIntraChroma])) {
      return false;
   }
   loopFilter(loopIntra_[qp - 1]);
   return completeBlock(qpOffset_ == 0 && (cbp != 0 || mode >= 2));
}

// A boost block is an inter block with a zero vector, the intra tables and no loop filter. It
// shares the pattern list, last pattern and DC records with ordinary inter blocks, so both must
// update them in stream order.
bool SliceDecoder::dctInter(bool boost)
{
   if (!needMapping()) {
      return false;
   }
   uint32_t flags = flagsOf(word_);
   if (!boost && (flags & 8) && !readMotionVector(mv_)) {
      return false;
   }
   // mv_ is left alone by a boost, so the next inter block can still reuse it.
   MotionVector mv = boost ? MotionVector{} : mv_;
   copyBlock(referenceAt(mv), currentBlock());
   uint32_t cbp = lastInterCbp_;
   if (flags & 2) {
      uint64_t n = in_.eg(interCbps_->order());
      if (in_.bad() || n >= kCbpValues) {
         return false;
      }
      cbp = lastInterCbp_ = interCbps_->decode(static_cast<uint32_t>(n));
   }
   if (flags & 4) {
      cbp = 0;
   }
   if (flags & 1) {
      qpOffset_ ^= 1;
   }
   // A boost ignores the offset for itself, though its flag 1 has still flipped it for the blocks
   // that follow.
   uint32_t qp = boost ? qpIndex_ : qpIndex_ + qpOffset_;
   if (qp < 1 || qp > kQpCount) {
      return false;
   }
   const uint16_t *luma = dequant_[qp - 1][boost ? kIntraLuma : kInterLuma];
   const uint16_t *chroma = dequant_[qp - 1][boost ? kIntraChroma : kInterChroma];
   bool zeroMv = mv.x == 0 && mv.y == 0;
   if (!decodeDctPlanes(cbp, false, zeroMv, interDc_, luma, chroma)) {
      return false;
   }
   if (boost) {
      return completeBlock(true);
   }
   loopFilter(loopInter_[qp - 1]);
   return completeBlock(qpOffset_ == 0 && (!zeroMv || cbp != 0));
}

} // namespace flarn
