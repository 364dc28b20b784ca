// Screen capture of the X11 back end on Xvfb, each beside its peer on the same server:
//   _Ours      RequestCapture to the end of the capture through the vnc-x11 thread: the damaged
//              area read with MIT-SHM, compared block by block with the previous frame and the
//              double buffer completed (every block damaged but unchanged: the compare's worst
//              case);
//   _BareShm   one XShmGetImage of the same area and a memcpy of it (goal: _Ours within 1.2x);
//   _Ffmpeg    ffmpeg's x11grab of the whole screen, a reference frame time.
// Full frames at 1920x1080 and 3840x2160, and a 64x64 damage at 1920x1080.

#include "serverOSHarness.h"
#include "xServer.h"

#include "vncServerLinuxInt.h"

#include <benchmark/benchmark.h>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kSmallSide = 64;

xtest::XServer &server(int width, int height)
{
   static std::map<std::pair<int, int>, std::unique_ptr<xtest::XServer>> servers;
   auto &slot = servers[{width, height}];
   if (!slot) {
      slot = std::make_unique<xtest::XServer>();
      slot->startXvfb(
          {"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24"});
      xtest::Probe probe(slot->display());
      probe.send("pattern 0 0 " + std::to_string(width) + " " + std::to_string(height) + " 3");
   }
   return *slot;
}

void damage(int x, int y, int w, int h)
{
   VNCServerLinuxLock();
   VNCBitmask_SetXYWH(vncServerLinux.screens[0].damage, x, y, w, h);
   VNCServerLinuxUnlock();
}

void captureOurs(benchmark::State &state, int width, int height, int w, int h)
{
   xtest::XServer &x = server(width, height);
   sostest::Harness harness;
   harness.pollTimeoutUs = 0; // the end of a capture is seen at once, not at a poll time-out
   harness.init(x.display());
   int32_t pipelined = 0;
   harness.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined);
   harness.capture();
   const int left = (width - w) / 2 & ~15;
   const int top = (height - h) / 2 & ~15;
   for (auto _ : state) {
      damage(left, top, w, h);
      if (!harness.capture()) {
         state.SkipWithError("capture did not finish");
         break;
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
   harness.exit();
}

void captureBare(benchmark::State &state, int width, int height, int w, int h)
{
   xtest::XServer &x = server(width, height);
   Display *dpy = XOpenDisplay(x.display().c_str());
   const int screen = DefaultScreen(dpy);
   XShmSegmentInfo shm{};
   const size_t bytes = static_cast<size_t>(w) * h * 4;
   shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
   shm.shmaddr = static_cast<char *>(shmat(shm.shmid, nullptr, 0));
   XShmAttach(dpy, &shm);
   XSync(dpy, False);
   shmctl(shm.shmid, IPC_RMID, nullptr);
   XImage *image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen),
                                   ZPixmap, shm.shmaddr, &shm, w, h);
   std::vector<uint8_t> copy(bytes);
   const int left = (width - w) / 2 & ~15;
   const int top = (height - h) / 2 & ~15;
   for (auto _ : state) {
      XShmGetImage(dpy, RootWindow(dpy, screen), image, left, top, AllPlanes);
      memcpy(copy.data(), image->data, bytes);
      benchmark::DoNotOptimize(copy.data());
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
   image->data = nullptr;
   XDestroyImage(image);
   XShmDetach(dpy, &shm);
   shmdt(shm.shmaddr);
   XCloseDisplay(dpy);
}

void BM_Capture_Ours(benchmark::State &state)
{
   const int w = static_cast<int>(state.range(0));
   const int h = static_cast<int>(state.range(1));
   captureOurs(state, w, h, w, h);
}

void BM_Capture_BareShm(benchmark::State &state)
{
   const int w = static_cast<int>(state.range(0));
   const int h = static_cast<int>(state.range(1));
   captureBare(state, w, h, w, h);
}

void BM_CaptureSmall_Ours(benchmark::State &state)
{
   captureOurs(state, 1920, 1080, kSmallSide, kSmallSide);
}

void BM_CaptureSmall_BareShm(benchmark::State &state)
{
   captureBare(state, 1920, 1080, kSmallSide, kSmallSide);
}

void BM_Capture_Ffmpeg(benchmark::State &state)
{
   const int w = static_cast<int>(state.range(0));
   const int h = static_cast<int>(state.range(1));
   xtest::XServer &x = server(w, h);
   constexpr int kFrames = 60;
   const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -f x11grab "
                               "-framerate 1000 -video_size " +
                               std::to_string(w) + "x" + std::to_string(h) + " -i " + x.display() +
                               " -frames:v " + std::to_string(kFrames) + " -f null - 2>&1";
   for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const std::string out = peerOutput(command);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!out.empty()) {
         state.SkipWithError(out.c_str());
         break;
      }
      state.SetIterationTime(seconds / kFrames);
   }
}

BENCHMARK(BM_Capture_Ours)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture_BareShm)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture_Ffmpeg)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureSmall_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureSmall_BareShm)->Unit(benchmark::kMicrosecond);

} // namespace
