#include "stopSignal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(StopSignalTest, RequestEndsAnyWait)
{
   StopSignal stop;
   EXPECT_FALSE(stop.waitFor(std::chrono::milliseconds(1)));
   // The longest wait the relay can ask for must neither overflow nor outlast the request.
   std::thread waiter([&] { EXPECT_TRUE(stop.waitFor(std::chrono::nanoseconds::max())); });
   stop.request();
   waiter.join();
   EXPECT_TRUE(stop.requested());
   EXPECT_TRUE(stop.waitFor(std::chrono::hours(1)));
}

} // namespace
