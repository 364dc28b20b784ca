// The Flarn codec encoder's hot paths: the colour transform of a 1080p frame against a plain copy
// of the same bytes (memory bandwidth, "x_memcpy" is the time ratio), the motion search and the
// mode decision per block, the dirty pass in frames per second over a captured desktop session
// (a private Xvfb session when Xvfb, openbox, xterm, xdotool and ffmpeg are present, else
// synthetic scrolling text), and a full-screen 1080p xterm scroll in processor time per frame.

#include "flarnFrames.h"
#include "flarnRoundTrip.h"

#include "peerCommand.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace flarntest;

namespace {

constexpr uint32_t kCaptureWidth = 480;
constexpr uint32_t kCaptureHeight = 320;

template <typename Fn> double secondsOf(const Fn &fn, int reps)
{
   auto start = std::chrono::steady_clock::now();
   for (int i = 0; i < reps; i++) {
      fn();
   }
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

void BM_ColourTransform1080p(benchmark::State &state)
{
   RoundTripConfig cfg;
   cfg.width = 1920;
   cfg.height = 1080;
   cfg.twoPlaneSets = true; // a whole set to convert into
   RoundTrip rt(cfg);
   Frame f(1920, 1080);
   f.noise(0, 0, 1920, 1080, 1);
   VNCFlarnEncode *ctx = rt.context(0);
   std::vector<uint8_t> copy(f.pixels.size());
   double memcpySeconds = secondsOf([&] { memcpy(copy.data(), f.pixels.data(), copy.size()); }, 20);
   auto start = std::chrono::steady_clock::now();
   for (auto _ : state) {
      VNCFlarnEncodeConvertRows(ctx, f.pixels.data(), f.stride(), ctx->curPlanes, ctx->planeStride,
                                ctx->planeDistance, 1920, 1080);
      benchmark::ClobberMemory();
   }
   double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                 static_cast<double>(state.iterations());
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.pixels.size()));
   state.counters["x_memcpy"] = each / memcpySeconds;
}
BENCHMARK(BM_ColourTransform1080p)->Unit(benchmark::kMillisecond);

// A frame of desktop content, the previous one scrolled by a few rows.
struct Scene {
   RoundTrip rt;
   Frame f;
   Scene(uint32_t w, uint32_t h, bool decode = true) : rt(config(w, h, decode)), f(w, h)
   {
      f.fill(0, 0, w, h, 40, 80, 160);
      f.text(0, 0, w / 2, h, 3);
      f.gradient(w / 2, 0, w / 2, h / 2);
      f.noise(w / 2, h / 2, w / 2, h / 2, 4);
   }
   static RoundTripConfig config(uint32_t w, uint32_t h, bool decode = true)
   {
      RoundTripConfig c;
      c.width = w;
      c.height = h;
      c.cacheEntries = 65536; // 48 MiB, several frames of blocks
      c.decode = decode;
      return c;
   }
};

