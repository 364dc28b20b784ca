// Screen capture of the X11 back end on a real Xvfb: the captured front buffers against
// `xwd -root | convert xwd:- rgba:-`, through shared memory, without it ("xinfo.noSHM"), over TCP
// and at depth 16; damage to exactly the covering 16-pixel blocks; the pacing of dirty
// notifications; the capture hand-shake with mappings held by encoders; and which pages of the
// shared segment are touched before any capture.

#include "serverOSHarness.h"
#include "xServer.h"

#include "vncServerLinuxInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Writes an authority file whose one cookie matches every display (family "wild").
void writeWildAuthority(const std::string &path, const std::string &cookie)
{
   std::string out;
   auto field = [&out](const std::string &v) {
      out += static_cast<char>(v.size() >> 8);
      out += static_cast<char>(v.size() & 0xff);
      out += v;
   };
   out += '\xff';
   out += '\xff';
   field("");
   field("");
   field("MIT-MAGIC-COOKIE-1");
   field(cookie);
   std::ofstream(path, std::ios::binary) << out;
}

// Pixels of the screen's front buffer whose colour differs from xwd's by more than tolerance.
size_t mismatches(const std::string &rgba, int rootWidth, const VNCServerOSMappedScreen &m,
                  const Rect &screen, int tolerance = 0)
{
   const uint8_t *front = static_cast<const uint8_t *>(m.pixels);
   size_t bad = 0;
   for (int y = screen.top; y < screen.bottom; y++) {
      for (int x = screen.left; x < screen.right; x++) {
         const uint8_t *want = reinterpret_cast<const uint8_t *>(rgba.data()) +
                               (static_cast<size_t>(y) * rootWidth + x) * 4;
         const uint8_t *got = front + static_cast<size_t>(y - screen.top) * m.strideOrTarget +
                              static_cast<size_t>(x - screen.left) * 4;
         for (int c = 0; c < 3; c++) {
            if (std::abs(int(want[c]) - int(got[2 - c])) > tolerance) {
               bad++;
               break;
            }
         }
      }
   }
   return bad;
}

// The blocks of a w x h screen that the rectangle touches.
VNCBitmask *coveringBlocks(int w, int h, int x, int y, int rw, int rh)
{
   VNCBitmask *mask = VNCBitmask_Create(w, h, 16);
   VNCBitmask_SetXYWH(mask, x, y, rw, rh);
   return mask;
}

struct Mode {
   const char *name;
   int depth;
   bool noShm;
   bool remote;
   bool doubleBuffer; // what the back end is expected to choose
   int tolerance;     // colour difference allowed against xwd (depth 16 scales channels)
};

const Mode kModes[] = {
    {"shm", 24, false, false, true, 0},
    {"noShm", 24, true, false, false, 0},
    {"remote", 24, false, true, false, 0},
    {"depth16", 16, false, false, false, 7},
};

class CaptureModeTest : public ::testing::TestWithParam<Mode> {
 protected:
   void SetUp() override
   {
      const Mode &mode = GetParam();
      std::vector<std::string> args = {"-screen", "0",
                                       std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                                           "x" + std::to_string(mode.depth)};
      if (mode.remote) {
         char tmpl[] = "/tmp/vlkAuthXXXXXX";
         authDir_ = mkdtemp(tmpl);
         const std::string file = authDir_ + "/auth";
         writeWildAuthority(file, "0123456789abcdef");
         setenv("XAUTHORITY", file.c_str(), 1);
         args.insert(args.end(), {"-listen", "tcp", "-auth", file});
      }
      ASSERT_TRUE(x.startXvfb(args));
      display_ = mode.remote ? "127.0.0.1" + x.display() : x.display();
   }
   void TearDown() override
   {
      if (!authDir_.empty()) {
         unlink((authDir_ + "/auth").c_str());
         rmdir(authDir_.c_str());
      }
   }

   xtest::XServer x;
   std::string display_;
   std::string authDir_;
};

TEST_P(CaptureModeTest, FrontBufferEqualsTheRootWindowAndDamageMarksItsBlocks)
{
   const Mode &mode = GetParam();
   sostest::Harness h;
   if (mode.noShm) {
      h.set("xinfo.noSHM", "TRUE");
   }
   xtest::Probe probe(display_);
   ASSERT_TRUE(probe.send("pattern 0 0 1920 1080 1"));
   h.init(display_);
   {
      VNCServerLinuxLock();
      EXPECT_EQ(vncServerLinux.doubleBuffer, mode.doubleBuffer);
      EXPECT_EQ(vncServerLinux.shm.shmid == -1, mode.noShm || mode.remote);
      VNCServerLinuxUnlock();
   }
   int32_t pipelined = 0;
   ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined));
   EXPECT_EQ(pipelined, 1);
   ASSERT_TRUE(h.capture());
   const Rect screen = {0, 0, kWidth, kHeight};
   VNCBitmask *dirty = VNCBitmask_Create(kWidth, kHeight, 16);
   int rootWidth = 0;
   std::string rgba = x.rootRgba(&rootWidth);
   ASSERT_EQ(rgba.size(), static_cast<size_t>(kWidth) * kHeight * 4);
   h.mapped(0, dirty, [&](const VNCServerOSMappedScreen &m) {
      EXPECT_EQ(m.strideOrTarget, static_cast<uint32_t>(kWidth * 4));
      EXPECT_EQ(m.glContext, nullptr);
      EXPECT_EQ(m.last, -1);
      EXPECT_EQ(mismatches(rgba, rootWidth, m, screen, mode.tolerance), 0u);
   });
   EXPECT_EQ(VNCBitmask_PopCount(dirty), 120u * 68u) << "the first capture reads everything";

   struct {
      int x, y, w, h;
   } repaints[] = {
       {160, 96, 64, 64},  {170, 100, 64, 64},   {0, 0, 1, 1},        {1919, 1079, 1, 1},
       {15, 15, 17, 1},    {300, 200, 500, 40},  {300, 600, 700, 30}, {0, 500, 1920, 16},
       {0, 0, 1920, 1080}, {1900, 1064, 20, 16}, {160, 96, 64, 64},
   };
   unsigned seed = 2;
   for (const auto &r : repaints) {
      const size_t from = h.noteCount();
      ASSERT_TRUE(probe.send("pattern " + std::to_string(r.x) + " " + std::to_string(r.y) + " " +
                             std::to_string(r.w) + " " + std::to_string(r.h) + " " +
                             std::to_string(seed++)));
      EXPECT_TRUE(h.waitNote(0x1, from)) << r.x << "," << r.y;
      ASSERT_TRUE(h.capture());
      rgba = x.rootRgba(&rootWidth);
      VNCBitmask_Clear(dirty);
      h.mapped(0, dirty, [&](const VNCServerOSMappedScreen &m) {
         EXPECT_EQ(mismatches(rgba, rootWidth, m, screen, mode.tolerance), 0u)
             << r.x << "," << r.y << " " << r.w << "x" << r.h;
      });
      VNCBitmask *want = coveringBlocks(kWidth, kHeight, r.x, r.y, r.w, r.h);
      EXPECT_EQ(VNCBitmask_Compare(dirty, want), 0)
          << r.x << "," << r.y << " " << r.w << "x" << r.h << ": " << VNCBitmask_PopCount(dirty)
          << " blocks, want " << VNCBitmask_PopCount(want);
      VNCBitmask_Destroy(want);
   }
   VNCBitmask_Destroy(dirty);
   h.exit();
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptureModeTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode> &p) {
                            return std::string(p.param.name);
                         });

TEST(CaptureBandTest, BandOrBoundsRule)
{
   struct {
      int32_t width;
      int32_t height;
      int32_t screenWidth;
      size_t scratch;
      bool band;
   } cases[] = {
       {500, 100, 1920, 1 << 24, false}, // 1500 < 1920: the bounds
       {700, 100, 1920, 1 << 24, true},  // 2100 >= 1920: the band
       {640, 10, 1920, 1 << 24, true},   // exactly a third
       {639, 10, 1920, 1 << 24, false},
       {16, 16, 1920, 16 * 16 * 4 - 1, true}, // the scratch area is too small
       {16, 16, 1920, 16 * 16 * 4, false},
       {16, 16, 48, 1 << 24, true},
       {16, 16, 49, 1 << 24, false},
   };
   for (const auto &c : cases) {
      const Rect b = {32, 32, 32 + c.width, 32 + c.height};
      EXPECT_EQ(VNCServerLinuxCaptureAsBand(b, c.screenWidth, c.scratch), c.band)
          << c.width << "x" << c.height << " on " << c.screenWidth << ", scratch " << c.scratch;
   }
}

