// The residual tools in the slice decoder: MMAP (median-predicted residual blocks against the
// block's own neighbours or a reference block, in 16-bit arithmetic), SOLID and SOLID_BOOST (one
// value per plane) and DELTA (a sparse correction of the previous frame's block).

#include "flarnSliceDecoder.h"

#include "flarnAdaptive.h"

#include <algorithm>
#include <cstring>

namespace flarn {

namespace {

enum MappingShift : uint32_t {
   kMmapIntraShift = 3,
   kResidualShift = 5,
   kSolidShift = 7,
};

enum MmapPrediction : uint32_t { kPlain = 0, kTop = 1, kLeft = 2 };

constexpr uint64_t kMaxPlaneMask = 7;

int64_t half(uint32_t shift)
{
   return shift > 0 ? int64_t{1} << (shift - 1) : 0;
}

uint8_t clamp16(int32_t v)
{
   int16_t w = static_cast<int16_t>(v);
   return static_cast<uint8_t>(w < 0 ? 0 : w > 255 ? 255 : w);
}

uint8_t clampWide(int64_t v)
{
   return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace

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
                           uint32_t at = columnOrder ? (position % 16) * 16 + position / 16
                                                     : position;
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
   if (in_.bad() || mask > kMaxPlaneMask) {
      return false;
   }
   const uint32_t shifts[2] = {mapping()[kMmapIntraShift], mapping()[kMmapIntraShift + 1]};
   int16_t res[3][256];
   if (!readResidualPlanes(static_cast<uint32_t>(mask), mmapIntraLevel_, mmapIntraRun_, shifts,
                           false, res)) {
      return false;
   }
   uint8_t *block = currentBlock();
   for (uint32_t plane = 0; plane < 3; plane++) {
      uint32_t shift = shifts[plane == 0 ? 0 : 1];
      int32_t keep = ~((int32_t{1} << shift) - 1);
      int32_t rounding = static_cast<int32_t>(half(shift));
      uint8_t *b = block + planeOffset(plane);
      // Neighbours outside the slice (left of column 0, above the slice's first row) are 0.
      auto at = [&](int32_t x, int32_t y) -> int32_t {
         if ((x < 0 && x_ == 0) || (y < 0 && y_ == 0)) {
            return 0;
         }
         return b[static_cast<int64_t>(y) * stride_ + x];
      };
      for (int32_t y = 0; y < 16; y++) {
         for (int32_t x = 0; x < 16; x++) {
            int32_t pred = medianPredict(at(x - 1, y), at(x, y - 1), at(x - 1, y - 1));
            b[y * stride_ + x] = clamp16(res[plane][16 * y + x] + ((pred + rounding) & keep));
         }
      }
   }
   return completeBlock(true);
}

bool SliceDecoder::mmapInter(bool boost)
{
   if (!needMapping()) {
      return false;
   }
   uint32_t flags = flagsOf(word_);
   if (!boost && (flags & 1) && !readMotionVector(mv_)) {
      return false;
   }
   uint32_t prediction = (flags >> 1) & 3;
   if (prediction > kLeft) {
      return false;
   }
   uint64_t mask = mmapMasks_.decode(in_.eg(0));
   if (in_.bad() || mask > kMaxPlaneMask) {
      return false;
   }
   const uint32_t shifts[2] = {mapping()[kResidualShift], mapping()[kResidualShift + 1]};
   int16_t res[3][256];
   if (!readResidualPlanes(static_cast<uint32_t>(mask), mmapInterLevel_, mmapInterRun_, shifts,
                           prediction == kLeft, res)) {
      return false;
   }
   const uint8_t *reference =
      prediction == kLeft ? referenceSame() : referenceAt(boost ? MotionVector{} : mv_);
   uint8_t *block = currentBlock();
   for (uint32_t plane = 0; plane < 3; plane++) {
      const uint8_t *r = reference + planeOffset(plane);
      uint8_t *b = block + planeOffset(plane);
      const int16_t *e = res[plane];
      int16_t acc[16] = {};
      int16_t d[16][16];
      for (int32_t y = 0; y < 16; y++) {
         for (int32_t x = 0; x < 16; x++) {
            int32_t sum;
            if (prediction == kPlain) {
               int32_t a = x > 0 ? d[y][x - 1] : 0;
               int32_t above = y > 0 ? d[y - 1][x] : 0;
               int32_t c = x > 0 && y > 0 ? d[y - 1][x - 1] : 0;
               d[y][x] = static_cast<int16_t>(e[16 * y + x] + medianPredict(a, above, c));
               sum = d[y][x];
            } else if (prediction == kTop) {
               acc[x] = static_cast<int16_t>(acc[x] + e[16 * y + x]);
               sum = acc[x];
            } else {
               acc[y] = static_cast<int16_t>(acc[y] + e[16 * y + x]);
               sum = acc[y];
            }
            b[y * stride_ + x] = clamp16(r[y * stride_ + x] + sum);
         }
      }
   }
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
      int64_t v;
      if (!boost) {
         int64_t delta = (flags & 2) ? in_.se() : 0;
         v = ((solidColour_[plane] + half(shift)) >> shift) + delta;
      } else {
         if (flags & 2) {
            solidBoost_[plane] = static_cast<int32_t>(static_cast<uint32_t>(solidBoost_[plane]) +
                                                      static_cast<uint32_t>(in_.se()));
         }
         int64_t corner = block[planeOffset(plane)];
         v = solidBoost_[plane] + ((corner + half(shift)) >> shift);
      }
      values[plane] = clampWide(v * (int64_t{1} << shift));
   }
   if (in_.bad()) {
      return false;
   }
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
   const uint8_t *reference = referenceSame();
   uint8_t *block = currentBlock();
   for (uint32_t plane = 0; plane < 3; plane++) {
      const uint8_t *r = reference + planeOffset(plane);
      uint8_t *b = block + planeOffset(plane);
      int32_t levels[256] = {};
      if (mask & (1u << plane)) {
         readRunLevelBlock(in_, deltaRun_, deltaLevel_, LevelUpdate::W,
                           [&](uint32_t position, uint64_t w) {
                              levels[position] = static_cast<int8_t>(nzValue(w));
                           });
      }
      for (uint32_t y = 0; y < 16; y++) {
         for (uint32_t x = 0; x < 16; x++) {
            b[y * stride_ + x] =
               clampWide(r[y * stride_ + x] + levels[16 * y + x] * (int32_t{1} << shift));
         }
      }
   }
   return !in_.bad() && completeBlock(true);
}

} // namespace flarn
