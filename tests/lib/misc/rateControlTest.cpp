// Token bucket and windowed minimum and maximum filters.

#include "hostinfo.h"
#include "tokenBucket.h"
#include "windowedFilter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

uint64_t nowMs()
{
   return static_cast<uint64_t>(Hostinfo_SystemTimerNS() / 1000000);
}

TEST(TokenBucket, EmptiesThenRefillsWholeTokens)
{
   TokenBucket tb;
   TokenBucket_Init(&tb, 10, 100);
   for (int k = 0; k < 10; k++) {
      EXPECT_EQ(TokenBucket_Consume(&tb, 1), 0u) << k;
   }
   EXPECT_EQ(TokenBucket_Consume(&tb, 1), 100u);
   EXPECT_EQ(TokenBucket_Consume(&tb, 3), 300u);

   // Pretend the last refill was 250 ms ago: two tokens are back and 50 ms carry over.
   uint64_t last = nowMs() - 250;
   tb.lastRefillMs = last;
   EXPECT_EQ(TokenBucket_Consume(&tb, 1), 0u);
   EXPECT_EQ(tb.lastRefillMs, last + 200);
   EXPECT_EQ(tb.tokens, 1u);
   EXPECT_EQ(TokenBucket_Consume(&tb, 2), 100u);
   EXPECT_EQ(tb.lastRefillMs, last + 200);
}

TEST(TokenBucket, LongIdleRefillsToCapacity)
{
   TokenBucket tb;
   TokenBucket_Init(&tb, 5, 10);
   EXPECT_EQ(TokenBucket_Consume(&tb, 5), 0u);
   tb.lastRefillMs = nowMs() - 100000;
   EXPECT_EQ(TokenBucket_Consume(&tb, 6), 10u);
   EXPECT_EQ(TokenBucket_Consume(&tb, 5), 0u);
   EXPECT_GE(tb.lastRefillMs + 5, nowMs());
}

TEST(TokenBucket, ConcurrentConsumersNeverOverdraw)
{
   TokenBucket tb;
   TokenBucket_Init(&tb, 1000, 1000000);
   std::atomic<int> taken{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&] {
         for (int k = 0; k < 500; k++) {
            if (TokenBucket_Consume(&tb, 1) == 0) {
               taken++;
            }
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(taken.load(), 1000);
}

WindowedFilter filter(double window, double v, double t)
{
   WindowedFilter f;
   f.window = window;
   for (auto &s : f.samples) {
      s = {v, t};
   }
   return f;
}

TEST(WindowedFilter, MinimumFollowsTheWindow)
{
   WindowedFilter f = filter(10, 5, 0);
   MinFilter_Update(&f, 7, 1);
   MinFilter_Update(&f, 6, 2);
   for (const auto &s : f.samples) {
      EXPECT_EQ(s.value, 5);
      EXPECT_EQ(s.time, 0);
   }
   MinFilter_Update(&f, 6, 3);
   EXPECT_EQ(f.samples[0].value, 5);
   EXPECT_EQ(f.samples[1].value, 6);
   EXPECT_EQ(f.samples[1].time, 3);
   EXPECT_EQ(f.samples[2].value, 6);
   MinFilter_Update(&f, 8, 11);
   EXPECT_EQ(f.samples[0].value, 6);
   EXPECT_EQ(f.samples[0].time, 3);

   MinFilter_Update(&f, 2, 12);
   for (const auto &s : f.samples) {
      EXPECT_EQ(s.value, 2);
      EXPECT_EQ(s.time, 12);
   }
   // Far beyond the window every sample becomes the new one.
   MinFilter_Update(&f, 9, 100);
   for (const auto &s : f.samples) {
      EXPECT_EQ(s.value, 9);
      EXPECT_EQ(s.time, 100);
   }
}

TEST(WindowedFilter, MaximumIsTheMirror)
{
   WindowedFilter f = filter(10, 5, 0);
   MaxFilter_Update(&f, 3, 1);
   EXPECT_EQ(f.samples[0].value, 5);
   MaxFilter_Update(&f, 4, 3);
   EXPECT_EQ(f.samples[1].value, 4);
   MaxFilter_Update(&f, 2, 11);
   EXPECT_EQ(f.samples[0].value, 4);
   MaxFilter_Update(&f, 9, 12);
   EXPECT_EQ(f.samples[0].value, 9);
   EXPECT_EQ(f.samples[2].value, 9);
}

} // namespace
