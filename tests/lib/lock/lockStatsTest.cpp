// Lock statistics: the per-lock report, basic and acquisition reports, histograms and the
// contention check, all through an installed statistics output.

#include "ulStats.h"

#include "str.h"
#include "userlock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Receives the statistics output line by line, so that tests can compare exact report text. The
// collect function is installed with this vector as its context, formats each report and appends
// it here. The fixture empties the vector and installs the output again before each of its tests.
// Tests feed samples straight into the statistics structures, call a dump and then look at the
// lines.
std::vector<std::string> gLines;

void collect(void *context, const char *fmt, va_list args) VLK_PRINTF(2, 0);

// The arguments are valid only during the call, so the text is formatted at once and stored as a
// string. The context check shows that the pointer given at installation comes back unchanged.
void collect(void *context, const char *fmt, va_list args)
{
   EXPECT_EQ(&gLines, context);
   char line[1024];
   Str_Vsnprintf(line, sizeof line, fmt, args);
   gLines.emplace_back(line);
}

class LockStatsTest : public testing::Test {
 protected:
   void SetUp() override
   {
      gLines.clear();
      // The 256 is the longest line a report may build; the histogram test lowers it to force a
      // cut.
      MXUser_SetStatsFunc(&gLines, 256, false, collect);
   }
   // Starts zeroed. The tests fill in only the fields their reports need, so no real lock is
   // required.
   MXUserHeader header_{};
};

TEST(LockStatsModeTest, ModeIsOff)
{
   EXPECT_EQ(0, MXUserStatsMode());
}

// Needs a process where no statistics output was installed before, which is why it does not use
// the fixture.
TEST(LockStatsNoOutputTest, PerLockDataWithoutOutputWritesNothing)
{
   MXUserExclLock *lock = MXUser_CreateExclLock("quiet", 7);
   MXUser_PerLockData(); // no output installed: nothing to check but that it returns
   gLines.clear();
   MXUser_SetStatsFunc(&gLines, 128, false, collect);
   MXUser_PerLockData();
   ASSERT_EQ(1u, gLines.size()); // the first report with an output names the earlier lock
   EXPECT_NE(std::string::npos, gLines[0].find("n=quiet"));
   MXUser_DestroyExclLock(lock);
}

TEST_F(LockStatsTest, PerLockDataReportsNewLocksOnce)
{
   // Uses up the reports of locks created earlier in the process, so that the counts below cover
   // only this test's locks.
   MXUser_PerLockData();
   gLines.clear();
   MXUser_PerLockData();
   EXPECT_TRUE(gLines.empty());
   MXUserRecLock *a = MXUser_CreateRecLock("statsA", 0x10);
   MXUserExclLock *b = MXUser_CreateExclLock("statsB", 0xf0007050);
   MXUser_PerLockData();
   // Both locks appear once and in the order of creation, one line each; the next call must write
   // nothing.
   ASSERT_EQ(2u, gLines.size());
   EXPECT_EQ(0u, gLines[0].find("MXUser: n n=statsA l="));
   EXPECT_NE(std::string::npos, gLines[0].find(" r=0x10\n"));
   EXPECT_EQ(0u, gLines[1].find("MXUser: n n=statsB l="));
   EXPECT_NE(std::string::npos, gLines[1].find(" r=0xf0007050\n"));
   gLines.clear();
   MXUser_PerLockData();
   EXPECT_TRUE(gLines.empty());
   MXUser_DestroyRecLock(a);
   MXUser_DestroyExclLock(b);
}

TEST_F(LockStatsTest, BasicStatsReport)
{
   header_.serialNumber = 42;
   MXUserBasicStats stats;
   MXUserBasicStatsSetUp(&stats, "h");
   // Without samples no line is written at all, rather than one with zeros.
   MXUserDumpBasicStats(&stats, &header_);
   EXPECT_TRUE(gLines.empty());
   MXUserBasicStatsSample(&stats, 500);
   MXUserDumpBasicStats(&stats, &header_);
   ASSERT_EQ(1u, gLines.size());
   // A single sample has no spread, so the deviation is printed as 0 even though the sample
   // formula would divide by n - 1 = 0.
   EXPECT_EQ("MXUser: e l=42 t=h c=1 min=500 max=500 mean=500 sd=0\n", gLines[0]);
   MXUserBasicStatsSample(&stats, 2);
   MXUserBasicStatsSample(&stats, 4);
   MXUserBasicStatsSample(&stats, 4);
   MXUserBasicStatsTearDown(&stats);
   // Starts over after the tear-down: the report below must count 8 samples with a maximum of 9,
   // with no trace of the earlier 500.
   MXUserBasicStatsSetUp(&stats, "a");
   // The sum is 40, so the mean is 40 / 8 = 5, and the squared distances from it add up to 32.
   for (uint64_t v : {2, 4, 4, 4, 5, 5, 7, 9}) {
      MXUserBasicStatsSample(&stats, v);
   }
   MXUserDumpBasicStats(&stats, &header_);
   // Sample deviation of the classic set: sqrt(32 / 7) = 2.14, rounded to 2.
   EXPECT_EQ("MXUser: e l=42 t=a c=8 min=2 max=9 mean=5 sd=2\n", gLines.back());
   MXUserBasicStatsTearDown(&stats);
}

