// A stock Tight viewer against the display server on Xvfb: libvncclient, asking for Tight with
// JPEG quality 8, watches a video played into an area of the screen (rfbTightWatch), and the
// adaptive encoder must send each update as a few merged JPEG rectangles that the viewer decodes
// to what the X server shows: after the screen settles, the viewer's framebuffer is compared with
// xwd's dump of the root window. On a link too slow for the best quality, the video goes out at
// a lower one and is refined after it stops with Tight's lossless basic compression: the viewer
// then shows the screen exactly. TigerVNC's viewer, on a second Xvfb, must come to show the
// served screen exactly too (its window against the served root window, both through xwd).

#include "displayHost.h"
#include "peerProcess.h"
#include "xvfbServer.h"

#include "preference.h"
#include "vthread.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Image {
   int width = 0;
   int height = 0;
   std::vector<uint32_t> pixels; // red in bits 16-23
};

uint32_t Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// A 24-bit TrueColor ZPixmap dump of xwd (32 bits a pixel); empty when it is not one.
Image ReadXwd(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   const std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
   Image img;
   if (d.size() < 100) {
      return img;
   }
   const uint32_t headerSize = Be32(&d[0]);
   const uint32_t format = Be32(&d[8]), depth = Be32(&d[12]);
   const uint32_t width = Be32(&d[16]), height = Be32(&d[20]);
   const uint32_t byteOrder = Be32(&d[28]), bpp = Be32(&d[44]), bpl = Be32(&d[48]);
   const uint32_t ncolors = Be32(&d[76]);
   const size_t data = (size_t)headerSize + (size_t)ncolors * 12;
   if (format != 2 || depth != 24 || bpp != 32 || width > 8192 || height > 8192 ||
       data + (size_t)bpl * height > d.size() || bpl < width * 4) {
      return img;
   }
   img.width = (int)width;
   img.height = (int)height;
   img.pixels.resize((size_t)width * height);
   for (uint32_t y = 0; y < height; y++) {
      for (uint32_t x = 0; x < width; x++) {
         const uint8_t *p = &d[data + (size_t)y * bpl + x * 4];
         img.pixels[(size_t)y * width + x] =
             (byteOrder == 0 ? (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]
                             : (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
      }
   }
   return img;
}

std::map<std::string, double> ParseLine(const std::string &line)
{
   std::map<std::string, double> out;
   std::istringstream in(line);
   std::string item;
   while (in >> item) {
      const size_t eq = item.find('=');
      if (eq != std::string::npos) {
         out[item.substr(0, eq)] = atof(item.c_str() + eq + 1);
      }
   }
   return out;
}

struct Compare {
   double psnr;          // over the whole screen
   double worstBlockMae; // the largest mean absolute error of a 16x16 block
};

Compare CompareImages(const Image &a, const Image &b)
{
   double sum = 0;
   double worst = 0;
   for (int by = 0; by < a.height; by += 16) {
      for (int bx = 0; bx < a.width; bx += 16) {
         double blockSum = 0;
         int n = 0;
         for (int y = by; y < std::min(by + 16, a.height); y++) {
            for (int x = bx; x < std::min(bx + 16, a.width); x++) {
               const uint32_t p = a.pixels[(size_t)y * a.width + x];
               const uint32_t q = b.pixels[(size_t)y * b.width + x];
               for (int c = 0; c < 24; c += 8) {
                  const int d = (int)(p >> c & 255) - (int)(q >> c & 255);
                  sum += d * d;
                  blockSum += std::abs(d);
                  n++;
               }
            }
         }
         worst = std::max(worst, blockSum / n);
      }
   }
   const double mse = sum / ((double)a.width * a.height * 3);
   return {mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), worst};
}

struct AreaCase {
   const char *name;
   int x, y, w, h;
   uint32_t bandwidth; // bytes a second the host allows; 0: the loopback link's
   bool exact;         // the settled screen is refined to lossless
};

class StockTightTest : public ::testing::TestWithParam<AreaCase> {};

// The video's updates come as a few large rectangles, not a tile per few blocks; once the screen
// settles the viewer shows what the X server shows, everywhere (a rectangle coded from the wrong
// place or announced at the wrong place leaves a block far off).
TEST_P(StockTightTest, VideoArrivesMergedAndDecodesToTheScreen)
{
   const AreaCase &c = GetParam();
   static const bool threads = [] {
      VThread_Init("main");
      Preference_DisableUserPreferences();
      return true;
   }();
   (void)threads;
   XvfbServer x;
   if (x.display().empty()) {
      GTEST_SKIP() << "Xvfb cannot start";
   }
   Preference_SetFromString(("mks.x.displayStringOverride=" + x.display()).c_str(), true);
   HostConfig config;
   config.setPassword("tightpw");
   config.dynamic.allowAdaptive = 1;
   config.dynamic.adaptiveSolidFill = 1;
   config.dynamic.boostFrames = 1;
   config.dynamic.maxBandwidthKbpsPerMegaPixelSlope = 0;
   if (c.bandwidth == 0) {
      config.dynamic.minBandwidth = 100000000;
   } else {
      config.dynamic.maxBandwidth = c.bandwidth;
   }
   DisplayHost host(config, 64, 48, 1, VNCServerOS_Init);
   const int port = host.listen(true);
   char dir[] = "/tmp/w90-stockTight-XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   const std::string fb = std::string(dir) + "/viewer.bin";
   const std::string xwd = std::string(dir) + "/screen.xwd";
   PeerProcess watch("DISPLAY=" + x.display() + " " + RFB_TIGHT_WATCH_PATH + " 127.0.0.1 " +
                     std::to_string(port) + " tightpw " + std::to_string(c.x) + " " +
                     std::to_string(c.y) + " " + std::to_string(c.w) + " " + std::to_string(c.h) +
                     " 2 4 " + fb + " 2>&1");
   ASSERT_TRUE(host.pumpUntil([&] { return watch.finished(); }, 40000));
   const std::string line = watch.lastLine();
   printf("%s: %s\n", c.name, line.c_str());
   auto m = ParseLine(line);
   ASSERT_GT(m["updates"], 10) << line;
   // Before the merge a 640x360 update came as over a hundred tiles of 2048 pixels.
   EXPECT_LE(m["rects"] / m["updates"], 8) << line;
   EXPECT_GT(m["psnr"], 30) << line;

   ASSERT_EQ(system(("DISPLAY=" + x.display() + " xwd -root -silent > " + xwd).c_str()), 0);
   const Image screen = ReadXwd(xwd);
   ASSERT_EQ(screen.width, 1024);
   ASSERT_EQ(screen.height, 768);
   std::ifstream in(fb, std::ios::binary);
   Image viewer;
   viewer.width = screen.width;
   viewer.height = screen.height;
   viewer.pixels.resize(screen.pixels.size());
   in.read(reinterpret_cast<char *>(viewer.pixels.data()),
           (std::streamsize)(viewer.pixels.size() * 4));
   ASSERT_TRUE(in.good());
   for (uint32_t &p : viewer.pixels) {
      p &= 0xffffff;
   }
   const Compare cmp = CompareImages(viewer, screen);
   if (c.exact) {
      EXPECT_EQ(m["lossyShare"], 0) << line;
      EXPECT_EQ(cmp.worstBlockMae, 0) << line;
   } else {
      EXPECT_GT(cmp.psnr, 35) << line;
      EXPECT_LT(cmp.worstBlockMae, 12) << line;
   }
   unlink(fb.c_str());
   unlink(xwd.c_str());
   rmdir(dir);
}

// A desktop of few colours with a picture of many: text-like strokes of two colours in the top
// half, squares of twelve colours below, a photo-like picture with grain in the middle.
bool DrawDesktop(const std::string &display)
{
   Display *dpy = XOpenDisplay(display.c_str());
   if (dpy == nullptr) {
      return false;
   }
   const int screen = DefaultScreen(dpy);
   const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
   auto *px = static_cast<uint32_t *>(malloc((size_t)w * h * 4));
   for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
         uint32_t c;
         if (x >= 300 && x < 700 && y >= 200 && y < 500) {
            const uint32_t grain = (uint32_t)(x * 2654435761u ^ y * 40503u) >> 28;
            c = (uint32_t)(120 + 60 * std::sin(x * 0.03) + grain) << 16 |
                (uint32_t)(110 + 50 * std::cos(y * 0.05) + grain) << 8 |
                (uint32_t)(90 + 40 * std::sin((x + y) * 0.02) + grain);
         } else if (y < h / 2) {
            c = (x / 2 + y / 3) % 5 == 0 || (x * 7 + y) % 11 == 0 ? 0x202830 : 0xf0f0e8;
         } else {
            const uint32_t k = (uint32_t)(x / 16 + y / 16) % 12;
            c = (k * 0x15) << 16 | (255 - k * 0x13) << 8 | (k * 0x29 & 255);
         }
         px[(size_t)y * w + x] = c;
      }
   }
   XImage *image = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0,
                                reinterpret_cast<char *>(px), (unsigned)w, (unsigned)h, 32, 0);
   XPutImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, screen), image, 0, 0, 0, 0, (unsigned)w,
             (unsigned)h);
   XSync(dpy, False);
   XDestroyImage(image);
   XCloseDisplay(dpy);
   return true;
}

