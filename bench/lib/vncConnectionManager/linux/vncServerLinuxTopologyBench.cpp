// Screen layouts on Xorg with the vlkmem driver, alternating between two 4-output layouts (a 2x2
// grid of 1920x1080 and a row of 1280x1024), each beside its peer on the same server:
//   _Ours      the resolution back end setting the layout through RandR 1.2 (autofit modes
//              created and destroyed, root resized, primary set); the server is grabbed for all
//              of it, so this is also the time the server stays grabbed;
//   _Xrandr    the xrandr program applying the same layout with the driver's own modes
//              (goal: _Ours no slower);
//   _Reported  SetTopology on the running back end until GetTopology reports the layout; the
//              request is taken at the thread's one-second tick, so this is about a second.

#include "serverOSHarness.h"
#include "xServer.h"

#include "vncServerLinuxInt.h"
#include "vncServerLinuxResolution.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Layout {
   std::vector<VNCServerOSScreen> screens;
   std::string xrandrArgs;
};

VNCServerOSScreen screen(int32_t x, int32_t y, int32_t w, int32_t h)
{
   VNCServerOSScreen s{};
   s.left = x;
   s.top = y;
   s.right = x + w;
   s.bottom = y + h;
   return s;
}

const Layout &layout(int which)
{
   static const Layout layouts[2] = {
       {{screen(0, 0, 1920, 1080), screen(1920, 0, 1920, 1080), screen(0, 1080, 1920, 1080),
         screen(1920, 1080, 1920, 1080)},
        "--output Virtual1 --mode 1920x1080 --pos 0x0 --primary --output Virtual2 --mode "
        "1920x1080 --pos 1920x0 --output Virtual3 --mode 1920x1080 --pos 0x1080 --output Virtual4 "
        "--mode 1920x1080 --pos 1920x1080"},
       {{screen(0, 0, 1280, 1024), screen(1280, 0, 1280, 1024), screen(2560, 0, 1280, 1024),
         screen(3840, 0, 1280, 1024)},
        "--output Virtual1 --mode 1280x1024 --pos 0x0 --primary --output Virtual2 --mode "
        "1280x1024 --pos 1280x0 --output Virtual3 --mode 1280x1024 --pos 2560x0 --output Virtual4 "
        "--mode 1280x1024 --pos 3840x0"},
   };
   return layouts[which];
}

xtest::XServer &server()
{
   static std::unique_ptr<xtest::XServer> x;
   if (!x) {
      x = std::make_unique<xtest::XServer>();
      x->startXorg({}, {"1920x1080"});
   }
   return *x;
}

void BM_FourOutputLayout_Ours(benchmark::State &state)
{
   xtest::XServer &x = server();
   uint32_t flags = 0;
   if (!ResolutionBackendInit(x.display().c_str(), &flags) ||
       (flags & kVNCServerLinuxTopologySwitch) == 0) {
      state.SkipWithError("no RandR 1.2 outputs");
      return;
   }
   int which = 0;
   for (auto _ : state) {
      const Layout &l = layout(which);
      if (!ResolutionSetTopology(static_cast<uint32_t>(l.screens.size()), l.screens.data(), 0)) {
         state.SkipWithError("layout refused");
         break;
      }
      which ^= 1;
   }
   ResolutionBackendCleanup();
}

void BM_FourOutputLayout_Xrandr(benchmark::State &state)
{
   xtest::XServer &x = server();
   int which = 0;
   for (auto _ : state) {
      const std::string command = "DISPLAY=" + x.display() + " xrandr " + layout(which).xrandrArgs;
      if (system(command.c_str()) != 0) {
         state.SkipWithError("xrandr failed");
         break;
      }
      which ^= 1;
   }
}

void BM_FourOutputLayout_Reported(benchmark::State &state)
{
   xtest::XServer &x = server();
   sostest::Harness h;
   h.init(x.display());
   int which = 0;
   for (auto _ : state) {
      const Layout &l = layout(which);
      h.os.SetTopology(l.screens.data(), static_cast<uint32_t>(l.screens.size()));
      const bool reached = h.waitFor(
          [&] {
             h.os.SyncTopology();
             uint32_t count = VNC_SERVEROS_MAX_SCREENS;
             VNCServerOSScreen got[VNC_SERVEROS_MAX_SCREENS] = {};
             h.os.GetTopology(&count, got, nullptr);
             return VNCServerLinuxTopologyEqual(count, got, static_cast<uint32_t>(l.screens.size()),
                                                l.screens.data());
          },
          10000);
      if (!reached) {
         state.SkipWithError("layout not reported");
         break;
      }
      which ^= 1;
   }
   h.exit();
}

BENCHMARK(BM_FourOutputLayout_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FourOutputLayout_Xrandr)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FourOutputLayout_Reported)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace
