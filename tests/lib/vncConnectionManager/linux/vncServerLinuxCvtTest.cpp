// CVT mode timings against the `cvt` calculator (xcvt) over a table of sizes and rates, in
// normal and reduced blanking, and the rule that sends small modes to reduced blanking at 60 Hz.

#include "vncServerLinuxCvt.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

struct Modeline {
   double clockMHz = -1;
   int h[4] = {};
   int v[4] = {};
};

// The Modeline `cvt args` prints.
Modeline peerModeline(const std::string &args)
{
   Modeline m;
   const std::string out = peerOutput("cvt " + args);
   const size_t at = out.find("Modeline");
   if (at == std::string::npos) {
      return m;
   }
   std::istringstream in(out.substr(out.find('"', out.find('"', at) + 1) + 1));
   in >> m.clockMHz >> m.h[0] >> m.h[1] >> m.h[2] >> m.h[3] >> m.v[0] >> m.v[1] >> m.v[2] >> m.v[3];
   return m;
}

// With reduced blanking the clock is rate x lines x pixels, where the calculator divides the
// pixels by its line period estimate: at most one 0.25 MHz step above it.
void expectSame(const CVTTimings &t, const Modeline &m, const std::string &what)
{
   ASSERT_GE(m.clockMHz, 0) << "cvt " << what;
   if (t.reduced != 0) {
      const double ours = 60.0 * t.vtotal * t.htotal / 1000000.0;
      EXPECT_NEAR(t.pixelClock, std::floor(ours * 4) / 4, 0.001) << what;
      EXPECT_GE(t.pixelClock, m.clockMHz - 0.001) << what;
      EXPECT_LE(t.pixelClock, m.clockMHz + 0.251) << what;
   } else {
      EXPECT_NEAR(t.pixelClock, m.clockMHz, 0.001) << what;
   }
   EXPECT_EQ(t.hdisplay, m.h[0]) << what;
   EXPECT_EQ(t.htotal, m.h[3]) << what;
   if (t.reduced != 0) {
      EXPECT_EQ(t.hsyncStart, m.h[1]) << what;
      EXPECT_EQ(t.hsyncEnd, m.h[2]) << what;
   } else {
      // Line sync: 8 percent of the line in whole cells, centred so the back porch is half
      // the blanking. The calculator's sync is up to one cell shorter.
      const int sync = static_cast<int>(t.htotal * 8 / 100 / 8 * 8);
      EXPECT_EQ(t.hsyncEnd - t.hsyncStart, sync) << what;
      EXPECT_EQ(t.htotal - t.hsyncEnd, (t.htotal - t.hdisplay) / 2) << what;
      EXPECT_EQ(t.hsyncEnd, m.h[2]) << what;
      EXPECT_LE(t.hsyncStart, m.h[1]) << what;
      EXPECT_GE(t.hsyncStart, m.h[1] - 8) << what;
   }
   EXPECT_EQ(t.vdisplay, m.v[0]) << what;
   EXPECT_EQ(t.vsyncStart, m.v[1]) << what;
   EXPECT_EQ(t.vsyncEnd, m.v[2]) << what;
   EXPECT_EQ(t.vtotal, m.v[3]) << what;
}

TEST(CvtTest, NormalBlankingAsTheCalculator)
{
   struct {
      int w, h;
      float rate;
   } cases[] = {{1920, 1080, 58}, {1920, 1080, 60}, {1920, 1080, 29}, {1280, 720, 58},
                {1280, 720, 29},  {3840, 2160, 58}, {3840, 2160, 29}, {2560, 1440, 58},
                {1024, 768, 60},  {800, 600, 75},   {640, 480, 58},   {1600, 1200, 29},
                {1920, 1200, 58}, {1280, 1024, 60}, {1080, 1920, 58}, {2048, 1536, 58},
                {1440, 900, 58},  {1680, 1050, 29}, {720, 400, 70}};
   for (const auto &c : cases) {
      std::unique_ptr<CVTTimings> t(vert_refresh(c.w, c.h, false, false, false, c.rate));
      const std::string args =
          std::to_string(c.w) + " " + std::to_string(c.h) + " " + std::to_string(c.rate);
      expectSame(*t, peerModeline(args), args);
   }
}