void BM_MotionSearchPerBlock(benchmark::State &state)
{
   Scene s(256, 256);
   VNCBitmask *dirty = VNCBitmask_Create(256, 256, 16);
   VNCBitmask_Set(dirty);
   FrameOptions o;
   o.loopFilter = false;
   s.rt.frame(s.f.pixels.data(), s.f.stride(), dirty, o);
   s.f.scrollUp(0, 0, 256, 256, 5);
   VNCFlarnEncode *ctx = s.rt.context(0);
   flarnenc::BlitRecord blit;
   uint32_t block = 0;
   for (auto _ : state) {
      uint32_t x = 1 + block % 14, y = 1 + (block / 14) % 14;
      block++;
      VNCFlarnEncodeSetPosition(ctx, x, y);
      for (int p = 0; p < 3; p++) {
         for (int r = 0; r < 16; r++) {
            memcpy(ctx->blockBuffer + 256 * p + 16 * r,
                   &s.f.pixels[((16 * y + r) * 256 + 16 * x) * 4], 16);
         }
      }
      int32_t mx, my, sad;
      VNCFlarnEncodeMotionSearch(ctx, &blit, &mx, &my, &sad);
      benchmark::DoNotOptimize(sad);
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
   VNCBitmask_Destroy(dirty);
}
BENCHMARK(BM_MotionSearchPerBlock);

// Every block of a 1080p frame changes (new text, a gradient, video-like noise), encoder only:
// the dirty pass's time per block is the mode decision's cost with the tools it calls (goal: 30
// frames per second on one core).
void BM_ModeDecisionPerBlock1080p(benchmark::State &state)
{
   Scene s(1920, 1080, false);
   VNCBitmask *dirty = VNCBitmask_Create(1920, 1080, 16);
   VNCBitmask_Set(dirty);
   FrameOptions o;
   o.loopFilter = false;
   uint32_t seed = 0;
   for (auto _ : state) {
      state.PauseTiming(); // new content everywhere, so that nothing comes from the cache
      s.f.text(0, 0, 960, 1080, seed++);
      s.f.gradient(960, 0, 960, 540);
      s.f.fill(960 + seed % 512, 0, 64, 540, 200, 100, static_cast<uint8_t>(seed));
      s.f.noise(960, 540, 960, 540, seed);
      state.ResumeTiming();
      o.now += 0.05;
      benchmark::DoNotOptimize(s.rt.frame(s.f.pixels.data(), s.f.stride(), dirty, o).bytes);
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 120 * 68));
   state.counters["fps"] =
       benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
   VNCBitmask_Destroy(dirty);
}
BENCHMARK(BM_ModeDecisionPerBlock1080p)->Unit(benchmark::kMillisecond);

struct Sequence {
   std::vector<std::vector<uint8_t>> frames;
   bool captured = false;
};

const Sequence &sequence()
{
   static Sequence seq = [] {
      Sequence s;
      char dir[] = "/tmp/flarnBenchXXXXXX";
      bool tools = true;
      for (const char *tool : {"Xvfb", "openbox", "xterm", "xdotool", "ffmpeg", "less"}) {
         tools = tools && !peerOutputTrimmed(std::string("command -v ") + tool).empty();
      }
      if (tools && mkdtemp(dir) != nullptr) {
         std::string script = std::string(VLK_SOURCE_DIR) +
                              "/tests/lib/vncConnectionManager/encode/flarnDesktopCapture.py";
         std::string cmd = "timeout 120 /usr/bin/python3 " + shellQuote(script) + " " +
                           shellQuote(dir) + " 480 320 >/dev/null 2>&1 && echo ok";
         if (peerOutputTrimmed(cmd) == "ok") {
            for (int i = 0;; i++) {
               char name[32];
               snprintf(name, sizeof name, "/frame%03d.raw", i);
               std::ifstream raw(dir + std::string(name), std::ios::binary);
               if (!raw) {
                  break;
               }
               std::vector<uint8_t> px(size_t{kCaptureWidth} * kCaptureHeight * 4);
               raw.read(reinterpret_cast<char *>(px.data()),
                        static_cast<std::streamsize>(px.size()));
               s.frames.push_back(std::move(px));
            }
            s.captured = !s.frames.empty();
         }
         std::filesystem::remove_all(dir);
      }
      if (!s.captured) {
         Frame f(kCaptureWidth, kCaptureHeight);
         f.text(0, 0, kCaptureWidth, kCaptureHeight, 1);
         for (int i = 0; i < 16; i++) {
            f.scrollUp(0, 0, kCaptureWidth, kCaptureHeight, 12);
            s.frames.push_back(f.pixels);
         }
      }
      return s;
   }();
   return seq;
}

