// The poll watchdog on the real default loop: which settings disable it, the warning while the
// main poll thread is blocked, the fatal stop, ignored thresholds, a class that never beat, and
// stopping and starting again.

#include "vncPoll.h"
#include "vncPollInt.h"

#include "vncTestSupport.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

constexpr const char *kBlocked = "kest poll thread 0x";

class VNCPollWatchdog : public testing::Test {
 protected:
   void SetUp() override
   {
      VThread_Init("watchdogTest");
      VNCPollWatchdogSetCheckIntervalMs(40);
   }
   void TearDown() override { VNCPollWatchdogSetCheckIntervalMs(5000); }

   // Blocks the main poll thread for ms milliseconds from a callback of its own.
   static void blockPollThread(int ms)
   {
      static std::atomic<int> blockMs;
      static std::atomic<bool> done;
      blockMs.store(ms);
      done.store(false);
      VNCPoll_CallbackInt(
          [](void *) {
             std::this_thread::sleep_for(std::chrono::milliseconds(blockMs.load()));
             done.store(true);
          },
          "block");
      ASSERT_TRUE(vnctest::waitUntil([] { return done.load(); }, 10000));
   }

   vnctest::LogLines log_;
   vnctest::Settings settings_;
};

struct DisabledCase {
   long heartbeat;
   long warn;
   long panic;
};

TEST_F(VNCPollWatchdog, SettingsThatDisableIt)
{
   const DisabledCase cases[] = {
       {0, 5000, 3000}, // no heartbeat, whatever the thresholds
       {1000, 0, 0},    // neither threshold
       {-5, 100, 0},    // a negative period
   };
   vnctest::PollThread poll;
   size_t expected = 0;
   for (const DisabledCase &c : cases) {
      SCOPED_TRACE(c.heartbeat);
      settings_.set("vncPoll.heartbeatMsec", c.heartbeat);
      settings_.set("vncPoll.heartbeatWarnMsec", c.warn);
      settings_.set("vncPoll.heartbeatPanicMsec", c.panic);
      VNCPoll_StartWatchdog();
      expected++;
      ASSERT_TRUE(vnctest::waitUntil(
          [&] { return log_.count("vncPoll: watchdog is disabled.") == expected; }));
      VNCPoll_StopWatchdog();
   }
   EXPECT_FALSE(log_.has("watchdog thread is alive"));
}

TEST_F(VNCPollWatchdog, WarnsWhileThePollThreadIsBlockedAndStopsCleanly)
{
   settings_.set("vncPoll.heartbeatMsec", 20);
   settings_.set("vncPoll.heartbeatWarnMsec", 280); // 300 ms after the last heartbeat
   vnctest::PollThread poll;
   VNCPoll_StartWatchdog();
   ASSERT_TRUE(log_.waitFor("vncPoll: watchdog thread is alive."));

   // Beating normally: no warning.
   std::this_thread::sleep_for(std::chrono::milliseconds(400));
   EXPECT_FALSE(log_.has(kBlocked));

   blockPollThread(1000);
   EXPECT_TRUE(log_.has("vncPoll: **** kest poll thread 0x"));
   EXPECT_TRUE(log_.has(" is blocked! Last heartbeat was seen "));
   EXPECT_FALSE(log_.has("flarnSocket")) << "the socket class never ran a heartbeat";

   // Beating again: the warnings end.
   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   const size_t warnings = log_.count(kBlocked);
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   EXPECT_EQ(log_.count(kBlocked), warnings);

   VNCPoll_StopWatchdog();
   EXPECT_TRUE(log_.has("vncPoll: watchdog thread is exiting."));
   VNCPoll_StopWatchdog(); // harmless when stopped

   // It starts again.
   VNCPoll_StartWatchdog();
   ASSERT_TRUE(vnctest::waitUntil([&] { return log_.count("watchdog thread is alive.") == 2; }));
   VNCPoll_StopWatchdog();
   EXPECT_EQ(log_.count("watchdog thread is exiting."), 2u);
}

TEST_F(VNCPollWatchdog, ThresholdOfATenthOfASecondOrLessIsIgnored)
{
   settings_.set("vncPoll.heartbeatMsec", 100);
   settings_.set("vncPoll.heartbeatWarnMsec", -40); // 60 ms
   vnctest::PollThread poll;
   VNCPoll_StartWatchdog();
   ASSERT_TRUE(log_.waitFor("vncPoll: watchdog thread is alive."));
   std::this_thread::sleep_for(std::chrono::milliseconds(150)); // a first heartbeat
   blockPollThread(400);
   VNCPoll_StopWatchdog();
   EXPECT_FALSE(log_.has(kBlocked));
}

TEST_F(VNCPollWatchdog, StopBeforeTheSetUpRanStartsNothing)
{
   settings_.set("vncPoll.heartbeatMsec", 20);
   Poll_InitDefault(); // nobody serves the loop yet
   VNCPoll_StartWatchdog();
   VNCPoll_StopWatchdog();
   for (int i = 0; i < 5; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
   }
   Poll_Exit();
   EXPECT_FALSE(log_.has("vncPoll:"));
}

using VNCPollWatchdogDeathTest = VNCPollWatchdog;

TEST_F(VNCPollWatchdogDeathTest, PanicThresholdStopsTheProcess)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   settings_.set("vncPoll.heartbeatMsec", 20);
   settings_.set("vncPoll.heartbeatWarnMsec", 0);
   settings_.set("vncPoll.heartbeatPanicMsec", 130);
   EXPECT_DEATH(
       {
          vnctest::PollThread poll;
          VNCPoll_StartWatchdog();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          blockPollThread(3000);
       },
       "vncPoll: \\*\\*\\*\\* kest poll thread 0x[0-9a-f]+ is blocked! Last heartbeat was seen");
}

} // namespace
