// Input-to-screen latency seen by a client, on Xvfb. The drawer (keyToScreen.h) holds the focus
// and repaints a 16x16 square on every key press. Side by side:
//   _Floor   a bare Xlib client fakes the key with XTest and waits for the XDamage notify;
//   _Client  the project's client decoder sends the key over loopback TCP to the connection
//            manager, whose encoder hands it to the X11 back end (XTest on the vnc-x11 thread);
//            the repaint's damage is captured, encoded, sent and decoded, until the client's
//            framebuffer shows the new colour of the square; typed back to back and with the
//            screen at rest between keys.
// Each reports p50 and p99 in milliseconds; goal: _Client p50 within one frame interval
// (1/maxFPS, 30 frames a second here) plus 5 ms of _Floor p50. _Client also reports the p50 of
// each stage from the key: "inject" (the encoder handing the key to the X11 back end), "damage"
// (the repaint's XDamage notify on a watching connection), "dirty" (the back end's dirty-screen
// notification reaching the manager), "capture" (the manager asking for a capture) and, last,
// the client showing the repaint.

#include "displayHost.h"
#include "keyToScreen.h"
#include "vncDecodeHarness.h"
#include "vncKeyMap.h"
#include "vncTestSupport.h"

#include "preference.h"
#include "vthread.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t kMaxFPS = 30;

/* The X11 back end with its key injections, dirty notifications and capture requests stamped. */
struct StageClock {
   std::mutex lock;
   VNCServerOSNotifyFn notify = nullptr;
   void (*requestCapture)(VNCServerOSCaptureType) = nullptr;
   void (*injectKey)(uint32_t, uint32_t, bool) = nullptr;
   double firstInject = 0;
   double firstDirty = 0;
   double firstCapture = 0;

   static StageClock &get()
   {
      static StageClock clock;
      return clock;
   }
   static void onNotify(void *mask)
   {
      if ((reinterpret_cast<uintptr_t>(mask) & VNC_SERVEROS_SCREENS_DIRTY) != 0) {
         std::lock_guard<std::mutex> hold(get().lock);
         if (get().firstDirty == 0) {
            get().firstDirty = keybench::seconds();
         }
      }
      get().notify(mask);
   }
   static void onRequestCapture(VNCServerOSCaptureType type)
   {
      {
         std::lock_guard<std::mutex> hold(get().lock);
         if (get().firstDirty > 0 && get().firstCapture == 0) {
            get().firstCapture = keybench::seconds();
         }
      }
      get().requestCapture(type);
   }
   static void onInjectKey(uint32_t keyType, uint32_t value, bool down)
   {
      {
         std::lock_guard<std::mutex> hold(get().lock);
         if (get().firstInject == 0) {
            get().firstInject = keybench::seconds();
         }
      }
      get().injectKey(keyType, value, down);
   }
   static void init(const VNCServerOSStaticConfig *staticConfig, const VNCServerOSConfig *config,
                    VNCServerOS *os)
   {
      VNCServerOSStaticConfig traced = *staticConfig;
      get().notify = staticConfig->notifyCb;
      traced.notifyCb = onNotify;
      VNCServerOS_Init(&traced, config, os);
      get().requestCapture = os->RequestCapture;
      os->RequestCapture = onRequestCapture;
      get().injectKey = os->InjectKeyboardEvent;
      os->InjectKeyboardEvent = onInjectKey;
   }
   /* Forgets the stamps: the next dirty notification and the capture request after it count. */
   void reset()
   {
      std::lock_guard<std::mutex> hold(lock);
      firstInject = firstDirty = firstCapture = 0;
   }
   void stages(double *inject, double *dirty, double *capture)
   {
      std::lock_guard<std::mutex> hold(lock);
      *inject = firstInject;
      *dirty = firstDirty;
      *capture = firstCapture;
   }
};

/* A connection that watches the repaint's XDamage notify. */
class DamageWatch {
 public:
   explicit DamageWatch(const std::string &name)
   {
      dpy_ = XOpenDisplay(name.c_str());
      int errorBase = 0;
      XDamageQueryExtension(dpy_, &eventBase_, &errorBase);
      damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportRawRectangles);
      XSync(dpy_, False);
   }
   ~DamageWatch()
   {
      XDamageDestroy(dpy_, damage_);
      XCloseDisplay(dpy_);
   }
   DamageWatch(const DamageWatch &) = delete;
   DamageWatch &operator=(const DamageWatch &) = delete;

   void reset()
   {
      XSync(dpy_, False);
      while (XPending(dpy_) > 0) {
         XEvent e;
         XNextEvent(dpy_, &e);
      }
      seen_ = 0;
   }
   /* When the repaint was first seen (0 = not yet). */
   double poll()
   {
      while (seen_ == 0 && XPending(dpy_) > 0) {
         XEvent e;
         XNextEvent(dpy_, &e);
         const auto *d = reinterpret_cast<const XDamageNotifyEvent *>(&e);
         if (e.type == eventBase_ + XDamageNotify && d->area.x == 16 && d->area.y == 16) {
            seen_ = keybench::seconds();
         }
      }
      return seen_;
   }

 private:
   Display *dpy_;
   int eventBase_ = 0;
   Damage damage_;
   double seen_ = 0;
};

