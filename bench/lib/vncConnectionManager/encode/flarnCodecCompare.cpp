// The Flarn codec against libjpeg-turbo and PNG on a corpus of desktop content (flarnCorpus.py):
// per content class, bits per pixel, PSNR, SSIM and encode/decode frames per second of our codec
// at every fixed QP, lossless and under byte budgets, of TurboJPEG 4:2:0 and 4:4:4 at qualities
// 30 to 95, and of PNG (libpng through ImageUtil). Sequences (scroll, drag) are coded frame after
// frame, only what changed: our codec with its blits and caches (its printed lines give the cache
// hits a frame), JPEG as the dirty rectangles.
//
// Usage: bench_flarnCodecCompare [CORPUS_DIR [OUT_DIR]]
// Without a corpus one is generated at 1920x1080 in a temporary directory. Writes
// OUT_DIR/results.csv and one PSNR-against-bpp plot per class (OUT_DIR/<class>.svg), and prints the
// goals with the measured ratios. One core: a single slice, no pool, frame rates from the thread's
// processor time. Reported, not gated.

#include "flarnRoundTrip.h"
#include "imageMetrics.h"

#include "imageUtil.h"
#include "peerCommand.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace flarntest;

namespace {

// The frame size is fixed for the whole run. The generator is given these two numbers, and
// loadCorpus keeps a frame only if it can read kWidth * kHeight * 4 = 8294400 bytes from it, so a
// corpus made elsewhere has to use the same size.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// Timings are the thread's processor time (every codec runs on the calling thread), so that a
// busy machine changes them less.
double since(double t)
{
   return threadCpuSeconds() - t;
}

// One row of the results. The strings in codec and setting also serve as keys: bppAt, writePlot
// and the goals in main select rows by codec name and by setting names or prefixes such as "qp"
// and "budget", so renaming one means changing those places too.
struct Result {
   std::string codec;
   std::string setting;
   double bpp = 0;
   // Mean over the counted frames in dB. A frame reproduced exactly counts as 99, and rows at 98
   // or more stay out of the curves and plots.
   double psnr = 0;
   double ssim = 0;
   double encodeFps = 0;
   double decodeFps = 0;
   double hits = 0; // block cache replays a frame (our codec on sequences)
};

// One subdirectory of the corpus. Frames are tightly packed, four bytes a pixel. In a sequence
// each frame follows from the one before it and only the difference is coded; otherwise the frames
// are independent stills.
struct ContentClass {
   std::string name;
   bool sequence = false;
   std::vector<std::vector<uint8_t>> frames;
};

// Reads each subdirectory that has a "kind" file holding a word, together with its frames 000.raw,
// 001.raw and so on. Entries without a readable kind are passed over, so other files may lie in
// the corpus directory.
std::vector<ContentClass> loadCorpus(const std::string &dir)
{
   std::vector<ContentClass> classes;
   for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream kindFile(entry.path() / "kind");
      std::string kind;
      if (!(kindFile >> kind)) {
         continue;
      }
      ContentClass c;
      c.name = entry.path().filename();
      c.sequence = kind == "sequence";
      // The first number that cannot be opened ends the class, so frames must be numbered without
      // gaps: with 000, 001 and 003 present, only two are loaded.
      for (int i = 0;; i++) {
         char name[16];
         snprintf(name, sizeof name, "%03d.raw", i);
         std::ifstream raw(entry.path() / name, std::ios::binary);
         if (!raw) {
            break;
         }
         std::vector<uint8_t> px(size_t{kWidth} * kHeight * 4);
         raw.read(reinterpret_cast<char *>(px.data()), static_cast<std::streamsize>(px.size()));
         // A file that is too short is left out but does not end the loop; the frames after it
         // move up by one index.
         if (raw.gcount() == static_cast<std::streamsize>(px.size())) {
            c.frames.push_back(std::move(px));
         }
      }
      // A class that gets into the list has at least one frame. runJpeg and runFullChange rely on
      // this when they size buffers from frames[0].
      if (!c.frames.empty()) {
         classes.push_back(std::move(c));
      }
   }
   // Directory iteration has no defined order; sorting by name keeps the rows in the same order
   // from run to run.
   std::sort(classes.begin(), classes.end(),
             [](const ContentClass &a, const ContentClass &b) { return a.name < b.name; });
   return classes;
}