class CaptureTest : public ::testing::Test {
 protected:
   // Draws with the probe and waits until the back end has seen the damage, as the manager
   // does before it asks for a capture.
   void draw(sostest::Harness &h, xtest::Probe &probe, const std::string &command)
   {
      const size_t from = h.noteCount();
      ASSERT_TRUE(probe.send(command));
      ASSERT_TRUE(h.waitNote(0x1, from)) << command;
   }

   void SetUp() override { ASSERT_TRUE(x.startXvfb({"-screen", "0", "1920x1080x24"})); }

   // Init, subscribe, and a first capture mapped and unmapped.
   void start(sostest::Harness &h, double maxFPS = 30)
   {
      h.init(x.display(), maxFPS);
      int32_t pipelined = 0;
      ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined));
      ASSERT_TRUE(h.capture());
      h.mapped(0, dirty, [](const VNCServerOSMappedScreen &) {});
      VNCBitmask_Clear(dirty);
   }

   // Maps hand out the back buffers as previous frames from now on.
   static void holdPreviousFrames(sostest::Harness &h)
   {
      VNCServerOSConfig config{};
      config.maxFPS = 30;
      config.previousFrames = 1;
      h.os.SetConfig(&config);
   }

   void TearDown() override { VNCBitmask_Destroy(dirty); }

   xtest::XServer x;
   VNCBitmask *dirty = VNCBitmask_Create(kWidth, kHeight, 16);
};

// How many of the pages of [p, p + bytes) (p page aligned) are resident, -1 when unknown.
long residentPages(const void *p, size_t bytes)
{
   const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
   std::vector<unsigned char> in((bytes + page - 1) / page);
   if (mincore(const_cast<void *>(p), bytes, in.data()) != 0) {
      return -1;
   }
   long resident = 0;
   for (unsigned char r : in) {
      resident += r & 1;
   }
   return resident;
}

// The whole pages of [buffer, buffer + bytes): how many there are and how many are resident.
std::pair<long, long> wholePages(const uint8_t *buffer, size_t bytes)
{
   const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
   const auto *aligned = reinterpret_cast<const uint8_t *>(
       (reinterpret_cast<uintptr_t>(buffer) + page - 1) / page * page);
   const size_t whole = (bytes - static_cast<size_t>(aligned - buffer)) / page * page;
   return {static_cast<long>(whole / page), residentPages(aligned, whole)};
}

// The shared segment's scratch area, which a desktop captured in full-width bands never
// writes, holds no pages; the buffers behind it are cleared, so resident before any capture.
TEST_F(CaptureTest, SharedSegmentScratchIsLeftToTheCaptures)
{
   sostest::Harness h;
   h.init(x.display());
   const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
   VNCServerLinuxLock();
   ASSERT_TRUE(vncServerLinux.doubleBuffer);
   const size_t scratch = vncServerLinux.scratchSize / page * page;
   ASSERT_GT(scratch, 0u);
   EXPECT_EQ(0, residentPages(vncServerLinux.shm.shmaddr, scratch))
       << "of " << scratch / page << " scratch pages";
   const uint8_t *back = vncServerLinux.screens[0].back;
   const uint8_t *front = vncServerLinux.screens[0].front;
   const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 4;
   for (const uint8_t *buffer : {back, front}) {
      EXPECT_EQ(std::count(buffer, buffer + bytes, 0), static_cast<std::ptrdiff_t>(bytes));
      const auto [whole, resident] = wholePages(buffer, bytes);
      EXPECT_EQ(whole, resident);
   }
   VNCServerLinuxUnlock();
   h.exit();
}

