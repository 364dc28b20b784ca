// The X11 back end's lifecycle, slot table and state queries on a real Xvfb: the notifications at
// start and on connection events, LED words from xset, the cursor from XFixes, audio readiness
// from the root property xprop sets, the screen-lock file, and the fatal paths (a killed server,
// a server without a required extension).

#include "serverOSHarness.h"
#include "xServer.h"

#include "soundLibInt.h"
#include "vncServerLinuxInt.h"
#include "vncUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Every fixture test starts its own Xvfb, initialises the back end on it through the harness and
// calls the slot table as the connection manager would. What the back end reports is checked
// against an independent source: a second X connection, a probe client, a root property or a file
// the test wrote. Notifications arrive through the poll loop, so a test notes their count before
// it acts and waits only for later ones. The death tests run in child processes with servers of
// their own, because there the back end may end the process.
class BackEndTest : public ::testing::Test {
 protected:
   void SetUp() override { ASSERT_TRUE(x.startXvfb({"-screen", "0", "1280x800x24"})); }

   xtest::XServer x;
};

TEST_F(BackEndTest, FillsTheTableAndAnswersTheConstantSlots)
{
   sostest::Harness h;
   h.init(x.display());
   // Reads the table as a plain array of pointers, which works while every slot is one function
   // pointer wide. Slots 0 to 44 must be filled and slot 45 must stay null, so a new slot means
   // new bounds here.
   const void *const *slots = reinterpret_cast<const void *const *>(&h.os);
   for (int i = 0; i < 45; i++) {
      EXPECT_NE(slots[i], nullptr) << "slot " << i;
   }
   EXPECT_EQ(slots[45], nullptr);
   EXPECT_TRUE(h.waitNote(VNC_SERVEROS_MOUSE_CAPS));

   uint32_t caps[16] = {};
   uint32_t count = 16;
   h.os.GetCaptureCaps(caps, &count);
   EXPECT_EQ(count, 1u);
   EXPECT_EQ(caps[0], VNC_SERVEROS_CAPS_CAPTURE_MEMORY) << "no GPU capture without its library";
   // The variables start at values the call must not leave behind; a slot that wrote nothing would
   // fail the check. The same goes for the counts of 5 below.
   uint32_t word = 7;
   h.os.GetDisplayCaps(&word);
   EXPECT_EQ(word, 0u);
   uint32_t a = 0, b = 0, c = 0;
   h.os.GetMouseCaps(&a, &b, &c);
   // Checks three words at once: 1 * 100 + 2 * 10 + 3 = 123.
   EXPECT_EQ(a * 100 + b * 10 + c, 123u);
   word = 9;
   h.os.Reserved15(nullptr, &word);
   EXPECT_EQ(word, 0u);
   struct {
      uint32_t type;
      bool supported;
   } keyTypes[] = {{0, true}, {1, true}, {2, false}, {0xffffffff, false}};
   for (const auto &k : keyTypes) {
      EXPECT_EQ(h.os.IsKeyTypeSupported(k.type), k.supported) << k.type;
   }
   EXPECT_FALSE(h.os.IsTouchSupported());
   EXPECT_FALSE(h.os.IsPenInjectionSupported());
   EXPECT_FALSE(h.os.SupportsAudioOutputs());
   EXPECT_FALSE(h.os.SupportsAudioMixerScale());
   count = 5;
   h.os.GetAudioOutputs(nullptr, &count);
   EXPECT_EQ(count, 0u);
   count = 5;
   h.os.GetMonitorInfo(nullptr, &count);
   EXPECT_EQ(count, 0u);

   VNCServerOSScreen screens[16] = {};
   uint32_t words[16] = {1, 1};
   count = 16;
   h.os.GetTopology(&count, screens, words);
   ASSERT_EQ(count, 1u);
   EXPECT_EQ(screens[0].left, 0);
   EXPECT_EQ(screens[0].top, 0);
   // Right and bottom lie one past the last pixel, so they equal the width and height of the
   // screen.
   EXPECT_EQ(screens[0].right, 1280);
   EXPECT_EQ(screens[0].bottom, 800);
   EXPECT_EQ(words[0], 0u);
   h.exit();
}

TEST_F(BackEndTest, ConnectionEventsNotifyWhatTheManagerRereads)
{
   sostest::Harness h;
   h.init(x.display());
   // Lets the start-up notifications come in first, so that they are not taken for answers to the
   // events below.
   h.pump(50);
   size_t from = h.noteCount();
   h.os.PrimaryConnectionCreated(nullptr, 0);
   // The mask has the five bits 17 to 21 set.
   ASSERT_TRUE(h.waitNote(0x3e0000, from));
   from = h.noteCount();
   h.os.EncoderCreated();
   EXPECT_TRUE(h.waitNote(VNC_SERVEROS_TOPOLOGY_CHANGED, from));
   h.exit();
}

TEST_F(BackEndTest, SettingTheLedsWarnsOnce)
{
   vnctest::LogLines log;
   sostest::Harness h;
   h.init(x.display());
   h.os.SetKeyboardLEDState(1);
   h.os.SetKeyboardLEDState(4);
   h.os.SetKeyboardLocaleList(nullptr, 0);
   // Two LED calls give one line, and the locale list, empty and null here, adds none.
   EXPECT_EQ(log.count("Linux server does not support to set keyboard state."), 1u);
   h.exit();
}

TEST(LedWordTest, SwapsCapsAndScrollLock)
{
   // Bit 0 moves to bit 2, bit 2 to bit 0 and bit 1 stays: 0x3 becomes 4 + 2 = 6. Higher bits are
   // dropped, so 0xfd counts as 0x5 and gives 5.
   struct {
      unsigned long xMask;
      uint32_t word;
   } cases[] = {{0x0, 0}, {0x1, 4}, {0x2, 2},  {0x4, 1}, {0x3, 6},
                {0x5, 5}, {0x7, 7}, {0xf8, 0}, {0xfd, 5}};
   for (const auto &c : cases) {
      EXPECT_EQ(VNCServerLinuxLedWord(c.xMask), c.word) << c.xMask;
   }
}

TEST_F(BackEndTest, LedWordIsTheServersAtStart)
{
   sostest::Harness h;
   h.init(x.display());
   // Asks the server over a second connection, so the expected word is whatever this server holds
   // and not a fixed value.
   Display *other = XOpenDisplay(x.display().c_str());
   ASSERT_NE(other, nullptr);
   XKeyboardState state{};
   XGetKeyboardControl(other, &state);
   XCloseDisplay(other);
   uint32_t word = 99;
   h.os.GetKeyboardLEDState(&word);
   EXPECT_EQ(word, VNCServerLinuxLedWord(state.led_mask));
   h.exit();
}

TEST_F(BackEndTest, CursorImageAndItsChanges)
{
   sostest::Harness h;
   h.init(x.display());
   MKSCursor *cursor = nullptr;
   h.os.GetCursor(&cursor);
   ASSERT_NE(cursor, nullptr);
   EXPECT_EQ(cursor->kind, static_cast<uint32_t>(MKS_CURSOR_ALPHA));
   EXPECT_GT(cursor->width, 0u);
   uint8_t visible = 0;
   h.os.GetCursorVisibility(&visible);
   EXPECT_EQ(visible, 1);

   xtest::Probe probe(x.display());
   h.pump(100); // the start-up notifications are in
   const size_t from = h.noteCount();
   ASSERT_TRUE(probe.send("cursor 58")); // a cross hair, unlike the root's default X
   // The image is fetched only after the notification; read earlier, it could still be the old
   // one.
   ASSERT_TRUE(h.waitNote(VNC_SERVEROS_CURSOR_SHAPE | VNC_SERVEROS_CURSOR_VISIBILITY, from));
   MKSCursor *changed = nullptr;
   h.os.GetCursor(&changed);
   ASSERT_NE(changed, nullptr);
   // The caller owns both images: the first stays valid after the cursor has changed, which makes
   // the comparison possible, and each is freed here.
   EXPECT_FALSE(VNCUtil_CompareMKSCursor(cursor, changed)) << "the new image";
   VNCUtil_FreeMKSCursor(cursor);
   VNCUtil_FreeMKSCursor(changed);

   int32_t px = -1;
   int32_t py = -1;
   h.os.GetCursorPosition(&px, &py);
   EXPECT_GE(px, 0);
   EXPECT_GE(py, 0);
   h.exit();
}

// Turns the copy into a string and frees it; no server set reads as an empty string.
std::string pulseServer()
{
   char *server = soundlib::pulseServerCopy();
   std::string out = server != nullptr ? server : "";
   free(server);
   return out;
}

TEST_F(BackEndTest, AudioIsReadyAtOnceWithoutTheCheck)
{
   sostest::Harness h;
   h.init(x.display());
   EXPECT_TRUE(h.os.CheckAudioReady());
   h.exit();
}

