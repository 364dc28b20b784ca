// demoView: connects to a demo host, waits for the whole desktop, and then writes or checks it.
//
//   demoView --url wss://... --thumbprint SHA256 [--png FILE] [--lossless] [--udp [--udp-port N]]
//            [--without-codec] [--timeout-s N]
//   demoView --url ws://... [--png FILE] ... (a plain listener: no thumbprint)
//            [--settle-ms N] [--reference-command CMD [--diff-map FILE]] [--rects-s N]
//            [--watch-s N] [--stats-s N] [--reconnect] [--config-root DIR] [--log FILE]
//
// With --udp the session's data travels over the Tolm connection the host announces (a host that
// announces none is a failure; --udp-port: to that port of the URL's host, a relay's, instead of
// the one the host announces), else over the WebSocket; "connected: ..." names the road. Once
// every block of the desktop has been painted and no update came for --settle-ms (500),
// it prints "picture: WxH" and "codec frames: N" (the Flarn codec frames decoded so far) and
// writes the PNG (with --screens, once the layout has N screens). With --reference-command it
// runs CMD (a shell command writing the display's pixels as raw RGBA bytes, 4 a pixel, rows top
// to bottom, e.g. "xwd -root | convert xwd:- rgba:-") and compares: "match: exact" or "match:
// PSNR ..." at 40 dB or more, else "mismatch: ..." and the block map at --diff-map; a mismatch
// is retried twice after another settle; output of another size is a failure that names both
// sizes. With --rects-s it then prints "watching" and one "rect X Y W H" line per update
// rectangle for N seconds. With --watch-s it rewrites the PNG each second for N seconds (0:
// until SIGINT); a session that ends meanwhile is a failure. --stats-s
// measures instead: once every block was painted (the desktop may go on changing) it prints
// "measuring", counts for N seconds and prints "stats: U updates/s, B bytes/s, R rects/update, C
// codec frames/s". --without-codec leaves the Flarn codec out of the offer. The viewer always
// offers network continuity and the Klc close sequence, so that a host that ends the session in
// order is told apart from a lost network; the line of a failure names the end in words.
// --reconnect: once the picture is checked, the viewer waits (within --timeout-s) for its
// connection to drop and for the session to come back (the client reconnects by itself with the
// session's cookie), prints "came back: ..." and writes and checks the picture of the returned
// session the same way. Exits 0 when all went well, 1 on a failure or mismatch, 2 on bad arguments;
// --help prints the usage text.

#include "demoImage.h"
#include "demoProgram.h"
#include "demoViewer.h"

#include "sslState.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMinPsnrDb = 40.0;
constexpr int kCompareAttempts = 3;

constexpr const char kUsage[] =
    "usage: demoView --url URL [--thumbprint SHA256] [OPTION]...\n"
    "  --url URL                 wss://HOST:PORT/... with the ticket, or ws://... (plain)\n"
    "  --thumbprint SHA256       the server certificate's SHA-256 thumbprint (wss only)\n"
    "  --png FILE                write the decoded desktop to FILE\n"
    "  --lossless                ask for lossless rectangles\n"
    "  --udp                     carry the session's data over the Tolm connection the host\n"
    "                            announces\n"
    "  --udp-port N              with --udp: Tolm to port N of the URL's host (a relay's)\n"
    "  --without-codec           leave the Flarn codec out of the offer\n"
    "  --timeout-s N             give up after N seconds (1 to 3600, default 60)\n"
    "  --settle-ms N             a desktop is quiet after N ms without updates (default 500)\n"
    "  --reference-command CMD   compare with the output of the shell command CMD: the\n"
    "                            display's pixels as raw RGBA bytes, 4 a pixel, rows top to\n"
    "                            bottom, width x height x 4 bytes in all, e.g.\n"
    "                            'xwd -root -silent | convert xwd:- rgba:-'\n"
    "  --diff-map FILE           on a mismatch, write the map of differing blocks to FILE\n"
    "  --screens N               wait for a layout of N screens (1 to 16)\n"
    "  --rects-s N               then print the update rectangles for N seconds\n"
    "  --watch-s N               then rewrite the PNG each second for N seconds (0: until\n"
    "                            SIGINT); needs --png\n"
    "  --stats-s N               measure update rates for N seconds instead of checking\n"
    "  --reconnect               come back into the session after a network failure and check\n"
    "                            the picture of the returned session\n"
    "  --config-root DIR         read the settings files under DIR\n"
    "  --log FILE                log into FILE (default: errors on standard error)\n"
    "  --help                    print this text and exit\n";

