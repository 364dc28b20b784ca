// The block state and custom rate control of the NVIDIA encoders.

#include "nvEncRateControl.h"

#include "nvEncLog.h"

#include <algorithm>
#include <cstring>

namespace {

// Ages of the aged mask, tried in this order until one finds blocks not yet refreshed.
constexpr double kAgeThresholdsS[] = {2.0, 1.0, 0.5, 0.25, 0.1};
// Skips in a row that must be exceeded before finalWipeDue() asks for a wipe on their account.
constexpr int32_t kFinalWipeSkips = 100;
constexpr int32_t kDefaultMaxQpFloor = 24;

void setQp(nvenc::Qp &qp, uint32_t value)
{
   qp.interP = qp.interB = qp.intra = value;
}

} // namespace

// Reduces each k by k group of macroblock deltas to one block delta. blockCols and blockRows must
// cover mbCols / k and mbRows / k rounded up, or the writes leave the array.
void NvEncMergeBlockDeltas(const int8_t *mbDeltas, int32_t mbCols, int32_t mbRows, int32_t k,
                           int8_t *blocks, int32_t blockCols, int32_t blockRows)
{
   memset(blocks, 0, static_cast<size_t>(blockCols) * static_cast<size_t>(blockRows));
   for (int32_t row = 0; row < mbRows; row++) {
      int8_t *blockRow = &blocks[static_cast<size_t>(row / k) * blockCols];
      const int8_t *deltas = &mbDeltas[static_cast<size_t>(row) * mbCols];
      for (int32_t col = 0; col < mbCols; col++) {
         const int8_t d = deltas[col];
         int8_t &v = blockRow[col / k];
         // Once a negative delta is in, the lowest one stays, so a block improves as much as its
         // neediest macroblock. Deltas of 0, 3, -2, 0 take v through 0, 3, -2, -2.
         v = v == 0 && d > 0 ? d : std::min(v, d);
      }
   }
}

// Counts round up to cover partial blocks at the edges: 1920 x 1080 has 120 x 68 macroblocks and
// 60 x 34 blocks, or 30 x 17 with av1. The other masks are cloned from dirty_ to share its
// 16-pixel grid. Members initialise in declaration order, so dirty_ must stay declared ahead of
// them, and mbCols_ and mbRows_ ahead of mbCount_.
NvEncRateControl::NvEncRateControl(const NvEncRcSettings &settings, int32_t width, int32_t height,
                                   double now)
    : settings_(settings), mbCols_((width + 15) / 16), mbRows_((height + 15) / 16),
      mbCount_(mbCols_ * mbRows_), blockCols_(settings.av1 ? (width + 63) / 64 : (width + 31) / 32),
      blockRows_(settings.av1 ? (height + 63) / 64 : (height + 31) / 32), k_(settings.av1 ? 4 : 2),
      dirty_(VNCBitmask_Create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 16)),
      aged_(VNCBitmask_CreateSimilar(dirty_.get())),
      refreshed_(VNCBitmask_CreateSimilar(dirty_.get())),
      mid_(VNCBitmask_CreateSimilar(dirty_.get())), hfr_(VNCBitmask_CreateSimilar(dirty_.get())),
      scratch_(VNCBitmask_CreateSimilar(dirty_.get())),
      ageMap_(VNCAgeMap_Create(static_cast<uint32_t>(width), static_cast<uint32_t>(height))),
      freqMap_(VNCFreqMap_Create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), now)),
      mbDelta_(static_cast<size_t>(mbCount_), 0),
      blockDelta_(settings.hevc || settings.av1 ? static_cast<size_t>(blockCols_) * blockRows_ : 0,
                  0),
      mbQp_(static_cast<size_t>(mbCount_), settings.firstQp), customMaxQp_(settings.qpMax),
      lastBoost_(now)
{
}

void NvEncRateControl::addDirty(const VNCBitmask *dirty)
{
   if (dirty != nullptr) {
      VNCBitmask_Union(dirty_.get(), dirty);
   }
}