void BM_DirtyPassCapturedSession(benchmark::State &state)
{
   const Sequence &seq = sequence();
   std::vector<VNCBitmask *> masks;
   for (size_t i = 0; i < seq.frames.size(); i++) {
      VNCBitmask *m = VNCBitmask_Create(kCaptureWidth, kCaptureHeight, 16);
      for (uint32_t y = 0; y < kCaptureHeight; y++) {
         for (uint32_t x = 0; x < kCaptureWidth; x++) {
            size_t k = (size_t{y} * kCaptureWidth + x) * 4;
            if (i == 0 || memcmp(&seq.frames[i][k], &seq.frames[i - 1][k], 3) != 0) {
               VNCBitmask_SetBlock(m, x / 16, y / 16);
            }
         }
      }
      masks.push_back(m);
   }
   uint64_t frames = 0;
   for (auto _ : state) {
      state.PauseTiming();
      RoundTrip rt(Scene::config(kCaptureWidth, kCaptureHeight));
      FrameOptions o;
      o.loopFilter = false;
      state.ResumeTiming();
      for (size_t i = 0; i < seq.frames.size(); i++) {
         o.now = 0.05 * static_cast<double>(i);
         benchmark::DoNotOptimize(
             rt.frame(seq.frames[i].data(), kCaptureWidth * 4, masks[i], o).bytes);
      }
      frames += seq.frames.size();
   }
   state.counters["fps"] =
       benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
   state.counters["captured"] = seq.captured;
   for (VNCBitmask *m : masks) {
      VNCBitmask_Destroy(m);
   }
}
BENCHMARK(BM_DirtyPassCapturedSession)->Unit(benchmark::kMillisecond);

// ---- A full-screen 1080p xterm scroll ----

constexpr uint32_t kScrollWidth = 1920;
constexpr uint32_t kScrollHeight = 1080;
constexpr uint32_t kXtermLine = 17;   // rows of a DejaVu Sans Mono 10 line
constexpr uint32_t kScrollPages = 11; // lines for 600 frames and a screen

// Pages of xterm text (240 x 63 cells, each page the lines after the one before) grabbed from a
// private Xvfb and stacked, or nothing without the tools. Grabs can differ from run to run (two
// runs of the 600-frame case coded different bytes): with FLARN_SCROLL_PAGES naming a file the
// pages are read from it when it holds a set, else grabbed and written to it, so that runs before
// and after a change code the same frames.
std::vector<uint8_t> grabXtermPages();

const std::vector<uint8_t> &xtermPages()
{
   static const std::vector<uint8_t> pages = [] {
      const size_t bytes = size_t{kScrollPages} * 63 * kXtermLine * kScrollWidth * 4;
      const char *file = getenv("FLARN_SCROLL_PAGES");
      if (file == nullptr || *file == '\0') {
         return grabXtermPages();
      }
      std::vector<uint8_t> out(bytes);
      std::ifstream in(file, std::ios::binary);
      if (in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(bytes)) &&
          in.peek() == EOF) {
         return out;
      }
      out = grabXtermPages();
      if (out.size() == bytes) {
         std::ofstream(file, std::ios::binary)
             .write(reinterpret_cast<const char *>(out.data()),
                    static_cast<std::streamsize>(bytes));
      }
      return out;
   }();
   return pages;
}

