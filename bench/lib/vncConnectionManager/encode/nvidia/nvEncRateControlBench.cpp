// The NVIDIA encoder's per-picture work on the CPU: custom rate control of a 3840 x 2160 HEVC
// screen (32,400 macroblocks) whose every block went through both boost passes, beside a memset
// of its two delta maps as the floor (goal: under 1 ms per picture); and the hand-off of a locked
// 256 KiB picture into the update buffer beside one memcpy of it (goal: 1.1x). The "vsPeer"
// counter is ours / peer.

#include "nvEncPicture.h"
#include "nvEncRateControl.h"
#include "vncError.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;

template <typename Op> double nsPerOp(Op op, int iterations)
{
   const auto start = std::chrono::steady_clock::now();
   for (int i = 0; i < iterations; i++) {
      op();
   }
   const std::chrono::duration<double, std::nano> elapsed =
       std::chrono::steady_clock::now() - start;
   return elapsed.count() / iterations;
}

void BM_RateControlBothPassesVsMemset(benchmark::State &state)
{
   NvEncRcSettings s = {};
   s.hevc = true;
   s.qpMin = 10;
   s.qpMax = 40;
   s.firstQp = 30;
   s.qpStep = -6;
   s.mbCost = 20;
   s.boostDelayMs = 10;
   s.idleMinQp = 30;
   double now = 1000.0;
   NvEncRateControl rc(s, kWidth, kHeight, now);
   VNCBitmask *all = VNCBitmask_Create(kWidth, kHeight, 16);
   VNCBitmask_Set(all);
   nvenc::RcParams pending = {};
   rc.notePicture(nullptr, now);
   rc.decide({1000000000, now, true}, pending);
   rc.pictureSent(40);
   int32_t boosted = 0;
   // One still picture after the whole screen changed: every macroblock is aged, lowered to
   // mid quality and refreshed.
   auto still = [&] {
      rc.notePicture(nullptr, now);
      rc.decide({1000000000, now, true}, pending);
      boosted = rc.midQualityMBs() + rc.refreshMBs();
      rc.pictureSent(24);
   };
   auto changed = [&] {
      now += 0.04;
      rc.addDirty(all);
      rc.notePicture(nullptr, now);
      rc.decide({1000000000, now, true}, pending);
      rc.pictureSent(40);
      rc.clearDirty();
      now += 3.0;
   };
   for (auto _ : state) {
      state.PauseTiming();
      changed();
      state.ResumeTiming();
      still();
   }
   if (boosted != 2 * rc.macroblocks()) {
      state.SkipWithError("the passes did not cover the screen");
   }
   std::vector<int8_t> mb(static_cast<size_t>(rc.macroblocks()));
   std::vector<int8_t> blocks(rc.deltaMapSize());
   double ours = 0;
   for (int i = 0; i < 20; i++) {
      changed();
      ours += nsPerOp(still, 1);
   }
   ours /= 20;
   const double floor = nsPerOp(
       [&] {
          memset(mb.data(), 0, mb.size());
          memset(blocks.data(), 0, blocks.size());
          benchmark::DoNotOptimize(mb.data());
          benchmark::DoNotOptimize(blocks.data());
       },
       2000);
   state.counters["msPerPicture"] = ours / 1e6;
   state.counters["vsPeer"] = ours / floor;
   VNCBitmask_Destroy(all);
}
BENCHMARK(BM_RateControlBothPassesVsMemset)->Unit(benchmark::kMicrosecond);

void BM_PictureHandOffVsMemcpy(benchmark::State &state)
{
   constexpr uint32_t kPicture = 256 * 1024;
   std::vector<uint8_t> locked(kPicture, 0x5a);
   VNCEncodeBuf buf = {};
   buf.limit = 4u << 20;
   buf.capacity = 1u << 20;
   buf.data = static_cast<uint8_t *>(malloc(buf.capacity));
   const NvEncPictureTarget target = {
       1, {0, 0, 1920, 1080}, 0x4b4c5614, 0, 0, false, 0, NvEncMaxPictureBytes(1920, 1080)};
   const NvEncLockedPicture picture = {locked.data(), kPicture, 20, 1000};
   auto ours = [&] {
      buf.used = 0;
      buf.rectCount = 0;
      if (NvEncTakePicture(picture, target, &buf) != VNC_SUCCESS) {
         abort();
      }
      benchmark::DoNotOptimize(buf.data);
   };
   // The same bytes into the same place of the update buffer.
   auto peer = [&] {
      memcpy(buf.data + 20, locked.data(), kPicture);
      benchmark::DoNotOptimize(buf.data);
   };
   for (auto _ : state) {
      ours();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPicture);
   state.counters["vsPeer"] = nsPerOp(ours, 20000) / nsPerOp(peer, 20000);
   free(buf.data);
}
BENCHMARK(BM_PictureHandOffVsMemcpy);

} // namespace