// Prepares the counts and the hfr_ mask that decide() reads, so it has to run after addDirty() and
// before decide().
void NvEncRateControl::notePicture(const VNCFreqMap *freqMap, double now)
{
   finalWipe_ = false;
   dirtyMBs_ = static_cast<int32_t>(VNCBitmask_PopCount(dirty_.get()));
   // Averages the old value with the new count, so the budget per block in setMaxQp() moves
   // gradually: with nothing dirty, 400 falls to 200, 100 and 50.
   lerpDirtyMBs_ = (lerpDirtyMBs_ + dirtyMBs_) / 2;
   if (dirtyMBs_ > 0) {
      // A change means that best quality is no longer on screen, so a long run of skips may lead
      // to a final wipe again.
      idle_ = false;
   }
   if (settings_.logLevel > 8) {
      NvEncLog(kNvEncLogInfo, settings_.id, "dirtyMBs: %5d lerpDirtyMBs: %5d", dirtyMBs_,
               lerpDirtyMBs_);
   }
   // A changed block loses its intermediate mark and has to pass both steps of boost() again.
   VNCBitmask_Subtract(mid_.get(), dirty_.get());
   if (settings_.hfrThreshold > 0 && settings_.hfrQpDelta > 0) {
      // The caller's map is taken over only when its grid matches; otherwise this object's own map
      // is kept up to date from dirty_.
      if (freqMap != nullptr &&
          VNCFreqMap_GetBlockWidth(freqMap) == VNCFreqMap_GetBlockWidth(freqMap_.get()) &&
          VNCFreqMap_GetBlockHeight(freqMap) == VNCFreqMap_GetBlockHeight(freqMap_.get())) {
         VNCFreqMap_Copy(freqMap_.get(), freqMap);
      } else {
         VNCFreqMap_NoteTime(freqMap_.get(), now);
         if (dirtyMBs_ > 0) {
            VNCFreqMap_NoteDirty(freqMap_.get(), dirty_.get());
         }
      }
      VNCFreqMap_GetBitmaskAboveFPS(freqMap_.get(), hfr_.get(), settings_.hfrThreshold);
   }
}

// Leaves in aged_ the blocks that boost() may improve: unchanged for some time and not yet at best
// quality.
void NvEncRateControl::age(double now)
{
   VNCBitmask_Subtract(refreshed_.get(), dirty_.get());
   VNCAgeMap_SetTime(ageMap_.get(), now);
   VNCAgeMap_TouchBitmask(ageMap_.get(), dirty_.get());
   for (double threshold : kAgeThresholdsS) {
      VNCAgeMap_GetBitmaskOlder(ageMap_.get(), aged_.get(), threshold);
      VNCBitmask_Subtract(aged_.get(), refreshed_.get());
      // Stops at the longest age that yields anything. If the unrefreshed blocks are 0.6 s and 0.3
      // s old, 2.0 and 1.0 find none and 0.5 picks only the first.
      if (!VNCBitmask_IsEmpty(aged_.get())) {
         break;
      }
   }
}

void NvEncRateControl::setMaxQp(uint32_t byteBudget, nvenc::RcParams &pending)
{
   // The + 1 avoids dividing by zero when nothing has been dirty.
   const int64_t bytesPerMB = byteBudget / (static_cast<uint32_t>(lerpDirtyMBs_) + 1);
   // More bytes per macroblock give a lower ceiling. A budget of 50000 with an average of 499
   // dirty macroblocks gives 100 bytes each, so 45 - 10 = 35, or 225 - 2 = 223 with av1.
   int64_t estimate = settings_.av1 ? 225 - bytesPerMB / 50 : 45 - bytesPerMB / 10;
   estimate =
       estimate < settings_.qpMin ? settings_.qpMin : std::min<int64_t>(estimate, settings_.qpMax);
   // Only when the last average is at most 9 above qpMin may the ceiling fall below 24. With a
   // qpMin of 10, an average of 19 still qualifies and 20 does not.
   const bool nearBest = static_cast<int32_t>(avgQp_) - settings_.qpMin <= 9;
   customMaxQp_ =
       static_cast<uint8_t>(nearBest ? estimate : std::max<int64_t>(estimate, kDefaultMaxQpFloor));
   if (settings_.logLevel > 8) {
      NvEncLog(kNvEncLogInfo, settings_.id,
               "%s - estimatedQP: %u customMaxQP: %d bytesPerMB: %d byteBudget: %8d dirtyMB: %d",
               "VNCEncodeRegionNvEncSetMaxQP", static_cast<unsigned>(estimate), customMaxQp_,
               static_cast<int>(bytesPerMB), static_cast<int>(byteBudget), dirtyMBs_);
   }
   setQp(pending.maxQP, customMaxQp_);
}

// Chooses the mode anew for each frame. It must run after decide() has zeroed mbDelta_, or the
// deltas written here would be lost.
void NvEncRateControl::saveBandwidth(const NvEncRcFrame &frame, nvenc::RcParams &pending)
{
   const int32_t previous = bwMode_;
   bwMode_ = 0;
   uint8_t minQp = settings_.qpMin;
   if (!frame.interactive) {
      bwMode_ = 2;
      minQp = settings_.idleMinQp;
   } else if (avgQp_ < 15 && settings_.hfrThreshold > 0 && settings_.hfrQpDelta > 0) {
      bwMode_ = 1;
      VNCBitmask_Copy(scratch_.get(), dirty_.get());
      VNCBitmask_Intersect(scratch_.get(), hfr_.get());
      int32_t cursor = -1, col, row, n;
      while (VNCBitmask_IterateBlockIndexSpan(scratch_.get(), &cursor, &col, &row, &n)) {
         memset(&mbDelta_[static_cast<size_t>(row) * mbCols_ + col],
                static_cast<int8_t>(settings_.hfrQpDelta), static_cast<size_t>(n));
      }
   }
   setQp(pending.minQP, minQp);
   if (bwMode_ != previous && settings_.logLevel != 0) {
      NvEncLog(kNvEncLogInfo, settings_.id, "bwsaving Mode %d", bwMode_);
   }
}

