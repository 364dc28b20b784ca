// Topology of the X11 back end: the limits of a client's layout, the driver-module version sniff,
// the old RandR size choice, the autofit mode names and the control extension's request bytes
// as tables; layouts of 1, 2 and 4 screens applied through RandR 1.2 on Xorg with the vlkmem
// driver, read back with xrandr, xdpyinfo and xwininfo; a layout the server refuses falls back
// and leaves the server ungrabbed; Xvfb for the missing extension (probed quietly) and Xinerama
// heads.

#include "serverOSHarness.h"
#include "xServer.h"

#include "velkorCtrl.h"
#include "vncServerLinuxInt.h"
#include "vncServerLinuxRandR12.h"
#include "vncServerLinuxResolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

VNCServerOSScreen screen(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t dpi = 0)
{
   VNCServerOSScreen s{};
   s.left = x;
   s.top = y;
   s.right = x + w;
   s.bottom = y + h;
   s.dpi = dpi;
   return s;
}

TEST(TopologyLimitsTest, RefusesLayoutsOutsideTheLimits)
{
   struct Case {
      const char *name;
      std::vector<VNCServerOSScreen> screens;
      uint32_t count; // as passed; may exceed the vector for the count check
      bool ok;
   };
   VNCServerOSScreen hdr = screen(0, 0, 1920, 1080);
   hdr.hdr = 1;
   const std::vector<VNCServerOSScreen> seventeen(17, screen(0, 0, 800, 600));
   const Case cases[] = {
       {"none", {}, 0, true},
       {"smallest", {screen(0, 0, 640, 480)}, 1, true},
       {"one column short", {screen(0, 0, 639, 480)}, 1, false},
       {"one row short", {screen(0, 0, 640, 479)}, 1, false},
       {"largest", {screen(0, 0, 32767, 32767)}, 1, true},
       {"too wide", {screen(0, 0, 40000, 1080)}, 1, false},
       {"too high", {screen(0, 0, 1920, 32768)}, 1, false},
       {"inverted", {screen(1920, 0, -1920, 1080)}, 1, false},
       {"hdr", {hdr}, 1, false},
       {"one bad of two", {screen(0, 0, 1920, 1080), screen(1920, 0, 600, 1080)}, 2, false},
       {"sixteen", std::vector<VNCServerOSScreen>(16, screen(0, 0, 800, 600)), 16, true},
       {"left of the origin", {screen(-1920, -200, 1920, 1080), screen(0, 0, 1920, 1080)}, 2, true},
       {"far out but together",
        {screen(INT32_MAX - 3840, INT32_MIN, 1920, 1080),
         screen(INT32_MAX - 1920, INT32_MIN, 1920, 1080)},
        2,
        true},
       {"at both ends across",
        {screen(INT32_MIN, 0, 1920, 1080), screen(INT32_MAX - 1920, 0, 1920, 1080)},
        2,
        false},
       {"at both ends down",
        {screen(0, INT32_MIN, 1920, 1080), screen(0, INT32_MAX - 1080, 1920, 1080)},
        2,
        false},
       {"a box one beyond",
        {screen(-1, 0, 1920, 1080), screen(INT32_MAX - 1920, 0, 1920, 1080)},
        2,
        false},
       {"seventeen", seventeen, 17, false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(VNCServerLinuxSetTopologyLimitsOk(c.screens.data(), c.count), c.ok) << c.name;
   }
}

TEST(TopologyLimitsTest, NormalisingMovesTheLayoutToTheOriginAndFindsTheOriginScreen)
{
   struct Case {
      std::vector<VNCServerOSScreen> in;
      std::vector<VNCServerOSScreen> out;
      int32_t origin;
   };
   const Case cases[] = {
       {{screen(0, 0, 1920, 1080), screen(1920, 0, 1920, 1080)},
        {screen(0, 0, 1920, 1080), screen(1920, 0, 1920, 1080)},
        0},
       {{screen(100, 50, 1920, 1080), screen(2020, 50, 1920, 1080)},
        {screen(0, 0, 1920, 1080), screen(1920, 0, 1920, 1080)},
        -1},
       {{screen(-1280, 0, 1280, 720), screen(0, 0, 1920, 1080)},
        {screen(0, 0, 1280, 720), screen(1280, 0, 1920, 1080)},
        1},
   };
   for (const Case &c : cases) {
      std::vector<VNCServerOSScreen> v = c.in;
      int32_t origin = 7;
      VNCServerLinuxNormalizeScreens(static_cast<uint32_t>(v.size()), v.data(), &origin);
      EXPECT_EQ(origin, c.origin);
      for (size_t i = 0; i < v.size(); i++) {
         EXPECT_EQ(v[i].left, c.out[i].left);
         EXPECT_EQ(v[i].top, c.out[i].top);
         EXPECT_EQ(v[i].right, c.out[i].right);
         EXPECT_EQ(v[i].bottom, c.out[i].bottom);
      }
   }
}

TEST(TopologyLimitsTest, DpiWithinOneCountsAsEqual)
{
   const VNCServerOSScreen want[] = {screen(0, 0, 1920, 1080, 96)};
   const struct {
      uint32_t dpi;
      bool equal;
   } cases[] = {{96, true}, {97, true}, {95, true}, {98, false}, {94, false}};
   for (const auto &c : cases) {
      const VNCServerOSScreen got[] = {screen(0, 0, 1920, 1080, c.dpi)};
      EXPECT_EQ(VNCServerLinuxTopologyEqual(1, got, 1, want), c.equal) << c.dpi;
   }
}

TEST(ResolutionDriverTest, VersionSniffOfTheDriverModule)
{
   const struct {
      std::string bytes;
      bool usable;
   } cases[] = {
       {"Velkor Guest X Server 10.11.0", true},
       {std::string("\x7f"
                    "ELF\0\0junk",
                    10) +
            "Velkor Guest X Server 11.0.3" + std::string(1, '\0'),
        true},
       {"Velkor Guest X Server 10.10.9", false},
       {"Velkor Guest X Server 9.99.0", false},
       {"Velkor Guest X Server 10-11-0\n", true},
       {"Velkor Guest X Server 10.11", false}, // two numbers only
       {"Velkor Guest X Server", false},
       {"Velkor Guest X Serve 10.11.0", false},
       {"Velkor Guest X Server 9.0.0 Velkor Guest X Server 12.0.0", false}, // the first decides
       {"", false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(ResolutionDriverVersionUsable(reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                              c.bytes.size()),
                c.usable)
          << c.bytes;
   }
}

TEST(ResolutionDriverTest, OldRandRTakesTheLargestSizeThatFits)
{
   XRRScreenSize offered[] = {
       {1024, 768, 0, 0}, {1280, 1024, 0, 0}, {800, 600, 0, 0}, {1024, 768, 0, 0}};
   const struct {
      int w, h, chosen;
   } cases[] = {
       {1280, 800, 0}, {1280, 1024, 1}, {1920, 1200, 1}, {799, 600, -1}, {1024, 768, 0},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(ResolutionChooseSize(offered, 4, c.w, c.h), c.chosen) << c.w << "x" << c.h;
   }
}

TEST(RandR12NameTest, AutofitNamesRoundTripAndOthersAreNotOurs)
{
   char name[128];
   RandR12AutofitName(name, sizeof name, 1920, 1080, 58, "Virtual1");
   EXPECT_STREQ(name, "vlk-autofit-1920x1080-58-Virtual1");
   const std::string longOutput(80, 'o');
   RandR12AutofitName(name, sizeof name, 640, 480, 29, longOutput.c_str());
   EXPECT_EQ(std::string(name), "vlk-autofit-640x480-29-" + std::string(56, 'o'));

   const struct {
      const char *name;
      bool ours;
      uint32_t w, h, r;
      const char *output;
   } cases[] = {
       {"vlk-autofit-1920x1080-58-Virtual1", true, 1920, 1080, 58, "Virtual1"},
       {"vlk-autofit-1080x1920-29-DP-1", true, 1080, 1920, 29, "DP-1"},
       {"vlk-autofit-1920x1080-58-", false, 0, 0, 0, ""},
       {"vlk-autofit-1920x1080-Virtual1", false, 0, 0, 0, ""},
       {"1920x1080", false, 0, 0, 0, ""},
       {"vlk-autofit-x1080-58-Virtual1", false, 0, 0, 0, ""},
   };
   for (const auto &c : cases) {
      uint32_t w = 0;
      uint32_t h = 0;
      uint32_t r = 0;
      char out[64] = {};
      EXPECT_EQ(RandR12ParseAutofitName(c.name, &w, &h, &r, out, sizeof out), c.ours) << c.name;
      if (c.ours) {
         EXPECT_EQ(w, c.w);
         EXPECT_EQ(h, c.h);
         EXPECT_EQ(r, c.r);
         EXPECT_STREQ(out, c.output);
      }
   }
}

// The control extension seen through its transport: a server that has it at major opcode 140.
struct RecordedExchange {
   static std::vector<std::vector<uint8_t>> &requests()
   {
      static std::vector<std::vector<uint8_t>> r;
      return r;
   }
   static bool major(Display *, uint8_t *op)
   {
      *op = 140;
      return true;
   }
   static bool exchange(Display *, const uint8_t *request, size_t length, uint8_t reply[32])
   {
      requests().emplace_back(request, request + length);
      memset(reply, 0, 32);
      reply[0] = 1;
      const uint32_t major = 2;
      const uint32_t minor = 5;
      memcpy(reply + 8, &major, 4);
      memcpy(reply + 12, &minor, 4);
      return true;
   }
};

std::vector<uint8_t> words(uint8_t major, uint8_t minor, std::vector<uint32_t> body)
{
   const auto units = static_cast<uint16_t>(1 + body.size());
   std::vector<uint8_t> out = {major, minor, 0, 0};
   memcpy(out.data() + 2, &units, 2);
   for (uint32_t w : body) {
      const size_t at = out.size();
      out.resize(at + 4);
      memcpy(out.data() + at, &w, 4);
   }
   return out;
}

TEST(VelkorCtrlTest, RequestBytesBelowTheWriter)
{
   const VelkorCtrlTransport fake = {RecordedExchange::major, RecordedExchange::exchange};
   VelkorCtrl_SetTransport(&fake);
   RecordedExchange::requests().clear();
   int major = 0;
   int minor = 0;
   ASSERT_TRUE(VelkorCtrl_QueryVersion(nullptr, &major, &minor));
   EXPECT_EQ(major, 2);
   EXPECT_EQ(minor, 5);
   ASSERT_TRUE(VelkorCtrl_SetRes(nullptr, 0, 1920, 1080));
   const VelkorXineramaScreen two[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
   ASSERT_TRUE(VelkorCtrl_SetTopology(nullptr, 3, two, 2));
   VelkorCtrl_SetTransport(nullptr);

   const auto &r = RecordedExchange::requests();
   ASSERT_EQ(r.size(), 3u);
   EXPECT_EQ(r[0], words(140, 0, {1, 0}));
   EXPECT_EQ(r[1], words(140, 1, {0, 1920, 1080}));
   std::vector<uint8_t> topology = words(140, 2, {3, 2, 0});
   topology.resize(topology.size() + sizeof two);
   memcpy(topology.data() + 16, two, sizeof two);
   const uint16_t units = 8;
   memcpy(topology.data() + 2, &units, 2);
   EXPECT_EQ(r[2], topology);
   EXPECT_EQ(r[2].size(), 16u + 2 * 8) << "4 + 2n units";
}

TEST(VelkorCtrlTest, ServersWithoutTheExtensionAnswerFalse)
{
   xtest::XServer x;
   ASSERT_TRUE(x.startXvfb({"-screen", "0", "1024x768x24"}));
   Display *d = XOpenDisplay(x.display().c_str());
   ASSERT_NE(d, nullptr);
   int a = 0;
   int b = 0;
   // The probe the back end makes on every start says nothing (Xlib's "extension missing"
   // line is for requests to an absent extension).
   testing::internal::CaptureStderr();
   EXPECT_FALSE(VelkorCtrl_QueryExtension(d, &a, &b));
   fflush(stderr);
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
   EXPECT_FALSE(VelkorCtrl_QueryVersion(d, &a, &b));
   EXPECT_FALSE(VelkorCtrl_SetRes(d, 0, 800, 600));
   const VelkorXineramaScreen one = {0, 0, 800, 600};
   EXPECT_FALSE(VelkorCtrl_SetTopology(d, 0, &one, 1));
   XCloseDisplay(d);
}

// One output line of `xrandr --verbose`.
struct OutputLine {
   std::string name;
   bool connected = false;
   bool primary = false;
   int w = 0, h = 0, x = 0, y = 0;
   std::string rotation;
   std::string mode;  // the name of the current mode
   std::string clock; // its pixel clock as xrandr prints it, "74.480" (MHz)
};

std::vector<OutputLine> outputsOf(const std::string &verbose, size_t *autofitModes)
{
   std::vector<OutputLine> out;
   std::istringstream in(verbose);
   std::string line;
   *autofitModes = 0;
   while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string a;
      std::string b;
      std::string c;
      words >> a >> b >> c;
      if (line.empty() || line[0] == '\t') {
         continue;
      }
      if (line[0] != ' ' && (b == "connected" || b == "disconnected")) {
         OutputLine o;
         o.name = a;
         o.connected = b == "connected";
         o.primary = c == "primary";
         std::string geometry = o.primary ? "" : c;
         if (o.primary) {
            words >> geometry;
         }
         std::string id;
         if (sscanf(geometry.c_str(), "%dx%d+%d+%d", &o.w, &o.h, &o.x, &o.y) == 4) {
            words >> id >> o.rotation;
         } else {
            o.w = o.h = o.x = o.y = 0;
         }
         out.push_back(o);
      } else if (line.rfind("  ", 0) == 0 && line[2] != ' ' && b.rfind("(0x", 0) == 0 &&
                 c.size() > 3 && c.compare(c.size() - 3, 3, "MHz") == 0) {
         if (a.rfind("vlk-autofit-", 0) == 0) {
            ++*autofitModes;
         }
         if (!out.empty() && line.find("*current") != std::string::npos) {
            out.back().mode = a;
            out.back().clock = c.substr(0, c.size() - 3);
         }
      }
   }
   return out;
}

class TopologyXorgTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_TRUE(x.startXorg({}, {"1920x1080"}));
      h.init(x.display());
   }
   void TearDown() override { h.exit(); }

   // The layout the back end reports, after the screens were rebuilt.
   std::vector<VNCServerOSScreen> topology()
   {
      h.os.SyncTopology();
      uint32_t count = VNC_SERVEROS_MAX_SCREENS;
      VNCServerOSScreen s[VNC_SERVEROS_MAX_SCREENS] = {};
      h.os.GetTopology(&count, s, nullptr);
      return std::vector<VNCServerOSScreen>(s, s + count);
   }

   static bool same(const std::vector<VNCServerOSScreen> &a,
                    const std::vector<VNCServerOSScreen> &b)
   {
      return VNCServerLinuxTopologyEqual(static_cast<uint32_t>(a.size()), a.data(),
                                         static_cast<uint32_t>(b.size()), b.data());
   }

   // Requests layout and waits until the back end reports it.
   ::testing::AssertionResult apply(const std::vector<VNCServerOSScreen> &layout)
   {
      if (!h.os.SetTopology(layout.data(), static_cast<uint32_t>(layout.size()))) {
         return ::testing::AssertionFailure() << "refused";
      }
      std::vector<VNCServerOSScreen> want = layout;
      VNCServerLinuxNormalizeScreens(static_cast<uint32_t>(want.size()), want.data(), nullptr);
      for (VNCServerOSScreen &s : want) {
         s.dpi = 0;
      }
      std::vector<VNCServerOSScreen> got;
      if (h.waitFor([&] { return same(got = topology(), want); }, 15000)) {
         return ::testing::AssertionSuccess();
      }
      auto f = ::testing::AssertionFailure() << "reported " << got.size() << " screens:";
      for (const VNCServerOSScreen &s : got) {
         f << " " << s.left << "," << s.top << "-" << s.right << "," << s.bottom;
      }
      return f;
   }

   xtest::XServer x;
   sostest::Harness h;
};

