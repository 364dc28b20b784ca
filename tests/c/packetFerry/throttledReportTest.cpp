// The once-a-second report line and the count of the lines it held back.

#include "throttledReport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

TEST(ThrottledReport, ComposedLinesAreMadeOnlyWhenDue)
{
   ThrottledReport report;
   int made = 0;
   auto line = [&made](int n) {
      return [&made, n] {
         made++;
         return "label " + std::to_string(n) + "\n";
      };
   };
   EXPECT_EQ(report.next(100, line(1)), "label 1\n");
   EXPECT_EQ(report.next(200, line(2)), "");
   EXPECT_EQ(report.next(300, line(3)), "");
   EXPECT_EQ(report.next(1100, line(4)), "label 4 (2 similar lines suppressed)\n");
   EXPECT_EQ(made, 2);
}

TEST(ThrottledReport, ManyThreadsShareOneReport)
{
   ThrottledReport report("x");
   std::atomic<int> written{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 1000; i++) {
            written += report.next(0).empty() ? 0 : 1;
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(written.load(), 1);
   EXPECT_EQ(report.next(1000), "x (3999 similar lines suppressed)");
}

} // namespace
