// Heat maps (heating, cooling and thresholds) and histograms (bucket clamping, series, union and
// the printed chart).

#include "vncHeatMap.h"
#include "bitmaskModel.h"
#include "logCapture.h"
#include "vncHistogram.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Drives heat maps and histograms through their C API and reads their public arrays directly, so
// the expected numbers follow the integer arithmetic inside. The heat map test runs one map
// through heating, cooling and threshold queries, and each step starts from the temperatures the
// last one left, so the order of the steps matters. The histogram tests check the counters first
// and then the printed chart, which they read back through a log capture that is cleared before a
// new print is examined.
TEST(VncHeatMapTest, HeatCoolAndThresholds)
{
   // Blocks are 16 pixels wide and partial blocks count: 100 / 16 rounds up to 7 columns and 40 /
   // 16 rounds up to 3 rows.
   VNCHeatMap *h = VNCHeatMap_Create(100, 40);
   EXPECT_EQ(7u, h->blockCols);
   EXPECT_EQ(3u, h->blockRows);
   Mask mask(100, 40, 16);
   VNCBitmask_SetBlock(mask, 2, 1);
   for (int i = 0; i < 10; i++) {
      VNCHeatMap_HeatMask(h, mask);
   }
   // Temperatures are stored row by row, so block (2, 1) is at 1 * 7 + 2 = 9. Each heating adds
   // 25, which gives 250 after ten rounds; the eleventh would reach 275 and stops at 255.
   EXPECT_EQ(250, h->temperatures[1 * 7 + 2]);
   VNCHeatMap_HeatMask(h, mask);
   EXPECT_EQ(255, h->temperatures[1 * 7 + 2]);
   VNCHeatMap_CoolAll(h);
   // Cooling multiplies by 249 and shifts right by 8: 255 * 249 = 63495, and 63495 >> 8 is 248.
   // The shift rounds down, which is why a temperature of 1 reaches 0 below instead of staying
   // warm forever.
   EXPECT_EQ(248, h->temperatures[1 * 7 + 2]);
   h->temperatures[0] = 1;
   VNCHeatMap_CoolAll(h);
   EXPECT_EQ(0, h->temperatures[0]);

   // Colder than one half means below 127: a block heated once qualifies.
   h->temperatures[1] = 25;
   // Exactly at the threshold: 127 is not colder, and the query for hotter blocks includes it.
   h->temperatures[3] = 127;
   Mask out(100, 40, 16);
   VNCHeatMap_GetBitmaskColder(h, out, 0.5);
   BlockModel cold = modelOf(out);
   EXPECT_TRUE(cold.at(1, 0));
   EXPECT_FALSE(cold.at(3, 0));
   EXPECT_FALSE(cold.at(2, 1));
   VNCBitmask_Clear(out);
   VNCBitmask_SetBlock(out, 6, 2); // not cleared by the query
   VNCHeatMap_GetBitmaskHotter(h, out, 0.5);
   BlockModel hot = modelOf(out);
   EXPECT_TRUE(hot.at(3, 0));
   EXPECT_TRUE(hot.at(2, 1));
   EXPECT_TRUE(hot.at(6, 2));
   EXPECT_EQ(3u, VNCBitmask_PopCount(out));

   VNCBitmask_Clear(mask);
   VNCBitmask_SetBlock(mask, 3, 0);
   VNCHeatMap_CoolMask(h, mask);
   // 127 * 249 = 31623, shifted down to 123. Block (2, 1) is not in the mask and keeps its 241.
   EXPECT_EQ((127 * 249) >> 8, h->temperatures[3]);
   EXPECT_EQ(241, h->temperatures[1 * 7 + 2]); // (248 * 249) >> 8 from the second CoolAll
   VNCHeatMap_Reset(h);
   EXPECT_EQ(0, h->temperatures[1 * 7 + 2]);
   VNCHeatMap_Destroy(h);
   VNCHeatMap_Destroy(nullptr);
}

char *bucketName(uint32_t bucket)
{
   // The name is handed over as malloc memory and is not freed here. Sixteen bytes hold the
   // longest case, the letter, ten digits and the terminator.
   char *s = static_cast<char *>(malloc(16));
   snprintf(s, 16, "b%u", bucket);
   return s;
}

