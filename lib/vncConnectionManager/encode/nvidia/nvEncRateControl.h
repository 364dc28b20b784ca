// The per-picture block state of an NVIDIA encoder and its custom rate control: which 16 x 16
// macroblocks changed, aged, were raised to mid quality or refreshed to the QP minimum; the QP
// delta maps NVENC receives (per macroblock for H.264, per 32 x 32 block for HEVC and 64 x 64 for
// AV1); the picture's maximum QP from the byte budget; skips, the final wipe and idling.
//
// The encoder calls notePicture() for every picture, then, with custom rate control, decide();
// after a picture went out, pictureSent(). QP values are on the codec's scale (AV1's already
// multiplied by 5). One encoder's calls run on one thread at a time.

#pragma once

#include "nvEncodeApiTypes.h"
#include "vncAgeMap.h"
#include "vncBitmask.h"
#include "vncFreqMap.h"

#include <cstdint>
#include <memory>
#include <vector>

// The HEVC and AV1 delta map from the macroblock map: each block of k x k macroblocks takes the
// smallest delta among them, except that a positive delta replaces a block still at 0 (raster
// order decides between 0 and positive deltas). blocks holds blockCols x ceil(mbRows / k).
void NvEncMergeBlockDeltas(const int8_t *mbDeltas, int32_t mbCols, int32_t mbRows, int32_t k,
                           int8_t *blocks, int32_t blockCols, int32_t blockRows);

struct NvEncRcSettings {
   uint32_t id;
   uint8_t logLevel;
   bool hevc;
   bool av1;
   uint8_t qpMin;
   uint8_t qpMax;
   uint8_t firstQp;      // starting QP of every macroblock
   int32_t qpStep;       // quality-boost QP change, 0 or negative
   int32_t mbCost;       // macroblock quality cost
   int32_t boostDelayMs; // quiet time before a quality boost
   int32_t hfrThreshold; // frames per second above which a block counts as fast-changing
   int32_t hfrQpDelta;
   bool bandwidthSaving;
   uint8_t idleMinQp;
};

// What the rate control needs of one picture.
struct NvEncRcFrame {
   uint32_t byteBudget;
   double now;       // the frame time, seconds on the system timer
   bool interactive; // user input within the last 5 seconds
};

class NvEncRateControl {
 public:
   enum class Decision { Encode, Skip };

   NvEncRateControl(const NvEncRcSettings &settings, int32_t width, int32_t height, double now);
   NvEncRateControl(const NvEncRateControl &) = delete;
   NvEncRateControl &operator=(const NvEncRateControl &) = delete;

   // Adds the request's changed blocks to those not yet sent.
   void addDirty(const VNCBitmask *dirty);
   // Forgets the changed blocks once a picture carried them.
   void clearDirty() { VNCBitmask_Clear(dirty_.get()); }
   // Start of a picture: counts the changed macroblocks (smoothed over pictures), wakes an idle
   // encoder, takes them out of the mid-quality set and renews the fast-changing set (from
   // freqMap when it matches the screen, else from the encoder's own rates).
   void notePicture(const VNCFreqMap *freqMap, double now);
   // The custom rate control of one picture: delta maps, the maximum (and with bandwidth saving
   // the minimum) QP into pending, the quality boost and the final wipe. Skip: nothing worth
   // sending (the changed blocks stay pending).
   Decision decide(const NvEncRcFrame &frame, nvenc::RcParams &pending);
   // After a picture went out with this average QP: the encoder idles at best quality.
   void pictureSent(uint8_t avgQp);

   // The map NVENC receives and its size in bytes.
   int8_t *deltaMap()
   {
      return settings_.hevc || settings_.av1 ? blockDelta_.data() : mbDelta_.data();
   }
   uint32_t deltaMapSize() const
   {
      return static_cast<uint32_t>(settings_.hevc || settings_.av1 ? blockDelta_.size()
                                                                   : mbDelta_.size());
   }

   int32_t dirtyMBs() const { return dirtyMBs_; }
   int32_t lerpDirtyMBs() const { return lerpDirtyMBs_; }
   int32_t midQualityMBs() const { return midMBs_; }
   int32_t refreshMBs() const { return refreshMBs_; }
   int32_t consecutiveSkips() const { return skips_; }
   uint8_t customMaxQp() const { return customMaxQp_; }
   uint8_t avgQp() const { return avgQp_; }
   bool idle() const { return idle_; }
   bool finalWipe() const { return finalWipe_; }
   bool firstFrame() const { return firstFrame_; }
   int32_t bandwidthMode() const { return bwMode_; }
   int32_t macroblocks() const { return mbCount_; }
   const std::vector<int8_t> &mbDeltas() const { return mbDelta_; }
   const std::vector<int8_t> &blockDeltas() const { return blockDelta_; }
   const std::vector<uint8_t> &mbQps() const { return mbQp_; }
   const VNCBitmask *refreshed() const { return refreshed_.get(); }
   const VNCBitmask *midQuality() const { return mid_.get(); }

 private:
   struct MaskDeleter {
      void operator()(VNCBitmask *m) const { VNCBitmask_Destroy(m); }
   };
   struct AgeMapDeleter {
      void operator()(VNCAgeMap *m) const { VNCAgeMap_Destroy(m); }
   };
   struct FreqMapDeleter {
      void operator()(VNCFreqMap *m) const { VNCFreqMap_Destroy(m); }
   };
   using Mask = std::unique_ptr<VNCBitmask, MaskDeleter>;

   void age(double now);
   void setMaxQp(uint32_t byteBudget, nvenc::RcParams &pending);
   void saveBandwidth(const NvEncRcFrame &frame, nvenc::RcParams &pending);
   void boost(uint32_t byteBudget, uint32_t boostBudget, double now);
   bool finalWipeDue() const;
   void buildBlockMap();

   NvEncRcSettings settings_;
   int32_t mbCols_;
   int32_t mbRows_;
   int32_t mbCount_;
   int32_t blockCols_;
   int32_t blockRows_;
   int32_t k_; // macroblocks per QP block on each axis

   Mask dirty_, aged_, refreshed_, mid_, hfr_, scratch_;
   std::unique_ptr<VNCAgeMap, AgeMapDeleter> ageMap_;
   std::unique_ptr<VNCFreqMap, FreqMapDeleter> freqMap_;
   std::vector<int8_t> mbDelta_;
   std::vector<int8_t> blockDelta_;
   std::vector<uint8_t> mbQp_;

   int32_t dirtyMBs_ = 0;
   int32_t lerpDirtyMBs_ = 0;
   int32_t midMBs_ = 0;
   int32_t refreshMBs_ = 0;
   int32_t skips_ = 0;
   uint8_t customMaxQp_;
   uint8_t lastMaxQp_ = 0;
   uint8_t avgQp_ = 0;
   bool finalWipe_ = false;
   bool idle_ = false;
   bool firstFrame_ = true;
   int32_t bwMode_ = 0;
   double lastBoost_;
};