std::vector<uint8_t> grabXtermPages()
{
   std::vector<uint8_t> out;
   char dir[] = "/tmp/flarnScrollBenchXXXXXX";
   if (mkdtemp(dir) == nullptr) {
      return out;
   }
   const std::string d = dir;
   std::ofstream text(d + "/page.txt");
   const char *words[] = {"the",   "quick", "brown", "fox", "jumps", "over",        "lazy", "dog",
                          "lorem", "ipsum", "dolor", "sit", "amet",  "consectetur", "elit"};
   uint32_t k = 1;
   for (uint32_t i = 1; i <= kScrollPages * 63; i++) {
      std::string line = std::to_string(i) + ":";
      while (line.size() < 232) {
         k = k * 7919 % 100003;
         line += std::string(" ") + words[k % 15];
      }
      text << line.substr(0, 238) << "\n";
   }
   text.close();
   for (uint32_t page = 0; page < kScrollPages; page++) {
      const std::string shot = d + "/page" + std::to_string(page) + ".raw";
      peerOutput("cd " + shellQuote(d) +
                 " && { Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>disp "
                 ">/dev/null 2>&1 & xv=$!; for i in $(seq 100); do [ -s disp ] && break; "
                 "sleep 0.1; done; x=:$(cat disp); DISPLAY=$x xterm -geometry 240x63+0+0 -fa "
                 "'DejaVu Sans Mono' -fs 10 -e sh -c 'sed -n " +
                 std::to_string(page * 63 + 1) + "," + std::to_string(page * 63 + 62) +
                 "p page.txt; printf %s \\\"$(sed -n " + std::to_string(page * 63 + 63) +
                 "p page.txt)\\\"; sleep 30' >/dev/null 2>&1 & xt=$!; sleep 2; ffmpeg -v "
                 "quiet -y -f x11grab -draw_mouse 0 -video_size 1920x1080 -i $x+0,0 "
                 "-frames:v 1 -f rawvideo -pix_fmt bgr0 " +
                 shellQuote(shot) + "; kill $xt $xv; wait; } >/dev/null 2>&1");
      std::ifstream in(shot, std::ios::binary);
      std::vector<uint8_t> p(size_t{kScrollWidth} * kScrollHeight * 4);
      if (!in.read(reinterpret_cast<char *>(p.data()), static_cast<std::streamsize>(p.size()))) {
         out.clear();
         break;
      }
      // The 63 text lines of the page (below the xterm's border of 2 rows).
      out.insert(out.end(), p.begin() + 2 * kScrollWidth * 4,
                 p.begin() + (2 + 63 * kXtermLine) * size_t{kScrollWidth} * 4);
   }
   std::filesystem::remove_all(d);
   return out;
}