TEST(CvtTest, ReducedBlankingAsTheCalculator)
{
   struct {
      int w, h;
   } cases[] = {{1920, 1080}, {3840, 2160}, {1280, 720}, {640, 480},
                {2560, 1600}, {1024, 768},  {1600, 900}, {1080, 1920}};
   for (const auto &c : cases) {
      std::unique_ptr<CVTTimings> t(vert_refresh(c.w, c.h, false, true, false, 60));
      const std::string args = "-r " + std::to_string(c.w) + " " + std::to_string(c.h);
      expectSame(*t, peerModeline(args), args);
      EXPECT_EQ(t->hsyncEnd - t->hsyncStart, 32) << args;
      EXPECT_EQ(t->htotal - t->hdisplay, 160) << args;
      EXPECT_EQ(t->hsyncStart - t->hdisplay, 48) << args;
   }
}

struct Timings {
   int32_t hss, hse, ht, vss, vse, vt;
   uint64_t clock;
};

Timings getTimings(int w, int h, float rate)
{
   Timings t{};
   cvtGetTimings(w, h, &t.hss, &t.hse, &t.ht, &t.vss, rate, &t.vse, &t.vt, &t.clock);
   return t;
}

TEST(CvtTest, TheBackEndsEntryPoint)
{
   // The RandR default rate: 16:9 gives 5 sync lines; the clock is in steps of 250 kHz.
   Timings t = getTimings(1920, 1080, 58);
   EXPECT_EQ(t.vss, 1083);
   EXPECT_EQ(t.vse, 1088);
   EXPECT_EQ(t.clock % 250000, 0u);
   EXPECT_EQ(t.clock, 166000000u);

   // Below 15 MHz the mode is computed again with reduced blanking at 60 Hz.
   t = getTimings(640, 480, 1);
   const Modeline reduced = peerModeline("-r 640 480");
   EXPECT_EQ(t.hse - t.hss, 32);
   EXPECT_EQ(t.ht - 640, 160);
   EXPECT_EQ(t.hss - 640, 48);
   EXPECT_EQ(t.vt, reduced.v[3]);
   EXPECT_EQ(t.clock, static_cast<uint64_t>(reduced.clockMHz * 1000000.0));

   // Widths are rounded down to whole 8-pixel cells: 1366 is timed as 1360 (16:9, 5 lines).
   const Timings wide = getTimings(1366, 768, 58);
   const Timings cell = getTimings(1360, 768, 58);
   EXPECT_EQ(wide.hss, cell.hss);
   EXPECT_EQ(wide.ht, cell.ht);
   EXPECT_EQ(wide.clock, cell.clock);
   EXPECT_EQ(wide.vse - wide.vss, 5);
   std::unique_ptr<CVTTimings> rounded(vert_refresh(1366, 768, false, false, false, 58));
   EXPECT_EQ(rounded->hdisplay, 1360);
   // (The calculator itself rounds up and special-cases 1360 x 768: compare another width.)
   std::unique_ptr<CVTTimings> odd(vert_refresh(1283, 720, false, false, false, 58));
   expectSame(*odd, peerModeline("1280 720 58"), "1283 720 58");

   // No listed aspect ratio: 10 sync lines.
   t = getTimings(1000, 1000, 58);
   EXPECT_EQ(t.vse - t.vss, 10);
}

TEST(CvtTest, VerboseStepsArePrinted)
{
   global_verbose = true;
   testing::internal::CaptureStdout();
   std::unique_ptr<CVTTimings> t(vert_refresh(1920, 1080, false, false, false, 58));
   const std::string out = testing::internal::GetCapturedStdout();
   global_verbose = false;
   char line[80];
   snprintf(line, sizeof line, "%2d: %-27s: %15f\n", 2, "[H PIXELS RND]", 1920.0);
   EXPECT_NE(out.find(line), std::string::npos) << out;
   EXPECT_NE(out.find("[ACT PIXEL FREQ]"), std::string::npos);
}

TEST(CvtTest, InterlaceAndMargins)
{
   std::unique_ptr<CVTTimings> plain(vert_refresh(1920, 1080, false, false, false, 60));
   std::unique_ptr<CVTTimings> margins(vert_refresh(1920, 1080, false, false, true, 60));
   // Margins widen the active area by twice floor(1920 x 1.8% / 8) x 8 = 2 x 32 pixels.
   EXPECT_GT(margins->htotal, plain->htotal);
   EXPECT_GT(margins->vtotal, plain->vtotal);
   std::unique_ptr<CVTTimings> interlaced(vert_refresh(1920, 1080, true, false, false, 60));
   EXPECT_EQ(interlaced->interlaced, 1);
   EXPECT_NEAR(interlaced->fieldRate, 120.0, 1.0) << "two fields a frame";
}

} // namespace