int usage()
{
   return demo::Usage(kUsage, false);
}

bool number(const std::string &text, long low, long high, long *out)
{
   char *end = nullptr;
   long v = strtol(text.c_str(), &end, 10);
   if (text.empty() || *end != '\0' || v < low || v > high) {
      return false;
   }
   *out = v;
   return true;
}

// The standard output of a shell command, at most limit bytes (one more tells it was longer, and
// the command's end at the closed pipe is no failure then).
bool commandOutput(const std::string &command, size_t limit, std::vector<uint8_t> *out)
{
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return false;
   }
   out->clear();
   uint8_t buf[65536];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0 && out->size() <= limit) {
      out->insert(out->end(), buf, buf + std::min(n, limit + 1 - out->size()));
   }
   const bool longer = out->size() > limit;
   return pclose(p) == 0 || longer;
}

// Why a reference of the wrong size compares with nothing: what it wrote and what it must write.
std::string referenceSizeFailure(size_t wrote, uint32_t width, uint32_t height)
{
   const size_t bytes = size_t(width) * height * 4;
   return "the reference command wrote " +
          (wrote > bytes ? "more than " + std::to_string(bytes) : std::to_string(wrote)) +
          " bytes; the desktop's pixels as raw RGBA are " + std::to_string(width) + "x" +
          std::to_string(height) + "x4 = " + std::to_string(bytes) + " bytes";
}

struct Run {
   demo::Viewer viewer;
   std::string failure;
   long screens = 0; // the layout to wait for; 0: any

   // Pumps until done() or the deadline; false (with failure set) on a failure or time-out.
   bool pumpUntil(const std::function<bool()> &done, Clock::time_point deadline,
                  const char *waitingFor)
   {
      while (!done()) {
         const std::string failed = viewer.Failure();
         if (!failed.empty()) {
            failure = failed;
            return false;
         }
         if (demo::StopRequested()) {
            failure = "interrupted";
            return false;
         }
         if (Clock::now() >= deadline) {
            failure = std::string("timed out waiting for ") + waitingFor;
            return false;
         }
         viewer.Pump(5000);
      }
      return true;
   }

   bool settle(long settleMs, Clock::time_point deadline)
   {
      return pumpUntil(
          [&] {
             return viewer.FullyPainted() &&
                    (screens == 0 || viewer.Screens().size() == size_t(screens)) &&
                    Clock::now() - viewer.LastUpdate() >= std::chrono::milliseconds(settleMs);
          },
          deadline, "a quiet desktop");
   }

   // Once every block was painted, counts updates, their rectangles and the display channel's
   // bytes for seconds and prints their rates; the desktop need not come to rest.
   bool stats(long seconds, Clock::time_point deadline)
   {
      if (!pumpUntil([&] { return viewer.FullyPainted(); }, deadline, "the whole desktop")) {
         return false;
      }
      const uint64_t updates = viewer.Updates(), rects = viewer.UpdateRects();
      const uint64_t bytes = viewer.DisplayBytes(), frames = viewer.CodecFrames();
      printf("measuring\n");
      fflush(stdout);
      const Clock::time_point start = Clock::now();
      const Clock::time_point end = start + std::chrono::seconds(seconds);
      if (!pumpUntil([&] { return Clock::now() >= end; }, end + std::chrono::seconds(1),
                     "the end of the measurement")) {
         return false;
      }
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      const uint64_t u = viewer.Updates() - updates;
      printf("stats: %.1f updates/s, %.0f bytes/s, %.1f rects/update, %.1f codec frames/s\n",
             double(u) / s, double(viewer.DisplayBytes() - bytes) / s,
             u > 0 ? double(viewer.UpdateRects() - rects) / double(u) : 0.0,
             double(viewer.CodecFrames() - frames) / s);
      fflush(stdout);
      return true;
   }