// Marks in m the 16x16 blocks in which next differs from previous; a null previous marks every
// block. For example, a change at pixel (35, 20) sets block (2, 1).
void diffMask(const std::vector<uint8_t> *previous, const std::vector<uint8_t> &next, VNCBitmask *m)
{
   // The callers reuse one mask for all frames, so the marks of the previous frame have to go
   // first.
   VNCBitmask_Clear(m);
   for (uint32_t y = 0; y < kHeight; y++) {
      for (uint32_t x = 0; x < kWidth; x++) {
         size_t i = (size_t{y} * kWidth + x) * 4;
         // Only the three colour bytes are compared. The fourth byte of a pixel is padding, and a
         // change in it alone must not make a block dirty.
         if (previous == nullptr || memcmp(&(*previous)[i], &next[i], 3) != 0) {
            VNCBitmask_SetBlock(m, x / 16, y / 16);
         }
      }
   }
}

// One configuration of our codec. Equal minQp and maxQp pin the quantizer; a wider range leaves
// the choice to the encoder, which is what the byte budgets need.
struct FlarnSetting {
   std::string name;
   int32_t minQp, maxQp;
   bool lossless;
   int32_t budget; // bytes per frame
};

std::vector<FlarnSetting> flarnSettings()
{
   std::vector<FlarnSetting> s;
   // A budget of 1 << 26 is 67108864 bytes, about eight times a raw frame, so in the lossless and
   // fixed-QP runs it is there only to stay out of the way.
   s.push_back({"lossless", 1, 1, true, 1 << 26});
   for (int32_t q = 1; q <= 8; q++) {
      s.push_back({"qp" + std::to_string(q), q, q, false, 1 << 26});
   }
   // The budgets are 259200 and 64800 bytes a frame, that is 1 and 0.25 bits per pixel at this
   // size. The byte count becomes part of the setting's name.
   for (int32_t bytes : {int32_t(kWidth * kHeight / 8), int32_t(kWidth * kHeight / 32)}) {
      s.push_back({"budget" + std::to_string(bytes), 1, 8, false, bytes});
   }
   return s;
}

// Codes the class with one configuration: stills frame by frame on fresh streams, sequences as
// one stream whose first frame is not counted.
Result runFlarn(const ContentClass &c, const FlarnSetting &s)
{
   RoundTripConfig cfg;
   cfg.width = kWidth;
   cfg.height = kHeight;
   cfg.cacheEntries = 65536;
   cfg.minQp = s.minQp;
   cfg.maxQp = s.maxQp;
   cfg.alwaysLossless = s.lossless;
   cfg.caps = s.lossless ? VNC_FLARN_CAP_BGR : 0;
   VNCBitmask *dirty = VNCBitmask_Create(kWidth, kHeight, 16);
   double bytes = 0, psnr = 0, ssim = 0, enc = 0, dec = 0, hits = 0;
   uint32_t counted = 0;
   // Codes frame i on rt with the blocks changed since previous, and adds its figures to the sums
   // if count is set. The sums are divided by counted only after all frames are done.
   auto code = [&](RoundTrip &rt, size_t i, const std::vector<uint8_t> *previous, bool count) {
      diffMask(previous, c.frames[i], dirty);
      FrameOptions o;
      o.loopFilter = false;
      o.byteBudget = s.budget;
      // The codec is given a simulated clock of 20 frames a second, so frame 10 is at 0.5 s
      // however long the coding really takes.
      o.now = 0.05 * static_cast<double>(i);
      FrameStats st = rt.frame(c.frames[i].data(), kWidth * 4, dirty, o);
      // The frame has already gone through rt at this point, because the following ones build on
      // it. Only its figures are dropped: the opening frame of a sequence is a full picture and
      // would swamp the small updates after it.
      if (!count) {
         return;
      }
      bytes += st.bytes;
      hits += st.cacheReplays;
      enc += st.encodeCpuSeconds;
      dec += st.decodeCpuSeconds;
      double p = imagemetrics::psnr(c.frames[i].data(), rt.framebuffer().data(), kWidth, kHeight,
                                    kWidth * 4);
      // Identical pictures have an infinite PSNR, and a single one would make the whole mean
      // infinite. With 99 in its place, one exact frame and one at 45 dB average to 72.
      psnr += std::isinf(p) ? 99 : p;
      ssim += imagemetrics::ssim(c.frames[i].data(), rt.framebuffer().data(), kWidth, kHeight,
                                 kWidth * 4);
      counted++;
   };
   if (c.sequence) {
      // A single round trip for the whole sequence, so that the framebuffer and the caches carry
      // over from frame to frame.
      RoundTrip rt(cfg);
      for (size_t i = 0; i < c.frames.size(); i++) {
         code(rt, i, i == 0 ? nullptr : &c.frames[i - 1], i > 0);
      }
   } else {
      for (size_t i = 0; i < c.frames.size(); i++) {
         // A new round trip for each still, so that none gains from blocks or state left by the
         // one before.
         RoundTrip rt(cfg);
         code(rt, i, nullptr, true);
      }
   }
   VNCBitmask_Destroy(dirty);
   Result p{"flarn", s.name};
   // Bits of all counted frames over their pixels: 259200 bytes a frame come to exactly 1 bpp.
   p.bpp = 8 * bytes / (double(kWidth) * kHeight * counted);
   p.psnr = psnr / counted;
   p.ssim = ssim / counted;
   // Frames over summed time, not a mean of the single rates: two frames of 10 ms and 30 ms give
   // 50 fps, where averaging 100 and 33.3 would give about 67.
   p.encodeFps = counted / enc;
   p.decodeFps = counted / dec;
   p.hits = hits / counted;
   return p;
}

