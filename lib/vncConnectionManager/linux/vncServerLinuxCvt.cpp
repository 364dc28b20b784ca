// VESA CVT 1.1 mode timings, normal and reduced blanking, in single precision as the timing
// records hold them.

#include "vncServerLinuxCvt.h"

#include <cmath>
#include <cstdio>

bool global_verbose = false;

namespace {

constexpr float kCellGranularity = 8.0f;
constexpr float kMinVsyncBackPorchUs = 550.0f;
constexpr float kMinVPorchLines = 3.0f;
constexpr float kMinVBackPorchLines = 6.0f;
constexpr float kMarginPercent = 1.8f;
constexpr float kHSyncPercent = 8.0f;
constexpr float kBlankingC = 30.0f; /* the duty-cycle formula's offset and gradient, CVT's C', M' */
constexpr float kBlankingM = 300.0f;
constexpr float kMinDutyCycle = 20.0f;
constexpr float kReducedMinVBlankUs = 460.0f;
constexpr float kReducedHBlank = 160.0f;
constexpr float kReducedHSync = 32.0f;
constexpr float kClockStepMHz = 0.25f;
constexpr float kReducedRate = 60.0f;
constexpr float kMinNormalClockMHz = 15.0f;

void step(int n, const char *name, float value)
{
   if (global_verbose) {
      print_value(n, name, value);
   }
}

/* Vertical sync width from the aspect ratio of the rounded width to the height. */
float vsyncWidth(float w, float h)
{
   struct {
      float num;
      float den;
      float lines;
   } const ratios[] = {{4, 3, 4}, {16, 9, 5}, {16, 10, 6}, {5, 4, 7}, {15, 9, 7}};
   for (const auto &r : ratios) {
      if (w == std::floor(h * r.num / r.den / kCellGranularity) * kCellGranularity) {
         return r.lines;
      }
   }
   return 10.0f;
}

} // namespace

void print_value(int n, const char *name, double value)
{
   printf("%2d: %-27s: %15f\n", n, name, value);
}

