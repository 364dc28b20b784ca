// The XInput 1 road of the X11 back end, reached on servers that have XInput 2 by an XInput 2
// selection that fails: motion of the XTEST pointer (xdotool) on Xvfb reports the cursor
// position; on Xorg with test devices of its inputtest driver, touchpads and trackpoints are
// named in the log and `xinput disable`/`enable` (a presence change) opens the table again.

#include "serverOSHarness.h"
#include "xServer.h"

#include "vncServerLinuxInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(XInputNamesTest, PointerNamesTellTouchpadsAndTrackpoints)
{
   using Kind = VNCServerLinuxPointerKind;
   const struct {
      const char *name;
      Kind kind;
   } cases[] = {
       {"SynPS/2 Synaptics TouchPad", Kind::Touchpad},
       {"AlpsPS/2 ALPS DualPoint TouchPad", Kind::Touchpad},
       {"AlpsPS/2 ALPS GlidePoint", Kind::Other}, // no TouchPad
       {"Elantech TouchPad", Kind::Other},        // neither ALPS nor Synaptics
       {"SynPS/2 Synaptics touchpad", Kind::Other},
       {"TPPS/2 IBM TrackPoint", Kind::Trackpoint},
       {"AlpsPS/2 ALPS DualPoint Stick", Kind::Trackpoint},
       {"IBM Trackpoint", Kind::Other},
       {"Virtual core XTEST pointer", Kind::Other},
       {"", Kind::Other},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(VNCServerLinuxClassifyPointer(c.name), c.kind) << c.name;
   }
}

int failingSelect(Display *, Window, XIEventMask *, int)
{
   return BadRequest;
}

class XInputOneTest : public ::testing::Test {
 protected:
   void SetUp() override { VNCServerLinuxSetXISelectEvents(failingSelect); }
   void TearDown() override
   {
      h.exit();
      VNCServerLinuxSetXISelectEvents(nullptr);
   }

   void start()
   {
      h.init(x.display());
      ASSERT_TRUE(log.waitFor("VNCServerOS: XInput available, XI1 used"));
   }
   int mode()
   {
      VNCServerLinuxLock();
      const int m = VNCServerLinuxXInputMode();
      VNCServerLinuxUnlock();
      return m;
   }
   std::vector<std::string> devices()
   {
      VNCServerLinuxLock();
      std::vector<std::string> names = VNCServerLinuxXInputDevices();
      VNCServerLinuxUnlock();
      return names;
   }
   bool hasDevice(const std::string &name)
   {
      const std::vector<std::string> names = devices();
      return std::find(names.begin(), names.end(), name) != names.end();
   }
   // A relative move of the XTEST pointer is reported with the pointer's new position.
   void expectMoveReported()
   {
      const size_t from = h.noteCount();
      x.run("xdotool mousemove_relative -- 7 9");
      ASSERT_TRUE(h.waitNote(VNC_SERVEROS_CURSOR_POSITION, from, 3000));
      int32_t px = -1;
      int32_t py = -1;
      h.os.GetCursorPosition(&px, &py);
      const std::string where = x.run("xdotool getmouselocation");
      EXPECT_NE(where.find("x:" + std::to_string(px) + " y:" + std::to_string(py)),
                std::string::npos)
          << where << " reported " << px << "," << py;
   }

   vnctest::LogLines log;
   xtest::XServer x;
   sostest::Harness h;
};

TEST_F(XInputOneTest, MotionOfTheXTestPointerIsReported)
{
   ASSERT_TRUE(x.startXvfb({"-screen", "0", "800x600x24"}));
   start();
   EXPECT_EQ(mode(), 1);
   EXPECT_TRUE(log.has("VNCServerOS: XI major version 2, minor version "));
   EXPECT_TRUE(hasDevice("Virtual core XTEST pointer"));
   EXPECT_TRUE(hasDevice("Virtual core XTEST keyboard"));
   EXPECT_FALSE(hasDevice("Virtual core pointer")) << "master devices are not extension devices";
   // Nothing moves, nothing is reported.
   const size_t before = h.noteCount();
   h.pump(300);
   EXPECT_FALSE(h.hasNote(VNC_SERVEROS_CURSOR_POSITION, before));
   expectMoveReported();
   expectMoveReported();
}

TEST_F(XInputOneTest, PresenceChangesOpenTheDevicesAgain)
{
   const std::string touchpad = "SynPS/2 Synaptics TouchPad";
   const std::string trackpoint = "TPPS/2 IBM TrackPoint";
   ASSERT_TRUE(x.startXorg({}, {}, "24", "vlkmem",
                           {"Pointer:" + touchpad, "Pointer:" + trackpoint, "Pointer:w65 mouse",
                            "Keyboard:w65 keyboard"}));
   start();
   EXPECT_EQ(mode(), 1);
   EXPECT_EQ(log.count("Touchpad device found " + touchpad + "."), 1u);
   EXPECT_EQ(log.count("Trackpoint device found " + trackpoint + "."), 1u);
   EXPECT_EQ(log.count("device found w65"), 0u);
   for (const std::string &name :
        {touchpad, trackpoint, std::string("w65 mouse"), std::string("w65 keyboard")}) {
      EXPECT_TRUE(hasDevice(name)) << name;
   }

   x.run("xinput disable '" + trackpoint + "'");
   EXPECT_TRUE(h.waitFor([&] { return log.has("VNCServerOS: ChangeDeviceNotify"); }, 3000));
   EXPECT_TRUE(
       h.waitFor([&] { return log.count("Touchpad device found " + touchpad + ".") >= 2; }, 3000))
       << "the table was opened again";
   const size_t disabledNotes = log.count("VNCServerOS: ChangeDeviceNotify");
   x.run("xinput enable '" + trackpoint + "'");
   EXPECT_TRUE(h.waitFor(
       [&] { return log.count("VNCServerOS: ChangeDeviceNotify") > disabledNotes; }, 3000));
   EXPECT_TRUE(h.waitFor(
       [&] { return log.count("Trackpoint device found " + trackpoint + ".") >= 3; }, 3000));
   EXPECT_TRUE(hasDevice(trackpoint));
   EXPECT_EQ(mode(), 1);
   expectMoveReported(); // the selection was made again
}

} // namespace