// Full change in a running stream: the class's stills one after the other at QP 4, every other
// frame in inverted colours (so that no frame repeats the previous one, also for a class of one
// still), every block dirty, no block cache, the first frames not counted, so that the timings
// are those of a warm context (trained estimators, planes in place).
Result runFullChange(const ContentClass &c)
{
   const size_t stills = c.frames.size();
   // A class of one still codes 8 frames and counts the last 6; one of five stills codes 15 and
   // counts 10. The warm-up is shorter than the total for any number of stills, so something is
   // always counted.
   const size_t total = std::max<size_t>(8, 3 * stills), warm = std::max<size_t>(2, stills);
   RoundTripConfig cfg;
   cfg.width = kWidth;
   cfg.height = kHeight;
   cfg.minQp = 4;
   cfg.maxQp = 4;
   RoundTrip rt(cfg);
   VNCBitmask *dirty = VNCBitmask_Create(kWidth, kHeight, 16);
   VNCBitmask_Set(dirty);
   std::vector<uint8_t> inverted(c.frames[0].size());
   double bytes = 0, enc = 0, dec = 0;
   uint32_t counted = 0;
   for (size_t k = 0; k < total; k++) {
      const std::vector<uint8_t> &still = c.frames[k % stills];
      const uint8_t *pixels = still.data();
      // Inversion goes by the running index k, not by the still. With three stills the order is A,
      // inverted B, C, inverted A, B, inverted C; with two it alternates between A and inverted B.
      if (k % 2 == 1) {
         for (size_t i = 0; i < still.size(); i++) {
            // Every fourth byte is the padding of its pixel and is kept as it is; only the colour
            // bytes are inverted.
            inverted[i] = i % 4 == 3 ? still[i] : static_cast<uint8_t>(255 - still[i]);
         }
         pixels = inverted.data();
      }
      FrameOptions o;
      o.loopFilter = false;
      o.byteBudget = 1 << 26;
      o.now = 0.05 * static_cast<double>(k);
      FrameStats st = rt.frame(pixels, kWidth * 4, dirty, o);
      if (k >= warm) {
         bytes += st.bytes;
         enc += st.encodeCpuSeconds;
         dec += st.decodeCpuSeconds;
         counted++;
      }
   }
   VNCBitmask_Destroy(dirty);
   // PSNR and SSIM are not measured here and stay 0. main only prints this result; among a class's
   // points its 0 dB would distort the plot's scale.
   Result p{"flarn", "stream-qp4"};
   p.bpp = 8 * bytes / (double(kWidth) * kHeight * counted);
   p.encodeFps = counted / enc;
   p.decodeFps = counted / dec;
   return p;
}

