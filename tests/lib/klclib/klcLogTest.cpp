// Klc log levels from configuration and setters, the performance ring, and the validation
// hooks' log callback.

#include "klcLog.h"

#include "klcDebug.h"
#include "klcTestEnv.h"
#include "klcVChanValidate.h"

#include <gtest/gtest.h>

namespace {

// Checks how textual settings become numeric levels, how configuration and setters change the
// global levels, and which lines then come out. Tests that depend on settings build the
// configuration before KlcLogInit, which reads it. The performance ring is advanced by hand with
// KlcLogPerfStep, so the reader's and writer's positions are known at each check.
TEST(KlcLogTest, LevelNames)
{
   struct Case {
      const char *setting;
      uint32_t level;
   };
   // Any beginning of a level name counts, in either case, so "deb" gives 5. Text running past the
   // name does not: "debugging" and "warning" give 0, the value for unknown.
   const Case cases[] = {{"DEBUG", 5}, {"deb", 5}, {"debugging", 0}, {"i", 4}, {"warning", 0},
                         {"", 0},      {"all", 8}, {"Verbose", 7},   {"f", 1}, {"t", 6}};
   for (const Case &c : cases) {
      EXPECT_EQ(KlcUserSettingToLogLevel(c.setting), c.level) << c.setting;
   }
   EXPECT_EQ(KlcUserSettingToLogLevel(nullptr), 0u);
   // Packet and memory levels use their own scale, where "none" is 1 and "all" is 2, so 0 still
   // means unknown.
   EXPECT_EQ(KlcUserSettingToPktTraceLevel("a"), 2u);
   EXPECT_EQ(KlcUserSettingToPktTraceLevel("NONE"), 1u);
   EXPECT_EQ(KlcUserSettingToMemLogLevel("nothing"), 0u);
}

TEST(KlcLogTest, ConfiguredLevelsAndDefaults)
{
   KlcConfigEnv config({"klc.logLevel=deb", "klc.pktTraceLevel=all"});
   KlcLogInit();
   EXPECT_EQ(gKlcLogLevel.load(), 5u);
   EXPECT_EQ(gKlcPktTraceLevel.load(), 2u);
   EXPECT_EQ(gKlcMemLogLevel.load(), 1u);
   EXPECT_TRUE(KLCLIB_IsLogLevelActive(5));
   EXPECT_FALSE(KLCLIB_IsLogLevelActive(6));
}

TEST(KlcLogTest, UnknownSettingGivesInfo)
{
   KlcConfigEnv config({"klc.logLevel=debugging"});
   KlcLogInit();
   EXPECT_EQ(gKlcLogLevel.load(), 4u);
}

TEST(KlcLogTest, SettersAndResets)
{
   KlcConfigEnv config({"klc.logLevel=trace"});
   KlcLogInit();
   KlcLogCapture log;
   EXPECT_TRUE(KLCLIB_SetLogLevel(0, "error"));
   EXPECT_EQ(gKlcLogLevel.load(), 2u);
   // A refused setting leaves the level at 2, as set just before.
   EXPECT_FALSE(KlcSetLogLevel("loud"));
   EXPECT_TRUE(log.contains("KLC: (ERROR) Passed in unknown log level 'loud'\n"));
   EXPECT_FALSE(KlcSetLogLevel(nullptr));
   EXPECT_EQ(gKlcLogLevel.load(), 2u);
   // Null through this call returns to the configured level, trace or 6, while KlcSetLogLevel
   // refuses null.
   EXPECT_TRUE(KLCLIB_SetLogLevel(0, nullptr));
   EXPECT_EQ(gKlcLogLevel.load(), 6u);
   EXPECT_TRUE(log.contains("KLC: Reset log level to trace\n"));
   EXPECT_TRUE(KlcSetPktTraceLevel("all"));
   EXPECT_TRUE(log.contains("KLC: Set pkt trace level to all\n"));
   EXPECT_TRUE(KLCLIB_SetMemLogLevel(0, "ALL"));
   EXPECT_EQ(gKlcMemLogLevel.load(), 2u);
   KlcResetMemLogLevel();
   EXPECT_EQ(gKlcMemLogLevel.load(), 1u);
   EXPECT_TRUE(log.contains("KLC: Reset mem log level to none\n"));
}

TEST(KlcLogTest, LevelGatesStatements)
{
   KlcConfigEnv config({"klc.logLevel=warn"});
   KlcLogInit();
   KlcLogCapture log;
   KLC_INFO("quiet\n");
   KLC_WARN("heard\n");
   KLC_ERROR("bad\n");
   EXPECT_EQ(log.lines(), (std::vector<std::string>{"KLC: heard\n", "KLC: (ERROR) bad\n"}));
}

KlcPerfFigures figures(uint64_t tag)
{
   // All other figures are zero; the tag shows in the output as RttAvg and identifies the entry.
   KlcPerfFigures f{};
   f.rttAvg = tag;
   return f;
}

TEST(KlcLogTest, PerformanceRingNeverStepsOntoTheReader)
{
   KlcConfigEnv config;
   KlcLogInit();
   KlcLogCapture log;
   EXPECT_FALSE(KlcLogPerfStep()) << "nothing cached";
   KlcLog_CachePerfFigures(figures(1)); // entry 1
   KlcLog_CachePerfFigures(figures(2)); // entry 2
   KlcLog_CachePerfFigures(figures(3)); // overwrites entry 2
   EXPECT_TRUE(KlcLogPerfStep());
   EXPECT_TRUE(log.contains("RttAvg=1\n"));
   EXPECT_FALSE(KlcLogPerfStep()) << "entry 2 waits for the writer to move on";
   // This lands in entry 2 once more. The reader has moved to entry 1, so the writer can now
   // advance and release entry 2, which holds 4; the figures 2 and 3 are lost.
   KlcLog_CachePerfFigures(figures(4));
   EXPECT_TRUE(KlcLogPerfStep());
   EXPECT_TRUE(log.contains("RttAvg=4\n")) << "the last write to entry 2";
   EXPECT_FALSE(log.contains("RttAvg=2\n"));
   EXPECT_TRUE(log.contains("InBps=0.000000   SendBps=0.000000   InQueueBytes=0"));
}

TEST(KlcLogTest, PerformanceLoggerThreadStartsAndStops)
{
   KlcConfigEnv config({"klc.logPerfData=TRUE", "klc.perfDataIntervalSec=1"});
   KlcLogCapture log;
   KlcLogInit();
   EXPECT_TRUE(log.contains("KLC: Starting performance data logging at 1 seconds intervals\n"));
   // Stopping comes well within the one-second interval, and nothing was cached, so no figures
   // line may appear.
   KlcLogUninit();
   EXPECT_FALSE(log.contains("[KLC_PERF:01]"));
}

// The callback takes a va_list, so this wrapper turns ordinary arguments into one.
void vchan(int kind, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   KlcLog_VChanValidate(kind, "pre", fmt, args);
   va_end(args);
}

TEST(KlcLogTest, ValidationCallbackKinds)
{
   KlcConfigEnv config({"klc.logLevel=trace"});
   KlcLogInit();
   KlcLogCapture log;
   vchan(0, "e%d\n", 1);
   vchan(1, "i%d\n", 2);
   vchan(2, "t%d\n", 3);
   // For an unknown kind the message itself is dropped and an error about the kind is logged
   // instead.
   vchan(3, "x%d\n", 4);
   EXPECT_EQ(log.lines(),
             (std::vector<std::string>{"KLC: (ERROR) [VCHAN] pre: e1\n", "KLC: [VCHAN] pre: i2\n",
                                       "KLC: (TRACE) [VCHAN] pre: t3\n",
                                       "KLC: (ERROR) [VCHAN] pre: Log level is not supported.\n"}));
   EXPECT_FALSE(VChanValidate_IsEnabled());
   EXPECT_TRUE(VChanValidate_Allow("x", 0, 0));
   EXPECT_EQ(KLCLIB_UpdatePeerAllowList("a,b"), 0u);
}

} // namespace