TEST_F(LockStatsTest, HistogramBinsAndLineLimit)
{
   header_.serialNumber = 3;
   // Seven decades from 1000 upwards with 100 bins each give 700 bins and an upper end of 1000 *
   // 10^7 = 10^10.
   MXUserHisto *histo = MXUserHistoSetUp("a", 1000, 7);
   EXPECT_EQ(700u, histo->numBins);
   EXPECT_EQ(10000000000ull, histo->maxValue);
   // Values outside the range are counted at the edges: 999 lies below the minimum and goes to bin
   // 0, and 10^11 lies above the maximum and goes to bin 699.
   MXUserHistoSample(histo, 999);
   MXUserHistoSample(histo, 100000000000ull);
   MXUserHistoSample(histo, 10000); // one decade up: bin 100
   EXPECT_EQ(1u, histo->binData[0]);
   EXPECT_EQ(1u, histo->binData[699]);
   EXPECT_EQ(1u, histo->binData[100]);
   MXUserHistoDump(histo, &header_);
   ASSERT_EQ(1u, gLines.size());
   // Only bins with a count are printed, as index and count.
   EXPECT_EQ("MXUser: h l=3 t=a min=1000 max=10000000000 0-1 100-1 699-1\n", gLines[0]);

   // A short line keeps the pieces that fit and drops the rest.
   MXUser_SetStatsFunc(&gLines, 56, false, collect);
   gLines.clear();
   MXUserHistoDump(histo, &header_);
   ASSERT_EQ(1u, gLines.size());
   // This line has 53 characters with its newline. Adding " 699-1" would make 59, more than the
   // limit of 56.
   EXPECT_EQ("MXUser: h l=3 t=a min=1000 max=10000000000 0-1 100-1\n", gLines[0]);
   MXUserHistoTearDown(histo);
}

TEST_F(LockStatsTest, AcquisitionReportAndKitchen)
{
   header_.serialNumber = 9;
   header_.name = const_cast<char *>("hotLock");
   // Sets the floors that later enabled statistics start with: a count of 2 and a ratio of 0.25,
   // both checked below.
   MXUser_StatisticsControl(2, 0, 0.25);
   MXUserAcquisitionSlot acquisition{nullptr};
   MXUserHeldSlot held{nullptr};
   // With statistics not yet enabled the slot is empty, so there is nothing to change and the
   // setters answer false.
   EXPECT_FALSE(MXUserSetContentionCountFloor(&acquisition, 1));
   EXPECT_FALSE(MXUserForceAcquisitionHisto(&acquisition, 1000, 7));
   MXUserEnableStats(&acquisition, &held);
   ASSERT_NE(nullptr, acquisition.load());
   MXUserAcquisitionStats *stats = acquisition.load();
   EXPECT_EQ(2u, stats->contentionCountFloor);
   EXPECT_EQ(0.25, stats->contentionRatioFloor);

   MXUserAcquisitionSample(stats, true, false, 10);
   double ratio;
   bool hot;
   bool doLog;
   MXUserKitchen(stats, &ratio, &hot, &doLog);
   // One attempt is less than the count floor of 2, so no ratio is worked out yet.
   EXPECT_EQ(0.0, ratio) << "below the count floor";
   MXUserAcquisitionSample(stats, true, true, 30);
   // A failed try counts as an attempt and adds to the contended time, but not to the successes.
   MXUserAcquisitionSample(stats, false, true, 5);
   MXUserKitchen(stats, &ratio, &hot, &doLog);
   EXPECT_DOUBLE_EQ(0.5, ratio); // contended 1 of 2 successes beats failed 1 of 3
   EXPECT_TRUE(hot);
   EXPECT_TRUE(doLog);

   MXUserStatsAction(&header_, &acquisition, &held, false);
   ASSERT_EQ(2u, gLines.size());
   // Only the two successes, 10 and 30, are in the time statistics: mean 20, deviation sqrt(200) =
   // 14.1. The held statistics have no samples and add no line.
   EXPECT_EQ("MXUser: e l=9 t=a c=2 min=10 max=30 mean=20 sd=14\n", gLines[0]);
   // Three attempts, two successes, one of them contended for 30. The total of 35 is 30 + 5; the
   // uncontended 10 is left out.
   EXPECT_EQ("MXUser: ce l=9 a=3 s=2 sc=1 sct=30 t=35\n", gLines[1]);
   ASSERT_NE(nullptr, stats->histo.load()) << "a hot lock gets histograms";
   ASSERT_NE(nullptr, held.load()->histo.load());

   // The largest possible count floor turns logging off, yet the lock still counts as hot.
   EXPECT_TRUE(MXUserSetContentionCountFloor(&acquisition, ~uint64_t{0}));
   MXUserKitchen(stats, &ratio, &hot, &doLog);
   EXPECT_TRUE(hot);
   EXPECT_FALSE(doLog);
   EXPECT_TRUE(MXUserSetContentionRatioFloor(&acquisition, 0.9));
   EXPECT_TRUE(MXUserSetContentionDurationFloor(&acquisition, 5));
   MXUserDisableStats(&acquisition, &held);
   EXPECT_EQ(nullptr, acquisition.load());
   EXPECT_EQ(nullptr, held.load());
   // The floors outlive this test's objects, so they are put back to zero for whatever runs next
   // in the process.
   MXUser_StatisticsControl(0, 0, 0.0);
}

} // namespace
