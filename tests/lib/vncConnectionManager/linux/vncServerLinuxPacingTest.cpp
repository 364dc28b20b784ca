// The pacing of the X11 back end's dirty notifications on a fake clock: a screen held back while
// its notification is in flight goes out at the first pacing step past the next-notify time, so a
// repaint waits at most one frame interval in the back end; the next-notify time keeps the
// interval's phase, and restarts from now when the loop fell more than an interval behind.

#include "serverOSHarness.h"

#include "vncServerLinuxInt.h"

#include <gtest/gtest.h>

namespace {

constexpr double kFPS = 30;
constexpr double kInterval = 1 / kFPS;
constexpr double kBase = 100.0; // fake seconds; the table counts in frame intervals from here

struct PacingCase {
   const char *name;
   double nextNotify; // intervals
   uint32_t inFlight;
   uint32_t deferred;
   double now;        // intervals
   uint32_t notified; // 0: no notification
   uint32_t inFlightAfter;
   double nextNotifyAfter; // intervals
};

const PacingCase kCases[] = {
    {"before the interval ends nothing moves", 0, 0x1, 0x1, -0.01, 0, 0x1, 0},
    {"at the end the held screen goes out", 0, 0x1, 0x1, 0.01, 0x1, 0x1, 1},
    {"only the held screen of two goes out", 0, 0x3, 0x2, 0.01, 0x2, 0x2, 1},
    {"nothing held: the in-flight bits clear", 0, 0x3, 0, 0.5, 0, 0, 1},
    {"a late step keeps the phase", 0, 0x1, 0x1, 0.9, 0x1, 0x1, 1},
    {"more than an interval late restarts from now", 0, 0x1, 0x1, 2.5, 0x1, 0x1, 3.5},
};

class PacingTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      VNCServerLinuxState &s = vncServerLinux;
      s.staticConfig.notifyCb = sostest::recordNotification;
      s.config.maxFPS = kFPS;
      s.subscribed = false;
      s.damageSubtractPending = false;
   }

   // The dirty masks notified from index from on, after the poll loop ran them.
   std::vector<uint32_t> dirtyNotes(size_t from, size_t expected)
   {
      h.waitFor([&] { return h.noteCount() >= from + expected; }, 1000);
      return h.masksFrom(from);
   }

   sostest::Harness h;
};

TEST_F(PacingTest, StepTable)
{
   VNCServerLinuxState &s = vncServerLinux;
   for (const PacingCase &c : kCases) {
      SCOPED_TRACE(c.name);
      s.nextNotify = kBase + c.nextNotify * kInterval;
      s.inFlight = c.inFlight;
      s.deferred = c.deferred;
      s.deferring = true;
      const size_t from = h.noteCount();
      VNCServerLinuxPacingStep(kBase + c.now * kInterval);
      const std::vector<uint32_t> masks = dirtyNotes(from, c.notified != 0 ? 1 : 0);
      EXPECT_EQ(masks,
                c.notified != 0 ? std::vector<uint32_t>{c.notified} : std::vector<uint32_t>{});
      EXPECT_EQ(s.inFlight, c.inFlightAfter);
      const bool past = c.now > c.nextNotify;
      EXPECT_EQ(s.deferred, past ? 0u : c.deferred);
      EXPECT_EQ(s.deferring, !past);
      EXPECT_NEAR(s.nextNotify, kBase + c.nextNotifyAfter * kInterval, 1e-9);
   }
}

// Keys typed back to back: each repaint arrives a few milliseconds after the capture of the one
// before and is held (its screen is in flight, a capture ran). Whatever the phase, the loop's
// step at the next-notify time lets it out no later than one interval after it arrived.
TEST_F(PacingTest, HeldRepaintWaitsAtMostOneInterval)
{
   VNCServerLinuxState &s = vncServerLinux;
   s.nextNotify = kBase;
   s.inFlight = 0x1;
   s.deferred = 0;
   double now = kBase + 0.001;
   VNCServerLinuxPacingStep(now);
   const double arrivals[] = {0.002, 0.004, 0.011, 0.019, 0.026, 0.031, 0.033};
   for (double gap : arrivals) {
      SCOPED_TRACE(gap);
      const double arrived = now + gap;
      s.inFlight |= 0x1;
      s.deferred |= 0x1;
      s.deferring = true;
      const size_t from = h.noteCount();
      // The loop sleeps until the next-notify time and steps just past it.
      now = std::max(arrived, s.nextNotify + 1e-4);
      VNCServerLinuxPacingStep(now);
      EXPECT_EQ(dirtyNotes(from, 1), std::vector<uint32_t>{0x1});
      EXPECT_LE(now - arrived, kInterval + 1e-3);
      EXPECT_EQ(s.deferred, 0u);
   }
}

} // namespace
