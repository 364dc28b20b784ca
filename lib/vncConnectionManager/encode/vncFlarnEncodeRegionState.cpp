// The region state of the Flarn codec encoder (maps shared by the slices, the shared tool state)
// and the tools' per-context set-up from it and merge back into it.

#include "vncFlarnEncodeTools.h"

#include "util.h"

#include <algorithm>
#include <memory>

using namespace flarnenc;

namespace {

constexpr uint32_t kProbabilityModel = 8;
constexpr double kStartProbability = 0.25;

// Initial weights (sharp share, flat share, scaled SAD, constant) of QPs 1..8.
struct InitialWeights {
   // In all four arrays the first three weights multiply the inputs and the fourth is added on its
   // own, the layout that Estimator::estimate expects.
   float intraDistortion[4];
   float intraRate[4];
   float interDistortion[4];
   float interRate[4];
};

constexpr InitialWeights kInitialWeights[8] = {
    {{277.30f, -135.72f, 389.87f, 536.70f},
     {481.04f, -183.40f, 142.76f, 218.42f},
     {-62.50f, 275.79f, 3723.96f, 3.53f},
     {-18.26f, -39.63f, 612.83f, 99.53f}},
    {{146.58f, -90.58f, 328.41f, 535.30f},
     {403.41f, -158.45f, 155.56f, 201.45f},
     {-57.47f, 299.04f, 3643.04f, 10.29f},
     {-22.60f, -36.77f, 611.46f, 100.51f}},
    {{147.79f, -203.90f, 374.64f, 664.69f},
     {348.09f, -137.42f, 127.75f, 155.05f},
     {453.18f, -10.96f, 2597.06f, 317.92f},
     {-5.34f, -41.24f, 457.44f, 63.36f}},
    {{100.10f, -282.64f, 391.11f, 784.97f},
     {329.12f, -122.70f, 118.56f, 128.29f},
     {472.17f, 7.93f, 6270.27f, -93.92f},
     {-3.69f, -62.24f, 425.57f, 68.39f}},
    {{185.86f, -315.22f, 540.07f, 1067.36f},
     {263.57f, -72.46f, 99.42f, 61.61f},
     {627.55f, -32.65f, 6173.09f, -7.10f},
     {4.18f, -14.08f, 213.73f, 16.95f}},
    {{308.18f, -370.25f, 590.17f, 1211.44f},
     {279.87f, -61.27f, 91.56f, 51.22f},
     {605.78f, -107.76f, 6343.38f, 9.26f},
     {0.52f, -6.30f, 171.52f, 11.08f}},
    {{642.97f, -539.11f, 694.35f, 1443.91f},
     {357.91f, -43.53f, 74.83f, 35.24f},
     {540.76f, -39.35f, 5891.67f, 45.56f},
     {3.69f, -12.12f, 258.99f, 0.26f}},
    {{23.74f, -359.00f, 1059.88f, 1606.89f},
     {233.38f, -31.25f, 61.48f, 21.55f},
     {342.48f, -291.23f, 4658.11f, 627.88f},
     {-16.81f, 10.17f, 118.13f, -2.62f}},
};

// Sets the weights alone; learning rate and statistics keep the values the Estimator was built
// with.
void setWeights(Estimator &e, const float w[4])
{
   std::copy(w, w + 4, e.weights);
}

// Folds one context's ten learned rates into the shared table in place.
void mergeTable(IchRateTable &shared, const IchRateTable &own, uint32_t slice)
{
   for (int i = 0; i < 10; i++) {
      shared.rate[i] = mergeLearned(shared.rate[i], own.rate[i], slice);
   }
}

} // namespace

int32_t Estimator::estimate(const double x[3]) const
{
   // The cast drops the fraction. With QP 1's intra rate weights and inputs 1, 0, 0 the sum is
   // 481.04 + 218.42 = 699.46 and the result is 699. The sum must fit in 32 bits.
   return static_cast<int32_t>(weights[0] * x[0] + weights[1] * x[1] + weights[2] * x[2] +
                               weights[3]);
}

