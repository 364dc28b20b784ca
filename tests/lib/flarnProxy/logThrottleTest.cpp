// The throttle of client-caused log lines: a burst per second, the rest counted and reported
// with the next written line.

#include "logThrottle.h"

#include <gtest/gtest.h>

namespace {

TEST(LogThrottleTest, ABurstPerSecondThenTheCount)
{
   LogThrottle throttle;
   uint64_t suppressed = 99;
   for (uint32_t i = 0; i < LogThrottle::kBurst; i++) {
      ASSERT_TRUE(throttle.admitAt(5000 + i, suppressed));
      EXPECT_EQ(suppressed, 0u);
   }
   for (int i = 0; i < 25; i++) {
      EXPECT_FALSE(throttle.admitAt(5500, suppressed));
   }
   EXPECT_FALSE(throttle.admitAt(5999, suppressed));
   ASSERT_TRUE(throttle.admitAt(6000, suppressed));
   EXPECT_EQ(suppressed, 26u);
   ASSERT_TRUE(throttle.admitAt(6001, suppressed));
   EXPECT_EQ(suppressed, 0u);
}

} // namespace
