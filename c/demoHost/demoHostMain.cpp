// demoHost: serves this process's X display (DISPLAY), or a replay, to one Flarn client at a
// time.
//
//   demoHost [--route NAME] [--once] [--seconds N] [--plain] [--max-fps N] [--rfb]
//            [--recording [--h264-library PATH]] [--continuity] [--config-root DIR] [--log FILE]
//            [--replay PATH]... [--replay-fps N] [--replay-lockstep] [--replay-repeat]
//            [--replay-screen WxH]...
//
// --replay serves the replay at PATH (a directory of frame PNGs or with a "metadata.txt", a
// metadata file, PNG files, a packaged replay, or "noise") instead of the X display, played at
// its timestamps (--replay-fps: at N frames a second; --replay-lockstep: each frame once every
// encoder took the one before), repeated without end with --replay-repeat, on the given screens
// (side by side; default one of 1280x720, which is what noise plays on).
// Prints "url: wss://..." (with the ticket), "thumbprint-sha256: ...", "tolm-port: N" (the UDP
// port a viewer's Tolm connection reaches, 0 when none) and then one line per client that comes
// or goes. Stops at SIGINT or SIGTERM, after the first client left (--once),
// after N seconds (--seconds), or when the X display goes away. --plain: the loopback listener
// without TLS ("ws://..."), for a front proxy that terminates TLS and relays to it. --recording:
// software H.264 for the clients that take it and a ticket for one recording connection, printed
// as "recording-url: ..." after the others; --h264-library: where the H.264 encoder's library is
// (else it is looked up by its name). --continuity offers network continuity: a client whose
// network fails keeps its session, which waits for it to come back with its cookie (until the
// cookie expires, 60 s), while its display connection goes and is made anew on its return; a
// client's own close (the Klc close sequence) ends its session at once. --rfb also serves plain
// RFB viewers (no password, on loopback; a stock VNC client's road), on the port printed as
// "rfb-port: N" after the others.

#include "demoCertificate.h"
#include "demoProgram.h"
#include "demoServer.h"
#include "replayConfig.h"

#include "sslState.h"
#include "vncConnectionManager.h"
#include "vncEncodeRegionVideoInt.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The playback-mode flags of a replay.
constexpr uint32_t kReplayModes = vncr::kReplayFixedFramerate | vncr::kReplayLockstep |
                                  vncr::kReplayTimestamps | vncr::kReplayStepByKey;

constexpr const char kUsage[] =
    "usage: demoHost [OPTION]...\n"
    "  --route NAME           the route in the URL (1 to 64 letters, digits, - or _)\n"
    "  --once                 stop after the first client left\n"
    "  --seconds N            stop after N seconds\n"
    "  --plain                a loopback listener without TLS (ws://), for a front proxy\n"
    "  --max-fps N            at most N frames a second (1 to 240)\n"
    "  --recording            software H.264 and a ticket for one recording connection\n"
    "  --h264-library PATH    with --recording: the H.264 encoder's library\n"
    "  --continuity           offer network continuity\n"
    "  --rfb                  also serve plain RFB viewers on loopback, no password\n"
    "  --config-root DIR      read the settings files under DIR\n"
    "  --log FILE             log into FILE (default: errors on standard error)\n"
    "  --replay PATH          serve the replay at PATH instead of the X display (repeatable)\n"
    "  --replay-fps N         play the replay at N frames a second\n"
    "  --replay-lockstep      each frame once every encoder took the one before\n"
    "  --replay-repeat        repeat the replay without end\n"
    "  --replay-screen WxH    a screen of the replay (repeatable; default 1280x720)\n"
    "  --help                 print this text and exit\n";

int usage()
{
   return demo::Usage(kUsage, false);
}

bool validRoute(const std::string &route)
{
   if (route.empty() || route.size() > 64) {
      return false;
   }
   for (char c : route) {
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) {
         return false;
      }
   }
   return true;
}

} // namespace

