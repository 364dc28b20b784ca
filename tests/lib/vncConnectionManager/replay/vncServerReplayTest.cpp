// The replay back end through its VNCServerOS table, as the connection manager drives it: the
// notifications it posts, topology and captures, the three playback modes, 16-pixel change
// masks, disconnection and rewinding, new configurations, the logout report, chain errors.

#include "replayHarness.h"

#include "logCapture.h"
#include "peerCommand.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

using replaytest::Mapped;
using replaytest::ReplayHarness;
using namespace vncr;

namespace {

constexpr uint32_t kCursorAndMouse = 0x1C0000;

// Frames of 64 x 32 pixels made by ImageMagick in a private directory: red, red again, then red
// with one pixel of block (1, 0) blue, named with their timestamps.
class ReplayDir {
 public:
   ReplayDir()
   {
      char tmpl[] = "/tmp/vncrBackendXXXXXX";
      EXPECT_NE(mkdtemp(tmpl), nullptr);
      path_ = tmpl;
   }
   ~ReplayDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
   std::string make(const std::string &name, const std::string &draw = "",
                    const std::string &size = "64x32")
   {
      const std::string file = path_ + "/" + name;
      peerOutput("/usr/bin/convert -size " + size + " xc:red " + draw +
                 " PNG24:" + shellQuote(file));
      return file;
   }
   void threeFrames(int64_t step = 0)
   {
      make("frame1_timestamp0.png");
      make("frame2_timestamp" + std::to_string(step) + ".png");
      make("frame3_timestamp" + std::to_string(2 * step) + ".png", "-fill blue -draw 'point 20,4'");
   }
   void write(const std::string &name, const std::string &text)
   {
      std::ofstream(path_ + "/" + name) << text;
   }
   const std::string &path() const { return path_; }

 private:
   std::string path_;
};

size_t setBlocks(const Mapped &m)
{
   size_t n = 0;
   for (bool b : m.blocks) {
      n += b;
   }
   return n;
}

class ReplayBackendTest : public ::testing::Test {
 protected:
   // Connects, syncs the announced topology, answers the first dirty notification.
   std::vector<VNCServerOSScreen> connectAndSync()
   {
      const size_t from = h_.noteCount();
      h_.os.PrimaryConnectionCreated(nullptr, 0);
      EXPECT_TRUE(h_.waitForNote(VNC_SERVEROS_TOPOLOGY_CHANGED, from));
      return h_.syncTopology();
   }
   int32_t frameOfCapture(const std::vector<VNCServerOSScreen> &screens, size_t *blocks = nullptr)
   {
      std::vector<Mapped> m = h_.capture(screens);
      EXPECT_EQ(m.size(), 1u);
      if (blocks != nullptr) {
         *blocks = setBlocks(m[0]);
      }
      h_.unmapAll(screens.size());
      return m[0].screen.last;
   }

   ReplayDir dir_;
   ReplayHarness h_;
};

TEST_F(ReplayBackendTest, NotifiesCursorThenTopologyThenDirtyScreens)
{
   dir_.threeFrames();
   h_.init(ReplayRecord(kReplayLockstep).paths({dir_.path()}));
   ASSERT_TRUE(h_.waitForNote(kCursorAndMouse));
   EXPECT_EQ(h_.notes()[0].mask, kCursorAndMouse);
   uint32_t caps[16] = {};
   uint32_t count = 16;
   h_.os.GetCaptureCaps(caps, &count);
   EXPECT_EQ(count, 0u);
   EXPECT_EQ(caps[0], 7u);
   // Before a client connects nothing plays.
   h_.pump(300);
   EXPECT_EQ(h_.noteCount(), 1u);

   std::vector<VNCServerOSScreen> screens = connectAndSync();
   ASSERT_EQ(screens.size(), 1u);
   EXPECT_EQ(screens[0].left, 0);
   EXPECT_EQ(screens[0].right, 64);
   EXPECT_EQ(screens[0].bottom, 32);
   ASSERT_TRUE(h_.waitForNote(1));
   count = 16;
   h_.os.GetCaptureCaps(caps, &count);
   EXPECT_EQ(count, 1u);
   EXPECT_EQ(caps[0], 7u);
   const std::vector<replaytest::Note> notes = h_.notes();
   EXPECT_EQ(notes[1].mask, VNC_SERVEROS_TOPOLOGY_CHANGED);
   EXPECT_EQ(notes[2].mask, 1u);

   bool pipelined = false;
   int32_t flag = 0;
   const uint32_t formats[16] = {};
   EXPECT_TRUE(h_.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, formats, &flag));
   pipelined = flag == 1;
   EXPECT_TRUE(pipelined);
   uint32_t mouse[3] = {};
   h_.os.GetMouseCaps(&mouse[0], &mouse[1], &mouse[2]);
   EXPECT_EQ(mouse[0] * 100 + mouse[1] * 10 + mouse[2], 123u);
   uint8_t visible = 1;
   h_.os.GetCursorVisibility(&visible);
   EXPECT_EQ(visible, 0);
   EXPECT_TRUE(h_.os.IsKeyTypeSupported(0));
   EXPECT_FALSE(h_.os.IsKeyTypeSupported(1));
   EXPECT_FALSE(h_.os.SetTopology(nullptr, 0));
   EXPECT_TRUE(h_.os.CheckAudioReady());
   EXPECT_EQ(h_.os.trackWindowForCapture, nullptr);
}