TEST_F(TopologyXorgTest, LayoutsOfOneTwoAndFourScreensReachTheOutputs)
{
   const struct {
      const char *name;
      std::vector<VNCServerOSScreen> layout;
      int primary; // the output index expected to be primary (the screen at the origin)
   } cases[] = {
       {"one", {screen(0, 0, 1280, 720, 96)}, 0},
       {"two", {screen(0, 0, 1920, 1080, 96), screen(1920, 0, 1920, 1080, 96)}, 0},
       {"two moved", {screen(2020, 50, 1280, 1024, 96), screen(100, 50, 1920, 1080, 96)}, -1},
       {"four",
        {screen(1920, 0, 1024, 768, 96), screen(0, 0, 1920, 1080, 96),
         screen(0, 1080, 1600, 900, 96), screen(1920, 1080, 1280, 720, 96)},
        1},
       {"back to one", {screen(0, 0, 1920, 1080, 96)}, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(apply(c.layout));
      std::vector<VNCServerOSScreen> want = c.layout;
      VNCServerLinuxNormalizeScreens(static_cast<uint32_t>(want.size()), want.data(), nullptr);
      int32_t totalW = 0;
      int32_t totalH = 0;
      for (const VNCServerOSScreen &s : want) {
         totalW = std::max(totalW, s.right);
         totalH = std::max(totalH, s.bottom);
      }
      size_t autofit = 0;
      const std::vector<OutputLine> outs = outputsOf(x.run("xrandr --verbose"), &autofit);
      ASSERT_GE(outs.size(), want.size());
      for (size_t i = 0; i < outs.size(); i++) {
         const OutputLine &o = outs[i];
         EXPECT_EQ(o.name, "Virtual" + std::to_string(i + 1));
         if (i >= want.size()) {
            EXPECT_EQ(o.w, 0) << o.name << " stays off";
            continue;
         }
         const VNCServerOSScreen &s = want[i];
         EXPECT_EQ(o.x, s.left) << o.name;
         EXPECT_EQ(o.y, s.top) << o.name;
         EXPECT_EQ(o.w, s.right - s.left) << o.name;
         EXPECT_EQ(o.h, s.bottom - s.top) << o.name;
         EXPECT_EQ(o.rotation, "normal") << "outputs named Virtual<n> never rotate";
         EXPECT_EQ(o.mode, "vlk-autofit-" + std::to_string(s.right - s.left) + "x" +
                               std::to_string(s.bottom - s.top) + "-58-" + o.name);
         EXPECT_EQ(o.primary, static_cast<int>(i) == c.primary) << o.name;
         ASSERT_GE(o.clock.size(), 4u);
         EXPECT_EQ(o.clock.back(), '0') << o.clock << " MHz: created clocks are 10 kHz multiples";
      }
      EXPECT_EQ(autofit, want.size()) << "unused autofit modes are destroyed";
      // The root window and its size in millimetres follow the layout (96 DPI asked).
      const std::string dims = x.run("xdpyinfo | grep dimensions");
      const std::string wantDims = std::to_string(totalW) + "x" + std::to_string(totalH) +
                                   " pixels (" + std::to_string(std::lround(totalW * 25.4 / 96)) +
                                   "x" + std::to_string(std::lround(totalH * 25.4 / 96)) +
                                   " millimeters)";
      EXPECT_NE(dims.find(wantDims), std::string::npos) << dims << " want " << wantDims;
      EXPECT_NE(x.run("xwininfo -root").find("Width: " + std::to_string(totalW)),
                std::string::npos);
   }
}

TEST_F(TopologyXorgTest, NextCaptureAfterAResizeIsFullAtTheNewSize)
{
   int32_t pipelined = 0;
   ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined));
   const int sizes[][2] = {{1920, 1080}, {1280, 720}, {3840, 2160}, {1920, 1080}};
   for (const auto &sz : sizes) {
      SCOPED_TRACE(std::to_string(sz[0]) + "x" + std::to_string(sz[1]));
      const size_t from = h.noteCount();
      ASSERT_TRUE(apply({screen(0, 0, sz[0], sz[1])}));
      if (&sz != &sizes[0]) {
         EXPECT_TRUE(h.waitNote(VNC_SERVEROS_TOPOLOGY_CHANGED, from)) << "clients learn of it";
      }
      ASSERT_TRUE(h.capture(10000));
      int w = 0;
      int hh = 0;
      const std::string rgba = x.rootRgba(&w, &hh);
      ASSERT_EQ(w, sz[0]);
      ASSERT_EQ(hh, sz[1]);
      VNCBitmask *dirty = VNCBitmask_Create(sz[0], sz[1], 16);
      h.mapped(0, dirty, [&](const VNCServerOSMappedScreen &m) {
         ASSERT_EQ(m.strideOrTarget, static_cast<uint32_t>(sz[0] * 4));
         // The whole new screen was read: the front buffer is the root window.
         const auto *front = static_cast<const uint8_t *>(m.pixels);
         size_t bad = 0;
         for (size_t i = 0; i < static_cast<size_t>(w) * hh; i++) {
            const auto *want = reinterpret_cast<const uint8_t *>(rgba.data()) + i * 4;
            bad += want[0] != front[i * 4 + 2] || want[1] != front[i * 4 + 1] ||
                   want[2] != front[i * 4];
         }
         EXPECT_EQ(bad, 0u);
      });
      VNCBitmask_Destroy(dirty);
   }
}

TEST_F(TopologyXorgTest, TwoScreensSideBySideAreCapturedEachFromItsPart)
{
   int32_t pipelined = 0;
   ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined));
   const std::vector<VNCServerOSScreen> layout = {screen(0, 0, 1280, 1024),
                                                  screen(1280, 0, 1024, 768)};
   ASSERT_TRUE(apply(layout));
   xtest::Probe probe(x.display());
   ASSERT_TRUE(probe.send("pattern 0 0 2304 1024 7"));
   ASSERT_TRUE(h.capture(10000));
   int w = 0;
   int hh = 0;
   const std::string rgba = x.rootRgba(&w, &hh);
   ASSERT_EQ(w, 2304);
   ASSERT_EQ(hh, 1024);
   for (uint32_t i = 0; i < 2; i++) {
      const VNCServerOSScreen &s = layout[i];
      const int sw = s.right - s.left;
      const int sh = s.bottom - s.top;
      VNCBitmask *dirty = VNCBitmask_Create(sw, sh, 16);
      h.mapped(i, dirty, [&](const VNCServerOSMappedScreen &m) {
         ASSERT_EQ(m.strideOrTarget, static_cast<uint32_t>(sw * 4));
         const auto *front = static_cast<const uint8_t *>(m.pixels);
         size_t bad = 0;
         for (int y = 0; y < sh; y++) {
            for (int xx = 0; xx < sw; xx++) {
               const auto *want = reinterpret_cast<const uint8_t *>(rgba.data()) +
                                  (static_cast<size_t>(y + s.top) * w + xx + s.left) * 4;
               const uint8_t *got = front + static_cast<size_t>(y) * m.strideOrTarget + xx * 4;
               bad += want[0] != got[2] || want[1] != got[1] || want[2] != got[0];
            }
         }
         EXPECT_EQ(bad, 0u) << "screen " << i;
      });
      VNCBitmask_Destroy(dirty);
   }
   // Damage on the second screen alone marks only its bit, in its own coordinates.
   const size_t from = h.noteCount();
   ASSERT_TRUE(probe.send("fill 1300 100 64 64 ff0000"));
   ASSERT_TRUE(h.waitNote(0x2, from));
   for (size_t n = from; n < h.notes().size(); n++) {
      EXPECT_EQ(h.notes()[n].mask & 0x1, 0u) << "the first screen is untouched";
   }
   ASSERT_TRUE(h.capture(10000));
   VNCBitmask *dirty = VNCBitmask_Create(1024, 768, 16);
   h.mapped(1, dirty, [](const VNCServerOSMappedScreen &) {});
   Rect bounds;
   ASSERT_TRUE(VNCBitmask_GetBounds(dirty, &bounds));
   EXPECT_EQ(bounds.left, 16);
   EXPECT_EQ(bounds.top, 96);
   EXPECT_EQ(bounds.right, 96);
   EXPECT_EQ(bounds.bottom, 176);
   VNCBitmask_Destroy(dirty);
}

