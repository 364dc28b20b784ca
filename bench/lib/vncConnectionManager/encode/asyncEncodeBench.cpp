// Frames through the whole display-server path (the fake screen source's damage, the connection
// manager's capture and fan-out, the encoder's region-encoder jobs on the "vncConnectionMgr"
// pool, the socket transport and our client decoder on loopback) beside what a plain codec
// costs for the same pixels:
//   - a 1920x1080 desktop scroll (xterm text captured once from Xvfb) through the Flarn region
//     encoder, beside tjCompress2 of the same dirty blocks at JPEG quality 90;
//   - a 640x360 video region (ffmpeg testsrc2) through the software H.264 region encoder, beside
//     libx264 at its ultrafast preset and zerolatency tune with the region encoder's base QP.
// Goals: scroll at 60 fps or more with at most a fifth of JPEG's bits per frame; video within
// 5 % of x264's bits and 10 % of its frame rate. Counters: fps and bits per frame.

#include "displayHost.h"
#include "peerCommand.h"
#include "vncDecodeHarness.h"
#include "vncEncodeInt.h"
#include "vncEncodeRegionVideoInt.h"
#include "vncX264Ext.h"
#include "vthread.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <turbojpeg.h>
#include <x264.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

constexpr uint32_t kBlock = 16;

// The scroll: one screen of xterm text captured from Xvfb, moved up by one 16-pixel line per
// frame (the page wraps round), so every frame changes every text row.
const Frames &ScrollFrames()
{
   static const Frames frames = [] {
      Frames out;
      char dir[] = "/tmp/vlkScrollBenchXXXXXX";
      if (mkdtemp(dir) == nullptr) {
         return out;
      }
      std::string d = dir;
      std::string text = d + "/page.txt";
      std::string shot = d + "/page.raw";
      std::ofstream page(text);
      for (int i = 0; i < 400; i++) {
         page << i << ": the quick brown fox jumps over the lazy dog " << (i * 7919 % 1000)
              << " lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod "
              << "tempor incididunt ut labore et dolore magna aliqua\n";
      }
      page.close();
      // A private server of the desktop's size (it picks a free display), an xterm paging the
      // text, one grab; both processes are ended by their ids.
      peerOutput("cd " + shellQuote(d) +
                 " && { Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>disp "
                 ">/dev/null 2>&1 & xv=$!; for i in $(seq 100); do [ -s disp ] && break; "
                 "sleep 0.1; done; x=:$(cat disp); DISPLAY=$x xterm -geometry 240x80+0+0 -fa "
                 "'DejaVu Sans Mono' -fs 10 -e less -S page.txt >/dev/null 2>&1 & xt=$!; sleep 2; "
                 "ffmpeg -v quiet -y -f x11grab -draw_mouse 0 -video_size 1920x1080 -i $x+0,0 "
                 "-frames:v 1 -f rawvideo -pix_fmt bgr0 page.raw; kill $xt $xv; wait; } "
                 ">/dev/null 2>&1");
      std::ifstream in(shot, std::ios::binary);
      std::vector<uint8_t> p(1920 * 1080 * 4);
      if (in.read(reinterpret_cast<char *>(p.data()), static_cast<std::streamsize>(p.size()))) {
         const size_t row = 1920 * 4;
         for (uint32_t k = 0; k < 60; k++) {
            std::vector<uint8_t> f(p.size());
            for (uint32_t y = 0; y < 1080; y++) {
               uint32_t from = (y + 16 * k) % 1080;
               memcpy(&f[y * row], &p[from * row], row);
            }
            out.push_back(std::move(f));
         }
      }
      peerOutput("rm -rf " + shellQuote(dir));
      return out;
   }();
   return frames;
}

const Frames &VideoFrames()
{
   static const Frames frames = [] {
      Frames out;
      char dir[] = "/tmp/vlkVideoBenchXXXXXX";
      if (mkdtemp(dir) == nullptr) {
         return out;
      }
      std::string raw = std::string(dir) + "/v.raw";
      std::string cmd = "ffmpeg -v quiet -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 90 "
                        "-f rawvideo -pix_fmt bgr0 " +
                        shellQuote(raw) + " && echo ok";
      if (peerOutputTrimmed(cmd) == "ok") {
         std::ifstream in(raw, std::ios::binary);
         std::vector<uint8_t> f(640 * 360 * 4);
         while (
             in.read(reinterpret_cast<char *>(f.data()), static_cast<std::streamsize>(f.size()))) {
            out.push_back(f);
         }
      }
      peerOutput("rm -rf " + shellQuote(dir));
      return out;
   }();
   return frames;
}

