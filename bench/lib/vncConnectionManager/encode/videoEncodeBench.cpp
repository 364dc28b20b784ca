// The software H.264 encoder per 1920x1080 desktop frame (the whole screen, 10 % and 1 % of it
// changed; one and four slices) beside the distribution's x264 command line at the same preset on
// the same raw frames, and the full-range colour kernels beside libyuv's ARGBToNV12. The text
// scroll is the sessions-per-host benchmark's desktop as a recording encodes it, with the memory
// one encoder holds.
// Goals: full change at most 1.2 x the command line's time per frame, 1 % change 0.2 x of a
// full one once the screen is refined (BM_H264ChangeCost's ratio); the kernels within 2 x of
// libyuv.

#include "hostinfo.h"
#include "vncBitmask.h"
#include "vncEncodeBuf.h"
#include "vncEncodeManager.h"
#include "vncEncodeRegionH264Int.h"
#include "vncEncodeRegionTypes.h"
#include "vncEncodeRegionVideoInt.h"
#include "vncEncodeYUV.h"
#include "vncProtocol.h"
#include "vncX264Ext.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kCliFrames = 300;

std::vector<uint8_t> desktop(uint32_t n)
{
   std::vector<uint8_t> px((size_t)kW * kH * 4);
   for (int y = 0; y < kH; y++) {
      for (int x = 0; x < kW; x++) {
         uint8_t *p = &px[((size_t)y * kW + x) * 4];
         const bool text = y % 16 < 11 && ((x / 3 + y / 16 + n) % 7) < 4 && x < kW / 2;
         p[0] = text ? 30 : (uint8_t)(x + n);
         p[1] = text ? 30 : (uint8_t)(y * 2 + n);
         p[2] = text ? 40 : (uint8_t)((x ^ y) + 3 * n);
         p[3] = 255;
      }
   }
   return px;
}

