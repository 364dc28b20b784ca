// The replay back end: change detection of a 1080p and a 4K frame (the block comparison and the
// union into the accumulated mask, as the event loop runs them) beside memcmp of the same two
// buffers (goal: within 1.5x); a GL texture upload of a 1080p frame on Mesa's llvmpipe (Xvfb)
// beside memcpy of its pixels; frames per second of lockstep playback (capture, map, unmap of
// each 1080p noise frame) beside the reader chain's own rate.

#include "hardwareContextGL.h"
#include "replayHarness.h"
#include "replayReader.h"

#include "vncr/noiseSource.h"
#include "vncr/readers.h"

#include "vncBitmask.h"
#include "vncTestSupport.h"
#include "xvfbServer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> pixels(int w, int h, uint8_t seed)
{
   std::vector<uint8_t> p(size_t(w) * h * 4);
   for (size_t i = 0; i < p.size(); i++) {
      p[i] = static_cast<uint8_t>(i * 131 + seed);
   }
   return p;
}

void BM_ChangeDetection(benchmark::State &state)
{
   const int w = static_cast<int>(state.range(0));
   const int h = static_cast<int>(state.range(1));
   const std::vector<uint8_t> a = pixels(w, h, 0);
   std::vector<uint8_t> b = a;
   b[b.size() / 2] ^= 1; // one block differs
   VNCBitmask *changed = VNCBitmask_Create(w, h, 16);
   VNCBitmask *accumulated = VNCBitmask_Create(w, h, 16);
   for (auto _ : state) {
      VNCBitmask_BlitCompare(changed, b.data(), w * 4, a.data(), w * 4, 0, 0, w, h, 32, false);
      VNCBitmask_Union(accumulated, changed);
   }
   VNCBitmask_Destroy(changed);
   VNCBitmask_Destroy(accumulated);
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

void BM_ChangeDetection_Memcmp(benchmark::State &state)
{
   const int w = static_cast<int>(state.range(0));
   const int h = static_cast<int>(state.range(1));
   const std::vector<uint8_t> a = pixels(w, h, 0);
   std::vector<uint8_t> b = a;
   b[b.size() - 1] ^= 1; // memcmp reads everything, as the comparison does
   for (auto _ : state) {
      benchmark::DoNotOptimize(memcmp(a.data(), b.data(), a.size()));
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

struct GLWorld {
   vnctest::Settings settings;
   XvfbServer xvfb;
   std::shared_ptr<vncr::HardwareContext> context;
   GLWorld()
   {
      Preference_SetFromString(("mks.x.displayStringOverride=" + xvfb.display()).c_str(), true);
      context = vncr::CreateHardwareContextVncServerLinuxGL(vncr::HardwareContextOptions{});
   }
};

std::shared_ptr<vncr::FrameEvent> noiseFrame(int w, int h)
{
   auto reader = vncr::CreateSynchronousReader(vncr::CreateNoiseSource({{0, 0, w, h}}, 1, 1));
   reader->Read();
   return std::static_pointer_cast<vncr::FrameEvent>(reader->Read());
}

void BM_GLUpload1080p(benchmark::State &state)
{
   static GLWorld world;
   if (!world.context) {
      state.SkipWithError("no GL context (Xvfb)");
      return;
   }
   auto frame = noiseFrame(1920, 1080);
   auto uploader = world.context->CreateHardwareUploader(nullptr);
   for (auto _ : state) {
      benchmark::DoNotOptimize(uploader->Upload(*frame));
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * 1920 * 1080 * 4);
}

void BM_GLUpload1080p_Memcpy(benchmark::State &state)
{
   auto frame = noiseFrame(1920, 1080);
   std::vector<uint8_t> out(frame->dirtyScreens[0].size);
   for (auto _ : state) {
      memcpy(out.data(), frame->dirtyScreens[0].pixels.get(), out.size());
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * 1920 * 1080 * 4);
}

void BM_LockstepPlayback1080p(benchmark::State &state)
{
   replaytest::ReplayHarness h;
   h.init(ReplayRecord(vncr::kReplayLockstep).paths({"noise"}).rects({{0, 0, 1920, 1080}}));
   h.os.PrimaryConnectionCreated(nullptr, 0);
   h.waitForNote(VNC_SERVEROS_TOPOLOGY_CHANGED);
   std::vector<VNCServerOSScreen> screens = h.syncTopology();
   int32_t flag = 0;
   h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &flag);
   for (auto _ : state) {
      h.capture(screens);
      h.unmapAll(screens.size());
   }
   state.SetItemsProcessed(int64_t(state.iterations()));
   h.exit();
}

void BM_LockstepPlayback1080p_ReaderRate(benchmark::State &state)
{
   vncr::ReplayReaderOptions options;
   auto reader =
       vncr::CreateReplayReader(options, vncr::CreateNoiseSource({{0, 0, 1920, 1080}}, 0, -1));
   reader->Read();
   for (auto _ : state) {
      benchmark::DoNotOptimize(reader->Read());
   }
   state.SetItemsProcessed(int64_t(state.iterations()));
}

} // namespace

BENCHMARK(BM_ChangeDetection)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeDetection_Memcmp)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GLUpload1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GLUpload1080p_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockstepPlayback1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LockstepPlayback1080p_ReaderRate)->Unit(benchmark::kMillisecond)->UseRealTime();