TEST_F(TopologyXorgTest, AnAutofitModeAlreadyOnTheServerIsReused)
{
   ASSERT_TRUE(apply({screen(0, 0, 1280, 720)}));
   x.run("xrandr --newmode vlk-autofit-1920x1080-58-Virtual1 150 1920 2000 2100 2300 1080 1083 "
         "1088 1100 +hsync +vsync && xrandr --addmode Virtual1 vlk-autofit-1920x1080-58-Virtual1");
   ASSERT_TRUE(apply({screen(0, 0, 1920, 1080)}));
   size_t autofit = 0;
   const std::vector<OutputLine> outs = outputsOf(x.run("xrandr --verbose"), &autofit);
   ASSERT_FALSE(outs.empty());
   EXPECT_EQ(outs[0].mode, "vlk-autofit-1920x1080-58-Virtual1");
   EXPECT_EQ(outs[0].clock, "150.000") << "the existing mode, not a new one";
   EXPECT_EQ(autofit, 1u);
}

// At its start the back end knows only the root window: one screen of its size. The driver's
// four outputs show one picture at one place, four screens, which the next one-second tick
// reads and reports as a topology change.
TEST_F(TopologyXorgTest, TheRootAtStartGivesWayToTheOutputsAtTheFirstTick)
{
   const std::vector<VNCServerOSScreen> root = {screen(0, 0, 1920, 1080)};
   const std::vector<VNCServerOSScreen> clones(4, screen(0, 0, 1920, 1080));
   const size_t from = h.noteCount();
   std::vector<VNCServerOSScreen> got = topology();
   const bool rootFirst = same(got, root);
   EXPECT_TRUE(rootFirst || same(got, clones)) << got.size() << " screens";
   EXPECT_TRUE(h.waitFor([&] { return same(got = topology(), clones); }, 5000))
       << got.size() << " screens; " << x.run("xrandr | grep connected");
   if (rootFirst) {
      EXPECT_TRUE(h.waitNote(VNC_SERVEROS_TOPOLOGY_CHANGED, from));
   }
}