TEST_F(BackEndTest, AudioReadinessTakesOnlyALocalServerPathWithTheMarker)
{
   sostest::Harness h;
   h.set("mksVNCServer.checkPulseAudio", "TRUE");
   h.init(x.display());
   SoundLib_SetPulseServer(nullptr);
   EXPECT_FALSE(h.os.CheckAudioReady()) << "no property yet";
   // Ready needs the unix: prefix, an absolute path, the marker in it and no white space. The rows
   // after the first break these one at a time: no marker, another transport, a relative path, a
   // space, a trailing tab, no prefix, nothing at all.
   struct {
      const char *value;
      bool ready;
   } cases[] = {
       {"unix:/run/vlk/vlkflarnaudio/native", true},
       {"unix:/tmp/pulse-socket", false},
       {"tcp:192.0.2.1:4713/vlkflarnaudio", false},
       {"unix:relative/vlkflarnaudio", false},
       {"unix:/run/vlk flarn/vlkflarnaudio", false},
       {"unix:/run/vlk/vlkflarnaudio\t", false},
       {"vlkflarnaudio", false},
       {"", false},
   };
   for (const auto &c : cases) {
      // Forgets the server of the previous row, so that a value found afterwards was stored by
      // this call.
      SoundLib_SetPulseServer(nullptr);
      x.run(std::string("xprop -root -f VLK_PULSE_SERVER 8s -set VLK_PULSE_SERVER ") +
            shellQuote(c.value));
      // A ready answer is not remembered: the second row must be refused although the first was
      // accepted. Accepting a value also makes it the sound library's server, as the next check
      // shows.
      EXPECT_EQ(h.os.CheckAudioReady(), c.ready) << c.value;
      EXPECT_EQ(pulseServer(), c.ready ? c.value : "") << c.value;
   }
   // A property of another type is not looked at.
   x.run("xprop -root -f VLK_PULSE_SERVER 32c -set VLK_PULSE_SERVER 7");
   EXPECT_FALSE(h.os.CheckAudioReady());
   h.exit();
}

TEST_F(BackEndTest, ScreenLockFileDecidesOnlyWithTheOption)
{
   char tmpl[] = "/tmp/vlkLockXXXXXX";
   const std::string dir = mkdtemp(tmpl);
   VNCServerLinux_SetScreenLockDir(dir.c_str());
   // The file name takes its ending from this variable, from the colon on, and not from the
   // display given to init: :77.0 leads to screenLockStatus:77.0.
   setenv("DISPLAY", ":77.0", 1);
   const std::string file = dir + "/screenLockStatus:77.0";
   sostest::Harness h;
   h.set("mksVNCServer.disableResizeWhenScreenLocked", "TRUE");
   h.init(x.display());
   EXPECT_FALSE(VNCServerLinux_GetScreenLocked()) << "no file";
   // The first line alone decides and must match exactly; the line end may be missing, but a
   // trailing space, other capitals or an empty first line mean unlocked.
   struct {
      const char *content;
      bool locked;
   } cases[] = {{"screen locked\n", true},       {"screen locked", true},
                {"screen locked\nmore\n", true}, {"screen unlocked\n", false},
                {"screen locked \n", false},     {"Screen Locked\n", false},
                {"\nscreen locked\n", false},    {"", false}};
   for (const auto &c : cases) {
      // The temporary stream is closed at the end of the statement, so the content is on file
      // before the query reads it.
      std::ofstream(file) << c.content;
      EXPECT_EQ(VNCServerLinux_GetScreenLocked(), c.locked) << c.content;
   }
   setenv("DISPLAY", "nocolon", 1);
   EXPECT_FALSE(VNCServerLinux_GetScreenLocked());
   // A path cut at 64 bytes would name another file: refused.
   const std::string longDir = dir + "/" + std::string(50, 'd');
   VNCServerLinux_SetScreenLockDir(longDir.c_str());
   setenv("DISPLAY", ":77.0", 1);
   EXPECT_FALSE(VNCServerLinux_GetScreenLocked());
   h.exit();
   // The directory setting outlives the harness, so it is taken back before the directory goes;
   // the file goes first because rmdir removes only empty directories.
   VNCServerLinux_SetScreenLockDir(nullptr);
   unlink(file.c_str());
   rmdir(dir.c_str());
}