// One step of gradient descent on the squared error. An estimate that was too high lowers the
// weights of positive inputs, in proportion to the input: with an error of 10, a rate of 0.01 and
// an input of 0.5, the weight drops by 0.05.
void Estimator::train(const double x[3], double target)
{
   // Computed once before any weight moves, so that all four updates use the same error. It also
   // keeps the fraction that estimate() drops.
   double err = weights[0] * x[0] + weights[1] * x[1] + weights[2] * x[2] + weights[3] - target;
   samples++;
   errorSum += err * err;
   for (int i = 0; i < 3; i++) {
      weights[i] -= learningRate * err * x[i];
   }
   // The constant behaves like a weight whose input is always 1.
   weights[3] -= learningRate * err;
}

VNCFlarnEncodeShared::VNCFlarnEncodeShared()
{
   // QPs start at 1, so slot 0 receives no initial weights.
   for (uint32_t qp = 1; qp <= 8; qp++) {
      const InitialWeights &w = kInitialWeights[qp - 1];
      setWeights(dct.e[qp][kIntraDistortion], w.intraDistortion);
      setWeights(dct.e[qp][kIntraRate], w.intraRate);
      setWeights(dct.e[qp][kInterDistortion], w.interDistortion);
      setWeights(dct.e[qp][kInterRate], w.interRate);
   }
}

// Creates a slice's palette on first request and returns the same one afterwards, so its contents
// carry over from one context to the next. The shared state keeps ownership and callers must not
// free the pointer.
flarn::FlarnPalette *VNCFlarnEncodeShared::palette(uint32_t sliceIndex)
{
   std::unique_ptr<flarn::FlarnPalette> &p = palettes[sliceIndex];
   if (!p) {
      p = flarn::FlarnPalette::create();
   }
   return p.get();
}

// Builds state that outlives single contexts: VNCFlarnEncodeInitTools copies from it and
// VNCFlarnEncodeShutdownTools merges back. The caller releases it with
// VNCFlarnEncodeRegionState_Destroy.
VNCFlarnEncodeRegionState *VNCFlarnEncodeRegionState_Create(uint32_t width, uint32_t height)
{
   auto *s = static_cast<VNCFlarnEncodeRegionState *>(
       UtilSafeCalloc0(1, sizeof(VNCFlarnEncodeRegionState)));
   // Rounds up so that partial blocks at the right and bottom count: 1920x1080 gives 120 columns
   // and 68 rows.
   uint32_t cols = (width + 15) / 16, rows = (height + 15) / 16;
   s->textSad = VNCWordMap_Create(width, height);
   s->textMad = VNCByteMap_Create(width, height);
   s->textFeatures = VNCUint64Map_Create(width, height);
   for (uint32_t r = 0; r < rows; r++) {
      for (uint32_t c = 0; c < cols; c++) {
         // Starts each entry with the block's own pixel position, x in bits 0 to 15 and y in bits
         // 16 to 31. Block (2, 3) stores 32 | 48 << 16. Widening to 64 bits comes before the
         // shift, and the upper half stays 0.
         VNCUint64Map_SetAtBlock(s->textFeatures, c, r,
                                 uint64_t{(16 * c) & 0xFFFF} | uint64_t{(16 * r) & 0xFFFF} << 16);
      }
   }
   s->qualityMap = VNCByteMap_Create(width, height);
   s->priorityBytes = VNCByteMap_Create(width, height);
   s->priorityMask = VNCBitmask_Create(width, height, 16);
   s->videoMask = VNCBitmask_Create(width, height, 16);
   s->boostMask = VNCBitmask_Create(width, height, 16);
   s->changeProbability =
       VNCProbabilityMap_Create(width, height, kProbabilityModel, kStartProbability);
   s->textProbability =
       VNCProbabilityMap_Create(width, height, kProbabilityModel, kStartProbability);
   s->blockHashes =
       static_cast<uint64_t *>(UtilSafeCalloc0(std::max<size_t>(size_t{cols} * rows, 1), 8));
   // Allocated with new because its constructor sets the starting weights, which zeroed memory
   // would not do. It therefore needs delete, while the struct around it needs free.
   s->shared = new VNCFlarnEncodeShared;
   return s;
}

