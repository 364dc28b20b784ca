// Screen layouts on Xorg with the vlkmem driver, alternating between two 4-output layouts (a 2x2
// grid of 1920x1080 and a row of 1280x1024), each beside its peer on the same server:
//   _Ours      the resolution back end setting the layout through RandR 1.2 (autofit modes
//              created and destroyed, root resized, primary set) with the server grabbed;
//              stall_p50_ms and stall_max_ms: the round trips of another client that took over
//              1 ms meanwhile (the time it was held off by the grab);
//   _Xrandr    the xrandr program applying the same layout with the driver's own modes
//              (goal: _Ours no slower);
//   _Reported  SetTopology on the running back end until GetTopology reports the layout; the
//              request is taken at the thread's one-second tick, so this is about a second.

#include "serverOSHarness.h"
#include "xServer.h"

#include "vncServerLinuxInt.h"
#include "vncServerLinuxResolution.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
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

/*
 * Another client making round trips all the time: the longest one is how long the server was
 * held by a grab (or was busy) while it ran.
 */
class Watcher {
 public:
   explicit Watcher(const std::string &display)
   {
      dpy_ = XOpenDisplay(display.c_str());
      thread_ = std::thread([this] {
         auto last = std::chrono::steady_clock::now();
         while (!stop_) {
            XNoOp(dpy_);
            XSync(dpy_, False);
            const auto now = std::chrono::steady_clock::now();
            gaps_.push_back(std::chrono::duration<double>(now - last).count());
            last = now;
         }
      });
   }
   ~Watcher() { stop(); }

   // Stops it and reports the median and longest of the round trips slower than 1 ms.
   void report(benchmark::State &state)
   {
      stop();
      std::vector<double> stalls;
      for (double g : gaps_) {
         if (g > 1e-3) {
            stalls.push_back(g * 1e3);
         }
      }
      std::sort(stalls.begin(), stalls.end());
      state.counters["stall_p50_ms"] = stalls.empty() ? 0 : stalls[stalls.size() / 2];
      state.counters["stall_max_ms"] = stalls.empty() ? 0 : stalls.back();
   }
   Watcher(const Watcher &) = delete;
   Watcher &operator=(const Watcher &) = delete;

 private:
   void stop()
   {
      if (thread_.joinable()) {
         stop_ = true;
         thread_.join();
         XCloseDisplay(dpy_);
      }
   }

   Display *dpy_;
   std::atomic<bool> stop_{false};
   std::vector<double> gaps_; // written by the thread only, read after it ended
   std::thread thread_;
};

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
   Watcher watcher(x.display());
   for (auto _ : state) {
      const Layout &l = layout(which);
      if (!ResolutionSetTopology(static_cast<uint32_t>(l.screens.size()), l.screens.data(), 0)) {
         state.SkipWithError("layout refused");
         break;
      }
      which ^= 1;
      // Rest between changes, as xrandr's start-up gives the server, so that a stall is one
      // change's grab and not several back to back.
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      state.ResumeTiming();
   }
   watcher.report(state);
   ResolutionBackendCleanup();
}

void BM_FourOutputLayout_Xrandr(benchmark::State &state)
{
   xtest::XServer &x = server();
   int which = 0;
   Watcher watcher(x.display());
   for (auto _ : state) {
      const std::string command = "DISPLAY=" + x.display() + " xrandr " + layout(which).xrandrArgs;
      if (system(command.c_str()) != 0) {
         state.SkipWithError("xrandr failed");
         break;
      }
      which ^= 1;
   }
   watcher.report(state);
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

BENCHMARK(BM_FourOutputLayout_Ours)->Unit(benchmark::kMillisecond)->Iterations(500);
BENCHMARK(BM_FourOutputLayout_Xrandr)->Unit(benchmark::kMillisecond)->Iterations(500);
BENCHMARK(BM_FourOutputLayout_Reported)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace
