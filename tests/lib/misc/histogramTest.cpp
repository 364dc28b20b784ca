// Fixed-point logarithms, linear and logarithmic histograms, and the log's timing helpers.

#include "histogram.h"
#include "logCapture.h"
#include "logTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

class HistogramLog : public testing::Test {
protected:
   void SetUp() override
   {
      capture_ = CaptureOutput::make(kLogOutputFile, "file", VLK_LOG_INFO);
      ASSERT_TRUE(Log_AddOutput(&capture_->header));
   }
   void TearDown() override { Log_Exit(); }

   // The texts of the lines logged so far (outputs add the stamp themselves).
   std::vector<std::string> messages() const { return capture_->texts(); }

   CaptureOutput *capture_ = nullptr;
};

TEST(LogFixed, KnownValues)
{
   struct Case {
      uint64_t value;
      int32_t numerator;
      uint32_t denominator;
      bool base10;
   } const cases[] = {
      {1, 0, 65536, false},          {2, 65536, 65536, false},    {3, 103872, 65536, false},
      {0, -65536, 65536, false},     {4096, 786432, 65536, false}, {1000, 653117, 217705, true},
      {UINT64_MAX, 63 * 65536 + 65351, 65536, false},
   };
   for (const Case &c : cases) {
      uint32_t num = 0;
      uint32_t den = 0;
      (c.base10 ? LogFixed_Base10 : LogFixed_Base2)(c.value, &num, &den);
      EXPECT_EQ(static_cast<int32_t>(num), c.numerator) << c.value;
      EXPECT_EQ(den, c.denominator) << c.value;
   }
}

TEST(LogFixed, CloseToTheRealLogarithmEverywhere)
{
   for (uint64_t v = 1; v != 0 && v < (uint64_t{1} << 62); v = v * 3 + 1) {
      uint32_t num;
      uint32_t den;
      LogFixed_Base2(v, &num, &den);
      EXPECT_NEAR(static_cast<double>(num) / den, std::log2(static_cast<double>(v)), 1.0 / 256)
         << v;
   }
}

TEST_F(HistogramLog, LinearBucketsAndLines)
{
   Hist *h = Hist_Init("lat", 0, 99, 10, false, 0);
   ASSERT_NE(h, nullptr);
   for (uint64_t v : {5u, 95u, 1000u, 7u}) {
      Hist_AddEntry(v, h);
   }
   EXPECT_EQ(h->buckets[0].count, 2u);
   EXPECT_EQ(h->buckets[9].count, 2u);
   EXPECT_EQ(h->total, 4u);
   Hist *shifted = Hist_Init("s", 10, 109, 10, false, 0);
   Hist_AddEntry(9, shifted);
   EXPECT_EQ(shifted->total, 0u) << "below the minimum";
   Hist_Cleanup(shifted);

   Hist_Log(h, 3);
   EXPECT_EQ(messages(), (std::vector<std::string>{
                            "lat 3     4 [    0 -    10 ) count:    2 (50.00%) min/avg/max: 5/6.00/7\n",
                            "lat 3     4 [   90 -   100+) count:    2 (50.00%) min/avg/max: 95/547.50/1000\n",
                         }));
   Hist_Cleanup(h);
   Hist_Cleanup(nullptr);
}

TEST_F(HistogramLog, MergingSparseBuckets)
{
   Hist *h = Hist_Init("m", 0, 29, 3, true, 0);
   ASSERT_EQ(h->mergeThreshold, 10u);
   const int counts[] = {2, 3, 20};
   for (int b = 0; b < 3; b++) {
      for (int i = 0; i < counts[b]; i++) {
         Hist_AddEntry(static_cast<uint64_t>(b * 10 + 1), h);
      }
   }
   Hist_Log(h, 0);
   const std::vector<std::string> lines = messages();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_NE(lines[0].find("[    0 -    20 ) count:    5"), std::string::npos) << lines[0];
   EXPECT_NE(lines[1].find("[   20 -    30+) count:   20"), std::string::npos) << lines[1];
   Hist_Cleanup(h);
}

TEST(Hist, Geometry)
{
   Hist *two = Hist_Init("two", 0, 9, 0, false, 0);
   ASSERT_NE(two, nullptr);
   EXPECT_EQ(two->numBuckets, 2u);
   EXPECT_EQ(two->width, 5u);
   Hist_Cleanup(two);
   EXPECT_EQ(Hist_Init("narrow", 0, 4, 10, false, 0), nullptr) << "fewer values than buckets";
   EXPECT_EQ(Hist_Init("inverted", 10, 5, 2, false, 0), nullptr);
}

TEST_F(HistogramLog, LogarithmicDecades)
{
   HistLog *h = HistLog_Init("cb", 1, 10, 7, false, 0);
   ASSERT_NE(h, nullptr);
   for (uint64_t v : {1u, 5u, 50u, 50u, 2000000u}) {
      HistLog_AddEntry(v, h);
   }
   HistLog_Log(h, 1);
   const std::vector<std::string> lines = messages();
   ASSERT_GE(lines.size(), 3u);
   // Values come back from logarithms to within the antilog table's precision.
   EXPECT_NE(lines.front().find("min/gavg/max: 1/"), std::string::npos) << lines.front();
   bool sawFifty = false;
   for (const std::string &l : lines) {
      sawFifty |= l.find("count:    2") != std::string::npos && l.find("max: 49") != std::string::npos;
   }
   EXPECT_TRUE(sawFifty);
   EXPECT_NE(lines.back().find("[1000000 -10000000+) count:    1 (20.00%) min/gavg/max: 1998848/"),
             std::string::npos)
      << lines.back();
   HistLog_Cleanup(h);
}

TEST_F(HistogramLog, LogHistogramBucketsAndLines)
{
   uint32_t buckets[10];
   int counter = 0;
   for (uint32_t v : {0u, 1u, 1000u}) {
      Log_Histogram(v, buckets, 10, "h", &counter, 100);
   }
   EXPECT_EQ(buckets[0], 2u);
   EXPECT_EQ(buckets[9], 1u);
   EXPECT_EQ(counter, 3);
   uint32_t four[4];
   int c4 = 0;
   Log_Histogram(1000, four, 4, "four", &c4, 1);
   EXPECT_EQ(four[3], 1u);
   EXPECT_EQ(c4, 0) << "logged and restarted";
   EXPECT_EQ(messages(), (std::vector<std::string>{
                            "four:        1,0            2,0            4,0            8,1    \n"}));
}

TEST_F(HistogramLog, LogTimeLines)
{
   uint64_t timer = 0;
   Log_Time(&timer, 0, "t");
   EXPECT_GT(timer, 0u);
   Log_Time(&timer, 1, "t");
   Log_Time(&timer, 4, "t");
   const std::vector<std::string> lines = messages();
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[0], "t: start timing\n");
   EXPECT_EQ(lines[1].rfind("t: elapsed time ", 0), 0u);
   EXPECT_NE(lines[2].find("us / 4 = "), std::string::npos);
}

} // namespace