void reportStage(benchmark::State &state, const char *name, std::vector<double> &samples)
{
   if (samples.empty()) {
      return;
   }
   std::sort(samples.begin(), samples.end());
   state.counters[name] = samples[samples.size() / 2] * 1e3;
}

void BM_KeyToScreen_Floor(benchmark::State &state)
{
   keybench::KeyToScreenFloor(state);
}

void BM_KeyToScreen_Client(benchmark::State &state)
{
   static const bool threads = [] {
      VThread_Init("main");
      return true;
   }();
   (void)threads;
   xtest::XServer &x = keybench::server();
   keybench::Drawer drawer(x.display());
   DamageWatch watch(x.display());
   vnctest::Settings settings;
   Preference_SetFromString(("mks.x.displayStringOverride=" + x.display()).c_str(), true);
   VNCKeyMap *keyMap = VNCKeyMap_LoadDefault();
   HostConfig config;
   config.cmgr.keyboardMap = keyMap;
   config.dynamic.maxFPS = kMaxFPS;
   // Loopback: the socket transport's assumed rate would hold whole raw frames for seconds.
   config.dynamic.minBandwidth = 1000000000;
   {
      DisplayHost host(config, 64, 48, 1, StageClock::init);
      const int port = host.listen(true);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      // As a real client does: without it the key-up message waits behind Nagle for the
      // server's delayed acknowledgement (about 40 ms) and the next key-down behind it.
      const int noDelay = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      vnctest::DecoderHarness client;
      client.options.allowVLKKeys = true;
      client.sendFd = fd;
      client.start();
      auto serveUntil = [&](const std::function<bool()> &done, int maxMs) {
         return host.pumpUntil(
             [&] {
                uint8_t buf[65536];
                ssize_t n;
                while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                   client.feed(std::vector<uint8_t>(buf, buf + n));
                }
                return done();
             },
             maxMs);
      };
      auto square = [&] { return client.pixel(20, 20) & 0xffffff; };
      if (!serveUntil([&] { return client.framebuffer != nullptr && !client.rects.empty(); },
                      30000)) {
         state.SkipWithError("no first frame");
      }
      // One key first, so that the capture pipeline and the first region encoding are set up.
      const uint32_t first = square();
      VNCDecode_SendKeyEvent(client.dec, 0x1E, 1);
      VNCDecode_SendKeyEvent(client.dec, 0x1E, 0);
      serveUntil([&] { return square() != first; }, 5000);
      std::vector<double> samples;
      std::vector<double> injectAt;
      std::vector<double> damageAt;
      std::vector<double> dirtyAt;
      std::vector<double> captureAt;
      const int pauseMs = static_cast<int>(state.range(0));
      for (auto _ : state) {
         if (pauseMs > 0) {
            serveUntil([] { return false; }, pauseMs);
         }
         const uint32_t before = square();
         watch.reset();
         StageClock::get().reset();
         const double start = keybench::seconds();
         VNCDecode_SendKeyEvent(client.dec, 0x1E, 1);
         VNCDecode_SendKeyEvent(client.dec, 0x1E, 0);
         double damage = 0;
         double dirty = 0;
         double capture = 0;
         auto seen = [&] {
            if (damage == 0) {
               damage = watch.poll();
            }
            return square() != before;
         };
         if (!serveUntil(seen, 2000)) {
            state.SkipWithError("the client never saw the repaint");
            break;
         }
         const double t = keybench::seconds() - start;
         samples.push_back(t);
         double inject = 0;
         StageClock::get().stages(&inject, &dirty, &capture);
         if (inject > 0 && damage > 0 && dirty > 0 && capture > 0) {
            injectAt.push_back(inject - start);
            damageAt.push_back(damage - start);
            dirtyAt.push_back(dirty - start);
            captureAt.push_back(capture - start);
         }
         state.SetIterationTime(t);
      }
      keybench::report(state, samples);
      reportStage(state, "inject_ms", injectAt);
      reportStage(state, "damage_ms", damageAt);
      reportStage(state, "dirty_ms", dirtyAt);
      reportStage(state, "capture_ms", captureAt);
      close(fd);
   }
   VNCKeyMap_Free(keyMap);
}

BENCHMARK(BM_KeyToScreen_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
// Argument: the pause before each key (ms): 0 types at full speed, 70 rests two frame intervals.
BENCHMARK(BM_KeyToScreen_Client)
    ->Arg(0)
    ->Arg(70)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

} // namespace