// TurboJPEG of whole frames (stills) or of the changed rectangles of each frame (sequences).
Result runJpeg(const ContentClass &c, int subsampling, int quality)
{
   tjhandle compressor = tjInitCompress(), decompressor = tjInitDecompress();
   // The picture as a viewer would have it. It lives across frames: each decoded rectangle is
   // pasted into it, and the quality is measured on the whole picture, including the parts a
   // sequence frame left untouched.
   std::vector<uint8_t> shown(c.frames[0].size()), patch;
   VNCBitmask *dirty = VNCBitmask_Create(kWidth, kHeight, 16);
   double bytes = 0, psnr = 0, ssim = 0, enc = 0, dec = 0;
   uint32_t counted = 0;
   for (size_t i = 0; i < c.frames.size(); i++) {
      const std::vector<uint8_t> &f = c.frames[i];
      bool sequenceFrame = c.sequence && i > 0;
      // Stills and the first frame of a sequence are compared with nothing, which makes the whole
      // picture dirty.
      diffMask(sequenceFrame ? &c.frames[i - 1] : nullptr, f, dirty);
      int32_t cursor = -1;
      Rect r;
      double frameBytes = 0;
      while (VNCBitmask_IterateSpans(dirty, &cursor, &r)) {
         int32_t w = r.right - r.left, h = r.bottom - r.top;
         // A null pointer with size 0 makes TurboJPEG allocate the output itself, so each
         // rectangle's buffer has to be released with tjFree once it has been decoded.
         unsigned char *jpeg = nullptr;
         unsigned long size = 0;
         double t = threadCpuSeconds();
         // The rectangle is compressed in place: the pointer goes to its top left pixel and the
         // pitch stays that of the full frame. A rectangle at left 32, top 16 starts at byte (16 *
         // 1920 + 32) * 4 = 123008.
         tjCompress2(compressor, f.data() + (size_t(r.top) * kWidth + r.left) * 4, w,
                     static_cast<int>(kWidth * 4), h, TJPF_BGRX, &jpeg, &size, subsampling, quality,
                     TJFLAG_FASTDCT);
         enc += since(t);
         frameBytes += static_cast<double>(size);
         t = threadCpuSeconds();
         tjDecompress2(decompressor, jpeg, size,
                       shown.data() + (size_t(r.top) * kWidth + r.left) * 4, w,
                       static_cast<int>(kWidth * 4), h, TJPF_BGRX, TJFLAG_FASTDCT);
         dec += since(t);
         tjFree(jpeg);
      }
      if (c.sequence && i == 0) {
         continue;
      }
      bytes += frameBytes;
      psnr += imagemetrics::psnr(f.data(), shown.data(), kWidth, kHeight, kWidth * 4);
      ssim += imagemetrics::ssim(f.data(), shown.data(), kWidth, kHeight, kWidth * 4);
      counted++;
   }
   VNCBitmask_Destroy(dirty);
   tjDestroy(compressor);
   tjDestroy(decompressor);
   Result p{subsampling == TJSAMP_420 ? "jpeg420" : "jpeg444", "q" + std::to_string(quality)};
   p.bpp = 8 * bytes / (double(kWidth) * kHeight * counted);
   p.psnr = psnr / counted;
   p.ssim = ssim / counted;
   p.encodeFps = counted / enc;
   p.decodeFps = counted / dec;
   return p;
}

// PNG codes whole frames for sequences too, not the dirty rectangles. It starts at frame 1 there,
// so that it covers the same frames whose quality and size the other codecs report.
Result runPng(const ContentClass &c)
{
   double bytes = 0, enc = 0, dec = 0;
   uint32_t counted = 0;
   for (size_t i = c.sequence ? 1 : 0; i < c.frames.size(); i++) {
      ImageUtilImage image{};
      image.width = kWidth;
      image.height = kHeight;
      image.depth = 24;
      image.bpp = 32;
      image.bytesPerLine = kWidth * 4;
      // The image only borrows the corpus pixels; the cast is needed because the field is not
      // const. It must not be passed to ImageUtil_FreeImageData, which is for the decoded copy
      // below.
      image.data = const_cast<uint8_t *>(c.frames[i].data());
      ImageUtilPNGOptions options{};
      options.dropAlpha = 1;
      DynBuf out;
      double t = threadCpuSeconds();
      if (!ImageUtil_ConstructPNGBuffer(&image, &options, &out)) {
         continue;
      }
      enc += since(t);
      bytes += static_cast<double>(out.size);
      ImageUtilImage back{};
      t = threadCpuSeconds();
      if (ImageUtil_ReadPNGBuffer(&back, reinterpret_cast<const uint8_t *>(out.data), out.size,
                                  0)) {
         ImageUtil_FreeImageData(&back);
      }
      dec += since(t);
      DynBuf_Destroy(&out);
      counted++;
   }
   Result p{"png", "default"};
   p.bpp = 8 * bytes / (double(kWidth) * kHeight * std::max(counted, 1u));
   // Set, not measured, as PNG is lossless. The 99 also keeps PNG out of the curves, which stop at
   // 98.
   p.psnr = 99;
   p.ssim = 1;
   p.encodeFps = counted / enc;
   p.decodeFps = counted / dec;
   return p;
}

