// What the slice contexts of one region share beyond the region maps: the palette of each slice
// index (it outlives context re-creation, as the decoder's does) and the learned estimators and
// rate tables that a new context starts from and that a destroyed context merges back.
#pragma once

#include "flarnPalette.h"

#include <cstdint>
#include <memory>

namespace flarnenc {

// A linear estimate w1 x1 + w2 x2 + w3 x3 + w4, trained online.
struct Estimator {
   double weights[4] = {1, 1, 1, 1};
   uint32_t count = 4;
   double learningRate = 0.005;
   double errorSum = 0;
   uint32_t samples = 0;

   int32_t estimate(const double x[3]) const;
   void train(const double x[3], double target);
};

enum EstimatorKind : uint32_t {
   kInterDistortion = 0,
   kInterRate = 1,
   kIntraDistortion = 2,
   kIntraRate = 3,
   kEstimatorKinds = 4,
};

struct DctEstimators {
   Estimator e[9][kEstimatorKinds]; // by QP 0..8
};

// Rate per symbol of the ICH tool by the bit length of the symbol count (entry 0: no symbol).
struct IchRateTable {
   double rate[10] = {23, 23, 15, 11, 9, 7, 6, 5, 5, 4};
   double errorSum = 0;
   uint32_t count = 0;
};

struct MmapRates {
   double inter[16] = {1.0, 36.0, 17.0, 11.0, 8.0, 6.5, 5.0, 4.5,
                       3.5, 2.5,  1.5,  1.5,  1.0, 1.0, 1.0, 1.0};
   double intra[16] = {1.0, 9.0, 6.0, 6.0, 5.5, 5.0, 4.0, 4.0,
                       3.0, 2.5, 1.5, 1.0, 1.0, 1.0, 1.0, 1.0};
};

// The merge rule of learned values: (shared x n + own) / (n + 1) for slice index n.
inline double mergeLearned(double shared, double own, uint32_t sliceIndex)
{
   return (shared * sliceIndex + own) / (sliceIndex + 1);
}

} // namespace flarnenc

struct VNCFlarnEncodeShared {
   std::unique_ptr<flarn::FlarnPalette> palettes[4];
   flarnenc::DctEstimators dct;
   flarnenc::IchRateTable ichIntra;
   flarnenc::IchRateTable ichInter;
   flarnenc::MmapRates mmap;

   VNCFlarnEncodeShared();
   // The palette of a slice index, made on first use.
   flarn::FlarnPalette *palette(uint32_t sliceIndex);
};
