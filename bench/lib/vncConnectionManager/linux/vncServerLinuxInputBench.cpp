// Input-to-screen latency on Xvfb: a client of the bench (the "drawer") holds the focus and
// repaints a 16x16 square on every key press. Side by side:
//   _Floor  a bare Xlib client fakes the key with XTest and waits for the XDamage notify of the
//           repaint on its own connection;
//   _Ours   the key given to the X11 back end's InjectKeyboardEvent (queued, replayed by the
//           vnc-x11 thread through XTest), until the damage reaches the manager's notification
//           callback and the capture of it has finished (what an encoder then encodes), typed
//           back to back and with the screen at rest between keys.
// Each reports its p50 and p99 in milliseconds; goal: _Ours p50 within one frame interval
// (1/maxFPS, 30 frames a second here) plus 5 ms of _Floor p50.

#include "keyToScreen.h"
#include "serverOSHarness.h"

#include "vncServerLinuxInt.h"

namespace {

using keybench::report;
using keybench::seconds;
using keybench::server;

constexpr double kMaxFPS = 30;

void BM_KeyToScreen_Floor(benchmark::State &state)
{
   keybench::KeyToScreenFloor(state);
}

void BM_KeyToScreen_Ours(benchmark::State &state)
{
   xtest::XServer &x = server();
   keybench::Drawer drawer(x.display());
   sostest::Harness h;
   h.pollTimeoutUs = 0;
   h.init(x.display(), kMaxFPS);
   int32_t pipelined = 0;
   h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined);
   h.capture();
   std::vector<double> samples;
   const int pauseMs = static_cast<int>(state.range(0));
   for (auto _ : state) {
      if (pauseMs > 0) {
         h.pump(pauseMs); // the screen quiet for longer than a frame interval
      }
      const size_t from = h.noteCount();
      const double start = seconds();
      h.os.InjectKeyboardEvent(0, 0x1E, true);
      h.os.InjectKeyboardEvent(0, 0x1E, false);
      if (!h.waitNote(0x1, from, 2000) || !h.capture(2000)) {
         state.SkipWithError("no damage seen");
         break;
      }
      const double t = seconds() - start;
      samples.push_back(t);
      state.SetIterationTime(t);
      VNCBitmask *dirty = VNCBitmask_Create(1920, 1080, 16);
      h.mapped(0, dirty, [](const VNCServerOSMappedScreen &) {});
      VNCBitmask_Destroy(dirty);
   }
   report(state, samples);
   h.exit();
}

BENCHMARK(BM_KeyToScreen_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
// Argument: the pause before each key (ms): 0 types at full speed, so every key after the first
// waits for the pacing interval; 70 lets the screen rest two intervals between keys.
BENCHMARK(BM_KeyToScreen_Ours)
    ->Arg(0)
    ->Arg(70)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

} // namespace