TEST_F(ReplayBackendTest, LockstepMasksOnlyChangedBlocks)
{
   dir_.threeFrames();
   h_.init(ReplayRecord(kReplayLockstep).paths({dir_.path()}));
   std::vector<VNCServerOSScreen> screens = connectAndSync();
   int32_t flag = 0;
   ASSERT_TRUE(h_.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &flag));

   // Frame 1: no previous image, every block. Frame 2 equals it: no block, still dirty. Frame 3:
   // one block. The next frame plays only after the unmap.
   const size_t expectedBlocks[] = {8, 0, 1};
   for (int32_t frame = 1; frame <= 3; frame++) {
      std::vector<Mapped> m = h_.capture(screens);
      ASSERT_EQ(m.size(), 1u);
      EXPECT_EQ(m[0].screen.last, frame);
      EXPECT_EQ(setBlocks(m[0]), expectedBlocks[frame - 1]) << frame;
      if (frame == 3) {
         EXPECT_TRUE(m[0].blocks[1]);
      }
      ASSERT_NE(m[0].screen.pixels, nullptr);
      EXPECT_EQ(m[0].screen.strideOrTarget, 256u);
      const auto *px = static_cast<const uint8_t *>(m[0].screen.pixels);
      EXPECT_EQ(px[0] | px[1] << 8 | px[2] << 16 | px[3] << 24, 0xFFFF0000u); // red, opaque
      const size_t before = h_.noteCount();
      h_.pump(150);
      EXPECT_EQ(h_.findNote(1, before), -1) << "frame played before the unmap";
      h_.unmapAll(screens.size());
      if (frame < 3) {
         EXPECT_TRUE(h_.waitForNote(1, before));
      }
   }
}

// Lockstep and step mode deliver every frame, also the one before a new layout.
class ReplayLayoutTest : public ReplayBackendTest,
                         public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ReplayLayoutTest, DeliversTheFrameBeforeANewLayout)
{
   // Every frame a new size: each one's layout comes in the batch after the frame before.
   const char *const sizes[] = {"64x32", "32x16", "48x48"};
   for (int i = 0; i < 3; i++) {
      dir_.make("frame" + std::to_string(i + 1) + ".png", "", sizes[i]);
   }
   h_.init(ReplayRecord(GetParam()).paths({dir_.path()}));
   std::vector<VNCServerOSScreen> screens = connectAndSync();
   int32_t flag = 0;
   ASSERT_TRUE(h_.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &flag));
   const int32_t rights[] = {64, 32, 48};
   for (int32_t frame = 1; frame <= 3; frame++) {
      // The reader has the next batch at hand long before the capture.
      const size_t before = h_.noteCount();
      h_.pump(300);
      if (h_.findNote(VNC_SERVEROS_TOPOLOGY_CHANGED, before) >= 0) {
         screens = h_.syncTopology();
      }
      ASSERT_EQ(screens.size(), 1u);
      EXPECT_EQ(screens[0].right, rights[frame - 1]) << frame;
      EXPECT_EQ(frameOfCapture(screens), frame);
      h_.os.InjectKeyboardEvent(0, 0x39, false); // the next step (ignored in lockstep)
   }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplayLayoutTest,
                         ::testing::Values(kReplayLockstep, kReplayStepByKey));

