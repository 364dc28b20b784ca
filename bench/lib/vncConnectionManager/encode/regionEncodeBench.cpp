// The still-image side of the region encoders: the blit search on a 1920 x 1080 page of text
// scrolled by 48 pixels a frame (goal: a few milliseconds a frame; the counter goalRatio is the
// time against 3 ms, below 1 meets it) and on a frame of noise where nothing moved (the cost of
// a fruitless search).

#include "frameTestSupport.h"
#include "vncBitmask.h"
#include "vncBlitDetect.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;
constexpr double kBlitGoalMs = 3.0;

struct MaskDeleter {
   void operator()(VNCBitmask *m) const { VNCBitmask_Destroy(m); }
};
using Mask = std::unique_ptr<VNCBitmask, MaskDeleter>;

// Frames scrolled (or replaced by noise) in turn, with the changed blocks of each step.
struct BlitWorkload {
   TestFrame frames[2];
   Mask dirty[2];
   explicit BlitWorkload(bool scroll)
   {
      frames[0] = TestFrame(kW, kH);
      frames[1] = TestFrame(kW, kH);
      fillText(frames[0], 0, 0, kW, kH, 1);
      if (scroll) {
         fillText(frames[1], 0, 0, kW, kH, 2);
         moveArea(frames[1], frames[0], 0, 0, kW, kH, 0, -48);
      } else {
         fillNoise(frames[1], 0, 0, kW, kH, 2);
      }
      dirty[0].reset(diffMask(frames[1], frames[0]));
      dirty[1].reset(diffMask(frames[0], frames[1]));
   }
};

void BM_BlitSearch1080p(benchmark::State &state)
{
   BlitWorkload w(state.range(0) != 0);
   VNCBlitDetect *d = VNCBlitDetect_Create(kW, kH, 0, 0, 0);
   VNCBlitDetectResult *r = nullptr;
   VNCBlitDetect_Search(d, w.frames[0].data(), w.frames[0].stride(), &r, false);
   uint32_t i = 1;
   int64_t found = 0;
   for (auto _ : state) {
      VNCBlitDetect_SetDirty(d, w.dirty[i].get());
      VNCBlitDetect_Search(d, w.frames[i].data(), w.frames[i].stride(), &r, false);
      found += r != nullptr;
      i ^= 1;
   }
   VNCBlitDetect_Destroy(d);
   state.counters["found"] = benchmark::Counter((double)found / (double)state.iterations());
   state.counters["msPerFrame"] =
       benchmark::Counter((double)state.iterations() * 1e-3,
                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
   state.counters["goalRatio"] =
       benchmark::Counter((double)state.iterations() * 1e-3 * kBlitGoalMs,
                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BlitSearch1080p)->ArgName("scroll")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
