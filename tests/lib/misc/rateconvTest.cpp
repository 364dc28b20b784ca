// Fixed-point rate conversion parameters.

#include "rateconv.h"
#include "stderrLog.h"

#include <gtest/gtest.h>

namespace {

uint64_t apply(const RateConv_Params &p, uint64_t x)
{
   unsigned __int128 prod = static_cast<unsigned __int128>(x) * p.mult;
   return static_cast<uint64_t>(static_cast<int64_t>(prod >> p.shift) + p.add);
}

TEST(RateConv, ParamsConvertBetweenRates)
{
   RateConv_Params p;
   ASSERT_TRUE(RateConv_ComputeParams(1000, 0, 48000, 0, &p));
   EXPECT_EQ(p.add, 0);
   EXPECT_EQ(apply(p, 1000), 48000u);
   EXPECT_EQ(apply(p, 12345), 592560u);

   ASSERT_TRUE(RateConv_ComputeParams(90000, 1000, 1000000000, 5000, &p));
   EXPECT_EQ(apply(p, 1000), 5000u);
   EXPECT_NEAR(static_cast<double>(apply(p, 91000)), 5000 + 1e9, 2.0);

   ASSERT_TRUE(RateConv_ComputeParams(48000, 0, 48000, 0, &p));
   EXPECT_EQ(p.mult, 1u << 31);
   EXPECT_EQ(p.shift, 31u);
   EXPECT_EQ(p.add, 0);
   ASSERT_TRUE(RateConv_ComputeParams(1000, 7, 2000, 3, &p));
   StderrLog log;
   RateConv_LogParams("conv", 1000, 7, 2000, 3, &p);
   EXPECT_EQ(log.text(), "conv 7 @ 1000Hz -> 3 @ 2000Hz\nconv ((x * 2147483648) >> 30) + -11\n");
}

TEST(RateConv, RatioLimits)
{
   RateConv_Ratio r;
   EXPECT_FALSE(RateConv_ComputeRatio(0, 10, &r));
   EXPECT_FALSE(RateConv_ComputeRatio(10, 0, &r));
   EXPECT_TRUE(RateConv_ComputeRatio(1, 1ULL << 31, &r));
   EXPECT_FALSE(RateConv_ComputeRatio(1, 1ULL << 33, &r));
   EXPECT_FALSE(RateConv_ComputeRatio(1ULL << 40, 1, &r));
   ASSERT_TRUE(RateConv_ComputeRatio(3, 2, &r));
   EXPECT_EQ(r.shift, 32u);
   EXPECT_EQ(r.mult, 2863311531u); // 2/3 * 2^32 rounded
   StderrLog log;
   RateConv_LogRatio("r", 3, 2, &r);
   EXPECT_EQ(log.text(), "r 3Hz -> 2Hz\nr ((x * 2863311531) >> 32)\n");
}

TEST(RateConv, MultiplierThatRoundsUpToTwoToThe32Stays32Bits)
{
   // A ratio just below a power of two: f * 2^32 + 0.5 reaches 2^32.
   RateConv_Ratio r;
   ASSERT_TRUE(RateConv_ComputeRatio(4294967295ULL * 2, 4294967295ULL * 2 - 1, &r));
   EXPECT_EQ(r.mult, 1u << 31);
   EXPECT_EQ(r.shift, 31u);
}

} // namespace
