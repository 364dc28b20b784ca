// Lossless Flarn against libpng on 1080p stills of the codec corpus (flarnCorpus.py): terminal
// text, syntax-coloured source code, a document page and a web page, every still on a fresh stream
// with a block cache, as the comparison program codes them. One benchmark per still; the
// iteration time is the encoder's processor time. Counters: "x_png9_bytes" (our bytes over
// libpng level 9's, goal <= 1), "x_png6_speed" (libpng level 6's encode time over ours, goal >= 2),
// "x_optipng_bytes" (our bytes over optipng -o2's, reported beside it), "x_no_palette_bytes" (our
// bytes over those of the same encoder without the palette tool), "bpp". Every still is also
// decoded once and must reproduce the source exactly (else the benchmark reports an error).
//
// Usage: bench_flarnLossless [--corpus=DIR] [benchmark flags]. Without a corpus one is generated
// at 1920x1080 in a temporary directory.

#include "flarnRoundTrip.h"

#include "imageUtil.h"
#include "peerCommand.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace flarntest;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kPngRuns = 3;

struct Still {
   std::string name;
   std::vector<uint8_t> pixels;
   double png9Bytes = 0, png9Seconds = 0;
   double png6Bytes = 0, png6Seconds = 0;
   double optipngBytes = 0;
};

std::vector<Still> gStills;
std::string gScratch;

// libpng at a level: bytes, and the least processor time of a few runs.
double pngEncode(const Still &s, int32_t level, double *seconds, const std::string &saveAs)
{
   ImageUtilImage image{};
   image.width = kWidth;
   image.height = kHeight;
   image.depth = 24;
   image.bpp = 32;
   image.bytesPerLine = kWidth * 4;
   image.data = const_cast<uint8_t *>(s.pixels.data());
   ImageUtilPNGOptions options{};
   options.dropAlpha = 1;
   options.setCompressionLevel = 1;
   options.compressionLevel = level;
   double bytes = 0;
   *seconds = 1e9;
   for (int run = 0; run < kPngRuns; run++) {
      DynBuf out;
      double t = threadCpuSeconds();
      if (!ImageUtil_ConstructPNGBuffer(&image, &options, &out)) {
         return 0;
      }
      *seconds = std::min(*seconds, threadCpuSeconds() - t);
      bytes = static_cast<double>(out.size);
      if (run == 0 && !saveAs.empty()) {
         std::ofstream(saveAs, std::ios::binary)
             .write(static_cast<const char *>(out.data), static_cast<std::streamsize>(out.size));
      }
      DynBuf_Destroy(&out);
   }
   return bytes;
}

double optipngBytes(const std::string &png)
{
   std::string out = png + ".opt.png";
   std::string cmd =
       "optipng -quiet -o2 -out " + shellQuote(out) + " " + shellQuote(png) + " >/dev/null 2>&1";
   if (system(cmd.c_str()) != 0 || !std::filesystem::exists(out)) {
      return 0;
   }
   return static_cast<double>(std::filesystem::file_size(out));
}

void loadClass(const std::filesystem::path &dir)
{
   for (int i = 0; i < 8; i++) {
      char name[16];
      snprintf(name, sizeof name, "%03d.raw", i);
      std::ifstream raw(dir / name, std::ios::binary);
      if (!raw) {
         return;
      }
      Still s;
      s.name = dir.filename().string() + "/" + std::to_string(i);
      s.pixels.resize(size_t{kWidth} * kHeight * 4);
      raw.read(reinterpret_cast<char *>(s.pixels.data()),
               static_cast<std::streamsize>(s.pixels.size()));
      if (raw.gcount() != static_cast<std::streamsize>(s.pixels.size())) {
         return;
      }
      std::string png = gScratch + "/" + dir.filename().string() + std::to_string(i) + ".png";
      s.png9Bytes = pngEncode(s, 9, &s.png9Seconds, png);
      s.png6Bytes = pngEncode(s, 6, &s.png6Seconds, "");
      s.optipngBytes = optipngBytes(png);
      gStills.push_back(std::move(s));
   }
}