Image Xwd(const std::string &display, const std::string &path)
{
   if (system(("DISPLAY=" + display + " xwd -root -silent > " + path).c_str()) != 0) {
      return {};
   }
   return ReadXwd(path);
}

// The viewer full-screen on its own Xvfb of the same size shows the served screen pixel for
// pixel once refinement is done: merged JPEG rectangles, fills, and Tight's lossless basic
// rectangles (palette of two, palette of many, copy) all through TigerVNC's decoder.
TEST(StockTightViewerTest, TigerVncViewerComesToShowTheScreenExactly)
{
   if (access("/usr/bin/xtigervncviewer", X_OK) != 0) {
      GTEST_SKIP() << "TigerVNC's viewer is not installed";
   }
   static const bool threads = [] {
      VThread_Init("main");
      Preference_DisableUserPreferences();
      return true;
   }();
   (void)threads;
   XvfbServer served;
   XvfbServer viewerX;
   if (served.display().empty() || viewerX.display().empty()) {
      GTEST_SKIP() << "Xvfb cannot start";
   }
   ASSERT_TRUE(DrawDesktop(served.display()));
   Preference_SetFromString(("mks.x.displayStringOverride=" + served.display()).c_str(), true);
   HostConfig config;
   config.dynamic.allowAdaptive = 1;
   config.dynamic.adaptiveSolidFill = 1;
   config.dynamic.boostFrames = 1;
   config.dynamic.maxBandwidthKbpsPerMegaPixelSlope = 0;
   config.dynamic.maxBandwidth = 1500000; // below the best level: sent lossy, then refined
   DisplayHost host(config, 64, 48, 1, VNCServerOS_Init);
   const int port = host.listen(true);
   char dir[] = "/tmp/w90-tigerTight-XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   PeerProcess viewer("DISPLAY=" + viewerX.display() + " HOME=" + dir +
                      " /usr/bin/xtigervncviewer -FullScreen -SecurityTypes None"
                      " -PreferredEncoding Tight -AutoSelect=0 -QualityLevel 8 -CompressLevel 6"
                      " -DotWhenNoCursor=0 127.0.0.1::" +
                      std::to_string(port) + " 2>&1");
   const std::string a = std::string(dir) + "/served.xwd";
   const std::string b = std::string(dir) + "/viewer.xwd";
   const Image want = Xwd(served.display(), a);
   ASSERT_EQ(want.width, 1024);
   Compare cmp = {0, 255};
   for (int i = 0; i < 40 && cmp.worstBlockMae != 0 && !viewer.finished(); i++) {
      host.pump(500);
      const Image got = Xwd(viewerX.display(), b);
      if (got.width == want.width && got.height == want.height) {
         cmp = CompareImages(got, want);
      }
   }
   EXPECT_EQ(cmp.worstBlockMae, 0) << "PSNR " << cmp.psnr << "\n" << viewer.output();
   EXPECT_FALSE(viewer.finished()) << viewer.output();
   unlink(a.c_str());
   unlink(b.c_str());
   system(("rm -rf " + std::string(dir)).c_str());
}

const AreaCase kAreas[] = {
    {"aligned640x360", 32, 32, 640, 360, 0, false},
    {"unaligned601x333", 7, 21, 601, 333, 0, false},
    {"slowLinkRefinedToLossless", 40, 100, 640, 360, 1500000, true},
};

INSTANTIATE_TEST_SUITE_P(Areas, StockTightTest, ::testing::ValuesIn(kAreas),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