// An idle desktop gives its back buffer's pages back (the segment's, so the X server's too): no
// previous picture is handed out then, and the next capture refills the back whole, so the
// picture after it holds what it did not read as well, with the picture before as its previous.
TEST_F(CaptureTest, IdleBackBuffersGoBackToTheSystemAndComeBackWhole)
{
   sostest::Harness h;
   start(h);
   xtest::Probe probe(x.display());
   holdPreviousFrames(h);
   draw(h, probe, "fill 100 100 400 400 0000ff");
   ASSERT_TRUE(h.capture());
   draw(h, probe, "fill 600 600 64 64 ff0000");
   ASSERT_TRUE(h.capture());
   h.mapped(0, dirty, [](const VNCServerOSMappedScreen &m) { EXPECT_NE(m.previous, nullptr); });
   VNCBitmask_Clear(dirty);

   const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 4;
   auto backPages = [&] { return wholePages(vncServerLinux.screens[0].back, bytes).second; };
   VNCServerLinuxLock();
   EXPECT_GT(backPages(), 1000) << "the back holds the picture before";
   vncServerLinux.backReleaseSeconds = 0.3;
   VNCServerLinuxUnlock();
   bool released = false;
   for (int i = 0; i < 40 && !released; i++) { // past the next one-second tick
      h.pump(100);
      VNCServerLinuxLock();
      released = vncServerLinux.backsReleased;
      VNCServerLinuxUnlock();
   }
   ASSERT_TRUE(released);
   VNCServerLinuxLock();
   EXPECT_EQ(0, backPages());
   VNCServerLinuxUnlock();
   h.mapped(0, dirty, [](const VNCServerOSMappedScreen &m) {
      EXPECT_EQ(m.previous, nullptr) << "the back holds no picture";
      EXPECT_EQ(static_cast<const uint8_t *>(m.pixels)[(200 * kWidth + 200) * 4], 0xff);
   });

   draw(h, probe, "fill 0 0 64 64 00ff00");
   ASSERT_TRUE(h.capture());
   h.mapped(0, dirty, [](const VNCServerOSMappedScreen &m) {
      const auto *p = static_cast<const uint8_t *>(m.pixels);
      EXPECT_EQ(p[1], 0xff) << "green, read by the capture";
      EXPECT_EQ(p[(200 * kWidth + 200) * 4], 0xff) << "blue, refilled from the front";
      EXPECT_EQ(p[(620 * kWidth + 620) * 4 + 2], 0xff) << "red, refilled from the front";
      ASSERT_NE(m.previous, nullptr);
      const auto *q = static_cast<const uint8_t *>(m.previous);
      EXPECT_EQ(q[1], 0x00) << "the picture before the green";
      EXPECT_EQ(q[(620 * kWidth + 620) * 4 + 2], 0xff);
   });
   EXPECT_EQ(VNCBitmask_PopCount(dirty), 16u) << "the green 64x64 only";
   VNCServerLinuxLock();
   EXPECT_FALSE(vncServerLinux.backsReleased);
   VNCServerLinuxUnlock();
   h.exit();
}

TEST_F(CaptureTest, RequestWithoutDamageFinishesAtOnce)
{
   sostest::Harness h;
   start(h);
   h.pump(100);
   const size_t from = h.noteCount();
   h.os.RequestCapture(VNC_SERVEROS_CAPTURE_MEMORY);
   // Nothing was damaged: the end is posted by the slot itself, not by the thread.
   VNCServerLinuxLock();
   EXPECT_FALSE(vncServerLinux.captureRequested);
   VNCServerLinuxUnlock();
   EXPECT_TRUE(h.waitNote(VNC_SERVEROS_CAPTURE_FINISHED, from, 1000));
   h.exit();
}