int main(int argc, char **argv)
{
   demo::ServerOptions serverOptions;
   demo::ProgramOptions programOptions;
   bool once = false;
   bool recording = false;
   std::string h264Library;
   long seconds = 0;
   for (int i = 1; i < argc; i++) {
      std::string value;
      if (demo::OptionValue(argc, argv, &i, "--route", &serverOptions.route) ||
          demo::OptionValue(argc, argv, &i, "--config-root", &programOptions.configRoot) ||
          demo::OptionValue(argc, argv, &i, "--log", &programOptions.logFile)) {
      } else if (demo::OptionValue(argc, argv, &i, "--seconds", &value)) {
         char *end = nullptr;
         seconds = strtol(value.c_str(), &end, 10);
         if (*end != '\0' || seconds <= 0 || seconds > 86400 * 365) {
            return usage();
         }
      } else if (demo::OptionValue(argc, argv, &i, "--max-fps", &value)) {
         char *end = nullptr;
         const long fps = strtol(value.c_str(), &end, 10);
         if (*end != '\0' || fps < 1 || fps > 240) {
            return usage();
         }
         serverOptions.maxFps = static_cast<uint32_t>(fps);
      } else if (demo::OptionValue(argc, argv, &i, "--replay", &value)) {
         serverOptions.replay.paths.push_back(value);
      } else if (demo::OptionValue(argc, argv, &i, "--replay-fps", &value)) {
         char *end = nullptr;
         const long fps = strtol(value.c_str(), &end, 10);
         if (*end != '\0' || fps < 1 || fps > 1000) {
            return usage();
         }
         serverOptions.replay.framerate = static_cast<double>(fps);
         serverOptions.replay.flags =
             (serverOptions.replay.flags & ~kReplayModes) | vncr::kReplayFixedFramerate;
      } else if (strcmp(argv[i], "--replay-lockstep") == 0) {
         serverOptions.replay.flags =
             (serverOptions.replay.flags & ~kReplayModes) | vncr::kReplayLockstep;
      } else if (strcmp(argv[i], "--replay-repeat") == 0) {
         serverOptions.replay.flags |= vncr::kReplayRepeat;
      } else if (demo::OptionValue(argc, argv, &i, "--replay-screen", &value)) {
         unsigned w = 0;
         unsigned h = 0;
         char extra = 0;
         if (sscanf(value.c_str(), "%ux%u%c", &w, &h, &extra) != 2 || w < 1 || h < 1 || w > 16384 ||
             h > 16384) {
            return usage();
         }
         serverOptions.replay.screenSizes.emplace_back(w, h);
      } else if (strcmp(argv[i], "--plain") == 0) {
         serverOptions.tls = false;
      } else if (demo::OptionValue(argc, argv, &i, "--h264-library", &h264Library)) {
      } else if (strcmp(argv[i], "--continuity") == 0) {
         serverOptions.continuity = true;
      } else if (strcmp(argv[i], "--rfb") == 0) {
         serverOptions.rfb = true;
      } else if (strcmp(argv[i], "--recording") == 0) {
         recording = true;
         serverOptions.video = true;
      } else if (strcmp(argv[i], "--once") == 0) {
         once = true;
      } else if (strcmp(argv[i], "--help") == 0) {
         return demo::Usage(kUsage, true);
      } else {
         return usage();
      }
   }
   if (!validRoute(serverOptions.route)) {
      fprintf(stderr, "demoHost: a route is 1 to 64 letters, digits, '-' or '_'\n");
      return 2;
   }
   const char *display = getenv("DISPLAY");
   if (serverOptions.replay.paths.empty() && (display == nullptr || display[0] == '\0')) {
      fprintf(stderr, "demoHost: DISPLAY names no X display\n");
      return 1;
   }
   std::string error;
   if (!demo::SetUpProgram("demoHost", programOptions, &error)) {
      fprintf(stderr, "demoHost: %s\n", error.c_str());
      return 1;
   }
   SSL_Init();
   int status = 0;
   {
      demo::Certificate cert;
      demo::Server server(serverOptions);
      server.notice = [](const std::string &line) {
         printf("%s\n", line.c_str());
         fflush(stdout);
      };
      if (!cert.Make()) {
         fprintf(stderr, "demoHost: no certificate could be made\n");
         status = 1;
      } else if (!server.Start(cert, &error)) {
         fprintf(stderr, "demoHost: %s\n", error.c_str());
         status = 1;
      } else {
         printf("url: %s\nthumbprint-sha256: %s\ntolm-port: %u\n", server.Url().c_str(),
                cert.Thumbprint256().c_str(), server.UdpPort());
#ifndef DEMO_ON_SHARED_LIBRARY
         if (!h264Library.empty()) {
            // The encoders find the library by this path (the manager is up now).
            VNCEncodeRegionH264SetLibraryFile(h264Library.c_str());
         }
#endif
         if (recording) {
            printf("recording-url: %s\n", server.AddTicket(VNC_CONNECTION_RECORDING).c_str());
         }
         if (serverOptions.rfb) {
            printf("rfb-port: %u\n", server.RfbPort());
         }
         fflush(stdout);
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
         while (!demo::StopRequested() && !(once && server.SessionsEnded() > 0) &&
                !(seconds > 0 && std::chrono::steady_clock::now() >= end)) {
            server.Pump(50000);
            if (server.DisplayFailed()) {
               fprintf(stderr, "demoHost: the X display went away\n");
               status = 1;
               break;
            }
         }
         printf("stopping\n");
         fflush(stdout);
      }
      server.Stop();
   }
   SSL_Exit();
   demo::TearDownProgram();
   return status;
}
