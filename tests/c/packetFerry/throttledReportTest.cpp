// The once-a-second report line and the count of the lines it held back.

#include "throttledReport.h"

#include <gtest/gtest.h>

namespace {

TEST(ThrottledReport, OneLineASecondWithTheSuppressedCount)
{
   ThrottledReport report("xFailed!\n");
   EXPECT_EQ(report.next(5000), "xFailed!\n");
   EXPECT_EQ(report.next(5001), "");
   EXPECT_EQ(report.next(5999), "");
   EXPECT_EQ(report.next(6000), "xFailed! (2 similar lines suppressed)\n");
   EXPECT_EQ(report.next(6500), "");
   EXPECT_EQ(report.next(9000), "xFailed! (1 similar lines suppressed)\n");
   EXPECT_EQ(report.next(10000), "xFailed!\n");
}

TEST(ThrottledReport, FirstLineAtTimeZero)
{
   ThrottledReport report("a");
   EXPECT_EQ(report.next(0), "a");
   EXPECT_EQ(report.next(999), "");
   EXPECT_EQ(report.next(1000), "a (1 similar lines suppressed)");
}

} // namespace