   demo::Picture picture() const
   {
      demo::Picture p{viewer.Framebuffer(), viewer.Width(), viewer.Height(), {}};
      for (const demo::UpdateRect &s : viewer.Screens()) {
         p.screens.push_back({s.x, s.y, s.width, s.height});
      }
      return p;
   }
};

} // namespace

int main(int argc, char **argv)
{
   demo::ViewerOptions options;
   demo::ProgramOptions programOptions;
   std::string png, referenceCommand, diffMap;
   long timeoutS = 60, settleMs = 500, rectsS = 0, watchS = -1, screens = 0, statsS = 0;
   for (int i = 1; i < argc; i++) {
      std::string v;
      if (demo::OptionValue(argc, argv, &i, "--url", &options.url) ||
          demo::OptionValue(argc, argv, &i, "--thumbprint", &options.thumbprint) ||
          demo::OptionValue(argc, argv, &i, "--png", &png) ||
          demo::OptionValue(argc, argv, &i, "--reference-command", &referenceCommand) ||
          demo::OptionValue(argc, argv, &i, "--diff-map", &diffMap) ||
          demo::OptionValue(argc, argv, &i, "--config-root", &programOptions.configRoot) ||
          demo::OptionValue(argc, argv, &i, "--log", &programOptions.logFile)) {
      } else if (demo::OptionValue(argc, argv, &i, "--timeout-s", &v)) {
         if (!number(v, 1, 3600, &timeoutS)) {
            return usage();
         }
      } else if (demo::OptionValue(argc, argv, &i, "--settle-ms", &v)) {
         if (!number(v, 0, 60000, &settleMs)) {
            return usage();
         }
      } else if (demo::OptionValue(argc, argv, &i, "--screens", &v)) {
         if (!number(v, 1, 16, &screens)) {
            return usage();
         }
      } else if (demo::OptionValue(argc, argv, &i, "--rects-s", &v)) {
         if (!number(v, 1, 3600, &rectsS)) {
            return usage();
         }
      } else if (demo::OptionValue(argc, argv, &i, "--stats-s", &v)) {
         if (!number(v, 1, 3600, &statsS)) {
            return usage();
         }
      } else if (demo::OptionValue(argc, argv, &i, "--watch-s", &v)) {
         if (!number(v, 0, 86400 * 365, &watchS)) {
            return usage();
         }
      } else if (strcmp(argv[i], "--lossless") == 0) {
         options.lossless = true;
      } else if (strcmp(argv[i], "--without-codec") == 0) {
         options.withoutCodec = true;
      } else if (demo::OptionValue(argc, argv, &i, "--udp-port", &v)) {
         long port = 0;
         if (!number(v, 1, 65535, &port)) {
            return usage();
         }
         options.udpPort = static_cast<uint16_t>(port);
      } else if (strcmp(argv[i], "--reconnect") == 0) {
         options.reconnect = true;
      } else if (strcmp(argv[i], "--udp") == 0) {
         options.udp = true;
      } else if (strcmp(argv[i], "--help") == 0) {
         return demo::Usage(kUsage, true);
      } else {
         return usage();
      }
   }
   // wss needs the server's thumbprint; ws (plain) takes none.
   const bool tls = options.url.rfind("wss://", 0) == 0;
   if ((!tls && options.url.rfind("ws://", 0) != 0) || (tls && options.thumbprint.empty()) ||
       (watchS >= 0 && png.empty())) {
      return usage();
   }
   std::string error;
   if (!demo::SetUpProgram("demoView", programOptions, &error)) {
      fprintf(stderr, "demoView: %s\n", error.c_str());
      return 1;
   }
   SSL_Init();
   int status = 1;
   {
      Run run;
      run.screens = screens;
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutS);
      if (!run.viewer.Start(options, &error)) {
         run.failure = error;
      } else if (run.pumpUntil([&] { return run.viewer.ServerInitSeen(); }, deadline,
                               "the server initialisation")) {
         printf("connected: %ux%u \"%s\" over %s\n", run.viewer.InitWidth(),
                run.viewer.InitHeight(), run.viewer.DesktopName().c_str(),
                run.viewer.OverTolm() ? "tolm" : "websocket");
         fflush(stdout);
         if (statsS > 0) {
            status = run.stats(statsS, deadline) ? 0 : 1;
         } else {
            status = run.settle(settleMs, deadline) ? 0 : 1;
         }
      }
      // The picture written and checked against the reference.
      auto checkPicture = [&] {
         if (status == 0 && statsS == 0) {
            printf("picture: %ux%u\n", run.viewer.Width(), run.viewer.Height());
            printf("codec frames: %llu\n", (unsigned long long)run.viewer.CodecFrames());
            if (!png.empty() && !demo::WritePng(run.picture(), png)) {
               run.failure = "cannot write " + png;
               status = 1;
            }
            fflush(stdout);
         }
         if (status == 0 && !referenceCommand.empty()) {
            const size_t bytes = size_t(run.viewer.Width()) * run.viewer.Height() * 4;
            for (int attempt = 1; attempt <= kCompareAttempts; attempt++) {
               std::vector<uint8_t> rgba;
               if (!commandOutput(referenceCommand, bytes, &rgba)) {
                  run.failure = "the reference command failed: " + referenceCommand;
                  status = 1;
                  break;
               }
               if (rgba.size() != bytes) {
                  run.failure =
                      referenceSizeFailure(rgba.size(), run.viewer.Width(), run.viewer.Height());
                  status = 1;
                  break;
               }
               demo::Comparison c = demo::Compare(run.picture(), rgba);
               const bool good = c.sizeMatches && c.psnr >= kMinPsnrDb;
               if (good || attempt == kCompareAttempts) {
                  printf("%s: %s\n", good ? "match" : "mismatch", demo::Describe(c).c_str());
                  if (!good && !diffMap.empty() &&
                      demo::WriteDiffMap(run.picture(), rgba, c, diffMap)) {
                     printf("diff map: %s\n", diffMap.c_str());
                  }
                  status = good ? 0 : 1;
                  break;
               }
               // The desktop may have changed under the grab: let the next updates land first.
               run.viewer.Pump(200000);
               if (!run.settle(settleMs, deadline)) {
                  status = 1;
                  break;
               }
            }
            fflush(stdout);
         }
      };
      checkPicture();
      if (status == 0 && options.reconnect && statsS == 0) {
         // The connection is to drop (its network fails) and the session to come back.
         const bool back = run.pumpUntil([&] { return run.viewer.Reconnects() > 0; }, deadline,
                                         "the session's return");
         status = back && run.viewer.Failure().empty() &&
                          run.pumpUntil([&] { return run.viewer.ServerInitSeen(); }, deadline,
                                        "the server initialisation after the return") &&
                          run.settle(settleMs, deadline)
                      ? 0
                      : 1;
         if (status == 0) {
            printf("came back: %ux%u \"%s\"\n", run.viewer.InitWidth(), run.viewer.InitHeight(),
                   run.viewer.DesktopName().c_str());
            checkPicture();
         }
      }
      if (status == 0 && rectsS > 0) {
         run.viewer.TakeRects();
         printf("watching\n");
         fflush(stdout);
         const Clock::time_point end = Clock::now() + std::chrono::seconds(rectsS);
         while (Clock::now() < end && run.viewer.Failure().empty() && !demo::StopRequested()) {
            run.viewer.Pump(5000);
            for (const demo::UpdateRect &r : run.viewer.TakeRects()) {
               printf("rect %u %u %u %u\n", r.x, r.y, r.width, r.height);
            }
            fflush(stdout);
         }
         if (!run.viewer.Failure().empty()) {
            run.failure = run.viewer.Failure();
            status = 1;
         }
      }
      if (status == 0 && watchS >= 0) {
         const Clock::time_point end = Clock::now() + std::chrono::seconds(watchS);
         Clock::time_point next = Clock::now() + std::chrono::seconds(1);
         while ((watchS == 0 || Clock::now() < end) && run.viewer.Failure().empty() &&
                !demo::StopRequested()) {
            run.viewer.Pump(20000);
            if (Clock::now() >= next) {
               demo::WritePng(run.picture(), png);
               next += std::chrono::seconds(1);
            }
         }
         if (!run.viewer.Failure().empty()) {
            run.failure = "the session ended: " + run.viewer.Failure();
            status = 1;
         }
      }
      if (status != 0 && !run.failure.empty()) {
         fprintf(stderr, "demoView: %s\n", run.failure.c_str());
      }
      run.viewer.Close();
   }
   SSL_Exit();
   demo::TearDownProgram();
   return status;
}