TEST_F(CaptureTest, CaptureWaitsForTheMappingOfTheBufferItWouldOverwrite)
{
   sostest::Harness h;
   start(h);
   xtest::Probe probe(x.display());
   draw(h, probe, "fill 0 0 64 64 ff0000");
   VNCServerOSMappedScreen held{};
   ASSERT_TRUE(h.capture());
   h.os.MapScreen(VNC_SERVEROS_CAPTURE_MEMORY, 0, dirty, &held); // an encoder keeps this
   draw(h, probe, "fill 0 0 64 64 00ff00");
   ASSERT_TRUE(h.capture()) << "the buffer written next is not the mapped one";
   draw(h, probe, "fill 0 0 64 64 0000ff");
   const size_t from = h.noteCount();
   h.os.RequestCapture(VNC_SERVEROS_CAPTURE_MEMORY);
   h.pump(300);
   EXPECT_FALSE(h.hasNote(VNC_SERVEROS_CAPTURE_FINISHED, from)) << "would overwrite the mapping";
   const uint8_t *pixel = static_cast<const uint8_t *>(held.pixels);
   EXPECT_EQ(pixel[2], 0xff) << "the held frame is still red";
   h.os.UnmapScreen(VNC_SERVEROS_CAPTURE_MEMORY, 0);
   EXPECT_TRUE(h.waitNote(VNC_SERVEROS_CAPTURE_FINISHED, from));
   h.mapped(0, dirty, [](const VNCServerOSMappedScreen &m) {
      const uint8_t *p = static_cast<const uint8_t *>(m.pixels);
      EXPECT_EQ(p[0], 0xff) << "blue";
      EXPECT_EQ(p[2], 0x00);
   });
   h.exit();
}

TEST_F(CaptureTest, PreviousFramesHoldTheCaptureBeforeUntilTheFrontIsReleased)
{
   sostest::Harness h;
   start(h);
   xtest::Probe probe(x.display());
   auto red = [](const void *pixels) { return static_cast<const uint8_t *>(pixels)[2]; };
   auto green = [](const void *pixels) { return static_cast<const uint8_t *>(pixels)[1]; };

   h.mapped(0, dirty, [&](const VNCServerOSMappedScreen &m) {
      EXPECT_EQ(m.previous, nullptr) << "off: no previous frame";
      EXPECT_EQ(m.sequence, 0u);
   });
   holdPreviousFrames(h);
   uint64_t before = 0;
   h.mapped(0, dirty, [&](const VNCServerOSMappedScreen &m) { before = m.sequence; });
   EXPECT_NE(before, 0u);

   draw(h, probe, "fill 0 0 64 64 ff0000");
   ASSERT_TRUE(h.capture());
   draw(h, probe, "fill 0 0 64 64 00ff00");
   ASSERT_TRUE(h.capture());
   VNCServerOSMappedScreen held{};
   h.os.MapScreen(VNC_SERVEROS_CAPTURE_MEMORY, 0, dirty, &held); // an encoder keeps this
   ASSERT_NE(held.previous, nullptr);
   EXPECT_EQ(held.sequence, before + 2) << "two captures swapped the buffers";
   EXPECT_EQ(green(held.pixels), 0xff);
   EXPECT_EQ(red(held.previous), 0xff) << "the capture before";

   draw(h, probe, "fill 0 0 64 64 0000ff");
   const size_t from = h.noteCount();
   h.os.RequestCapture(VNC_SERVEROS_CAPTURE_MEMORY);
   h.pump(300);
   EXPECT_FALSE(h.hasNote(VNC_SERVEROS_CAPTURE_FINISHED, from)) << "would overwrite previous";
   EXPECT_EQ(red(held.previous), 0xff) << "still the capture before";
   EXPECT_EQ(green(held.previous), 0x00);
   h.os.UnmapScreen(VNC_SERVEROS_CAPTURE_MEMORY, 0);
   EXPECT_TRUE(h.waitNote(VNC_SERVEROS_CAPTURE_FINISHED, from));
   h.mapped(0, dirty, [&](const VNCServerOSMappedScreen &m) {
      EXPECT_EQ(m.sequence, before + 3);
      ASSERT_NE(m.previous, nullptr);
      EXPECT_EQ(static_cast<const uint8_t *>(m.pixels)[0], 0xff) << "blue";
      EXPECT_EQ(green(m.previous), 0xff) << "the green capture before it";
   });
   h.exit();
}