// The bpp a codec's curve needs for a PSNR (linear between its points; -1 outside the curve).
double bppAt(const std::vector<Result> &points, const std::string &codec, double psnr)
{
   std::vector<std::pair<double, double>> curve; // psnr, bpp
   for (const Result &p : points) {
      // Rows of 98 dB or more are exact or nearly so; their 99 is a placeholder and would make a
      // false end point for the interpolation.
      if (p.codec == codec && p.psnr < 98) {
         curve.emplace_back(p.psnr, p.bpp);
      }
   }
   // Pairs sort by PSNR first, and the search below needs neighbouring points in rising PSNR.
   std::sort(curve.begin(), curve.end());
   for (size_t i = 1; i < curve.size(); i++) {
      if (curve[i - 1].first <= psnr && psnr <= curve[i].first) {
         // Between (40 dB, 1.0 bpp) and (44 dB, 2.0 bpp), a target of 41 dB gives f = 0.25 and so
         // 1.25 bpp. The lower bound on the divisor covers two points of equal PSNR.
         double f =
             (psnr - curve[i - 1].first) / std::max(curve[i].first - curve[i - 1].first, 1e-9);
         return curve[i - 1].second + f * (curve[i].second - curve[i - 1].second);
      }
   }
   return -1;
}

// Draws one line per lossy codec into an SVG file. The first pass over the points finds the scale,
// which the lambdas x and y then use to turn bpp and dB into picture coordinates.
void writePlot(const std::string &path, const std::string &title, const std::vector<Result> &points)
{
   const double w = 640, h = 420, left = 60, bottom = 370, right = 620, top = 30;
   double maxBpp = 0.1, minPsnr = 99, maxPsnr = 0;
   for (const Result &p : points) {
      if (p.psnr < 98) {
         maxBpp = std::max(maxBpp, p.bpp);
         minPsnr = std::min(minPsnr, p.psnr);
         maxPsnr = std::max(maxPsnr, p.psnr);
      }
   }
   // Widening by at least 1 dB on each side keeps the lines off the borders and the range above
   // zero even for a single point: 38.4 to 45.2 dB becomes 37 to 47.
   minPsnr = std::floor(minPsnr - 1);
   maxPsnr = std::ceil(maxPsnr + 1);
   auto x = [&](double bpp) { return left + (right - left) * bpp / maxBpp; };
   // SVG counts y downwards, hence the subtraction: on a scale of 37 to 47 dB, 37 lies at 370, 42
   // at 200 and 47 at 30.
   auto y = [&](double psnr) {
      return bottom - (bottom - top) * (psnr - minPsnr) / (maxPsnr - minPsnr);
   };
   std::ofstream svg(path);
   svg << "<svg xmlns='http://www.w3.org/2000/svg' width='" << w << "' height='" << h << "'>\n"
       << "<rect width='100%' height='100%' fill='white'/>\n"
       << "<text x='" << left << "' y='18' font-size='14'>" << title
       << ": PSNR (dB) against bits per pixel</text>\n"
       << "<line x1='" << left << "' y1='" << bottom << "' x2='" << right << "' y2='" << bottom
       << "' stroke='black'/>\n"
       << "<line x1='" << left << "' y1='" << bottom << "' x2='" << left << "' y2='" << top
       << "' stroke='black'/>\n"
       << "<text x='" << right - 60 << "' y='" << bottom + 30 << "' font-size='12'>" << maxBpp
       << " bpp</text>\n"
       << "<text x='5' y='" << top + 10 << "' font-size='12'>" << maxPsnr << "</text>\n"
       << "<text x='5' y='" << bottom << "' font-size='12'>" << minPsnr << "</text>\n";
   const std::map<std::string, std::string> colours = {
       {"flarn", "#c0392b"}, {"jpeg420", "#2980b9"}, {"jpeg444", "#27ae60"}};
   int legend = 0;
   for (const auto &[codec, colour] : colours) {
      std::vector<const Result *> line;
      for (const Result &p : points) {
         // Budget runs let the QP vary and so do not belong on the fixed-QP line. rfind with
         // position 0 matches only at the start of the name, which makes it a prefix test.
         if (p.codec == codec && p.psnr < 98 && p.setting.rfind("budget", 0) != 0) {
            line.push_back(&p);
         }
      }
      // The polyline joins points in the order given; sorting by bpp makes it run from left to
      // right.
      std::sort(line.begin(), line.end(),
                [](const Result *a, const Result *b) { return a->bpp < b->bpp; });
      svg << "<polyline fill='none' stroke='" << colour << "' stroke-width='2' points='";
      for (const Result *p : line) {
         svg << x(p->bpp) << "," << y(p->psnr) << " ";
      }
      // The legend rows lie 16 units apart, at y 310, 326 and 342, in the map's alphabetical
      // order.
      svg << "'/>\n<text x='" << right - 110 << "' y='" << bottom - 60 + 16 * legend++ << "' fill='"
          << colour << "' font-size='12'>" << codec << "</text>\n";
   }
   svg << "</svg>\n";
}

} // namespace

