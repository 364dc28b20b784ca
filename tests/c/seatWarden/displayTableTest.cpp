// The display table: first-in first-out hand-out over the range, numbers given back at the
// back, double and out-of-range frees, exhaustion, and the clamping rule as a table.

#include "displayTable.h"

#include "agentLogLines.h"

#include <gtest/gtest.h>

namespace {

TEST(DisplayTable, NumbersComeBackAtTheBack)
{
   AgentLogLines log;
   InitDisplayTable();
   int min = 0;
   int max = 0;
   displayNumberRange(min, max);
   ASSERT_EQ(100, min);
   ASSERT_EQ(159, max);
   EXPECT_EQ(100, allocateDisplayNumber());
   EXPECT_EQ(101, allocateDisplayNumber());
   freeDisplayNumber(100);
   EXPECT_TRUE(log.has("Freed dispaly number: 100."));
   for (int n = 102; n <= 159; n++) {
      ASSERT_EQ(n, allocateDisplayNumber());
   }
   EXPECT_EQ(100, allocateDisplayNumber());
   EXPECT_EQ(-1, allocateDisplayNumber());
   EXPECT_TRUE(log.has("There's no any available display number left."));

   freeDisplayNumber(120);
   freeDisplayNumber(120);
   EXPECT_TRUE(log.has("The display number: 120 was already freed."));
   freeDisplayNumber(99);
   freeDisplayNumber(160);
   freeDisplayNumber(-1);
   EXPECT_EQ(1u, log.count("Invalid display number: 99."));
   EXPECT_EQ(1u, log.count("Invalid display number: 160."));
   EXPECT_EQ(1u, log.count("Invalid display number: -1."));
   EXPECT_EQ(120, allocateDisplayNumber()) << "one copy kept";
   EXPECT_EQ(-1, allocateDisplayNumber());
}

TEST(DisplayTable, ClampingRule)
{
   struct Case {
      int min, max, clampedMin, clampedMax;
   };
   const Case cases[] = {
       {100, 159, 100, 159},     {100, 300, 100, 159},     {200, 100, 100, 159},
       {-5, 10, 0, 10},          {-5, -1, 100, 159},       {59536, 60000, 100, 159},
       {59500, 70000, 59500, 59535}, {59400, 70000, 59400, 59459}, {5, 5, 5, 5},
       {0, 59, 0, 59},           {0, 60, 0, 59},           {-100, 59535, 0, 59},
   };
   for (const Case &c : cases) {
      int min = c.min;
      int max = c.max;
      clampDisplayNumberConfig(min, max);
      EXPECT_EQ(c.clampedMin, min) << c.min << ".." << c.max;
      EXPECT_EQ(c.clampedMax, max) << c.min << ".." << c.max;
   }
}

} // namespace