TEST_F(ReplayBackendTest, StepModePlaysOneFramePerSpaceRelease)
{
   dir_.threeFrames();
   h_.init(ReplayRecord(kReplayStepByKey).paths({dir_.path()}));
   std::vector<VNCServerOSScreen> screens = connectAndSync();
   EXPECT_EQ(frameOfCapture(screens), 1);
   const size_t before = h_.noteCount();
   h_.os.InjectKeyboardEvent(0, 0x39, true);
   h_.os.InjectKeyboardEvent(0, 0x1c, false);
   h_.pump(300);
   EXPECT_EQ(h_.findNote(1, before), -1);
   h_.os.InjectKeyboardEvent(0, 0x39, false);
   ASSERT_TRUE(h_.waitForNote(1, before));
   const size_t after = h_.noteCount();
   h_.pump(300);
   EXPECT_EQ(h_.findNote(1, after), -1) << "more than one frame for one key";
   EXPECT_EQ(frameOfCapture(screens), 2);
}

TEST_F(ReplayBackendTest, TimedModeWaitsForTheTimestamps)
{
   dir_.threeFrames(400);
   h_.init(ReplayRecord(kReplayTimestamps).paths({dir_.path()}));
   const double connected = replaytest::steadySeconds();
   std::vector<VNCServerOSScreen> screens = connectAndSync();
   ASSERT_TRUE(h_.waitForNote(1));
   EXPECT_EQ(frameOfCapture(screens), 1);
   // The next dirty note is frame 2 (at 400 ms), then frame 3 (800 ms).
   const size_t mark = h_.noteCount();
   ASSERT_TRUE(h_.waitForNote(1, mark));
   const double second = h_.notes()[h_.findNote(1, mark)].seconds;
   EXPECT_GE(second - connected, 0.39);
   EXPECT_EQ(frameOfCapture(screens), 2);
   const size_t mark3 = h_.noteCount();
   ASSERT_TRUE(h_.waitForNote(1, mark3));
   EXPECT_GE(h_.notes()[h_.findNote(1, mark3)].seconds - connected, 0.79);
}

TEST_F(ReplayBackendTest, LastDisconnectionFinishesThePendingCaptureAndRewinds)
{
   dir_.threeFrames();
   h_.init(ReplayRecord(kReplayLockstep).paths({dir_.path()}));
   std::vector<VNCServerOSScreen> screens = connectAndSync();
   EXPECT_EQ(frameOfCapture(screens), 1);
   ASSERT_TRUE(h_.waitForNote(1, h_.noteCount() - 1));
   const size_t before = h_.noteCount();
   h_.os.LastConnectionDestroyed();
   EXPECT_TRUE(h_.waitForNote(VNC_SERVEROS_CAPTURE_FINISHED, before));
   // Unmapping a screen that is not mapped removes nothing.
   h_.os.UnmapScreen(VNC_SERVEROS_CAPTURE_MEMORY, 0);
   const size_t idle = h_.noteCount();
   h_.pump(300);
   EXPECT_EQ(h_.findNote(1, idle), -1);
   h_.os.PrimaryConnectionCreated(nullptr, 0);
   ASSERT_TRUE(h_.waitForNote(1, idle));
   size_t blocks = 0;
   EXPECT_EQ(frameOfCapture(screens, &blocks), 1);
   EXPECT_EQ(blocks, 8u); // no previous image after the rewind
}

TEST_F(ReplayBackendTest, SameConfigurationKeepsPlaybackANewOneReplacesTheReader)
{
   // Endless noise first (a replay that has ended reads a new reader only after a rewind).
   dir_.threeFrames();
   const ReplayRecord noise =
       ReplayRecord(kReplayLockstep).paths({"noise"}).rects({{0, 0, 32, 32}, {32, 0, 64, 16}});
   h_.init(noise);
   std::vector<VNCServerOSScreen> screens = connectAndSync();
   ASSERT_EQ(screens.size(), 2u);
   EXPECT_EQ(screens[1].right, 64);
   ASSERT_TRUE(h_.waitForNote(3));
   std::vector<Mapped> m = h_.capture(screens);
   EXPECT_EQ(m[0].screen.last, 0);
   EXPECT_EQ(m[1].screen.strideOrTarget, 128u);
   h_.unmapAll(screens.size());
   h_.os.SetConfig(&ReplayRecord(noise).record());
   m = h_.capture(screens);
   EXPECT_EQ(m[0].screen.last, 1) << "the same record restarted the replay";
   h_.unmapAll(screens.size());

   const size_t before = h_.noteCount();
   h_.os.SetConfig(&ReplayRecord(kReplayLockstep).paths({dir_.path()}).record());
   ASSERT_TRUE(h_.waitForNote(VNC_SERVEROS_TOPOLOGY_CHANGED, before));
   screens = h_.syncTopology();
   ASSERT_EQ(screens.size(), 1u);
   EXPECT_EQ(frameOfCapture(screens), 1);
}