CVTTimings *vert_refresh(int32_t width, int32_t height, bool interlaced, bool reduced, bool margins,
                         float rate)
{
   const float fieldRate = interlaced ? rate * 2.0f : rate;
   step(1, "[V FIELD RATE RQD]", fieldRate);
   const float w = std::floor(static_cast<float>(width) / kCellGranularity) * kCellGranularity;
   step(2, "[H PIXELS RND]", w);
   const float lines =
       interlaced ? std::floor(static_cast<float>(height) / 2.0f) : static_cast<float>(height);
   step(3, "[V LINES RND]", lines);
   const float vsync = vsyncWidth(w, static_cast<float>(height));
   step(4, "[V SYNC RND]", vsync);
   const float topMargin = margins ? std::floor(lines * kMarginPercent / 100.0f) : 0.0f;
   step(5, "[TOP MARGIN (LINES)]", topMargin);
   const float sideMargin =
       margins ? std::floor(w * kMarginPercent / 100.0f / kCellGranularity) * kCellGranularity
               : 0.0f;
   step(6, "[LEFT MARGIN (PIXELS)]", sideMargin);
   const float active = w + 2.0f * sideMargin;
   step(7, "[TOTAL ACTIVE PIXELS]", active);
   const float interlace = interlaced ? 0.5f : 0.0f;
   step(8, "[INTERLACE]", interlace);

   float period = 0.0f; // line period estimate, microseconds
   float total = 0.0f;  // total lines
   float blank = 0.0f;  // blanking pixels
   float hsync = 0.0f;  // line sync pixels
   float clock = 0.0f;  // MHz
   if (!reduced) {
      period = ((1.0 / fieldRate) - kMinVsyncBackPorchUs / 1000000.0f) /
               (lines + 2.0f * topMargin + kMinVPorchLines + interlace) * 1000000.0f;
      step(9, "[H PERIOD EST]", period);
      float vsyncBackPorch = std::floor(kMinVsyncBackPorchUs / period) + 1.0f;
      if (vsyncBackPorch < vsync + kMinVPorchLines) {
         vsyncBackPorch = vsync + kMinVPorchLines;
      }
      step(10, "[V SYNC+BP]", vsyncBackPorch);
      total = lines + 2.0f * topMargin + vsyncBackPorch + kMinVPorchLines + interlace;
      step(11, "[TOTAL V LINES]", total);
      float duty = kBlankingC - kBlankingM * period / 1000.0f;
      if (duty < kMinDutyCycle) {
         duty = kMinDutyCycle;
      }
      step(12, "[IDEAL DUTY CYCLE]", duty);
      blank = std::floor(active * duty / (100.0f - duty) / (2.0f * kCellGranularity)) *
              (2.0f * kCellGranularity);
      step(13, "[H BLANK (PIXELS)]", blank);
      clock = (active + blank) / period;
      step(14, "[PIXEL FREQ]", clock);
      hsync = std::floor((active + blank) * kHSyncPercent / 100.0f / kCellGranularity) *
              kCellGranularity;
   } else {
      period = (1000000.0f / fieldRate - kReducedMinVBlankUs) / (lines + 2.0f * topMargin);
      step(9, "[H PERIOD EST]", period);
      float vblank = std::floor(kReducedMinVBlankUs / period) + 1.0f;
      if (vblank < vsync + kMinVPorchLines + kMinVBackPorchLines) {
         vblank = vsync + kMinVPorchLines + kMinVBackPorchLines;
      }
      step(10, "[VBI LINES]", vblank);
      total = interlace + 2.0f * topMargin + lines + vblank;
      step(11, "[TOTAL V LINES]", total);
      blank = kReducedHBlank;
      step(12, "[H BLANK (PIXELS)]", blank);
      hsync = kReducedHSync;
      clock = fieldRate * total * (active + blank) / 1000000.0f;
      step(14, "[PIXEL FREQ]", clock);
   }
   const float htotal = active + blank;
   step(15, "[TOTAL PIXELS]", htotal);
   const float actualClock = std::floor(clock / kClockStepMHz) * kClockStepMHz;
   step(16, "[ACT PIXEL FREQ]", actualClock);
   const float hfreq = actualClock * 1000.0f / htotal;
   step(17, "[ACT H FREQ]", hfreq);
   const float actualFieldRate = 1000.0f * hfreq / total;
   step(18, "[ACT FIELD RATE]", actualFieldRate);
   const float backPorch = std::floor(blank / 2.0f);
   const float frontPorch = blank - backPorch - hsync;
   step(19, "[H SYNC (PIXELS)]", hsync);
   step(20, "[H FRONT PORCH]", frontPorch);

   auto *t = new CVTTimings{};
   t->hdisplay = static_cast<int32_t>(w);
   t->hsyncStart = static_cast<int32_t>(w + frontPorch);
   t->hsyncEnd = static_cast<int32_t>(w + frontPorch + hsync);
   t->htotal = static_cast<int32_t>(htotal);
   t->vdisplay = height;
   t->vsyncStart = height + static_cast<int32_t>(kMinVPorchLines);
   t->vsyncEnd = t->vsyncStart + static_cast<int32_t>(vsync);
   t->vtotal = static_cast<int32_t>(total - lines + height);
   t->pixelClock = actualClock;
   t->hfreq = hfreq;
   t->requestedRate = rate;
   t->fieldRate = actualFieldRate;
   t->reduced = reduced ? 1 : 0.0f;
   t->interlaced = interlaced ? 1 : 0.0f;
   return t;
}

void cvtGetTimings(int32_t width, int32_t height, int32_t *hsyncStart, int32_t *hsyncEnd,
                   int32_t *htotal, int32_t *vsyncStart, float rate, int32_t *vsyncEnd,
                   int32_t *vtotal, uint64_t *pixelClockHz)
{
   CVTTimings *t = vert_refresh(width, height, false, false, false, rate);
   if (t->pixelClock < kMinNormalClockMHz) {
      delete t;
      t = vert_refresh(width, height, false, true, false, kReducedRate);
   }
   *hsyncStart = t->hsyncStart;
   *hsyncEnd = t->hsyncEnd;
   *htotal = t->htotal;
   *vsyncStart = t->vsyncStart;
   *vsyncEnd = t->vsyncEnd;
   *vtotal = t->vtotal;
   *pixelClockHz = static_cast<uint64_t>(static_cast<double>(t->pixelClock) * 1000000.0);
   delete t;
}
