// Callback statistics: per-name histograms found case-insensitively, zero counted as one.

#include "callbackStats.h"
#include "logCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds samples under names that differ in spelling or only in case, logs the statistics once into
// a captured output and checks the resulting histogram lines.
TEST(CallbackStats, PerCallbackAndOverallHistograms)
{
   CaptureOutput *capture = CaptureOutput::make(kLogOutputFile, "file", VLK_LOG_INFO);
   ASSERT_TRUE(Log_AddOutput(&capture->header));
   CallbackStats *stats = CallbackStats_Create("poll");
   CallbackStats_Entry(stats, "onRead", 5);
   // This counts as the second onRead sample, hence the expected count of 2, and its value 0 gives
   // the minimum of 1.
   CallbackStats_Entry(stats, "ONREAD", 0);
   CallbackStats_Entry(stats, "onTimer", 20000);
   CallbackStats_Log(stats, 7);
   std::string all;
   for (const std::string &t : capture->texts()) {
      all += t;
   }
   EXPECT_NE(all.find("poll-onRead 7     2 ["), std::string::npos) << all;
   EXPECT_EQ(all.find("poll-ONREAD"), std::string::npos) << "names match without case";
   EXPECT_NE(all.find("poll-onTimer 7     1 ["), std::string::npos) << all;
   EXPECT_NE(all.find("poll-ALL 7     3 ["), std::string::npos) << all;
   EXPECT_NE(all.find("min/gavg/max: 1/"), std::string::npos) << "zero counts as one";
   // A missing onTimer line gives npos, which is not less than anything, so that fails too.
   EXPECT_LT(all.find("poll-onTimer"), all.find("poll-ALL")) << "the overall histogram comes last";
   CallbackStats_Free(stats);
   CallbackStats_Free(nullptr);
   Log_Exit();
}

} // namespace