TEST_F(ReplayBackendTest, LockstepAfterStepByKeyPlaysOnOnceTheScreensAreUnmapped)
{
   const ReplayRecord byKey =
       ReplayRecord(kReplayStepByKey).paths({"noise"}).rects({{0, 0, 32, 32}});
   h_.init(byKey);
   const std::vector<VNCServerOSScreen> screens = connectAndSync();
   ASSERT_TRUE(h_.waitForNote(1));
   EXPECT_EQ(frameOfCapture(screens), 0);
   // The same reader in lockstep: the frame captured by key was unmapped, the next one plays.
   h_.os.SetConfig(&ReplayRecord(byKey).flags(kReplayLockstep).record());
   EXPECT_EQ(frameOfCapture(screens), 1);
   EXPECT_EQ(frameOfCapture(screens), 2);
}

TEST_F(ReplayBackendTest, EndOfReplayReportsTheLogout)
{
   dir_.threeFrames();
   h_.init(ReplayRecord(kReplayLockstep | kReplayLogoutAtEnd).paths({dir_.path()}));
   std::vector<VNCServerOSScreen> screens = connectAndSync();
   for (int32_t frame = 1; frame <= 3; frame++) {
      EXPECT_EQ(frameOfCapture(screens), frame);
   }
   EXPECT_TRUE(h_.waitForNote(VNC_SERVEROS_USER_LOGOUT));
}

TEST_F(ReplayBackendTest, UnfixableTopologyEndsTheStream)
{
   dir_.make("a.png");
   dir_.write("metadata.txt", "source unpackaged\nimage a.png screen=1\n");
   LogCapture log;
   h_.init(ReplayRecord(kReplayTimestamps | kReplayLogoutAtEnd).paths({dir_.path()}));
   h_.os.PrimaryConnectionCreated(nullptr, 0);
   EXPECT_TRUE(h_.waitForNote(VNC_SERVEROS_USER_LOGOUT));
   EXPECT_EQ(h_.findNote(1), -1);
   EXPECT_THAT(log.lines(), ::testing::HasSubstr("Replay reader stopped: Unfixable topology"));
}

TEST_F(ReplayBackendTest, ToneAudioPlaysWithoutAStream)
{
   h_.init(ReplayRecord(kReplayTimestamps)
               .paths({"noise"})
               .rects({{0, 0, 16, 16}})
               .set(kReplayToneOffset, uint8_t{1}));
   std::vector<VNCServerOSScreen> screens = connectAndSync();
   ASSERT_TRUE(h_.waitForNote(1));
   h_.pump(200);
   EXPECT_EQ(frameOfCapture(screens) >= 0, true);
}

TEST(ReplayBackendDeathTest, NoReplayEndsTheProcess)
{
   ReplayHarness h;
   EXPECT_EXIT(h.init(ReplayRecord(kReplayTimestamps).paths({"/nonexistent/replay.vncr"})),
               ::testing::ExitedWithCode(255), "");
}

TEST(ReplayBackendDeathTest, ContractViolationsStop)
{
   // The backend's threads run by now: a child forked from this process can inherit a lock one
   // of them holds and wait on it forever. The child runs the test again from the start instead.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   ReplayHarness h;
   h.init(ReplayRecord(kReplayTimestamps).paths({"noise"}));
   uint32_t count = 4;
   VNCServerOSScreen screens[4];
   EXPECT_DEATH(h.os.GetTopology(&count, screens, nullptr), "VERIFY");
   EXPECT_DEATH(h.os.HandleSessionActive(), "NOT_IMPLEMENTED");
   const uint32_t tenBit[16] = {1};
   int32_t flag = 0;
   EXPECT_DEATH(h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, tenBit, &flag), "VERIFY");
}

} // namespace
