// Elapsed time on the monotonic clock (frameworkClock.h) with explicit start, pause and resume.
// Counts are ticks of the clock's resolution (nanoseconds on Linux). A timer has no lock: its
// owner serialises access.
#pragma once

#include <cstdint>

class VMTimer {
 public:
   // What GetTimerCount changes after reading.
   enum Mode : int {
      kRead = 0,
      // start := now; a paused timer stays paused, with pause := now.
      kRestart = 1,
      // When paused, the paused span stops counting and the timer runs again.
      kResume = 2,
      // When running, pause := now.
      kPause = 3,
      kStartRunning = 4,
      kStartPaused = 5,
   };

   virtual ~VMTimer() = default;

   // The elapsed ticks from before the mode's change: (pause when paused, else now) - start.
   // now 0 reads the clock; -1 (nothing changed) when it cannot be read. Modes above 5 read.
   int64_t GetTimerCount(Mode mode, int64_t now = 0);
   // GetTimerCount in seconds, by the tick frequency.
   double GetElapsedSeconds(Mode mode = kRead, int64_t now = 0);
   // GetTimerCount * 1000 / 1e9: milliseconds for nanosecond ticks.
   int64_t GetElapsedMS(Mode mode = kRead, int64_t now = 0);
   bool IsPaused() const { return pause_ != 0; }

   // The tick source and its ticks per second; -1 when the clock cannot be read.
   virtual int64_t TickNow() = 0;
   virtual int64_t GetTimerFrequency() = 0;

 protected:
   int64_t start_ = 0;
   int64_t pause_ = 0;
};

class VMElapsedTimer : public VMTimer {
 public:
   explicit VMElapsedTimer(Mode mode = kStartRunning) { GetTimerCount(mode, 0); }

   // Monotonic nanoseconds divided by the clock's resolution; -1 on failure.
   static int64_t GetTimerNow();

   int64_t TickNow() override { return GetTimerNow(); }
   // 1e9 / resolution in nanoseconds (1 for a resolution of a second or more); -1 on failure.
   int64_t GetTimerFrequency() override;
};

// A timer that paces work in ticks of a fixed period.
class VMPacingTimer : public VMElapsedTimer {
 public:
   // ticksPerSecond above 0.
   explicit VMPacingTimer(double ticksPerSecond, Mode mode = kStartRunning);

   // The next tick number.
   int64_t AdvanceTick();
   // Milliseconds until the next tick is due (negative when late); nothing changes.
   int64_t GetTimeToNextTick();
   // Advances the tick and sleeps (in halves of what is left, at least 1 ms) until it is due
   // within slackMs; answers the milliseconds left when it returned (negative when late). A paused
   // timer does not sleep.
   int64_t WaitForNextTick(int32_t slackMs);
   // The ticks that should have passed by now.
   int64_t GetExpectedTicks();

 private:
   double rate_;
   double period_;
   int64_t tick_ = 0;
};