TEST_F(BackEndTest, ScreenLockIsIgnoredWithoutTheOption)
{
   char tmpl[] = "/tmp/vlkLockXXXXXX";
   const std::string dir = mkdtemp(tmpl);
   VNCServerLinux_SetScreenLockDir(dir.c_str());
   setenv("DISPLAY", ":78", 1);
   // The same content counts as locked in the test above, so the missing option alone makes the
   // difference.
   std::ofstream(dir + "/screenLockStatus:78") << "screen locked\n";
   sostest::Harness h;
   h.init(x.display());
   EXPECT_FALSE(VNCServerLinux_GetScreenLocked());
   h.exit();
   VNCServerLinux_SetScreenLockDir(nullptr);
   unlink((dir + "/screenLockStatus:78").c_str());
   rmdir(dir.c_str());
}

TEST_F(BackEndTest, ExitAndInitAgain)
{
   sostest::Harness h;
   for (int round = 0; round < 3; round++) {
      // Counted anew in each round, or the notification of the first round would satisfy the later
      // ones.
      const size_t from = h.noteCount();
      h.init(x.display());
      EXPECT_TRUE(h.waitNote(VNC_SERVEROS_MOUSE_CAPS, from)) << round;
      int32_t pipelined = 0;
      EXPECT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined));
      EXPECT_TRUE(h.capture()) << round;
      // Exits while still subscribed, so exit has to end the capture itself and leave a state that
      // init can start from again.
      h.exit();
   }
}

// Raised on the X thread and read on the test's thread, hence atomic.
std::atomic<int> gFatalCalls{0};

// Writes to stderr because that is the output a death test matches against.
void hostFatal()
{
   fprintf(stderr, "host fatal callback %d\n", ++gFatalCalls);
}

// With no callback the process ends inside the pump. If it does not, the pump returns after 20
// seconds and the test fails for want of the expected exit.
void runUntilServerDies(xtest::XServer &server, VNCServerOSFatalFn fatal)
{
   sostest::Harness h;
   h.init(server.display(), 30, fatal);
   server.kill();
   // The thread meets the lost connection at its next pass; the process ends there.
   h.pump(20000);
}

using BackEndDeathTest = ::testing::Test;

// With the host's callback the X thread stops after telling it, once; the host's own thread then
// stops the back end, which does not wait for the stopped thread, and the process ends normally.
TEST(BackEndDeathTest, LostServerRunsTheHostsFatalCallbackOnceAndTheHostStopsTheBackEnd)
{
   // In this style the child runs the test program afresh instead of going on from a bare fork,
   // which would be unreliable with threads about.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          xtest::XServer server;
          if (server.startXvfb({"-screen", "0", "640x480x24"})) {
             sostest::Harness h;
             h.init(server.display(), 30, hostFatal);
             server.kill();
             h.waitFor([] { return gFatalCalls.load() > 0; }, 20000);
             // Leaves time for a second callback, which the count printed below would then show.
             // If Xvfb did not start, nothing is printed and the pattern fails although the exit
             // code is 0.
             h.pump(200);
             h.exit();
             fprintf(stderr, "stopped after %d fatal callback(s)\n", gFatalCalls.load());
          }
          exit(0);
       },
       ::testing::ExitedWithCode(0), "host fatal callback 1\n(.|\n)*stopped after 1 fatal");
}

TEST(BackEndDeathTest, LostServerWithoutCallbackExitsWith255)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          xtest::XServer server;
          if (server.startXvfb({"-screen", "0", "640x480x24"})) {
             // Null stands for no host callback. The empty pattern accepts any output, so only the
             // exit code 255 decides.
             runUntilServerDies(server, nullptr);
          }
       },
       ::testing::ExitedWithCode(255), "");
}

TEST(BackEndDeathTest, RequiredExtensions)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Each row starts a server with one extension switched off by its -extension argument; init
   // must then end the process with a non-zero status and name the extension it misses.
   struct {
      const char *extension;
      const char *message;
   } cases[] = {{"DAMAGE", "X server does not support the XDamage extension"},
                {"XTEST", "X server does not support the XTest extension"}};
   for (const auto &c : cases) {
      EXPECT_DEATH(
          {
             xtest::XServer server;
             if (server.startXvfb({"-screen", "0", "640x480x24", "-extension", c.extension})) {
                sostest::Harness h;
                h.init(server.display());
             }
          },
          c.message)
          << c.extension;
   }
}

} // namespace