// Improves aged blocks in two passes that share one budget. The first applies qpStep and marks the
// block in mid_; the second takes it to qpMin and marks it in refreshed_, which age() leaves out
// from then on. With a qpStep of 0 the second pass takes all aged blocks directly.
void NvEncRateControl::boost(uint32_t byteBudget, uint32_t boostBudget, double now)
{
   const int32_t countLimit = std::max<int32_t>(mbCount_ / 8, static_cast<int32_t>(boostBudget));
   const uint32_t cost = static_cast<uint32_t>(settings_.mbCost);
   const uint32_t qpMin = settings_.qpMin;
   uint32_t spent = 0;
   // Both limits must be reached, so cheap blocks go on past the byte budget until the count is
   // met as well.
   auto stop = [&] { return spent >= byteBudget && midMBs_ + refreshMBs_ >= countLimit; };
   bool stopped = false;

   if (settings_.qpStep != 0) {
      VNCBitmask_Copy(scratch_.get(), aged_.get());
      VNCBitmask_Subtract(scratch_.get(), mid_.get());
      int32_t cursor = -1, col, row, n;
      while (!stopped &&
             VNCBitmask_IterateBlockIndexSpan(scratch_.get(), &cursor, &col, &row, &n)) {
         const size_t first = static_cast<size_t>(row) * mbCols_ + col;
         int32_t done = 0;
         while (done < n && !stopped) {
            const size_t mb = first + done;
            const uint32_t old = mbQp_[mb];
            mbDelta_[mb] = static_cast<int8_t>(settings_.qpStep);
            mbQp_[mb] = static_cast<uint8_t>(std::max<int32_t>(
                static_cast<int32_t>(old) + settings_.qpStep, static_cast<int32_t>(qpMin)));
            // The cost follows the relative drop: a qpStep of -10, an mbCost of 200 and an old QP
            // of 40 add 10 * 200 / 40 = 50. An old QP of 0 divides by 1.
            spent += static_cast<uint32_t>(-settings_.qpStep) * cost / (old != 0 ? old : 1);
            midMBs_++;
            done++;
            stopped = stop();
         }
         // Marks only the blocks handled, so a stop inside a span leaves the rest for a later
         // frame.
         VNCBitmask_SetBlockSpan(mid_.get(), static_cast<uint32_t>(col), static_cast<uint32_t>(row),
                                 static_cast<uint32_t>(done));
      }
   }

   if (!stopped) {
      VNCBitmask_Copy(scratch_.get(), aged_.get());
      if (settings_.qpStep != 0) {
         // Includes blocks stepped just now if the first pass ran to its end; their delta is then
         // replaced by the one to qpMin.
         VNCBitmask_Intersect(scratch_.get(), mid_.get());
      }
      int32_t cursor = -1, col, row, n;
      while (!stopped &&
             VNCBitmask_IterateBlockIndexSpan(scratch_.get(), &cursor, &col, &row, &n)) {
         const size_t first = static_cast<size_t>(row) * mbCols_ + col;
         int32_t done = 0;
         while (done < n && !stopped) {
            const size_t mb = first + done;
            const uint32_t old = mbQp_[mb];
            // A block already at qpMin costs nothing and is not counted, yet it is marked as
            // refreshed below so that age() stops offering it.
            if (old > qpMin) {
               mbDelta_[mb] =
                   static_cast<int8_t>(static_cast<int32_t>(qpMin) - static_cast<int32_t>(old));
               mbQp_[mb] = static_cast<uint8_t>(qpMin);
               spent += (old - qpMin) * cost / old;
               refreshMBs_++;
               stopped = stop();
            }
            done++;
         }
         VNCBitmask_SetBlockSpan(refreshed_.get(), static_cast<uint32_t>(col),
                                 static_cast<uint32_t>(row), static_cast<uint32_t>(done));
         VNCBitmask_ClearBlockSpan(mid_.get(), static_cast<uint32_t>(col),
                                   static_cast<uint32_t>(row), static_cast<uint32_t>(done));
      }
   }

   VNCBitmask_Subtract(aged_.get(), refreshed_.get());
   // Only work of the second pass restarts the boost delay that decide() checks.
   if (refreshMBs_ > 0) {
      lastBoost_ = now;
   }
}