void BM_ARGBToNV12_libyuv(benchmark::State &state)
{
   std::vector<uint8_t> src = desktop(1), y((size_t)kW * kH), uv((size_t)kW * kH / 2);
   for (auto _ : state) {
      libyuv::ARGBToNV12(src.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
      benchmark::DoNotOptimize(uv.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kW * kH * 4);
}
BENCHMARK(BM_ARGBToNV12_libyuv)->Unit(benchmark::kMillisecond);

void BM_ARGBToNV12F(benchmark::State &state)
{
   std::vector<uint8_t> src = desktop(1), y((size_t)kW * kH), uv((size_t)kW * kH / 2);
   for (auto _ : state) {
      ARGBToNV12F(src.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
      benchmark::DoNotOptimize(uv.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kW * kH * 4);
}
BENCHMARK(BM_ARGBToNV12F)->Unit(benchmark::kMillisecond);

void BM_ARGBToI444_libyuv(benchmark::State &state)
{
   std::vector<uint8_t> src = desktop(1), p((size_t)kW * kH * 3);
   for (auto _ : state) {
      libyuv::ARGBToI444(src.data(), kW * 4, p.data(), kW, p.data() + kW * kH, kW,
                         p.data() + 2 * kW * kH, kW, kW, kH);
      benchmark::DoNotOptimize(p.data());
   }
}
BENCHMARK(BM_ARGBToI444_libyuv)->Unit(benchmark::kMillisecond);

void BM_ARGBToF444(benchmark::State &state)
{
   std::vector<uint8_t> src = desktop(1), p((size_t)kW * kH * 3);
   for (auto _ : state) {
      ARGBToF444(src.data(), kW * 4, p.data(), kW, p.data() + kW * kH, kW, p.data() + 2 * kW * kH,
                 kW, kW, kH);
      benchmark::DoNotOptimize(p.data());
   }
}
BENCHMARK(BM_ARGBToF444)->Unit(benchmark::kMillisecond);

// Our encoder on a 1920x1080 screen with the given slice limit, or null without x264.
VNCRegionEncoder *createH264(int slices)
{
   static VNCClientCapsRecord caps = {1ull << VNC_CAP_H264_RECT};
   VNCRegionEncoderConfig c = {};
   c.rect = {0, 0, kW, kH};
   c.clientCaps = &caps;
   const uint8_t levels[4] = {28, 24, 18, 8};
   memcpy(c.dynamicConfig.quality.h264QpLevels, levels, 4);
   c.dynamicConfig.video.h264QpMax = 40;
   const uint8_t ages[4] = {2, 5, 10, 20};
   memcpy(c.dynamicConfig.video.ageLevels, ages, 4);
   c.dynamicConfig.video.fpsThreshold = 10;
   c.dynamicConfig.video.videoQpFloor = 28;
   c.dynamicConfig.video.dirtyQpFloor = 20;
   c.dynamicConfig.video.maxThreads = (uint8_t)slices;
   c.clientSupportsH264MultiSlice = 1;
   return VNCEncodeRegionH264_Create(&c);
}

// Feeds frames to one encoder: the first `rows` pixel rows (at least one block row) changed in
// each, alternating between two desktops, 1/30 s apart.
struct VideoFeed {
   VNCRegionEncoder *e;
   std::vector<uint8_t> frames[2] = {desktop(1), desktop(2)};
   VNCBitmask *dirty = VNCBitmask_Create(kW, kH, 16);
   VNCEncodeBuf buf = {};
   double t = (double)Hostinfo_SystemTimerNS() * 1e-9;
   uint32_t n = 0;

   explicit VideoFeed(VNCRegionEncoder *encoder) : e(encoder) { buf.limit = 64u << 20; }
   ~VideoFeed()
   {
      VNCBitmask_Destroy(dirty);
      free(buf.data);
   }
   VideoFeed(const VideoFeed &) = delete;
   VideoFeed &operator=(const VideoFeed &) = delete;

   void frame(int rows, uint8_t *pixels = nullptr)
   {
      VNCBitmask_Clear(dirty);
      if (rows > 0) {
         VNCBitmask_SetXYWH(dirty, 0, 0, kW, std::max(rows, 16));
      }
      VNCRegionEncoderFrame f = {};
      f.pixels = pixels != nullptr ? pixels : frames[n++ & 1].data();
      f.stride = kW * 4;
      f.frameId = -1;
      f.dirtyMask = dirty;
      f.captureTime = t += 1.0 / 30;
      f.byteBudget = 400000;
      buf.used = 0;
      e->encode(e, &f, &buf);
      benchmark::DoNotOptimize(buf.data);
   }
   // Still frames until the encoder has refined every block and rests (at most 20 s of them).
   void settle()
   {
      for (int i = 0; i < 600 && e->encodeState != VNC_REGENC_STATE_IDLE; i++) {
         frame(0);
      }
   }
};

double processCpuSeconds()
{
   timespec ts;
   clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
   return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Our encoder: args {percent of the screen changed per frame, slices}. Every frame of the
// sequence as it comes, the refinement of blocks that age after the first frame included.
void BM_H264Encode(benchmark::State &state)
{
   const int percent = (int)state.range(0);
   const int slices = (int)state.range(1);
   VNCEncodeManager_PowerOn();
   VNCEncodeRegionH264SetLibraryFile(VLK_BINARY_DIR "/lib/flarnRec/" VNC_X264_EXT_FILE);
   VNCRegionEncoder *e = createH264(slices);
   if (e == nullptr) {
      state.SkipWithError("no encoder");
      VNCEncodeManager_PowerOff();
      return;
   }
   {
      VideoFeed feed(e);
      for (auto _ : state) {
         feed.frame(kH * percent / 100);
      }
      state.counters["slices"] = (double)e->numThreads;
   }
   VNCRegionEncoder_Destroy(e);
   VNCEncodeRegionH264SetLibraryFile(nullptr);
   VNCEncodeManager_PowerOff();
}
BENCHMARK(BM_H264Encode)
    ->Args({100, 1})
    ->Args({10, 1})
    ->Args({1, 1})
    ->Args({100, 4})
    ->Args({10, 4})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond);

// The process's own pages (private clean and dirty), in KiB; 0 when unreadable.
long privateKiB()
{
   std::ifstream in("/proc/self/smaps_rollup");
   std::string key;
   long total = 0;
   long value = 0;
   while (in >> key) {
      if ((key == "Private_Clean:" || key == "Private_Dirty:") && in >> value) {
         total += value;
      }
   }
   return total;
}

constexpr int kCellW = 8;
constexpr int kCellH = 17;
constexpr int kPageLines = kH / kCellH + 1;
constexpr int kScrollLines = 64;

// kScrollLines + kPageLines lines of 8x17 text cells (a glyph per character from a fixed
// pattern, lines of different lengths), the last kPageLines repeating the first: frame i starts
// at line i % kScrollLines, so that the scroll runs on without a jump.
std::vector<uint8_t> textLines()
{
   const int lines = kScrollLines + kPageLines;
   std::vector<uint8_t> px((size_t)lines * kCellH * kW * 4, 255);
   for (int line = 0; line < kScrollLines; line++) {
      const int length = kW / kCellW - 2 - (line * 37) % 40;
      for (int c = 0; c < length; c++) {
         const uint32_t glyph = ((uint32_t)(line * 131 + c * 29) * 2654435761u) >> 8;
         if ((c * 7 + line) % 9 == 0) {
            continue; // a space
         }
         for (int y = 3; y < 14; y++) {
            for (int x = 1; x < 7; x++) {
               if ((glyph >> ((y * 5 + x * 3) % 24) & 1) != 0) {
                  uint8_t *p = &px[(((size_t)line * kCellH + y) * kW + c * kCellW + x) * 4];
                  p[0] = p[1] = p[2] = 40;
               }
            }
         }
      }
   }
   const size_t lineBytes = (size_t)kCellH * kW * 4;
   std::copy(px.begin(), px.begin() + (ptrdiff_t)(kPageLines * lineBytes),
             px.begin() + (ptrdiff_t)(kScrollLines * lineBytes));
   return px;
}

// Our one-slice encoder on a 1920x1080 page of text scrolling up one 17-pixel line per frame,
// every block changed, 30 frames a second (the sessions-per-host benchmark's xterm as the
// recording encodes it). Counters: bytes per frame, the mean QP of the coded MBs, and the
// private memory the encoder holds (the process's own pages after its frames less before it).
void BM_H264TextScroll(benchmark::State &state)
{
   VNCEncodeManager_PowerOn();
   VNCEncodeRegionH264SetLibraryFile(VLK_BINARY_DIR "/lib/flarnRec/" VNC_X264_EXT_FILE);
   std::vector<uint8_t> text = textLines();
   VideoFeed feed(nullptr); // its buffers before the baseline: only the encoder's count
   const long before = privateKiB();
   VNCRegionEncoder *e = createH264(1);
   if (e == nullptr) {
      state.SkipWithError("no encoder");
      VNCEncodeManager_PowerOff();
      return;
   }
   feed.e = e;
   const auto *h264 = reinterpret_cast<const VNCEncodeRegionH264 *>(e);
   double bytes = 0;
   double qpSum = 0;
   double coded = 0;
   uint32_t line = 0;
   for (auto _ : state) {
      const size_t at = (size_t)(line++ % kScrollLines) * kCellH * kW * 4;
      feed.frame(kH, text.data() + at);
      bytes += feed.buf.used;
      for (int32_t i = 0; i < h264->mbCount; i++) {
         if (h264->mbKind[(size_t)i] != kVNCX264MbUnchanged) {
            qpSum += h264->mbQP[(size_t)i];
            coded++;
         }
      }
   }
   const long held = privateKiB() - before;
   const double frames = (double)std::max<int64_t>(state.iterations(), 1);
   state.counters["bytesPerFrame"] = bytes / frames;
   state.counters["meanQP"] = coded > 0 ? qpSum / coded : 0;
   state.counters["encoderMiB"] = (double)held / 1024;
   VNCRegionEncoder_Destroy(e);
   VNCEncodeRegionH264SetLibraryFile(nullptr);
   VNCEncodeManager_PowerOff();
}
BENCHMARK(BM_H264TextScroll)->Iterations(150)->Unit(benchmark::kMillisecond);

// The cost of a change: processor time of all threads per frame once the screen has been
// refined, for a full change in every frame and for 1 % of it (a block row at the top). Arg:
// slices. Counter ratio = 1 % / full; goal 0.2 or less.
void BM_H264ChangeCost(benchmark::State &state)
{
   const int slices = (int)state.range(0);
   constexpr int kFrames = 60;
   VNCEncodeManager_PowerOn();
   VNCEncodeRegionH264SetLibraryFile(VLK_BINARY_DIR "/lib/flarnRec/" VNC_X264_EXT_FILE);
   double seconds[2] = {0, 0};
   const int rows[2] = {kH, kH / 100};
   for (auto _ : state) {
      for (int k = 0; k < 2; k++) {
         VNCRegionEncoder *e = createH264(slices);
         if (e == nullptr) {
            state.SkipWithError("no encoder");
            break;
         }
         {
            VideoFeed feed(e);
            feed.frame(kH);
            feed.settle();
            const double t0 = processCpuSeconds();
            for (int i = 0; i < kFrames; i++) {
               feed.frame(rows[k]);
            }
            seconds[k] += processCpuSeconds() - t0;
         }
         VNCRegionEncoder_Destroy(e);
      }
   }
   const double iterations = (double)std::max<int64_t>(state.iterations(), 1);
   state.counters["fullMs"] = seconds[0] * 1000 / kFrames / iterations;
   state.counters["onePercentMs"] = seconds[1] * 1000 / kFrames / iterations;
   state.counters["ratio"] = seconds[0] > 0 ? seconds[1] / seconds[0] : 0;
   VNCEncodeRegionH264SetLibraryFile(nullptr);
   VNCEncodeManager_PowerOff();
}
BENCHMARK(BM_H264ChangeCost)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

// The x264 command line on 300 raw NV12 frames of the same desktop; the time per frame counts
// 299 frames (the first one pays the start-up). Arg: its --threads (0: its default, one frame
// thread per processor and a half; 1: one thread, as our one-slice encoder runs).
void BM_X264CommandLine(benchmark::State &state)
{
   char dir[] = "/tmp/vlkX264BenchXXXXXX";
   if (mkdtemp(dir) == nullptr) {
      state.SkipWithError("no temporary directory");
      return;
   }
   const std::string raw = std::string(dir) + "/in.nv12";
   FILE *f = fopen(raw.c_str(), "wb");
   std::vector<uint8_t> y((size_t)kW * kH), uv((size_t)kW * kH / 2);
   for (int i = 0; i < kCliFrames; i++) {
      std::vector<uint8_t> px = desktop((uint32_t)(1 + (i & 1)));
      libyuv::ARGBToNV12(px.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
      fwrite(y.data(), 1, y.size(), f);
      fwrite(uv.data(), 1, uv.size(), f);
   }
   fclose(f);
   const std::string cmd =
       "x264 --quiet --preset ultrafast --tune zerolatency --no-cabac "
       "--bframes 0 --qp 30 --input-csp nv12 --input-res 1920x1080 -o /dev/null " +
       raw + " 2>/dev/null";
   for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      if (system(cmd.c_str()) != 0) {
         state.SkipWithError("x264 failed");
         break;
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      state.SetIterationTime(took.count() / (kCliFrames - 1));
   }
   std::string rm = std::string("rm -rf ") + dir;
   if (system(rm.c_str()) != 0) {
      state.SkipWithError("cleanup failed");
   }
}
BENCHMARK(BM_X264CommandLine)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// ---- HEVC beside the x265 command line ----

constexpr int kHevcFrames = 30;

// A scrolling desktop: frame i is the first one moved up by 4 i rows (new rows at the bottom).
std::vector<uint8_t> scrolled(const std::vector<uint8_t> &tall, int i)
{
   return std::vector<uint8_t>(tall.begin() + (ptrdiff_t)i * 4 * kW * 4,
                               tall.begin() + (ptrdiff_t)(i * 4 + kH) * kW * 4);
}

// The average PSNR (all planes) of a stream against the I420 source file, by ffmpeg; 0 on
// failure.
double streamPsnr(const std::string &stream, const std::string &source)
{
   // Both inputs at one frame rate, so that the filter pairs frame n with frame n.
   const std::string cmd = "ffmpeg -nostdin -v info -r 30 -i " + stream +
                           " -f rawvideo -framerate 30 -pix_fmt yuv420p -s 1920x1080 -i " + source +
                           " -lavfi '[0:v][1:v]psnr' -f null - 2>&1";
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return 0;
   }
   std::string out;
   char line[4096];
   while (fgets(line, sizeof line, p) != nullptr) {
      out += line;
   }
   pclose(p);
   const size_t at = out.find("average:");
   return at == std::string::npos ? 0 : atof(out.c_str() + at + 8);
}

long fileSize(const std::string &path)
{
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) {
      return 0;
   }
   fseek(f, 0, SEEK_END);
   const long n = ftell(f);
   fclose(f);
   return n;
}

// Our HEVC encoder and the x265 command line (preset ultrafast, tune zerolatency, the same I420
// pictures) on 30 frames of a scrolling 1080p desktop: bytes, PSNR by ffmpeg, processor time
// per frame, and the calls of ours that returned no picture (held: goal 0). The command line
// runs at CRF 24 to 32; bytesRatio = our bytes / the command line's bytes at our PSNR (linear
// between its two nearest points); goal 1.1 or less.
void BM_HEVCCommandLine(benchmark::State &state)
{
   char dir[] = "/tmp/vlkX265BenchXXXXXX";
   if (mkdtemp(dir) == nullptr) {
      state.SkipWithError("no temporary directory");
      return;
   }
   const std::string d = dir;
   std::vector<uint8_t> tall = desktop(1);
   {
      std::vector<uint8_t> more = desktop(7);
      tall.insert(tall.end(), more.begin(), more.end());
   }
   std::vector<std::vector<uint8_t>> frames;
   for (int i = 0; i < kHevcFrames; i++) {
      frames.push_back(scrolled(tall, i));
   }
   FILE *src = fopen((d + "/src.yuv").c_str(), "wb");
   std::vector<uint8_t> yuv((size_t)kW * kH * 3 / 2);
   for (const std::vector<uint8_t> &f : frames) {
      libyuv::ARGBToI420(f.data(), kW * 4, yuv.data(), kW, yuv.data() + kW * kH, kW / 2,
                         yuv.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
      fwrite(yuv.data(), 1, yuv.size(), src);
   }
   fclose(src);

   VNCEncodeManager_PowerOn();
   VNCClientCapsRecord caps = {1ull << VNC_CAP_H264_RECT};
   VNCRegionEncoderConfig c = {};
   c.rect = {0, 0, kW, kH};
   c.clientCaps = &caps;
   c.clientSupportsHEVC = 1;
   double ourSeconds = 0;
   long ourBytes = 0;
   int held = 0;
   for (auto _ : state) {
      VNCRegionEncoder *e = VNCEncodeRegionHEVC_Create(&c);
      if (e == nullptr) {
         state.SkipWithError("no HEVC encoder");
         break;
      }
      FILE *out = fopen((d + "/ours.hevc").c_str(), "wb");
      {
         VideoFeed feed(e);
         for (std::vector<uint8_t> &f : frames) {
            const double t0 = processCpuSeconds();
            feed.frame(kH, f.data());
            ourSeconds += processCpuSeconds() - t0;
            // One H264Rect: a 12-byte header, stream flags, screen, length, then the data.
            if (feed.buf.used <= 20) {
               held++;
               continue;
            }
            fwrite(feed.buf.data + 20, 1, feed.buf.used - 20, out);
            ourBytes += (long)feed.buf.used - 20;
         }
      }
      fclose(out);
      VNCRegionEncoder_Destroy(e);
   }
   VNCEncodeManager_PowerOff();
   const double ourPsnr = streamPsnr(d + "/ours.hevc", d + "/src.yuv");

   struct Point {
      double psnr;
      long bytes;
   };
   std::vector<Point> cli;
   for (int crf = 24; crf <= 32; crf += 2) {
      const std::string out = d + "/cli" + std::to_string(crf) + ".hevc";
      const std::string cmd = "x265 --log-level error --preset ultrafast --tune zerolatency "
                              "--input-res 1920x1080 --fps 30 --crf " +
                              std::to_string(crf) + " --input " + d + "/src.yuv -o " + out;
      if (system(cmd.c_str()) != 0) {
         state.SkipWithError("x265 failed");
         break;
      }
      cli.push_back({streamPsnr(out, d + "/src.yuv"), fileSize(out)});
   }
   double cliBytes = 0;
   for (size_t i = 0; i + 1 < cli.size(); i++) {
      const Point &hi = cli[i], &lo = cli[i + 1]; // CRF rises: PSNR falls
      if (ourPsnr <= hi.psnr && ourPsnr >= lo.psnr && hi.psnr > lo.psnr) {
         const double w = (ourPsnr - lo.psnr) / (hi.psnr - lo.psnr);
         cliBytes = (double)lo.bytes + w * (double)(hi.bytes - lo.bytes);
      }
   }
   // Time per frame of the command line at CRF 28, from its own run under time's clock.
   const std::string timed = "/usr/bin/time -f %U:%S -o " + d +
                             "/time x265 --log-level error "
                             "--preset ultrafast --tune zerolatency --input-res 1920x1080 "
                             "--fps 30 --crf 28 --input " +
                             d + "/src.yuv -o /dev/null";
   double cliSeconds = 0;
   if (system(timed.c_str()) == 0) {
      FILE *t = fopen((d + "/time").c_str(), "r");
      double user = 0, sys = 0;
      if (t != nullptr && fscanf(t, "%lf:%lf", &user, &sys) == 2) {
         cliSeconds = user + sys;
      }
      if (t != nullptr) {
         fclose(t);
      }
   }
   const double runs = (double)std::max<int64_t>(state.iterations(), 1);
   state.counters["held"] = held;
   state.counters["ourPsnr"] = ourPsnr;
   state.counters["ourKB"] = (double)ourBytes / runs / 1000;
   state.counters["cliKBAtOurPsnr"] = cliBytes / 1000;
   state.counters["bytesRatio"] = cliBytes > 0 ? (double)ourBytes / runs / cliBytes : 0;
   state.counters["ourMsPerFrame"] = ourSeconds * 1000 / kHevcFrames / runs;
   state.counters["cliMsPerFrame"] = cliSeconds * 1000 / kHevcFrames;
   const std::string rm = "rm -rf " + d;
   if (system(rm.c_str()) != 0) {
      state.SkipWithError("cleanup failed");
   }
}
BENCHMARK(BM_HEVCCommandLine)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