TEST(VncHistogramTest, BucketsSeriesAndPrinting)
{
   LogCapture log;
   VNCHistogram *h = VNCHistogram_Create("sizes", 10, false, 0, 0.0, 100.0);
   VNCHistogram_Print(h);
   EXPECT_NE(std::string::npos, log.lines().find("VNCHistogram sizes:"));
   EXPECT_NE(std::string::npos, log.lines().find("   - empty"));
   // Out-of-range buckets are clamped, not dropped: -5 counts in bucket 0, and 1000 joins the
   // direct hit in bucket 9.
   VNCHistogram_IncrementBucket(h, -5);
   VNCHistogram_IncrementBucket(h, 1000);
   VNCHistogram_IncrementBucket(h, 9);
   VNCHistogram_IncrementBucket(h, 3);
   EXPECT_EQ(1u, h->counts[0]);
   EXPECT_EQ(2u, h->counts[9]);
   log.clear();
   VNCHistogram_Print(h);
   EXPECT_NE(std::string::npos, log.lines().find("   0.000: count:    1 **********\n"));
   EXPECT_NE(std::string::npos, log.lines().find("   90.000: count:    2 ********************\n"));
   EXPECT_EQ(std::string::npos, log.lines().find("10.000")); // empty buckets are skipped

   VNCHistogram *other = VNCHistogram_Create("sizes", 10, false, 0, 0.0, 100.0);
   VNCHistogram_IncrementBucket(other, 3);
   VNCHistogram_Union(h, other);
   EXPECT_EQ(2u, h->counts[3]);
   VNCHistogram_Destroy(other);
   VNCHistogram_Destroy(h);

   VNCHistogram *s = VNCHistogram_Create("cmds", 4, false, 2, 0.0, 4.0, "bytes", "ms");
   VNCHistogram_SetBucketNameASprintf(s, bucketName);
   // The values go to series 0 and 1 in call order. Bucket 1 then holds sums of 30 and 8 over two
   // samples, printed as averages 15.0 and 4.0.
   VNCHistogram_IncrementBucketValues(s, 1, int64_t(10), int64_t(3));
   VNCHistogram_IncrementBucketValues(s, 1, int64_t(20), int64_t(5));
   VNCHistogram_IncrementBucketValue(s, 2, 7);
   EXPECT_EQ(30, s->seriesSums[0][1]);
   EXPECT_EQ(8, s->seriesSums[1][1]);
   log.clear();
   VNCHistogram_Print(s);
   EXPECT_NE(std::string::npos, log.lines().find("b1: count:    2 avg bytes: 15.0 ms: 4.0"));
   VNCHistogram_Destroy(s);

   VNCHistogram *e = VNCHistogram_CreateEntropy("symbols", 2, 0.0, 2.0);
   const char *names[] = {"zero", "one"};
   VNCHistogram_SetBucketNames(e, names);
   VNCHistogram_IncrementBucket(e, 0);
   VNCHistogram_IncrementBucket(e, 1);
   // Bits spent are tracked apart from the sample counts. Two symbols seen once each have an
   // entropy of 1 bit, so the ideal total is 2 bits against 2 + 1 = 3 spent. For the first symbol
   // that is 0.125 against 0.25 bytes, printed as 0.1/0.2.
   VNCHistogram_IncrementBits(e, 0, 2);
   VNCHistogram_IncrementBits(e, 1, 1);
   EXPECT_EQ(1u, e->counts[0]);
   log.clear();
   VNCHistogram_Print(e);
   EXPECT_NE(
       std::string::npos,
       log.lines().find("zero:    1 entropy: 1.00/2.00 bits ->  0.1/0.2 bytes totDelta: 0.1"));
   EXPECT_NE(std::string::npos, log.lines().find("symbols: samples 2 bits: 2.0/3.0"));
   VNCHistogram_Destroy(e);
   VNCHistogram_Destroy(nullptr);
}

TEST(VncHistogramDeathTest, EntropyWithSeveralSeriesStops)
{
   // The two series were accepted above with the flag false, so it is the combination that stops
   // the process. The death runs in a child process.
   EXPECT_DEATH(VNCHistogram_Create("x", 4, true, 2, 0.0, 1.0, "a", "b"),
                "VERIFY lib/vnc/vncHistogram");
}

} // namespace
