// The residual tools in the slice decoder: MMAP (median-predicted residual blocks against the
// block's own neighbours or a reference block, in 16-bit arithmetic), SOLID and SOLID_BOOST (one
// value per plane) and DELTA (a sparse correction of the previous frame's block).

#include "flarnSliceDecoder.h"

#include "flarnAdaptive.h"
#include "flarnReconstruct.h"

#include <algorithm>
#include <cstring>

namespace flarn {

namespace {

// Decodes the commands that rebuild one 16x16 block in three planes from a small number of stream
// values. The command methods read their fields in stream order, return false when a field is out
// of range or the stream has gone bad, and otherwise write the current block and finish through
// completeBlock. MMAP and SOLID need the mapping table first, since it supplies the shifts that
// scale their values. Mask lists, run and level states and solid colours carry over from block to
// block, so they must advance in step with the stream.
enum MappingShift : uint32_t {
   kMmapIntraShift = 3,
   kResidualShift = 5,
   kSolidShift = 7,
};


// One bit per plane: 5 selects planes 0 and 2 and leaves plane 1 without coded values.
constexpr uint64_t kMaxPlaneMask = 7;

} // namespace

// Each plane whose mask bit is set has its own run-level block; the other planes stay zero. The
// coded planes adapt the same levelState and runState, so they must be read in ascending order.
bool SliceDecoder::readResidualPlanes(uint32_t mask, uint32_t &levelState, uint32_t &runState,
                                      const uint32_t shifts[2], bool columnOrder,
                                      int16_t res[3][256])
{
   memset(res, 0, sizeof(int16_t) * 3 * 256);
   for (uint32_t plane = 0; plane < 3; plane++) {
      if (!(mask & (1u << plane))) {
         continue;
      }
      uint32_t shift = shifts[plane == 0 ? 0 : 1];
      readRunLevelBlock(in_, runState, levelState, LevelUpdate::WPlusOne,
                        [&](uint32_t position, uint64_t w) {
                           int32_t level = static_cast<int16_t>(nzValue(w));
                           // Column order transposes the scan: position 18 lands at 2 * 16 + 1 =
                           // 33, which is row 2, column 1.
                           uint32_t at = columnOrder ? (position % 16) * 16 + position / 16
                                                     : position;
                           // Level -3 with shift 2 gives -12; a product beyond 16 bits is cut to
                           // its low 16 bits.
                           res[plane][at] = static_cast<int16_t>(level * (int32_t{1} << shift));
                        });
   }
   return !in_.bad();
}

bool SliceDecoder::mmapIntra()
{
   if (!needMapping()) {
      return false;
   }
   uint64_t mask = mmapMasks_.decode(in_.eg(0));
   // The list returns literals in 64 bits, so the range is tested before the cast: 2^32 + 1 would
   // otherwise pass as mask 1.
   if (in_.bad() || mask > kMaxPlaneMask) {
      return false;
   }
   const uint32_t shifts[2] = {mapping()[kMmapIntraShift], mapping()[kMmapIntraShift + 1]};
   int16_t res[3][256];
   if (!readResidualPlanes(static_cast<uint32_t>(mask), mmapIntraLevel_, mmapIntraRun_, shifts,
                           false, res)) {
      return false;
   }
   mmapIntraReconstruct(currentBlock(), stride_, planeSize_, y_ > 0, x_ > 0, shifts, res);
   return completeBlock(true);
}

bool SliceDecoder::mmapInter(bool boost)
{
   if (!needMapping()) {
      return false;
   }
   uint32_t flags = flagsOf(word_);
   // Without the flag mv_ keeps its previous value and is used again; boost reads no vector and
   // predicts from the zero vector.
   if (!boost && (flags & 1) && !readMotionVector(mv_)) {
      return false;
   }
   uint32_t prediction = (flags >> 1) & 3;
   if (prediction > kMmapLeft) {
      return false;
   }
   uint64_t mask = mmapMasks_.decode(in_.eg(0));
   if (in_.bad() || mask > kMaxPlaneMask) {
      return false;
   }
   const uint32_t shifts[2] = {mapping()[kResidualShift], mapping()[kResidualShift + 1]};
   int16_t res[3][256];
   // Left prediction takes its residuals in column order, and below it also takes the block at the
   // same position as reference, whatever mv_ holds.
   if (!readResidualPlanes(static_cast<uint32_t>(mask), mmapInterLevel_, mmapInterRun_, shifts,
                           prediction == kMmapLeft, res)) {
      return false;
   }
   const uint8_t *reference =
      prediction == kMmapLeft ? referenceSame() : referenceAt(boost ? MotionVector{} : mv_);
   mmapInterReconstruct(currentBlock(), reference, stride_, planeSize_, prediction, res);
   return completeBlock(true);
}

bool SliceDecoder::solid(bool boost)
{
   if (!needMapping()) {
      return false;
   }
   uint32_t flags = flagsOf(word_);
   if (!boost && (flags & 4)) {
      return false;
   }
   uint8_t *block = currentBlock();
   uint8_t values[3];
   for (uint32_t plane = 0; plane < 3; plane++) {
      uint32_t shift = mapping()[kSolidShift + (plane == 0 ? 0 : 1)];
      if (!boost) {
         int64_t delta = (flags & 2) ? in_.se() : 0;
         values[plane] = solidValue(solidColour_[plane], shift, delta);
      } else {
         // The boost state accumulates across commands, and the unsigned sum makes an overflow
         // wrap instead of being undefined.
         if (flags & 2) {
            solidBoost_[plane] = static_cast<int32_t>(static_cast<uint32_t>(solidBoost_[plane]) +
                                                      static_cast<uint32_t>(in_.se()));
         }
         // Uses the block's first byte in this plane, so it has to run before the fill below
         // overwrites it.
         values[plane] = solidBoostValue(solidBoost_[plane], block[planeOffset(plane)], shift);
      }
   }
   if (in_.bad()) {
      return false;
   }
   // The new colours are kept only once the whole command has been read; without the flag the old
   // ones stay as the base for the next delta.
   if (!boost && (flags & 2)) {
      std::copy(values, values + 3, solidColour_);
   }
   for (uint32_t plane = 0; plane < 3; plane++) {
      for (uint32_t y = 0; y < 16; y++) {
         memset(block + planeOffset(plane) + y * stride_, values[plane], 16);
      }
   }
   return completeBlock(flags & 1);
}

bool SliceDecoder::delta()
{
   uint32_t shift = flagsOf(word_) & 3;
   uint64_t mask = deltaMasks_.decode(in_.eg(0));
   if (in_.bad() || mask > kMaxPlaneMask) {
      return false;
   }
   int32_t levels[3][256] = {};
   for (uint32_t plane = 0; plane < 3; plane++) {
      if (mask & (1u << plane)) {
         // Levels are cut to signed 8 bits, so 200 becomes -56. They are stored unscaled, because
         // deltaReconstruct receives the shift itself.
         readRunLevelBlock(in_, deltaRun_, deltaLevel_, LevelUpdate::W,
                           [&](uint32_t position, uint64_t w) {
                              levels[plane][position] = static_cast<int8_t>(nzValue(w));
                           });
      }
   }
   deltaReconstruct(currentBlock(), referenceSame(), stride_, planeSize_, shift, levels);
   return !in_.bad() && completeBlock(true);
}

} // namespace flarn
