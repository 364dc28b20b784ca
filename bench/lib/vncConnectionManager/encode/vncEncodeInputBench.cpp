// Input-to-screen latency seen by a client, on Xvfb. The drawer (keyToScreen.h) holds the focus
// and repaints a 16x16 square on every key press. Side by side:
//   _Floor   a bare Xlib client fakes the key with XTest and waits for the XDamage notify;
//   _Client  the project's client decoder sends the key over loopback TCP to the connection
//            manager, whose encoder hands it to the X11 back end (XTest on the vnc-x11 thread);
//            the repaint's damage is captured, encoded, sent and decoded, until the client's
//            framebuffer shows the new colour of the square; typed back to back and with the
//            screen at rest between keys.
// Each reports p50 and p99 in milliseconds; goal: _Client p50 within one frame interval
// (1/maxFPS, 30 frames a second here) plus 5 ms of _Floor p50.

#include "displayHost.h"
#include "keyToScreen.h"
#include "vncDecodeHarness.h"
#include "vncKeyMap.h"
#include "vncTestSupport.h"

#include "preference.h"
#include "vthread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t kMaxFPS = 30;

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
   vnctest::Settings settings;
   Preference_SetFromString(("mks.x.displayStringOverride=" + x.display()).c_str(), true);
   VNCKeyMap *keyMap = VNCKeyMap_LoadDefault();
   HostConfig config;
   config.cmgr.keyboardMap = keyMap;
   config.dynamic.maxFPS = kMaxFPS;
   // Loopback: the socket transport's assumed rate would hold whole raw frames for seconds.
   config.dynamic.minBandwidth = 1000000000;
   {
      DisplayHost host(config, 64, 48, 1, VNCServerOS_Init);
      const int port = host.listen(true);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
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
      const int pauseMs = static_cast<int>(state.range(0));
      for (auto _ : state) {
         if (pauseMs > 0) {
            serveUntil([] { return false; }, pauseMs);
         }
         const uint32_t before = square();
         const double start = keybench::seconds();
         VNCDecode_SendKeyEvent(client.dec, 0x1E, 1);
         VNCDecode_SendKeyEvent(client.dec, 0x1E, 0);
         if (!serveUntil([&] { return square() != before; }, 2000)) {
            state.SkipWithError("the client never saw the repaint");
            break;
         }
         const double t = keybench::seconds() - start;
         samples.push_back(t);
         state.SetIterationTime(t);
      }
      keybench::report(state, samples);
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