// The second case catches an average at qpMin that was reached under a higher ceiling. After a
// wipe is sent, lastMaxQp_ equals qpMin, which ends that case.
bool NvEncRateControl::finalWipeDue() const
{
   return (skips_ > kFinalWipeSkips && !idle_) ||
          (dirtyMBs_ == 0 && avgQp_ == settings_.qpMin && settings_.qpMin != lastMaxQp_);
}

// blockDelta_ has room only with hevc or av1, so this must not run for other settings.
void NvEncRateControl::buildBlockMap()
{
   NvEncMergeBlockDeltas(mbDelta_.data(), mbCols_, mbRows_, k_, blockDelta_.data(), blockCols_,
                         blockRows_);
}

// The order matters: age() fills aged_ for boost(), the deltas are zeroed before saveBandwidth()
// and boost() write them, the wipe overrides the limits set earlier, and the block map is built
// from the finished deltas.
NvEncRateControl::Decision NvEncRateControl::decide(const NvEncRcFrame &frame,
                                                    nvenc::RcParams &pending)
{
   // Until pictureSent() has run once, the whole screen counts as dirty and pending is left as it
   // came.
   if (firstFrame_) {
      dirtyMBs_ = mbCount_;
      return Decision::Encode;
   }
   age(frame.now);
   setMaxQp(frame.byteBudget, pending);

   midMBs_ = 0;
   refreshMBs_ = 0;
   // A number of blocks for boost(): 8160 macroblocks and a budget of 25000 give 2 * 1020 = 2040,
   // halved to 1020 when something is dirty.
   uint32_t boostBudget =
       static_cast<uint32_t>(frame.byteBudget / 12500.0 * static_cast<double>(mbCount_ / 8));
   if (dirtyMBs_ > 0) {
      boostBudget /= 2;
   }
   std::fill(mbDelta_.begin(), mbDelta_.end(), 0);
   int32_t cursor = -1, col, row, n;
   while (VNCBitmask_IterateBlockIndexSpan(dirty_.get(), &cursor, &col, &row, &n)) {
      // Changed blocks are assumed to go out at the worst quality, so boost() later reckons their
      // improvement from qpMax.
      memset(&mbQp_[static_cast<size_t>(row) * mbCols_ + col], settings_.qpMax,
             static_cast<size_t>(n));
   }

   if (settings_.bandwidthSaving) {
      saveBandwidth(frame, pending);
   }
   if ((frame.now - lastBoost_) * 1000.0 >= settings_.boostDelayMs) {
      boost(frame.byteBudget, boostBudget, frame.now);
   }

   if (finalWipeDue()) {
      if (settings_.logLevel > 5) {
         NvEncLog(kNvEncLogInfo, settings_.id, "Final wipe frame");
      }
      if (settings_.logLevel > 6) {
         const bool maxQuality =
             static_cast<int32_t>(VNCBitmask_PopCount(refreshed_.get())) == mbCount_;
         NvEncLog(kNvEncLogInfo, settings_.id,
                  "consecutiveEncodeSkips: %d maxQuality: %d dirtyMBs: %d outAvgQP: %2d "
                  "lastMaxQP: %2d minQP: %2d",
                  skips_, maxQuality, dirtyMBs_, avgQp_, lastMaxQp_, settings_.qpMin);
      }
      finalWipe_ = true;
      // pictureSent() copies this into lastMaxQp_, which keeps the wipe from repeating.
      customMaxQp_ = settings_.qpMin;
      setQp(pending.minQP, settings_.qpMin);
      setQp(pending.maxQP, settings_.qpMin);
   }

   if (settings_.hevc || settings_.av1) {
      buildBlockMap();
   }

   // A final wipe is encoded even though no block is marked, because its effect lies in the QP
   // limits alone.
   if (dirtyMBs_ == 0 && midMBs_ == 0 && refreshMBs_ == 0 && !finalWipe_) {
      skips_++;
      if (settings_.logLevel > 5) {
         NvEncLog(kNvEncLogInfo, settings_.id,
                  "No dirty, mid-quality or refresh blocks, skipping encode count: %d", skips_);
      }
      return Decision::Skip;
   }
   return Decision::Encode;
}

// Records what the next decisions compare against. idle_ is set only when both the ceiling and the
// average have come down to qpMin, and customMaxQp_ must be saved before the next setMaxQp()
// replaces it.
void NvEncRateControl::pictureSent(uint8_t avgQp)
{
   avgQp_ = avgQp;
   lastMaxQp_ = customMaxQp_;
   idle_ = settings_.qpMin >= customMaxQp_ && settings_.qpMin >= avgQp_;
   skips_ = 0;
   firstFrame_ = false;
}