TEST_F(CaptureTest, ACaptureThatChangesNothingKeepsTheNumberOfThePictureItLeft)
{
   sostest::Harness h;
   start(h);
   xtest::Probe probe(x.display());
   auto red = [](const void *pixels) { return static_cast<const uint8_t *>(pixels)[2]; };
   auto green = [](const void *pixels) { return static_cast<const uint8_t *>(pixels)[1]; };
   holdPreviousFrames(h);

   draw(h, probe, "fill 0 0 64 64 ff0000");
   ASSERT_TRUE(h.capture());
   uint64_t coded = 0;
   h.mapped(0, dirty, [&](const VNCServerOSMappedScreen &m) {
      coded = m.sequence;
      EXPECT_EQ(red(m.pixels), 0xff);
   });
   ASSERT_NE(coded, 0u);

   // Damage that redraws the same pixels: a capture runs and finds nothing changed.
   for (int i = 0; i < 2; i++) {
      draw(h, probe, "fill 0 0 64 64 ff0000");
      ASSERT_TRUE(h.capture());
      VNCBitmask_Clear(dirty);
      h.mapped(0, dirty, [&](const VNCServerOSMappedScreen &m) {
         EXPECT_TRUE(VNCBitmask_IsEmpty(dirty)) << i;
         EXPECT_EQ(m.sequence, coded) << i << ": the same picture";
         EXPECT_EQ(m.previous, nullptr) << i << ": both buffers hold it, none is the one before";
      });
   }

   draw(h, probe, "fill 0 0 64 64 00ff00");
   ASSERT_TRUE(h.capture());
   h.mapped(0, dirty, [&](const VNCServerOSMappedScreen &m) {
      EXPECT_EQ(m.sequence, coded + 1) << "follows the picture numbered coded";
      ASSERT_NE(m.previous, nullptr);
      EXPECT_EQ(green(m.pixels), 0xff);
      EXPECT_EQ(red(m.previous), 0xff) << "the red picture";
      EXPECT_EQ(green(m.previous), 0x00);
   });
   h.exit();
}

TEST_F(CaptureTest, BlocksDifferingOnlyInAlphaAreNotDirty)
{
   sostest::Harness h;
   start(h);
   xtest::Probe probe(x.display());
   draw(h, probe, "fill 0 0 64 64 123456");
   ASSERT_TRUE(h.capture());
   h.mapped(0, dirty, [](const VNCServerOSMappedScreen &m) {
      // The buffer the next capture compares against: only its alpha bytes change.
      uint8_t *p = static_cast<uint8_t *>(m.pixels);
      for (int row = 0; row < 64; row++) {
         for (int col = 0; col < 64; col++) {
            p[row * m.strideOrTarget + col * 4 + 3] ^= 0xff;
         }
      }
   });
   EXPECT_EQ(VNCBitmask_PopCount(dirty), 16u);
   VNCBitmask_Clear(dirty);
   draw(h, probe, "fill 0 0 64 64 123456"); // damage, same colours
   ASSERT_TRUE(h.capture());
   h.mapped(0, dirty, [](const VNCServerOSMappedScreen &) {});
   EXPECT_TRUE(VNCBitmask_IsEmpty(dirty));
   h.exit();
}

TEST_F(CaptureTest, MappingIntoAMaskOfAnotherSizeKeepsTheOverlap)
{
   vnctest::LogLines log;
   sostest::Harness h;
   start(h);
   xtest::Probe probe(x.display());
   ASSERT_TRUE(probe.send("fill 96 96 64 64 ff00ff"));
   draw(h, probe, "fill 1000 700 32 32 ff00ff");
   h.pump(100); // both damage events in
   ASSERT_TRUE(h.capture());
   VNCBitmask *small = VNCBitmask_Create(640, 480, 16);
   h.mapped(0, small, [](const VNCServerOSMappedScreen &) {});
   EXPECT_TRUE(log.has("Possible resolution change in progress"));
   VNCBitmask *want = coveringBlocks(640, 480, 96, 96, 64, 64);
   EXPECT_EQ(VNCBitmask_Compare(small, want), 0) << VNCBitmask_PopCount(small);
   VNCBitmask_Destroy(want);
   VNCBitmask_Destroy(small);
   h.exit();
}

TEST_F(CaptureTest, UnsubscribedScreensAreNotReportedDirty)
{
   sostest::Harness h;
   start(h);
   xtest::Probe probe(x.display());
   h.os.Unsubscribe(VNC_SERVEROS_CAPTURE_MEMORY);
   size_t from = h.noteCount();
   ASSERT_TRUE(probe.send("fill 0 0 100 100 ffffff"));
   h.pump(300);
   for (size_t i = from; i < h.noteCount(); i++) {
      EXPECT_EQ(h.notes()[i].mask & VNC_SERVEROS_SCREENS_DIRTY, 0u);
   }
   int32_t pipelined = 0;
   ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined));
   draw(h, probe, "fill 0 0 100 100 000000");
   h.exit();
}