// Measures first and judges afterwards: each class is coded with every codec, and its rows go to
// the CSV, the console and a plot as soon as it is done. The goals are then worked out from the
// rows kept in byClass; only the running-stream figures need further coding.
int main(int argc, char **argv)
{
   std::string corpus = argc > 1 ? argv[1] : "";
   std::string out = argc > 2 ? argv[2] : ".";
   std::string generated;
   if (corpus.empty()) {
      // mkdtemp writes the final name over the X characters, so this must be a writable array and
      // not a pointer to a literal.
      char dir[] = "/tmp/flarnCorpusXXXXXX";
      if (mkdtemp(dir) == nullptr) {
         return 1;
      }
      // A filled generated marks the directory as made by this run, to be deleted at the end. It
      // stays empty for a corpus named on the command line, which is therefore left in place.
      generated = corpus = dir;
      std::string script =
          std::string(VLK_SOURCE_DIR) + "/bench/lib/vncConnectionManager/encode/flarnCorpus.py";
      std::string cmd = "/usr/bin/python3 " + shellQuote(script) + " " + shellQuote(corpus) + " " +
                        std::to_string(kWidth) + " " + std::to_string(kHeight);
      if (system(cmd.c_str()) != 0) {
         fprintf(stderr, "corpus generation failed\n");
      }
   }
   std::vector<ContentClass> classes = loadCorpus(corpus);
   std::filesystem::create_directories(out);
   std::ofstream csv(out + "/results.csv");
   csv << "class,codec,setting,bpp,psnr,ssim,encode_fps,decode_fps\n";
   std::map<std::string, std::vector<Result>> byClass;
   for (const ContentClass &c : classes) {
      // References into a std::map stay valid when other keys are added, so the rows can be filled
      // through this one.
      std::vector<Result> &points = byClass[c.name];
      for (const FlarnSetting &s : flarnSettings()) {
         points.push_back(runFlarn(c, s));
      }
      for (int q : {30, 40, 50, 60, 70, 80, 90, 95}) {
         points.push_back(runJpeg(c, TJSAMP_420, q));
         points.push_back(runJpeg(c, TJSAMP_444, q));
      }
      points.push_back(runPng(c));
      for (const Result &p : points) {
         csv << c.name << "," << p.codec << "," << p.setting << "," << p.bpp << "," << p.psnr << ","
             << p.ssim << "," << p.encodeFps << "," << p.decodeFps << "\n";
         printf("%-9s %-8s %-14s bpp %7.3f psnr %6.2f ssim %.4f enc %7.1f fps dec %7.1f fps",
                c.name.c_str(), p.codec.c_str(), p.setting.c_str(), p.bpp, p.psnr, p.ssim,
                p.encodeFps, p.decodeFps);
         // Stills are coded on fresh streams, so replay counts are of interest for sequences only.
         if (c.sequence && p.codec == "flarn") {
            printf(" hits %.1f", p.hits);
         }
         printf("\n");
      }
      writePlot(out + "/" + c.name + ".svg", c.name, points);
   }
   printf("\nGoals (%ux%u, one core):\n", kWidth, kHeight);
   // Returns a copy, or a Result full of zeros if no row matches. Looking up an unknown class
   // would add an empty entry to byClass, which is why the callers test count first.
   auto find = [&](const std::string &cls, const std::string &codec, const std::string &setting) {
      for (const Result &p : byClass[cls]) {
         if (p.codec == codec && p.setting == setting) {
            return p;
         }
      }
      return Result{};
   };
   for (const char *cls : {"text", "document", "web", "mixed"}) {
      if (byClass.count(cls) == 0) {
         continue;
      }
      Result lossless = find(cls, "flarn", "lossless"), png = find(cls, "png", "default");
      printf("%-9s lossless %.3f bpp against PNG %.3f bpp: ratio %.2f (goal <= 1)\n", cls,
             lossless.bpp, png.bpp, lossless.bpp / png.bpp);
      for (const Result &p : byClass[cls]) {
         // Takes the fixed-QP rows only, not the budgets or lossless, and of these only the ones
         // of high quality.
         if (p.codec == "flarn" && p.setting.rfind("qp", 0) == 0 && p.psnr > 45) {
            double jpeg = bppAt(byClass[cls], "jpeg444", p.psnr);
            Result best = find(cls, "jpeg444", "q95");
            // If the JPEG curve reaches this PSNR, sizes are compared at equal quality. If even
            // q95 falls short, its size is used: 0.6 bpp against 1.0 bpp at a lower PSNR gives
            // "below 0.60", since JPEG would need still more. A PSNR under the start of the JPEG
            // curve prints nothing.
            if (jpeg > 0) {
               printf("%-9s %s at %.1f dB: %.3f bpp against JPEG 4:4:4 %.3f bpp: ratio %.2f "
                      "(goal <= 0.7)\n",
                      cls, p.setting.c_str(), p.psnr, p.bpp, jpeg, p.bpp / jpeg);
            } else if (best.psnr < p.psnr) {
               printf("%-9s %s at %.1f dB: %.3f bpp; JPEG 4:4:4 stops at %.1f dB with %.3f bpp "
                      "(ratio below %.2f, goal <= 0.7)\n",
                      cls, p.setting.c_str(), p.psnr, p.bpp, best.psnr, best.bpp, p.bpp / best.bpp);
            }
         }
      }
   }
   for (const char *cls : {"scroll", "drag"}) {
      if (byClass.count(cls) == 0) {
         continue;
      }
      for (const Result &p : byClass[cls]) {
         if (p.codec == "flarn" && p.setting.rfind("qp", 0) == 0) {
            // Sequences have no quality threshold and no fallback to q95: a QP whose PSNR lies
            // outside the JPEG curve is simply not listed.
            double jpeg = bppAt(byClass[cls], "jpeg444", p.psnr);
            if (jpeg > 0) {
               printf("%-9s %s at %.1f dB: %.4f bpp against dirty-rectangle JPEG %.4f bpp: ratio "
                      "%.2f (goal <= 0.2)\n",
                      cls, p.setting.c_str(), p.psnr, p.bpp, jpeg, p.bpp / jpeg);
            }
         }
      }
   }
   for (const char *cls : {"photo", "mixed", "web", "document", "text"}) {
      if (byClass.count(cls) != 0) {
         Result p = find(cls, "flarn", "qp4");
         printf("%-9s full-change qp4, fresh stream per frame: encode %.1f fps (goal >= 30), "
                "decode %.1f fps (goal >= 60)\n",
                cls, p.encodeFps, p.decodeFps);
         // The running-stream test needs the pixels, which byClass does not hold, so the class is
         // looked up again in the corpus by name.
         for (const ContentClass &c : classes) {
            if (c.name == cls && !c.sequence) {
               Result r = runFullChange(c);
               printf(
                   "%-9s full-change qp4, running stream: %.3f bpp, encode %.1f fps (goal >= 30), "
                   "decode %.1f fps (goal >= 60)\n",
                   cls, r.bpp, r.encodeFps, r.decodeFps);
            }
         }
      }
   }
   if (!generated.empty()) {
      std::filesystem::remove_all(generated);
   }
   return 0;
}
