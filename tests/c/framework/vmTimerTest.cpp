// Timers and the pacing timer on a virtual clock.

#include "VMTimer.h"
#include "virtualClock.h"

#include <gtest/gtest.h>

namespace {

TEST(VMTimer, PauseResumeAndRestartFollowTheModeTable)
{
   VirtualClock clock;
   VMElapsedTimer timer(VMTimer::kStartRunning);
   EXPECT_EQ(0, timer.GetTimerCount(VMTimer::kRead));
   clock.AdvanceMs(10);
   EXPECT_EQ(10, timer.GetElapsedMS());
   // Each mode answers the count from before its change.
   EXPECT_EQ(10000000, timer.GetTimerCount(VMTimer::kPause));
   clock.AdvanceMs(50);
   EXPECT_EQ(10, timer.GetElapsedMS());
   EXPECT_EQ(10000000, timer.GetTimerCount(VMTimer::kPause));
   EXPECT_EQ(10000000, timer.GetTimerCount(VMTimer::kResume));
   clock.AdvanceMs(5);
   EXPECT_EQ(15, timer.GetElapsedMS());
   EXPECT_EQ(15000000, timer.GetTimerCount(VMTimer::kResume));
   EXPECT_EQ(15, timer.GetElapsedMS(VMTimer::Mode(9)));

   timer.GetTimerCount(VMTimer::kPause);
   clock.AdvanceMs(7);
   EXPECT_EQ(15000000, timer.GetTimerCount(VMTimer::kRestart));
   EXPECT_TRUE(timer.IsPaused());
   clock.AdvanceMs(7);
   EXPECT_EQ(0, timer.GetTimerCount(VMTimer::kRead));
   timer.GetTimerCount(VMTimer::kResume);
   clock.AdvanceMs(3);
   EXPECT_EQ(3, timer.GetElapsedMS());
   EXPECT_DOUBLE_EQ(0.003, timer.GetElapsedSeconds());
}

TEST(VMTimer, StartPausedReadsZeroUntilResumed)
{
   VirtualClock clock;
   VMElapsedTimer timer(VMTimer::kStartPaused);
   clock.AdvanceMs(100);
   EXPECT_EQ(0, timer.GetTimerCount(VMTimer::kResume));
   clock.AdvanceMs(2);
   EXPECT_EQ(2, timer.GetElapsedMS());
   // An explicit time does not read the clock.
   EXPECT_EQ(1000000, timer.GetTimerCount(VMTimer::kRead, clock.NowNs() - 1000000));
}

TEST(VMTimer, TicksFollowTheClockResolution)
{
   {
      VirtualClock clock(1);
      VMElapsedTimer timer;
      EXPECT_EQ(1000000000, timer.GetTimerFrequency());
      clock.AdvanceNs(2500000);
      EXPECT_EQ(2500000, timer.GetTimerCount(VMTimer::kRead));
      EXPECT_EQ(2, timer.GetElapsedMS());
   }
   {
      VirtualClock clock(1000);
      VMElapsedTimer timer;
      EXPECT_EQ(1000000, timer.GetTimerFrequency());
      clock.AdvanceMs(4);
      EXPECT_EQ(4000, timer.GetTimerCount(VMTimer::kRead));
      EXPECT_DOUBLE_EQ(0.004, timer.GetElapsedSeconds());
   }
   {
      VirtualClock clock(2000000000);
      EXPECT_EQ(1, VMElapsedTimer().GetTimerFrequency());
   }
}

TEST(VMTimer, UnreadableClockAnswersMinusOneAndChangesNothing)
{
   VirtualClock clock;
   VMElapsedTimer timer;
   clock.AdvanceMs(5);
   clock.SetFailing(true);
   EXPECT_EQ(-1, VMElapsedTimer::GetTimerNow());
   EXPECT_EQ(-1, timer.GetTimerFrequency());
   EXPECT_EQ(-1, timer.GetTimerCount(VMTimer::kPause));
   clock.SetFailing(false);
   EXPECT_FALSE(timer.IsPaused());
   EXPECT_EQ(5, timer.GetElapsedMS());
}

TEST(VMPacingTimer, WaitsForEachTickAndReportsLateness)
{
   VirtualClock clock;
   VMPacingTimer pacing(10.0);
   EXPECT_EQ(100, pacing.GetTimeToNextTick());
   // The sleeps advance the virtual clock until the first tick is due.
   EXPECT_EQ(0, pacing.WaitForNextTick(0));
   EXPECT_EQ(100, pacing.GetTimeToNextTick());
   EXPECT_EQ(1, pacing.GetExpectedTicks());
   clock.AdvanceMs(250);
   EXPECT_EQ(-150, pacing.WaitForNextTick(0));
   EXPECT_EQ(3, pacing.GetExpectedTicks());
   EXPECT_EQ(3, pacing.AdvanceTick());
   // A slack of 40 ms stops short of the tick.
   const int64_t left = pacing.WaitForNextTick(40);
   EXPECT_GE(left, 0);
   EXPECT_LE(left, 40);
   pacing.GetTimerCount(VMTimer::kPause);
   EXPECT_EQ(500 - pacing.GetElapsedMS(), pacing.WaitForNextTick(0));
}

} // namespace