// Accepts null. The contexts must be finished by now, since the palettes they point to are owned
// by the shared state deleted here.
void VNCFlarnEncodeRegionState_Destroy(VNCFlarnEncodeRegionState *s)
{
   if (s == nullptr) {
      return;
   }
   VNCWordMap_Destroy(s->textSad);
   VNCByteMap_Destroy(s->textMad);
   VNCUint64Map_Destroy(s->textFeatures);
   VNCByteMap_Destroy(s->qualityMap);
   VNCByteMap_Destroy(s->priorityBytes);
   VNCBitmask_Destroy(s->priorityMask);
   VNCBitmask_Destroy(s->videoMask);
   VNCBitmask_Destroy(s->boostMask);
   VNCProbabilityMap_Destroy(s->changeProbability);
   VNCProbabilityMap_Destroy(s->textProbability);
   free(s->blockHashes);
   delete s->shared;
   free(s);
}

void VNCFlarnEncodeInitTools(VNCFlarnEncode *ctx)
{
   // Rates and estimators are copied, so a context learns without disturbing other slices. The
   // palette is the exception: the context works directly on the shared object for its slice.
   VNCFlarnEncodeShared *shared = ctx->region->shared;
   std::copy(std::begin(shared->mmap.inter), std::end(shared->mmap.inter), ctx->mmap.interRate);
   std::copy(std::begin(shared->mmap.intra), std::end(shared->mmap.intra), ctx->mmap.intraRate);
   ctx->ich.palette = shared->palette(ctx->sliceIndex);
   ctx->ich.intra = shared->ichIntra;
   ctx->ich.inter = shared->ichInter;
   ctx->dct.estimators = shared->dct;
   for (auto &perQp : ctx->dct.estimators.e) {
      for (Estimator &e : perQp) {
         // Clears the statistics in the copy, so that they cover this context's training alone
         // while the learned weights are kept.
         e.errorSum = 0;
         e.samples = 0;
      }
   }
}

// Counterpart of VNCFlarnEncodeInitTools, to be called once the context has finished learning. It
// reads and rewrites shared values without taking a lock, so calls for the same region must not
// overlap. The palette needs no merge because it was used in place.
void VNCFlarnEncodeShutdownTools(VNCFlarnEncode *ctx)
{
   VNCFlarnEncodeShared *shared = ctx->region->shared;
   uint32_t n = ctx->sliceIndex;
   for (int i = 0; i < 16; i++) {
      shared->mmap.inter[i] = mergeLearned(shared->mmap.inter[i], ctx->mmap.interRate[i], n);
      shared->mmap.intra[i] = mergeLearned(shared->mmap.intra[i], ctx->mmap.intraRate[i], n);
   }
   mergeTable(shared->ichIntra, ctx->ich.intra, n);
   mergeTable(shared->ichInter, ctx->ich.inter, n);
   for (uint32_t qp = 0; qp < 9; qp++) {
      for (uint32_t k = 0; k < kEstimatorKinds; k++) {
         Estimator &s = shared->dct.e[qp][k];
         const Estimator &own = ctx->dct.estimators.e[qp][k];
         for (int i = 0; i < 4; i++) {
            // Merges weights alone; error sums and sample counts stay with the context. Slot 0 is
            // included although the constructor gives it no weights.
            s.weights[i] = mergeLearned(s.weights[i], own.weights[i], n);
         }
      }
   }
}
