// The display server on the X11 back end for stock RFB viewers, with demoHost's encoder settings:
// serves DISPLAY over plain RFB on a loopback TCP port (no password) for stockTight.py.
//
//   bench_stockTightHost DISPLAY SECONDS [QUALITY]
//
// QUALITY (10..100) sets all three JPEG qualities of the adaptive encoder to it, for points of
// its bytes-to-PSNR curve. Prints "port: N" once it listens, then serves until SIGTERM or
// SECONDS seconds.

#include "displayHost.h"

#include "preference.h"
#include "vthread.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kPollWaitUs = 100000;

volatile sig_atomic_t gStop = 0;

void OnSignal(int)
{
   gStop = 1;
}

} // namespace

int main(int argc, char **argv)
{
   if (argc != 3 && argc != 4) {
      fprintf(stderr, "usage: %s DISPLAY SECONDS [QUALITY]\n", argv[0]);
      return 2;
   }
   const long seconds = strtol(argv[2], nullptr, 10);
   const long quality = argc == 4 ? strtol(argv[3], nullptr, 10) : 0;
   if (argc == 4 && (quality < 10 || quality > 100)) {
      fprintf(stderr, "%s: QUALITY is 10..100\n", argv[0]);
      return 2;
   }
   signal(SIGTERM, OnSignal);
   signal(SIGINT, OnSignal);
   VThread_Init("main");
   Preference_DisableUserPreferences();
   Preference_SetFromString((std::string("mks.x.displayStringOverride=") + argv[1]).c_str(), true);
   // demoHost's settings for a viewer without the Flarn codec: the adaptive encoder with fills
   // and boost frames, the loopback link's bandwidth.
   HostConfig config;
   config.dynamic.maxFPS = 30;
   config.dynamic.maxBandwidthKbpsPerMegaPixelSlope = 0;
   config.dynamic.maxBandwidth = 100000000;
   config.dynamic.allowAdaptive = 1;
   config.dynamic.adaptiveSolidFill = 1;
   config.dynamic.boostFrames = 1;
   for (int i = 0; i < 3 && quality != 0; i++) {
      config.dynamic.quality[i] = static_cast<uint8_t>(quality); // minimum, middle, maximum
   }
   DisplayHost host(config, 64, 48, 1, VNCServerOS_Init);
   const int port = host.listen(true);
   if (port <= 0) {
      return 1;
   }
   printf("port: %d\n", port);
   fflush(stdout);
   // One poll wait per tenth of a second at most, as the display-server host waits: the poll
   // loop wakes for every descriptor, timer and callback queued from another thread.
   const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   while (!gStop && std::chrono::steady_clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, kPollWaitUs);
   }
   return 0;
}