TEST_F(TopologyXorgTest, ALayoutChangedByHandIsReadBack)
{
   x.run("xrandr --output Virtual1 --mode 1280x1024 --pos 0x0 --output Virtual2 --mode 1024x768 "
         "--pos 1280x0 --output Virtual3 --off --output Virtual4 --off");
   const std::vector<VNCServerOSScreen> want = {screen(0, 0, 1280, 1024),
                                                screen(1280, 0, 1024, 768)};
   std::vector<VNCServerOSScreen> got;
   EXPECT_TRUE(h.waitFor([&] { return same(got = topology(), want); }, 10000))
       << got.size() << " screens, the first " << (got.empty() ? 0 : got[0].right) << "x"
       << (got.empty() ? 0 : got[0].bottom) << "; " << x.run("xrandr | grep connected");
}

TEST_F(TopologyXorgTest, ARefusedLayoutFallsBackAndLeavesTheServerUngrabbed)
{
   ASSERT_TRUE(apply({screen(0, 0, 1280, 720)}));
   // Two screens of 16000 pixels are within the client limits but beyond the server's range.
   const VNCServerOSScreen wide[] = {screen(0, 0, 16000, 1080), screen(16000, 0, 16000, 1080)};
   ASSERT_TRUE(h.os.SetTopology(wide, 2));
   EXPECT_TRUE(h.waitFor(
       [&] {
          VNCServerLinuxLock();
          const bool failedOver =
              !vncServerLinux.applyRequested && vncServerLinux.numRequested == 1;
          VNCServerLinuxUnlock();
          return failedOver;
       },
       10000))
       << "the reported layout replaces the request";
   EXPECT_TRUE(same(topology(), {screen(0, 0, 1280, 720)}));
   // A second client still gets answers: nobody holds the server.
   EXPECT_NE(x.run("timeout 5 xdpyinfo | grep dimensions").find("1280x720"), std::string::npos);
   EXPECT_NE(x.run("timeout 5 xwd -root -silent | wc -c"), "0\n");
}