// The changed 16-pixel blocks of b against a, as one rectangle per run of blocks in a block row.
std::vector<Rect> Changes(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int32_t w,
                          int32_t h)
{
   std::vector<Rect> rects;
   for (int32_t by = 0; by < h; by += kBlock) {
      int32_t runStart = -1;
      for (int32_t bx = 0; bx <= w; bx += kBlock) {
         bool changed = false;
         for (int32_t y = by; bx < w && !changed && y < std::min(h, by + 16); y++) {
            size_t at = (static_cast<size_t>(y) * w + bx) * 4;
            size_t n = static_cast<size_t>(std::min<int32_t>(16, w - bx)) * 4;
            changed = memcmp(&a[at], &b[at], n) != 0;
         }
         if (changed && runStart < 0) {
            runStart = bx;
         } else if (!changed && runStart >= 0) {
            rects.push_back({runStart, by, std::min(bx, w), std::min(by + 16, h)});
            runStart = -1;
         }
      }
   }
   return rects;
}

class Client {
 public:
   Client(int port, const std::function<void(VNCDecoderOptions &)> &options)
   {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
      options(dec.options);
      dec.sendFd = fd_;
      dec.start();
   }
   ~Client() { close(fd_); }
   void serve()
   {
      static uint8_t buf[1 << 20];
      for (int i = 0; i < 256; i++) {
         ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
         if (n <= 0) {
            return;
         }
         dec.feed(std::vector<uint8_t>(buf, buf + n));
      }
   }
   bool ok() const { return ok_; }
   vnctest::DecoderHarness dec;

 private:
   int fd_ = -1;
   bool ok_ = false;
};

// The encoder's counters of the connection, read under the manager's lock.
struct Counters {
   uint64_t frames = 0;
   uint64_t bytes = 0;
};

Counters Read(uint64_t cnx)
{
   Counters c;
   VNCConnectionManagerLock();
   VNCConnection *conn = VNCConnectionManagerFind(cnx);
   if (conn != nullptr && conn->encoder != nullptr) {
      VNCLock_Acquire(conn->encoder->lock, "bench");
      c.frames = conn->encoder->framesSent;
      c.bytes = conn->encoder->totalBytes;
      VNCLock_Release(conn->encoder->lock);
   }
   VNCConnectionManagerUnlock();
   return c;
}

// Plays frames through the display server, one update per frame.
void Pipeline(benchmark::State &state, const Frames &frames, int32_t w, int32_t h,
              void (*host)(VNCHostDynamicConfig &), void (*client)(VNCDecoderOptions &),
              const char *h264Library = nullptr)
{
   if (frames.size() < 2) {
      state.SkipWithError("no frames (a capture tool is missing)");
      return;
   }
   VThread_Init("asyncEncodeBench"); // pool threads end without ending the process
   HostConfig config;
   config.cmgr.threadPools = 1;
   config.cmgr.poolFixed = 4;
   config.dynamic.maxFPS = 240;
   config.dynamic.boostFrames = 1;
   host(config.dynamic);
   DisplayHost display(config, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1);
   // The codec library is named while the encode manager lives (between the manager's init and
   // exit), and again cleared before it goes.
   struct Library {
      explicit Library(const char *file) : set(file != nullptr)
      {
         if (set) {
            VNCEncodeRegionH264SetLibraryFile(file);
         }
      }
      ~Library()
      {
         if (set) {
            VNCEncodeRegionH264SetLibraryFile(nullptr);
         }
      }
      bool set;
   } library(h264Library);
   FakeScreenState &fake = FakeScreenState::get();
   memcpy(fake.pixels[0].data(), frames[0].data(), frames[0].size());
   Client c(display.listen(true), client);
   uint64_t cnx = 0;
   bool started = display.pumpUntil(
       [&] {
          c.serve();
          cnx = display.lastAccepted();
          return cnx != 0 && Read(cnx).frames >= 1;
       },
       20000);
   if (!c.ok() || !started) {
      state.SkipWithError("the client got no first frame");
      return;
   }
   display.pump(300);
   Counters start = Read(cnx);
   size_t k = 0;
   const std::vector<uint8_t> *prev = &frames[0];
   for (auto _ : state) {
      const std::vector<uint8_t> &next = frames[1 + k++ % (frames.size() - 1)];
      std::vector<Rect> changes = Changes(*prev, next, w, h);
      prev = &next;
      memcpy(fake.pixels[0].data(), next.data(), next.size());
      if (changes.empty()) {
         continue;
      }
      uint64_t before = Read(cnx).frames;
      fake.damage[0].insert(fake.damage[0].end(), changes.begin(), changes.end());
      fake.notify(VNC_SERVEROS_SCREENS_DIRTY & 1u);
      display.pumpUntil(
          [&] {
             c.serve();
             return Read(cnx).frames > before;
          },
          5000);
   }
   Counters end = Read(cnx);
   double frames_ = static_cast<double>(end.frames - start.frames);
   state.counters["fps"] = benchmark::Counter(frames_, benchmark::Counter::kIsRate);
   state.counters["bitsPerFrame"] =
       frames_ > 0 ? 8.0 * static_cast<double>(end.bytes - start.bytes) / frames_ : 0;
}