// Repaints the screen every few milliseconds for a second and a half, capturing after every
// dirty notification as the manager does; answers the dirty notifications' times.
std::vector<double> dirtyTimesUnderLoad(sostest::Harness &h, xtest::Probe &probe, VNCBitmask *dirty)
{
   const size_t from = h.noteCount();
   size_t seen = from;
   std::vector<double> times;
   const double end = sostest::steadySeconds() + 1.5;
   for (int i = 0; i < 400 && sostest::steadySeconds() < end; i++) {
      probe.send(std::string("fill 0 0 200 200 ") + (i % 2 == 0 ? "ff8800" : "0088ff"));
      h.pump(3);
      const std::vector<sostest::Notification> notes = h.notes();
      bool dirtyNow = false;
      for (; seen < notes.size(); seen++) {
         if ((notes[seen].mask & 0x1) != 0) {
            times.push_back(notes[seen].seconds);
            dirtyNow = true;
         }
      }
      if (dirtyNow) {
         h.capture();
         h.mapped(0, dirty, [](const VNCServerOSMappedScreen &) {});
      }
   }
   return times;
}

TEST_F(CaptureTest, DirtyNotificationsKeepTheFrameInterval)
{
   sostest::Harness h;
   start(h, 8);
   xtest::Probe probe(x.display());
   const std::vector<double> times = dirtyTimesUnderLoad(h, probe, dirty);
   // About 1.5 s x 8 per second, never one per repaint.
   EXPECT_GE(times.size(), 4u);
   EXPECT_LE(times.size(), 16u);
   for (size_t i = 2; i < times.size(); i++) {
      EXPECT_GT(times[i] - times[i - 1], 0.5 / 8) << i;
   }
   h.exit();
}

} // namespace

// A painted desktop that nobody draws on gives no dirty block after the first capture: not at
// the one-second ticks (the first re-reads the layout), not when a client subscribes again (a new
// Damage object reports the whole root), not when an encoder is created and the layout synced.
TEST_F(CaptureTest, AnUntouchedDesktopStaysCleanAfterTheFirstCapture)
{
   xtest::Probe probe(x.display());
   ASSERT_TRUE(probe.send("fill 0 0 1920 1080 204060"));
   ASSERT_TRUE(probe.send("fill 100 100 700 400 f0e0c0"));
   struct Case {
      const char *name;
      std::function<void(sostest::Harness &)> event; // at about 0.6 s
   };
   const Case cases[] = {
       {"nothing", [](sostest::Harness &) {}},
       {"subscribed again",
        [](sostest::Harness &h) {
           h.os.Unsubscribe(VNC_SERVEROS_CAPTURE_MEMORY);
           int32_t pipelined = 0;
           ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined));
        }},
       {"encoder created",
        [](sostest::Harness &h) {
           h.os.EncoderCreated();
           h.pump(50);
           EXPECT_TRUE(h.os.SyncTopology());
        }},
   };
   sostest::Harness h; // one for the process: the back end starts afresh for every case
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      start(h);
      EXPECT_TRUE(VNCBitmask_IsEmpty(dirty));
      uint32_t dirtyBlocks = 0;
      bool happened = false;
      const double begin = sostest::steadySeconds();
      // Past the second one-second tick, one capture round trip every 100 ms.
      for (int i = 0; i < 30 && sostest::steadySeconds() - begin < 2.3; i++) {
         if (!happened && sostest::steadySeconds() - begin > 0.6) {
            c.event(h);
            happened = true;
         }
         h.pump(100);
         ASSERT_TRUE(h.capture());
         h.mapped(0, dirty, [](const VNCServerOSMappedScreen &m) {
            const uint8_t *p = static_cast<const uint8_t *>(m.pixels) + 200 * m.strideOrTarget;
            EXPECT_EQ(p[200 * 4 + 2], 0xf0) << "the painted desktop is still in the front buffer";
         });
         dirtyBlocks += VNCBitmask_PopCount(dirty);
         VNCBitmask_Clear(dirty);
      }
      EXPECT_TRUE(happened);
      EXPECT_EQ(dirtyBlocks, 0u);
      h.exit();
   }
}