TEST(TopologyXvfbTest, XvfbReportsItsScreenAndTheDriverTopologyReadsXineramaHeads)
{
   xtest::XServer x;
   ASSERT_TRUE(x.startXvfb({"-screen", "0", "1280x800x24"}));
   sostest::Harness h;
   h.init(x.display());
   h.os.SyncTopology();
   uint32_t count = VNC_SERVEROS_MAX_SCREENS;
   VNCServerOSScreen s[VNC_SERVEROS_MAX_SCREENS] = {};
   h.os.GetTopology(&count, s, nullptr);
   ASSERT_EQ(count, 1u);
   EXPECT_EQ(s[0].right, 1280);
   EXPECT_EQ(s[0].bottom, 800);
   VNCServerLinuxLock();
   EXPECT_NE(vncServerLinux.resolutionFlags & kVNCServerLinuxResolutionSwitch, 0u);
   VNCServerLinuxUnlock();
   h.exit();
}

} // namespace

namespace {

TEST(TopologyDummyTest, TallScreensRotateOnOutputsNotNamedVirtual)
{
   xtest::XServer x;
   ASSERT_TRUE(x.startXorg({}, {"1920x1080"}, "24", "dummy"));
   if (x.run("xrandr --verbose").find("DUMMY0 connected") == std::string::npos) {
      GTEST_SKIP() << "the dummy driver lists no RandR 1.2 outputs";
   }
   // The rotations the CRTC offers are the second parenthesised list of the output line.
   const std::string head = x.run("xrandr --verbose | grep '^DUMMY0'");
   const bool rotates = head.find("left") != std::string::npos;
   sostest::Harness h;
   h.init(x.display());
   const VNCServerOSScreen tall[] = {screen(0, 0, 1080, 1920)};
   ASSERT_TRUE(h.os.SetTopology(tall, 1));
   if (!rotates) {
      // The CRTC refuses the turn at both rates: the reported layout is applied instead and the
      // server is left ungrabbed.
      EXPECT_TRUE(h.waitFor(
          [&] {
             VNCServerLinuxLock();
             const bool back = !vncServerLinux.applyRequested && !vncServerLinux.applyFailed &&
                               vncServerLinux.numRequested == 1 &&
                               vncServerLinux.requested[0].right == 1920;
             VNCServerLinuxUnlock();
             return back;
          },
          15000));
      EXPECT_NE(x.run("timeout 5 xdpyinfo | grep dimensions").find("1920x1080"), std::string::npos);
      h.exit();
      GTEST_SKIP() << "the dummy driver's CRTC offers no rotation: " << head;
   }
   std::string verbose;
   const bool reached = h.waitFor(
       [&] {
          verbose = x.run("xrandr --verbose");
          return verbose.find("DUMMY0 connected primary 1080x1920+0+0") != std::string::npos;
       },
       10000);
   h.exit();
   ASSERT_TRUE(reached) << verbose.substr(0, 400);
   size_t autofit = 0;
   const std::vector<OutputLine> outs = outputsOf(verbose, &autofit);
   ASSERT_FALSE(outs.empty());
   EXPECT_EQ(outs[0].rotation, "left") << "rotated by 90 degrees";
   EXPECT_EQ(outs[0].mode, "vlk-autofit-1920x1080-58-DUMMY0") << "a wide mode, turned";
}

} // namespace