void FlarnHost(VNCHostDynamicConfig &d)
{
   d.allowFlarnCodec = 1;
   d.allowFlarnSharedCache = 1;
   d.allowFlarnMultislice = 1;
   d.allowFlarnDynamicSlices = 1;
   d.useUpdateCache = 1;
}

void FlarnClient(VNCDecoderOptions &o)
{
   o.allowFlarnCodec = true;
   o.flarnMaxProtocolVersion = 3;
   o.allowFlarnSlices = true;
   o.allowFlarnDynamicSlices = true;
   o.allowClientStateAck = true;
   o.updateCacheKiB = 1u << 17;
   o.updateCacheMaxSlots = 64;
}

void VideoHost(VNCHostDynamicConfig &d)
{
   d.allowH264 = 1;
   d.allowSoftwareH264 = 1;
   d.videoMaxThreads = 1;
}

void VideoClient(VNCDecoderOptions &o)
{
   o.allowH264 = true;
   o.allowClientStateAck = true;
}

void BM_ScrollThroughFlarn(benchmark::State &state)
{
   Pipeline(state, ScrollFrames(), 1920, 1080, FlarnHost, FlarnClient);
}
BENCHMARK(BM_ScrollThroughFlarn)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// tjCompress2 of each frame's changed blocks (their bounding box) at quality 90.
void BM_ScrollJpeg(benchmark::State &state)
{
   const Frames &frames = ScrollFrames();
   if (frames.size() < 2) {
      state.SkipWithError("no frames (a capture tool is missing)");
      return;
   }
   tjhandle tj = tjInitCompress();
   size_t k = 0;
   double bits = 0;
   double n = 0;
   for (auto _ : state) {
      const std::vector<uint8_t> &a = frames[k % (frames.size() - 1)];
      const std::vector<uint8_t> &b = frames[1 + k % (frames.size() - 1)];
      k++;
      std::vector<Rect> changes = Changes(a, b, 1920, 1080);
      if (changes.empty()) {
         continue;
      }
      Rect box = changes[0];
      for (const Rect &r : changes) {
         box = {std::min(box.left, r.left), std::min(box.top, r.top), std::max(box.right, r.right),
                std::max(box.bottom, r.bottom)};
      }
      unsigned char *jpeg = nullptr;
      unsigned long size = 0;
      tjCompress2(tj, &b[(static_cast<size_t>(box.top) * 1920 + box.left) * 4],
                  box.right - box.left, 1920 * 4, box.bottom - box.top, TJPF_BGRX, &jpeg, &size,
                  TJSAMP_420, 90, TJFLAG_FASTDCT);
      bits += 8.0 * static_cast<double>(size);
      n++;
      tjFree(jpeg);
   }
   tjDestroy(tj);
   state.counters["fps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
   state.counters["bitsPerFrame"] = n > 0 ? bits / n : 0;
}
BENCHMARK(BM_ScrollJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VideoThroughH264(benchmark::State &state)
{
   Pipeline(state, VideoFrames(), 640, 360, VideoHost, VideoClient,
            VLK_BINARY_DIR "/lib/flarnRec/" VNC_X264_EXT_FILE);
}
BENCHMARK(BM_VideoThroughH264)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// libx264 itself on the same frames: one thread, ultrafast, zerolatency, constant QP 30.
void BM_VideoX264(benchmark::State &state)
{
   const Frames &frames = VideoFrames();
   if (frames.size() < 2) {
      state.SkipWithError("no frames (ffmpeg is missing)");
      return;
   }
   x264_param_t p;
   x264_param_default_preset(&p, "ultrafast", "zerolatency");
   p.i_width = 640;
   p.i_height = 360;
   p.i_csp = X264_CSP_I420;
   p.i_threads = 1;
   p.rc.i_rc_method = X264_RC_CQP;
   p.rc.i_qp_constant = 30;
   p.i_log_level = X264_LOG_NONE;
   x264_t *h = x264_encoder_open(&p);
   x264_picture_t pic;
   x264_picture_alloc(&pic, X264_CSP_I420, 640, 360);
   size_t k = 0;
   double bits = 0;
   double n = 0;
   for (auto _ : state) {
      const std::vector<uint8_t> &f = frames[k++ % frames.size()];
      libyuv::ARGBToI420(f.data(), 640 * 4, pic.img.plane[0], pic.img.i_stride[0], pic.img.plane[1],
                         pic.img.i_stride[1], pic.img.plane[2], pic.img.i_stride[2], 640, 360);
      pic.i_pts = static_cast<int64_t>(k);
      x264_nal_t *nals = nullptr;
      int count = 0;
      x264_picture_t out;
      int size = x264_encoder_encode(h, &nals, &count, &pic, &out);
      bits += 8.0 * std::max(size, 0);
      n++;
   }
   x264_picture_clean(&pic);
   x264_encoder_close(h);
   state.counters["fps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
   state.counters["bitsPerFrame"] = n > 0 ? bits / n : 0;
}
BENCHMARK(BM_VideoX264)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
