// Notifications the X11 back end holds while a pass of its thread finishes: none reaches the poll
// loop until they are taken and posted, except that a full hold posts what it has first; all
// arrive once each, in the order they were made, with the type-one bit they were made with; and
// once taken, notifications go out at once again. No thread runs here, so the state is used
// without its lock.

#include "serverOSHarness.h"

#include "vncServerLinuxInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct NotesCase {
   const char *name;
   uint32_t count;       // notifications made while holding
   bool gpu;             // subscribed to capture type 1
   uint32_t postedEarly; // reach the poll loop before the hold is taken
};

const NotesCase kCases[] = {
    {"none", 0, false, 0},
    {"one", 1, false, 0},
    {"exactly the room", kVNCServerLinuxHeldNotes, false, 0},
    {"one over the room", kVNCServerLinuxHeldNotes + 1, false, kVNCServerLinuxHeldNotes},
    {"three times over", 3 * kVNCServerLinuxHeldNotes + 1, false, 3 * kVNCServerLinuxHeldNotes},
    {"type one keeps its bit", 3, true, 0},
};

class NotesTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      VNCServerLinuxState &s = vncServerLinux;
      s.staticConfig.notifyCb = sostest::recordNotification;
      s.holdNotes = false;
      s.numHeld = 0;
   }
   void TearDown() override
   {
      vncServerLinux.subscribed = false;
      vncServerLinux.subscribedType = VNC_SERVEROS_CAPTURE_MEMORY;
   }

   sostest::Harness h;
};

TEST_F(NotesTest, HeldNotificationsArriveOnceInOrder)
{
   for (const NotesCase &c : kCases) {
      SCOPED_TRACE(c.name);
      VNCServerLinuxState &s = vncServerLinux;
      s.subscribed = c.gpu;
      s.subscribedType = c.gpu ? VNC_SERVEROS_CAPTURE_GPU : VNC_SERVEROS_CAPTURE_MEMORY;
      const uint32_t extra = c.gpu ? VNC_SERVEROS_CAPTURE_TYPE_ONE : 0;
      const size_t from = h.noteCount();
      std::vector<uint32_t> want;
      VNCServerLinuxHoldNotes();
      for (uint32_t i = 0; i < c.count; i++) {
         VNCServerLinuxNotify(i + 1);
         want.push_back((i + 1) | extra);
      }
      EXPECT_EQ(h.masksFrom(from), std::vector<uint32_t>(want.begin(), want.begin() + c.postedEarly));

      uint32_t held[kVNCServerLinuxHeldNotes];
      const uint32_t numHeld = VNCServerLinuxTakeHeldNotes(held);
      VNCServerLinuxNotify(0x1000); // no longer held
      EXPECT_EQ(numHeld, c.count - c.postedEarly);
      EXPECT_EQ(h.masksFrom(from + c.postedEarly), std::vector<uint32_t>{0x1000 | extra});
      VNCServerLinuxPostNotes(held, numHeld);
      want.push_back(0x1000 | extra);
      std::rotate(want.begin() + c.postedEarly, want.end() - 1, want.end());
      EXPECT_EQ(h.masksFrom(from), want);
   }
}

} // namespace