RoundTripConfig losslessConfig(bool palette)
{
   RoundTripConfig cfg;
   cfg.width = kWidth;
   cfg.height = kHeight;
   cfg.cacheEntries = 65536;
   cfg.minQp = 1;
   cfg.maxQp = 1;
   cfg.alwaysLossless = true;
   cfg.caps = VNC_FLARN_CAP_BGR;
   cfg.decode = false;
   cfg.allowIch = palette;
   return cfg;
}

FrameStats encodeStill(const Still *s, const RoundTripConfig &cfg, VNCBitmask *dirty,
                       bool *exact = nullptr)
{
   RoundTrip rt(cfg);
   FrameOptions o;
   o.loopFilter = false;
   o.byteBudget = 1 << 26;
   FrameStats st = rt.frame(s->pixels.data(), kWidth * 4, dirty, o);
   if (exact != nullptr) {
      const std::vector<uint8_t> &shown = rt.framebuffer();
      *exact = st.decode == VNC_SUCCESS && shown.size() == s->pixels.size();
      for (size_t i = 0; *exact && i < shown.size(); i += 4) {
         *exact = memcmp(&shown[i], &s->pixels[i], 3) == 0;
      }
   }
   return st;
}

void BM_Lossless(benchmark::State &state, const Still *s)
{
   VNCBitmask *dirty = VNCBitmask_Create(kWidth, kHeight, 16);
   VNCBitmask_Set(dirty);
   double bytes = 0, seconds = 0;
   for (auto _ : state) {
      FrameStats st = encodeStill(s, losslessConfig(true), dirty);
      state.SetIterationTime(st.encodeCpuSeconds);
      bytes = st.bytes;
      seconds += st.encodeCpuSeconds;
   }
   double withoutPalette = encodeStill(s, losslessConfig(false), dirty).bytes;
   // The timed runs leave the decoder out; one more run decodes and compares.
   RoundTripConfig decoded = losslessConfig(true);
   decoded.decode = true;
   bool exact = false;
   encodeStill(s, decoded, dirty, &exact);
   VNCBitmask_Destroy(dirty);
   if (!exact) {
      state.SkipWithError("the decoded still differs from the source");
      return;
   }
   double each = seconds / static_cast<double>(state.iterations());
   state.counters["bytes"] = bytes;
   state.counters["bpp"] = 8 * bytes / (double{kWidth} * kHeight);
   state.counters["x_png9_bytes"] = bytes / s->png9Bytes;
   state.counters["x_png6_speed"] = s->png6Seconds / each;
   state.counters["x_optipng_bytes"] = s->optipngBytes > 0 ? bytes / s->optipngBytes : 0;
   state.counters["x_no_palette_bytes"] = bytes / withoutPalette;
   state.counters["png9_ms"] = 1e3 * s->png9Seconds;
   state.counters["png6_ms"] = 1e3 * s->png6Seconds;
}

} // namespace

int main(int argc, char **argv)
{
   std::string corpus;
   std::vector<char *> rest;
   for (int i = 0; i < argc; i++) {
      std::string a = argv[i];
      if (a.rfind("--corpus=", 0) == 0) {
         corpus = a.substr(9);
      } else {
         rest.push_back(argv[i]);
      }
   }
   char scratch[] = "/tmp/flarnLosslessXXXXXX";
   if (mkdtemp(scratch) == nullptr) {
      return 1;
   }
   gScratch = scratch;
   if (corpus.empty()) {
      corpus = gScratch + "/corpus";
      std::string script =
          std::string(VLK_SOURCE_DIR) + "/bench/lib/vncConnectionManager/encode/flarnCorpus.py";
      std::string cmd = "/usr/bin/python3 " + shellQuote(script) + " " + shellQuote(corpus) + " " +
                        std::to_string(kWidth) + " " + std::to_string(kHeight);
      if (system(cmd.c_str()) != 0) {
         fprintf(stderr, "corpus generation failed\n");
      }
   }
   for (const char *cls : {"text", "code", "document", "web"}) {
      loadClass(std::filesystem::path(corpus) / cls);
   }
   for (const Still &s : gStills) {
      benchmark::RegisterBenchmark(("BM_Lossless/" + s.name).c_str(), BM_Lossless, &s)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
   }
   int n = static_cast<int>(rest.size());
   benchmark::Initialize(&n, rest.data());
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   std::filesystem::remove_all(gScratch);
   return 0;
}
