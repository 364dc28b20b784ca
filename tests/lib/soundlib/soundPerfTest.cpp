// The SoundPerf probe: late polls are logged only with a non-zero "sound.perf.level".

#include "soundPerf.h"
#include "preference.h"
#include "preferenceInt.h"
#include "soundTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Checks when the sound probe logs a late poll and how it numbers streams. Preferences are read
// from a private directory with user preferences disabled, so the machine's own settings can't
// change the level. A level must be set before SoundPerf_Init, which loads it into soundPerfLevel,
// and a probe must be initialised before it is polled.
class SoundPerfTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      PreferenceSetRoot(dir_.path().c_str());
      Preference_DisableUserPreferences();
   }
   void TearDown() override
   {
      Preference_Exit();
      PreferenceSetRoot(nullptr);
   }
   TempDir dir_;
};

TEST_F(SoundPerfTest, LatePollsAreLoggedAtANonZeroLevel)
{
   const SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD);
   struct Case {
      const char *level;
      int64_t intervalUs;
      bool logged;
   };
   // The row without a level must come first: preferences are dropped only in TearDown, so a level
   // set by one row stays for the next.
   const Case cases[] = {
       {nullptr, 1000, false}, // the default level 0
       {"2", 1000, true},      // 30 ms after the previous poll, 1 ms expected
       {"2", 10000000, false}, // well within ten seconds
   };
   for (const Case &c : cases) {
      if (c.level != nullptr) {
         Preference_SetFromString((std::string("sound.perf.level=") + c.level).c_str(), true);
      }
      SoundPerf_Init();
      EXPECT_EQ(soundPerfLevel, c.level != nullptr ? 2 : 0);
      SoundPerfProbe probe;
      SoundPerf_InitStream(&probe, &p);
      EXPECT_EQ(probe.params.rate, 48000u);
      LogLines log;
      SoundPerf_Poll(&probe, c.intervalUs, 5000);
      EXPECT_FALSE(log.contains("SOUNDPERF")) << "the first poll has nothing to compare with";
      // The gap is at least 30 ms: some 29 ms late against an interval of 1 ms, but early against
      // one of 10 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      SoundPerf_Poll(&probe, c.intervalUs, 5000);
      char prefix[32];
      // The stream number is logged in hexadecimal.
      snprintf(prefix, sizeof prefix, "SOUNDPERF: %x: ", probe.streamNumber);
      EXPECT_EQ(log.contains(prefix) && log.contains("Late poll = "), c.logged) << log.all();
   }
}

TEST_F(SoundPerfTest, StreamsAreNumberedInTurn)
{
   const SoundStreamParams p = streamParams(44100, 16, 16, 1, SOUNDLIB_MODE_PLAY);
   SoundPerfProbe a, b;
   SoundPerf_InitStream(&a, &p);
   SoundPerf_InitStream(&b, &p);
   EXPECT_EQ(b.streamNumber, a.streamNumber + 1);
   EXPECT_EQ(a.lastPollUs, 0);
}

} // namespace