// The encoder alone on the scroll: every frame the text moves up by one xterm line (17 rows,
// off the block grid), the dirty blocks found by comparison with the frame before, one slice on
// the calling thread. Counters: processor milliseconds per frame and the frame rate they allow
// (goal: 60 frames a second of the host's one core with room for capture and sending), and the
// heap the encoder's block cache holds at the end ("cacheMiB") beside what a cache keeping the
// pixels of every entry holds for as many entries ("pixelCacheMiB"), and the lossy entries whose
// pixels the cache's budget took ("drops", no longer hit), and the frames the client could not
// decode ("decodeErrors", 0 unless encoder and client part), and a hash of every frame's streams
// ("streamHash", which a change that keeps the stream keeps). The arguments are the cache's entries
// (the bench's size, a 16 MiB budget's (16384 KiB / 768 bytes a block), the fewest a server
// gives a 1920x1080 screen a cache with (1.75 x 3 bytes a pixel) and the 87,381 of the 64 MiB our
// viewer announces) and the frames (60, or 600: a session's 20 s at 30 lines a second, by which
// the lossy records of a full cache have stopped growing).
void BM_XtermScroll1080p(benchmark::State &state)
{
   const auto entries = static_cast<uint32_t>(state.range(0));
   const auto scrollFrames = static_cast<uint32_t>(state.range(1));
   const std::vector<uint8_t> &pages = xtermPages();
   const size_t row = size_t{kScrollWidth} * 4;
   if (pages.size() < (scrollFrames * kXtermLine + kScrollHeight) * row) {
      state.SkipWithError("no xterm pages (Xvfb, xterm and ffmpeg are needed)");
      return;
   }
   // Each frame is the pages from its first line on, in place.
   std::vector<const uint8_t *> frames;
   std::vector<VNCBitmask *> masks;
   for (uint32_t i = 0; i < scrollFrames; i++) {
      frames.push_back(pages.data() + i * kXtermLine * row);
      VNCBitmask *m = VNCBitmask_Create(kScrollWidth, kScrollHeight, 16);
      for (uint32_t y = 0; y < kScrollHeight; y++) {
         for (uint32_t x = 0; x < kScrollWidth; x += 16) {
            const size_t at = y * row + x * 4;
            if (i == 0 || memcmp(&frames[i][at], &frames[i - 1][at], 64) != 0) {
               VNCBitmask_SetBlock(m, x / 16, y / 16);
            }
         }
      }
      masks.push_back(m);
   }
   double cpu = 0;
   uint64_t bytes = 0, blits = 0, replays = 0, solids = 0, coded = 0;
   uint64_t cacheBytes = 0, drops = 0, decodeErrors = 0;
   uint32_t count = 0, hash = 0;
   RoundTripConfig config = Scene::config(kScrollWidth, kScrollHeight, false);
   config.cacheEntries = entries;
   for (auto _ : state) {
      RoundTrip rt(config);
      hash = 0;
      FrameOptions o;
      o.loopFilter = false;
      for (uint32_t i = 0; i < scrollFrames; i++) {
         o.now = static_cast<double>(i) / 60;
         const FrameStats st = rt.frame(frames[i], static_cast<int32_t>(row), masks[i], o);
         if (st.decode != VNC_SUCCESS) {
            decodeErrors++;
         }
         hash = (hash ^ st.streamHash) * 16777619u;
         if (i > 0) {
            cpu += st.encodeCpuSeconds;
            bytes += st.bytes;
            blits += st.blits;
            replays += st.cacheReplays;
            solids += st.solids;
            coded += st.inter + st.intra;
            count++;
         }
      }
      cacheBytes = VNCFlarnSingleCache_GetHeapBytes(rt.context(0)->cache);
      drops = VNCFlarnSingleCache_GetPixelDrops(rt.context(0)->cache);
   }
   state.counters["msPerFrame"] = count > 0 ? 1000 * cpu / count : 0;
   state.counters["fps"] = cpu > 0 ? count / cpu : 0;
   state.counters["bytesPerFrame"] = count > 0 ? static_cast<double>(bytes) / count : 0;
   state.counters["blitsPerFrame"] = count > 0 ? static_cast<double>(blits) / count : 0;
   state.counters["replaysPerFrame"] = count > 0 ? static_cast<double>(replays) / count : 0;
   state.counters["solidsPerFrame"] = count > 0 ? static_cast<double>(solids) / count : 0;
   state.counters["codedPerFrame"] = count > 0 ? static_cast<double>(coded) / count : 0;
   state.counters["cacheMiB"] = static_cast<double>(cacheBytes) / (1 << 20);
   state.counters["drops"] = static_cast<double>(drops);
   state.counters["decodeErrors"] = static_cast<double>(decodeErrors);
   state.counters["streamHash"] = static_cast<double>(hash);
   {
      // The same cache keeping every entry's pixels, for comparison.
      VNCFlarnCacheScreenState *screen =
          VNCFlarnCacheScreenState_Create(nullptr, entries, 16, 16, 16, 256);
      VNCFlarnCache *full = VNCFlarnSingleCache_Create(false, 0, 0, screen, nullptr);
      state.counters["pixelCacheMiB"] =
          static_cast<double>(VNCFlarnSingleCache_GetHeapBytes(full)) / (1 << 20);
      full->ops->destroy(full);
      VNCFlarnCacheScreenState_Destroy(screen, nullptr, 0);
   }
   for (VNCBitmask *m : masks) {
      VNCBitmask_Destroy(m);
   }
}
BENCHMARK(BM_XtermScroll1080p)
    ->Args({65536, 60})
    ->Args({21845, 60})
    ->Args({14176, 60})
    ->Args({87381, 600})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace
